/*
 * Answers shell completion requests in two steps. splitCompletionLine reads COMP_LINE and
 * COMP_POINT, cuts the line and has ShellLexer split it into words, the last being the one to
 * complete. answerCompletion then follows those words down the command tree and chooses between
 * options, an option's value and subcommands, writing one candidate per line. A request that
 * cannot be used gives an empty word list, and that gives an empty answer. The file completer
 * reads the directory and HOME at the time of the call.
 */
#include "verified_proxy/cli/shell_completion.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "utils/asciitext.hpp"
#include "utils/base10.hpp"
#include "verified_proxy/cli/cli_parser.hpp"

namespace verified_proxy {

namespace {

// The punctuation of bash's COMP_WORDBREAKS; blanks are handled by the lexer itself. The two quote
// characters never act as breaks, because getTok tests for quotes first.
constexpr std::string_view completionWordBreaks = "\"'@><=;|&(:";

// Hands out one word per getTok call. Text and break characters are held as views, so both must
// outlive the lexer.
class ShellLexer {
 public:
  ShellLexer(std::string_view text, std::string_view breaks, bool preserveTrailingWs)
      : s_(text), breaks_(breaks), preserveTrailingWs_(preserveTrailingWs) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }

  // False at the end of the text.
  bool getTok(std::string& word) {
    word.clear();
    bool skipped = false;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
        skipped = true;
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
        skipped = true;
      } else {
        break;
      }
    }
    if (pos_ >= s_.size()) {
      // A line that ends in a blank means a new word is being started: "prog " gives "prog" and
      // then "", and that empty word is the one completed. Clearing the flag lets the next call
      // report the end.
      if (preserveTrailingWs_ && skipped) {
        preserveTrailingWs_ = false;  // one empty word, then the end
        return true;
      }
      return false;
    }
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '#') break;
      if (c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '"' || c == '\'') {
        pos_ = parseQuoted(pos_ + 1, c == '\'', word);
      } else if (c == '\\') {
        if (pos_ + 1 < s_.size()) word += s_[pos_ + 1];
        // This can step one past the end when the text stops at a backslash, so the position must
        // be compared with < or >=, not ==.
        pos_ += 2;
      } else if (breaks_.find(c) != std::string_view::npos) {
        // The break character ends the word but is not consumed; the flag makes the next call
        // return the run of break characters as its own word. "--log-level=DE" gives
        // "--log-level", "=" and "DE", the shape answerCompletion looks for.
        if (!mergeWordBreaks_) {
          mergeWordBreaks_ = true;
          return true;
        }
        while (pos_ < s_.size() && breaks_.find(s_[pos_]) != std::string_view::npos && s_[pos_] != '"' &&
               s_[pos_] != '\'') {
          word += s_[pos_++];
        }
        mergeWordBreaks_ = false;
        return true;
      } else {
        word += c;
        ++pos_;
      }
    }
    return true;
  }

 private:
  // Starts after the opening quote and returns the position after the closing one, or the end of
  // the text when the quote is still open, so a half-typed quoted value is a word too. A backslash
  // is kept unless it escapes a character special to that quote style.
  size_t parseQuoted(size_t pos, bool single, std::string& word) {
    char quote = single ? '\'' : '"';
    while (pos < s_.size()) {
      char c = s_[pos];
      if (c == '\n' || c == '\r') {
        ++pos;
      } else if (c == quote) {
        return pos + 1;
      } else if (c == '\\' && pos + 1 < s_.size()) {
        char n = s_[pos + 1];
        bool plain = single ? n == '\'' : (n == '"' || n == '$' || n == '\\' || n == '`');
        if (!plain) word += '\\';
        word += n;
        pos += 2;
      } else {
        word += c;
        ++pos;
      }
    }
    return pos;
  }

  std::string_view s_;
  std::string_view breaks_;
  bool preserveTrailingWs_;
  bool mergeWordBreaks_ = false;
  size_t pos_ = 0;
};

// Takes an optional sign and then digits to the end of the text, underscores allowed after a
// digit. `out` is written only on success.
bool parsePoint(std::string_view v, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
    neg = v[i] == '-';
    ++i;
  }
  if (i >= v.size() || !utils::isDecimalDigit(v[i])) return false;
  int64_t value = 0;
  while (i < v.size()) {
    if (!utils::isDecimalDigit(v[i])) return false;
    if (!utils::Base10::pushDigit(value, static_cast<unsigned>(v[i] - '0'))) return false;
    ++i;
    while (i < v.size() && v[i] == '_') ++i;
  }
  out = neg ? -value : value;
  return true;
}

bool startsWithDash(std::string_view s) { return !s.empty() && s[0] == '-'; }

std::string stripDashes(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '-') ++i;
  return std::string(s.substr(i));
}

bool isSafePathChar(char c) {
  return utils::isAsciiLetter(c) || utils::isDecimalDigit(c) ||
         std::string_view("%+,-./:=@").find(c) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> shellSplit(std::string_view text, bool preserveTrailingWs, std::string_view wordBreakChars) {
  ShellLexer lexer(text, wordBreakChars, preserveTrailingWs);
  std::vector<std::string> words;
  std::string word;
  while (lexer.getTok(word)) words.push_back(word);
  return words;
}

std::vector<std::string> splitCompletionLine(const EnvLookup& env) {
  std::string line = env("COMP_LINE").value_or("");
  std::string pointText = env("COMP_POINT").value_or("0");
  int64_t point = 0;
  if (!parsePoint(pointText, point)) return {};
  auto len = static_cast<int64_t>(line.size());
  // The cut below takes point + 1 bytes, so a cursor at the end is moved onto the last byte:
  // length 10 and point 10 become 9, which keeps all 10. With an empty line and point 0 this gives
  // -1, and the next test returns no words.
  if (point == len) point = len - 1;
  if (point < 0 || point > len) return {};
  return shellSplit(std::string_view(line).substr(0, static_cast<size_t>(point) + 1), true, completionWordBreaks);
}

void showMatchingOptions(std::string& out, const CmdInfo& cmd, std::string_view prefix, uint8_t filter) {
  std::vector<OptInfoRef> listed;
  if (prefix.empty()) {
    listed = cmd.opts;
  } else {
    // An option is pushed once per matching spelling. answerCompletion passes both filter bits
    // only with an empty prefix, which takes the branch above, so its options are not listed
    // twice.
    for (const auto& o : cmd.opts) {
      if ((filter & longNames) && !o->name.empty() && startsWithIgnoreStyle(o->name, prefix)) listed.push_back(o);
      if ((filter & abbreviations) && !o->abbr.empty() && startsWithIgnoreStyle(o->abbr, prefix)) listed.push_back(o);
    }
  }
  for (const auto& o : listed) {
    // An option that takes a value is offered with "=", ready for the value to follow.
    std::string_view suffix = o->isBool ? "" : "=";
    if ((filter & longNames) && !o->name.empty()) {
      out += "--" + o->name;
      out += suffix;
      out += "\n";
    }
    if ((filter & abbreviations) && !o->abbr.empty()) {
      out += "-" + o->abbr;
      out += suffix;
      out += "\n";
    }
  }
}

std::string shellPathEscape(std::string_view path) {
  bool safe = true;
  for (char c : path) safe = safe && isSafePathChar(c);
  if (safe) return std::string(path);
  std::string out;
  for (char c : path) {
    if (!isSafePathChar(c)) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> completeFiles(std::string_view word, bool dirsOnly) {
  namespace fs = std::filesystem;
  std::string dirPart, filePart;
  size_t slash = word.rfind('/');
  if (slash == std::string_view::npos) {
    dirPart = ".";
    filePart = std::string(word);
  } else {
    dirPart = std::string(word.substr(0, slash + 1));
    filePart = std::string(word.substr(slash + 1));
    if (!dirPart.empty() && dirPart[0] == '~') {
      const char* home = std::getenv("HOME");
      dirPart = std::string(home ? home : "") + dirPart.substr(1);
    }
  }
  std::vector<std::string> result;
  DIR* dir = ::opendir(dirPart.c_str());
  if (dir == nullptr) return result;
  bool showHidden = !filePart.empty() && filePart[0] == '.';
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name[0] == '.' && !showHidden) continue;
    if (name.compare(0, filePart.size(), filePart) != 0) continue;
    // dirPart is either "." or ends in '/', so back() has a character to read and a slash is added
    // only after ".".
    std::string full = dirPart + (dirPart.back() == '/' ? "" : "/") + name;
    bool isDir = false;
    if (e->d_type == DT_DIR) {
      isDir = true;
    } else if (e->d_type == DT_LNK) {
      // stat follows the link, so a link to a directory is offered as one; a dangling link counts
      // as a file.
      struct stat st {};
      isDir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } else if (e->d_type == DT_UNKNOWN) {
      // Some file systems leave d_type unset, so the kind has to be asked for.
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        isDir = ::stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
      } else {
        isDir = S_ISDIR(st.st_mode);
      }
    }
    if (dirsOnly && !isDir) continue;
    // A leading "./" stays so candidates keep the form the user typed.
    std::string joined = (fs::path(dirPart) / name).lexically_normal().string();
    // lexically_normal drops the "./", hence putting it back. A word without a slash has dirPart
    // "." and gets it as well: "da" can give "./data/".
    if (dirPart == "." || dirPart.rfind("./", 0) == 0) joined = "./" + joined;
    if (isDir || dirsOnly) joined += "/";
    result.push_back(shellPathEscape(joined));
  }
  ::closedir(dir);
  return result;
}

std::vector<std::string> completeWords(std::span<const std::string_view> words, std::string_view typed) {
  std::vector<std::string> out;
  for (auto w : words) {
    if (startsWithIgnoreStyle(w, typed)) out.emplace_back(w);
  }
  return out;
}

std::vector<std::string> completeNetwork(std::string_view typed) {
  std::vector<std::string> out = completeWords(knownNetworkNames, typed);
  const bool path = typed.find('/') != std::string_view::npos || typed.starts_with('.') || typed.starts_with('~');
  if (path) {
    for (auto& dir : completeFiles(typed, true)) out.push_back(std::move(dir));
  }
  return out;
}

std::string answerCompletion(const std::vector<std::string>& words, const CmdInfoRef& root,
                             const std::vector<Completer>& completers) {
  std::string out;
  if (words.empty()) return out;
  std::vector<CmdInfoRef> chain{root};
  // Word 0 is the program. A word that names no subcommand, such as an option's value, leaves the
  // chain as it is.
  for (size_t i = 1; i < words.size(); ++i) {
    if (startsWithDash(words[i])) continue;
    if (auto sub = findSubCmd(*chain.back(), words[i])) chain.push_back(sub);
  }
  size_t n = words.size();
  const std::string& cur = words[n - 1];
  // The size tests keep the program name from being taken for the option before the cursor.
  std::string prev = n >= 3 ? words[n - 2] : "";
  std::string prevPrev = n >= 4 ? words[n - 3] : "";
  if (startsWithDash(cur)) {
    std::string word = stripDashes(cur);
    // "--" asks for long names, a lone "-" for both spellings, and "-x" for abbreviations.
    uint8_t filter = cur.rfind("--", 0) == 0 ? longNames : (cur == "-" ? (longNames | abbreviations) : abbreviations);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) showMatchingOptions(out, **it, word, filter);
  } else if (startsWithDash(prev) || (prev == "=" && startsWithDash(prevPrev))) {
    // "--name=" with the cursor right after the "=": the value typed so far
    // is empty, not the "=".
    const bool emptyValue = cur == "=" && prev.size() > 1;
    // For "--name", "=", "va" the option is two words back; for "--name", "va" or "--name", "=" it
    // is the word before.
    std::string optWord = stripDashes(prev.size() == 1 ? prevPrev : prev);
    if (auto opt = findOpt(chain, optWord)) {
      // An option with no index, or with an empty slot in `completers`, yields no candidates.
      if (opt->idx >= 0 && static_cast<size_t>(opt->idx) < completers.size() &&
          completers[static_cast<size_t>(opt->idx)]) {
        for (const auto& c : completers[static_cast<size_t>(opt->idx)](emptyValue ? "" : cur)) out += c + "\n";
      }
    }
  } else if (auto sel = getSubCmdDiscriminator(*chain.back())) {
    for (const auto& sc : sel->subCmds) {
      if (startsWithIgnoreStyle(sc->name, cur)) out += sc->name + "\n";
    }
  } else {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      showMatchingOptions(out, **it, "", longNames | abbreviations);
  }
  return out;
}

}  // namespace verified_proxy
