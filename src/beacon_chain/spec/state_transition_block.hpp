#pragma once
// Applying a stored (trusted) block to a state already advanced to the
// block's slot: the block header, the execution payload and withdrawals,
// RANDAO, eth1 data, the operations (slashings, attestations, deposits,
// exits, BLS changes, execution-layer requests) and the sync aggregate;
// from gloas on the parent block's payload (its builder payment and
// requests), the builder's bid and the payload attestations.
//
// Trusted blocks were checked when they arrived: the block signature, the
// RANDAO reveal and the signatures of attestations, slashings, exits and
// the sync aggregate are not verified again; deposits of new keys, BLS
// changes, builder deposits, payload bids and payload attestations are. The state takes the block's state_root as its
// root.
//
// Errors are static texts; the first failing step's text is returned and
// writes made before it stay, so the caller's rollback runs on any error.

#include <functional>

#include "beacon_chain/spec/beaconstate.hpp"
#include "beacon_chain/spec/datatypes/blocks.hpp"
#include "beacon_chain/spec/validator_bucket_sort.hpp"

namespace beacon_chain {

// The proposer rewards a block credited, in Gwei.
struct BlockRewards {
  Gwei attestations = 0;
  Gwei sync_aggregate = 0;
  Gwei proposer_slashings = 0;
  Gwei attester_slashings = 0;
  bool operator==(const BlockRewards&) const = default;
};

// The forks whose blocks are applied here: all of them.
template <ConsensusFork F>
concept BlockApplicable = F <= ConsensusFork::heze;

template <class S>
requires BlockApplicable<stateFork<S>> StResult<BlockRewards> state_transition_block_aux(
    const RuntimeConfig& cfg, HashedBeaconState<S>& state, const BlockOf<stateFork<S>>& signedBlock, StateCache& cache,
    UpdateFlags flags);

using RollbackFn = std::function<void(ForkedHashedBeaconState&)>;

// "State/block fork mismatch" when the state is of another fork than the
// block; `rollback` runs on every error.
template <ConsensusFork F>
requires BlockApplicable<F> StResult<BlockRewards> state_transition_block(const RuntimeConfig& cfg,
                                                                          ForkedHashedBeaconState& state,
                                                                          const BlockOf<F>& signedBlock,
                                                                          StateCache& cache, UpdateFlags flags,
                                                                          const RollbackFn& rollback);

// Single steps of block application.
template <class S>
StResult<void> process_eth1_data(S& state, const Eth1Data& vote);
template <class S>
StResult<Gwei> process_sync_aggregate(S& state, const TrustedSyncAggregate& aggregate, Gwei total_active_balance,
                                      UpdateFlags flags, StateCache& cache);
template <class S>
StResult<void> process_deposit(const RuntimeConfig& cfg, S& state, BucketSortedValidators& index,
                               const Deposit& deposit);

// The withdrawals a capella to fulu payload at the state's slot must carry.
template <class S>
std::vector<capella::Withdrawal> expected_payload_withdrawals(const S& state);

// Indexed-attestation shape checks of attester slashings (no signature).
StResult<void> is_valid_indexed_attestation(size_t validator_count, std::span<const uint64_t> attesting_indices);

}  // namespace beacon_chain
