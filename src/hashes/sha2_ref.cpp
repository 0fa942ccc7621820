/*
 * Computes SHA-256 and SHA-512 compression in plain C++ and supplies the length check that the
 * accelerated routines call too. Both functions follow one pattern: check the length, load a block
 * as big-endian words, run the rounds in groups of sixteen, then add the working variables to the
 * state. The round and schedule macros use the caller's local w by name, so they work only where
 * such a window is in scope.
 */
#include "hashes/sha2_ref.hpp"

#include <bit>
#include <string>

#include "results/errors.hpp"

namespace hashes {

// Dividing the size avoids the overflow that blocks * blockSize could cause. With 130 bytes and
// 64-byte blocks, 130 / 64 is 2, so two blocks pass and three are reported; the two spare bytes
// are ignored. Zero and negative counts pass, and the test on the sign must stay ahead of the
// cast, which would turn -1 into a huge number.
void detail::checkBlocks(size_t size, ptrdiff_t blocks, size_t blockSize) {
  if (blocks > 0 && static_cast<size_t>(blocks) > size / blockSize) [[unlikely]] {
    results::raiseDefect("IndexDefect", "compression asked for " + std::to_string(blocks) + " blocks of " +
                                            std::to_string(blockSize) + " bytes but data holds " +
                                            std::to_string(size) + " bytes");
  }
}

namespace sha2_ref {
namespace {

// Builds the word byte by byte, so neither the alignment of p nor the host's byte order matters:
// 01 02 03 04 gives 0x01020304. Widening before the shift keeps a high first byte out of the sign
// bit of int.
inline uint32_t load32be(const uint8_t* p) noexcept {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t load64be(const uint8_t* p) noexcept { return (uint64_t{load32be(p)} << 32) | load32be(p + 4); }

// The message schedule is kept as a rolling window of 16 words; each round's
// h + K + W is folded in as early as possible to shorten the round's chain.
#define SVP_SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                                            \
  do {                                                                                                         \
    const uint32_t t1 =                                                                                        \
        h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + (g ^ (e & (f ^ g))) + K0[i] + w[(i)&15]; \
    const uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) | (c & (a | b)));   \
    d += t1;                                                                                                   \
    h = t1 + t2;                                                                                               \
  } while (0)

// Before the update, slot i & 15 still holds W[t-16]; offsets 1, 9 and 14 reach W[t-15], W[t-7]
// and W[t-2]. For t = 16 that is w[0] plus terms from w[1], w[9] and w[14]. The slots must be
// updated in ascending order: at i = 2, offset 14 wraps to w[0], which must already hold W[16].
#define SVP_SHA256_SCHED(i)                                                                \
  do {                                                                                     \
    const uint32_t s0 = w[((i) + 1) & 15], s1 = w[((i) + 14) & 15];                        \
    w[(i)&15] += (std::rotr(s0, 7) ^ std::rotr(s0, 18) ^ (s0 >> 3)) +                      \
                 (std::rotr(s1, 17) ^ std::rotr(s1, 19) ^ (s1 >> 10)) + w[((i) + 9) & 15]; \
  } while (0)

}  // namespace

void sha256Compress(std::array<uint32_t, 8>& state, std::span<const uint8_t> data, ptrdiff_t blocks) {
  // A count of zero or less passes the check and skips the loop, so the state stays as it was.
  detail::checkBlocks(data.size(), blocks, 64);
  const uint8_t* p = data.data();
  uint32_t w[16];
  for (ptrdiff_t blk = 0; blk < blocks; ++blk, p += 64) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 16; ++i) w[i] = load32be(p + 4 * i);
    for (int r = 0; r < 64; r += 16) {
      // The first sixteen rounds use the message words themselves; each later group first replaces
      // the whole window with the next sixteen.
      if (r != 0) {
        for (int i = 0; i < 16; ++i) SVP_SHA256_SCHED(i);
      }
      // The arguments rotate by one place per round instead of the values moving between
      // variables. Each round writes just two of them, the ones passed as d and h. After eight
      // rounds the names are back in their first positions, so sixteen rounds end aligned for the
      // next pass and for the final sums.
      SVP_SHA256_ROUND(a, b, c, d, e, f, g, h, r + 0);
      SVP_SHA256_ROUND(h, a, b, c, d, e, f, g, r + 1);
      SVP_SHA256_ROUND(g, h, a, b, c, d, e, f, r + 2);
      SVP_SHA256_ROUND(f, g, h, a, b, c, d, e, r + 3);
      SVP_SHA256_ROUND(e, f, g, h, a, b, c, d, r + 4);
      SVP_SHA256_ROUND(d, e, f, g, h, a, b, c, r + 5);
      SVP_SHA256_ROUND(c, d, e, f, g, h, a, b, r + 6);
      SVP_SHA256_ROUND(b, c, d, e, f, g, h, a, r + 7);
      SVP_SHA256_ROUND(a, b, c, d, e, f, g, h, r + 8);
      SVP_SHA256_ROUND(h, a, b, c, d, e, f, g, r + 9);
      SVP_SHA256_ROUND(g, h, a, b, c, d, e, f, r + 10);
      SVP_SHA256_ROUND(f, g, h, a, b, c, d, e, r + 11);
      SVP_SHA256_ROUND(e, f, g, h, a, b, c, d, r + 12);
      SVP_SHA256_ROUND(d, e, f, g, h, a, b, c, r + 13);
      SVP_SHA256_ROUND(c, d, e, f, g, h, a, b, r + 14);
      SVP_SHA256_ROUND(b, c, d, e, f, g, h, a, r + 15);
    }
    // Adding to the old state, rather than overwriting it, is what chains the blocks; the sums
    // wrap modulo 2^32.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#undef SVP_SHA256_ROUND
#undef SVP_SHA256_SCHED

namespace {
// g ^ (e & (f ^ g)) picks the bit of f where e is 1 and of g where e is 0; (a & b) | (c & (a | b))
// is the bitwise majority of the three. K1 is indexed by the full round number, w by its low four
// bits.
#define SVP_SHA512_ROUND(a, b, c, d, e, f, g, h, i)                                                             \
  do {                                                                                                          \
    const uint64_t t1 =                                                                                         \
        h + (std::rotr(e, 14) ^ std::rotr(e, 18) ^ std::rotr(e, 41)) + (g ^ (e & (f ^ g))) + K1[i] + w[(i)&15]; \
    const uint64_t t2 = (std::rotr(a, 28) ^ std::rotr(a, 34) ^ std::rotr(a, 39)) + ((a & b) | (c & (a | b)));   \
    d += t1;                                                                                                    \
    h = t1 + t2;                                                                                                \
  } while (0)

// Works on the same sixteen-slot window as the SHA-256 schedule, with 64-bit words and other
// rotation counts, and needs the same ascending order.
#define SVP_SHA512_SCHED(i)                                                               \
  do {                                                                                    \
    const uint64_t s0 = w[((i) + 1) & 15], s1 = w[((i) + 14) & 15];                       \
    w[(i)&15] += (std::rotr(s0, 1) ^ std::rotr(s0, 8) ^ (s0 >> 7)) +                      \
                 (std::rotr(s1, 19) ^ std::rotr(s1, 61) ^ (s1 >> 6)) + w[((i) + 9) & 15]; \
  } while (0)
}  // namespace

void sha512Compress(std::array<uint64_t, 8>& state, std::span<const uint8_t> data, ptrdiff_t blocks) {
  detail::checkBlocks(data.size(), blocks, 128);
  const uint8_t* p = data.data();
  uint64_t w[16];
  for (ptrdiff_t blk = 0; blk < blocks; ++blk, p += 128) {
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 16; ++i) w[i] = load64be(p + 8 * i);
    // Eighty rounds make five passes over the window: one on the loaded words and four on extended
    // ones.
    for (int r = 0; r < 80; r += 16) {
      if (r != 0) {
        for (int i = 0; i < 16; ++i) SVP_SHA512_SCHED(i);
      }
      SVP_SHA512_ROUND(a, b, c, d, e, f, g, h, r + 0);
      SVP_SHA512_ROUND(h, a, b, c, d, e, f, g, r + 1);
      SVP_SHA512_ROUND(g, h, a, b, c, d, e, f, r + 2);
      SVP_SHA512_ROUND(f, g, h, a, b, c, d, e, r + 3);
      SVP_SHA512_ROUND(e, f, g, h, a, b, c, d, r + 4);
      SVP_SHA512_ROUND(d, e, f, g, h, a, b, c, r + 5);
      SVP_SHA512_ROUND(c, d, e, f, g, h, a, b, r + 6);
      SVP_SHA512_ROUND(b, c, d, e, f, g, h, a, r + 7);
      SVP_SHA512_ROUND(a, b, c, d, e, f, g, h, r + 8);
      SVP_SHA512_ROUND(h, a, b, c, d, e, f, g, r + 9);
      SVP_SHA512_ROUND(g, h, a, b, c, d, e, f, r + 10);
      SVP_SHA512_ROUND(f, g, h, a, b, c, d, e, r + 11);
      SVP_SHA512_ROUND(e, f, g, h, a, b, c, d, r + 12);
      SVP_SHA512_ROUND(d, e, f, g, h, a, b, c, r + 13);
      SVP_SHA512_ROUND(c, d, e, f, g, h, a, b, r + 14);
      SVP_SHA512_ROUND(b, c, d, e, f, g, h, a, r + 15);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#undef SVP_SHA512_ROUND
#undef SVP_SHA512_SCHED

}  // namespace sha2_ref
}  // namespace hashes
