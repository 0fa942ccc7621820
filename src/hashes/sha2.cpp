/*
 * Chooses the block routine that SHA-2 contexts run, from the target architecture and the
 * processor features passed in or detected. The process-wide slots begin by pointing at resolvers;
 * a compression through a resolver picks the routine, stores it in the slot and then does the
 * requested work. Only SHA-256 has accelerated choices here, while SHA-512 stays on the reference
 * routine.
 */
#include "hashes/sha2.hpp"

#include "hashes/sha2_neon.hpp"
#include "hashes/sha2_ref.hpp"
#include "hashes/sha2_x86.hpp"

namespace hashes {

namespace detail {
void raiseUninitialisedSha2() {
  results::raiseAssertionDefect("`not (isNil(ctx.compressFunc))` Context should be initialized first!");
}
}  // namespace detail

bool sha256ImplementationAvailable(Sha2Implementation implementation, const CpuFeatureSet& features) noexcept {
  switch (implementation) {
    case Sha2Implementation::Default:
    case Sha2Implementation::Ref: return true;
    case Sha2Implementation::ArmSha2:
#if defined(__aarch64__)
      return features.contains(CpuFeature::ArmSha2);
#else
      return false;
#endif
    case Sha2Implementation::X86ShaNi:
#if defined(__x86_64__)
      return features.contains(CpuFeature::X86Sha);
#else
      return false;
#endif
    case Sha2Implementation::X86Avx2:
#if defined(__x86_64__)
      return features.contains(CpuFeature::X86Avx2Bmi2);
#else
      return false;
#endif
  }
  // Reached only by a value outside the enumerators.
  return false;
}

Sha256CompressFunc getSha256CompressFunction(Sha2Implementation implementation,
                                             const CpuFeatureSet& features) noexcept {
#if defined(__x86_64__)
  switch (implementation) {
    case Sha2Implementation::Default:
      // With both features present, Default takes the SHA extensions ahead of AVX2. The explicit
      // cases do not try each other: X86ShaNi without X86Sha gives the reference routine even
      // where AVX2 is available.
      if (features.contains(CpuFeature::X86Sha)) return sha2_x86::sha256CompressShaNi;
      if (features.contains(CpuFeature::X86Avx2Bmi2)) return sha2_x86::sha256CompressAvx2;
      return sha2_ref::sha256Compress;
    case Sha2Implementation::X86ShaNi:
      if (features.contains(CpuFeature::X86Sha)) return sha2_x86::sha256CompressShaNi;
      return sha2_ref::sha256Compress;
    case Sha2Implementation::X86Avx2:
      if (features.contains(CpuFeature::X86Avx2Bmi2)) return sha2_x86::sha256CompressAvx2;
      return sha2_ref::sha256Compress;
    default: return sha2_ref::sha256Compress;
  }
#elif defined(__aarch64__)
  switch (implementation) {
    case Sha2Implementation::Default:
    case Sha2Implementation::ArmSha2:
      if (features.contains(CpuFeature::ArmSha2)) return sha2_neon::sha256Compress;
      return sha2_ref::sha256Compress;
    default: return sha2_ref::sha256Compress;
  }
#else
  (void)implementation;
  (void)features;
  return sha2_ref::sha256Compress;
#endif
}

Sha512CompressFunc getSha512CompressFunction(Sha2Implementation, const CpuFeatureSet&) noexcept {
  return sha2_ref::sha512Compress;
}

namespace {
// A context that bound this resolver at init keeps it until it is initialised again, so it can run
// many times, choosing and storing afresh on each call. Relaxed order is enough because the slot
// publishes only a pointer to code, with no data that must become visible alongside it.
void resolveSha256(std::array<uint32_t, 8>& state, std::span<const uint8_t> data, ptrdiff_t blocks) {
  const Sha256CompressFunc f = getSha256CompressFunction(Sha2Implementation::Default, cpuFeatures());
  default_sha256_compress_func.store(f, std::memory_order_relaxed);
  f(state, data, blocks);
}
void resolveSha512(std::array<uint64_t, 8>& state, std::span<const uint8_t> data, ptrdiff_t blocks) {
  const Sha512CompressFunc f = getSha512CompressFunction(Sha2Implementation::Default, cpuFeatures());
  default_sha512_compress_func.store(f, std::memory_order_relaxed);
  f(state, data, blocks);
}
}  // namespace

// Constant initialisation puts the resolvers in place before any dynamic initialiser runs, so a
// static constructor elsewhere that hashes finds a callable pointer, not null.
constinit std::atomic<Sha256CompressFunc> default_sha256_compress_func{&resolveSha256};
constinit std::atomic<Sha512CompressFunc> default_sha512_compress_func{&resolveSha512};

}  // namespace hashes
