#pragma once
// UTF-8 text: one character read with every rule of the encoding, text cut
// to a byte limit without splitting a character, and which characters a
// line may hold as they are: the one rule of log lines and of the messages
// that show a value from outside.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/hexdigits.hpp"

namespace utils {

// The longest start of `s` of at most `maxBytes` bytes that does not end
// inside a multi-byte character (bytes that are not valid UTF-8 are cut
// like any other).
constexpr std::string_view utf8Prefix(std::string_view s, size_t maxBytes) noexcept {
  if (s.size() <= maxBytes) return s;
  size_t n = maxBytes;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// A character read at `s[i]`: its code point and the bytes it takes (1 to
// 4); `length` 0 when no valid UTF-8 sequence starts there (a continuation
// byte, a sequence cut short or broken, an overlong form, a surrogate, a
// code point past U+10FFFF).
struct Utf8Char {
  uint32_t codePoint = 0;
  size_t length = 0;
};
constexpr Utf8Char decodeUtf8(std::string_view s, size_t i) noexcept {
  if (i >= s.size()) return {};
  const auto lead = static_cast<uint8_t>(s[i]);
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  uint32_t cp = 0;
  uint32_t least = 0;  // below it the form is overlong
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07u, least = 0x10000;
  } else {
    return {};
  }
  if (s.size() - i < length) return {};
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {};
  return {cp, length};
}

// A character a line holds as it is: not a control (C0, DEL, C1), a line
// or paragraph separator or a bidirectional control, any of which could
// make a line show other text than it holds, or end it.
constexpr bool printsAsIs(uint32_t cp) noexcept {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0x061C || cp == 0x200E || cp == 0x200F) return false;
  return !(cp >= 0x202A && cp <= 0x202E) && !(cp >= 0x2066 && cp <= 0x2069);
}

// The bytes of the character at `text[i]` when it is printed as it is; 0
// when that byte is to be written out: it starts no valid UTF-8 sequence,
// or one of a character that does not print as it is.
constexpr size_t plainLength(std::string_view text, size_t i) noexcept {
  const Utf8Char ch = decodeUtf8(text, i);
  return ch.length > 0 && printsAsIs(ch.codePoint) ? ch.length : 0;
}

// A text from outside as a message shows it: each byte of what does not
// print as it is (printsAsIs: a control, a separator, a bidirectional
// control, a byte that is no UTF-8) written out, "\t", "\n", "\r" or
// "\x<two hex digits>", so that a value read with a carriage return, or
// holding a terminal sequence, neither moves nor colours the line it is
// shown in. Everything else as it is, quotes and backslashes too.
inline std::string visibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = plainLength(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    const auto b = static_cast<uint8_t>(text[i++]);
    if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHexUpper[b >> 4];
      out += kHexUpper[b & 15];
    }
  }
  return out;
}

}  // namespace utils
