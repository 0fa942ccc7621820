#pragma once
// The 2048-bit logs bloom of headers and receipts: each log's address and
// topics set three bits each, taken from the low 11 bits of the first three
// byte pairs of their Keccak-256.

#include <array>
#include <cstdint>
#include <span>

#include "eth/common/base_types.hpp"
#include "eth/keccak/keccak.hpp"

namespace eth {

// The three bits an item sets: the byte of the bloom each is in, and its
// mask there. Computed once, they test any number of blooms.
struct BloomBits {
  std::array<uint8_t, 3> bytes;
  std::array<uint8_t, 3> masks;
};

inline BloomBits bloomBits(std::span<const uint8_t> item) noexcept {
  const Hash32 h = keccak256(item);
  BloomBits b{};
  for (size_t i = 0; i < 3; ++i) {
    const unsigned bit = ((static_cast<unsigned>(h.data[2 * i]) << 8) | h.data[2 * i + 1]) & 2047u;
    b.bytes[i] = static_cast<uint8_t>(255 - bit / 8);
    b.masks[i] = static_cast<uint8_t>(1u << (bit % 8));
  }
  return b;
}

// Whether an item of these bits may have been added to `bloom`: false means
// it certainly was not.
inline bool bloomHasBits(const Bloom& bloom, const BloomBits& bits) noexcept {
  for (size_t i = 0; i < 3; ++i)
    if ((bloom.data[bits.bytes[i]] & bits.masks[i]) == 0) return false;
  return true;
}

inline bool bloomMayContain(const Bloom& bloom, std::span<const uint8_t> item) noexcept {
  return bloomHasBits(bloom, bloomBits(item));
}

}  // namespace eth
