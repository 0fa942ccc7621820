#pragma once
// Hex digits both ways: the one routine every parser of hex text uses (byte
// strings, quantities, chunk sizes, IPv6 groups, percent escapes, TOML
// escapes, curve constants) and the one alphabet every writer uses.
// Header-only and constexpr, so constant tables can be decoded at compile
// time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace utils {

// Each byte's value as a hex digit of either case; 0xFF for every other
// byte. Callers that check a whole run at once OR the values together and
// test the high nibble at the end.
inline constexpr std::array<uint8_t, 256> kHexDigitValues = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();

// 0..15 for a hex digit of either case, 0xFF otherwise.
constexpr uint8_t hexDigitOrFF(char c) noexcept { return kHexDigitValues[static_cast<uint8_t>(c)]; }

// 0..15 for a hex digit of either case, -1 otherwise.
constexpr int hexDigitValue(char c) noexcept {
  const uint8_t v = hexDigitOrFF(c);
  return v == 0xFF ? -1 : static_cast<int>(v);
}

// The text starts with "0x" or "0X".
constexpr bool has0xPrefix(std::string_view s) noexcept {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// The sixteen digits of each case, indexed by value.
inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The digit of the low four bits of `v`.
constexpr char hexDigitChar(unsigned v, bool upper = false) noexcept {
  return (upper ? kHexUpper : kHexLower)[v & 0x0F];
}

// The N bytes written as exactly 2N hex digits in the program's own
// constants (genesis hashes, roots). REQUIRES: hex.size() == 2N, all digits.
template <size_t N>
constexpr std::array<uint8_t, N> hexConstant(std::string_view hex) noexcept {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i)
    out[i] = static_cast<uint8_t>(hexDigitOrFF(hex[2 * i]) << 4 | (hexDigitOrFF(hex[2 * i + 1]) & 0x0F));
  return out;
}

}  // namespace utils
