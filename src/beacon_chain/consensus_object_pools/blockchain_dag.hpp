#pragma once
// The chain DAG: the node's view of the beacon chain. The blocks after the
// finalized one live in memory as BlockRef nodes linked to their parents;
// the finalized history is reached through the beacon database, then the
// era files. Three working states, the network configuration and its fork
// digests complete the record.
//
// Everything here runs synchronously on the event-loop thread and takes no
// locks. Missing data is an empty result; a failing store ends the process
// with the database's message.

#include <memory>
#include <unordered_set>
#include <variant>

#include "beacon_chain/beacon_chain_db.hpp"
#include "beacon_chain/consensus_object_pools/block_pools_types.hpp"
#include "beacon_chain/consensus_object_pools/blockchain_dag_light_client.hpp"
#include "beacon_chain/era_db.hpp"
#include "beacon_chain/spec/block_id.hpp"
#include "beacon_chain/spec/forks.hpp"
#include "beacon_chain/spec/state_cache.hpp"
#include "beacon_chain/spec/state_transition.hpp"
#include "metrics/collectors.hpp"
#include "results/results.hpp"

namespace beacon_chain {

enum class OptimisticStatus : uint8_t { notValidated, valid, invalidated, notValidatedMissing };
std::string_view toString(OptimisticStatus s);

struct BlockRef {
  BlockId bid;
  results::Opt<Eth2Digest> executionBlockHash;
  results::Opt<Eth2Digest> executionParentHash;
  OptimisticStatus optimisticStatus = OptimisticStatus::notValidated;
  std::shared_ptr<BlockRef> parent;  // null at the oldest block held in memory
};
using BlockRefPtr = std::shared_ptr<BlockRef>;

// An in-memory block seen at a slot (the finalized head).
struct BlockSlot {
  BlockRefPtr blck;
  Slot slot = 0;
};

// The set of in-memory blocks keyed by their own root: the hash is the
// root's first 8 bytes, so no second copy of each root is kept.
struct KeyedBlockRef {
  BlockRefPtr data;
};
struct KeyedBlockRefHash {
  using is_transparent = void;
  size_t operator()(const Eth2Digest& root) const;
  size_t operator()(const KeyedBlockRef& k) const { return (*this)(k.data->bid.root); }
};
struct KeyedBlockRefEq {
  using is_transparent = void;
  static const Eth2Digest& rootOf(const KeyedBlockRef& k) { return k.data->bid.root; }
  static const Eth2Digest& rootOf(const Eth2Digest& r) { return r; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return rootOf(a) == rootOf(b);
  }
};
using ForkBlocks = std::unordered_set<KeyedBlockRef, KeyedBlockRefHash, KeyedBlockRefEq>;

// A stored block of whichever fork its slot falls in; the variant's index
// is the fork's ordinal (electra and fulu share one type).
struct ForkedTrustedSignedBeaconBlock {
  std::variant<BlockOf<ConsensusFork::phase0>, BlockOf<ConsensusFork::altair>, BlockOf<ConsensusFork::bellatrix>,
               BlockOf<ConsensusFork::capella>, BlockOf<ConsensusFork::deneb>, BlockOf<ConsensusFork::electra>,
               BlockOf<ConsensusFork::fulu>, BlockOf<ConsensusFork::gloas>, BlockOf<ConsensusFork::heze>>
      blocks;
  ConsensusFork kind() const { return ConsensusFork(blocks.index()); }
  template <ConsensusFork F>
  static ForkedTrustedSignedBeaconBlock init(BlockOf<F>&& b) {
    ForkedTrustedSignedBeaconBlock out;
    out.blocks.template emplace<size_t(F)>(std::move(b));
    return out;
  }
  template <ConsensusFork F>
  const BlockOf<F>& get() const {
    return std::get<size_t(F)>(blocks);
  }
};
template <class Fn>
decltype(auto) withBlck(const ForkedTrustedSignedBeaconBlock& b, Fn&& fn) {
  return std::visit(std::forward<Fn>(fn), b.blocks);
}

// The record is large (three whole states inline): create it on the heap
// and hand it around by reference.
struct ChainDAGRef {
  BeaconChainDB* db = nullptr;
  EraDB era;
  ForkBlocks forkBlocks;
  results::Opt<BlockId> genesis;
  BlockId tail;
  BlockRefPtr head;
  BeaconBlockSummary backfill;
  std::vector<Eth2Digest> frontfillBlocks;  // by slot; all zero for a slot without a block
  BlockSlot finalizedHead;
  ForkedHashedBeaconState headState;
  ForkedHashedBeaconState epochRefState;
  ForkedHashedBeaconState clearanceState;
  UpdateFlags updateFlags{};
  RuntimeConfig cfg;
  LRUCache<8, CachedParticipatingBalances> participatingBalances;
  LRUCache<16, ShufflingRef> shufflingRefs;
  LRUCache<32, EpochRef> epochRefs;
  std::shared_ptr<const ForkDigests> forkDigests;
  SyncCommitteeCache headSyncCommittees;
  LightClientDataStore lcDataStore;

  ChainDAGRef() = default;
  ChainDAGRef(const ChainDAGRef&) = delete;
  ChainDAGRef& operator=(const ChainDAGRef&) = delete;
};

// ---- block access ----

// "slot@parentroot", the backfill summary in log lines.
std::string shortLog(const BeaconBlockSummary& s);

// The historical roots and summaries of the head state, which place era files.
EraHistoricalRoots headHistoricalRoots(const ChainDAGRef& dag);
EraHistoricalSummaries headHistoricalSummaries(const ChainDAGRef& dag);

// The block of fork F for `bid`: the database first, then the era file of
// its slot. Era blocks are checked against bid.root; one with another root
// counts as missing.
template <ConsensusFork F>
results::Opt<BlockOf<F>> getBlock(ChainDAGRef& dag, const BlockId& bid) {
  if (auto b = getBlock<F>(*dag.db, bid.root)) return b;
  auto e = getBlock<F>(dag.era, headHistoricalRoots(dag), headHistoricalSummaries(dag), bid.slot, bid.root);
  if (!e) return results::none();
  return results::ok(std::move(e.value()));
}

// The block for `bid` in the fork its slot's epoch is scheduled at.
results::Opt<ForkedTrustedSignedBeaconBlock> getForkedBlock(ChainDAGRef& dag, const BlockId& bid);
// The block stored under `root` in the database, newest fork first
// (gloas down to phase0; neither the heze table nor the era files).
results::Opt<ForkedTrustedSignedBeaconBlock> getForkedBlock(BeaconChainDB& db, const Eth2Digest& root);

// The in-memory block of that root, or null.
BlockRefPtr getBlockRef(const ChainDAGRef& dag, const Eth2Digest& root);

// The id of the block stored under `root`, from its summary; a block
// stored without one gets its summary written here.
results::Opt<BlockId> getBlockId(BeaconChainDB& db, const Eth2Digest& root);

// The context bytes of a response about an object of that epoch.
ForkDigest forkDigestAtEpoch(const ChainDAGRef& dag, Epoch epoch);

// The restore of a state whose load from the database failed half way:
// the head state, or the clearance state when the head state itself was loaded.
Rollback getStateByParentRollback(ChainDAGRef& dag, ForkedHashedBeaconState& target);

// ---- block ids at slots ----

// The block current at `slot` according to the state's block_roots window.
template <class S>
results::Opt<BlockSlotId> getBlockIdAtSlot(const HashedBeaconState<S>& state, Slot slot);
results::Opt<BlockSlotId> getBlockIdAtSlot(const ForkedHashedBeaconState& state, Slot slot);
// The canonical block at or before `slot`.
results::Opt<BlockSlotId> getBlockIdAtSlot(const ChainDAGRef& dag, Slot slot);
// `slot` on the chain of `bid`: present when bid is known and, on the
// finalized side, canonical.
results::Opt<BlockSlotId> atSlot(const ChainDAGRef& dag, const BlockId& bid, Slot slot);
// One state transition back.
results::Opt<BlockSlotId> parentOrSlot(const ChainDAGRef& dag, const BlockSlotId& bsi);
// The newest block at or before `slot` on the chain of `b`, or null.
BlockRefPtr ancestorAtSlot(BlockRefPtr b, Slot slot);

// ---- epoch caches ----

// The cached shuffling of `epoch` on the branch of `bid`; one found only
// in an EpochRef is kept in shufflingRefs when not before the finalized epoch.
results::Opt<ShufflingRef> findShufflingRef(ChainDAGRef& dag, const BlockId& bid, Epoch epoch);
results::Opt<EpochRef> findEpochRef(ChainDAGRef& dag, const BlockId& bid, Epoch epoch);
// Seeds `cache` for `epoch` (and the one before) from the DAG's caches;
// whatever is missing the state transition computes from the state.
void loadStateCache(ChainDAGRef& dag, StateCache& cache, const BlockId& bid, Epoch epoch);

// ---- state replay ----

// Brings `state` to `bsi` from the nearest usable state (its own, one of
// the DAG's three, or a stored one), re-applying stored blocks and empty
// slots. False when no starting state is within reach or a block fails;
// the state's content is then unspecified.
bool updateState(ChainDAGRef& dag, ForkedHashedBeaconState& state, const BlockSlotId& bsi, StateCache& cache,
                 UpdateFlags updateFlags);

// ---- metrics ----

// Registers the module's metrics; called once at program start.
void initChainDagMetrics();
struct ChainDagMetrics {
  std::vector<std::shared_ptr<metrics::Gauge>> gauges;
  std::shared_ptr<metrics::Counter> stateDataCacheHits, stateDataCacheMisses, stateRewinds, stateReplaySeconds;
};
const ChainDagMetrics& chainDagMetrics();

}  // namespace beacon_chain
