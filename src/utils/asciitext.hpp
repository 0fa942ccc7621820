#pragma once
// ASCII text: blanks and letter case, the one routine each for the header,
// configuration, preset and command-line readers. Bytes outside ASCII pass
// through unchanged.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool isBlank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Space or tab only: the blanks inside one line.
constexpr bool isSpaceOrTab(char c) noexcept { return c == ' ' || c == '\t'; }

constexpr std::string_view stripLeadingBlanks(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}
constexpr std::string_view stripTrailingBlanks(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}
// Without blanks at either end.
constexpr std::string_view stripBlanks(std::string_view s) noexcept {
  return stripTrailingBlanks(stripLeadingBlanks(s));
}

// Without a UTF-8 byte order mark at its start, which a JSON reader may
// skip (RFC 8259) and a few servers put before their answers.
constexpr std::string_view withoutByteOrderMark(std::string_view s) noexcept {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

// '0' to '9' only (no other script's digits, no locale).
constexpr bool isDecimalDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// 'A' to 'Z' and 'a' to 'z'.
constexpr bool isAsciiLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr char toLowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toUpperAscii(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

inline std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toUpperAscii(c);
  return out;
}

// The first and the last `keep` bytes of a text around "...", for log
// lines; a text of at most 2 * keep bytes whole. Cut by bytes, not
// characters.
inline std::string elideMiddle(std::string_view text, size_t keep) {
  if (text.size() <= 2 * keep) return std::string(text);
  std::string out(text.substr(0, keep));
  out += "...";
  out += text.substr(text.size() - keep);
  return out;
}

// The lines of a text (ended by LF, CR or CRLF), each without blanks at
// either end; views into `content`.
inline std::vector<std::string_view> strippedLines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' || content[i] == '\n') {
      lines.push_back(stripBlanks(content.substr(start, i - start)));
      if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  lines.push_back(stripBlanks(content.substr(start)));
  return lines;
}

}  // namespace utils
