/*
 * Runs AES-128 and GHASH on x86-64 with the AES-NI and carry-less multiply instructions, for
 * single blocks, counter mode and GCM encryption. None of the routines checks the processor, so
 * the caller must do so first. keySchedule output feeds the encrypting routines, and ghashPowers
 * output feeds ghashBlocks and gcmEncryptBlocks. The counter and the hash accumulator are read
 * from and written back to caller memory, so a long message can be split over several calls at
 * block boundaries.
 */
#include "hashes/rijndael_x86.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

namespace hashes::rijndael_x86 {

namespace {

// Enables the instructions per function, so the rest of the program need not be built for them.
#define SVP_AESNI __attribute__((target("aes,sse4.1,ssse3")))
#define SVP_CLMUL __attribute__((target("pclmul,sse4.1,ssse3")))
#define SVP_BOTH __attribute__((target("aes,pclmul,sse4.1,ssse3")))

// The three shifted XORs turn words k0..k3 into the running sums k0, k0^k1, k0^k1^k2 and
// k0^k1^k2^k3. The top word of assist, the rotated and substituted k3 with the round constant, is
// then added to all four, which matches the word-by-word recurrence.
SVP_AESNI inline __m128i expandStep(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xff);
  __m128i t = _mm_slli_si128(key, 4);
  key = _mm_xor_si128(key, t);
  t = _mm_slli_si128(t, 4);
  key = _mm_xor_si128(key, t);
  t = _mm_slli_si128(t, 4);
  key = _mm_xor_si128(key, t);
  return _mm_xor_si128(key, assist);
}

struct RoundKeys {
  __m128i k[11];
};

// Uses aligned loads, so roundKeys must lie on a 16-byte boundary.
SVP_AESNI inline RoundKeys loadKeys(const uint64_t* roundKeys) {
  RoundKeys rk;
  for (int i = 0; i < 11; ++i) rk.k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(roundKeys) + i);
  return rk;
}

SVP_AESNI inline __m128i encrypt1(const RoundKeys& rk, __m128i x) {
  x = _mm_xor_si128(x, rk.k[0]);
  for (int r = 1; r < 10; ++r) x = _mm_aesenc_si128(x, rk.k[r]);
  return _mm_aesenclast_si128(x, rk.k[10]);
}

// Eight independent blocks in flight hide the AESENC latency.
SVP_AESNI inline void encrypt8(const RoundKeys& rk, __m128i* x) {
  for (int j = 0; j < 8; ++j) x[j] = _mm_xor_si128(x[j], rk.k[0]);
  // Rounds form the outer loop so that consecutive AESENCs do not wait for each other's results.
  for (int r = 1; r < 10; ++r)
    for (int j = 0; j < 8; ++j) x[j] = _mm_aesenc_si128(x[j], rk.k[r]);
  for (int j = 0; j < 8; ++j) x[j] = _mm_aesenclast_si128(x[j], rk.k[10]);
}

// The counter block as two big-endian halves; each call returns the next
// counter block (pre-incremented), without branches.
struct Counter {
  uint64_t hi, lo;
  explicit Counter(const uint8_t* c) {
    hi = __builtin_bswap64(load64(c));
    lo = __builtin_bswap64(load64(c + 8));
  }
  static uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  SVP_AESNI __m128i next() {
    ++lo;
    // Carries into the high half when lo wraps from 2^64 - 1 to 0, so the count spans all 128
    // bits.
    hi += static_cast<uint64_t>(lo == 0);
    return _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(lo)), static_cast<long long>(__builtin_bswap64(hi)));
  }
  // Saves the last counter block used, not the next one; a Counter built from it continues without
  // a gap or repeat.
  void store(uint8_t* c) const {
    const uint64_t h = __builtin_bswap64(hi), l = __builtin_bswap64(lo);
    std::memcpy(c, &h, 8);
    std::memcpy(c + 8, &l, 8);
  }
};

SVP_CLMUL inline __m128i byteReverse(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Accumulates the unreduced 256-bit carry-less product a * b.
SVP_CLMUL inline void mulAcc(__m128i a, __m128i b, __m128i& lo, __m128i& mid, __m128i& hi) {
  // The cross products go to mid and stay apart from lo and hi, so that several products can be
  // summed before one reduce.
  lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
  hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
  mid = _mm_xor_si128(mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)));
}

// Shifts the 256-bit product left by one (the operands are bit-reflected)
// and reduces it modulo x^128 + x^7 + x^2 + x + 1.
SVP_CLMUL inline __m128i reduce(__m128i lo, __m128i mid, __m128i hi) {
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  // SSE has no bit shift across 128 bits, so the top bit of each 32-bit lane is saved and moved up
  // one lane; t9 carries the top bit of lo into hi.
  __m128i t7 = _mm_srli_epi32(lo, 31);
  __m128i t8 = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i t9 = _mm_srli_si128(t7, 12);
  t8 = _mm_slli_si128(t8, 4);
  t7 = _mm_slli_si128(t7, 4);
  lo = _mm_or_si128(lo, t7);
  hi = _mm_or_si128(_mm_or_si128(hi, t8), t9);

  // The folds are right shifts by 1, 2 and 7. The left shifts by 31, 30 and 25 (32 minus each)
  // collect the bits that cross a lane border; t8 holds those for the lower lanes until the second
  // step.
  t7 = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  t8 = _mm_srli_si128(t7, 4);
  t7 = _mm_slli_si128(t7, 12);
  lo = _mm_xor_si128(lo, t7);
  __m128i t2 = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  t2 = _mm_xor_si128(t2, t8);
  lo = _mm_xor_si128(lo, t2);
  return _mm_xor_si128(hi, lo);
}

SVP_CLMUL inline __m128i gfmul(__m128i a, __m128i b) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  mulAcc(a, b, lo, mid, hi);
  return reduce(lo, mid, hi);
}

// acc' = (acc ^ x0) H^8 ^ x1 H^7 ^ ... ^ x7 H (all reflected), one reduction.
SVP_CLMUL inline __m128i ghash8(const __m128i* hp, __m128i acc, const __m128i* x) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  // hp[i] holds H^(i+1), so block j takes hp[7 - j]: the first block gets H^8 and the last gets H.
  // The old accumulator joins the first block only.
  mulAcc(_mm_xor_si128(acc, byteReverse(x[0])), hp[7], lo, mid, hi);
  for (int j = 1; j < 8; ++j) mulAcc(byteReverse(x[j]), hp[7 - j], lo, mid, hi);
  return reduce(lo, mid, hi);
}

}  // namespace

SVP_AESNI void keySchedule(uint64_t* roundKeys, const uint8_t* key) noexcept {
  __m128i* out = reinterpret_cast<__m128i*>(roundKeys);
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  _mm_store_si128(out + 0, k);
// A macro, because the round constant must be an immediate operand of AESKEYGENASSIST. Each step
// expands the k left by the one before, so the order is fixed.
#define SVP_EXPAND(i, rcon)                              \
  k = expandStep(k, _mm_aeskeygenassist_si128(k, rcon)); \
  _mm_store_si128(out + (i), k)
  SVP_EXPAND(1, 0x01);
  SVP_EXPAND(2, 0x02);
  SVP_EXPAND(3, 0x04);
  SVP_EXPAND(4, 0x08);
  SVP_EXPAND(5, 0x10);
  SVP_EXPAND(6, 0x20);
  SVP_EXPAND(7, 0x40);
  SVP_EXPAND(8, 0x80);
  SVP_EXPAND(9, 0x1b);
  SVP_EXPAND(10, 0x36);
#undef SVP_EXPAND
}

SVP_AESNI void encryptBlock(const uint64_t* roundKeys, const uint8_t* in, uint8_t* out) noexcept {
  const RoundKeys rk = loadKeys(roundKeys);
  const __m128i x = encrypt1(rk, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
}

// Writes 128 bytes, H^1 to H^8, in the byte-reversed form that the hashing routines here load
// directly.
SVP_CLMUL void ghashPowers(uint8_t* hPowers, const uint8_t* h) noexcept {
  __m128i* out = reinterpret_cast<__m128i*>(hPowers);
  const __m128i h1 = byteReverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
  __m128i p = h1;
  for (int i = 0; i < 8; ++i) {
    _mm_storeu_si128(out + i, p);
    p = gfmul(p, h1);
  }
}

// Takes whole blocks only; padding is up to the caller. For 19 blocks, two passes of eight are
// followed by three single steps, with the same result as 19 single steps.
SVP_CLMUL void ghashBlocks(const uint8_t* hPowers, uint8_t* acc, const uint8_t* data, size_t blocks) noexcept {
  __m128i hp[8];
  for (int i = 0; i < 8; ++i) hp[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hPowers) + i);
  __m128i y = byteReverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc)));
  const __m128i* p = reinterpret_cast<const __m128i*>(data);
  for (; blocks >= 8; blocks -= 8, p += 8) {
    __m128i x[8];
    for (int j = 0; j < 8; ++j) x[j] = _mm_loadu_si128(p + j);
    y = ghash8(hp, y, x);
  }
  for (; blocks > 0; --blocks, ++p) y = gfmul(_mm_xor_si128(y, byteReverse(_mm_loadu_si128(p))), hp[0]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), byteReverse(y));
}

// Encrypts and decrypts alike, since it only XORs the keystream. The counter is incremented before
// use, so the block passed in is not itself turned into keystream.
SVP_AESNI void ctrBlocks(const uint64_t* roundKeys, uint8_t* counter, const uint8_t* in, uint8_t* out,
                         size_t blocks) noexcept {
  const RoundKeys rk = loadKeys(roundKeys);
  Counter ctr(counter);
  const __m128i* src = reinterpret_cast<const __m128i*>(in);
  __m128i* dst = reinterpret_cast<__m128i*>(out);
  for (; blocks >= 8; blocks -= 8, src += 8, dst += 8) {
    __m128i x[8];
    for (int j = 0; j < 8; ++j) x[j] = ctr.next();
    encrypt8(rk, x);
    for (int j = 0; j < 8; ++j) _mm_storeu_si128(dst + j, _mm_xor_si128(x[j], _mm_loadu_si128(src + j)));
  }
  for (; blocks > 0; --blocks, ++src, ++dst)
    _mm_storeu_si128(dst, _mm_xor_si128(encrypt1(rk, ctr.next()), _mm_loadu_si128(src)));
  ctr.store(counter);
}

// Combines ctrBlocks and ghashBlocks in one pass. It hashes what it writes, the ciphertext, so it
// fits encryption only.
SVP_BOTH void gcmEncryptBlocks(const uint64_t* roundKeys, const uint8_t* hPowers, uint8_t* counter, uint8_t* acc,
                               const uint8_t* in, uint8_t* out, size_t blocks) noexcept {
  const RoundKeys rk = loadKeys(roundKeys);
  __m128i hp[8];
  for (int i = 0; i < 8; ++i) hp[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hPowers) + i);
  __m128i y = byteReverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc)));
  Counter ctr(counter);
  const __m128i* src = reinterpret_cast<const __m128i*>(in);
  __m128i* dst = reinterpret_cast<__m128i*>(out);
  for (; blocks >= 8; blocks -= 8, src += 8, dst += 8) {
    __m128i x[8];
    for (int j = 0; j < 8; ++j) x[j] = ctr.next();
    encrypt8(rk, x);
    for (int j = 0; j < 8; ++j) {
      // x[j] changes from keystream to ciphertext here, so ghash8 can use it without reading out
      // again.
      x[j] = _mm_xor_si128(x[j], _mm_loadu_si128(src + j));
      _mm_storeu_si128(dst + j, x[j]);
    }
    y = ghash8(hp, y, x);
  }
  for (; blocks > 0; --blocks, ++src, ++dst) {
    const __m128i c = _mm_xor_si128(encrypt1(rk, ctr.next()), _mm_loadu_si128(src));
    _mm_storeu_si128(dst, c);
    y = gfmul(_mm_xor_si128(y, byteReverse(c)), hp[0]);
  }
  ctr.store(counter);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), byteReverse(y));
}

}  // namespace hashes::rijndael_x86

#endif  // __x86_64__
