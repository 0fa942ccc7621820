/*
 * Splits argument strings into options and plain arguments, and looks up the options and commands
 * they name. Each call of next() handles the argument at idx from offset pos and leaves its result
 * in kind, key and val, which the following call overwrites. A group of short options stays on one
 * argument over several calls, with inShortState marking that pos is inside it. The lookups ignore
 * letter case and underscores and return null when nothing matches, so the caller decides what an
 * unknown name means.
 */
#include "verified_proxy/cli/cli_parser.hpp"

#include <algorithm>

#include "utils/asciitext.hpp"

namespace verified_proxy {

namespace {

size_t skipBlanks(const std::string& s, size_t pos) {
  while (pos < s.size() && utils::isSpaceOrTab(s[pos])) ++pos;
  return pos;
}

char foldChar(char c) { return utils::toLowerAscii(c); }

}  // namespace

// The two lists also act as switches: while one is empty, options of that form take a value only
// after ':' or '='. Once it has entries, any option not in it takes a value without a separator.
OptParser initOptParser(std::vector<std::string> cmds, std::string shortNoVal, std::vector<std::string> longNoVal,
                        bool allowWhitespaceAfterColon) {
  OptParser p;
  p.cmds = std::move(cmds);
  p.shortNoVal = std::move(shortNoVal);
  p.longNoVal = std::move(longNoVal);
  p.allowWhitespaceAfterColon = allowWhitespaceAfterColon;
  return p;
}

// Quotes count only at the start of the word. Inside them stopChars are ignored and there are no
// escapes; an unclosed quote runs to the end of the text.
size_t parseWord(std::string_view text, size_t start, std::string& word, std::string_view stopChars) {
  size_t i = start;
  if (i < text.size() && text[i] == '"') {
    ++i;
    while (i < text.size() && text[i] != '"') word += text[i++];
    return i < text.size() ? i + 1 : i;
  }
  while (i < text.size() && stopChars.find(text[i]) == std::string_view::npos) word += text[i++];
  return i;
}

// Reads one letter at pos. With an empty shortNoVal, "-ab" gives a, then b on the next call, while
// "-p:80" gives key p and val 80 at once. A lone "-" gives an empty key.
void OptParser::handleShortOption(const std::string& arg) {
  kind = CmdLineKind::cmdShortOption;
  char letter = 0;
  if (pos < arg.size()) {
    letter = arg[pos];
    key += letter;
    ++pos;
  }
  inShortState = true;
  size_t after = skipBlanks(arg, pos);
  if (after != pos) inShortState = false;
  pos = after;
  bool separator = pos < arg.size() && (arg[pos] == ':' || arg[pos] == '=');
  // With shortNoVal "v", "-p80" yields p with value 80, but "-v80" goes on to the letter 8. The
  // value comes from this same argument, not from the next one.
  bool takesValue = !shortNoVal.empty() && shortNoVal.find(letter) == std::string::npos;
  if (separator || takesValue) {
    if (separator) ++pos;
    inShortState = false;
    pos = skipBlanks(arg, pos);
    val = arg.substr(std::min(pos, arg.size()));
    pos = 0;
    ++idx;
    return;
  }
  if (pos >= arg.size()) {
    inShortState = false;
    pos = 0;
    ++idx;
  }
}

void OptParser::next() {
  if (idx >= cmds.size()) {
    // key and val keep the previous item here, so test kind first.
    kind = CmdLineKind::cmdEnd;
    return;
  }
  const std::string& arg = cmds[idx];
  pos = skipBlanks(arg, pos);
  key.clear();
  val.clear();
  if (inShortState) {
    inShortState = false;
    handleShortOption(arg);
    return;
  }
  if (pos + 1 < arg.size() && arg[pos] == '-' && arg[pos + 1] == '-') {
    kind = CmdLineKind::cmdLongOption;
    pos = parseWord(arg, pos + 2, key, " \t:=");
    pos = skipBlanks(arg, pos);
    size_t consumed = 1;
    if (pos < arg.size() && (arg[pos] == ':' || arg[pos] == '=')) {
      pos = skipBlanks(arg, pos + 1);
      // An empty next argument is accepted as the value, but one starting with '-' is left to be
      // read as an option.
      bool nextUsable = idx + 1 < cmds.size() && (cmds[idx + 1].empty() || cmds[idx + 1][0] != '-');
      if (pos >= arg.size() && allowWhitespaceAfterColon && nextUsable) {
        val = cmds[idx + 1];
        consumed = 2;
      } else {
        val = arg.substr(std::min(pos, arg.size()));
      }
    } else if (!longNoVal.empty() && idx + 1 < cmds.size() &&
               std::find(longNoVal.begin(), longNoVal.end(), key) == longNoVal.end()) {
      // Unlike after a bare separator, the next argument is taken here even if it starts with '-'.
      // The search in longNoVal is exact, with case and underscores counting.
      val = cmds[idx + 1];
      consumed = 2;
    }
    idx += consumed;
    pos = 0;
    return;
  }
  if (pos < arg.size() && arg[pos] == '-') {
    ++pos;
    handleShortOption(arg);
    return;
  }
  kind = CmdLineKind::cmdArgument;
  key = arg;
  ++idx;
  pos = 0;
}

bool eqIgnoreStyle(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && a[i] == '_') ++i;
    while (j < b.size() && b[j] == '_') ++j;
    // Underscores are skipped first, so trailing ones don't matter: "ab_" equals "AB". Hyphens do
    // count, so "log_level" differs from "log-level".
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (foldChar(a[i]) != foldChar(b[j])) return false;
    ++i;
    ++j;
  }
}

bool startsWithIgnoreStyle(std::string_view s, std::string_view prefix) {
  size_t i = 0, j = 0;
  for (;;) {
    while (i < s.size() && s[i] == '_') ++i;
    while (j < prefix.size() && prefix[j] == '_') ++j;
    // The prefix must be tested before s, or a prefix as long as s would fail.
    if (j == prefix.size()) return true;
    if (i == s.size()) return false;
    if (foldChar(s[i]) != foldChar(prefix[j])) return false;
    ++i;
    ++j;
  }
}

OptInfoRef findOpt(const std::vector<OptInfoRef>& opts, std::string_view key) {
  for (const auto& opt : opts) {
    // Without the emptiness checks, an option lacking a short name would match an empty key, which
    // a bare "--" produces.
    if ((!opt->name.empty() && eqIgnoreStyle(opt->name, key)) || (!opt->abbr.empty() && eqIgnoreStyle(opt->abbr, key)))
      return opt;
  }
  return nullptr;
}

OptInfoRef findOpt(const std::vector<CmdInfoRef>& activeCmds, std::string_view key) {
  // Expects the innermost command last; its option hides one of the same name further out.
  for (auto it = activeCmds.rbegin(); it != activeCmds.rend(); ++it) {
    if (auto opt = findOpt((*it)->opts, key)) return opt;
  }
  return nullptr;
}

CmdInfoRef findCmd(const std::vector<CmdInfoRef>& cmds, std::string_view name) {
  for (const auto& cmd : cmds) {
    if (eqIgnoreStyle(cmd->name, name)) return cmd;
  }
  return nullptr;
}

// The last option that is not an Arg decides: a switch declared after the discriminator makes this
// return null, while positional arguments after it do not.
OptInfoRef getSubCmdDiscriminator(const CmdInfo& cmd) {
  for (auto it = cmd.opts.rbegin(); it != cmd.opts.rend(); ++it) {
    if ((*it)->kind == OptKind::Arg) continue;
    if ((*it)->kind == OptKind::Discriminator && (*it)->isCommand) return *it;
    return nullptr;
  }
  return nullptr;
}

CmdInfoRef findSubCmd(const CmdInfo& cmd, std::string_view name) {
  auto selector = getSubCmdDiscriminator(cmd);
  if (!selector) return nullptr;
  return findCmd(selector->subCmds, name);
}

// Returns the first match in declaration order, not the smallest, so Arg options need rising idx
// values. With arguments at 3 and 5, consumedIdx 3 gives 5, and 5 gives -1.
int getNextArgIdx(const CmdInfo& cmd, int consumedIdx) {
  for (const auto& opt : cmd.opts) {
    if (opt->kind == OptKind::Arg && opt->idx > consumedIdx) return opt->idx;
  }
  return -1;
}

std::string noMoreArgsError(const CmdInfo& cmd, std::string_view appName) {
  std::string msg;
  if (!cmd.name.empty()) {
    msg = "The command '" + cmd.name + "'";
  } else {
    msg = appName;
  }
  msg += " does not accept";
  bool hasArgs =
      std::any_of(cmd.opts.begin(), cmd.opts.end(), [](const OptInfoRef& o) { return o->kind == OptKind::Arg; });
  // "additional" appears only if the command declares positional arguments at all.
  if (hasArgs) msg += " additional";
  msg += " arguments";
  return msg;
}

std::string suggestCallingHelpText(std::string_view appName) {
  std::string s = "Try ";
  s += sgrCyan;
  s += appName;
  s += " --help";
  s += sgrReset;
  s += " for more information.\n";
  return s;
}

}  // namespace verified_proxy
