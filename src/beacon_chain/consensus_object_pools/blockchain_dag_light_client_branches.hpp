#pragma once
// The branches light-client data takes from a state: the current sync
// committee's for a bootstrap, the next committee's and the finalized
// root's for an update. Each is a batch pass over the state, and these
// passes over every state type were most of the code of the light-client
// store; they are built apart, a few forks per file
// (blockchain_dag_light_client_branches_*.cpp, from
// blockchain_dag_light_client_branches_body.hpp), so that they compile in
// parallel.

#include <cstddef>
#include <type_traits>
#include <variant>

#include "beacon_chain/beacon_chain_db_light_client.hpp"
#include "beacon_chain/spec/forks_light_client.hpp"
#include "beacon_chain/spec/state_cache.hpp"

namespace beacon_chain::lc_state_branches {

// The fork of a state type: the first fork whose state is that type (forks
// sharing a type share every index used here).
template <class H, class... Ts>
constexpr size_t firstIndexIn(const std::variant<Ts...>*) {
  size_t i = 0;
  bool found = false;
  ((found = found || std::is_same_v<H, Ts>, i += found ? 0 : 1), ...);
  return i;
}
template <class S>
constexpr ConsensusFork stateForkOf() {
  return ConsensusFork(firstIndexIn<HashedBeaconState<S>>(static_cast<const ForkedStates*>(nullptr)));
}

// The light-client data fork of the updates a state of the fork gives.
constexpr LightClientDataFork lcForkOf(ConsensusFork f) {
  using enum ConsensusFork;
  using LCF = LightClientDataFork;
  switch (f) {
    case phase0: return LCF::None;
    case altair:
    case bellatrix: return LCF::Altair;
    case capella: return LCF::Capella;
    case deneb: return LCF::Deneb;
    case electra:
    case fulu: return LCF::Electra;
    case gloas:
    case heze: return LCF::Gloas;
  }
  return LCF::None;
}

// storeCommitteeData builds the current committee's branch of a state and
// stores it at the slot, with the committee when the period has none yet.
// fillUpdateBranches fills an update's next committee and its branch from
// its attested state, and its finality branch too with `withFinality`.
#define SVP_LC_STATE_BRANCH_DECLS(fork, K)                                                                   \
  void storeCommitteeData(LightClientDataDB& db, const fork::BeaconState& state, SyncCommitteePeriod period, \
                          Slot slot);                                                                        \
  void fillUpdateBranches(const fork::BeaconState& state, LcUpdate<LightClientDataFork::K>& u, bool withFinality);
SVP_LC_STATE_BRANCH_DECLS(altair, Altair)
SVP_LC_STATE_BRANCH_DECLS(bellatrix, Altair)
SVP_LC_STATE_BRANCH_DECLS(capella, Capella)
SVP_LC_STATE_BRANCH_DECLS(deneb, Deneb)
SVP_LC_STATE_BRANCH_DECLS(electra, Electra)
SVP_LC_STATE_BRANCH_DECLS(fulu, Electra)
SVP_LC_STATE_BRANCH_DECLS(gloas, Gloas)
SVP_LC_STATE_BRANCH_DECLS(heze, Gloas)
#undef SVP_LC_STATE_BRANCH_DECLS

}  // namespace beacon_chain::lc_state_branches
