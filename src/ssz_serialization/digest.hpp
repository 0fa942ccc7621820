#pragma once
// The SHA-256 entries of merkleization: digests of 64 bytes go to the pair
// hasher, every other length to the streaming SHA-256.

#include <cstdint>
#include <cstring>
#include <span>

#include "ssz_serialization/sha256_pair.hpp"
#include "ssz_serialization/types.hpp"

namespace ssz_serialization {

// SHA-256 of `data` (any length, 0 included).
Eth2Digest digest(std::span<const uint8_t> data);

// SHA-256 of a followed by b. The 64-byte form hashes adjacent pieces in
// place and otherwise joins them in a stack buffer.
Eth2Digest digest(std::span<const uint8_t> a, std::span<const uint8_t> b);

// H(left || right) of two chunks into `out` (which may alias either input).
inline void hashPair(Eth2Digest& out, const Eth2Digest& left, const Eth2Digest& right) {
  if (&right == &left + 1) {
    sha256Pair(out.data.data(), left.data.data());
    return;
  }
  alignas(16) uint8_t buf[64];
  std::memcpy(buf, left.data.data(), 32);
  std::memcpy(buf + 32, right.data.data(), 32);
  sha256Pair(out.data.data(), buf);
}

}  // namespace ssz_serialization
