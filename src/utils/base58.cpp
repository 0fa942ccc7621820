#include "utils/base58.hpp"

#include <cstring>
#include <vector>

namespace utils::basen {

Base58Status base58Encode(const Base58Alphabet& alphabet, std::span<const uint8_t> src, std::span<char> dst,
                          size_t& outlen) {
  size_t n = src.size();
  size_t z = 0;
  while (z < n && src[z] == 0) ++z;
  size_t size = ((n - z) * 138) / 100 + 1;
  std::vector<uint8_t> digits(size, 0);
  // `reached`: how many trailing digits earlier bytes have touched.
  size_t reached = 0;
  for (size_t i = z; i < n; ++i) {
    uint32_t carry = src[i];
    size_t j = 0;
    for (size_t k = size; k-- > 0 && (carry != 0 || j < reached); ++j) {
      carry += 256u * digits[k];
      digits[k] = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    reached = j;
  }
  size_t start = 0;
  while (start < size && digits[start] == 0) ++start;
  size_t required = z + (size - start);
  outlen = required;
  if (dst.size() < required) return Base58Status::ShortBuffer;
  for (size_t i = 0; i < z; ++i) dst[i] = alphabet[0];
  for (size_t i = start; i < size; ++i) dst[z + i - start] = alphabet[digits[i]];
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
