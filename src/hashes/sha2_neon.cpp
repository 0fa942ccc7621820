/*
 * Runs SHA-256 compression on ARMv8 crypto instructions, four rounds per step. sha256Compress
 * returns early for a count of zero or less and checks the buffer length, then compressBlocks
 * works on raw pointers and writes the state back once, after the last block. The check has to
 * come first, because compressBlocks has no bounds checks of its own.
 */
#include "hashes/sha2_neon.hpp"

#if defined(__aarch64__)

#include <arm_neon.h>

namespace hashes::sha2_neon {

namespace {

// Four rounds on the schedule words `w` and their constants `k`; s0 holds
// a, b, c, d and s1 e, f, g, h.
#define SVP_SHA256_ROUNDS4(k, w)               \
  do {                                         \
    const uint32x4_t wk = vaddq_u32((w), (k)); \
    const uint32x4_t abcd = s0;                \
    s0 = vsha256hq_u32(s0, s1, wk);            \
    s1 = vsha256h2q_u32(s1, abcd, wk);         \
  } while (0)

__attribute__((target("+crypto"))) void compressBlocks(uint32_t* st, const uint8_t* p, ptrdiff_t blocks) {
  uint32x4_t k[16];
  for (int i = 0; i < 16; ++i) k[i] = vld1q_u32(K0D.data() + 4 * i);
  uint32x4_t s0 = vld1q_u32(st);
  uint32x4_t s1 = vld1q_u32(st + 4);
  for (; blocks > 0; --blocks, p += 64) {
    // Kept for the sums after round 64, which chain this block's result into the next one.
    const uint32x4_t save0 = s0, save1 = s1;
    uint32x4_t m0 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p)));
    uint32x4_t m1 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16)));
    uint32x4_t m2 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 32)));
    uint32x4_t m3 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 48)));
    for (int g = 0; g < 12; g += 4) {
      SVP_SHA256_ROUNDS4(k[g], m0);
      // The four words just used make room for those sixteen places on: W[0..3] becomes W[16..19].
      // Each update also reads the other three groups, so the order m0 to m3 matters. Three passes
      // leave W[48..63] for the last sixteen rounds.
      m0 = vsha256su1q_u32(vsha256su0q_u32(m0, m1), m2, m3);
      SVP_SHA256_ROUNDS4(k[g + 1], m1);
      m1 = vsha256su1q_u32(vsha256su0q_u32(m1, m2), m3, m0);
      SVP_SHA256_ROUNDS4(k[g + 2], m2);
      m2 = vsha256su1q_u32(vsha256su0q_u32(m2, m3), m0, m1);
      SVP_SHA256_ROUNDS4(k[g + 3], m3);
      m3 = vsha256su1q_u32(vsha256su0q_u32(m3, m0), m1, m2);
    }
    SVP_SHA256_ROUNDS4(k[12], m0);
    SVP_SHA256_ROUNDS4(k[13], m1);
    SVP_SHA256_ROUNDS4(k[14], m2);
    SVP_SHA256_ROUNDS4(k[15], m3);
    s0 = vaddq_u32(s0, save0);
    s1 = vaddq_u32(s1, save1);
  }
  vst1q_u32(st, s0);
  vst1q_u32(st + 4, s1);
}

#undef SVP_SHA256_ROUNDS4

}  // namespace

void sha256Compress(std::array<uint32_t, 8>& state, std::span<const uint8_t> data, ptrdiff_t blocks) {
  if (blocks <= 0) return;
  detail::checkBlocks(data.size(), blocks, 64);
  compressBlocks(state.data(), data.data(), blocks);
}

}  // namespace hashes::sha2_neon

#endif
