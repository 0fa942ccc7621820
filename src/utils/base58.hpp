#pragma once
// Base-58 with the Bitcoin or the Flickr alphabet. Leading zero bytes map
// to leading first-alphabet characters ("1"). Quadratic in the length:
// meant for short values (peer identities). Never raises; one scratch
// allocation per call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/basen_common.hpp"

namespace utils {

enum class Base58Status : uint8_t { Failed, Done, BadInput, ShortBuffer };
constexpr const char* enumName(Base58Status s) noexcept {
  constexpr const char* names[] = {"Failed", "Done", "BadInput", "ShortBuffer"};
  return names[static_cast<size_t>(s)];
}

namespace basen {
using Base58Alphabet = std::array<char, 58>;
using Base58Table = std::array<uint8_t, 128>;
Base58Status base58Encode(const Base58Alphabet& alphabet, std::span<const uint8_t> src, std::span<char> dst,
                          size_t& outlen);
Base58Status base58Decode(const Base58Alphabet& alphabet, const Base58Table& table, std::string_view src,
                          std::span<uint8_t> dst, size_t& outlen);
}  // namespace basen

template <basen::Base58Alphabet A>
struct Base58Kind {
  static constexpr basen::Base58Table kTable = basen::decodeTable(A);

  static constexpr size_t encodedLength(size_t n) noexcept { return (n * 138) / 100 + 1; }
  static constexpr size_t decodedLength(size_t n) noexcept { return n + 4; }

  static Base58Status encode(std::span<const uint8_t> src, std::span<char> dst, size_t& outlen) {
    return basen::base58Encode(A, src, dst, outlen);
  }
  static Base58Status decode(std::string_view src, std::span<uint8_t> dst, size_t& outlen) {
    return basen::base58Decode(A, kTable, src, dst, outlen);
  }

  // A new string; empty when the encoding fails.
  static std::string encode(std::span<const uint8_t> src) { return basen::encodeToString<Base58Kind>(src); }
};

using BTCBase58 = Base58Kind<basen::alpha("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz")>;
using FLCBase58 = Base58Kind<basen::alpha("123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ")>;

}  // namespace utils
