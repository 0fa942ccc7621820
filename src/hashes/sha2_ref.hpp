#pragma once
// Portable reference compression routines of SHA-256 and SHA-512.

#include "hashes/sha2_common.hpp"

namespace hashes::sha2_ref {

void sha256Compress(std::array<uint32_t, 8>& state, std::span<const uint8_t> data, ptrdiff_t blocks);
void sha512Compress(std::array<uint64_t, 8>& state, std::span<const uint8_t> data, ptrdiff_t blocks);

}  // namespace hashes::sha2_ref
