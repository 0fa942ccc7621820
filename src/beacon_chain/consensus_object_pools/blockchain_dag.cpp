/*
 * Resolves blocks and block ids for a chain spread over in-memory BlockRef nodes, the block_roots
 * windows of three working states, and the database. The finalized head is the dividing line:
 * after it, answers come from walking parent links; at or before it, from the single canonical
 * history. The DAG form of getBlockIdAtSlot tries these sources from memory to storage, and atSlot
 * and parentOrSlot build on it and on getBlockRef to answer for a given block's branch.
 */
#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"

#include <cstring>

#include "beacon_chain/spec/beaconstate.hpp"
#include "metrics/collectors.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {

using results::none;
using results::ok;
using results::Opt;

std::string_view toString(OptimisticStatus s) {
  switch (s) {
    case OptimisticStatus::notValidated: return "NOT_VALIDATED";
    case OptimisticStatus::valid: return "VALID";
    case OptimisticStatus::invalidated: return "INVALIDATED";
    case OptimisticStatus::notValidatedMissing: return "NOT_VALIDATED_missing";
  }
  return "NOT_VALIDATED";
}

// Reads the bytes as a little-endian number, so a root starting 01 02 followed by zeros hashes to
// 0x0201. Roots are themselves hash output, so their leading bytes are already well spread.
size_t KeyedBlockRefHash::operator()(const Eth2Digest& root) const {
  uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | root.data[size_t(i)];
  return size_t(h);
}

// ---- block access ----

EraHistoricalRoots headHistoricalRoots(const ChainDAGRef& dag) {
  return withState(dag.headState, [](const auto& h) -> EraHistoricalRoots { return h.data.historical_roots.data; });
}

EraHistoricalSummaries headHistoricalSummaries(const ChainDAGRef& dag) {
  return withState(dag.headState, [](const auto& h) -> EraHistoricalSummaries {
    // Chosen at compile time for each state type; a state without this field yields an empty
    // result.
    if constexpr (requires { h.data.historical_summaries; }) return h.data.historical_summaries.data;
    else return {};
  });
}

Opt<ForkedTrustedSignedBeaconBlock> getForkedBlock(ChainDAGRef& dag, const BlockId& bid) {
  const ConsensusFork fork = consensusForkAtEpoch(dag.cfg, epochOf(bid.slot));
  // Turns the runtime fork into a compile-time constant for the lambda. The fork comes from
  // bid.slot alone, so a bid with a wrong slot may search under another fork.
  return withConsensusFork(fork, [&](auto f) -> Opt<ForkedTrustedSignedBeaconBlock> {
    auto b = getBlock<f()>(dag, bid);
    if (!b) return none();
    return ok(ForkedTrustedSignedBeaconBlock::init<f()>(std::move(b.value())));
  });
}

namespace {

template <ConsensusFork F>
bool tryStored(BeaconChainDB& db, const Eth2Digest& root, Opt<ForkedTrustedSignedBeaconBlock>& out) {
  auto b = getBlock<F>(db, root);
  if (!b) return false;
  out = ok(ForkedTrustedSignedBeaconBlock::init<F>(std::move(b.value())));
  return true;
}

}  // namespace

Opt<ForkedTrustedSignedBeaconBlock> getForkedBlock(BeaconChainDB& db, const Eth2Digest& root) {
  using enum ConsensusFork;
  Opt<ForkedTrustedSignedBeaconBlock> out = none();
  // `||` stops at the first hit, which has already filled `out`; a root that is not stored costs
  // all eight lookups and leaves `out` empty.
  tryStored<gloas>(db, root, out) || tryStored<fulu>(db, root, out) || tryStored<electra>(db, root, out) ||
      tryStored<deneb>(db, root, out) || tryStored<capella>(db, root, out) || tryStored<bellatrix>(db, root, out) ||
      tryStored<altair>(db, root, out) || tryStored<phase0>(db, root, out);
  return out;
}

BlockRefPtr getBlockRef(const ChainDAGRef& dag, const Eth2Digest& root) {
  auto it = dag.forkBlocks.find(root);
  return it == dag.forkBlocks.end() ? nullptr : it->data;
}

std::string shortLog(const BeaconBlockSummary& s) {
  return std::to_string(s.slot) + "@" + beacon_chain::shortLog(s.parent_root);
}

Opt<BlockId> getBlockId(BeaconChainDB& db, const Eth2Digest& root) {
  // The summary is the short path. Without one, the block is searched for fork by fork, and the
  // summary written below spares later calls that search.
  if (auto s = getBeaconBlockSummary(db, root)) return ok(BlockId{s.value().slot, root});
  auto blck = getForkedBlock(db, root);
  if (!blck) return none();
  const BeaconBlockSummary summary =
      withBlck(blck.value(), [](const auto& b) { return toBeaconBlockSummary(b.message); });
  SVP_DEBUG("Writing summary", topics = "chaindag", ("blck", shortLog(summary)));
  putBeaconBlockSummary(db, root, summary);
  return ok(BlockId{summary.slot, root});
}

ForkDigest forkDigestAtEpoch(const ChainDAGRef& dag, Epoch epoch) {
  return forkDigestAtEpoch(dag.cfg, *dag.forkDigests, epoch);
}

Rollback getStateByParentRollback(ChainDAGRef& dag, ForkedHashedBeaconState& target) {
  // Compares addresses, so a copy of the head state does not count as the head state. The closure
  // keeps raw pointers and reads the restore state only when run: the DAG and the target must
  // outlive it, and that state must still be intact then.
  ForkedHashedBeaconState* restore = &target == &dag.headState ? &dag.clearanceState : &dag.headState;
  ForkedHashedBeaconState* t = &target;
  return [t, restore] { assignState(*t, *restore); };
}

// ---- block ids at slots ----

BlockRefPtr ancestorAtSlot(BlockRefPtr b, Slot slot) {
  constexpr uint64_t maxDepth = uint64_t{1} << 24;
  uint64_t depth = 0;
  // With blocks at slots 5, 8 and 9, a walk from 9 for slot 7 passes 8 and stops at 5. Running off
  // the oldest held block ends with null.
  while (b && slot < b->bid.slot) {
    b = b->parent;
    if (b) {
      ++depth;
      SVP_ASSERT(depth <= maxDepth, "`depth < maxDepth` ");
    }
  }
  return b;
}

template <class S>
Opt<BlockSlotId> getBlockIdAtSlot(const HashedBeaconState<S>& state, Slot slot) {
  const Slot S_ = state.data.slot;
  // The first test also keeps the unsigned subtraction from wrapping.
  if (S_ < slot || S_ - slot > SLOTS_PER_HISTORICAL_ROOT) return none();
  const auto& roots = state.data.block_roots.data;
  // The window covers only slots before the state's own, so the root at S_ itself has to come from
  // latest_block_root.
  const Eth2Digest root = slot == S_ ? latest_block_root(state) : roots[slot % SLOTS_PER_HISTORICAL_ROOT];
  // Counts the older slots still in the window. With a window of 64, S_ 100 and slot 40, n is 4
  // and slots 39 down to 36 are compared. Adding before subtracting avoids wrapping for a young
  // state, and the bound `slot` stops the walk at slot 0.
  const uint64_t n = std::min<uint64_t>(slot + SLOTS_PER_HISTORICAL_ROOT - S_, slot);
  Slot p = slot;
  for (uint64_t i = 1; i <= n; ++i) {
    const Slot s = slot - i;
    // An empty slot repeats the previous root, so the block's own slot is the lowest one of the
    // run: roots a, b, b, b at slots 4 to 7 give slot 5 for a query at 7.
    if (roots[s % SLOTS_PER_HISTORICAL_ROOT] != root) return ok(BlockSlotId{BlockId{p, root}, slot});
    p = s;
  }
  // A run reaching slot 0 belongs to the genesis block. Otherwise the window ended before the root
  // changed, so this state cannot tell the block's slot.
  if (p == 0) return ok(BlockSlotId{BlockId{0, root}, slot});
  return none();
}

// The template's body is in this source file, so each state type used elsewhere needs an explicit
// instantiation; a new fork needs its own line here.
#define SVP_DAG_STATE_MEMBER(ns) \
  template Opt<BlockSlotId> getBlockIdAtSlot(const HashedBeaconState<ns::BeaconState>&, Slot);
SVP_DAG_STATE_MEMBER(phase0)
SVP_DAG_STATE_MEMBER(altair)
SVP_DAG_STATE_MEMBER(bellatrix)
SVP_DAG_STATE_MEMBER(capella)
SVP_DAG_STATE_MEMBER(deneb)
SVP_DAG_STATE_MEMBER(electra)
SVP_DAG_STATE_MEMBER(fulu)
SVP_DAG_STATE_MEMBER(gloas)
SVP_DAG_STATE_MEMBER(heze)
#undef SVP_DAG_STATE_MEMBER

Opt<BlockSlotId> getBlockIdAtSlot(const ForkedHashedBeaconState& state, Slot slot) {
  return withState(state, [&](const auto& h) { return getBlockIdAtSlot(h, slot); });
}

Opt<BlockSlotId> getBlockIdAtSlot(const ChainDAGRef& dag, Slot slot) {
  if (slot > dag.finalizedHead.slot) {
    auto b = ancestorAtSlot(dag.head, slot);
    if (!b) return none();
    return ok(BlockSlotId{b->bid, slot});
  }
  const BlockRefPtr& fin = dag.finalizedHead.blck;
  if (!fin) return none();
  if (fin->bid.slot <= slot) return ok(BlockSlotId{fin->bid, slot});

  for (const ForkedHashedBeaconState* state : {&dag.headState, &dag.epochRefState, &dag.clearanceState}) {
    auto known = getBlockIdAtSlot(*state, dag.finalizedHead.slot);
    // A working state may sit on another branch or be too old. Only one that has the finalized
    // block at the finalized slot shares the canonical history, which makes its older roots usable
    // here.
    if (!known || known.value().bid.root != fin->bid.root) continue;
    if (auto r = getBlockIdAtSlot(*state, slot)) return r;
  }

  if (slot < dag.frontfillBlocks.size()) {
    // Zero entries are slots without a block and are stepped over. Slot 0 is not examined, so a
    // walk that reaches it falls through to the database.
    for (Slot i = slot; i > 0; --i)
      if (!isZero(dag.frontfillBlocks[i])) return ok(BlockSlotId{BlockId{i, dag.frontfillBlocks[i]}, slot});
  }

  SVP_ASSERT(dag.db->finalizedBlocks.low.isSome(), "at least tailRef written");
  const Slot finlow = dag.db->finalizedBlocks.low.value();
  if (slot < finlow) {
    // Before the table's lowest slot, only the genesis slot can still be answered.
    if (slot == 0 && dag.genesis) return ok(atSlot(dag.genesis.value()));
    return none();
  }
  // Slots without a root are empty, so stepping down finds the newest earlier block. The entry
  // expected at finlow ends the loop before `pos` could wrap below zero.
  for (Slot pos = slot;; --pos) {
    if (auto root = get(dag.db->finalizedBlocks, pos)) return ok(BlockSlotId{BlockId{pos, root.value()}, slot});
    SVP_ASSERT(pos > finlow, "`pos > finlow` We should have returned the finlow");
  }
}

Opt<BlockSlotId> atSlot(const ChainDAGRef& dag, const BlockId& bid, Slot slot) {
  if (bid.slot > dag.finalizedHead.slot) {
    auto b = getBlockRef(dag, bid.root);
    if (!b) return none();
    // When bid is after the finalized head but `slot` is not, control falls to the canonical
    // lookup below: the in-memory branches meet at the finalized head, so their earlier history is
    // shared.
    if (slot > dag.finalizedHead.slot) {
      auto a = ancestorAtSlot(b, slot);
      if (!a) return none();
      return ok(BlockSlotId{a->bid, slot});
    }
  } else {
    auto canonical = getBlockIdAtSlot(dag, bid.slot);
    if (!canonical || canonical.value().bid != bid) return none();
  }
  if (slot < bid.slot) return getBlockIdAtSlot(dag, slot);
  // Reached only for a canonical bid on the finalized side. It stays the answer for any later
  // slot, as if the slots after it were empty, even when a canonical successor exists.
  return ok(BlockSlotId{bid, slot});
}

Opt<BlockSlotId> parentOrSlot(const ChainDAGRef& dag, const BlockSlotId& bsi) {
  if (bsi.slot == 0) return none();
  // Applying a block and advancing a slot are separate steps. For a block at 8 with its parent at
  // 5, going back gives 5 at slot 8, then 5 at slots 7, 6 and 5, and then the parent of 5, still
  // at slot 5.
  const bool proposed = bsi.slot == bsi.bid.slot && !isZero(bsi.bid.root);
  if (!proposed) return ok(BlockSlotId{bsi.bid, bsi.slot - 1});
  BlockId parent;
  if (bsi.bid.slot > dag.finalizedHead.slot) {
    auto b = getBlockRef(dag, bsi.bid.root);
    if (!b) return none();
    SVP_ASSERT(b->parent != nullptr, "`not isNil(blck.parent)` should reach finalized head");
    parent = b->parent->bid;
  } else {
    auto p = getBlockIdAtSlot(dag, bsi.bid.slot - 1);
    if (!p) return none();
    parent = p.value().bid;
  }
  return ok(BlockSlotId{parent, bsi.slot});
}

// ---- metrics ----

const ChainDagMetrics& chainDagMetrics() {
  // The static is initialised once, on first use, so repeated calls do not register the names
  // again.
  static const ChainDagMetrics m = [] {
    ChainDagMetrics r;
    // These gauges are reachable only by position in `gauges`, so inserting one shifts all later
    // indexes; the counters created in between take no position.
    auto gauge = [&](const char* name, const char* help) { r.gauges.push_back(metrics::newGauge(name, help)); };
    gauge("beacon_head_root", "Root of the head block of the beacon chain");
    gauge("beacon_head_slot", "Slot of the head block of the beacon chain");
    gauge("beacon_finalized_epoch", "Current finalized epoch");
    gauge("beacon_finalized_root", "Current finalized root");
    gauge("beacon_current_justified_epoch", "Current justified epoch");
    gauge("beacon_current_justified_root", "Current justified root");
    gauge("beacon_previous_justified_epoch", "Current previously justified epoch");
    gauge("beacon_previous_justified_root", "Current previously justified root");
    gauge("beacon_reorgs_total_total", "Total occurrences of reorganizations of the chain");
    gauge("beacon_reorgs_total", "Total occurrences of reorganizations of the chain");
    gauge("beacon_safe_root", "Root of the safe block");
    gauge("beacon_safe_slot", "Slot of the safe block");
    gauge("beacon_safe_reorgs_total", "Total occurrences of reorganizations of the safe block");
    gauge("beacon_safe_reverts_epoch_total", "Total FCR reverts to finalized at epoch boundary");
    gauge("beacon_safe_reverts_head_total", "Total FCR reverts to finalized on head change");
    gauge("beacon_safe_restarts_total", "Total FCR restarts to observed justified checkpoint");
    gauge("beacon_safe_errors_total", "Total FCR internal errors");
    r.stateDataCacheHits = metrics::newCounter("beacon_state_data_cache_hits", "EpochRef hits");
    r.stateDataCacheMisses = metrics::newCounter("beacon_state_data_cache_misses", "EpochRef misses");
    r.stateRewinds = metrics::newCounter("beacon_state_rewinds", "State database rewinds");
    gauge("beacon_active_validators", "Number of validators in the active validator set");
    gauge("beacon_current_active_validators", "Number of validators in the active validator set");
    r.stateReplaySeconds = metrics::newCounter("beacon_dag_state_replay_seconds", "Time spent replaying states");
    gauge("beacon_head_execution_number", "Execuction block number of the beacon head block");
    return r;
  }();
  return m;
}

// Forces that first use, so the metrics exist before any chain work touches them.
void initChainDagMetrics() { (void)chainDagMetrics(); }

}  // namespace beacon_chain
