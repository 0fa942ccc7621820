/*
 * Proves the sync committees and the finalized root held in a beacon state, for storage or for a
 * light-client update. The state type selects its fork at compile time, and the fork selects the
 * generalized indices. Committee data goes straight to the database, while update data is written
 * into the caller's object. When an update needs both of its branches, a single hashing pass
 * yields the roots from which both are cut. The macro at the end turns the templates into ordinary
 * per-fork functions.
 */
#pragma once
// The state passes of blockchain_dag_light_client_branches.hpp, for the
// files that define them: each ends with SVP_LC_STATE_BRANCHES for its
// forks.

#include <array>

#include "beacon_chain/consensus_object_pools/blockchain_dag_light_client_branches.hpp"
#include "results/errors.hpp"
#include "ssz_serialization/batch_roots.hpp"

namespace beacon_chain::lc_state_branches {

namespace detail {

namespace ssz = ssz_serialization;

// Generalized indices of the state fields a light-client object proves.
struct StateIndices {
  ssz::GeneralizedIndex current, next, finalized;
};
// Tested from the newest fork down, so a fork without its own entry takes the nearest earlier one:
// fulu uses the electra indices, heze the gloas ones.
constexpr StateIndices stateIndicesOf(ConsensusFork f) {
  if (f >= ConsensusFork::gloas)
    return {ssz::CURRENT_SYNC_COMMITTEE_GINDEX_GLOAS, ssz::NEXT_SYNC_COMMITTEE_GINDEX_GLOAS,
            ssz::FINALIZED_ROOT_GINDEX_GLOAS};
  if (f >= ConsensusFork::electra)
    return {ssz::CURRENT_SYNC_COMMITTEE_GINDEX_ELECTRA, ssz::NEXT_SYNC_COMMITTEE_GINDEX_ELECTRA,
            ssz::FINALIZED_ROOT_GINDEX_ELECTRA};
  return {ssz::CURRENT_SYNC_COMMITTEE_GINDEX, ssz::NEXT_SYNC_COMMITTEE_GINDEX, ssz::FINALIZED_ROOT_GINDEX};
}

// The union of the next committee's and the finalized root's branch nodes,
// strictly decreasing, so one pass over the state yields both branches.
inline constexpr std::array<ssz::GeneralizedIndex, 8> unionAltair{104, 54, 53, 27, 26, 12, 7, 2};
// Index 87 (next committee) needs nodes 86, 42, 20, 11, 4, 3 and index 169 (finalized root) needs
// 168, 85, 43, 20, 11, 4, 3; the shared 20, 11, 4 and 3 are listed once, leaving nine.
inline constexpr std::array<ssz::GeneralizedIndex, 9> unionElectra{168, 86, 85, 43, 42, 20, 11, 4, 3};
inline constexpr std::array<ssz::GeneralizedIndex, 17> unionGloas{2947, 1472, 737, 734, 369, 366, 185, 182, 93,
                                                                  90,   47,   44,  23,  22,  10,  4,   3};

template <ConsensusFork F>
constexpr const auto& unionIndicesOf() {
  if constexpr (F >= ConsensusFork::gloas) return unionGloas;
  else if constexpr (F >= ConsensusFork::electra) return unionElectra;
  else return unionAltair;
}

template <class S>
void storeCommitteeData(LightClientDataDB& db, const S& state, SyncCommitteePeriod period, Slot slot) {
  // The committee is written once per period, but the branch below is written on every call,
  // because it belongs to the state of one slot.
  if (!hasSyncCommittee(db, period)) putSyncCommittee(db, period, state.current_sync_committee);
  constexpr ssz::GeneralizedIndex g = stateIndicesOf(stateForkOf<S>()).current;
  auto branch = ssz::proofs::build_proof<g>(state);
  SVP_ASSERT(branch.isOk(), "current_sync_committee branch of a state");
  putCurrentSyncCommitteeBranch(db, slot, branch.value());
}

template <LightClientDataFork K, class S>
void fillUpdateBranches(const S& state, LcUpdate<K>& u, bool withFinality) {
  constexpr ConsensusFork F = stateForkOf<S>();
  // Pairing a state fork with the wrong update format in the macro fails to compile here.
  static_assert(lcForkOf(F) == K);
  constexpr StateIndices gi = stateIndicesOf(F);
  u.next_sync_committee = state.next_sync_committee;
  // Only one branch is wanted, so a single proof is built and u.finality_branch keeps whatever the
  // caller had there.
  if (!withFinality) {
    auto b = ssz::proofs::build_proof<gi.next>(state);
    SVP_ASSERT(b.isOk(), "next_sync_committee branch of a state");
    u.next_sync_committee_branch = b.value();
    return;
  }
  // Static because the list is passed on as a template argument. The same list must go to
  // extract_branch, which finds each node's root by its place in it.
  static constexpr auto& indices = unionIndicesOf<F>();
  auto roots = ssz::hashTreeRoot<indices>(state);
  SVP_ASSERT(roots.isOk(), "light-client branches of a state");
  auto next = ssz::proofs::extract_branch<gi.next>(roots.value(), indices);
  auto fin = ssz::proofs::extract_branch<gi.finalized>(roots.value(), indices);
  SVP_ASSERT(next.isOk() && fin.isOk(), "light-client branches from their union");
  u.next_sync_committee_branch = next.value();
  u.finality_branch = fin.value();
}

}  // namespace detail

// Expand only inside lc_state_branches, so that the definitions match the declared overloads; the
// detail:: prefix keeps each wrapper from calling itself.
#define SVP_LC_STATE_BRANCHES(fork, K)                                                                              \
  void storeCommitteeData(LightClientDataDB& db, const fork::BeaconState& state, SyncCommitteePeriod period,        \
                          Slot slot) {                                                                              \
    detail::storeCommitteeData(db, state, period, slot);                                                            \
  }                                                                                                                 \
  void fillUpdateBranches(const fork::BeaconState& state, LcUpdate<LightClientDataFork::K>& u, bool withFinality) { \
    detail::fillUpdateBranches<LightClientDataFork::K>(state, u, withFinality);                                     \
  }

}  // namespace beacon_chain::lc_state_branches
