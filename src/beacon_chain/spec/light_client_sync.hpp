/*
 * Keeps a light client's store in step with the chain by checking signed updates against sync
 * committees it already holds. A bootstrap, proved against a trusted block root, fills the store.
 * Later updates go through process_light_client_update, which validates first, then remembers the
 * best candidate, moves the optimistic header and, with enough signers and finality, applies the
 * update. When finality stalls, the forced update applies the remembered candidate instead. A zero
 * next_sync_committee in the store means "not known yet", and that state decides which signature
 * periods and older updates are acceptable. Templates choose their steps by the members an update
 * type has.
 */
#pragma once
// The light-client sync rules: header validity and execution branches,
// normalized Merkle branches, update ranking, and the store rules
// (bootstrap, validation, processing, application, forced updates).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "beacon_chain/spec/crypto.hpp"
#include "beacon_chain/spec/forks_light_client.hpp"
#include "beacon_chain/spec/helpers.hpp"
#include "results/results.hpp"
#include "ssz_serialization/bitseqs.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/proofs.hpp"

namespace beacon_chain {

// As used below, Invalid marks data that contradicts itself or fails a proof. MissingParent means
// the store holds no committee for the signature's period. UnviableFork covers a signature slot
// still in the future, a conflicting next committee and a failed signature. Duplicate means the
// update brings nothing new.
enum class LightClientVerifierError : uint8_t { Invalid = 0, MissingParent = 1, UnviableFork = 2, Duplicate = 3 };
std::string_view toString(LightClientVerifierError e);

using LcResult = results::Result<void, LightClientVerifierError>;
using ssz_serialization::GeneralizedIndex;

// ---- header validity ----

// Whether `leaf`, folded over the last depth(gindex) digests of `branch`,
// gives `root`, the leading surplus digests being zero. A branch shorter
// than the depth can only be refused.
bool is_valid_normalized_merkle_branch(const Eth2Digest& leaf, std::span<const Eth2Digest> branch,
                                       GeneralizedIndex gindex, const Eth2Digest& root);

bool is_valid_light_client_header(const LcHeader<LCF::Altair>& h, const RuntimeConfig& cfg);
bool is_valid_light_client_header(const LcHeader<LCF::Capella>& h, const RuntimeConfig& cfg);
// Deneb and Electra share one header layout.
bool is_valid_light_client_header(const LcHeader<LCF::Deneb>& h, const RuntimeConfig& cfg);
bool is_valid_light_client_header(const LcHeader<LCF::Gloas>& h, const RuntimeConfig& cfg);

// The root that a Deneb or Electra header's execution branch proves.
Eth2Digest get_lc_execution_root(const LcHeader<LCF::Deneb>& h, const RuntimeConfig& cfg);

// The generalized indices of the state fields a light-client proof reaches,
// by the data fork of the header's epoch; none at a phase0 epoch.
struct LcStateGindices {
  GeneralizedIndex currentSyncCommittee, nextSyncCommittee, finalizedRoot;
};
// The slot to pass is that of the header whose state_root the branch is checked against. For a
// finality proof that is the attested header, not the finalized one. The callers below turn none
// into Invalid.
results::Opt<LcStateGindices> lcStateGindicesAtSlot(const RuntimeConfig& cfg, Slot slot);

// ---- ranking ----

struct LightClientUpdateMetadata {
  // Zero and false also stand for parts that the update type does not carry, so summaries of
  // different update types stay comparable.
  Slot attested_slot = 0;
  Slot finalized_slot = 0;
  Slot signature_slot = 0;
  bool has_sync_committee = false;
  bool has_finality = false;
  uint64_t num_active_participants = 0;
  bool operator==(const LightClientUpdateMetadata&) const = default;
};

// The argument order matters: process_light_client_update passes the candidate first and replaces
// its stored best update when this returns true.
bool is_better_data(const LightClientUpdateMetadata& newMeta, const LightClientUpdateMetadata& oldMeta);

inline uint64_t participantCount(const SyncAggregate& a) {
  return ssz_serialization::bitseqs::countOnes(a.sync_committee_bits);
}

// The summary of a full update, a finality update or an optimistic update.
template <class U>
LightClientUpdateMetadata toMeta(const U& u) {
  LightClientUpdateMetadata m;
  m.attested_slot = u.attested_header.beacon.slot;
  m.signature_slot = u.signature_slot;
  m.num_active_participants = participantCount(u.sync_aggregate);
  // Presence is judged by the branch, not by the header or committee it proves: a full update
  // whose finality_branch is all zero counts as having no finality, though its finalized slot is
  // still copied.
  if constexpr (requires { u.finality_branch; }) {
    m.finalized_slot = u.finalized_header.beacon.slot;
    m.has_finality = !isZeroBranch(u.finality_branch);
  }
  if constexpr (requires { u.next_sync_committee_branch; }) {
    m.has_sync_committee = !isZeroBranch(u.next_sync_committee_branch);
  }
  return m;
}

template <class U>
concept FullLcUpdateShape = requires(const U& u) {
  u.next_sync_committee;
  u.attested_header;
};

// ---- short log forms ----
// Records that a log statement writes as one property: roots as their first
// 4 bytes in hex, the body root left out.

struct BeaconBlockHeaderShortLog {
  Slot slot = 0;
  uint64_t proposer_index = 0;
  std::string parent_root;
  std::string state_root;
};
SVP_RECORD(BeaconBlockHeaderShortLog, field("slot", &BeaconBlockHeaderShortLog::slot),
           field("proposer_index", &BeaconBlockHeaderShortLog::proposer_index),
           field("parent_root", &BeaconBlockHeaderShortLog::parent_root),
           field("state_root", &BeaconBlockHeaderShortLog::state_root));

struct AltairLightClientHeaderShortLog {
  BeaconBlockHeaderShortLog beacon;
};
SVP_RECORD(AltairLightClientHeaderShortLog, field("beacon", &AltairLightClientHeaderShortLog::beacon));

struct LightClientHeaderShortLog {
  BeaconBlockHeaderShortLog beacon;
  std::string execution_block_hash;
};
SVP_RECORD(LightClientHeaderShortLog, field("beacon", &LightClientHeaderShortLog::beacon),
           field("execution_block_hash", &LightClientHeaderShortLog::execution_block_hash));

template <class H>
struct LightClientUpdateShortLog {
  H attested;
  bool has_next_sync_committee = false;
  H finalized;
  uint64_t num_active_participants = 0;
  Slot signature_slot = 0;
};
// The unnamed pointer is never read; it only lets overload resolution pick this function for each
// header type H.
template <class H>
constexpr auto recordFields(const LightClientUpdateShortLog<H>*) {
  using T = LightClientUpdateShortLog<H>;
  using serialization::field;
  return std::make_tuple(field("attested", &T::attested), field("has_next_sync_committee", &T::has_next_sync_committee),
                         field("finalized", &T::finalized),
                         field("num_active_participants", &T::num_active_participants),
                         field("signature_slot", &T::signature_slot));
}

inline BeaconBlockHeaderShortLog shortLog(const BeaconBlockHeader& h) {
  return {h.slot, h.proposer_index, beacon_chain::shortLog(h.parent_root), beacon_chain::shortLog(h.state_root)};
}
inline AltairLightClientHeaderShortLog shortLog(const LcHeader<LCF::Altair>& h) { return {shortLog(h.beacon)}; }
inline LightClientHeaderShortLog shortLog(const LcHeader<LCF::Capella>& h) {
  return {shortLog(h.beacon), beacon_chain::shortLog(h.execution.block_hash)};
}
inline LightClientHeaderShortLog shortLog(const LcHeader<LCF::Deneb>& h) {
  return {shortLog(h.beacon), beacon_chain::shortLog(h.execution.block_hash)};
}
// This header carries the block hash directly, whereas the Capella and Deneb forms reach it
// through their execution header.
inline LightClientHeaderShortLog shortLog(const LcHeader<LCF::Gloas>& h) {
  return {shortLog(h.beacon), beacon_chain::shortLog(h.execution_block_hash)};
}
template <class U>
requires FullLcUpdateShape<U>
auto shortLog(const U& u) {
  using H = decltype(shortLog(u.attested_header));
  // The flag here comes from the committee itself, while toMeta looks at the committee's branch.
  // Both headers are shortened to the same type H, taken from the attested header.
  return LightClientUpdateShortLog<H>{shortLog(u.attested_header), !isZero(u.next_sync_committee),
                                      shortLog(u.finalized_header), participantCount(u.sync_aggregate),
                                      u.signature_slot};
}

// ---- store rules ----

inline bool hasSupermajority(uint64_t n) { return n * 3 >= 2 * SYNC_COMMITTEE_SIZE; }

// Selects the steps that deal with the next committee. For finality and optimistic updates those
// steps are compiled out, so one template serves every update form.
template <class U>
concept FullLcUpdate = requires(const U& u) {
  u.next_sync_committee;
};
template <class U>
concept WithFinality = requires(const U& u) {
  u.finality_branch;
};

// Trust flows in a chain: the caller's root vouches for the beacon header, the header's state_root
// vouches for the committee through the branch, and only then is a store built. A break at any
// link returns Invalid and no store.
template <LCF K>
results::Result<LcStore<K>, LightClientVerifierError> initialize_light_client_store(const Eth2Digest& trustedBlockRoot,
                                                                                    const LcBootstrap<K>& bootstrap,
                                                                                    const RuntimeConfig& cfg) {
  using E = LightClientVerifierError;
  if (!is_valid_light_client_header(bootstrap.header, cfg)) return results::err(E::Invalid);
  if (ssz_serialization::hashTreeRoot(bootstrap.header.beacon) != trustedBlockRoot) return results::err(E::Invalid);
  auto g = lcStateGindicesAtSlot(cfg, bootstrap.header.beacon.slot);
  if (!g) return results::err(E::Invalid);
  if (!is_valid_normalized_merkle_branch(ssz_serialization::hashTreeRoot(bootstrap.current_sync_committee),
                                         bootstrap.current_sync_committee_branch, g->currentSyncCommittee,
                                         bootstrap.header.beacon.state_root))
    return results::err(E::Invalid);
  // The next committee is not set here. Until an update supplies it, validation accepts only
  // signatures from the bootstrap header's own period.
  LcStore<K> store;
  store.finalized_header = bootstrap.header;
  store.optimistic_header = bootstrap.header;
  store.current_sync_committee = bootstrap.current_sync_committee;
  return results::ok(std::move(store));
}

// Reads the store without changing it. The slot and relevance checks run before the Merkle proofs,
// and the signature check comes last, so an update that is stale or malformed is refused before
// the costly work.
template <LCF K, class U>
LcResult validate_light_client_update(const LcStore<K>& store, const U& update, Slot currentSlot,
                                      const RuntimeConfig& cfg, const Eth2Digest& genesisValidatorsRoot) {
  using E = LightClientVerifierError;
  const uint64_t n = participantCount(update.sync_aggregate);
  if (n == 0) return results::err(E::Invalid);
  if (!is_valid_light_client_header(update.attested_header, cfg)) return results::err(E::Invalid);
  const Slot A = update.attested_header.beacon.slot;
  if constexpr (WithFinality<U>) {
    if (A < update.finalized_header.beacon.slot) return results::err(E::Invalid);
  }
  const Slot S = update.signature_slot;
  // Together with the checks around it this fixes the order finalized <= attested < signature <=
  // current slot, on which the period rules below rely.
  if (S <= A) return results::err(E::Invalid);
  if (currentSlot < S) return results::err(E::UnviableFork);

  const Slot storeSlot = store.finalized_header.beacon.slot;
  const SyncCommitteePeriod P = syncCommitteePeriod(storeSlot);
  const SyncCommitteePeriod sigPeriod = syncCommitteePeriod(S);
  const bool nextKnown = !isZero(store.next_sync_committee);
  // Comparing before subtracting keeps the unsigned difference from wrapping when the signature is
  // from an earlier period.
  const bool nextPeriod = sigPeriod > P && sigPeriod - P == 1;
  // The signing committee must be one the store holds. With the store in period 10, a signature
  // from period 10 passes; one from period 11 passes only when the next committee is known; one
  // from period 12 gives MissingParent.
  if (nextKnown ? !(sigPeriod == P || nextPeriod) : sigPeriod != P) return results::err(E::MissingParent);

  bool isSyncCommitteeUpdate = false;
  if constexpr (FullLcUpdate<U>) isSyncCommitteeUpdate = !isZeroBranch(update.next_sync_committee_branch);
  const SyncCommitteePeriod attestedPeriod = syncCommitteePeriod(A);
  // An attested header no newer than the finalized one is still useful in one case: the next
  // committee is unknown and this update supplies it for the store's own period. Anything else
  // that old is a Duplicate.
  if (A <= storeSlot) {
    bool relevant = false;
    if constexpr (FullLcUpdate<U>) relevant = !nextKnown && isSyncCommitteeUpdate && attestedPeriod == P;
    if (!relevant) return results::err(E::Duplicate);
  }

  auto g = lcStateGindicesAtSlot(cfg, A);
  if (!g) return results::err(E::Invalid);
  const Eth2Digest& stateRoot = update.attested_header.beacon.state_root;
  if constexpr (WithFinality<U>) {
    using H = std::remove_cvref_t<decltype(update.finalized_header)>;
    // A zero branch claims no finality, so a filled-in finalized header beside it would be
    // unproved data and is refused.
    if (isZeroBranch(update.finality_branch)) {
      if (!(update.finalized_header == H{})) return results::err(E::Invalid);
    } else {
      // With a non-zero branch but an empty finalized header, the leaf stays the default digest
      // instead of the hash of an empty header, and the branch must prove that digest.
      Eth2Digest finalizedRoot;
      if (!(update.finalized_header == H{})) {
        if (!is_valid_light_client_header(update.finalized_header, cfg)) return results::err(E::Invalid);
        finalizedRoot = ssz_serialization::hashTreeRoot(update.finalized_header.beacon);
      }
      if (!is_valid_normalized_merkle_branch(finalizedRoot, update.finality_branch, g->finalizedRoot, stateRoot))
        return results::err(E::Invalid);
    }
  }
  if constexpr (FullLcUpdate<U>) {
    if (!isSyncCommitteeUpdate) {
      if (!isZero(update.next_sync_committee)) return results::err(E::Invalid);
    } else {
      // Within the store's period there can be just one next committee. A different one from the
      // known one points to another fork, so it is reported as UnviableFork before its proof is
      // even tried.
      if (attestedPeriod == P && nextKnown && !(update.next_sync_committee == store.next_sync_committee))
        return results::err(E::UnviableFork);
      if (!is_valid_normalized_merkle_branch(ssz_serialization::hashTreeRoot(update.next_sync_committee),
                                             update.next_sync_committee_branch, g->nextSyncCommittee, stateRoot))
        return results::err(E::Invalid);
    }
  }

  // The else case is safe to take because the period check above let through only period P, or P +
  // 1 with a known next committee.
  const SyncCommittee& committee = sigPeriod == P ? store.current_sync_committee : store.next_sync_committee;
  const Eth2Digest signingRoot = syncCommitteeSigningRoot(cfg, genesisValidatorsRoot, update.attested_header.beacon, S);
  if (!blsFastAggregateVerify(committee.pubkeys.data, committee.aggregate_pubkey,
                              update.sync_aggregate.sync_committee_bits.bytes, signingRoot.data,
                              update.sync_aggregate.sync_committee_signature))
    return results::err(E::UnviableFork);
  return results::ok();
}

// The update in full-update form: what a finality or optimistic update does
// not carry stays zero.
template <LCF K, class U>
LcUpdate<K> toFullUpdate(const U& u) {
  if constexpr (std::is_same_v<U, LcUpdate<K>>) {
    return u;
  } else {
    LcUpdate<K> out;
    out.attested_header = u.attested_header;
    if constexpr (WithFinality<U>) {
      out.finalized_header = u.finalized_header;
      out.finality_branch = u.finality_branch;
    }
    out.sync_aggregate = u.sync_aggregate;
    out.signature_slot = u.signature_slot;
    return out;
  }
}

// Applies an update's committees and finalized header; true when the store
// changed.
template <LCF K, class U>
bool apply_light_client_update(LcStore<K>& store, const U& update) {
  // Either fills in a missing next committee or, when the finalized header enters the following
  // period, rotates the committees. The finalized header then moves forward in a separate step, so
  // an update can change committees without moving it.
  const SyncCommitteePeriod P = syncCommitteePeriod(store.finalized_header.beacon.slot);
  const SyncCommitteePeriod fp = syncCommitteePeriod(update.finalized_header.beacon.slot);
  bool changed = false;
  if (isZero(store.next_sync_committee)) {
    // Without a known next committee the store cannot rotate. Taking a finalized header from a
    // later period here would leave current_sync_committee belonging to the wrong period.
    SVP_ASSERT(fp == P, "apply_light_client_update: finalized period differs from the store period");
    if constexpr (FullLcUpdate<U>) {
      store.next_sync_committee = update.next_sync_committee;
      changed = !isZero(store.next_sync_committee);
    }
  } else if (fp > P && fp - P == 1) {
    // The old next committee must be copied to current before it is overwritten. An update without
    // a committee leaves next at zero, which puts the store back in the "not known" state.
    store.current_sync_committee = store.next_sync_committee;
    if constexpr (FullLcUpdate<U>) store.next_sync_committee = update.next_sync_committee;
    else store.next_sync_committee = SyncCommittee{};
    // The participation counters rotate with the committees, so the threshold for optimistic
    // headers still remembers the period just left.
    store.previous_max_active_participants = store.current_max_active_participants;
    store.current_max_active_participants = 0;
    changed = true;
  }
  if (update.finalized_header.beacon.slot > store.finalized_header.beacon.slot) {
    store.finalized_header = update.finalized_header;
    changed = true;
    // The optimistic header may not fall behind the finalized one, so it is pulled up when
    // finality overtakes it.
    if (store.optimistic_header.beacon.slot < store.finalized_header.beacon.slot)
      store.optimistic_header = store.finalized_header;
  }
  return changed;
}

template <LCF K, class U>
LcResult process_light_client_update(LcStore<K>& store, const U& update, Slot currentSlot, const RuntimeConfig& cfg,
                                     const Eth2Digest& genesisValidatorsRoot) {
  auto v = validate_light_client_update<K>(store, update, currentSlot, cfg, genesisValidatorsRoot);
  if (!v) return v;
  bool progress = false;
  const auto meta = toMeta(update);
  // Every valid update competes for this slot, including ones with few signers, because a forced
  // update may later have nothing better to use.
  if (!store.best_valid_update || is_better_data(meta, toMeta(*store.best_valid_update))) {
    store.best_valid_update = toFullUpdate<K>(update);
    progress = true;
  }
  const uint64_t n = meta.num_active_participants;
  store.current_max_active_participants = std::max(store.current_max_active_participants, n);
  // More than half of the highest participation seen in the two tracked periods is needed. With a
  // previous maximum of 400 and a current one of 300 the threshold is 200, so 201 signers pass and
  // 200 do not. The current maximum already includes this update.
  const uint64_t safetyThreshold =
      std::max(store.previous_max_active_participants, store.current_max_active_participants) / 2;
  if (n > safetyThreshold && meta.attested_slot > store.optimistic_header.beacon.slot) {
    store.optimistic_header = update.attested_header;
    progress = true;
  }
  if constexpr (WithFinality<U>) {
    bool apply = false;
    // Two thirds of the committee are needed: for a size of 512, 342 signers pass (1026 >= 1024)
    // and 341 do not (1023).
    if (hasSupermajority(n)) {
      if (meta.finalized_slot > store.finalized_header.beacon.slot) {
        apply = true;
      } else if constexpr (FullLcUpdate<U>) {
        // Even without a newer finalized slot, an update is applied when it supplies the missing
        // next committee and its finalized and attested headers lie in the same period.
        apply = isZero(store.next_sync_committee) && meta.has_sync_committee && meta.has_finality &&
                syncCommitteePeriod(meta.finalized_slot) == syncCommitteePeriod(meta.attested_slot);
      }
    }
    if (apply) {
      if (apply_light_client_update<K>(store, update)) progress = true;
      // The remembered candidate was ranked against the store as it was before, so it is dropped
      // whenever an update is applied, even if applying changed nothing.
      store.best_valid_update.reset();
    }
  }
  if (!progress) return results::err(LightClientVerifierError::Duplicate);
  return results::ok();
}

// One whole sync committee period, counted in slots.
inline constexpr uint64_t UPDATE_TIMEOUT = SLOTS_PER_EPOCH * EPOCHS_PER_SYNC_COMMITTEE_PERIOD;

enum class ForceUpdateOutcome : uint8_t { NotApplied, AppliedWithoutSupermajority, AppliedWithoutFinality };

// Meant for a store whose finalized header has stood still for more than UPDATE_TIMEOUT slots;
// exactly that many is not enough. Either way out past that check clears the candidate.
template <LCF K>
ForceUpdateOutcome process_light_client_store_force_update(LcStore<K>& store, Slot currentSlot) {
  if (!store.best_valid_update) return ForceUpdateOutcome::NotApplied;
  const Slot fin = store.finalized_header.beacon.slot;
  // A timeout past the last slot is never reached.
  if (fin > FAR_FUTURE_SLOT - UPDATE_TIMEOUT || currentSlot <= fin + UPDATE_TIMEOUT)
    return ForceUpdateOutcome::NotApplied;
  auto& best = *store.best_valid_update;
  // If the candidate does not advance finality, its attested header is treated as finalized so
  // that the store can move on. This edits the stored candidate in place, which is harmless to
  // later calls because it is reset below.
  if (best.finalized_header.beacon.slot <= fin) best.finalized_header = best.attested_header;
  const bool progressed = apply_light_client_update<K>(store, best);
  auto outcome = ForceUpdateOutcome::NotApplied;
  if (progressed) {
    // The participant count has to be read before the reset, since best refers into the optional.
    // With a supermajority, what the update lacked was finality; otherwise it lacked signers.
    outcome = hasSupermajority(participantCount(best.sync_aggregate)) ? ForceUpdateOutcome::AppliedWithoutFinality
                                                                      : ForceUpdateOutcome::AppliedWithoutSupermajority;
  }
  store.best_valid_update.reset();
  return outcome;
}

}  // namespace beacon_chain
