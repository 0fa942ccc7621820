// Lookups in the chain DAG's epoch caches, and the seeding of a state
// transition's cache from them. Entries are found through the block their
// data depends on, placed on the caller's branch with atSlot, so that a
// lookup from another branch misses.

#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"

namespace beacon_chain {

using results::none;
using results::ok;
using results::Opt;

Opt<ShufflingRef> findShufflingRef(ChainDAGRef& dag, const BlockId& bid, Epoch epoch) {
  // The shuffling of an epoch is fixed by the last block before the previous epoch. With 32 slots
  // per epoch, epoch 5 depends on slot 4 * 32 - 1 = 127. Epochs 0 and 1 use slot 0, since the
  // subtraction would wrap below zero.
  const Slot dependentSlot = epoch <= 1 ? 0 : startSlot(epoch - 1) - 1;
  auto dependent = atSlot(dag, bid, dependentSlot);
  if (!dependent) return none();
  const Eth2Digest root = dependent.value().bid.root;
  auto matches = [&](const ShufflingRef& s) { return s && s->epoch == epoch && s->attester_dependent_root == root; };
  if (auto* hit = dag.shufflingRefs.find(matches)) {
    dag.shufflingRefs.touch(*hit);
    return ok(hit->value);
  }
  // An epoch entry carries a shuffling too, so a shuffling gone from its own cache can still be
  // found here.
  if (auto* hit = dag.epochRefs.find([&](const EpochRef& e) { return e && matches(e->shufflingRef); })) {
    ShufflingRef s = hit->value->shufflingRef;
    // Shufflings from before the finalized epoch are returned but not put back, so old lookups
    // take no room from newer entries.
    if (s->epoch >= epochOf(dag.finalizedHead.slot)) dag.shufflingRefs.put(s);
    return ok(std::move(s));
  }
  return none();
}

Opt<EpochRef> findEpochRef(ChainDAGRef& dag, const BlockId& bid, Epoch epoch) {
  const Epoch tailEpoch = epochOf(dag.tail.slot);
  if (epoch < tailEpoch || bid.slot < dag.tail.slot) return none();
  // The key is the last block before the epoch starts. The tail epoch uses the tail slot itself,
  // as the slot before may lie below the tail; this also keeps epoch 0 from wrapping.
  auto keyBlock = atSlot(dag, bid, epoch == tailEpoch ? dag.tail.slot : startSlot(epoch) - 1);
  if (!keyBlock) return none();
  const EpochKey key{epoch, keyBlock.value().bid};
  if (auto* hit = dag.epochRefs.find([&](const EpochRef& e) { return e && e->key == key; })) {
    dag.epochRefs.touch(*hit);
    return ok(hit->value);
  }
  return none();
}

namespace {

void loadEpoch(ChainDAGRef& dag, StateCache& cache, const BlockId& bid, Epoch e) {
  // The two lookups are independent: a shuffling can be filled in while proposers and balance stay
  // absent.
  if (auto s = findShufflingRef(dag, bid, e))
    cache.shuffled_active_validator_indices[e] = s.value()->shuffled_active_validator_indices;
  if (auto r = findEpochRef(dag, bid, e)) {
    for (size_t i = 0; i < SLOTS_PER_EPOCH; ++i)
      cache.beacon_proposer_indices[startSlot(e) + i] = r.value()->beacon_proposers[i];
    cache.total_active_balance[e] = r.value()->total_active_balance;
  }
}

}  // namespace

void loadStateCache(ChainDAGRef& dag, StateCache& cache, const BlockId& bid, Epoch epoch) {
  if (!cache.shuffled_active_validator_indices.contains(epoch)) loadEpoch(dag, cache, bid, epoch);
  // The previous epoch is loaded as well, and the test for epoch 0 keeps the subtraction from
  // wrapping.
  if (epoch > 0 && !cache.shuffled_active_validator_indices.contains(epoch - 1)) loadEpoch(dag, cache, bid, epoch - 1);

  if (dag.head) {
    const SyncCommitteePeriod period = syncCommitteePeriod(startSlot(epoch));
    const Epoch altair = dag.cfg.ALTAIR_FORK_EPOCH;
    if (period == syncCommitteePeriod(dag.head->bid.slot) && !cache.sync_committees.contains(period) &&
        altair != FAR_FUTURE_EPOCH && period > syncCommitteePeriod(startSlot(altair))) {
      // The period's first slot, held at FAR_FUTURE_SLOT where the product would overflow.
      const Slot start = period < FAR_FUTURE_SLOT / (SLOTS_PER_EPOCH * EPOCHS_PER_SYNC_COMMITTEE_PERIOD)
                             ? period * SLOTS_PER_EPOCH * EPOCHS_PER_SYNC_COMMITTEE_PERIOD
                             : FAR_FUTURE_SLOT;
      auto mine = atSlot(dag, bid, start);
      auto heads = atSlot(dag, dag.head->bid, start);
      // The head's committees fit this branch if both have the same block at the period's start;
      // branches that split earlier may have different committees.
      if (mine && heads && mine.value() == heads.value()) cache.sync_committees[period] = dag.headSyncCommittees;
    }
  }

  // Balances are matched by the exact block, not by epoch.
  if (auto* hit = dag.participatingBalances.find([&](const CachedParticipatingBalances& p) { return p.bid == bid; })) {
    dag.participatingBalances.touch(*hit);
    cache.participating = std::make_pair(bid.slot, hit->value.balances);
  }
}

}  // namespace beacon_chain
