#pragma once
// The processor's cryptographic capabilities, read once per process.
//
// On ARM64 the set comes from the kernel's hardware-capability word; on
// x86-64 those bits mean something else, so the set is filled from CPUID
// instead, with members of its own.

#include <cstdint>

namespace hashes {

enum class CpuFeature : uint8_t {
  ArmNeon = 1,
  ArmSha1 = 5,
  ArmSha2 = 6,
  ArmSha512 = 7,
  ArmCrc32 = 8,
  ArmAes = 9,
  // x86-64 only; each needs its instructions and the OS's register saving.
  X86Ssse3Sse41 = 10,  // SSSE3 and SSE4.1
  X86Sha = 11,         // SHA extensions (SHA-256 rounds and schedule)
  X86AesNi = 12,       // AES-NI
  X86Pclmul = 13,      // carry-less multiplication
  X86Avx2Bmi2 = 14,    // AVX2 (with OS support of the YMM state) and BMI2
  X86Bmi12 = 15,       // BMI1 and BMI2
};

// A set of CpuFeature stored in one 16-bit word.
struct CpuFeatureSet {
  uint16_t bits = 0;

  constexpr bool contains(CpuFeature f) const noexcept { return (bits >> static_cast<unsigned>(f)) & 1U; }
  constexpr void incl(CpuFeature f) noexcept { bits = static_cast<uint16_t>(bits | (1U << static_cast<unsigned>(f))); }
  constexpr void excl(CpuFeature f) noexcept { bits = static_cast<uint16_t>(bits & ~(1U << static_cast<unsigned>(f))); }
  constexpr bool operator==(const CpuFeatureSet&) const = default;
};

// The set of an ARM64 processor from its hardware-capability word
// (getauxval(AT_HWCAP)): ArmNeon always, and bits 5, 6, 21, 7 and 3 as
// ArmSha1, ArmSha2, ArmSha512, ArmCrc32 and ArmAes. A pure mapping, so it is
// the same on every host.
CpuFeatureSet cpuFeaturesFromHwcap(uint64_t hwcap) noexcept;

// Reads the capabilities of the running processor (no caching).
CpuFeatureSet getCpuFeatures() noexcept;

// The process-wide set, computed on first use and never changed afterwards.
const CpuFeatureSet& cpuFeatures() noexcept;

}  // namespace hashes
