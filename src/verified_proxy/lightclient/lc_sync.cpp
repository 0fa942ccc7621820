#include "verified_proxy/lightclient/lc_sync.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <type_traits>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/beacon_time.hpp"
#include "beacon_chain/spec/digest.hpp"
#include "beacon_chain/spec/eth2_apis/rest_light_client_bodies.hpp"
#include "beacon_chain/spec/light_client_sync.hpp"
#include "results/try.hpp"
#include "strelko/url.hpp"
#include "utils/byteutils.hpp"
#include "utils/hexdigits.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/lightclient/sync_failures.hpp"

namespace verified_proxy {

namespace {

using beacon_chain::LCF;
using beacon_chain::SyncCommitteePeriod;
using beacon_chain::syncCommitteePeriod;

BeaconRoot digestOf(std::string_view hex) {
  BeaconRoot d;
  d.data = utils::hexConstant<32>(hex);
  return d;
}

Hash32 hashOf(const BeaconRoot& d) {
  Hash32 h;
  h.data = d.data;
  return h;
}

std::string shortHex(std::span<const uint8_t> b) { return utils::toHex(b.first(4)); }

// "slot:root-prefix" of a light-client header's beacon block.
template <class H>
std::string shortHeader(const H& h) {
  return std::to_string(h.beacon.slot) + ":" + shortHex(h.beacon.body_root.data);
}

// The execution block of a light-client header: its hash, its parent's
// hash where the header's execution part names it (proved with the rest of
// that part against the beacon block), and the header's short form.
struct StoreBlock {
  Hash32 hash;
  results::Opt<Hash32> parent;
  std::string text;
  // The rest of the header's execution part, where it carries one.
  results::Opt<PayloadHeader> payload;
};

// The proved execution payload fields of a light-client header.
template <class P>
PayloadHeader payloadOf(const P& e) {
  PayloadHeader p;
  p.blockHash = hashOf(e.block_hash);
  p.parentHash = hashOf(e.parent_hash);
  p.feeRecipient.data = e.fee_recipient.data;
  p.stateRoot = hashOf(e.state_root);
  p.receiptsRoot = hashOf(e.receipts_root);
  p.logsBloom.data = e.logs_bloom.data;
  p.prevRandao.data = e.prev_randao.data;
  p.number = e.block_number;
  p.gasLimit = e.gas_limit;
  p.gasUsed = e.gas_used;
  p.timestamp = e.timestamp;
  p.baseFeePerGas = e.base_fee_per_gas;
  if constexpr (requires { e.blob_gas_used; }) {
    p.blobGasUsed = results::some(e.blob_gas_used);
    p.excessBlobGas = results::some(e.excess_blob_gas);
  }
  return p;
}

// The execution block carried by the store's finalized or optimistic
// header; none for a header without an execution part: an altair store's,
// and one of a slot before capella in a later form (its execution part is
// all zero, as at the capella fork, where an update may finalize a
// bellatrix block). A gloas header names the block's hash alone.
results::Opt<StoreBlock> storeBlock(const ForkedLightClientStore& store, bool finalized, const RuntimeConfig& cfg) {
  return store.visit(
      [&](auto k, const auto& s) -> results::Opt<StoreBlock> {
        constexpr LCF K = decltype(k)::value;
        const auto& h = finalized ? s.finalized_header : s.optimistic_header;
        if constexpr (K == LCF::Altair) {
          return results::none();
        } else if (beacon_chain::epochOf(h.beacon.slot) < cfg.CAPELLA_FORK_EPOCH) {
          return results::none();
        } else if constexpr (K == LCF::Gloas) {
          return results::some(StoreBlock{hashOf(h.execution_block_hash), results::none(),
                                          shortHex(h.execution_block_hash.data), results::none()});
        } else {
          return results::some(StoreBlock{hashOf(h.execution.block_hash),
                                          results::some(hashOf(h.execution.parent_hash)), shortHeader(h),
                                          results::some(payloadOf(h.execution))});
        }
      },
      []() -> results::Opt<StoreBlock> { return results::none(); });
}

// A new finalized or optimistic header of the store: its execution block
// hash becomes the header store's anchor.
void onHeader(LightClientEngine& lc, bool finalized) {
  if (!lc.conf.syncHeaderStore || !lc.lcStore) return;
  if (!finalized && !optimisticHeaderVouchedFor(*lc.lcStore)) return;
  auto found = storeBlock(*lc.lcStore, finalized, lc.cfg);
  if (!found) {
    SVP_ERROR("pre-bellatrix light client headers do not have the execution payload header", topics = "vp_main");
    return;
  }
  const bool gloas = lc.lcStore->kind() == LCF::Gloas;
  // Kept before the anchor moves, so that whoever it tells finds them.
  if (found->payload) lc.engine->headerStore->putPayload(*found->payload);
  if (finalized) {
    if (gloas) SVP_INFO("New LC finalized header", topics = "vp_main", ("execution_block_hash", found->text));
    else SVP_INFO("New LC finalized header", topics = "vp_main", ("finalized_header", found->text));
    lc.engine->headerStore->setFinalized(found->hash);
  } else {
    if (gloas) SVP_INFO("New LC optimistic header", topics = "vp_main", ("execution_block_hash", found->text));
    else SVP_INFO("New LC optimistic header", topics = "vp_main", ("optimistic_header", found->text));
    lc.engine->headerStore->setLatest(found->hash, found->parent);
  }
}

// What the processor changed in the store reaches the header store: the
// optimistic header first, then the finalized one.
void followStore(LightClientEngine& lc, const beacon_chain::LcStoreChanges& changes) {
  if (changes.optimisticHeader) onHeader(lc, false);
  if (changes.finalizedHeader) onHeader(lc, true);
  tellChangeWatchers(lc);
}

template <class F>
auto withStore(const LightClientEngine& lc, F&& f,
               decltype(f(std::declval<const beacon_chain::LcStore<LCF::Altair>&>())) none) {
  if (!lc.lcStore) return none;
  return lc.lcStore->visit([&](auto, const auto& s) { return f(s); }, [&] { return none; });
}

SyncCommitteePeriod periodOf(Slot s) { return syncCommitteePeriod(s); }

// Reads the genesis time and validators root that open a genesis state.
results::Opt<GenesisParams> genesisFromState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t buf[40];
  if (!in.read(reinterpret_cast<char*>(buf), sizeof buf)) return results::none();
  GenesisParams g = genesisParamsFor("mainnet");
  g.genesisTime = 0;
  for (int i = 7; i >= 0; --i) g.genesisTime = (g.genesisTime << 8) | buf[i];
  std::copy(buf + 8, buf + 40, g.genesisValidatorsRoot.data.begin());
  g.genesisBlockRoot = BeaconRoot{};
  g.eip2935ForkTime = results::none();
  g.statePath = results::some(path);
  return results::some(std::move(g));
}

}  // namespace

// Right after a bootstrap or a restored checkpoint the store has counted no
// participation, and the consensus threshold (half the most participants
// counted) lets an update signed by a single committee member move the
// optimistic header; a few colluding members raise that count themselves.
// Such a header reaches the header store only once the store has counted a
// supermajority of its committee, more than a minority can sign; the
// finalized header, which the trusted root or a supermajority vouches for,
// needs no count, nor an optimistic header that is it.
bool optimisticHeaderVouchedFor(const ForkedLightClientStore& store) {
  return store.visit(
      [](auto, const auto& s) {
        return s.optimistic_header == s.finalized_header ||
               beacon_chain::hasSupermajority(
                   std::max(s.previous_max_active_participants, s.current_max_active_participants));
      },
      [] { return false; });
}

GenesisParams genesisParamsFor(std::string_view network) {
  GenesisParams g;
  if (network == "sepolia") {
    g.genesisTime = 1655733600;
    g.genesisValidatorsRoot = digestOf("d8ea171f3c94aea21ebc42a1ed61052acf3f9209c00e4efbaaddac09ed9b8078");
    g.genesisBlockRoot = digestOf("25a5cc106eea7138acab33231d7160d69cb777ee0c2c553fcddf5138993e6dd9");
    g.eip2935ForkTime = results::some(uint64_t{1741159776});
  } else if (network == "hoodi") {
    g.genesisTime = 1742213400;
    g.genesisValidatorsRoot = digestOf("212f13fc4df078b6cb7db228f1c8307566dcecf900867401a92023d7ba99cb5f");
    g.genesisBlockRoot = digestOf("bbe312868b376a3001692a646dd2d7d1e4406380dfd86b98aa8a34d1557c971b");
    g.eip2935ForkTime = results::some(uint64_t{1742999832});
  } else {
    g.genesisTime = 1606824023;
    g.genesisValidatorsRoot = digestOf("4b363db94e286120d76eb905340fdd4e54bfe9f06bf33ff6cf5ad27f511bfe95");
    g.genesisBlockRoot = digestOf("d4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3");
    g.eip2935ForkTime = results::some(uint64_t{1746612311});
  }
  return g;
}

EngineResult<UInt256> chainIdToNetworkId(const UInt256& chainId) {
  if (chainId == UInt256(1) || chainId == UInt256(11155111) || chainId == UInt256(560048)) return results::ok(chainId);
  return results::err(engineError(EngineError::InvalidDataError, "Unknown chainId"));
}

EngineResult<LightClientEngineRef> initLightClientEngine(const LightClientEngineConf& conf) {
  const std::string name = conf.engine.eth2Network.valueOr(std::string("mainnet"));
  auto metadata = beacon_chain::getMetadataForNetwork(name);
  GenesisParams genesis;
  if (metadata.eth1Network) {
    switch (*metadata.eth1Network) {
      case beacon_chain::Eth1Network::sepolia: genesis = genesisParamsFor("sepolia"); break;
      case beacon_chain::Eth1Network::hoodi: genesis = genesisParamsFor("hoodi"); break;
      default: genesis = genesisParamsFor("mainnet"); break;
    }
  } else {
    // A network directory: its own genesis, never a built-in one.
    auto own = metadata.genesis.kind == beacon_chain::GenesisMetadataKind::UserSuppliedFile
                   ? genesisFromState(metadata.genesis.path)
                   : results::Opt<GenesisParams>{};
    if (!own)
      return results::err(engineError(EngineError::InvalidDataError,
                                      "the network directory has no readable genesis state (genesis.ssz)"));
    genesis = *own;
  }
  return initLightClientEngine(conf, metadata.cfg, genesis);
}

EngineResult<LightClientEngineRef> initLightClientEngine(const LightClientEngineConf& conf, const RuntimeConfig& cfg,
                                                         const GenesisParams& genesis) {
  auto clock = beacon_chain::BeaconClock::init(cfg.timeParams, genesis.genesisTime, beacon_chain::wallClockNow());
  if (!clock) {
    SVP_ERROR("Invalid genesis time in state", topics = "vp_main", ("genesisTime", genesis.genesisTime));
    return results::err(engineError(EngineError::InvalidDataError, "Invalid genesis time in state"));
  }
  std::function<beacon_chain::BeaconTime()> getBeaconTime;
  if (conf.freezeAtSlot == 0) {
    getBeaconTime = beacon_chain::getBeaconTimeFn(*clock);
  } else {
    const auto frozen = beacon_chain::startBeaconTime(conf.freezeAtSlot, cfg.timeParams);
    getBeaconTime = [frozen] { return frozen; };
  }
  auto networkId = chainIdToNetworkId(conf.engine.chainId);
  SVP_TRY(networkId);

  auto lc = std::make_shared<LightClientEngine>();
  lc->engine = newEngine(conf.engine);
  lc->engine->eip2935ForkTime = genesis.eip2935ForkTime;
  lc->conf = conf;
  lc->cfg = cfg;
  lc->timeParams = cfg.timeParams;
  lc->getBeaconTime = getBeaconTime;
  // A frozen clock is the test's: nothing the chain says moves it.
  lc->chainClock = ChainClock(cfg.timeParams, genesis.genesisTime, conf.freezeAtSlot == 0);
  lc->trustedBlockRoot = conf.trustedBlockRoot;
  lc->lcStore = std::make_shared<ForkedLightClientStore>();
  lc->maxLightClientUpdates = conf.engine.maxLightClientUpdates;
  lc->forkDigests = beacon_chain::ForkDigests::init(cfg, genesis.genesisValidatorsRoot);
  lc->genesisValidatorsRoot = genesis.genesisValidatorsRoot;
  lc->genesis = genesis;
  lc->syncLock = orvane::newAsyncLock();
  if (conf.engine.backendTimeoutMs > 0) {
    lc->beaconDeadline =
        orvane::milliseconds(static_cast<int64_t>(std::min<uint64_t>(conf.engine.backendTimeoutMs, INT32_MAX)));
    lc->beaconDeadlineSetBy = "--backend-timeout";
  }
  // The one bound of a beacon call, the network check before it included.
  lc->beaconBackends.callDeadline = std::chrono::nanoseconds(lc->beaconDeadline.value);
  lc->beaconBackends.deadlineOption = lc->beaconDeadlineSetBy;
  lc->beaconBackends.hedgeFloor = kBeaconHedgeWait;

  beacon_chain::LightClientProcessorSettings s;
  s.store = lc->lcStore;
  s.cfg = cfg;
  s.genesis_validators_root = genesis.genesisValidatorsRoot;
  lc->lcProcessor = LightClientProcessor::init(std::move(s));
  return results::ok(std::move(lc));
}

void registerBeaconBackend(LightClientEngine& lc, BeaconApiBackendRef backend) {
  lc.beaconBackends.add(std::move(backend), kBeaconCapabilities);
}

std::shared_ptr<BackendRegistry<BeaconApiBackend>> beaconRegistry(const LightClientEngineRef& lc) {
  return std::shared_ptr<BackendRegistry<BeaconApiBackend>>(lc, &lc->beaconBackends);
}

void resetToFinalizedHeader(LightClientEngine& lc, const ForkedLightClientHeader& header,
                            const SyncCommittee& currentSyncCommittee) {
  followStore(lc, lc.lcProcessor->resetToFinalizedHeader(header, currentSyncCommittee));
}

void tellChangeWatchers(LightClientEngine& lc) {
  std::erase_if(lc.changeWatchers, [](const auto& w) { return w.expired(); });
  // A copy: a watcher may add another meanwhile.
  auto watchers = lc.changeWatchers;
  for (const auto& w : watchers)
    if (auto f = w.lock()) (*f)();
}

Slot getLCFinalizedSlot(const LightClientEngine& lc) {
  return withStore(
      lc, [](const auto& s) -> Slot { return s.finalized_header.beacon.slot; }, Slot{0});
}

Slot getLCOptimisticSlot(const LightClientEngine& lc) {
  return withStore(
      lc, [](const auto& s) -> Slot { return s.optimistic_header.beacon.slot; }, Slot{0});
}

MachineTime machineTime(const LightClientEngine& lc) {
  return MachineTime{lc.getBeaconTime ? lc.getBeaconTime() : beacon_chain::BeaconTime{}, orvane::Moment::now()};
}

beacon_chain::BeaconTime chainTime(const LightClientEngine& lc) { return lc.chainClock.chainTime(machineTime(lc)); }

Slot wallSlot(const LightClientEngine& lc) {
  if (!lc.getBeaconTime) return 0;
  return beacon_chain::slotOrZero(chainTime(lc), lc.timeParams);
}

std::string clockText(const LightClientEngine& lc) {
  if (!lc.getBeaconTime) return {};
  return lc.chainClock.offText(machineTime(lc));
}

bool nextSyncCommitteeKnown(const LightClientEngine& lc) {
  return withStore(
      lc, [](const auto& s) { return !beacon_chain::isZero(s.next_sync_committee); }, false);
}

results::Opt<uint64_t> lcBlockNumber(const LightClientEngine& lc, bool finalized) {
  if (!lc.lcStore) return results::none();
  return lc.lcStore->visit(
      [&](auto k, const auto& s) -> results::Opt<uint64_t> {
        constexpr LCF K = decltype(k)::value;
        const auto& h = finalized ? s.finalized_header : s.optimistic_header;
        if constexpr (K == LCF::Altair || K == LCF::Gloas) {
          return results::none();
        } else if (beacon_chain::epochOf(h.beacon.slot) < lc.cfg.CAPELLA_FORK_EPOCH) {
          return results::none();
        } else {
          return results::some(h.execution.block_number);
        }
      },
      []() -> results::Opt<uint64_t> { return results::none(); });
}

bool followsChain(const LightClientEngine& lc) {
  if (!lc.getBeaconTime || !lc.lcStore || lc.lcStore->kind() == LCF::None) return false;
  const SyncCommitteePeriod wall = periodOf(wallSlot(lc));
  const SyncCommitteePeriod fin = periodOf(getLCFinalizedSlot(lc));
  if (!nextSyncCommitteeKnown(lc)) return wall == fin;
  // Just after a period boundary the finalized header stays in the old
  // period for a few epochs; the store already holds the new period's
  // committee then, so it still follows the chain.
  return wall == fin || (fin != beacon_chain::FAR_FUTURE_SLOT && wall == fin + 1);
}

EngineResult<void> requireSynced(const LightClientEngine& lc) {
  auto notReady = [&lc](std::string text) {
    if (const std::string clock = clockText(lc); !clock.empty()) text += "; " + clock;
    const BackendScores& servers = lc.beaconBackends;
    std::vector<int64_t> failing;
    for (int64_t idx = 0; idx < servers.numBackends; ++idx)
      if (servers.server(idx).failing) failing.push_back(idx);
    if (!failing.empty()) text += "; beacon servers failing: " + servers.serverStates(failing, nullptr);
    else if (!lc.bootstrapLacking.empty() && lc.lcStore && lc.lcStore->kind() == LCF::None)
      text += "; " + lc.bootstrapLacking;
    return results::err(engineError(EngineError::UnavailableDataError, std::move(text)));
  };
  const char* committees = "light client doesn't know the current and next sync committees, sync first";
  if (!followsChain(lc)) return notReady(committees);
  if (!lc.catchingUp) return results::ok();
  // The bootstrap's or the checkpoint's committee alone: the round that
  // brings the store to the head has not run through.
  if (!nextSyncCommitteeKnown(lc)) return notReady(committees);
  return notReady("light client is still syncing to the chain's head, sync first");
}

std::string errorText(const UpdatesRangeError& e) {
  const std::string got = std::to_string(e.got), want = std::to_string(e.want);
  switch (e.kind) {
    case UpdatesRangeErrorKind::tooMany: return beacon_chain::rest_bodies::tooManyValuesText(e.got, e.want);
    case UpdatesRangeErrorKind::invalidContext: return "Invalid context bytes";
    case UpdatesRangeErrorKind::conflictingPeriods:
      return "Conflicting sync committee periods (signature: " + got + " != " + want + ")";
    case UpdatesRangeErrorKind::periodTooLow: return "Unexpected sync committee period (" + got + " < " + want + ")";
    case UpdatesRangeErrorKind::periodTooHigh: return "Sync committee period too high (" + got + " > " + want + ")";
  }
  return "Invalid context bytes";
}

results::Result<void, UpdatesRangeError> checkUpdatesRange(
    const std::vector<beacon_chain::ForkedLightClientUpdate>& updates, uint64_t startPeriod, uint64_t count) {
  using K = UpdatesRangeErrorKind;
  if (updates.size() > count) return results::err(UpdatesRangeError{K::tooMany, updates.size(), count});
  const uint64_t lastPeriod = startPeriod + count - 1;
  uint64_t expected = startPeriod;
  for (const auto& u : updates) {
    if (u.kind() == LCF::None) return results::err(UpdatesRangeError{K::invalidContext});
    auto periods = u.visit(
        [](auto, const auto& x) {
          return std::make_pair(periodOf(x.attested_header.beacon.slot), periodOf(x.signature_slot));
        },
        [] { return std::make_pair(uint64_t{0}, uint64_t{0}); });
    const uint64_t attested = periods.first, signature = periods.second;
    if (attested != signature) return results::err(UpdatesRangeError{K::conflictingPeriods, signature, attested});
    if (attested < expected) return results::err(UpdatesRangeError{K::periodTooLow, attested, expected});
    if (attested != expected && attested > lastPeriod)
      return results::err(UpdatesRangeError{K::periodTooHigh, attested, lastPeriod});
    expected = attested + 1;
  }
  return results::ok();
}

namespace {

// One object through the processor at the time the light client judges
// updates by (ChainClock::verificationTime); a bootstrap with the trusted
// block root it must match.
beacon_chain::LcVerdict addToStore(LightClientEngine& lc, const ForkedLightClientBootstrap& bootstrap) {
  return lc.lcProcessor->addObject(bootstrap, lc.chainClock.verificationTime(machineTime(lc)), lc.trustedBlockRoot);
}
template <class Update>
beacon_chain::LcVerdict addToStore(LightClientEngine& lc, const Update& update) {
  return lc.lcProcessor->addObject(update, lc.chainClock.verificationTime(machineTime(lc)));
}

// Where an update came from: the backend that served it, and the Date of
// its answer.
struct UpdateSource {
  int64_t idx = -1;
  results::Opt<ravelo::HeardDate> date;
};

UpdateSource sourceOf(const LightClientEngine& lc, int64_t idx) {
  UpdateSource from{idx, results::none()};
  if (idx >= 0 && static_cast<size_t>(idx) < lc.beaconBackends.backends.size())
    from.date = lc.beaconBackends.backends[static_cast<size_t>(idx)]->lastDate();
  return from;
}

// An update's slots as the light client's clock reads them: the attested
// slot its signature covers, the signature slot its server names, and how
// many members signed.
struct SignedSlots {
  Slot attested = 0;
  Slot signature = 0;
  uint64_t signers = 0;
};
template <class Update>
SignedSlots signedSlotsOf(const Update& u) {
  return u.visit(
      [](auto, const auto& x) {
        return SignedSlots{x.attested_header.beacon.slot, x.signature_slot,
                           beacon_chain::participantCount(x.sync_aggregate)};
      },
      [] { return SignedSlots{}; });
}

// An update whose signature the store's committee made tells the light
// client's clock what it proves, with the Date of its answer.
template <class Update>
void noteSigned(LightClientEngine& lc, const Update& u, const UpdateSource& from, const MachineTime& m) {
  const SignedSlots s = signedSlotsOf(u);
  lc.chainClock.signedUpdate(s.attested, s.signature, s.signers, m);
  if (from.date && from.idx >= 0)
    lc.chainClock.serverDate(static_cast<size_t>(from.idx), from.date->unixSeconds, from.date->at, s.attested, m);
}

// Says when this machine's clock is found off the chain, and when it
// agrees with it again.
void watchClock(LightClientEngine& lc) {
  if (!lc.getBeaconTime) return;
  const MachineTime m = machineTime(lc);
  switch (lc.chainClock.observe(m)) {
    case ChainClock::Event::none: break;
    case ChainClock::Event::off:
    case ChainClock::Event::stillOff: {
      // What the light client goes by meanwhile.
      const std::string_view followed = lc.chainClock.offNs(m).valueOr(0) < 0 ? "the beacon servers' Date"
                                        : lc.chainClock.followsProof(m)       ? "the time signed updates prove"
                                                                              : "none: too far off to follow";
      SVP_WARN("This machine's clock is off: set the time", topics = "vp_engine", ("clock", lc.chainClock.offText(m)),
               ("followed", followed));
      break;
    }
    case ChainClock::Event::agrees:
      SVP_INFO("This machine's clock agrees with the chain again", topics = "vp_engine",
               ("wallSlot", beacon_chain::slotOrZero(m.wall, lc.timeParams)));
      break;
  }
}

// What a light-client object is, for the text that refuses it: its kind
// and its slots.
std::string objectText(const ForkedLightClientBootstrap& b) {
  return "the bootstrap of slot " +
         std::to_string(
             b.visit([](auto, const auto& x) -> Slot { return x.header.beacon.slot; }, [] { return Slot{0}; }));
}
template <class Update>
std::string objectText(const Update& u) {
  const SignedSlots slots = signedSlotsOf(u);
  std::string kind = "the update";
  if constexpr (std::is_same_v<Update, ForkedLightClientFinalityUpdate>) kind = "the finality update";
  else if constexpr (std::is_same_v<Update, ForkedLightClientOptimisticUpdate>) kind = "the optimistic update";
  return kind + " of slot " + std::to_string(slots.attested) + " signed at " + std::to_string(slots.signature);
}

// An update the store refused as of an unviable fork, judged again when
// its signature slot is past the time it was judged by: the store's
// verdict were the clock there (`res` becomes it). Valid, it proves the
// chain's time, and is taken as soon as that time reaches its signature
// slot (`res` then the store's verdict on it). Still refused, the clock is
// to blame when its signed header is of a slot this machine's clock has
// not passed: the server's chain is ahead of this machine, no fault of the
// server's, which other servers are asked alike and which costs it
// nothing. A header older than that with a signature slot still to come
// is the server's own: the signature does not cover that slot.
template <class Update>
results::Opt<ErrorTuple> judgedByTheClock(LightClientEngine& lc, const Update& obj, const UpdateSource& from,
                                          beacon_chain::LcVerdict& res) {
  const MachineTime m = machineTime(lc);
  const SignedSlots s = signedSlotsOf(obj);
  if (s.signature <= beacon_chain::slotOrZero(lc.chainClock.verificationTime(m), lc.timeParams)) return results::none();
  const beacon_chain::LcResult valid = lc.lcProcessor->verdictAtSignatureSlot(obj);
  if (!valid) {
    res = results::err(valid.error());
    return results::none();
  }
  noteSigned(lc, obj, from, m);
  watchClock(lc);
  const beacon_chain::BeaconTime judgedAt = lc.chainClock.verificationTime(m);
  if (s.signature <= beacon_chain::slotOrZero(judgedAt, lc.timeParams)) {
    res = lc.lcProcessor->addObject(obj, judgedAt);
    return results::none();
  }
  const Slot clockSlot = beacon_chain::slotOrZero(m.wall, lc.timeParams);
  const std::string says = "this machine's clock says slot " + std::to_string(clockSlot);
  if (s.attested >= clockSlot) {
    std::string text = lc.chainClock.offText(m);
    if (text.empty())
      text = objectText(obj) + ": signed at a slot still to come by this machine's clock (" + says + ")";
    return results::some(engineError(EngineError::UnavailableDataError, std::move(text)));
  }
  return results::some(
      engineError(EngineError::VerificationError,
                  "unviable fork: " + objectText(obj) + ": its signature slot is still to come (" + says + ")"));
}

// Hands one object to the processor; what it changed in the store moves the
// header store. A refused one is told with what it was and which of the
// store's checks it failed: an unviable fork's (its signature, its
// signature slot, a next committee other than the store's), or another.
// An update that may be refused by this machine's clock alone is judged
// again by the chain's time (judgedByTheClock); one whose signature the
// store's committee made tells the light client's clock what it proves
// (noteSigned), with the Date of the answer from `from`.
template <class Obj>
EngineResult<void> processObject(LightClientEngine& lc, const Obj& obj, const std::string& endpoint,
                                 const UpdateSource& from = {}) {
  beacon_chain::LcVerdict res = addToStore(lc, obj);
  if constexpr (!std::is_same_v<Obj, ForkedLightClientBootstrap>) {
    if (!res && res.error() == beacon_chain::LightClientVerifierError::UnviableFork) {
      if (auto refused = judgedByTheClock(lc, obj, from, res)) {
        tellChangeWatchers(lc);
        return results::err(std::move(*refused));
      }
    }
    if (res) {
      noteSigned(lc, obj, from, machineTime(lc));
      watchClock(lc);
    }
  }
  // A refused object may still have been kept (a best update, a duplicate).
  tellChangeWatchers(lc);
  if (res) {
    followStore(lc, res.value());
    return results::ok();
  }
  switch (res.error()) {
    case beacon_chain::LightClientVerifierError::Duplicate: return results::ok();
    case beacon_chain::LightClientVerifierError::MissingParent:
      SVP_DEBUG("LC object requires missing parent", topics = "vp_engine", ("endpoint", endpoint));
      return results::err(engineError(EngineError::UnavailableDataError, "missing parent"));
    case beacon_chain::LightClientVerifierError::Invalid: break;
    case beacon_chain::LightClientVerifierError::UnviableFork:
      SVP_NOTICE("Received LC value from an unviable fork", topics = "vp_engine", ("endpoint", endpoint));
      return results::err(engineError(EngineError::VerificationError,
                                      "unviable fork: " + objectText(obj) +
                                          ": its signature, signature slot or next committee is not the chain's"));
  }
  SVP_WARN("Received invalid LC value", topics = "vp_engine", ("endpoint", endpoint));
  return results::err(
      engineError(EngineError::VerificationError,
                  "invalid LC value: " + objectText(obj) + " fails its checks (its proofs, slots or participation)"));
}

// What the store made of an answer the step handed it.
struct Taken {};

// An answer of backend `idx` as the store took it: refused, it is blamed at
// once on the source it came from when the backend relays another's (a
// peer of the network), which then costs the backend nothing and is not
// asked again in this round; a server's own is asked of another server by
// the step, and paid for by the server that sent it.
EngineResult<Taken> takenFrom(LightClientEngine& lc, EngineResult<void> r, int64_t idx) {
  if (r) return results::ok(Taken{});
  ErrorTuple e = std::move(r).error();
  e.backendIdx = idx;
  if (e.errType == EngineError::VerificationError && idx >= 0 &&
      static_cast<size_t>(idx) < lc.beaconBackends.backends.size() &&
      lc.beaconBackends.backends[static_cast<size_t>(idx)]->blameLastAnswer(e))
    e.penalized = true;
  return results::err(std::move(e));
}

// The beacon server of backend `idx` as log lines name it, followed by ": ";
// empty for one without a name.
std::string serverPrefix(const LightClientEngine& lc, int64_t idx) {
  if (idx < 0 || static_cast<size_t>(idx) >= lc.beaconBackends.backends.size()) return {};
  const std::string name = lc.beaconBackends.backends[static_cast<size_t>(idx)]->logName();
  return name.empty() ? name : name + ": ";
}

// Fetches one object from a backend chosen for `cap` and hands it to the
// processor, in the call step: an object the store refuses is asked of
// another server (callVerified), and its server pays. The optimistic
// update's slot and source are noted for the head's watch.
template <class Obj, class Fetch>
EngineFuture<void> fetchAndProcess(LightClientEngineRef lc, BackendCapability cap, Fetch fetch, std::string endpoint) {
  auto take = [lc, endpoint](Attributed<Obj>& answer) -> EngineResult<Taken> {
    if constexpr (std::is_same_v<Obj, ForkedLightClientOptimisticUpdate>) {
      const Slot head = getLCOptimisticSlot(*lc);
      const Slot slot = answer.value.visit([](auto, const auto& u) -> Slot { return u.attested_header.beacon.slot; },
                                           [] { return Slot{0}; });
      lc->headAnswer = serverPrefix(*lc, answer.backendIdx) + "the optimistic update of slot " + std::to_string(slot) +
                       (slot <= head ? ", none newer than the light client has" : "");
    }
    return takenFrom(*lc, processObject(*lc, answer.value, endpoint, sourceOf(*lc, answer.backendIdx)),
                     answer.backendIdx);
  };
  auto obj = co_await callVerified(beaconRegistry(lc), cap, std::move(fetch), std::move(take));
  SVP_CO_TRY(obj);
  co_return results::ok();
}

// A beacon server that has no bootstrap for the trusted root: the root is
// wrong, or older than what the server keeps, or the server keeps no
// light-client data at all; its own words (`said`, its 404's) tell which.
ErrorTuple unknownRootError(const LightClientEngine& lc, const BeaconRoot& root, int64_t idx, const std::string& said) {
  std::string server;
  if (idx >= 0 && static_cast<size_t>(idx) < lc.beaconBackends.backends.size())
    server = lc.beaconBackends.backends[static_cast<size_t>(idx)]->logName();
  return ErrorTuple{EngineError::UnavailableDataError,
                    "trusted block root " + utils::to0xHex(root.data) + (server.empty() ? "" : " at " + server) +
                        ": this server does not know this block root (" + said +
                        "); check --trusted-block-root, or that the server keeps light-client data for it",
                    idx};
}

// Updates by period are due when the store lacks the next committee, or
// when the wall clock has left the periods whose committees it holds.
bool updatesDue(const LightClientEngine& lc, Slot wall) {
  const uint64_t fin = periodOf(getLCFinalizedSlot(lc));
  const uint64_t wallPeriod = periodOf(wall);
  if (!nextSyncCommitteeKnown(lc)) return true;
  return fin != beacon_chain::FAR_FUTURE_SLOT && wallPeriod > fin + 1;
}

using Updates = std::vector<beacon_chain::ForkedLightClientUpdate>;
using UpdatesAnswer = EngineResult<Attributed<Updates>>;

// The period whose update the store needs next: the finalized header's
// while the next committee is unknown, the one after once it is known.
uint64_t periodNeeded(const LightClientEngine& lc) {
  const uint64_t fin = periodOf(getLCFinalizedSlot(lc));
  return nextSyncCommitteeKnown(lc) ? fin + 1 : fin;
}

// Hands one answer's updates to the processor in period order, leaving out
// those of periods the store holds already (applied from another answer,
// one that failed further on among them).
EngineResult<void> applyUpdates(LightClientEngine& lc, const Updates& updates, int64_t idx) {
  const UpdateSource from = sourceOf(lc, idx);
  for (const auto& u : updates) {
    const Slot attested =
        u.visit([](auto, const auto& x) -> Slot { return x.attested_header.beacon.slot; }, [] { return Slot{0}; });
    if (periodOf(attested) < periodNeeded(lc)) continue;
    auto processed = processObject(lc, u, "updates", from);
    if (!processed) return processed;
  }
  return results::ok();
}

// The check in the step of an updates-by-range answer: the periods it holds
// are those asked; with `apply`, the store takes them in too (the answer
// that starts at the period the store needs). An answer that fails either
// is refused as takenFrom says: asked of another server and paid for by its
// own, or blamed on the peer that sent it.
struct UpdatesCheck {
  LightClientEngineRef lc;
  uint64_t start = 0, count = 0;
  bool apply = false;
  EngineResult<Updates> operator()(Attributed<Updates>& answer) const {
    auto checked = checkUpdatesRange(answer.value, start, count);
    if (!checked) {
      auto refused =
          takenFrom(*lc,
                    results::err(engineError(EngineError::VerificationError,
                                             "light client updates checking failed: " + errorText(checked.error()))),
                    answer.backendIdx);
      return results::err(std::move(refused).error());
    }
    if (apply) {
      auto taken = takenFrom(*lc, applyUpdates(*lc, answer.value, answer.backendIdx), answer.backendIdx);
      if (!taken) return results::err(std::move(taken).error());
    }
    return results::ok(std::move(answer.value));
  }
};

// Asks for the updates of every period from the one the store needs next to
// the wall clock's, the current period's best update included: it names the
// committee of the period after. Up to `kMaxRangeRequestsPerRound` requests
// of up to `maxLightClientUpdates` periods go out at once, each checked in
// the step; the first is applied there, the others then in period order.
// One of those the store refuses is paid for by its server and asked again,
// applied in the step this time. An answer short of its last period (the
// server has no more) ends the walk.
EngineFuture<void> syncPeriods(LightClientEngineRef lc, Slot wall) {
  const uint64_t first = periodNeeded(*lc);
  const uint64_t last = std::max(first, periodOf(wall));
  const uint64_t per = std::max<uint64_t>(lc->maxLightClientUpdates, 1);
  struct Asked {
    uint64_t start, count;
  };
  std::vector<Asked> asked;
  for (uint64_t start = first; start <= last && asked.size() < kMaxRangeRequestsPerRound; start += per) {
    asked.push_back({start, std::min(per, last - start + 1)});
    if (last - start < per) break;
  }
  SVP_DEBUG("Fetching LC updates", topics = "vp_engine", ("period", first), ("count", last - first + 1),
            ("requests", asked.size()));
  const auto ask = [lc](const Asked& a, bool apply) {
    return callVerified(
        beaconRegistry(lc), BackendCapability::BeaconUpdates,
        [a](BeaconApiBackend& b) { return b.getLightClientUpdatesByRange(a.start, a.count); },
        UpdatesCheck{lc, a.start, a.count, apply});
  };
  std::vector<orvane::Future<UpdatesAnswer>> fetching;
  for (size_t i = 0; i < asked.size(); ++i) fetching.push_back(ask(asked[i], i == 0));
  std::vector<UpdatesAnswer> answers;
  for (auto& f : fetching) answers.push_back(co_await f);
  for (size_t i = 0; i < answers.size(); ++i) {
    auto& updates = answers[i];
    SVP_CO_TRY(updates);
    if (i > 0) {
      auto applied = takenFrom(*lc, applyUpdates(*lc, updates->value, updates->backendIdx), updates->backendIdx);
      if (!applied) {
        ErrorTuple wrong = std::move(applied).error();
        lc->beaconBackends.penalize(wrong);
        auto again = ask(asked[i], true);
        updates = co_await again;
        SVP_CO_TRY(updates);
      }
    }
    if (updates->value.size() < asked[i].count) break;
  }
  co_return results::ok();
}

EngineFuture<void> syncRound(LightClientEngineRef lc) {
  if (!lc->lcProcessor)
    co_return results::err(engineError(EngineError::UnavailableDataError, "beacon not initialized"));
  if (lc->lcStore->kind() == LCF::None) {
    co_await restoreCheckpoint(lc);
  }
  if (lc->lcStore->kind() == LCF::None) {
    if (!lc->trustedBlockRoot)
      co_return results::err(engineError(EngineError::UnavailableDataError, "trusted block root not set"));
    const BeaconRoot root = *lc->trustedBlockRoot;
    SVP_DEBUG("LC store not initialized, bootstrapping", topics = "vp_engine",
              ("trustedBlockRoot", beacon_chain::shortLog(root)));
    auto booting = fetchAndProcess<ForkedLightClientBootstrap>(
        lc, BackendCapability::BeaconBootstrap, [root](BeaconApiBackend& b) { return b.getLightClientBootstrap(root); },
        "bootstrap");
    auto booted = co_await booting;
    lc->bootstrapLacking.clear();
    if (!booted && booted.error().errType == EngineError::UnavailableDataError && booted.error().backendIdx >= 0) {
      ErrorTuple lacking = unknownRootError(*lc, root, booted.error().backendIdx, booted.error().errMsg);
      lc->bootstrapLacking = lacking.errMsg;
      co_return results::err(std::move(lacking));
    }
    if (!booted) co_return booted;
    SVP_INFO("LC bootstrap verified", topics = "vp_engine", ("trustedBlockRoot", beacon_chain::shortLog(root)),
             ("rootSlot", getLCFinalizedSlot(*lc)));
  }
  if (!followsChain(*lc)) {
    lc->catchingUp = true;
    tellChangeWatchers(*lc);
  }
  if (!lc->startingBlock) lc->startingBlock = lcBlockNumber(*lc, true);
  const Slot wall = wallSlot(*lc);
  const Slot finalized = getLCFinalizedSlot(*lc);
  const Slot optimistic = getLCOptimisticSlot(*lc);
  // The finalized period the updates were last asked from in this round.
  std::optional<uint64_t> askedFrom;
  if (updatesDue(*lc, wall)) {
    askedFrom = periodOf(finalized);
    auto fetching = syncPeriods(lc, wall);
    auto synced = co_await fetching;
    SVP_CO_TRY(synced);
  }
  if (optimistic + 1 < wall) {
    SVP_DEBUG("Fetching LC optimistic update", topics = "vp_engine", ("optimistic", optimistic), ("current", wall));
    auto step = fetchAndProcess<ForkedLightClientOptimisticUpdate>(
        lc, BackendCapability::BeaconOptimistic, [](BeaconApiBackend& b) { return b.getLightClientOptimisticUpdate(); },
        "optimistic");
    auto done = co_await step;
    if (!done) co_return done;
  }
  if (beacon_chain::epochOf(finalized) + 2 < beacon_chain::epochOf(wall)) {
    SVP_DEBUG("Fetching LC finality update", topics = "vp_engine", ("finalized", finalized), ("current", wall));
    auto step = fetchAndProcess<ForkedLightClientFinalityUpdate>(
        lc, BackendCapability::BeaconFinality, [](BeaconApiBackend& b) { return b.getLightClientFinalityUpdate(); },
        "finality");
    auto done = co_await step;
    if (!done) co_return done;
  }
  // A finality update that moved the finalized header into the wall
  // clock's period left the next committee unknown: that period's update
  // names it.
  if (updatesDue(*lc, wall) && askedFrom != periodOf(getLCFinalizedSlot(*lc))) {
    auto fetching = syncPeriods(lc, wall);
    auto synced = co_await fetching;
    SVP_CO_TRY(synced);
  }
  co_await persistNewCheckpoint(lc);
  // Caught up once the store holds the next committee too: a bootstrap or
  // checkpoint whose period's update the server lacks is not ready yet.
  if (nextSyncCommitteeKnown(*lc)) {
    lc->catchingUp = false;
    tellChangeWatchers(*lc);
  }
  co_return results::ok();
}

}  // namespace

orvane::Duration untilSyncMessagesDue(const RuntimeConfig& cfg, const TimeParams& timeParams,
                                      beacon_chain::BeaconTime now) {
  const int64_t slotNs = timeParams.SLOT_DURATION.value;
  if (slotNs <= 0) return orvane::Duration(0);
  if (now.ns_since_genesis < 0) return orvane::Duration(std::min<int64_t>(-now.ns_since_genesis, slotNs));
  const auto dueIn = [&](Slot slot) {
    const bool gloas = beacon_chain::epochOf(slot) >= cfg.GLOAS_FORK_EPOCH;
    const uint16_t bps = gloas ? timeParams.SYNC_MESSAGE_DUE_BPS_GLOAS : timeParams.SYNC_MESSAGE_DUE_BPS;
    return static_cast<int64_t>(static_cast<__int128>(slotNs) * bps / 10000);
  };
  const Slot slot = beacon_chain::slotOrZero(now, timeParams);
  const int64_t sinceStart = now.ns_since_genesis - beacon_chain::startBeaconTime(slot, timeParams).ns_since_genesis;
  const int64_t due = dueIn(slot);
  if (sinceStart < due) return orvane::Duration(due - sinceStart);
  const __int128 wait = static_cast<__int128>(slotNs) - sinceStart + dueIn(slot + 1);
  return orvane::Duration(static_cast<int64_t>(std::min<__int128>(wait, INT64_MAX)));
}

HeadStallWatch::Event HeadStallWatch::observe(Slot wall, Slot newHead) {
  if (!seen || newHead > head) {
    seen = true;
    head = newHead;
    since = wall;
    if (!stalled || (wall > newHead && wall - newHead > 2)) return Event::none;
    stalled = false;
    return Event::followsAgain;
  }
  since = std::min(since, wall);
  if (!stalled) {
    if (wall - since < kStallSlots || wall <= head || wall - head <= kStallSlots) return Event::none;
    stalled = true;
    saidAt = wall;
    return Event::stalled;
  }
  if (wall < saidAt || wall - saidAt < kRepeatSlots) return Event::none;
  saidAt = wall;
  return Event::stillStalled;
}

namespace {

// Says when the head stops following the clock, and when it follows again.
void watchHead(LightClientEngine& lc) {
  if (!lc.lcStore || lc.lcStore->kind() == LCF::None || !lc.getBeaconTime) return;
  const Slot wall = wallSlot(lc);
  const Slot head = getLCOptimisticSlot(lc);
  switch (lc.headWatch.observe(wall, head)) {
    case HeadStallWatch::Event::none: break;
    case HeadStallWatch::Event::stalled:
    case HeadStallWatch::Event::stillStalled:
      // The servers are not to blame for a clock the light client cannot
      // follow.
      if (const std::string clock = clockText(lc); !clock.empty())
        SVP_WARN("No new verified header for several slots: this machine's clock is off, set the time",
                 topics = "vp_engine", ("lastSlot", head), ("wallSlot", wall), ("slotsBehind", wall - head),
                 ("clock", clock), ("answered", lc.headAnswer));
      else
        SVP_WARN("No new verified header for several slots: check the beacon servers, or add another",
                 topics = "vp_engine", ("lastSlot", head), ("wallSlot", wall), ("slotsBehind", wall - head),
                 ("answered", lc.headAnswer));
      break;
    case HeadStallWatch::Event::followsAgain:
      SVP_INFO("Light client follows the chain again", topics = "vp_engine", ("slot", head), ("wallSlot", wall));
      break;
  }
}

}  // namespace

EngineFuture<void> syncOnce(LightClientEngineRef lc) {
  auto lock = lc->syncLock;
  co_await lock->acquire();
  testWaitingBeaconServer(*lc);
  EngineResult<void> result = results::ok();
  std::exception_ptr failure;
  try {
    auto round = syncRound(lc);
    // A round's failure lowers the scores of the backend it names, unless
    // the backend blames data that failed verification on a source of its own.
    result = penalized(lc->beaconBackends, co_await round);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) testWaitingBeaconServer(*lc);
  if (lock->locked()) lock->release();
  if (failure) std::rethrow_exception(failure);
  if (!result) lc->headAnswer = serverPrefix(*lc, result.error().backendIdx) + result.error().errMsg;
  watchClock(*lc);
  watchHead(*lc);
  co_return result;
}

std::chrono::seconds beaconServerMayBeAskedIn(const LightClientEngine& lc) {
  const BackendScores& servers = lc.beaconBackends;
  const auto now = servers.now();
  std::optional<std::chrono::steady_clock::duration> soonest;
  for (const ServerRecord& r : servers.servers) {
    const auto& wait = r.waitAsked;
    if (!wait || wait->until <= now) return std::chrono::seconds(0);
    soonest = std::min(soonest.value_or(wait->until - now), wait->until - now);
  }
  return soonest ? std::chrono::ceil<std::chrono::seconds>(*soonest) : std::chrono::seconds(0);
}

void testWaitingBeaconServer(LightClientEngine& lc) {
  BackendScores& servers = lc.beaconBackends;
  const auto now = servers.now();
  std::optional<size_t> soonest;
  for (size_t i = 0; i < servers.servers.size(); ++i) {
    const auto& wait = servers.servers[i].waitAsked;
    if (!wait || wait->until <= now) {
      lc.allWaitingSince.reset();
      return;
    }
    if (!soonest || wait->until < servers.servers[*soonest].waitAsked->until) soonest = i;
  }
  if (!soonest || *soonest >= lc.beaconBackends.backends.size()) return;
  if (!lc.allWaitingSince) {
    lc.allWaitingSince = now;
    return;
  }
  if (now - *lc.allWaitingSince < SyncFailures::kWaitTestInterval) return;
  lc.allWaitingSince.reset();
  const auto left = std::chrono::ceil<std::chrono::seconds>(servers.servers[*soonest].waitAsked->until - now);
  servers.servers[*soonest].waitAsked.reset();
  const std::string name = servers.serverName(static_cast<int64_t>(*soonest));
  SVP_NOTICE(
      "Every beacon server asked to be left alone: asking the one whose wait ends first before it ends",
      topics = "vp_engine", ("url", strelko::logUrl(name)),
      ("waitedSeconds", std::chrono::duration_cast<std::chrono::seconds>(SyncFailures::kWaitTestInterval).count()),
      ("leftSeconds", left.count()));
}

orvane::Future<BeaconProbe> beaconServerAnswers(LightClientEngineRef lc, orvane::Duration timeout) {
  // Asked of each server itself, past the registry: a probe costs no score
  // and earns none, but a server that answers it is within reach again.
  auto& servers = lc->beaconBackends;
  std::vector<EngineFuture<ForkedLightClientOptimisticUpdate>> asked;
  std::vector<orvane::Future<bool>> bounded;
  std::vector<bool> away;
  std::vector<size_t> index;
  // A server waiting out its Retry-After is not asked: the registry keeps
  // the one wait its server asked for.
  const auto now = servers.now();
  for (size_t i = 0; i < servers.backends.size(); ++i) {
    const auto& wait = servers.servers[i].waitAsked;
    if (wait && now < wait->until) continue;
    away.push_back(servers.servers[i].failing && servers.servers[i].lastUnsent());
    asked.push_back(servers.backends[i]->getLightClientOptimisticUpdate());
    bounded.push_back(orvane::withTimeout(asked.back(), timeout));
    index.push_back(i);
  }
  BeaconProbe heard;
  for (size_t i = 0; i < asked.size(); ++i) {
    const bool inTime = co_await bounded[i];
    if (!inTime || !asked[i].completed()) continue;
    const auto& r = asked[i].read();
    if (!r && r.error().errType != EngineError::UnavailableDataError) continue;
    heard.answered = true;
    heard.cameBack = heard.cameBack || away[i];
    servers.answered(static_cast<int64_t>(index[i]));
  }
  co_return heard;
}

orvane::Future<bool> restoreCheckpoint(LightClientEngineRef lc) {
  if (!lc->storage) co_return false;
  auto loaded = co_await lc->storage->load();
  if (!loaded) {
    SVP_WARN("Failed to load LC checkpoint from storage", topics = "vp_engine", ("err", toString(loaded.error())));
    co_return false;
  }
  if (!loaded.value()) {
    SVP_DEBUG("No LC checkpoint in storage", topics = "vp_engine");
    co_return false;
  }
  const LightClientCheckpoint& cp = *loaded.value();
  // Networks whose files share a name share the file: another network's
  // checkpoint is left in place, and replaced only once this network's
  // bootstrap has been verified.
  if (cp.genesisValidatorsRoot && *cp.genesisValidatorsRoot != lc->genesisValidatorsRoot) {
    SVP_WARN("Stored LC checkpoint belongs to another network, ignoring it", topics = "vp_engine",
             ("storedGenesisValidatorsRoot", beacon_chain::shortLog(*cp.genesisValidatorsRoot)),
             ("genesisValidatorsRoot", beacon_chain::shortLog(lc->genesisValidatorsRoot)));
    co_return false;
  }
  if (cp.header.kind() == LCF::None) {
    SVP_WARN("Stored LC checkpoint has an empty header", topics = "vp_engine");
    co_return false;
  }
  const Slot cpSlot =
      cp.header.visit([](auto, const auto& h) -> Slot { return h.beacon.slot; }, [] { return Slot{0}; });
  const Slot current = wallSlot(*lc);
  const uint64_t maxPeriods = (lc->cfg.MIN_EPOCHS_FOR_BLOCK_REQUESTS + 255) / 256;
  const uint64_t cpPeriod = periodOf(cpSlot);
  if (cpPeriod != beacon_chain::FAR_FUTURE_SLOT && cpPeriod + maxPeriods < periodOf(current)) {
    SVP_WARN("Stored LC checkpoint is stale, ignoring it", topics = "vp_engine", ("checkpointSlot", cpSlot),
             ("currentSlot", current));
    co_return false;
  }
  // A stored file is no more trusted than a server: the header rules apply.
  auto restored = lc->lcProcessor->restoreCheckpoint(cp.header, cp.syncCommittee,
                                                     lc->chainClock.verificationTime(machineTime(*lc)));
  tellChangeWatchers(*lc);
  if (!restored) co_return false;
  followStore(*lc, restored.value());
  lc->persistedSlot = cpSlot;
  SVP_INFO("LC restored from storage", topics = "vp_engine", ("checkpointSlot", cpSlot));
  co_return true;
}

orvane::Future<AnchorChoice> preferNewerAnchor(LightClientEngineRef lc) {
  AnchorChoice c;
  c.checkpointSlot = getLCFinalizedSlot(*lc);
  if (!lc->trustedBlockRoot || !lc->lcStore || lc->lcStore->kind() == LCF::None) co_return c;
  const BeaconRoot root = *lc->trustedBlockRoot;
  auto fetching = callBackend(beaconRegistry(lc), BackendCapability::BeaconBootstrap,
                              [root](BeaconApiBackend& b) { return b.getLightClientBootstrap(root); });
  auto boot = co_await fetching;
  if (!boot) {
    const ErrorTuple& e = boot.error();
    c.rootError = e.errType == EngineError::UnavailableDataError && e.backendIdx >= 0
                      ? unknownRootError(*lc, root, e.backendIdx, e.errMsg).errMsg
                      : e.errMsg;
    co_return c;
  }
  const Slot rootSlot =
      boot->value.visit([](auto, const auto& b) -> Slot { return b.header.beacon.slot; }, [] { return Slot{0}; });
  c.rootSlot = results::some(rootSlot);
  if (rootSlot <= c.checkpointSlot) co_return c;
  // The processor checks the bootstrap against the root; one that fails
  // leaves the checkpoint in place.
  const ForkedLightClientStore restored = *lc->lcStore;
  *lc->lcStore = ForkedLightClientStore{};
  auto processed = checkBackendResult<void>(processObject(*lc, boot->value, "bootstrap"), boot->backendIdx);
  if (!processed) {
    *lc->lcStore = restored;
    c.rootError = processed.error().errMsg;
    co_return c;
  }
  c.usedRoot = true;
  co_return c;
}

orvane::Future<void> persistCheckpoint(LightClientEngineRef lc) {
  if (!lc->storage || !lc->lcStore || lc->lcStore->kind() == LCF::None) co_return;
  LightClientCheckpoint cp;
  lc->lcStore->visit(
      [&](auto k, const auto& s) {
        cp.header = ForkedLightClientHeader::of<decltype(k)::value>(s.finalized_header);
        cp.syncCommittee = s.current_sync_committee;
      },
      [] {});
  cp.genesisValidatorsRoot = results::some(lc->genesisValidatorsRoot);
  const Slot cpSlot = getLCFinalizedSlot(*lc);
  auto saved = co_await lc->storage->save(cp);
  if (!saved)
    SVP_WARN("Failed to persist LC checkpoint", topics = "vp_engine", ("checkpointSlot", cpSlot),
             ("err", toString(saved.error())));
  else {
    lc->persistedSlot = cpSlot;
    SVP_DEBUG("Persisted LC checkpoint", topics = "vp_engine", ("checkpointSlot", cpSlot));
  }
}

orvane::Future<void> persistNewCheckpoint(LightClientEngineRef lc) {
  if (!lc->storage || !lc->lcStore || lc->lcStore->kind() == LCF::None) co_return;
  if (getLCFinalizedSlot(*lc) == lc->persistedSlot) co_return;
  co_await persistCheckpoint(lc);
}

}  // namespace verified_proxy
