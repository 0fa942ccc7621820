#pragma once
// Pieces shared by the base-32, base-58 and base-64 codecs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The allocating forms every buffer codec offers: a new string (empty when
// encoding fails) and new bytes (raising Error with `message` on bad text).
template <class Kind>
std::string encodeToString(std::span<const uint8_t> src) {
  std::string out(Kind::encodedLength(src.size()), '\0');
  size_t len = 0;
  if (Kind::encode(src, std::span<char>(out), len) != decltype(Kind::encode(src, std::span<char>(out), len))::Done)
    return {};
  out.resize(len);
  return out;
}

template <class Kind, class Error>
std::vector<uint8_t> decodeToBytes(std::string_view text, const char* message) {
  if (text.empty()) return {};
  std::vector<uint8_t> out(Kind::decodedLength(text.size()));
  size_t len = 0;
  if (Kind::decode(text, out, len) != decltype(Kind::decode(text, out, len))::Done) throw Error(message);
  out.resize(len);
  return out;
}

}  // namespace utils::basen
