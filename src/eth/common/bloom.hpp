#pragma once
// The 2048-bit logs bloom of headers and receipts: each log's address and
// topics set three bits each, taken from the low 11 bits of the first three
// byte pairs of their Keccak-256.

#include <cstdint>
#include <span>

#include "eth/common/base_types.hpp"
#include "eth/keccak/keccak.hpp"

namespace eth {

// Whether `item` may have been added to `bloom`: false means it certainly
// was not.
inline bool bloomMayContain(const Bloom& bloom, std::span<const uint8_t> item) noexcept {
  const Hash32 h = keccak256(item);
  for (size_t i = 0; i < 6; i += 2) {
    const unsigned bit = ((static_cast<unsigned>(h.data[i]) << 8) | h.data[i + 1]) & 2047u;
    if ((bloom.data[255 - bit / 8] & (1u << (bit % 8))) == 0) return false;
  }
  return true;
}

}  // namespace eth
