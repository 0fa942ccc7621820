/*
 * Advances a fork-tagged state through slots: each pass visits the active member to record roots,
 * run the epoch step at a boundary, raise the slot and hash again. Fork upgrades run after that
 * visit has ended, because they replace the very member being visited. One cache and one epoch
 * summary serve all passes, so the summary is emptied per slot and the cache loses the epoch being
 * entered.
 */
#include "beacon_chain/spec/state_transition.hpp"

#include "beacon_chain/spec/fork_upgrade.hpp"

namespace beacon_chain {

namespace {

const std::array<UpgradeFn, size_t(lastConsensusFork) + 1> upgrades = forkUpgrades();

// The summary form of the state's fork family, reusing its storage while
// the family stays the same.
template <class S>
auto& epochInfoFor(ForkedEpochInfo& info) {
  if constexpr (stateFork<S> == ConsensusFork::phase0) {
    if (info.kind() != EpochInfoFork::Phase0) info.info.emplace<phase0::EpochInfo>();
    return std::get<phase0::EpochInfo>(info.info);
  } else {
    if (info.kind() != EpochInfoFork::Altair) info.info.emplace<altair::EpochInfo>();
    return std::get<altair::EpochInfo>(info.info);
  }
}

void clearInfo(phase0::EpochInfo& info) {
  info.validators.clear();
  info.balances = {};
}
void clearInfo(altair::EpochInfo& info) { altair::clear(info); }

template <class S, class Info>
StResult<void> advance_slot(const RuntimeConfig& cfg, S& state, const Eth2Digest& previous_slot_state_root,
                            UpdateFlags flags, StateCache& cache, Info& info) {
  process_slot(state, previous_slot_state_root);
  clearInfo(info);
  // With 32 slots per epoch, slot 31 passes, as 32 % 32 is 0: the epoch step runs while the state
  // still stands on the epoch's last slot. Entries of epoch 1 are dropped afterwards, since they
  // may predate the changes just made.
  if ((state.slot + 1) % SLOTS_PER_EPOCH == 0) {
    if (auto r = process_epoch(cfg, state, flags, cache, info); !r) return r;
    clear_epoch_from_cache(cache, epochOf(state.slot + 1));
  }
  state.slot += 1;
  return results::ok();
}

// Crosses every fork the state's epoch has reached, one at a time, and
// hashes the final state once.
StResult<void> maybeUpgradeState(const RuntimeConfig& cfg, ForkedHashedBeaconState& state, StateCache& cache) {
  const ConsensusFork target = consensusForkAtEpoch(cfg, epochOf(getStateSlot(state)));
  if (state.kind() >= target) return results::ok();
  while (state.kind() < target) {
    // The table is indexed by the fork being entered, and the loop relies on each upgrade raising
    // the state's kind. From phase0 to bellatrix it runs entries 1 and 2.
    const UpgradeFn fn = upgrades[size_t(state.kind()) + 1];
    if (fn == nullptr) return results::err("process_slots: fork upgrade not available");
    fn(cfg, state, cache);
  }
  withState(state, [](auto& h) { h.root = ssz::hashTreeRoot(h.data); });
  return results::ok();
}

}  // namespace

void clear_epoch_from_cache(StateCache& cache, Epoch epoch) {
  cache.total_active_balance.erase(epoch);
  cache.shuffled_active_validator_indices.erase(epoch);
  // With 32 slots per epoch the largest product is 2^64 - 64, so first + 32 still fits.
  if (epoch <= (uint64_t{1} << 59) - 2) {
    const Slot first = epoch * SLOTS_PER_EPOCH;
    for (Slot s = first; s < first + SLOTS_PER_EPOCH; ++s) cache.beacon_proposer_indices.erase(s);
  }
}

StResult<void> process_slots(const RuntimeConfig& cfg, ForkedHashedBeaconState& state, Slot slot, StateCache& cache,
                             ForkedEpochInfo& info, UpdateFlags flags) {
  const Slot current = getStateSlot(state);
  if (current >= slot) {
    if (flags.contains(UpdateFlag::slotProcessed) && current == slot) return results::ok();
    return results::err("process_slots: cannot rewind state to past slot");
  }
  while (getStateSlot(state) < slot) {
    auto stepped = withState(state, [&](auto& h) -> StResult<void> {
      using S = std::remove_cvref_t<decltype(h.data)>;
      auto& epochInfo = epochInfoFor<S>(info);
      if (auto r = advance_slot(cfg, h.data, h.root, flags, cache, epochInfo); !r) return r;
      // When skipped, root still holds the previous slot's hash, unless an upgrade in the same
      // pass hashes the state anyway.
      if (!(flags.contains(UpdateFlag::skipLastStateRootCalculation) && h.data.slot == slot))
        h.root = ssz::hashTreeRoot(h.data);
      return results::ok();
    });
    if (!stepped) return stepped;
    if (auto r = maybeUpgradeState(cfg, state, cache); !r) return r;
  }
  return results::ok();
}

void noRollback() { SVP_TRACE("Skipping rollback of broken state", topics = "state_transition"); }
void noRollback(ForkedHashedBeaconState&) { noRollback(); }

}  // namespace beacon_chain
