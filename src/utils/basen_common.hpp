#pragma once
// Pieces shared by the base-32, base-58 and base-64 codecs.

#include <array>
#include <cstddef>
#include <cstdint>

namespace utils::basen {

// Marks a character outside an alphabet in a decode table.
inline constexpr uint8_t kInvalid = 0xFF;

// Character code (0-127) to value; bytes >= 0x80 are always invalid.
template <size_t N>
constexpr std::array<uint8_t, 128> decodeTable(const std::array<char, N>& alphabet) {
  std::array<uint8_t, 128> t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < N; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr uint8_t lookup(const std::array<uint8_t, 128>& table, char c) {
  auto u = static_cast<uint8_t>(c);
  return u < 128 ? table[u] : kInvalid;
}

// Builds a std::array<char, N> from a string literal of N characters.
template <size_t N>
constexpr std::array<char, N - 1> alpha(const char (&s)[N]) {
  std::array<char, N - 1> a{};
  for (size_t i = 0; i + 1 < N; ++i) a[i] = s[i];
  return a;
}

}  // namespace utils::basen
