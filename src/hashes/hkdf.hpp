#pragma once
// HKDF-SHA256 (RFC 5869): extract with HMAC-SHA256 keyed by the salt, then
// expand. Output lengths above 255 * 32 bytes are a caller defect.

#include <cstdint>
#include <span>

#include "hashes/sha2_common.hpp"

namespace hashes {

// PRK = HMAC-SHA256(salt, ikm); an empty salt acts as 32 zero bytes.
MDigest<256> hkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);

// Fills `out` with T(1) | T(2) | ..., T(i) = HMAC(prk, T(i-1) | info | i).
void hkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info, std::span<uint8_t> out);

// Extract then expand into `out`.
void hkdf(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
          std::span<uint8_t> out);

}  // namespace hashes
