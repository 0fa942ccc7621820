/*
 * Hashes 64-byte messages with SHA-256, one at a time through a function pointer or eight at a
 * time in AVX2 lanes. The pointer starts at resolvePair, which asks getSha256PairFunction for a
 * routine, stores it and forwards the first call. The batch entry uses the lanes where
 * sha256PairsBatchIsParallel allows and hands the remainder to sha256Pair. ScopedPairCounter
 * borrows the same pointer, so its wrapper sees single hashes and not the lanes.
 */
#include "ssz_serialization/sha256_pair.hpp"

#include <cstring>

#include "hashes/sha2.hpp"
#include "results/errors.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ssz_serialization {

namespace {

// Message block with the chosen library routine, padding block by table.
template <hashes::Sha2Implementation impl>
void pairWithLibrary(uint8_t* out32, const uint8_t* in64) {
  static const hashes::Sha256CompressFunc compress = hashes::getSha256CompressFunction(impl, hashes::cpuFeatures());
  std::array<uint32_t, 8> st = sha256pair_detail::iv;
  compress(st, std::span<const uint8_t>(in64, 64), 1);
  sha256pair_detail::roundsWk(st, sha256pair_detail::paddingWk.data());
  sha256pair_detail::storeState(st, out32);
}

void pairScalar(uint8_t* out32, const uint8_t* in64) { sha256PairConstexpr(out32, in64); }

#if defined(__x86_64__)
#define SVP_PAIR_SHANI_FN pairShaNi
#define SVP_PAIR_SHANI_ATTR __attribute__((target("sha,sse4.1,ssse3")))
#define SVP_SHA256RNDS2 _mm_sha256rnds2_epu32
#define SVP_SHA256MSG1 _mm_sha256msg1_epu32
#define SVP_SHA256MSG2 _mm_sha256msg2_epu32
#include "ssz_serialization/sha256_pair_shani.inc"
#undef SVP_PAIR_SHANI_FN
#undef SVP_PAIR_SHANI_ATTR
#undef SVP_SHA256RNDS2
#undef SVP_SHA256MSG1
#undef SVP_SHA256MSG2
#endif

// Racing first callers may each get here; they store the same pointer, and a pointer to code
// publishes no other data, so relaxed order is enough.
void resolvePair(uint8_t* out32, const uint8_t* in64) {
  const Sha256PairFunc f = getSha256PairFunction(hashes::Sha2Implementation::Default, hashes::cpuFeatures());
  sha256pair_detail::activePairFunc.store(f, std::memory_order_relaxed);
  f(out32, in64);
}

}  // namespace

Sha256PairFunc getSha256PairFunction(hashes::Sha2Implementation implementation,
                                     const hashes::CpuFeatureSet& features) noexcept {
  using hashes::CpuFeature;
  using hashes::Sha2Implementation;
#if defined(__x86_64__)
  // Both features are required because pairShaNi is compiled for SSSE3 and SSE4.1 as well as SHA.
  const bool shaNi = features.contains(CpuFeature::X86Sha) && features.contains(CpuFeature::X86Ssse3Sse41);
  switch (implementation) {
    case Sha2Implementation::Default:
      if (shaNi) return pairShaNi;
      if (features.contains(CpuFeature::X86Avx2Bmi2)) return pairWithLibrary<Sha2Implementation::X86Avx2>;
      return pairScalar;
    case Sha2Implementation::X86ShaNi: return shaNi ? pairShaNi : pairScalar;
    case Sha2Implementation::X86Avx2:
      return features.contains(CpuFeature::X86Avx2Bmi2) ? pairWithLibrary<Sha2Implementation::X86Avx2> : pairScalar;
    default: return pairScalar;
  }
#else
  if (implementation == Sha2Implementation::Ref) return pairScalar;
  return pairWithLibrary<Sha2Implementation::Default>;
  (void)features;
#endif
}

#if defined(__x86_64__)
namespace {

#define SVP_AVX2 __attribute__((target("avx2"), always_inline)) inline
SVP_AVX2 __m256i rotr(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}
SVP_AVX2 __m256i bigS0(__m256i a) { return _mm256_xor_si256(_mm256_xor_si256(rotr(a, 2), rotr(a, 13)), rotr(a, 22)); }
SVP_AVX2 __m256i bigS1(__m256i e) { return _mm256_xor_si256(_mm256_xor_si256(rotr(e, 6), rotr(e, 11)), rotr(e, 25)); }
SVP_AVX2 __m256i smallS0(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotr(x, 7), rotr(x, 18)), _mm256_srli_epi32(x, 3));
}
SVP_AVX2 __m256i smallS1(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotr(x, 17), rotr(x, 19)), _mm256_srli_epi32(x, 10));
}
// One round for eight messages at once: v[0] to v[7] are the working variables a to h, each with
// one lane per message, and wk is W + K for the round.
SVP_AVX2 void round8(__m256i (&v)[8], __m256i wk) {
  const __m256i ch = _mm256_xor_si256(_mm256_and_si256(v[4], v[5]), _mm256_andnot_si256(v[4], v[6]));
  const __m256i maj =
      _mm256_xor_si256(_mm256_and_si256(v[0], _mm256_xor_si256(v[1], v[2])), _mm256_and_si256(v[1], v[2]));
  const __m256i t1 = _mm256_add_epi32(_mm256_add_epi32(v[7], bigS1(v[4])), _mm256_add_epi32(ch, wk));
  const __m256i t2 = _mm256_add_epi32(bigS0(v[0]), maj);
  v[7] = v[6];
  v[6] = v[5];
  v[5] = v[4];
  v[4] = _mm256_add_epi32(v[3], t1);
  v[3] = v[2];
  v[2] = v[1];
  v[1] = v[0];
  v[0] = _mm256_add_epi32(t1, t2);
}

// Eight 64-byte messages, one per lane.
__attribute__((target("avx2"))) void pairsAvx2x8(const uint8_t* const* in, uint8_t* const* out) {
  __m256i w[16];
  // Turns the input on its side: w[t] gathers word t of all eight messages, read by memcpy because
  // the inputs need not be aligned and swapped because SHA-256 words are big-endian.
  for (int t = 0; t < 16; ++t) {
    uint32_t x[8];
    for (int j = 0; j < 8; ++j) {
      uint32_t v;
      std::memcpy(&v, in[j] + 4 * t, 4);
      x[j] = __builtin_bswap32(v);
    }
    w[t] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
  }
  __m256i v[8];
  for (int i = 0; i < 8; ++i) v[i] = _mm256_set1_epi32(static_cast<int>(sha256pair_detail::iv[i]));
  for (int t = 0; t < 64; ++t) {
    if (t >= 16) {
      // Sixteen slots serve as a ring, since slot t & 15 still holds W[t - 16] when it is
      // rewritten. For t = 16 the inputs are slots 14, 9, 1 and 0.
      w[t & 15] = _mm256_add_epi32(_mm256_add_epi32(smallS1(w[(t - 2) & 15]), w[(t - 7) & 15]),
                                   _mm256_add_epi32(smallS0(w[(t - 15) & 15]), w[t & 15]));
    }
    round8(v, _mm256_add_epi32(w[t & 15], _mm256_set1_epi32(static_cast<int>(hashes::K0[t]))));
  }
  __m256i mid[8];
  for (int i = 0; i < 8; ++i) {
    // The state after the message block is needed twice, as the start of the padding rounds and as
    // the addend after them.
    mid[i] = _mm256_add_epi32(v[i], _mm256_set1_epi32(static_cast<int>(sha256pair_detail::iv[i])));
    v[i] = mid[i];
  }
  for (int t = 0; t < 64; ++t) round8(v, _mm256_set1_epi32(static_cast<int>(sha256pair_detail::paddingWk[t])));
  alignas(32) uint32_t st[8][8];
  for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(st[i]), _mm256_add_epi32(v[i], mid[i]));
  // Turns the result back: st[i][j] is word i of message j. The inputs were read in full before
  // this first write, so out[j] may equal in[j].
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) {
      const uint32_t be = __builtin_bswap32(st[i][j]);
      std::memcpy(out[j] + 4 * i, &be, 4);
    }
  }
}
#undef SVP_AVX2

}  // namespace
#endif

bool sha256PairsBatchIsParallel() noexcept {
#if defined(__x86_64__)
  static const bool parallel = [] {
    const auto& f = hashes::cpuFeatures();
    return f.contains(hashes::CpuFeature::X86Avx2Bmi2) && !f.contains(hashes::CpuFeature::X86Sha);
  }();
  return parallel;
#else
  return false;
#endif
}

void sha256PairsBatch(const uint8_t* const* in, uint8_t* const* out, size_t n) {
  size_t i = 0;
#if defined(__x86_64__)
  if (sha256PairsBatchIsParallel()) {
    // n = 19 gives two groups of eight here and three single hashes below.
    for (; i + 8 <= n; i += 8) pairsAvx2x8(in + i, out + i);
  }
#endif
  for (; i < n; ++i) sha256Pair(out[i], in[i]);
}

namespace sha256pair_detail {
// Written once by the resolver; every thread reaches the same choice.
constinit std::atomic<Sha256PairFunc> activePairFunc{&resolvePair};
}  // namespace sha256pair_detail

namespace {
// Null while no counter lives, which is how the constructor detects a second one.
Sha256PairFunc countedInner = nullptr;
uint64_t countedPairs = 0;
void countingPair(uint8_t* out32, const uint8_t* in64) {
  ++countedPairs;
  countedInner(out32, in64);
}
}  // namespace

ScopedPairCounter::ScopedPairCounter() {
  SVP_ASSERT(countedInner == nullptr, "one ScopedPairCounter at a time");
  // This may still be resolvePair when nothing has been hashed yet; restoring it later just leaves
  // the choice to the next call.
  saved_ = sha256pair_detail::activePairFunc.load(std::memory_order_relaxed);
  // The routine is asked for directly and not taken from saved_, because resolvePair would store
  // its own choice over countingPair on the first call and counting would stop.
  countedInner = getSha256PairFunction(hashes::Sha2Implementation::Default, hashes::cpuFeatures());
  countedPairs = 0;
  sha256pair_detail::activePairFunc.store(countingPair, std::memory_order_relaxed);
}

ScopedPairCounter::~ScopedPairCounter() {
  // The pointer is put back first, so countingPair is out of reach by the time its target becomes
  // null.
  sha256pair_detail::activePairFunc.store(saved_, std::memory_order_relaxed);
  countedInner = nullptr;
}

uint64_t ScopedPairCounter::count() const noexcept { return countedPairs; }
void ScopedPairCounter::reset() noexcept { countedPairs = 0; }

}  // namespace ssz_serialization
