/*
 * Renders the help text for a chain of active commands as one string. renderHelp first walks the
 * commands for the longest entry name and the presence of short forms, then settles the terminal
 * width and the name column in the shared HelpAppInfo. HelpWriter runs only after that, because it
 * lays out its columns from those numbers while appending usage, options and sub-commands.
 * Descriptions and closing paragraphs go through wrapWords. Colour sequences are written
 * unconditionally, and withoutSgr strips them at the end when colours are off.
 */
#include "verified_proxy/cli/help.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "utils/asciitext.hpp"
#include "utils/base10.hpp"
#include "verified_proxy/cli/cli_parser.hpp"

namespace verified_proxy {

namespace {

// Selects the heading of an option list: plain starts a new paragraph, conditionalGroup finishes a
// "When name = value" line already written, and defaultSubCmd prints none, so its entries follow
// on from the parent's.
enum class OptionsType { plain, defaultSubCmd, conditionalGroup };

// Width in code points (continuation bytes do not count).
int64_t textWidth(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so a two-byte letter such as "é" adds 1,
    // not 2.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Byte length of the character starting at i, at least 1, so a loop that advances by it always
// ends and never cuts inside a UTF-8 sequence.
size_t charLen(std::string_view s, size_t i) {
  size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Hidden and obsolete entries are left out. Debugging options are listed
// in a section of their own after the others.
constexpr OptFlags kInvisible = optHidden | optObsolete;

// A discriminator that selects a sub-command is not an option; one that selects a value is listed
// like a switch.
bool isOpt(const OptInfo& o, OptFlags invisible) {
  bool kindOk = o.kind == OptKind::CliSwitch || (o.kind == OptKind::Discriminator && !o.isCommand);
  return kindOk && (o.flags & invisible) == 0;
}

bool hasDebugOpts(const CmdInfo& cmd, OptFlags invisible) {
  return std::any_of(cmd.opts.begin(), cmd.opts.end(),
                     [&](const OptInfoRef& o) { return isOpt(*o, invisible) && (o->flags & optDebug); });
}

bool hasOpts(const CmdInfo& cmd, OptFlags invisible) {
  return std::any_of(cmd.opts.begin(), cmd.opts.end(), [&](const OptInfoRef& o) { return isOpt(*o, invisible); });
}

const std::string& humaneName(const OptInfo& o) { return o.name.empty() ? o.abbr : o.name; }

std::string helpOptDesc() { return "Show this help message and exit"; }

std::string defaultSubCmdDesc(const CmdInfo& cmd) {
  auto sel = getSubCmdDiscriminator(cmd);
  // A negative or out-of-range index means there is no default sub-command and yields an empty
  // text.
  if (!sel || sel->defaultSubCmd < 0 || static_cast<size_t>(sel->defaultSubCmd) >= sel->subCmds.size()) return {};
  return sel->subCmds[static_cast<size_t>(sel->defaultSubCmd)]->desc;
}

std::string defaultValueDesc(const HelpAppInfo& info, int idx) {
  if (idx < 0 || static_cast<size_t>(idx) >= info.defaultValueDescs.size()) return {};
  return info.defaultValueDescs[static_cast<size_t>(idx)];
}

// Walks a command depth first and updates the counted-entry facts.
void walkCommand(HelpAppInfo& info, const CmdInfoRef& start, bool isLastActive, OptFlags invisible) {
  std::vector<CmdInfoRef> stack{start};
  bool first = true;
  while (!stack.empty()) {
    CmdInfoRef cmd = stack.back();
    stack.pop_back();
    // Only the start command of the last active entry may open its sub-commands. Commands reached
    // through the stack do not, so names more than one sub-command level down leave the column
    // width alone.
    bool fromLast = isLastActive && first;
    first = false;
    for (const auto& o : cmd->opts) {
      bool counted = false;
      if (o->kind == OptKind::Arg) {
        counted = true;
      } else if (o->kind == OptKind::CliSwitch || (o->kind == OptKind::Discriminator && !o->isCommand)) {
        counted = (o->flags & invisible) == 0;
        if (o->kind == OptKind::Discriminator && counted) {
          // The options behind each value of a visible discriminator are printed in the same help,
          // so their names must count towards the column too.
          for (const auto& sc : o->subCmds) stack.push_back(sc);
        }
      } else if (o->kind == OptKind::Discriminator && o->isCommand && fromLast) {
        for (const auto& sc : o->subCmds) stack.push_back(sc);
      }
      if (counted) {
        info.maxNameLen = std::max<int64_t>(info.maxNameLen, textWidth(o->name));
        if (!o->abbr.empty()) info.hasAbbrs = true;
      }
    }
  }
}

// Reads a leading decimal number with an optional plus sign and underscores between digits:
// "+1_20" gives 120. Reading stops at the first other character. On false, which includes a value
// of 0, width is left untouched.
bool parseColumns(std::string_view v, int64_t& width) {
  size_t i = 0;
  if (i < v.size() && v[i] == '+') ++i;
  if (i >= v.size() || !utils::isDecimalDigit(v[i])) return false;
  int64_t value = 0;
  while (i < v.size() && utils::isDecimalDigit(v[i])) {
    // A number too large for the type is clamped to the maximum instead of being refused.
    if (!utils::Base10::pushDigit(value, static_cast<unsigned>(v[i] - '0')))
      value = std::numeric_limits<int64_t>::max();
    ++i;
    while (i < v.size() && v[i] == '_') ++i;
  }
  if (value <= 0) return false;
  width = value;
  return true;
}

// Appends to a string owned by the caller and keeps references only, so both the info and the
// string must outlive the writer. namesWidth and terminalWidth must be final before the first
// call.
class HelpWriter {
 public:
  HelpWriter(HelpAppInfo& info, std::string& out) : info_(info), out_(out) {}

  void writeDesc(std::string_view desc, std::string_view defaultText) {
    // Where short forms are shown, the 7 is one leading blank, four columns for "-x, " and the two
    // blanks before the text. A namesWidth of 16 puts descriptions at column 23.
    int64_t descCol = info_.namesWidth + 7;
    int64_t room = info_.terminalWidth - descCol;
    // One full stop ends the text, after the default: a description's own
    // final stop goes.
    std::string full(desc);
    while (!full.empty() && full.back() == '.') full.pop_back();
    // The default goes inside the sentence: "Log level." with the default INFO becomes "Log level
    // [=INFO]."
    if (!defaultText.empty()) {
      full += " [=";
      full += defaultText;
      full += "]";
    }
    full += ".";
    // With 35 columns or fewer beside the names, the text moves to its own lines, indented by one
    // blank. For descCol 23, an 80-column terminal leaves 57 and keeps two columns, while 58
    // leaves 35 and switches.
    if (room <= 35) {
      out_ += "\n ";
      out_ += wrapWords(full, info_.terminalWidth - 2, "\n ");
    } else {
      out_ += "  ";
      std::string lineBreak = "\n" + std::string(static_cast<size_t>(descCol), ' ');
      out_ += wrapWords(full, std::min<int64_t>(room, 80), lineBreak);
    }
    out_ += sgrReset;
  }

  void writeLongDesc(std::string_view longDesc) {
    size_t start = 0;
    // Each non-empty line of the long text becomes its own wrapped description. The pair "\r\n"
    // yields an empty piece, which is skipped, and the loop ends because start moves past the size
    // after the last piece.
    while (start <= longDesc.size()) {
      size_t end = longDesc.find_first_of("\n\r", start);
      if (end == std::string_view::npos) end = longDesc.size();
      std::string_view piece = longDesc.substr(start, end - start);
      if (!piece.empty()) {
        out_ += "\n";
        // Two fewer than the description column, because writeDesc adds two blanks itself in the
        // wide layout.
        out_ += std::string(static_cast<size_t>(info_.namesWidth + 5), ' ');
        out_ += sgrReset;
        writeDesc(piece, "");
      }
      start = end + 1;
    }
  }

  void describeInvocation(const CmdInfo& cmd, const std::string& invocation, OptFlags invisible, bool main) {
    out_ += sgrBright;
    out_ += "\n";
    out_ += sgrCyan;
    out_ += invocation;
    out_ += sgrReset;
    // The main command shows the options mark even without options of its own, since
    // describeOptions adds the help entry for it.
    if (hasOpts(cmd, invisible) || main) out_ += " [OPTIONS]...";
    if (getSubCmdDiscriminator(cmd)) out_ += " command";
    for (const auto& o : cmd.opts) {
      if (o->kind != OptKind::Arg) continue;
      out_ += " <" + o->name + ">";
      out_ += sgrReset;
    }
    out_ += "\n";
    if (!cmd.desc.empty()) {
      out_ += "\n" + cmd.desc + ".\n";
      out_ += sgrReset;
    }
    std::string dsd = defaultSubCmdDesc(cmd);
    if (!dsd.empty()) {
      out_ += "\n" + dsd + ".\n";
      out_ += sgrReset;
    }
    bool firstArg = true;
    for (const auto& o : cmd.opts) {
      if (o->kind != OptKind::Arg || o->desc.empty()) continue;
      if (firstArg) out_ += "\n";
      firstArg = false;
      out_ += " ";
      if (info_.hasAbbrs) out_ += "    ";
      std::string label = "<" + o->name + ">";
      out_ += sgrBlue;
      out_ += sgrBright;
      out_ += label;
      out_ += sgrReset;
      pad(info_.namesWidth - textWidth(label));
      out_ += sgrReset;
      writeDesc(o->desc, defaultValueDesc(info_, o->idx));
      writeLongDesc(o->longDesc);
      out_ += "\n";
    }
  }

  // The entries of one section: the debugging options or the others.
  void describeOptionsList(const std::vector<OptInfoRef>& opts, OptFlags invisible, bool debugSection = false) {
    for (const auto& o : opts) {
      if (((o->flags & optDebug) != 0) == debugSection) describeOption(*o, invisible);
    }
  }

  // Filters for itself, so callers may pass whole option lists, including arguments and hidden
  // entries.
  void describeOption(const OptInfo& o, OptFlags invisible) {
    if (!isOpt(o, invisible)) return;
    if (!o.separator.empty()) {
      out_ += o.separator;
      out_ += sgrReset;
      out_ += "\n";
    }
    out_ += " ";
    if (!o.abbr.empty()) {
      out_ += sgrBlue;
      out_ += sgrBright;
      out_ += "-" + o.abbr + ", ";
      out_ += sgrReset;
    } else if (info_.hasAbbrs) {
      // Entries without a short form get blanks as wide as "-x, " so that the long names line up.
      out_ += "    ";
    }
    if (!o.name.empty()) {
      std::string label = "--" + o.name;
      out_ += sgrBlue;
      out_ += sgrBright;
      out_ += label;
      pad(info_.namesWidth - textWidth(label));
      out_ += sgrReset;
    } else {
      pad(info_.namesWidth + 2);
      out_ += sgrReset;
    }
    if (!o.desc.empty()) {
      std::string desc = o.desc;
      // The search resumes behind the inserted type name, so a "%t" within that name is not
      // replaced again and the loop cannot run forever.
      for (size_t at = desc.find("%t"); at != std::string::npos; at = desc.find("%t", at + o.typeName.size())) {
        desc.replace(at, 2, o.typeName);
      }
      writeDesc(desc, defaultValueDesc(info_, o.idx));
      writeLongDesc(o.longDesc);
    }
    out_ += "\n";
  }

  // Prints the options of all given commands as one list, then the groups tied to discriminator
  // values, then the sub-commands of the last command. It calls itself for the groups and
  // sub-commands, with main false so that help and version appear once.
  void describeOptions(const std::vector<CmdInfoRef>& cmds, const std::string& invocation, OptFlags invisible,
                       OptionsType kind, bool main) {
    bool any = std::any_of(cmds.begin(), cmds.end(), [&](const CmdInfoRef& c) { return hasOpts(*c, invisible); });
    if (main || any) {
      if (kind == OptionsType::plain) out_ += "\nThe following options are available:\n\n";
      else if (kind == OptionsType::conditionalGroup) out_ += ", the following additional options are available:\n\n";
      if (main) {
        OptInfo help;
        help.name = "help";
        help.desc = helpOptDesc();
        describeOption(help, invisible);
        if (info_.hasVersion) {
          OptInfo version;
          version.name = "version";
          version.desc = "Show program's version and exit";
          describeOption(version, invisible);
        }
      }
      for (const auto& c : cmds) describeOptionsList(c->opts, invisible);
      if (std::any_of(cmds.begin(), cmds.end(), [&](const CmdInfoRef& c) { return hasDebugOpts(*c, invisible); })) {
        out_ += "\nFor debugging, testing and tuning:\n\n";
        for (const auto& c : cmds) describeOptionsList(c->opts, invisible, true);
      }
      for (const auto& c : cmds) {
        for (const auto& o : c->opts) {
          if (o->kind != OptKind::Discriminator || o->isCommand || (o->flags & invisible) || o->subCmds.empty())
            continue;
          for (size_t i = 0; i < o->subCmds.size(); ++i) {
            const auto& choice = o->subCmds[i];
            // Without this check, a choice with no visible options would leave an unfinished
            // "When" line, because the nested call writes the rest of the sentence only when it
            // has options to list.
            if (!hasOpts(*choice, invisible)) continue;
            out_ += "\nWhen ";
            out_ += sgrBright;
            out_ += sgrBlue;
            out_ += humaneName(*o);
            out_ += sgrReset;
            out_ += " = ";
            out_ += sgrGreen;
            out_ += choice->name;
            out_ += sgrReset;
            if (static_cast<int>(i) == o->defaultSubCmd) out_ += " (default)";
            describeOptions({choice}, invocation, invisible, OptionsType::conditionalGroup, false);
          }
        }
      }
    }
    // The last command is dereferenced next, which needs a non-empty list.
    if (cmds.empty()) return;
    auto sel = getSubCmdDiscriminator(*cmds.back());
    if (!sel) return;
    if (sel->defaultSubCmd >= 0 && static_cast<size_t>(sel->defaultSubCmd) < sel->subCmds.size()) {
      describeOptions({sel->subCmds[static_cast<size_t>(sel->defaultSubCmd)]}, invocation, invisible,
                      OptionsType::defaultSubCmd, false);
    }
    out_ += sgrYellow;
    out_ += "\nAvailable sub-commands:\n";
    out_ += sgrReset;
    for (size_t i = 0; i < sel->subCmds.size(); ++i) {
      // The default sub-command has already had its options listed above, under the parent's
      // invocation.
      if (static_cast<int>(i) == sel->defaultSubCmd) continue;
      const auto& choice = sel->subCmds[i];
      std::string inv = invocation + " " + choice->name;
      describeInvocation(*choice, inv, invisible, false);
      describeOptions({choice}, inv, invisible, OptionsType::plain, false);
    }
  }

 private:
  // A label wider than its column gives a negative count, which adds nothing; the text then simply
  // starts further right.
  void pad(int64_t n) {
    if (n > 0) out_.append(static_cast<size_t>(n), ' ');
  }

  HelpAppInfo& info_;
  std::string& out_;
};

}  // namespace

bool wantsColour(int fd, const EnvLookup& env) {
  // NO_COLOR counts only when it is set to a non-empty value, and then it wins even on a terminal.
  if (auto noColor = env("NO_COLOR"); noColor && !noColor->empty()) return false;
  return ::isatty(fd) == 1;
}

// Tries COLUMNS, then the three standard streams, then the controlling terminal, and falls back to
// 80. The result is always positive.
int64_t measureTerminalWidth(const EnvLookup& env) {
  int64_t width = 0;
  if (auto cols = env("COLUMNS"); cols && !cols->empty() && parseColumns(*cols, width)) return width;
  for (int fd = 0; fd <= 2; ++fd) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) {
      if (ws.ws_col > 0) return ws.ws_col;
      // The first stream that is a terminal settles the matter; if it reports zero columns, the
      // other streams are not asked.
      break;
    }
  }
  int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (tty >= 0) {
    struct winsize ws {};
    int rc = ::ioctl(tty, TIOCGWINSZ, &ws);
    ::close(tty);
    if (rc == 0 && ws.ws_col > 0) return ws.ws_col;
  }
  return 80;
}

// Breaks text at blanks. The width covers the text alone: any indent inside lineBreak must already
// be subtracted by the caller. With width 5, "aa bbb c" becomes "aa", a break, then "bbb c".
// Blanks at the end are dropped, since a separator is written only together with a following word.
std::string wrapWords(std::string_view s, int64_t width, std::string_view lineBreak) {
  std::string out;
  int64_t spaceLeft = width;
  std::string lastSep;
  size_t i = 0;
  while (i < s.size()) {
    bool sep = utils::isBlank(s[i]);
    size_t j = i;
    while (j < s.size() && utils::isBlank(s[j]) == sep) ++j;
    std::string_view run = s.substr(i, j - i);
    if (sep) {
      lastSep.clear();
      for (char c : run) {
        if (c != '\n' && c != '\r') lastSep += c;
      }
      // A separator made only of line ends still has to part two words, so it becomes one blank.
      if (lastSep.empty()) {
        lastSep = " ";
        spaceLeft -= 1;
      } else {
        spaceLeft -= textWidth(lastSep);
      }
    } else {
      int64_t len = textWidth(run);
      if (len <= spaceLeft) {
        out += lastSep;
        out += run;
        // The separator's width was already taken off when it was read, so only the word is
        // charged here.
        spaceLeft -= len;
      } else if (len > width) {
        if (!lastSep.empty() && spaceLeft > 0) out += lastSep;
        // A word wider than a full line is cut between characters, filling the rest of the current
        // line first. Each round writes one character even if width is zero or negative, so the
        // loop ends.
        for (size_t k = 0; k < run.size();) {
          if (spaceLeft <= 0) {
            out += lineBreak;
            spaceLeft = width;
          }
          size_t n = charLen(run, k);
          out += run.substr(k, n);
          k += n;
          spaceLeft -= 1;
        }
      } else {
        out += lineBreak;
        out += run;
        spaceLeft = width - len;
      }
    }
    i = j;
  }
  return out;
}

// activeCmds must hold at least one command, the root first and the innermost last. The info is
// updated in place: the measured facts remain in it after the call.
std::string renderHelp(HelpAppInfo& info, const std::vector<CmdInfoRef>& activeCmds, const EnvLookup& env) {
  std::string out;
  if (!info.copyrightBanner.empty()) {
    out += info.copyrightBanner;
    out += "\n\n";
    out += sgrReset;
  }
  const OptFlags invisible = kInvisible;
  for (size_t i = 0; i < activeCmds.size(); ++i) {
    walkCommand(info, activeCmds[i], i + 1 == activeCmds.size(), invisible);
  }
  int64_t measured = measureTerminalWidth(env);
  // A width the caller has set is kept; 0 asks for the measured one.
  if (info.terminalWidth == 0) info.terminalWidth = measured;
  // The column grows with the longest name up to a limit: 10 gives 16, 18 gives 24, and longer
  // names stay at 24 and overrun it.
  info.namesWidth = info.maxNameLen <= 18 ? info.maxNameLen + 6 : 24;
  std::string invocation = info.appInvocation;
  // Starts at 1 because appInvocation already stands for the root command.
  for (size_t i = 1; i < activeCmds.size(); ++i) invocation += " " + activeCmds[i]->name;
  out += sgrYellow;
  out += "Usage: \n";
  out += sgrReset;
  HelpWriter w(info, out);
  w.describeInvocation(*activeCmds.back(), invocation, invisible, true);
  w.describeOptions(activeCmds, invocation, invisible, OptionsType::plain, true);
  for (const auto& paragraph : info.epilogue) {
    out += "\n";
    out += wrapWords(paragraph, std::min<int64_t>(info.terminalWidth - 1, 100), "\n");
    out += "\n";
  }
  out += "\n";
  return info.colors ? out : withoutSgr(out);
}

// Removes only complete sequences of ESC, "[", digits or semicolons, and "m". Other or cut-off
// escape sequences are copied through unchanged.
std::string withoutSgr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && (utils::isDecimalDigit(text[j]) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace verified_proxy
