#pragma once
// Epoch processing of every fork: the participation summary built once per
// epoch, justification and finality, rewards, penalties and inactivity,
// registry updates, slashings, the pending deposit, consolidation and
// builder-payment queues, resets, accumulators, rotations, the proposer
// lookahead and the payload-timeliness window.
//
// Each step is instantiated for every fork it exists in. A step that fails
// returns its static error text; the steps already run keep their changes.
// Writes that would not change a value are skipped, so untouched elements
// keep their cached hashes.

#include "beacon_chain/spec/beaconstate.hpp"

namespace beacon_chain {

// The altair-form summary of an altair-or-later state.
template <class S>
ParticipatingBalances get_unslashed_participating_balances(const S& state);

void init(phase0::EpochInfo& info, const phase0::BeaconState& state);
void process_attestations(phase0::EpochInfo& info, const phase0::BeaconState& state, StateCache& cache);
void process_attestation(phase0::EpochInfo& info, const phase0::BeaconState& state, const PendingAttestation& a,
                         StateCache& cache);
template <class S>
void init(altair::EpochInfo& info, const S& state, const StateCache& cache);

struct FinalityCheckpoints {
  JustificationBits justification_bits;
  Checkpoint previous_justified_checkpoint;
  Checkpoint current_justified_checkpoint;
  Checkpoint finalized_checkpoint;
  bool operator==(const FinalityCheckpoints&) const = default;
};

// Under strictVerification a previous epoch without a two-thirds target
// majority logs at FATAL and ends the program with status 1.
template <class S>
FinalityCheckpoints weigh_justification_and_finalization(const S& state, Gwei total_active_balance,
                                                         Gwei previous_epoch_target_balance,
                                                         Gwei current_epoch_target_balance, UpdateFlags flags);
template <class S>
void process_justification_and_finalization(S& state, const ParticipatingBalances& balances, UpdateFlags flags);
void process_justification_and_finalization(phase0::BeaconState& state, const phase0::TotalBalances& balances,
                                            UpdateFlags flags);

// previous epoch less the finalized epoch (0 when finality is ahead).
template <class S>
uint64_t get_finality_delay(const S& state) {
  const Epoch p = get_previous_epoch(state);
  const Epoch f = state.finalized_checkpoint.epoch;
  return p > f ? p - f : 0;
}
template <class S>
bool is_in_inactivity_leak(const S& state) {
  return get_finality_delay(state) > 4;
}

void get_attestation_deltas(const phase0::BeaconState& state, phase0::EpochInfo& info);
void process_rewards_and_penalties(phase0::BeaconState& state, phase0::EpochInfo& info);
template <class S>
void process_rewards_and_penalties(const RuntimeConfig& cfg, S& state, altair::EpochInfo& info);
template <class S>
void process_inactivity_updates(const RuntimeConfig& cfg, S& state, const altair::EpochInfo& info);

template <class S>
StResult<void> process_registry_updates(const RuntimeConfig& cfg, S& state, StateCache& cache);
template <class S>
void process_slashings(S& state, Gwei total_balance);
template <class S>
void process_eth1_data_reset(S& state);
template <class S>
void process_effective_balance_updates(S& state);
template <class S>
void process_slashings_reset(S& state);
template <class S>
void process_randao_mixes_reset(S& state);
template <class S>
void process_historical_roots_update(S& state);
template <class S>
StResult<void> process_historical_summaries_update(S& state);
void process_participation_record_updates(phase0::BeaconState& state);
template <class S>
void process_participation_flag_updates(S& state);
template <class S>
StResult<void> process_sync_committee_updates(S& state);
template <class S>
void process_proposer_lookahead(S& state, StateCache& cache);

template <class S>
void process_pending_deposits(const RuntimeConfig& cfg, S& state, StateCache& cache);
template <class S>
StResult<void> apply_pending_deposit(const RuntimeConfig& cfg, S& state, const electra::PendingDeposit& deposit,
                                     std::optional<ValidatorIndex> index);
template <class S>
StResult<void> process_pending_consolidations(const RuntimeConfig& cfg, S& state);
template <class S>
void process_builder_pending_payments(const RuntimeConfig& cfg, S& state, StateCache& cache);
template <class S>
void process_ptc_window(S& state, StateCache& cache);

// The whole epoch step of one fork, in that fork's order.
StResult<void> process_epoch(const RuntimeConfig& cfg, phase0::BeaconState& state, UpdateFlags flags, StateCache& cache,
                             phase0::EpochInfo& info);
template <class S>
StResult<void> process_epoch(const RuntimeConfig& cfg, S& state, UpdateFlags flags, StateCache& cache,
                             altair::EpochInfo& info);

}  // namespace beacon_chain
