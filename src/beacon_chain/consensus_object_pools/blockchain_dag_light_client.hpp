#pragma once
// The chain DAG's light-client data: the store embedded in the DAG (its
// settings, the light-client data database and the cache), the bootstrap
// of a finalized block, and the best update of a sync-committee period.
//
// Everything is synchronous, on the thread that owns the DAG. Absence is an
// ordinary result (the empty forked object). A miss of data the DAG must
// hold is logged at error level under "chaindag_lc" and, with
// strictVerification among the DAG's update flags, ends the process.
// The database is a write-through cache: committees, branches, headers and
// best updates computed here are stored for the next request.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "beacon_chain/beacon_chain_db_light_client.hpp"
#include "beacon_chain/spec/block_id.hpp"
#include "beacon_chain/spec/datatypes/phase0.hpp"
#include "beacon_chain/spec/forks_light_client.hpp"
#include "results/results.hpp"
#include "utils/lru_cache.hpp"

namespace beacon_chain {

struct ChainDAGRef;
struct ForkedHashedBeaconState;
struct ForkedTrustedSignedBeaconBlock;

// How light-client data gets into the store; only on-demand changes what
// this module does (it computes missing branches and best updates).
enum class LightClientDataImportMode : uint8_t { None = 0, OnlyNew = 1, Full = 2, OnDemand = 3 };
// "none", "only-new", "full", "on-demand".
std::string_view toString(LightClientDataImportMode m);

struct CachedLightClientData {
  std::shared_ptr<Checkpoint> finalized_checkpoint;
  std::shared_ptr<ForkedLightClientUpdate> current_period_best_update;
  Slot latest_signature_slot = 0;
  std::vector<Eth2Digest> union_roots;
};

struct BlockIdHash {
  size_t operator()(const BlockId& b) const noexcept;
};
inline uint64_t hashOf(const BlockId& b) noexcept { return BlockIdHash{}(b); }

// Capacities of the recent-data caches: a few periods' worth of headers
// and aggregates around the head.
inline constexpr int64_t lcRecentCacheCapacity = 64;

// What an on-demand best-update computation of a period depended on
// beyond the finalized chain itself; the same inputs give the same update.
struct ComputedPeriodWindow {
  Slot lowSlot = 0, highSlot = 0, tailSlot = 0, backfillSlot = 0;
  bool operator==(const ComputedPeriodWindow&) const = default;
};

struct LightClientDataCache {
  std::unordered_map<BlockId, CachedLightClientData, BlockIdHash> data;
  ForkedLightClientFinalityUpdate latest;
  // Only grows: light-client data at and before a slot whose DAG data
  // failed to load is given up.
  Slot tailSlot = 0;
  utils::LruCache<BlockId, ForkedLightClientHeader> recentHeaders{lcRecentCacheCapacity};
  utils::LruCache<BlockId, SyncAggregate> recentSyncAggregates{lcRecentCacheCapacity};
  // Periods whose best update was computed on demand without a miss, with
  // the window of that run: a request for the same window is answered from
  // the database without searching the chain again. At most one entry per
  // period up to the head's.
  std::unordered_map<SyncCommitteePeriod, ComputedPeriodWindow> computedPeriods;
};

using LightClientFinalityUpdateCallback = std::function<void(const ForkedLightClientFinalityUpdate&)>;
using LightClientOptimisticUpdateCallback = std::function<void(const ForkedLightClientOptimisticUpdate&)>;

// Whoever creates the DAG sets the settings and `db`; a store that serves
// must have `db` set.
struct LightClientDataStore {
  LightClientDataCache cache;
  std::shared_ptr<LightClientDataDB> db;
  bool serve = false;
  LightClientDataImportMode importMode = LightClientDataImportMode::None;
  bool importBackfill = false;
  uint64_t maxPeriods = 0;
  LightClientFinalityUpdateCallback onLightClientFinalityUpdate;
  LightClientOptimisticUpdateCallback onLightClientOptimisticUpdate;
};

// ---- DAG queries of the light-client data ----

// The earliest slot for which light-client data is served: the start of
// the maxPeriods periods ending with the head's, never before Altair.
Slot targetLightClientTailSlot(const ChainDAGRef& dag);
// Whether the database holds the committee branch of the slot; true
// before Altair, where there is nothing to prove.
bool hasCurrentSyncCommitteeBranch(ChainDAGRef& dag, Slot slot);
// getBlockIdAtSlot; a miss is logged (and asserted) as an inconsistency.
results::Opt<BlockSlotId> getExistingBlockIdAtSlot(ChainDAGRef& dag, Slot slot);
// The current sync committee of the period, by replaying `tmpState` (scratch)
// to the period's first block at or after max(tail, Altair).
results::Opt<SyncCommittee> currentSyncCommitteeForPeriod(ChainDAGRef& dag, ForkedHashedBeaconState& tmpState,
                                                          SyncCommitteePeriod period);
results::Opt<SyncCommittee> existingCurrentSyncCommitteeForPeriod(ChainDAGRef& dag, ForkedHashedBeaconState& tmpState,
                                                                  SyncCommitteePeriod period);
// By root: the in-memory block first, then the database.
results::Opt<BlockId> getBlockId(ChainDAGRef& dag, const Eth2Digest& blockRoot);
results::Opt<ForkedTrustedSignedBeaconBlock> getForkedBlock(ChainDAGRef& dag, const Eth2Digest& blockRoot);
bool isCanonical(const ChainDAGRef& dag, const BlockId& bid);
bool isFinalized(const ChainDAGRef& dag, const BlockId& bid);

// The light-client header of a block in its own fork's format, raised to
// `kind` (a later format); kind None for a phase0 block.
ForkedLightClientHeader toLightClientHeader(const ForkedTrustedSignedBeaconBlock& blck, LightClientDataFork kind,
                                            const RuntimeConfig& cfg);

// A light-client object as served: its fork (None: nothing to serve), the
// slot whose epoch gives its context bytes, and its SSZ encoding (bytes()).
struct EncodedLightClientObject {
  LightClientDataFork kind = LightClientDataFork::None;
  Slot contextSlot = 0;
  std::vector<uint8_t> ssz;
  // When set, the encoding instead of ssz: shared with the store's cache.
  std::shared_ptr<const StoredBytes> shared;
  std::span<const uint8_t> bytes() const { return shared ? std::span<const uint8_t>(shared->bytes) : ssz; }
  // Nothing produced yet: producing it needs a state replay, which the
  // caller did not allow.
  bool replayNeeded = false;
};

// ---- bootstrap ----

// The bootstrap of a finalized block, empty when there is none to serve; the
// header of a produced one is stored so the next request is answered from it.
// Assembled from the stored committee and branch bytes as they are. Without
// `mayReplay` it stops before replaying a state (replayNeeded), so that the
// work can be paid for first. A replay that failed gives up the light-client
// data at its slot and before (cache.tailSlot): it is not tried again.
template <LightClientDataFork K>
EncodedLightClientObject getEncodedLightClientBootstrap(ChainDAGRef& dag, const LcHeader<K>& header,
                                                        bool mayReplay = true);
EncodedLightClientObject getEncodedLightClientBootstrap(ChainDAGRef& dag, const Eth2Digest& blockRoot,
                                                        bool mayReplay = true);
// The same, decoded.
template <LightClientDataFork K>
ForkedLightClientBootstrap getLightClientBootstrap(ChainDAGRef& dag, const LcHeader<K>& header);
ForkedLightClientBootstrap getLightClientBootstrap(ChainDAGRef& dag, const Eth2Digest& blockRoot);

// ---- best update per period ----

struct MaxParticipantsResult {
  results::Opt<BlockId> bid;
  bool ok = true;
};

// The parent of a block: the in-memory link above the finalized head, the
// canonical block before it below.
results::Opt<BlockId> parent(const ChainDAGRef& dag, const BlockId& bid);
results::Opt<BlockId> existingParent(ChainDAGRef& dag, const BlockId& bid);
results::Opt<ForkedTrustedSignedBeaconBlock> getExistingForkedBlock(ChainDAGRef& dag, const BlockId& bid);
// Gives up light-client data at and before the slot.
void handleUnexpectedLightClientError(ChainDAGRef& dag, Slot slot);
// The block with the most sync participants (ties: the earliest) among the
// chain of highBid whose parent is at or after lowSlot.
MaxParticipantsResult maxParticipantsBlock(ChainDAGRef& dag, const BlockId& highBid, Slot lowSlot);
// Computes and stores the best update of the period; false when DAG data
// failed to load on the way (what was stored then stays stored).
bool initLightClientUpdateForPeriod(ChainDAGRef& dag, SyncCommitteePeriod period);
// The stored best update with at least one participant, else empty; in
// on-demand mode a finalized period is computed first (once per window).
ForkedLightClientUpdate getLightClientUpdateForPeriod(ChainDAGRef& dag, SyncCommitteePeriod period);
// The same update as stored: onUpdate gets its fork, its attested slot and
// its SSZ bytes in place (valid only during the call). False when there is
// none to serve.
bool withLightClientUpdateForPeriod(
    ChainDAGRef& dag, SyncCommitteePeriod period,
    const std::function<void(LightClientDataFork, Slot, std::span<const uint8_t>)>& onUpdate);
// The same for the periods in [first, onePast), in increasing order, read in
// one transaction; periods with none to serve are left out.
void withLightClientUpdatesForPeriods(
    ChainDAGRef& dag, SyncCommitteePeriod first, SyncCommitteePeriod onePast,
    const std::function<void(SyncCommitteePeriod, LightClientDataFork, Slot, std::span<const uint8_t>)>& onUpdate);

}  // namespace beacon_chain
