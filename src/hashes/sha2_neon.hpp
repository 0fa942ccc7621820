#pragma once
// ARMv8 SHA-256 compression routine. Callers pick it only when the feature
// set holds ArmSha2 (see getSha256CompressFunction); on other processors
// the name exists but is not built.

#include <array>

#include "hashes/sha2_common.hpp"

namespace hashes::sha2_neon {

#if defined(__aarch64__)
// The round constants, 16-byte aligned for the routine's vector loads.
alignas(16) inline constexpr std::array<uint32_t, 64> K0D = K0;

// SHA256H/H2/SU0/SU1 rounds; the chaining value and all 64 constants stay
// in vector registers for the whole call.
void sha256Compress(std::array<uint32_t, 8>& state, std::span<const uint8_t> data, ptrdiff_t blocks);
#endif

}  // namespace hashes::sha2_neon
