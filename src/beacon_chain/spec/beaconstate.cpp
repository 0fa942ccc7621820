/*
 * Computes integer square roots, dispatches block queries to the state's fork through withState,
 * and sums sync committee keys.
 */
#include "beacon_chain/spec/beaconstate.hpp"

#include "beacon_chain/spec/crypto.hpp"
#include "curves/bls12_381.hpp"

namespace beacon_chain {

uint64_t integer_squareroot(uint64_t n) {
  // Here x + 1 would wrap to 0, making y and then x zero, and n / x would divide by zero.
  if (n == ~uint64_t{0}) return 0xffffffffULL;
  uint64_t x = n;
  uint64_t y = (x + 1) / 2;
  // For n = 10, y goes 5, 3, 3 and the loop stops with x = 3; for n = 0 it never runs.
  while (y < x) {
    x = y;
    y = (x + n / x) / 2;
  }
  return x;
}

BlockId latest_block_id(const ForkedHashedBeaconState& s) {
  return withState(s, [](const auto& h) { return latest_block_id(h); });
}

bool matches_block_slot(const ForkedHashedBeaconState& s, const Eth2Digest& block_root, Slot slot) {
  return withState(s, [&](const auto& h) { return h.data.slot == slot && latest_block_root(h) == block_root; });
}

bool can_advance_slots(const ForkedHashedBeaconState& s, const Eth2Digest& block_root, Slot target_slot) {
  return withState(s, [&](const auto& h) { return target_slot >= h.data.slot && latest_block_root(h) == block_root; });
}

ValidatorPubKey aggregateSyncCommitteeKeys(const SyncCommitteeKeys& keys) {
  using curves::bls12_381::G1;
  G1 acc = G1::infinity();
  // A key listed twice is added twice, since a validator may hold several positions.
  for (const auto& k : keys) {
    const auto p = loadWithCache(k);
    SVP_ASSERT(p.isOk(), "sync committee key loads");
    acc = acc.addAffine(*p);
  }
  ValidatorPubKey out;
  out.data = curves::bls12_381::compressG1(acc.toAffine());
  return out;
}

}  // namespace beacon_chain
