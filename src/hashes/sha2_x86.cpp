#include "hashes/sha2_x86.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <bit>

#include "hashes/utils.hpp"

namespace hashes::sha2_x86 {

// ---------------------------------------------------------------------------
// SHA extensions.

#define SVP_SHANI_FN sha256CompressShaNi
#define SVP_SHANI_ATTR __attribute__((target("sha,sse4.1,ssse3")))
#define SVP_SHA256RNDS2 _mm_sha256rnds2_epu32
#define SVP_SHA256MSG1 _mm_sha256msg1_epu32
#define SVP_SHA256MSG2 _mm_sha256msg2_epu32
#include "hashes/sha2_shani.inc"
#undef SVP_SHANI_FN
#undef SVP_SHANI_ATTR
#undef SVP_SHA256RNDS2
#undef SVP_SHA256MSG1
#undef SVP_SHA256MSG2

// ---------------------------------------------------------------------------
// AVX2 + BMI2. The schedule (W + K) of two blocks is computed four words at a
// time in the two 128-bit lanes of a YMM register and stored on the stack;
// the rounds then run on general registers, where BMI2's RORX gives
// non-destructive rotations.

namespace {

__attribute__((target("avx2"), always_inline)) inline __m256i rotr32x8(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}

// W[t..t+3] from the four previous groups (x0 oldest).
__attribute__((target("avx2"), always_inline)) inline __m256i scheduleGroup(__m256i x0, __m256i x1, __m256i x2,
                                                                            __m256i x3) {
  const __m256i w15 = _mm256_alignr_epi8(x1, x0, 4);  // W[t-15..t-12]
  const __m256i w7 = _mm256_alignr_epi8(x3, x2, 4);   // W[t-7..t-4]
  const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(rotr32x8(w15, 7), rotr32x8(w15, 18)), _mm256_srli_epi32(w15, 3));
  __m256i t = _mm256_add_epi32(_mm256_add_epi32(x0, s0), w7);
  // sigma1 of W[t-2], W[t-1] gives W[t], W[t+1].
  __m256i hi = _mm256_shuffle_epi32(x3, 0xFA);  // W[t-2] W[t-2] W[t-1] W[t-1] as 64-bit pairs
  __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(hi, 17), _mm256_srli_epi64(hi, 19)),
                                _mm256_srli_epi32(hi, 10));
  s1 = _mm256_shuffle_epi32(s1, 0x08);  // lanes 0,1 = sigma1 results, 2,3 = garbage
  s1 = _mm256_and_si256(s1, _mm256_set_epi32(0, 0, -1, -1, 0, 0, -1, -1));
  t = _mm256_add_epi32(t, s1);
  // sigma1 of W[t], W[t+1] gives W[t+2], W[t+3].
  hi = _mm256_shuffle_epi32(t, 0x50);  // W[t] W[t] W[t+1] W[t+1]
  s1 = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(hi, 17), _mm256_srli_epi64(hi, 19)),
                        _mm256_srli_epi32(hi, 10));
  s1 = _mm256_shuffle_epi32(s1, 0x80);  // lanes 2,3 = sigma1 results
  s1 = _mm256_and_si256(s1, _mm256_set_epi32(-1, -1, 0, 0, -1, -1, 0, 0));
  return _mm256_add_epi32(t, s1);
}

// 64 rounds over a precomputed W + K. The additions are ordered so that
// the chain from e to the next e is short: h + W + K and Ch go in first,
// Sigma1(e) last.
// `bc` carries b ^ c from round to round so that Maj costs two operations.
#define SVP_SHA256_RND(a, b, c, d, e, f, g, h, i)                                   \
  do {                                                                              \
    h += wk[i];                                                                     \
    h += g ^ (e & (f ^ g));                                                         \
    h += std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);                     \
    d += h;                                                                         \
    const uint32_t ab = a ^ b;                                                      \
    h += (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + (b ^ (ab & bc)); \
    bc = ab;                                                                        \
  } while (0)

// One schedule group (four words of both blocks) of the pair at `a`/`b`:
// groups 0-3 load the message, later ones extend it; W + K is stored.
__attribute__((target("avx2"), always_inline)) inline void scheduleStep(int g, __m256i (&x)[4], const uint8_t* a,
                                                                        const uint8_t* b, uint32_t (&wk)[2][64]) {
  if (g < 4) {
    const __m256i byteSwap =
        _mm256_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL, 0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * g));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * g));
    x[g] = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), byteSwap);
  } else {
    x[g & 3] = scheduleGroup(x[g & 3], x[(g + 1) & 3], x[(g + 2) & 3], x[(g + 3) & 3]);
  }
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&K0[4 * g]));
  const __m256i v = _mm256_add_epi32(x[g & 3], _mm256_set_m128i(k, k));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&wk[0][4 * g]), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&wk[1][4 * g]), _mm256_extracti128_si256(v, 1));
}

// Fills wk[0][..] and wk[1][..] with W + K of the blocks at `a` and `b`.
__attribute__((target("avx2"))) void scheduleTwo(const uint8_t* a, const uint8_t* b, uint32_t (&wk)[2][64]) {
  __m256i x[4];
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) scheduleStep(g, x, a, b, wk);
}

// The 64 rounds of one block. With kSchedule, every eight rounds also
// compute one schedule group (g0 .. g0 + 7) of the next pair of blocks, so
// the vector units work while the general registers do the rounds.
template <bool kSchedule>
__attribute__((target("avx2,bmi,bmi2"), always_inline)) inline void roundsImpl(std::array<uint32_t, 8>& state,
                                                                               const uint32_t* wk, __m256i (&x)[4],
                                                                               int g0, const uint8_t* na,
                                                                               const uint8_t* nb,
                                                                               uint32_t (&wkNext)[2][64]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  uint32_t bc = b ^ c;
#pragma GCC unroll 8
  for (int i = 0; i < 64; i += 8) {
    SVP_SHA256_RND(a, b, c, d, e, f, g, h, i + 0);
    SVP_SHA256_RND(h, a, b, c, d, e, f, g, i + 1);
    SVP_SHA256_RND(g, h, a, b, c, d, e, f, i + 2);
    SVP_SHA256_RND(f, g, h, a, b, c, d, e, i + 3);
    if constexpr (kSchedule) scheduleStep(g0 + i / 8, x, na, nb, wkNext);
    SVP_SHA256_RND(e, f, g, h, a, b, c, d, i + 4);
    SVP_SHA256_RND(d, e, f, g, h, a, b, c, i + 5);
    SVP_SHA256_RND(c, d, e, f, g, h, a, b, i + 6);
    SVP_SHA256_RND(b, c, d, e, f, g, h, a, i + 7);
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

__attribute__((target("avx2,bmi,bmi2"))) void rounds(std::array<uint32_t, 8>& state, const uint32_t* wk) {
  __m256i x[4];
  uint32_t unused[2][64];
  roundsImpl<false>(state, wk, x, 0, nullptr, nullptr, unused);
}

// Rounds of the pair in `cur` while scheduling the pair at `next` into `nxt`.
__attribute__((target("avx2,bmi,bmi2"))) void roundsPairScheduling(std::array<uint32_t, 8>& state,
                                                                   const uint32_t (&cur)[2][64], const uint8_t* next,
                                                                   uint32_t (&nxt)[2][64]) {
  __m256i x[4];
  roundsImpl<true>(state, cur[0], x, 0, next, next + 64, nxt);
  roundsImpl<true>(state, cur[1], x, 8, next, next + 64, nxt);
}
#undef SVP_SHA256_RND

}  // namespace

__attribute__((target("avx2,bmi2"))) void sha256CompressAvx2(std::array<uint32_t, 8>& state,
                                                             std::span<const uint8_t> data, ptrdiff_t blocks) {
  detail::checkBlocks(data.size(), blocks, 64);
  if (blocks <= 0) return;
  alignas(32) uint32_t wk[2][2][64];
  const uint8_t* p = data.data();
  const ptrdiff_t pairs = blocks / 2;
  int cur = 0;
  if (pairs > 0) scheduleTwo(p, p + 64, wk[cur]);
  for (ptrdiff_t k = 0; k < pairs; ++k, p += 128, cur ^= 1) {
    if (k + 1 < pairs) {
      roundsPairScheduling(state, wk[cur], p + 128, wk[cur ^ 1]);
    } else {
      rounds(state, wk[cur][0]);
      rounds(state, wk[cur][1]);
    }
  }
  if (blocks & 1) {
    scheduleTwo(p, p, wk[0]);
    rounds(state, wk[0][0]);
  }
  // The schedule is derived from the message; leave none of it behind.
  secureZero(wk, sizeof wk);
}

}  // namespace hashes::sha2_x86

#endif  // __x86_64__
