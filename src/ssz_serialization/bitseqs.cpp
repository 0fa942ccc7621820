/*
 * Reads single bits and counts set data bits directly in the wire bytes, lowest bit of each byte
 * first.
 */
#include "ssz_serialization/bitseqs.hpp"

#include <cstring>

namespace ssz_serialization::bitseqs {

bool get(std::span<const uint8_t> bytes, size_t pos) {
  SVP_ASSERT(pos < bitsLen(bytes), "ssz_serialization/bitseqs(184, 10) `pos < s.len` ");
  return (bytes[pos / 8] >> (pos % 8)) & 1U;
}

size_t countOnes(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  SVP_ASSERT(n > 0,
             "ssz_serialization/bitseqs(90, 10) `x.bytes.len > 0` Ensure that `init` was called on the `BitSeq`");
  // Full 64-bit words first; the tail (1 to 8 bytes) holds the termination bit.
  const size_t tailLen = n % 8 == 0 ? 8 : n % 8;
  // Sixteen bytes give one full word and an 8-byte tail, so the last byte is always in the tail.
  const size_t fullWords = (n - tailLen) / 8;
  size_t count = 0;
  for (size_t w = 0; w < fullWords; ++w) {
    uint64_t v;
    std::memcpy(&v, bytes.data() + 8 * w, 8);
    count += static_cast<size_t>(std::popcount(v));
  }
  uint64_t tail = 0;
  for (size_t k = 0; k < tailLen; ++k) tail |= uint64_t{bytes[8 * fullWords + k]} << (8 * k);
  // Zero has no highest bit, and the shift below would be by -1.
  if (tail == 0) results::raiseDefect("RangeDefect", "bit sequence without termination bit");
  // A lone byte 0x0D (binary 1101) loses bit 3 here, leaving 0101 and a count of 2.
  tail &= ~(uint64_t{1} << (std::bit_width(tail) - 1));
  return count + static_cast<size_t>(std::popcount(tail));
}

}  // namespace ssz_serialization::bitseqs
