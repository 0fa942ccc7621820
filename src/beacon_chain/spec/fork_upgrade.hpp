#pragma once
// Turning a state of one fork into a state of the next: the fields both
// forks share are carried over with their cached Merkle nodes, and each
// boundary fills what the new fork adds (participation translated from
// pending attestations, sync committees, payload headers, the electra
// churn and deposit queues, the proposer lookahead, the gloas bid,
// builders onboarded from the deposit queue and the PTC window, the heze
// bid with its inclusion-list bits).
//
// No error result: a failed condition here is a defect that states passed
// through block processing cannot reach, and ends the process.

#include "beacon_chain/spec/beaconstate.hpp"
#include "beacon_chain/spec/state_transition.hpp"

namespace beacon_chain {

// {GENESIS_FORK_VERSION, ALTAIR_FORK_VERSION, ALTAIR_FORK_EPOCH}.
Fork altairFork(const RuntimeConfig& cfg);

// `post` is a default-constructed state of the next fork; `pre` is left
// in a moved-from form and is to be discarded.
void upgrade_to_next(const RuntimeConfig& cfg, phase0::BeaconState& pre, StateCache& cache, altair::BeaconState& post);
void upgrade_to_next(const RuntimeConfig& cfg, altair::BeaconState& pre, StateCache& cache,
                     bellatrix::BeaconState& post);
void upgrade_to_next(const RuntimeConfig& cfg, bellatrix::BeaconState& pre, StateCache& cache,
                     capella::BeaconState& post);
void upgrade_to_next(const RuntimeConfig& cfg, capella::BeaconState& pre, StateCache& cache, deneb::BeaconState& post);
void upgrade_to_next(const RuntimeConfig& cfg, deneb::BeaconState& pre, StateCache& cache, electra::BeaconState& post);
void upgrade_to_next(const RuntimeConfig& cfg, electra::BeaconState& pre, StateCache& cache, fulu::BeaconState& post);
void upgrade_to_next(const RuntimeConfig& cfg, fulu::BeaconState& pre, StateCache& cache, gloas::BeaconState& post);
void upgrade_to_next(const RuntimeConfig& cfg, gloas::BeaconState& pre, StateCache& cache, heze::BeaconState& post);

// Previous-epoch participation flags of an altair state from the phase0
// pending attestations (committees from a cache of its own).
void translate_participation(altair::BeaconState& state, const phase0::PendingAttestations& pending);

// Builder deposits of the queue become builders (or top them up) in one
// pass; those with a failed signature stay only behind a validator
// deposit of the same key whose signature holds.
void onboard_builders_from_pending_deposits(const RuntimeConfig& cfg, gloas::BeaconState& state);
// Rows 32 to 95 of the window: the committees of the current and the next
// epoch's slots.
void initialize_ptc_window(gloas::BeaconState& state, StateCache& cache);

// The upgrade of each fork from its predecessor, indexed by the new fork
// (nullptr for phase0).
std::array<UpgradeFn, size_t(lastConsensusFork) + 1> forkUpgrades();

}  // namespace beacon_chain
