/*
 * Computes RIPEMD-160 incrementally. Input collects in a 64-byte buffer, and each time the buffer
 * fills, the transform folds it into the five chaining words; finishing adds the padding and the
 * bit length, then writes the words out low byte first. The byte count does double duty: its low
 * six bits are the fill position and the whole of it becomes the length field. A context therefore
 * needs init before its first update, and again after finish before a new message.
 */
#include "hashes/ripemd.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "hashes/utils.hpp"

namespace hashes {

namespace {

// The two lines of the compression read the same sixteen message words in different orders: kR and
// kS give the word index and rotation per step for the left line, kRp and kSp for the right.
constexpr uint8_t kR[80] = {0,  1, 2,  3, 4,  5,  6, 7,  8, 9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                            10, 6, 15, 3, 12, 0,  9, 5,  2, 14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                            2,  7, 0,  6, 13, 11, 5, 12, 1, 9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                            14, 5, 6,  2, 4,  0,  5, 9,  7, 12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr uint8_t kRp[80] = {5,  14, 7,  0,  9,  2,  11, 4,  13, 6, 15, 8, 1,  10, 3,  12, 6, 11, 3, 7,
                             0,  13, 5,  10, 14, 15, 8,  12, 4,  9, 1,  2, 15, 5,  1,  3,  7, 14, 6, 9,
                             11, 8,  12, 2,  10, 0,  4,  13, 8,  6, 4,  1, 3,  11, 15, 0,  5, 12, 2, 13,
                             9,  7,  10, 14, 12, 15, 10, 4,  1,  5, 8,  7, 6,  2,  13, 14, 0, 3,  9, 11};
constexpr uint8_t kS[80] = {11, 14, 15, 12, 5, 8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                            11, 9,  7,  15, 7, 12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                            14, 8,  13, 6,  5, 12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                            8,  6,  5,  12, 9, 15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t kSp[80] = {8,  9,  9,  11, 13, 15, 15, 5, 7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                             12, 8,  9,  11, 7,  7,  12, 7, 6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                             12, 13, 5,  14, 13, 13, 7,  5, 15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                             12, 5,  15, 8,  8,  5,  12, 9, 12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
constexpr uint32_t kK[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr uint32_t kKp[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

// j >> 4 turns steps 0..79 into rounds 0..4. The right line passes 79 - j and so meets the five
// functions in reverse: its step 0 asks for f(79) and gets the default case.
inline uint32_t f(int j, uint32_t x, uint32_t y, uint32_t z) noexcept {
  switch (j >> 4) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
  }
}

}  // namespace

void ripemd160Transform(std::array<uint32_t, 5>& h, const uint8_t* block) noexcept {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t{block[4 * i]} | (uint32_t{block[4 * i + 1]} << 8) | (uint32_t{block[4 * i + 2]} << 16) |
           (uint32_t{block[4 * i + 3]} << 24);
  uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
  uint32_t ar = h[0], br = h[1], cr = h[2], dr = h[3], er = h[4];
  // The loop's branches and table reads depend only on the step number.
#pragma GCC unroll 80
  for (int j = 0; j < 80; ++j) {
    uint32_t t = std::rotl(al + f(j, bl, cl, dl) + x[kR[j]] + kK[j >> 4], kS[j]) + el;
    al = el;
    el = dl;
    dl = std::rotl(cl, 10);
    cl = bl;
    bl = t;
    t = std::rotl(ar + f(79 - j, br, cr, dr) + x[kRp[j]] + kKp[j >> 4], kSp[j]) + er;
    ar = er;
    er = dr;
    dr = std::rotl(cr, 10);
    cr = br;
    br = t;
  }
  // Crosses both lines with the old chaining words. The new h[0] waits in t because the sum for
  // h[4] still needs the old h[0].
  const uint32_t t = h[1] + cl + dr;
  h[1] = h[2] + dl + er;
  h[2] = h[3] + el + ar;
  h[3] = h[4] + al + br;
  h[4] = h[0] + bl + cr;
  h[0] = t;
  secureZero(x, sizeof x);
}

void RipemdContext<160>::init() noexcept {
  count = {0, 0};
  h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  buffer.fill(0);
}

void RipemdContext<160>::update(std::span<const uint8_t> data) noexcept {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    const size_t pos = count[0] % 64;
    const size_t take = std::min(n, 64 - pos);
    std::memcpy(buffer.data() + pos, p, take);
    // take is at most 64, so a low word smaller than before has wrapped exactly once and owes one
    // carry to the high word.
    const uint32_t before = count[0];
    count[0] += static_cast<uint32_t>(take);
    if (count[0] < before) ++count[1];
    p += take;
    n -= take;
    if (count[0] % 64 == 0) ripemd160Transform(h, buffer.data());
  }
}

MDigest<160> RipemdContext<160>::finish() noexcept {
  MDigest<160> out;
  finish(out.data);
  return out;
}

void RipemdContext<160>::finish(std::span<uint8_t> out) noexcept {
  const size_t pos = count[0] % 64;
  buffer[pos] = 0x80;
  std::fill(buffer.begin() + static_cast<ptrdiff_t>(pos) + 1, buffer.end(), 0);
  // The length occupies bytes 56..63. With a 55-byte tail the 0x80 lands on byte 55 and one block
  // is enough; with 56 it falls inside the length field, so this block goes out without a length
  // and a zeroed one carries it.
  if (pos > 55) {
    ripemd160Transform(h, buffer.data());
    buffer.fill(0);
  }
  // Bytes to bits across two words: the three bits shifted out of the low word move into the high
  // one, so 0x20000000 bytes give lo = 0 and hi = 1.
  const uint32_t lo = count[0] << 3;
  const uint32_t hi = (count[1] << 3) | (count[0] >> 29);
  for (int k = 0; k < 4; ++k) {
    buffer[56 + k] = static_cast<uint8_t>(lo >> (8 * k));
    buffer[60 + k] = static_cast<uint8_t>(hi >> (8 * k));
  }
  ripemd160Transform(h, buffer.data());
  std::array<uint8_t, 20> all;
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) all[4 * i + k] = static_cast<uint8_t>(h[i] >> (8 * k));
  std::memcpy(out.data(), all.data(), std::min<size_t>(out.size(), 20));
}

void RipemdContext<160>::clear() noexcept { secureZero(this, sizeof(*this)); }

MDigest<160> RipemdContext<160>::digest(std::span<const uint8_t> data) noexcept {
  RipemdContext ctx;
  ctx.init();
  ctx.update(data);
  MDigest<160> d = ctx.finish();
  ctx.clear();
  return d;
}

}  // namespace hashes
