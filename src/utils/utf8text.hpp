#pragma once
// UTF-8 text cut to a byte limit without splitting a character.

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

}  // namespace utils
