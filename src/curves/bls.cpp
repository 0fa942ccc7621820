/*
 * Checks signatures by decoding keys and signature into group points, summing the keys where there
 * are several, and ending in one pairing check, coreVerifyNoGroupCheck. The loaders do the
 * subgroup checks that this last step leaves out, so points must pass through them first. No state
 * is kept between calls.
 */
#include "curves/bls.hpp"

#include <utility>

#include "hashes/sha2.hpp"

namespace curves::bls {

using namespace bls12_381;
using results::none;
using results::ok;

results::Opt<G1Affine> loadPublicKey(std::span<const uint8_t> bytes) {
  auto p = decompressG1(bytes);
  if (!p || p->inf || !inG1(*p)) return none();
  return ok(*p);
}

results::Opt<G2Affine> loadSignature(std::span<const uint8_t> bytes) {
  auto p = decompressG2(bytes);
  if (!p || !inG2(*p)) return none();
  return ok(*p);
}

bool coreVerifyNoGroupCheck(const G1Affine& pk, std::span<const uint8_t> msg, const G2Affine& sig,
                            std::string_view dst) {
  // Also catches sums: two valid keys that are negatives of each other add up to infinity.
  if (pk.inf) return false;
  auto dstBytes = std::span(reinterpret_cast<const uint8_t*>(dst.data()), dst.size());
  G2Affine h = hashToG2(msg, dstBytes);
  // Negating the generator moves the second pairing to the other side of the equation, so equality
  // becomes a product equal to one.
  const std::pair<G1Affine, G2Affine> pairs[2] = {{pk, h}, {g1Generator().neg(), sig}};
  return pairingCheck(pairs);
}

bool verify(std::span<const uint8_t> pubkey, std::span<const uint8_t> msg, std::span<const uint8_t> signature) {
  auto sig = loadSignature(signature);
  if (!sig) return false;
  auto pk = loadPublicKey(pubkey);
  if (!pk) return false;
  return coreVerifyNoGroupCheck(*pk, msg, *sig);
}

G1Affine aggregate(std::span<const G1Affine> keys) {
  G1 acc = G1::infinity();
  for (const auto& k : keys) acc = acc.addAffine(k);
  return acc.toAffine();
}

bool fastAggregateVerify(std::span<const G1Affine> keys, std::span<const uint8_t> msg, const G2Affine& sig) {
  if (keys.empty()) return false;
  return coreVerifyNoGroupCheck(aggregate(keys), msg, sig);
}

bool fastAggregateVerify(std::span<const PublicKeyBytes> pubkeys, std::span<const uint8_t> msg,
                         std::span<const uint8_t> signature) {
  if (pubkeys.empty()) return false;
  auto sig = loadSignature(signature);
  if (!sig) return false;
  G1 acc = G1::infinity();
  for (const auto& b : pubkeys) {
    auto pk = loadPublicKey(b);
    if (!pk) return false;
    acc = acc.addAffine(*pk);
  }
  return coreVerifyNoGroupCheck(acc.toAffine(), msg, *sig);
}

bool fastAggregateVerifyCommittee(std::span<const G1Affine> committee, const G1Affine& committeeAggregate,
                                  std::span<const uint8_t> bits, std::span<const uint8_t> msg, const G2Affine& sig) {
  // Keeps isSet inside the buffer; surplus bits past the last member are ignored.
  if (bits.size() * 8 < committee.size()) return false;
  auto isSet = [&](size_t i) { return (bits[i / 8] >> (i % 8)) & 1; };
  size_t count = 0;
  for (size_t i = 0; i < committee.size(); ++i) count += isSet(i);
  if (count == 0) return false;
  // With 512 members and 300 bits set, the loop adds the 212 absent keys; with exactly 256 set it
  // adds the participants.
  const bool subtract = count > committee.size() / 2;
  G1 acc = G1::infinity();
  for (size_t i = 0; i < committee.size(); ++i)
    if (static_cast<bool>(isSet(i)) != subtract) acc = acc.addAffine(committee[i]);
  // Gives aggregate minus absent keys, which is the participants' sum only if committeeAggregate
  // matches committee.
  if (subtract) acc = acc.neg().addAffine(committeeAggregate);
  return coreVerifyNoGroupCheck(acc.toAffine(), msg, sig);
}

std::array<uint8_t, 32> sha256Digest(std::span<const uint8_t> data) { return hashes::sha256::digest(data).data; }

}  // namespace curves::bls
