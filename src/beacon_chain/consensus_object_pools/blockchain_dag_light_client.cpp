/*
 * Derives light-client bootstraps and the best update of each sync committee period from the chain
 * DAG, and serves them from the light-client store. A request reads the store first; in on-demand
 * mode, what is absent is derived by replaying a copy of the head state to the block concerned,
 * stored, and then read back. Failed loads of DAG data are logged, end the process in strict mode,
 * and otherwise raise the store's cached tail slot, so that bootstraps at those slots are not
 * derived again. Targets and search windows follow the head, the finalized block and the DAG's
 * tail.
 */
#include "beacon_chain/consensus_object_pools/blockchain_dag_light_client.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"
#include "beacon_chain/consensus_object_pools/blockchain_dag_light_client_branches.hpp"
#include "beacon_chain/spec/lc_block_headers.hpp"
#include "orvane/time.hpp"
#include "ssz_serialization/batch_roots.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {

using results::none;
using results::ok;
using results::Opt;
namespace ssz = ssz_serialization;

std::string_view toString(LightClientDataImportMode m) {
  switch (m) {
    case LightClientDataImportMode::None: return "none";
    case LightClientDataImportMode::OnlyNew: return "only-new";
    case LightClientDataImportMode::Full: return "full";
    case LightClientDataImportMode::OnDemand: return "on-demand";
  }
  // Reached for a value outside the enumerators, which a cast can produce.
  return "none";
}

size_t BlockIdHash::operator()(const BlockId& b) const noexcept {
  uint64_t h;
  // The root is already a hash, so its first eight bytes are enough to spread entries. Copying
  // them avoids an unaligned read.
  std::memcpy(&h, b.root.data.data(), sizeof h);
  return static_cast<size_t>(utils::mix64(h ^ utils::mix64(b.slot)));
}

namespace {

constexpr Slot slotsPerPeriod = SLOTS_PER_EPOCH * EPOCHS_PER_SYNC_COMMITTEE_PERIOD;

constexpr Slot epochStartSlot(Epoch e) {
  // Held at FAR_FUTURE_SLOT instead of wrapping, so a fork epoch that is not scheduled compares as
  // later than real slots.
  return e < FAR_FUTURE_SLOT / SLOTS_PER_EPOCH ? e * SLOTS_PER_EPOCH : FAR_FUTURE_SLOT;
}
constexpr Slot periodStartSlot(SyncCommitteePeriod p) {
  return p < FAR_FUTURE_SLOT / slotsPerPeriod ? p * slotsPerPeriod : FAR_FUTURE_SLOT;
}

BranchFork branchForkAt(ConsensusFork f) {
  // Tested from the newest fork down, relying on the order of the enumerators; what is left, from
  // altair up to the fork before electra, shares the Altair table.
  if (f == ConsensusFork::phase0) return BranchFork::None;
  if (f >= ConsensusFork::gloas) return BranchFork::Gloas;
  if (f >= ConsensusFork::electra) return BranchFork::Electra;
  return BranchFork::Altair;
}

// The branch table a header format reads.
constexpr BranchFork branchForkOfHeader(LCF k) {
  return k == LCF::Gloas ? BranchFork::Gloas : k == LCF::Electra ? BranchFork::Electra : BranchFork::Altair;
}

[[noreturn]] void unreachable() { results::raiseAssertionDefect("Unreachable"); }

// Misses of data the DAG must hold end the process in strict mode; the
// location names the check, as a test of the message expects.
void strictCheck(const ChainDAGRef& dag, int line, int column) {
  if (!dag.updateFlags.contains(UpdateFlag::strictVerification)) return;
  results::raiseAssertionDefect("beacon_chain/consensus_object_pools/blockchain_dag_light_client(" +
                                std::to_string(line) + ", " + std::to_string(column) +
                                ") `strictVerification notin dag.updateFlags` ");
}

// The first slot whose sync committee the DAG can derive: neither before
// its tail nor before Altair.
Slot committeeLowSlot(const ChainDAGRef& dag) {
  return std::max(dag.tail.slot, epochStartSlot(dag.cfg.ALTAIR_FORK_EPOCH));
}

// The slot whose state gives the period's current sync committee.
Slot committeeSlot(const ChainDAGRef& dag, SyncCommitteePeriod period) {
  // With 8192 slots per period, period 3 starts at slot 24576; if the tail is at slot 25000, the
  // state at 25000 is used, which still lies in the period and has the same current committee.
  return std::max(periodStartSlot(period), committeeLowSlot(dag));
}

std::string backfillLog(const ChainDAGRef& dag) { return shortLog(dag.backfill); }

void logStateFailed(ChainDAGRef& dag, const BlockSlotId& bsi) {
  SVP_ERROR("State failed to load unexpectedly", topics = "chaindag_lc", ("bsi", shortLog(bsi)),
            ("tail", dag.tail.slot), ("backfill", backfillLog(dag)));
  // The numbers here and in the other checks are fixed parts of the message, not positions in this
  // source, so they must stay when code moves.
  strictCheck(dag, 50, 7);
}

// Light-client data at the slot and before is given up, after DAG data
// failed to load there: what depends on it is not derived again.
void giveUpThrough(ChainDAGRef& dag, Slot slot) {
  Slot& tail = dag.lcDataStore.cache.tailSlot;
  // The tail moves up and not back: giving up slot 99 sets it to 100, and a later call for slot 50
  // changes nothing. FAR_FUTURE_SLOT is kept as it is, since adding one would wrap.
  if (slot >= tail) tail = slot == FAR_FUTURE_SLOT ? slot : slot + 1;
}

std::unique_ptr<ForkedHashedBeaconState> copyOfHeadState(const ChainDAGRef& dag) {
  // Replays overwrite the state they work on, so they get a copy and the DAG's head state stays as
  // it is. The copy is on the heap because a beacon state is large.
  return std::make_unique<ForkedHashedBeaconState>(dag.headState);
}

bool replayTo(ChainDAGRef& dag, ForkedHashedBeaconState& state, const BlockSlotId& bsi) {
  // A new cache for each replay keeps entries of one branch or epoch out of the next replay, which
  // may go to another block.
  StateCache cache;
  return updateState(dag, state, bsi, cache, dag.updateFlags);
}

template <BranchFork B>
bool hasBranch(LightClientDataDB& db, Slot slot) {
  return hasCurrentSyncCommitteeBranch<B>(db, slot);
}

}  // namespace

// ---- DAG queries ----

Slot targetLightClientTailSlot(const ChainDAGRef& dag) {
  const uint64_t maxPeriods = dag.lcDataStore.maxPeriods;
  const SyncCommitteePeriod headPeriod = syncCommitteePeriod(dag.head->bid.slot);
  // Taking the maximum before subtracting keeps the result from wrapping. With the head in period
  // 10 and maxPeriods 4 it is 11 - 4 = 7, so periods 7 to 10 are kept; with the head in period 2
  // and maxPeriods 5 it is 5 - 5 = 0.
  const SyncCommitteePeriod earliest = std::max<uint64_t>(headPeriod + 1, maxPeriods) - maxPeriods;
  return std::max(epochStartSlot(dag.cfg.ALTAIR_FORK_EPOCH), periodStartSlot(earliest));
}

bool hasCurrentSyncCommitteeBranch(ChainDAGRef& dag, Slot slot) {
  LightClientDataDB& db = *dag.lcDataStore.db;
  switch (branchForkAt(consensusForkAtEpoch(dag.cfg, epochOf(slot)))) {
    // Before Altair there is no committee and so no branch to look for. True tells the caller that
    // nothing has to be derived.
    case BranchFork::None: return true;
    case BranchFork::Altair: return hasBranch<BranchFork::Altair>(db, slot);
    case BranchFork::Electra: return hasBranch<BranchFork::Electra>(db, slot);
    case BranchFork::Gloas: return hasBranch<BranchFork::Gloas>(db, slot);
  }
  return false;
}

Opt<BlockSlotId> getExistingBlockIdAtSlot(ChainDAGRef& dag, Slot slot) {
  // For slots where the DAG is expected to hold a block: an empty result is logged as an error and
  // ends the process in strict mode. Callers must still handle it in the other modes.
  Opt<BlockSlotId> bsi = getBlockIdAtSlot(dag, slot);
  if (!bsi) {
    SVP_ERROR("Block failed to load unexpectedly", topics = "chaindag_lc", ("slot", slot), ("tail", dag.tail.slot),
              ("backfill", backfillLog(dag)));
    strictCheck(dag, 59, 5);
  }
  return bsi;
}

Opt<SyncCommittee> currentSyncCommitteeForPeriod(ChainDAGRef& dag, ForkedHashedBeaconState& tmpState,
                                                 SyncCommitteePeriod period) {
  // The period that holds the low slot is still allowed, even if its first slot lies before it;
  // committeeSlot then picks the low slot.
  if (period < syncCommitteePeriod(committeeLowSlot(dag))) return none();
  const Opt<BlockSlotId> bsi = getBlockIdAtSlot(dag, committeeSlot(dag, period));
  if (!bsi) return none();
  // On success tmpState is left at the period's slot, so a caller that reuses it must replay it to
  // the place it needs.
  if (!replayTo(dag, tmpState, bsi.value())) return none();
  return withState(tmpState, [](const auto& h) -> Opt<SyncCommittee> {
    // A phase0 state has no such field, which gives an empty result instead of a compile error.
    if constexpr (requires { h.data.current_sync_committee; }) return ok(h.data.current_sync_committee);
    else return none();
  });
}

Opt<SyncCommittee> existingCurrentSyncCommitteeForPeriod(ChainDAGRef& dag, ForkedHashedBeaconState& tmpState,
                                                         SyncCommitteePeriod period) {
  Opt<SyncCommittee> c = currentSyncCommitteeForPeriod(dag, tmpState, period);
  if (!c) {
    SVP_ERROR("Current sync committee failed to load unexpectedly", topics = "chaindag_lc", ("period", period),
              ("tail", dag.tail.slot), ("backfill", backfillLog(dag)));
    strictCheck(dag, 90, 5);
  }
  return c;
}

Opt<BlockId> getBlockId(ChainDAGRef& dag, const Eth2Digest& blockRoot) {
  // Blocks that the DAG holds in memory are found without touching the database; others, such as
  // old finalized ones, are looked up there by root.
  if (BlockRefPtr r = getBlockRef(dag, blockRoot)) return ok(r->bid);
  return getBlockId(*dag.db, blockRoot);
}

Opt<ForkedTrustedSignedBeaconBlock> getForkedBlock(ChainDAGRef& dag, const Eth2Digest& blockRoot) {
  if (const Opt<BlockId> bid = getBlockId(dag, blockRoot)) return getForkedBlock(dag, bid.value());
  // Without a block id the database is still asked by root, so a block can be returned that the
  // DAG cannot place in its chain. Callers that need a canonical block must check that themselves.
  return getForkedBlock(*dag.db, blockRoot);
}

bool isCanonical(const ChainDAGRef& dag, const BlockId& bid) {
  const Opt<BlockSlotId> bsi = getBlockIdAtSlot(dag, bid.slot);
  // When the slot is empty the lookup gives an earlier block, so the whole id is compared and not
  // just whether something was found.
  return bsi && bsi.value().bid == bid;
}

bool isFinalized(const ChainDAGRef& dag, const BlockId& bid) {
  return isCanonical(dag, bid) && bid.slot <= dag.finalizedHead.slot;
}

ForkedLightClientHeader toLightClientHeader(const ForkedTrustedSignedBeaconBlock& blck, LCF kind,
                                            const RuntimeConfig& cfg) {
  using enum ConsensusFork;
  // The header is first built in the format of the block's own fork and then, if another format is
  // asked for, migrated to it. Bellatrix blocks use the Altair format and fulu blocks the Electra
  // one.
  ForkedLightClientHeader own;
  switch (blck.kind()) {
    // Returns before the migration below, since a phase0 block gives an empty header with nothing
    // to migrate.
    case phase0: return own;
    case altair:
      own = ForkedLightClientHeader::of<LCF::Altair>(
          toLightClientHeaderWithoutExecution<LcHeader<LCF::Altair>>(blck.get<altair>()));
      break;
    case bellatrix:
      own = ForkedLightClientHeader::of<LCF::Altair>(
          toLightClientHeaderWithoutExecution<LcHeader<LCF::Altair>>(blck.get<bellatrix>()));
      break;
    case capella:
      own = ForkedLightClientHeader::of<LCF::Capella>(toCapellaLightClientHeader(blck.get<capella>()));
      break;
    case deneb: own = ForkedLightClientHeader::of<LCF::Deneb>(toDenebLightClientHeader(blck.get<deneb>())); break;
    case electra:
      own = ForkedLightClientHeader::of<LCF::Electra>(toElectraLightClientHeader(blck.get<electra>()));
      break;
    case fulu: own = ForkedLightClientHeader::of<LCF::Electra>(toElectraLightClientHeader(blck.get<fulu>())); break;
    case gloas: own = ForkedLightClientHeader::of<LCF::Gloas>(toGloasLightClientHeader(blck.get<gloas>())); break;
    case heze: own = ForkedLightClientHeader::of<LCF::Gloas>(toGloasLightClientHeader(blck.get<heze>())); break;
  }
  // Passing LCF::None keeps the block's own format.
  if (kind != LCF::None && kind != own.kind()) migrateToDataFork(own, kind, cfg);
  return own;
}

// ---- bootstrap ----

namespace {

// Whether the DAG refuses a bootstrap at the slot whatever the store holds
// (logged); blockRoot() gives the block's root.
template <class Root>
bool bootstrapRefused(const ChainDAGRef& dag, Slot slot, Root&& blockRoot) {
  // The limit follows the head's period, so a block served earlier can be refused later.
  if (slot < targetLightClientTailSlot(dag)) {
    SVP_DEBUG("LC bootstrap unavailable: Block too old", topics = "chaindag_lc", ("slot", slot));
    return true;
  }
  // Compared with the slot of the finalized block, which can lie before the finalized checkpoint's
  // slot when that slot is empty.
  if (dag.finalizedHead.blck->bid.slot < slot) {
    SVP_DEBUG("LC bootstrap unavailable: Not finalized", topics = "chaindag_lc", ("blockRoot", shortLog(blockRoot())));
    return true;
  }
  return false;
}

// The little-endian slot at `at` of an encoding whose layout was checked.
Slot slotAt(std::span<const uint8_t> bytes, size_t at) {
  Slot slot = 0;
  // Each byte is widened to Slot before the shift, so the upper bytes are not lost. The bytes 01
  // 01 followed by six zeros give 1 + 256 = 257.
  for (size_t i = 0; i < sizeof(Slot); ++i) slot |= Slot(bytes[at + i]) << (8 * i);
  return slot;
}

void appendBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// Assembles the bootstrap as encoded bytes, without building the object: header, committee and
// branch are appended in the order of the encoding. An empty result means it cannot be served; a
// result with only replayNeeded set means it could be, if the caller allowed a state replay. The
// header is taken as the caller gives it, and is checked against the canonical chain just where a
// branch has to be derived.
template <LCF K>
EncodedLightClientObject getEncodedLightClientBootstrap(ChainDAGRef& dag, const LcHeader<K>& header, bool mayReplay) {
  const Slot slot = header.beacon.slot;
  const SyncCommitteePeriod period = syncCommitteePeriod(slot);
  // Hashed only where a refusal or the canonical check needs it.
  auto blockRoot = [&] { return ssz::hashTreeRoot(header.beacon); };
  LightClientDataStore& store = dag.lcDataStore;
  LightClientDataDB& db = *store.db;

  if (bootstrapRefused(dag, slot, blockRoot)) return {};

  // Returned in place of each replay that mayReplay forbids. Its kind is left unset, so callers
  // that test the kind do not take it for a bootstrap.
  EncodedLightClientObject replayNeeded;
  replayNeeded.replayNeeded = true;
  // Below the tail the DAG holds no state to derive anything from: what the
  // database lacks there is simply not served, never an inconsistency. The
  // same holds below the slots whose data was given up.
  if (store.importMode == LightClientDataImportMode::OnDemand && slot >= dag.tail.slot &&
      slot >= store.cache.tailSlot && !hasCurrentSyncCommitteeBranch(dag, slot)) {
    const Opt<BlockSlotId> bsi = getExistingBlockIdAtSlot(dag, slot);
    if (!bsi) return {};
    // The branch comes from the canonical chain's state at this slot. For a header from another
    // chain, or for an empty slot, it would prove the wrong state, so the roots must agree before
    // anything is stored.
    if (const Eth2Digest root = blockRoot(); bsi.value().bid.root != root) {
      SVP_DEBUG("LC bootstrap unavailable: Not canonical", topics = "chaindag_lc", ("blockRoot", shortLog(root)));
      return {};
    }
    if (!mayReplay) return replayNeeded;
    auto tmpState = copyOfHeadState(dag);
    if (!replayTo(dag, *tmpState, bsi.value())) {
      logStateFailed(dag, bsi.value());
      // Without this, each further request for the slot would copy the head state and fail in the
      // same replay again.
      giveUpThrough(dag, bsi.value().slot);
      return {};
    }
    withState(*tmpState, [&](const auto& h) {
      // A slot before Altair counts as having its branch, so a state without a sync committee
      // cannot be reached here.
      if constexpr (!requires { h.data.current_sync_committee; }) unreachable();
      else lc_state_branches::storeCommitteeData(db, h.data, period, slot);
    });
    putHeader<K>(db, header);
  }

  // The encoding of the bootstrap {header, committee, branch}: a variable
  // header goes after the fixed part, behind its offset.
  using C = ssz::SszCodec<LcBootstrap<K>>;
  using HC = ssz::SszCodec<LcHeader<K>>;
  const std::vector<uint8_t> headerBytes = ssz::encode(header);
  EncodedLightClientObject out{K, slot, {}, {}, false};
  std::vector<uint8_t>& bytes = out.ssz;
  bytes.reserve(C::fixedPart + (HC::isFixed ? 0 : headerBytes.size()));
  if constexpr (HC::isFixed) {
    appendBytes(bytes, headerBytes);
  } else {
    // Room for the four-byte offset that stands in the header's place. It holds the size of the
    // fixed part, because the header is the only variable field and follows directly after it.
    bytes.resize(4);
    ssz::codec::storeOffset(bytes.data(), C::fixedPart);
  }
  // Marks where the committee starts, so that appendCommittee can drop what an earlier try left
  // behind and be called twice.
  const size_t committeeAt = bytes.size();
  auto appendCommittee = [&] {
    bytes.resize(committeeAt);
    return readSyncCommitteeBytes(db, period, [&](std::span<const uint8_t> c) { appendBytes(bytes, c); });
  };
  bool haveCommittee = appendCommittee();
  // A committee absent from the store is derived when its period is not before the DAG's low slot
  // and the slot to replay to has not been given up. This also happens outside on-demand mode.
  if (!haveCommittee && period >= syncCommitteePeriod(committeeLowSlot(dag)) &&
      committeeSlot(dag, period) >= store.cache.tailSlot) {
    if (!mayReplay) return replayNeeded;
    auto tmpState = copyOfHeadState(dag);
    const Opt<SyncCommittee> committee = existingCurrentSyncCommitteeForPeriod(dag, *tmpState, period);
    if (!committee) {
      // The slot given up is the one the committee was to be read from, which may lie well before
      // the header's slot.
      giveUpThrough(dag, committeeSlot(dag, period));
      return {};
    }
    putSyncCommittee(db, period, committee.value());
    // Read back from the store instead of encoded here, so both ways yield the same stored bytes.
    haveCommittee = appendCommittee();
  }
  if (!haveCommittee) {
    SVP_DEBUG("LC bootstrap unavailable: Sync committee not cached", topics = "chaindag_lc", ("period", period));
    return {};
  }
  // The table is chosen by the header's format and not by the slot's fork, so the number of roots
  // fits the type being encoded.
  const auto branch = getCurrentSyncCommitteeBranch<branchForkOfHeader(K)>(db, slot);
  if (!branch) {
    SVP_DEBUG("LC bootstrap unavailable: Committee branch not cached", topics = "chaindag_lc", ("slot", slot));
    return {};
  }
  // The branch is appended as raw roots, so a depth that differs from the type's would shift the
  // fields after it; this stops such a change at compile time.
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(branch.value())>> ==
                std::tuple_size_v<decltype(LcBootstrap<K>{}.current_sync_committee_branch)>);
  for (const Eth2Digest& d : branch.value()) appendBytes(bytes, d.data);
  // Last on purpose: the offset written at the start points to the end of the fixed part.
  if constexpr (!HC::isFixed) appendBytes(bytes, headerBytes);
  return out;
}

namespace {

ForkedLightClientBootstrap decodeBootstrap(const EncodedLightClientObject& enc) {
  ForkedLightClientBootstrap result;
  // Covers both a bootstrap that cannot be served and one that would need a replay; the caller
  // gets an empty object for either.
  if (enc.kind == LCF::None) return result;
  withLcDataFork(enc.kind,
                 [&](auto k) { ssz::readSszValue(enc.bytes(), result.template emplace<decltype(k)::value>()); });
  return result;
}

}  // namespace

template <LCF K>
ForkedLightClientBootstrap getLightClientBootstrap(ChainDAGRef& dag, const LcHeader<K>& header) {
  return decodeBootstrap(getEncodedLightClientBootstrap<K>(dag, header));
}

// The templates are defined in this source file, so other files can link to just the formats
// instantiated here. A new header format needs its own line below.
#define SVP_LC_BOOTSTRAP_OPS(K)                                                                                \
  template EncodedLightClientObject getEncodedLightClientBootstrap<K>(ChainDAGRef&, const LcHeader<K>&, bool); \
  template ForkedLightClientBootstrap getLightClientBootstrap<K>(ChainDAGRef&, const LcHeader<K>&);
SVP_LC_BOOTSTRAP_OPS(LCF::Altair)
SVP_LC_BOOTSTRAP_OPS(LCF::Capella)
SVP_LC_BOOTSTRAP_OPS(LCF::Deneb)
SVP_LC_BOOTSTRAP_OPS(LCF::Electra)
SVP_LC_BOOTSTRAP_OPS(LCF::Gloas)
#undef SVP_LC_BOOTSTRAP_OPS

EncodedLightClientObject getEncodedLightClientBootstrap(ChainDAGRef& dag, const Eth2Digest& blockRoot, bool mayReplay) {
  LightClientDataDB& db = *dag.lcDataStore.db;
  // What is assembled from the store alone is kept while the database does
  // not change. On demand the DAG may produce what the store lacks, so
  // everything is looked at afresh there.
  const bool fromCache = dag.lcDataStore.importMode != LightClientDataImportMode::OnDemand;
  if (fromCache) {
    if (std::shared_ptr<const StoredBytes> hit = cachedBootstrap(db, blockRoot)) {
      const LCF kind = hit->kind;
      // The slot is the first field of the beacon header, which opens the light-client header. A
      // fixed-size header sits at position 0, a variable one directly after the fixed part.
      const Slot slot = withLcDataFork(kind, [&](auto k) {
        constexpr LCF K = decltype(k)::value;
        return slotAt(hit->bytes, ssz::SszCodec<LcHeader<K>>::isFixed ? 0 : ssz::SszCodec<LcBootstrap<K>>::fixedPart);
      });
      // Checked again on a hit, because the target tail moves with the head while the kept bytes
      // do not change.
      if (bootstrapRefused(dag, slot, [&] { return blockRoot; })) return {};
      // The bytes are shared with the cache and not copied; the slot was read before the pointer
      // is moved away.
      return EncodedLightClientObject{kind, slot, {}, std::move(hit), false};
    }
  }
  const LightClientDataTransaction transaction(db);
  EncodedLightClientObject result;
  const ForkedLightClientHeader stored = getLatestHeader(db, blockRoot);
  if (stored.kind() != LCF::None) {
    stored.visit(
        [&](auto k, const auto& h) { result = getEncodedLightClientBootstrap<decltype(k)::value>(dag, h, mayReplay); },
        [] {});
    // The encoded bytes are handed to the cache and the result refers to them through the shared
    // pointer. Refusals are not kept, so a block that becomes finalized later is found then.
    if (fromCache && result.kind != LCF::None)
      result.shared = rememberBootstrap(db, blockRoot, result.kind, std::move(result.ssz));
    return result;
  }

  // No header is stored for this root, so it is made from the block itself.
  const Opt<ForkedTrustedSignedBeaconBlock> blck = getForkedBlock(dag, blockRoot);
  if (!blck) {
    SVP_DEBUG("LC bootstrap unavailable: Block not found", topics = "chaindag_lc", ("blockRoot", shortLog(blockRoot)));
    return result;
  }
  const BlockId bid = withBlck(blck.value(), [](const auto& b) { return BlockId{b.message.slot, b.root}; });
  // The lookup by root can return a block off the canonical chain, so this must come before a
  // bootstrap is built from it.
  if (!isFinalized(dag, bid)) {
    SVP_DEBUG("LC bootstrap unavailable: Not finalized", topics = "chaindag_lc", ("blockRoot", shortLog(blockRoot)));
    return result;
  }
  if (blck.value().kind() == ConsensusFork::phase0) {
    SVP_DEBUG("LC bootstrap unavailable: Block before Altair", topics = "chaindag_lc",
              ("blockRoot", shortLog(blockRoot)));
    return result;
  }
  const LCF kind = lcDataForkAtConsensusFork(blck.value().kind());
  const ForkedLightClientHeader header = toLightClientHeader(blck.value(), kind, dag.cfg);
  header.visit(
      [&](auto k, const auto& h) {
        constexpr LCF K = decltype(k)::value;
        result = getEncodedLightClientBootstrap<K>(dag, h, mayReplay);
        // The header is stored once a bootstrap was made with it, so the next request for this
        // root takes the shorter way above.
        if (result.kind != LCF::None) putHeader<K>(*dag.lcDataStore.db, h);
      },
      [] {});
  return result;
}

ForkedLightClientBootstrap getLightClientBootstrap(ChainDAGRef& dag, const Eth2Digest& blockRoot) {
  return decodeBootstrap(getEncodedLightClientBootstrap(dag, blockRoot));
}

// ---- best update per period ----

Opt<BlockId> parent(const ChainDAGRef& dag, const BlockId& bid) {
  if (bid.slot == 0) return none();
  // Above the finalized slot there can be several branches, so the parent is taken from the
  // block's own link. At or below it the chain is a single line and a lookup by slot is enough,
  // provided that bid is canonical.
  if (bid.slot > dag.finalizedHead.slot) {
    const BlockRefPtr b = getBlockRef(dag, bid.root);
    if (!b) return none();
    SVP_ASSERT(b->parent != nullptr,
               "beacon_chain/consensus_object_pools/blockchain_dag(479, 5) `not isNil(blck.parent)` should reach "
               "finalized head");
    return ok(b->parent->bid);
  }
  // For a block at slot 100 with slot 99 empty this asks for slot 99 and gets the block at 98,
  // which is the parent.
  const Opt<BlockSlotId> bsi = getBlockIdAtSlot(dag, bid.slot - 1);
  if (!bsi) return none();
  return ok(bsi.value().bid);
}

Opt<BlockId> existingParent(ChainDAGRef& dag, const BlockId& bid) {
  Opt<BlockId> p = parent(dag, bid);
  if (!p) {
    SVP_ERROR("Parent failed to load unexpectedly", topics = "chaindag_lc", ("bid", shortLog(bid)),
              ("tail", dag.tail.slot), ("backfill", backfillLog(dag)));
    strictCheck(dag, 68, 5);
  }
  return p;
}

Opt<ForkedTrustedSignedBeaconBlock> getExistingForkedBlock(ChainDAGRef& dag, const BlockId& bid) {
  Opt<ForkedTrustedSignedBeaconBlock> b = getForkedBlock(dag, bid);
  if (!b) {
    SVP_ERROR("Block failed to load unexpectedly", topics = "chaindag_lc", ("bid", shortLog(bid)),
              ("tail", dag.tail.slot), ("backfill", backfillLog(dag)));
    strictCheck(dag, 78, 5);
  }
  return b;
}

void handleUnexpectedLightClientError(ChainDAGRef& dag, Slot slot) {
  // Comes first, so that strict mode stops before the store's tail is changed.
  strictCheck(dag, 136, 3);
  giveUpThrough(dag, slot);
}

namespace {

uint64_t participantsOf(const ForkedTrustedSignedBeaconBlock& blck) {
  return withBlck(blck, [](const auto& b) -> uint64_t {
    if constexpr (requires { b.message.body.sync_aggregate; })
      return ssz::bitseqs::countOnes(b.message.body.sync_aggregate.sync_committee_bits);
    else unreachable();
  });
}

SyncAggregate syncAggregateOf(const ForkedTrustedSignedBeaconBlock& blck) {
  return withBlck(blck, [](const auto& b) -> SyncAggregate {
    if constexpr (requires { b.message.body.sync_aggregate; }) return b.message.body.sync_aggregate;
    else unreachable();
  });
}

// Fills the update's committee and branches from the attested state, whose
// fork gives the update's.
template <LCF K, class S>
void fillFromState(const S& state, LcUpdate<K>& u, bool withFinality) {
  // The fork of the state is known at compile time while K is chosen at run time, so pairs that do
  // not match are still compiled and must end in unreachable.
  if constexpr (lc_state_branches::lcForkOf(lc_state_branches::stateForkOf<S>()) != K) unreachable();
  else lc_state_branches::fillUpdateBranches(state, u, withFinality);
}

Epoch finalizedEpochOf(const ForkedHashedBeaconState& state) {
  return withState(state, [](const auto& h) -> Epoch {
    if constexpr (requires { h.data.current_sync_committee; }) return h.data.finalized_checkpoint.epoch;
    else unreachable();
  });
}

// Replays the scratch state to the attested block; a failure gives up its
// slot and before.
bool replayToAttested(ChainDAGRef& dag, ForkedHashedBeaconState& tmpState, const BlockId& attestedBid) {
  // Replays to the block's own slot, so the state is the one the block left, without empty slots
  // processed after it.
  const BlockSlotId bsi{attestedBid, attestedBid.slot};
  if (replayTo(dag, tmpState, bsi)) return true;
  logStateFailed(dag, bsi);
  giveUpThrough(dag, attestedBid.slot);
  return false;
}

// The short form of a stored update in the closing log line.
std::string updateLog(const ForkedLightClientUpdate& update) {
  return update.visit(
      [](auto, const auto& u) {
        return "{attested: " + std::to_string(u.attested_header.beacon.slot) +
               ", finalized: " + std::to_string(u.finalized_header.beacon.slot) +
               ", participants: " + std::to_string(ssz::bitseqs::countOnes(u.sync_aggregate.sync_committee_bits)) +
               ", signature_slot: " + std::to_string(u.signature_slot) + "}";
      },
      [] { return std::string("none"); });
}

}  // namespace

MaxParticipantsResult maxParticipantsBlock(ChainDAGRef& dag, const BlockId& highBid, Slot lowSlot) {
  // Starting at 1 leaves out blocks that no one signed.
  uint64_t maxParticipants = 1;
  MaxParticipantsResult out{none(), true};
  BlockId bid = highBid;
  // Walks from highBid back through the parents. A candidate's parent is the block its signatures
  // attest to, so the walk ends as soon as the parent falls below lowSlot.
  while (bid.slot > lowSlot) {
    const Opt<BlockId> parentBid = existingParent(dag, bid);
    if (!parentBid) {
      handleUnexpectedLightClientError(dag, bid.slot);
      // The best block found so far is kept in the result, with ok set to false to tell that the
      // walk was cut short.
      out.ok = false;
      break;
    }
    if (parentBid.value().slot < lowSlot) break;
    const Opt<ForkedTrustedSignedBeaconBlock> bdata = getExistingForkedBlock(dag, bid);
    if (!bdata) {
      handleUnexpectedLightClientError(dag, bid.slot);
      out.ok = false;
      break;
    }
    const uint64_t n = participantsOf(bdata.value());
    // The comparison includes equality and the walk goes backwards, so the earliest of equal
    // blocks wins. With 500 participants at slot 30 and 510 at both 20 and 10, slot 10 is chosen.
    if (n >= maxParticipants) {
      out.bid = ok(bid);
      maxParticipants = n;
    }
    bid = parentBid.value();
  }
  return out;
}

namespace {

// The search window of a period and what else its search depends on.
ComputedPeriodWindow periodWindow(const ChainDAGRef& dag, SyncCommitteePeriod period) {
  const Slot startSlot = periodStartSlot(period);
  // The last slot that belongs to the period. With 8192 slots per period, period 3 covers slots
  // 24576 to 32767.
  const Slot endSlot = startSlot == FAR_FUTURE_SLOT ? FAR_FUTURE_SLOT : startSlot + (slotsPerPeriod - 1);
  // The window is cut to what the DAG holds, what is to be served and what is finalized. The tail
  // and backfill slots are kept beside it, because the search for finalized blocks depends on them
  // too.
  return ComputedPeriodWindow{std::max({startSlot, dag.tail.slot, targetLightClientTailSlot(dag)}),
                              std::min(dag.finalizedHead.blck->bid.slot, endSlot), dag.tail.slot, dag.backfill.slot};
}

// The search and the build of initLightClientUpdateForPeriod, after its
// cheap exits; false when DAG data failed to load.
bool computeBestUpdate(ChainDAGRef& dag, SyncCommitteePeriod period, const ComputedPeriodWindow& window) {
  LightClientDataDB& db = *dag.lcDataStore.db;
  const Slot lowSlot = window.lowSlot;
  const Slot highSlot = window.highSlot;
  // No block after lowSlot can lie in the window, so none signs; its end may
  // lie below the DAG's tail, where a block lookup would be a false alarm.
  if (highSlot <= lowSlot) {
    // An empty update is stored as the result of the search, so that the period has an entry
    // although nothing in it can be served.
    putBestUpdate(db, period, ForkedLightClientUpdate{});
    return true;
  }

  const Opt<BlockSlotId> highBsi = getExistingBlockIdAtSlot(dag, highSlot);
  if (!highBsi) {
    handleUnexpectedLightClientError(dag, highSlot);
    return false;
  }
  const BlockId highBid = highBsi.value().bid;
  const MaxParticipantsResult maxRes = maxParticipantsBlock(dag, highBid, lowSlot);
  if (!maxRes.bid) {
    putBestUpdate(db, period, ForkedLightClientUpdate{});
    // Reports false if the walk was cut short, since a signed block may lie in the part it did not
    // reach.
    return maxRes.ok;
  }
  const BlockId maxBid = maxRes.bid.value();

  bool res = true;
  auto tmpState = copyOfHeadState(dag);
  // FAR_FUTURE_SLOT marks both as not chosen yet: the loop uses it to know its first round, and
  // the build below uses it to leave out finality.
  BlockId signatureBid{FAR_FUTURE_SLOT, {}};
  BlockSlotId finalizedBsi{BlockId{FAR_FUTURE_SLOT, {}}, FAR_FUTURE_SLOT};
  // Looks for the best signed block whose attested state finalizes a block inside the window. The
  // first candidate is maxBid; each further round takes the best block after the last candidate,
  // so the slot rises and the loop ends. If none qualifies, maxBid is used after all.
  while (true) {
    if (signatureBid.slot == FAR_FUTURE_SLOT) {
      signatureBid = maxBid;
    } else {
      // The last candidate's slot becomes the lower bound, so that block itself cannot be found
      // again.
      const MaxParticipantsResult next = maxParticipantsBlock(dag, highBid, signatureBid.slot);
      if (!next.ok) res = false;
      if (!next.bid) {
        signatureBid = maxBid;
        break;
      }
      signatureBid = next.bid.value();
    }
    const Opt<BlockId> attestedBid = existingParent(dag, signatureBid);
    if (!attestedBid) {
      handleUnexpectedLightClientError(dag, signatureBid.slot);
      res = false;
      // The failed candidate is already in signatureBid, so the next round searches after it.
      continue;
    }
    if (!replayToAttested(dag, *tmpState, attestedBid.value())) {
      res = false;
      continue;
    }
    const Slot finalizedSlot = epochStartSlot(finalizedEpochOf(*tmpState));
    // The finalized block lies before what the DAG can load. This is expected for old periods, so
    // the candidate is passed over without an error.
    if (finalizedSlot < std::max(dag.tail.slot, dag.backfill.slot)) continue;
    const Opt<BlockSlotId> pending = getExistingBlockIdAtSlot(dag, finalizedSlot);
    if (!pending) {
      handleUnexpectedLightClientError(dag, finalizedSlot);
      res = false;
      continue;
    }
    if (pending.value().bid.slot >= lowSlot) {
      finalizedBsi = pending.value();
      break;
    }
    // Finality from before the window is kept for maxBid alone, because that is the block the
    // search falls back to.
    if (signatureBid == maxBid) finalizedBsi = pending.value();
  }

  const Opt<BlockId> attestedBid = existingParent(dag, signatureBid);
  if (!attestedBid) {
    handleUnexpectedLightClientError(dag, signatureBid.slot);
    return false;
  }
  // Needed again after a fallback: tmpState then stands at the parent of a later candidate, while
  // the branches must come from the parent of maxBid.
  if (!replayToAttested(dag, *tmpState, attestedBid.value())) return false;
  const Opt<ForkedTrustedSignedBeaconBlock> attested = getExistingForkedBlock(dag, attestedBid.value());
  if (!attested) {
    handleUnexpectedLightClientError(dag, attestedBid.value().slot);
    return false;
  }
  // The attested state sets the format. The signature block can belong to a later fork and the
  // finalized block to an earlier one.
  const LCF kind = lcDataForkAtConsensusFork(tmpState->kind());
  if (kind == LCF::None) unreachable();
  const bool withFinality = finalizedBsi.bid.slot != FAR_FUTURE_SLOT;

  Opt<ForkedTrustedSignedBeaconBlock> finalizedBlock = none();
  // With a finalized slot of 0 no block is loaded: the finality branch is still filled, and the
  // finalized header keeps its default value.
  if (withFinality && finalizedBsi.slot != 0) {
    finalizedBlock = getExistingForkedBlock(dag, finalizedBsi.bid);
    if (!finalizedBlock) {
      handleUnexpectedLightClientError(dag, finalizedBsi.bid.slot);
      return false;
    }
  }
  const Opt<ForkedTrustedSignedBeaconBlock> signature = getExistingForkedBlock(dag, signatureBid);
  if (!signature) {
    handleUnexpectedLightClientError(dag, signatureBid.slot);
    return false;
  }

  ForkedLightClientUpdate update;
  // Everything that can fail to load was loaded before this point, so a half-filled update is not
  // stored.
  withLcDataFork(kind, [&](auto k) {
    constexpr LCF K = decltype(k)::value;
    auto& u = update.template emplace<K>();
    // The header is converted to K, the format of the whole update, and so is the finalized one,
    // even if its block is from an older fork.
    u.attested_header = toLightClientHeader(attested.value(), K, dag.cfg).template data<K>();
    withState(*tmpState, [&](const auto& h) { fillFromState<K>(h.data, u, withFinality); });
    if (finalizedBlock) u.finalized_header = toLightClientHeader(finalizedBlock.value(), K, dag.cfg).template data<K>();
    u.sync_aggregate = syncAggregateOf(signature.value());
    u.signature_slot = signatureBid.slot;
  });
  putBestUpdate(db, period, update);
  // An update can be stored although an error occurred on the way; false then tells the caller
  // that a better candidate may have been passed over.
  return res;
}

}  // namespace

bool initLightClientUpdateForPeriod(ChainDAGRef& dag, SyncCommitteePeriod period) {
  // These exits count as success: the period has not begun in finalized history, Altair is not
  // finalized yet, or the stored update is already settled.
  if (dag.finalizedHead.slot < periodStartSlot(period)) return true;
  if (dag.finalizedHead.slot < epochStartSlot(dag.cfg.ALTAIR_FORK_EPOCH)) return true;
  if (isPeriodSealed(*dag.lcDataStore.db, period)) return true;
  // A window already searched without a miss gives the same update again.
  const ComputedPeriodWindow window = periodWindow(dag, period);
  const auto& computed = dag.lcDataStore.cache.computedPeriods;
  // The whole window is compared, so a new finalized block within the period, a moved tail or
  // further backfill makes the search run again.
  if (const auto it = computed.find(period); it != computed.end() && it->second == window) return true;

  const orvane::Moment startTick = orvane::Moment::now();
  SVP_DEBUG("Computing best historic LC update", topics = "chaindag_lc", ("period", period));
  // The closing line runs on every way out, a defect's unwinding aside.
  struct LogBest {
    ChainDAGRef& dag;
    SyncCommitteePeriod period;
    orvane::Moment startTick;
    ~LogBest() {
      const orvane::Moment endTick = orvane::Moment::now();
      SVP_DEBUG("Best historic LC update computed", topics = "chaindag_lc", ("period", period),
                ("update", updateLog(getBestUpdate(*dag.lcDataStore.db, period))),
                ("computeDur", orvane::toString(endTick - startTick)));
    }
  } logBest{dag, period, startTick};
  // After a failure the window is not remembered, so the next call searches again.
  const bool res = computeBestUpdate(dag, period, window);
  // Remembered only with the stored update it stands for.
  if (res)
    whenCommitted(*dag.lcDataStore.db,
                  [&memo = dag.lcDataStore.cache.computedPeriods, period, window] { memo[period] = window; });
  return res;
}

namespace {

// In on-demand mode a finalized period is computed before it is read; false
// when that failed.
bool prepareUpdateForPeriod(ChainDAGRef& dag, SyncCommitteePeriod period) {
  // The period of the finalized block and later ones are not computed here; for them, and in the
  // other modes, the reader gets what the store already has.
  if (dag.lcDataStore.importMode != LightClientDataImportMode::OnDemand ||
      period >= syncCommitteePeriod(dag.finalizedHead.blck->bid.slot))
    return true;
  // Held for the whole computation, so the writes it makes belong to one transaction.
  const LightClientDataTransaction transaction(*dag.lcDataStore.db);
  return initLightClientUpdateForPeriod(dag, period);
}

}  // namespace

namespace {

// A stored update read in place: the participation bits and the attested
// slot sit at fixed positions of the fork's encoding (the store checked its
// layout). Handed to onUpdate unless no one participated; true then.
template <class F>
bool passServedUpdate(LCF kind, std::span<const uint8_t> bytes, F&& onUpdate) {
  return withLcDataFork(kind, [&](auto k) {
    constexpr LCF K = decltype(k)::value;
    using C = ssz::SszCodec<LcUpdate<K>>;
    // The fixed part ends with the sync aggregate and the eight-byte signature slot, and the bits
    // open the aggregate. With 512 members the aggregate is 64 + 96 = 160 bytes, so the bits start
    // 168 bytes before the end.
    constexpr size_t bitsAt = C::fixedPart - ssz::SszCodec<SyncAggregate>::fixedSize - sizeof(uint64_t);
    constexpr size_t bitsLen = ssz::SszCodec<decltype(SyncAggregate{}.sync_committee_bits)>::fixedSize;
    const auto bits = bytes.subspan(bitsAt, bitsLen);
    if (std::all_of(bits.begin(), bits.end(), [](uint8_t b) { return b == 0; })) return false;
    // The attested header is the update's first field: at position 0 if its size is fixed,
    // otherwise first after the fixed part.
    onUpdate(kind, slotAt(bytes, ssz::SszCodec<LcHeader<K>>::isFixed ? 0 : C::fixedPart), bytes);
    return true;
  });
}

}  // namespace

bool withLightClientUpdateForPeriod(ChainDAGRef& dag, SyncCommitteePeriod period,
                                    const std::function<void(LCF, Slot, std::span<const uint8_t>)>& onUpdate) {
  if (!prepareUpdateForPeriod(dag, period)) return false;
  bool served = false;
  readBestUpdateBytes(*dag.lcDataStore.db, period, [&](LCF kind, std::span<const uint8_t> bytes) {
    // The bytes are passed on within the read callback and not copied, so nothing here keeps them
    // after it returns. If the store has no update, served stays false.
    served = passServedUpdate(kind, bytes, onUpdate);
  });
  return served;
}

void withLightClientUpdatesForPeriods(
    ChainDAGRef& dag, SyncCommitteePeriod first, SyncCommitteePeriod onePast,
    const std::function<void(SyncCommitteePeriod, LCF, Slot, std::span<const uint8_t>)>& onUpdate) {
  LightClientDataDB& db = *dag.lcDataStore.db;
  const LightClientDataTransaction transaction(db);
  std::vector<SyncCommitteePeriod> failed;
  // All periods are prepared before the first read. The range leaves out its end: first 5 and
  // onePast 8 give periods 5, 6 and 7.
  for (SyncCommitteePeriod period = first; period < onePast; ++period)
    if (!prepareUpdateForPeriod(dag, period)) failed.push_back(period);
  readBestUpdatesBytes(db, first, onePast, [&](SyncCommitteePeriod period, LCF kind, std::span<const uint8_t> bytes) {
    // The store may still hold an update for a period whose computation failed. It is left out, as
    // the lookup of a single period does.
    if (std::find(failed.begin(), failed.end(), period) != failed.end()) return;
    passServedUpdate(kind, bytes,
                     [&](LCF k, Slot attested, std::span<const uint8_t> b) { onUpdate(period, k, attested, b); });
  });
}

ForkedLightClientUpdate getLightClientUpdateForPeriod(ChainDAGRef& dag, SyncCommitteePeriod period) {
  if (!prepareUpdateForPeriod(dag, period)) return ForkedLightClientUpdate{};
  ForkedLightClientUpdate update = getBestUpdate(*dag.lcDataStore.db, period);
  // The same rule as for the encoded form: an update without participants counts as none.
  const bool usable = update.visit(
      [](auto, const auto& u) { return ssz::bitseqs::countOnes(u.sync_aggregate.sync_committee_bits) > 0; },
      [] { return false; });
  if (!usable) return ForkedLightClientUpdate{};
  return update;
}

}  // namespace beacon_chain
