#pragma once
// KZG point evaluation over BLS12-381 (EIP-4844): checks that a commitment
// opens to y at z with the given proof, using the one trusted-setup point the
// check needs, [tau]G2 of the 4096-point ceremony.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "results/results.hpp"

namespace curves::kzg {

enum class Error {
  invalidLength,  // point-evaluation input not 192 bytes
  versionedHash,  // versioned hash does not match the commitment
  badArgs,        // commitment/proof not a G1 point, or z/y not below the group order
  verifyFailed,   // the pairing check failed
};
// The error texts of the point-evaluation precompile.
const char* errorText(Error e);

inline constexpr uint8_t VERSIONED_HASH_VERSION_KZG = 0x01;

// SHA-256 of the commitment with its first byte replaced by the version.
std::array<uint8_t, 32> versionedHash(std::span<const uint8_t, 48> commitment);

// e(C - [y]G1, G2) == e(proof, [tau]G2 - [z]G2). Ok(true/false) for a
// well-formed input; badArgs when a point does not decode into G1 or a scalar
// is not canonical.
results::Result<bool, Error> verifyProof(std::span<const uint8_t, 48> commitment, std::span<const uint8_t, 32> z,
                                         std::span<const uint8_t, 32> y, std::span<const uint8_t, 48> proof);

// The whole precompile input (versioned hash, z, y, commitment, proof):
// on success the 64 bytes FIELD_ELEMENTS_PER_BLOB || BLS_MODULUS.
results::Result<std::vector<uint8_t>, Error> pointEvaluation(std::span<const uint8_t> input);

}  // namespace curves::kzg
