#pragma once
// BLS signatures over BLS12-381 (public keys in G1, signatures in G2), the
// proof-of-possession ciphersuite BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_.
// Every function here takes untrusted bytes and answers false or none for
// anything malformed; none of them throws on bad input.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "curves/bls12_381.hpp"
#include "results/results.hpp"

namespace curves::bls {

using bls12_381::G1Affine;
using bls12_381::G2Affine;

inline constexpr std::string_view DST_POP = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_";

using PublicKeyBytes = std::array<uint8_t, 48>;
using SignatureBytes = std::array<uint8_t, 96>;

// KeyValidate: a compressed G1 point that decodes, is not the point at
// infinity and lies in G1. Returns none otherwise.
results::Opt<G1Affine> loadPublicKey(std::span<const uint8_t> bytes);
// A compressed G2 point that decodes and lies in G2 (infinity included).
results::Opt<G2Affine> loadSignature(std::span<const uint8_t> bytes);

// e(pk, H(msg)) == e(G1, sig) with one final exponentiation. No group checks:
// pk must come from loadPublicKey (or a sum of such keys) and sig from
// loadSignature. A key at infinity is rejected.
bool coreVerifyNoGroupCheck(const G1Affine& pk, std::span<const uint8_t> msg, const G2Affine& sig,
                            std::string_view dst = DST_POP);

// Verify of one signature by one key, from encodings.
bool verify(std::span<const uint8_t> pubkey, std::span<const uint8_t> msg, std::span<const uint8_t> signature);

// FastAggregateVerify: every key must load; an empty key list is false.
bool fastAggregateVerify(std::span<const PublicKeyBytes> pubkeys, std::span<const uint8_t> msg,
                         std::span<const uint8_t> signature);
// The same over keys already loaded (and so checked) by loadPublicKey.
bool fastAggregateVerify(std::span<const G1Affine> keys, std::span<const uint8_t> msg, const G2Affine& sig);

// Sync-committee form of FastAggregateVerify. `committee` holds loaded keys
// and `committeeAggregate` their sum; bit i of `bits` (bit i mod 8 of byte
// i div 8) marks member i as a participant. With more than half taking part,
// the absent keys are subtracted from the aggregate instead of summing the
// participants, so at most half the keys are ever added. No participant: false.
bool fastAggregateVerifyCommittee(std::span<const G1Affine> committee, const G1Affine& committeeAggregate,
                                  std::span<const uint8_t> bits, std::span<const uint8_t> msg, const G2Affine& sig);

// Sum of points (affine result); the empty sum is the point at infinity.
G1Affine aggregate(std::span<const G1Affine> keys);

// Plain SHA-256 of a byte buffer.
std::array<uint8_t, 32> sha256Digest(std::span<const uint8_t> data);

}  // namespace curves::bls
