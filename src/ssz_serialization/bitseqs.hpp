#pragma once
// Bit sequences kept in their SSZ wire form, so decoding and encoding copy
// bytes and hashing packs them directly. A BitSeq/BitList holds the data
// bits followed by one termination bit (its last byte is never zero); an
// empty bit list is the single byte 1, and no bytes at all is uninitialised.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ssz_serialization/types.hpp"

namespace ssz_serialization {

struct BitSeq {
  std::vector<uint8_t> bytes;
  bool operator==(const BitSeq&) const = default;
};

// BitList[N]: a BitSeq of at most N data bits.
template <size_t N>
struct BitList {
  static constexpr size_t maxLen = N;
  std::vector<uint8_t> bytes;
  bool operator==(const BitList&) const = default;
};

namespace bitseqs {

// The number of data bits of a bit list in wire form (0 for no bytes).
inline size_t bitsLen(std::span<const uint8_t> bytes) noexcept {
  if (bytes.empty()) return 0;
  const uint8_t last = bytes.back();
  const size_t high = last == 0 ? 0 : static_cast<size_t>(std::bit_width(last)) - 1;
  return 8 * (bytes.size() - 1) + high;
}

// Bit `pos`, which must lie below the length.
bool get(std::span<const uint8_t> bytes, size_t pos);

// The number of set data bits, termination bit not counted; the sequence
// must be initialised and carry its termination bit.
size_t countOnes(std::span<const uint8_t> bytes);
inline size_t countOnes(const BitSeq& s) { return countOnes(s.bytes); }

template <size_t N>
size_t countOnes(const BitArray<N>& a) noexcept {
  size_t n = 0;
  for (size_t i = 0; i < N; ++i) n += (a.bytes[i / 8] >> (i % 8)) & 1U;
  return n;
}

}  // namespace bitseqs
}  // namespace ssz_serialization
