#pragma once
// x86-64 SHA-256 compression routines. Callers pick them only when
// cpuFeatures() reports the instructions (see getSha256CompressFunction).

#include "hashes/sha2_common.hpp"

namespace hashes::sha2_x86 {

#if defined(__x86_64__)
// SHA extensions (SHA256RNDS2/MSG1/MSG2) with SSSE3 and SSE4.1.
void sha256CompressShaNi(std::array<uint32_t, 8>& state, std::span<const uint8_t> data, ptrdiff_t blocks);
// AVX2 message schedule (two blocks per pass) with BMI2 scalar rounds.
void sha256CompressAvx2(std::array<uint32_t, 8>& state, std::span<const uint8_t> data, ptrdiff_t blocks);
#endif

}  // namespace hashes::sha2_x86
