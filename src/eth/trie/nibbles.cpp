/*
 * Packs a trie path of up to 64 nibbles into four 64-bit limbs, with nibble 0 in the top four bits
 * of the first, and iend as the length. Slicing, joining and comparing therefore work on whole
 * words with shifts. The nibbles after iend must be zero: operator== compares whole limbs and
 * operator& ORs its right operand in unmasked, so code that builds a path has to clear its tail.
 */
#include "eth/trie/nibbles.hpp"

#include <cstring>

#include "results/errors.hpp"
#include "utils/hexdigits.hpp"

namespace eth {

namespace {
// Keeps the first n nibbles of a word (n in 0..16).
inline uint64_t keepNibbles(uint64_t w, size_t n) noexcept {
  // Shifting a 64-bit word by 64 is undefined, so n = 16 must not reach the mask. For n = 3 the
  // mask keeps the top 12 bits.
  if (n >= 16) return w;
  if (n == 0) return 0;
  return w & ~(~uint64_t{0} >> (4 * n));
}
inline uint64_t loadBE(const uint8_t* p, size_t n) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (56 - 8 * i);
  return v;
}
}  // namespace

NibblesBuf NibblesBuf::fromBytes(std::span<const uint8_t> bytes) noexcept {
  NibblesBuf r;
  const size_t n = bytes.size() < 32 ? bytes.size() : 32;
  // Twenty bytes load as words of 8, 8 and 4 bytes; the last is left-aligned with zeros below.
  for (size_t w = 0; w * 8 < n; ++w) r.limbs[w] = loadBE(bytes.data() + 8 * w, n - 8 * w < 8 ? n - 8 * w : 8);
  r.iend = static_cast<uint8_t>(2 * n);
  return r;
}

NibblesBuf NibblesBuf::nibble(uint8_t v) noexcept {
  NibblesBuf r;
  r.limbs[0] = static_cast<uint64_t>(v & 15) << 60;
  r.iend = 1;
  return r;
}

std::pair<bool, NibblesBuf> NibblesBuf::fromHexPrefix(std::span<const uint8_t> bytes) noexcept {
  if (bytes.empty()) return {false, NibblesBuf{}};
  const uint8_t b = bytes[0];
  const bool isLeaf = (b & 0x20) != 0;
  // An odd path keeps its first nibble in the flag byte: 31 23 is a leaf with path 123. At most 31
  // more bytes are read, giving 63 nibbles.
  if (b & 0x10) {
    const size_t rest = bytes.size() - 1 < 31 ? bytes.size() - 1 : 31;
    return {isLeaf, nibble(b & 15) & fromBytes(bytes.subspan(1, rest))};
  }
  return {isLeaf, fromBytes(bytes.subspan(1))};
}

uint8_t NibblesBuf::operator[](size_t i) const {
  SVP_ASSERT(i / 16 < 4, "index out of bounds");
  return static_cast<uint8_t>((limbs[i / 16] >> (60 - 4 * (i % 16))) & 15);
}

NibblesBuf NibblesBuf::slice(size_t ibegin, ptrdiff_t iendArg) const noexcept {
  // A negative end counts back from the length: with iend = 10, -1 gives 10 and -3 gives 8.
  ptrdiff_t e = iendArg < 0 ? iendArg + static_cast<ptrdiff_t>(iend) + 1 : iendArg;
  if (e > 64) e = 64;
  NibblesBuf r;
  if (e <= static_cast<ptrdiff_t>(ibegin)) return r;
  const size_t len = static_cast<size_t>(e) - ibegin;
  r.iend = static_cast<uint8_t>(len);
  const size_t w0 = ibegin / 16, sh = 4 * (ibegin % 16);
  const size_t words = (len + 15) / 16;
  for (size_t k = 0; k < words; ++k) {
    const size_t src = w0 + k;
    uint64_t v = src < 4 ? limbs[src] : 0;
    // For ibegin = 18, w0 is 1 and sh is 8, so each result word joins 56 bits of one limb with 8
    // of the next. The guard avoids a shift by 64.
    if (sh != 0) {
      v <<= sh;
      if (src + 1 < 4) v |= limbs[src + 1] >> (64 - sh);
    }
    r.limbs[k] = v;
  }
  // Clears what the last word picked up beyond the slice, keeping the tail zero.
  if (len % 16 != 0) r.limbs[words - 1] = keepNibbles(r.limbs[words - 1], len % 16);
  for (size_t k = words; k < 4; ++k) r.limbs[k] = 0;
  return r;
}

// Joins b after a. With three nibbles in a, sh is 12: each word of b moves down 12 bits and its
// low 12 bits open the next limb.
NibblesBuf operator&(const NibblesBuf& a, const NibblesBuf& b) noexcept {
  NibblesBuf r = a;
  const size_t alen = a.iend;
  const size_t total = alen + b.iend > 64 ? 64 : alen + b.iend;
  if (alen % 16 != 0) r.limbs[alen / 16] = keepNibbles(r.limbs[alen / 16], alen % 16);
  const size_t sh = 4 * (alen % 16);
  const size_t w0 = alen / 16;
  for (size_t k = 0; w0 + k < 4; ++k) {
    const uint64_t v = b.limbs[k];
    if (sh == 0) {
      r.limbs[w0 + k] |= v;
    } else {
      r.limbs[w0 + k] |= v >> sh;
      if (w0 + k + 1 < 4) r.limbs[w0 + k + 1] |= v << (64 - sh);
    }
  }
  r.iend = static_cast<uint8_t>(total);
  // Nibbles past 64 fell off the end; past `total` nothing was set (b's tail is zero).
  return r;
}

bool operator==(const NibblesBuf& a, const NibblesBuf& b) noexcept {
  if (a.iend != b.iend) return false;
  for (size_t w = 0; w * 16 < a.iend; ++w)
    if (a.limbs[w] != b.limbs[w]) return false;
  return true;
}

size_t NibblesBuf::sharedPrefixLen(const NibblesBuf& o) const noexcept {
  const size_t m = iend < o.iend ? iend : o.iend;
  if (m == 0) return 0;
  for (size_t w = 0; w * 16 < m; ++w) {
    uint64_t x = limbs[w] ^ o.limbs[w];
    // Sets all bits from nibble m on, so the count stops there at the latest: for m = 3 and equal
    // prefixes, clz is 12 and the result 3.
    if (w == m / 16 && m % 16 != 0) x |= ~uint64_t{0} >> (4 * (m % 16));
    if (x != 0) return 16 * w + static_cast<size_t>(__builtin_clzll(x)) / 4;
  }
  return m;
}

std::array<uint8_t, 32> NibblesBuf::getBytes() const noexcept {
  std::array<uint8_t, 32> out{};
  for (size_t w = 0; w < 4; ++w)
    for (size_t i = 0; i < 8; ++i) out[8 * w + i] = static_cast<uint8_t>(limbs[w] >> (56 - 8 * i));
  return out;
}

ArrayBuf<33> NibblesBuf::toHexPrefix(bool isLeaf) const noexcept {
  ArrayBuf<33> r;
  const bool odd = (iend & 1) != 0;
  r.buf[0] = static_cast<uint8_t>(((isLeaf ? 2 : 0) + (odd ? 1 : 0)) << 4);
  const std::array<uint8_t, 32> packed = getBytes();
  if (odd) {
    r.buf[0] |= packed[0] >> 4;
    // Dropping the first nibble leaves an even count, so the rest falls on byte boundaries.
    const NibblesBuf rest = slice(1);
    const std::array<uint8_t, 32> rp = rest.getBytes();
    std::memcpy(r.buf.data() + 1, rp.data(), rest.iend / 2);
  } else {
    std::memcpy(r.buf.data() + 1, packed.data(), iend / 2);
  }
  r.n = static_cast<uint8_t>(iend / 2 + 1);
  return r;
}

std::string NibblesBuf::toString() const {
  // One digit per nibble, so odd lengths need no padding and an empty path gives an empty string.
  std::string s(iend, '0');
  for (size_t i = 0; i < iend; ++i) s[i] = utils::kHexLower[(*this)[i]];
  return s;
}

void addQuoted(std::string& text, const NibblesBuf& n) { text += n.toString(); }

}  // namespace eth
