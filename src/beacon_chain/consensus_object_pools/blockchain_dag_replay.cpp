// State replay: bring a caller's state to any block-and-slot pair of the
// DAG from the nearest usable state, in memory or stored, re-applying the
// stored blocks and empty slots in between. Stored states are only read.

#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"
#include "beacon_chain/spec/beaconstate.hpp"
#include "beacon_chain/spec/state_transition_block.hpp"
#include "metrics/collectors.hpp"
#include "orvane/time.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {

using results::Opt;

namespace {

// Limits the blocks collected, not the steps taken: empty slots passed on the way do not count.
constexpr size_t maxInMemoryBlocks = 64;
// For a target in epoch 300 the walk still tries epoch 236 (236 + 64 is not below 300) and gives
// up at 235, provided it is also below the finalized head.
constexpr uint64_t maxEpochsBelowFinalized = 64;
// Used only when the parent's summary is missing: a block at slot 5000 is then searched down to
// slot 2952.
constexpr uint64_t parentSearchWindow = 2048;
constexpr int64_t infoReplayMs = 250;

// Tells a pair that stands for a block to re-apply from one that stands for an empty slot after
// it.
bool isProposed(const BlockSlotId& b) { return b.slot == b.bid.slot && !isZero(b.bid.root); }

BlockSlotId pairOf(const ForkedHashedBeaconState& s) { return BlockSlotId{latest_block_id(s), getStateSlot(s)}; }

std::string shortLog(const BlockSlot& bs) {
  if (!bs.blck) return "nil:0@" + std::to_string(bs.slot);
  return beacon_chain::shortLog(BlockSlotId{bs.blck->bid, std::max(bs.slot, bs.blck->bid.slot)});
}

// Two lookups: block root and slot give the state root, which with the slot's fork gives the
// state. If the first one misses, the state has not been touched.
bool loadStored(ChainDAGRef& dag, ForkedHashedBeaconState& state, const Eth2Digest& root, Slot slot,
                const Rollback& rollback) {
  auto stateRoot = getStateRoot(*dag.db, root, slot);
  if (!stateRoot) return false;
  return getState(*dag.db, consensusForkAtEpoch(dag.cfg, epochOf(slot)), stateRoot.value(), state, rollback);
}

// A stored state standing on the parent of `bid`, from which bid is re-applied.
bool getStateByParent(ChainDAGRef& dag, const BlockId& bid, ForkedHashedBeaconState& state) {
  auto summary = getBeaconBlockSummary(*dag.db, bid.root);
  if (!summary) return false;
  const Eth2Digest parentRoot = summary.value().parent_root;
  Slot lowest = bid.slot >= parentSearchWindow ? bid.slot - parentSearchWindow : 0;
  if (auto parent = getBeaconBlockSummary(*dag.db, parentRoot)) lowest = parent.value().slot;
  // A parent slot above the block's own would never be met by the downward loop.
  if (lowest > bid.slot) return false;
  const Rollback rollback = getStateByParentRollback(dag, state);
  for (Slot s = bid.slot;; --s) {
    if (loadStored(dag, state, parentRoot, s, rollback)) return true;
    // Checked after the load and before the decrement, so the lowest slot is tried too and slot 0
    // does not wrap around.
    if (s == lowest) return false;
  }
}

StResult<void> applyBlock(ChainDAGRef& dag, ForkedHashedBeaconState& state, const BlockId& b, StateCache& cache,
                          ForkedEpochInfo& info, UpdateFlags flags) {
  // Taken from the block's slot, not from the state, which may still be in an earlier fork until
  // process_slots has advanced it.
  const ConsensusFork fork = consensusForkAtEpoch(dag.cfg, epochOf(b.slot));
  return withConsensusFork(fork, [&](auto f) -> StResult<void> {
    loadStateCache(dag, cache, b, epochOf(getStateSlot(state)));
    auto blck = getBlock<f()>(dag, b);
    if (!blck) return results::err("Block load failed");
    // The block is applied right after this advance, so the root of the state in between is not
    // needed. The skip flag is left out of blockFlags.
    const UpdateFlags slotFlags = flags | UpdateFlag::slotProcessed | UpdateFlag::skipLastStateRootCalculation;
    if (auto r = process_slots(dag.cfg, state, blck.value().message.slot, cache, info, slotFlags); !r)
      return results::err(r.error());
    // std::get below throws if the state holds another fork's alternative, so a mismatch is turned
    // into an error first.
    if (state.kind() != f()) {
      noRollback(state);
      return results::err("State/block fork mismatch");
    }
    const UpdateFlags blockFlags = flags | UpdateFlag::slotProcessed;
    auto& h = std::get<size_t(f())>(state.states);
    if (auto r = state_transition_block_aux(dag.cfg, h, blck.value(), cache, blockFlags); !r) {
      noRollback(state);
      return results::err(r.error());
    }
    return results::ok();
  });
}

}  // namespace

// Works in three stages: find a starting state, re-apply the collected blocks, then advance
// through the empty slots up to bsi.slot. On false the caller's earlier state is not restored, so
// its content must not be taken for the target or for what it was before.
bool updateState(ChainDAGRef& dag, ForkedHashedBeaconState& state, const BlockSlotId& bsi, StateCache& cache,
                 UpdateFlags updateFlags) {
  const orvane::Moment startTick = orvane::Moment::now();
  const BlockSlotId current = pairOf(state);
  const ForkedHashedBeaconState* memory[] = {&dag.headState, &dag.clearanceState, &dag.epochRefState};
  std::vector<BlockId> blocksToApply;
  bool found = false;

  auto take = [&](const ForkedHashedBeaconState* s) {
    assignState(state, *s);
    found = true;
  };
  // The caller's state is tried first, then the head, clearance and epoch-reference states. The
  // result may therefore be the address of `state` itself, which take() then assigns to itself.
  auto firstOf = [&](auto&& test) -> const ForkedHashedBeaconState* {
    if (test(state)) return &state;
    for (const auto* s : memory)
      if (test(*s)) return s;
    return nullptr;
  };

  if (auto* s =
          firstOf([&](const ForkedHashedBeaconState& x) { return matches_block_slot(x, bsi.bid.root, bsi.slot); }))
    take(s);

  if (!found) {
    BlockSlotId cur = bsi;
    // Walks back from the target until a state can reach the pair by slots alone. That test
    // precedes the push, so a block already contained in the state found is not applied again.
    // Running out of blocks or parents just leads to the stored-state search.
    while (blocksToApply.size() < maxInMemoryBlocks) {
      if (isZero(cur.bid.root)) break;
      if (auto* s =
              firstOf([&](const ForkedHashedBeaconState& x) { return can_advance_slots(x, cur.bid.root, cur.slot); })) {
        take(s);
        break;
      }
      if (isProposed(cur)) blocksToApply.push_back(cur.bid);
      auto next = parentOrSlot(dag, cur);
      if (!next) break;
      cur = next.value();
    }
  }

  if (!found) {
    SVP_DEBUG("UpdateStateData cache miss", topics = "chaindag", ("current", shortLog(current)),
              ("target", shortLog(bsi)));
    // The second walk starts again at the target; blocks kept from the first would be applied
    // twice.
    blocksToApply.clear();
    BlockSlotId cur = bsi;
    const Epoch startEpoch = epochOf(bsi.slot);
    for (;;) {
      // The caller's state is tested again because this walk can go further back than the 64
      // blocks above; the DAG's own states are not.
      if (can_advance_slots(state, cur.bid.root, cur.slot)) break;
      if (loadStored(dag, state, cur.bid.root, cur.slot, [] { noRollback(); })) break;
      if (isProposed(cur)) blocksToApply.push_back(cur.bid);
      if (cur.slot == 0 ||
          (cur.slot < dag.finalizedHead.slot && epochOf(cur.slot) + maxEpochsBelowFinalized < startEpoch)) {
        SVP_NOTICE("Request for pruned historical state", topics = "chaindag", ("request", shortLog(bsi)),
                   ("tail", shortLog(dag.tail)), ("cur", shortLog(cur)), ("finalized", shortLog(dag.finalizedHead)));
        return false;
      }
      auto next = parentOrSlot(dag, cur);
      if (!next) {
        // The state found stands on the parent of cur.bid, so cur.bid, already collected if
        // proposed, is the first block to be re-applied.
        if (getStateByParent(dag, cur.bid, state)) break;
        SVP_NOTICE("Request for pruned historical state", topics = "chaindag", ("request", shortLog(bsi)),
                   ("tail", shortLog(dag.tail)), ("cur", shortLog(cur)));
        return false;
      }
      cur = next.value();
    }
    chainDagMetrics().stateRewinds->inc();
  }

  const orvane::Moment replayTick = orvane::Moment::now();
  const BlockSlotId ancestor = pairOf(state);
  const Eth2Digest ancestorStateRoot = getStateRoot(state);
  ForkedEpochInfo info{};
  // Blocks were collected newest first, so they are applied in reverse: [B12, B10, B9] runs as B9,
  // B10, B12.
  for (auto it = blocksToApply.rbegin(); it != blocksToApply.rend(); ++it) {
    auto r = applyBlock(dag, state, *it, cache, info, updateFlags);
    if (!r) {
      SVP_WARN("Failed to apply block from database", topics = "chaindag", ("blck", shortLog(*it)),
               ("state_bid", shortLog(latest_block_id(state))), ("error", std::string(r.error())));
      return false;
    }
  }

  SVP_ASSERT(getStateSlot(state) <= bsi.slot, "`state.slot <= slot` ");
  const BlockId stateBid = latest_block_id(state);
  // One slot per call, so the cache is loaded for the state's current epoch before each step. No
  // block is applied here, so stateBid stays valid throughout.
  while (getStateSlot(state) < bsi.slot) {
    loadStateCache(dag, cache, stateBid, epochOf(getStateSlot(state)));
    if (!process_slots(dag.cfg, state, getStateSlot(state) + 1, cache, info, updateFlags))
      results::raiseAssertionDefect("process_slots shouldn't fail when state slot is correct");
  }

  // The loop loads the cache before each step, so the last step may have entered a new epoch; this
  // leaves the cache fitting the final state.
  loadStateCache(dag, cache, bsi.bid, epochOf(getStateSlot(state)));

  const orvane::Moment endTick = orvane::Moment::now();
  const orvane::Duration assignDur = replayTick - startTick, replayDur = endTick - replayTick;
  const int64_t replayMs = orvane::nanoseconds(replayDur) / 1'000'000;
  chainDagMetrics().stateReplaySeconds->inc(double(replayMs) / 1000.0);
  const int64_t totalMs = orvane::nanoseconds(assignDur + replayDur) / 1'000'000;
  // Judged on search and replay time together: 260 ms logs at INFO even without blocks, 40 ms with
  // three blocks at DEBUG, and 40 ms of empty slots at TRACE.
  const strelko::LogLevel level = totalMs >= infoReplayMs  ? strelko::LogLevel::INFO
                                  : !blocksToApply.empty() ? strelko::LogLevel::DEBUG
                                                           : strelko::LogLevel::TRACE;
  SVP_LOG(level, level == strelko::LogLevel::TRACE ? "State advanced" : "State replayed", topics = "chaindag",
          ("blocks", blocksToApply.size()), ("slots", getStateSlot(state) - ancestor.slot),
          ("current", shortLog(current)), ("ancestor", shortLog(ancestor)), ("target", shortLog(bsi)),
          ("ancestorStateRoot", shortLog(ancestorStateRoot)), ("targetStateRoot", shortLog(getStateRoot(state))),
          ("found", found), ("assignDur", orvane::toString(assignDur)), ("replayDur", orvane::toString(replayDur)));
  return true;
}

}  // namespace beacon_chain
