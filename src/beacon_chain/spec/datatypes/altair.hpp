#pragma once
// The altair beacon state: participation flags in place of pending
// attestations, inactivity scores and the two sync committees.

#include "beacon_chain/spec/datatypes/phase0.hpp"

namespace beacon_chain {

using ssz::SyncAggregate;
using ssz::SyncCommittee;
using TrustedSyncAggregate = ssz::SyncAggregate;

// From altair on a decode into an existing state keeps the cached paths of
// unchanged vector elements too.
using CmpBlockRoots = HashArray<SLOTS_PER_HISTORICAL_ROOT, Eth2Digest, true>;
using CmpRandaoMixes = HashArray<EPOCHS_PER_HISTORICAL_VECTOR, Eth2Digest, true>;
using CmpSlashings = HashArray<EPOCHS_PER_SLASHINGS_VECTOR, Gwei, true>;
using EpochParticipation = List<uint8_t, VALIDATOR_REGISTRY_LIMIT, "List[base.ParticipationFlags, 1099511627776'i64]">;
using InactivityScores = HashList<uint64_t, VALIDATOR_REGISTRY_LIMIT, "system.uint64">;

#define SVP_STATE_ALTAIR_MEMBERS                   \
  EpochParticipation previous_epoch_participation; \
  EpochParticipation current_epoch_participation;
#define SVP_STATE_ALTAIR_FIELDS(T)                                         \
  field("previous_epoch_participation", &T::previous_epoch_participation), \
      field("current_epoch_participation", &T::current_epoch_participation)
#define SVP_STATE_SYNC_MEMBERS          \
  InactivityScores inactivity_scores;   \
  SyncCommittee current_sync_committee; \
  SyncCommittee next_sync_committee;
#define SVP_STATE_SYNC_FIELDS(T)                                                                                  \
  field("inactivity_scores", &T::inactivity_scores), field("current_sync_committee", &T::current_sync_committee), \
      field("next_sync_committee", &T::next_sync_committee)

namespace altair {

struct BeaconState {
  static constexpr std::string_view typeName = "BeaconState";
  SVP_STATE_HEAD_MEMBERS(CmpBlockRoots, CmpRandaoMixes, CmpSlashings)
  SVP_STATE_ALTAIR_MEMBERS
  SVP_STATE_CHECKPOINT_MEMBERS
  SVP_STATE_SYNC_MEMBERS
  bool operator==(const BeaconState&) const = default;
};
SVP_RECORD(BeaconState, SVP_STATE_HEAD_FIELDS(BeaconState), SVP_STATE_ALTAIR_FIELDS(BeaconState),
           SVP_STATE_CHECKPOINT_FIELDS(BeaconState), SVP_STATE_SYNC_FIELDS(BeaconState));

}  // namespace altair
}  // namespace beacon_chain

// Decoded, encoded and hashed through one copy each (datatypes/ssz_entries_*.cpp).
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::altair::BeaconState);
