#pragma once
// Moving a beacon state forward in time: process_slots advances a
// fork-tagged state one slot at a time to a target slot, recording the
// previous state and block roots, running the fork's epoch processing at
// each epoch boundary, keeping the cached root current and crossing into
// every fork whose epoch the state reaches.
//
// Cost: one state root per slot (the cached nodes keep it to the changed
// paths), none for the last slot under skipLastStateRootCalculation, and
// one after a run of fork upgrades.

#include "beacon_chain/spec/state_transition_epoch.hpp"

namespace beacon_chain {

// Advances `state` to `slot`. Errors: "process_slots: cannot rewind state
// to past slot" (nothing changed), or an epoch step's text, after which
// the state is part-way through a slot and must be rolled back.
StResult<void> process_slots(const RuntimeConfig& cfg, ForkedHashedBeaconState& state, Slot slot, StateCache& cache,
                             ForkedEpochInfo& info, UpdateFlags flags);

// The per-slot root bookkeeping; gloas and heze also clear the payload
// availability bit of the next slot.
template <class S>
void process_slot(S& state, const Eth2Digest& pre_state_root) {
  const size_t i = state.slot % SLOTS_PER_HISTORICAL_ROOT;
  state.state_roots.set(i, pre_state_root);
  if (isZero(state.latest_block_header.state_root)) state.latest_block_header.state_root = pre_state_root;
  state.block_roots.set(i, ssz::hashTreeRoot(state.latest_block_header));
  if constexpr (stateFork<S> >= ConsensusFork::gloas) {
    const uint64_t next = (state.slot + 1) % SLOTS_PER_HISTORICAL_ROOT;
    state.execution_payload_availability.bytes[next / 8] &= uint8_t(~(1u << (next % 8)));
  }
}

// Drops the cached total active balance, shuffling and proposers of one
// epoch (the proposers only where the epoch's slots fit below 2^64 - 1).
void clear_epoch_from_cache(StateCache& cache, Epoch epoch);

// The next fork's state built from this one (fork_upgrade); a fork
// without one is reported by process_slots.
using UpgradeFn = void (*)(const RuntimeConfig& cfg, ForkedHashedBeaconState& state, StateCache& cache);

// Rollback procedures for a state that may be left broken (a scratch
// copy): a trace record, and nothing else.
void noRollback();
void noRollback(ForkedHashedBeaconState& state);

}  // namespace beacon_chain
