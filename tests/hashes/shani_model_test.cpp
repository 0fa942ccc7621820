// The SHA-extensions routine cannot run on processors without them, so it is
// also built here over a software model of SHA256RNDS2, SHA256MSG1 and
// SHA256MSG2 (written from the instruction definitions) and checked against
// the reference routine. On processors with the extensions the real
// routine is checked by the vector suite as well.

#include <gtest/gtest.h>

#if defined(__x86_64__)

#include <immintrin.h>

#include <bit>
#include <random>

#include "hashes/sha2_common.hpp"
#include "hashes/sha2_ref.hpp"

namespace hashes::shani_model {
namespace {

struct V4 {
  uint32_t w[4];  // w[0] = bits 31:0
};
V4 split(__m128i x) {
  V4 v;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v.w), x);
  return v;
}
__m128i join(const V4& v) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.w)); }

uint32_t bigSigma0(uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
uint32_t bigSigma1(uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
uint32_t smallSigma0(uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
uint32_t smallSigma1(uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

// SHA256RNDS2: src1 = CDGH, src2 = ABEF, wk = the two W + K words in bits 63:0.
__m128i rnds2(__m128i src1, __m128i src2, __m128i wk) {
  const V4 s1 = split(src1), s2 = split(src2), k = split(wk);
  uint32_t a = s2.w[3], b = s2.w[2], c = s1.w[3], d = s1.w[2];
  uint32_t e = s2.w[1], f = s2.w[0], g = s1.w[1], h = s1.w[0];
  for (int i = 0; i < 2; ++i) {
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t = ch + bigSigma1(e) + k.w[i] + h;
    const uint32_t na = t + maj + bigSigma0(a);
    const uint32_t ne = t + d;
    h = g;
    g = f;
    f = e;
    e = ne;
    d = c;
    c = b;
    b = a;
    a = na;
  }
  return join(V4{{f, e, b, a}});
}

// SHA256MSG1: W0..W3 from src1, W4 from src2's low word.
__m128i msg1(__m128i src1, __m128i src2) {
  const V4 s1 = split(src1), s2 = split(src2);
  return join(V4{{s1.w[0] + smallSigma0(s1.w[1]), s1.w[1] + smallSigma0(s1.w[2]), s1.w[2] + smallSigma0(s1.w[3]),
                  s1.w[3] + smallSigma0(s2.w[0])}});
}

// SHA256MSG2: W14, W15 from src2's upper words.
__m128i msg2(__m128i src1, __m128i src2) {
  const V4 s1 = split(src1), s2 = split(src2);
  const uint32_t w16 = s1.w[0] + smallSigma1(s2.w[2]);
  const uint32_t w17 = s1.w[1] + smallSigma1(s2.w[3]);
  const uint32_t w18 = s1.w[2] + smallSigma1(w16);
  const uint32_t w19 = s1.w[3] + smallSigma1(w17);
  return join(V4{{w16, w17, w18, w19}});
}

}  // namespace

#define SVP_SHANI_FN sha256CompressModel
#define SVP_SHANI_ATTR __attribute__((target("sse4.1,ssse3")))
#define SVP_SHA256RNDS2 rnds2
#define SVP_SHA256MSG1 msg1
#define SVP_SHA256MSG2 msg2
#include "hashes/sha2_shani.inc"

}  // namespace hashes::shani_model

TEST(Sha256ShaNiModel, AgreesWithTheReferenceRoutine) {
  std::mt19937_64 rng(12);
  for (int blocks = 0; blocks <= 5; ++blocks) {
    for (int rep = 0; rep < 20; ++rep) {
      std::vector<uint8_t> data(64 * static_cast<size_t>(blocks));
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      std::array<uint32_t, 8> s1, s2;
      for (auto& w : s1) w = static_cast<uint32_t>(rng());
      s2 = s1;
      hashes::shani_model::sha256CompressModel(s1, data, blocks);
      hashes::sha2_ref::sha256Compress(s2, data, blocks);
      ASSERT_EQ(s1, s2) << blocks;
    }
  }
}

#endif  // __x86_64__
