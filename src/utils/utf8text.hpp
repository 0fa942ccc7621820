#pragma once
// UTF-8 text: one character read with every rule of the encoding, and text
// cut to a byte limit without splitting a character.

#include <cstddef>
#include <cstdint>
#include <string_view>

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

}  // namespace utils
