#include "utils/base58.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace utils::basen {

Base58Status base58Encode(const Base58Alphabet& alphabet, std::span<const uint8_t> src, std::span<char> dst,
                          size_t& outlen) {
  // The value is kept in limbs of five base-58 digits (58^5 < 2^30),
  // least significant first, and fed four input bytes at a time: a limb
  // shifted by 32 bits plus the carry still fits in 64 bits.
  constexpr uint64_t kLimb = 58ull * 58 * 58 * 58 * 58;
  constexpr size_t kDigitsPerLimb = 5;
  size_t n = src.size();
  size_t z = 0;
  while (z < n && src[z] == 0) ++z;
  const size_t maxLimbs = ((n - z) * 138) / 100 / kDigitsPerLimb + 2;
  std::array<uint32_t, 64> small{};
  std::vector<uint32_t> large;
  uint32_t* limbs = small.data();
  if (maxLimbs > small.size()) {
    large.resize(maxLimbs);
    limbs = large.data();
  }
  size_t used = 0;
  size_t i = z;
  size_t width = (n - z) % 4 == 0 ? 4 : (n - z) % 4;
  while (i < n) {
    uint64_t carry = 0;
    for (size_t k = 0; k < width; ++k) carry = (carry << 8) | src[i + k];
    const unsigned shift = static_cast<unsigned>(8 * width);
    i += width;
    width = 4;
    for (size_t k = 0; k < used; ++k) {
      uint64_t t = (uint64_t{limbs[k]} << shift) + carry;
      limbs[k] = static_cast<uint32_t>(t % kLimb);
      carry = t / kLimb;
    }
    while (carry != 0) {
      limbs[used++] = static_cast<uint32_t>(carry % kLimb);
      carry /= kLimb;
    }
  }
  // Digits of the top limb without its leading zeros, five for every other.
  size_t topDigits = 0;
  if (used != 0)
    for (uint32_t v = limbs[used - 1]; v != 0; v /= 58) ++topDigits;
  size_t significant = used == 0 ? 0 : topDigits + (used - 1) * kDigitsPerLimb;
  size_t required = z + significant;
  outlen = required;
  if (dst.size() < required) return Base58Status::ShortBuffer;
  for (size_t k = 0; k < z; ++k) dst[k] = alphabet[0];
  size_t end = required;
  for (size_t k = 0; k < used; ++k) {
    uint32_t v = limbs[k];
    const size_t count = k + 1 == used ? topDigits : kDigitsPerLimb;
    for (size_t d = 0; d < count; ++d) {
      dst[--end] = alphabet[v % 58];
      v /= 58;
    }
  }
  return Base58Status::Done;
}

Base58Status base58Decode(const Base58Alphabet& alphabet, const Base58Table& table, std::string_view src,
                          std::span<uint8_t> dst, size_t& outlen) {
  size_t n = src.size();
  outlen = 0;
  if (n == 0) return Base58Status::Done;
  size_t binsz = n + 4;
  if (dst.size() < binsz) {
    outlen = binsz;
    return Base58Status::ShortBuffer;
  }
  size_t z = 0;
  while (z < n && src[z] == alphabet[0]) ++z;

  // The value in 32-bit words, most significant first; the first word has
  // room for only binsz % 4 bytes when that is not 0.
  size_t words = (binsz + 3) / 4;
  size_t bytesLeft = binsz % 4;
  uint32_t zeroMask = bytesLeft != 0 ? (0xFFFFFFFFu << (bytesLeft * 8)) : 0;
  std::vector<uint32_t> acc(words, 0);
  for (char ch : src) {
    uint8_t v = lookup(table, ch);
    if (v == kInvalid) return Base58Status::BadInput;
    uint64_t carry = v;
    for (size_t j = words; j-- > 0;) {
      uint64_t t = uint64_t{acc[j]} * 58 + carry;
      carry = t >> 32;
      acc[j] = static_cast<uint32_t>(t);
    }
    if (carry != 0 || (acc[0] & zeroMask) != 0) return Base58Status::BadInput;
  }

  size_t o = 0;
  size_t j = 0;
  if (bytesLeft != 0) {
    for (size_t i = bytesLeft; i > 0; --i) dst[o++] = static_cast<uint8_t>(acc[0] >> (8 * (i - 1)));
    ++j;
  }
  for (; j < words; ++j) {
    dst[o++] = static_cast<uint8_t>(acc[j] >> 24);
    dst[o++] = static_cast<uint8_t>(acc[j] >> 16);
    dst[o++] = static_cast<uint8_t>(acc[j] >> 8);
    dst[o++] = static_cast<uint8_t>(acc[j]);
  }

  size_t first = 0;
  while (first < binsz && dst[first] == 0) ++first;
  if (first < z) return Base58Status::ShortBuffer;  // cannot happen for n + 4 bytes
  size_t significant = binsz - first;
  std::memmove(dst.data() + z, dst.data() + first, significant);
  std::memset(dst.data(), 0, z);
  outlen = z + significant;
  return Base58Status::Done;
}

}  // namespace utils::basen
