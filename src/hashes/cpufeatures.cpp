/*
 * Detects which cryptographic instructions the processor offers and returns them as a small set.
 * ARM64 maps the kernel's capability word, x86-64 queries CPUID, and other targets get an empty
 * set. The detection runs once behind a cached accessor.
 */
#include "hashes/cpufeatures.hpp"

#if defined(__aarch64__)
#include <sys/auxv.h>
#elif defined(__x86_64__)
#include <cpuid.h>
#endif

namespace hashes {

#if defined(__x86_64__)
namespace {
// XGETBV raises an invalid-opcode fault unless the OS has enabled it, so callers must test the
// OSXSAVE bit first.
uint64_t readXcr0() noexcept {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
}  // namespace
#endif

CpuFeatureSet cpuFeaturesFromHwcap(uint64_t hwcap) noexcept {
  CpuFeatureSet set;
  set.incl(CpuFeature::ArmNeon);
  if (hwcap & (uint64_t{1} << 5)) set.incl(CpuFeature::ArmSha1);
  if (hwcap & (uint64_t{1} << 6)) set.incl(CpuFeature::ArmSha2);
  if (hwcap & (uint64_t{1} << 21)) set.incl(CpuFeature::ArmSha512);
  if (hwcap & (uint64_t{1} << 7)) set.incl(CpuFeature::ArmCrc32);
  if (hwcap & (uint64_t{1} << 3)) set.incl(CpuFeature::ArmAes);
  return set;
}

CpuFeatureSet getCpuFeatures() noexcept {
  CpuFeatureSet set;
#if defined(__aarch64__)
  set = cpuFeaturesFromHwcap(getauxval(AT_HWCAP));
#elif defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0, nullptr) < 1) return set;
  __cpuid(1, a, b, c, d);
  const bool ssse3 = c & (1U << 9);
  const bool sse41 = c & (1U << 19);
  const bool pclmul = c & (1U << 1);
  const bool aesni = c & (1U << 25);
  const bool osxsave = c & (1U << 27);
  const bool avx = c & (1U << 28);
  bool ymmSaved = false;
  // Both bits must be set: the processor may support AVX while the OS does not preserve the wide
  // registers.
  if (osxsave && avx) ymmSaved = (readXcr0() & 0x6) == 0x6;  // XMM and YMM state
  bool sha = false, avx2 = false, bmi1 = false, bmi2 = false;
  if (__get_cpuid_max(0, nullptr) >= 7) {
    // This overwrites a to d, so the leaf 1 flags were copied out beforehand. Without leaf 7 its
    // flags stay false.
    __cpuid_count(7, 0, a, b, c, d);
    avx2 = b & (1U << 5);
    bmi1 = b & (1U << 3);
    bmi2 = b & (1U << 8);
    sha = b & (1U << 29);
  }
  if (ssse3 && sse41) set.incl(CpuFeature::X86Ssse3Sse41);
  if (sha && ssse3 && sse41) set.incl(CpuFeature::X86Sha);
  if (aesni && ssse3) set.incl(CpuFeature::X86AesNi);
  if (pclmul && ssse3) set.incl(CpuFeature::X86Pclmul);
  if (avx2 && bmi2 && ymmSaved) set.incl(CpuFeature::X86Avx2Bmi2);
  if (bmi1 && bmi2) set.incl(CpuFeature::X86Bmi12);
#endif
  return set;
}

const CpuFeatureSet& cpuFeatures() noexcept {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls are fine.
  static const CpuFeatureSet features = getCpuFeatures();
  return features;
}

}  // namespace hashes
