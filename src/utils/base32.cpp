/*
 * Regroups bits between bytes and 5-bit values for Base32Kind, one group per call, through a
 * 64-bit accumulator.
 */
#include "utils/base32.hpp"

namespace utils {

size_t convert5to8(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t count) noexcept {
  // Five bytes are 40 bits, eight 5-bit values; a short group pads with zeros.
  uint64_t bits = 0;
  for (size_t i = 0; i < 5; ++i) bits = (bits << 8) | (i < count ? src[i] : 0);
  // Values needed to cover 8 * count bits, rounded up: 2 bytes, 16 bits, take 4.
  static constexpr size_t kOut[6] = {0, 2, 4, 5, 7, 8};
  size_t k = kOut[count];
  for (size_t j = 0; j < k; ++j) dst[j] = static_cast<uint8_t>((bits >> (35 - 5 * j)) & 0x1F);
  return k;
}

size_t convert8to5(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t count) noexcept {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) bits = (bits << 5) | (i < count ? (src[i] & 0x1F) : 0);
  // Whole bytes only: 3 values hold 15 bits, so 1 byte.
  static constexpr size_t kOut[9] = {0, 0, 1, 1, 2, 3, 3, 4, 5};
  size_t k = kOut[count];
  for (size_t j = 0; j < k; ++j) dst[j] = static_cast<uint8_t>(bits >> (32 - 8 * j));
  return k;
}

}  // namespace utils
