// The light client inside the engine: the range check of update answers,
// readiness across sync-committee periods, checkpoints by age, the round's
// first steps, the scores of the beacon servers; and the verified API's own rules (filter store, the hash of a
// sent transaction, which answers of a backend lower its score and how a
// lowered backend is used again).
#include <gtest/gtest.h>

#include "utils/byteutils.hpp"

#include <cstdio>
#include <map>
#include <optional>

#include <malloc.h>
#include <unistd.h>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
#include "capella_answers.hpp"
#include "eth/keccak/keccak.hpp"
#include "lc_signed_chain.hpp"
#include "orvane/loop.hpp"
#include "orvane/timer.hpp"
#include "state_fixture.hpp"
#include "support/support.hpp"
#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/frontend/json_rpc_frontend.hpp"
#include "verified_proxy/frontend/subscriptions.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"
#include "verified_proxy/lightclient/sync_failures.hpp"
#include "web3/conversions.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace verified_proxy;
using beacon_chain::ForkedLightClientBootstrap;
using beacon_chain::ForkedLightClientUpdate;
using beacon_chain::LCF;

constexpr uint64_t kPeriod = 8192;

ForkedLightClientUpdate updateAt(uint64_t attestedSlot, uint64_t signatureSlot) {
  beacon_chain::LcUpdate<LCF::Electra> u;
  u.attested_header.beacon.slot = attestedSlot;
  u.signature_slot = signatureSlot;
  return ForkedLightClientUpdate::of<LCF::Electra>(u);
}

TEST(LcUpdatesRange, AnswersAreCheckedBeforeUse) {
  using K = UpdatesRangeErrorKind;
  struct Case {
    std::vector<uint64_t> periods;  // attested = signature period, unless conflicting
    uint64_t start, count;
    std::optional<UpdatesRangeError> error;  // none: passes
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, 100, 3, std::nullopt, ""},
      {{100, 102}, 100, 3, std::nullopt, ""},
      {{100, 101, 102}, 100, 3, std::nullopt, ""},
      {{100, 101, 102}, 100, 2, UpdatesRangeError{K::tooMany, 3, 2}, "Too many values in response (3 > 2)"},
      {{100, 100},
       100,
       3,
       UpdatesRangeError{K::periodTooLow, 100, 101},
       "Unexpected sync committee period (100 < 101)"},
      {{99}, 100, 3, UpdatesRangeError{K::periodTooLow, 99, 100}, "Unexpected sync committee period (99 < 100)"},
      {{103}, 100, 3, UpdatesRangeError{K::periodTooHigh, 103, 102}, "Sync committee period too high (103 > 102)"},
  };
  for (const auto& c : cases) {
    std::vector<ForkedLightClientUpdate> updates;
    for (uint64_t p : c.periods) updates.push_back(updateAt(p * kPeriod + 10, p * kPeriod + 11));
    auto r = checkUpdatesRange(updates, c.start, c.count);
    if (!c.error) {
      EXPECT_TRUE(r.isOk()) << errorText(r.error());
    } else {
      ASSERT_TRUE(r.isErr()) << c.text;
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(errorText(r.error()), c.text);
    }
  }
  auto conflicting = checkUpdatesRange({updateAt(100 * kPeriod + 8191, 101 * kPeriod)}, 100, 1);
  EXPECT_EQ(conflicting.error(), (UpdatesRangeError{K::conflictingPeriods, 101, 100}));
  EXPECT_EQ(errorText(conflicting.error()), "Conflicting sync committee periods (signature: 101 != 100)");
  auto empty = checkUpdatesRange({ForkedLightClientUpdate{}}, 100, 1);
  EXPECT_EQ(empty.error(), (UpdatesRangeError{K::invalidContext}));
  EXPECT_EQ(errorText(empty.error()), "Invalid context bytes");
}

// An engine on mainnet's configuration with the clock frozen at `slot`.
LightClientEngineRef engineAt(uint64_t slot) {
  LightClientEngineConf conf;
  conf.engine.chainId = UInt256(1);
  conf.freezeAtSlot = slot;
  auto md = beacon_chain::builtinNetworkMetadata(beacon_chain::Eth1Network::mainnet);
  auto lc = initLightClientEngine(conf, md.cfg, genesisParamsFor("mainnet"));
  EXPECT_TRUE(lc.isOk());
  return lc.value();
}

// Puts an electra store with these headers into the engine, as a round
// that ran through leaves it (caught up); it has counted `participants` of
// the committee. Each header's execution block number is twice its slot.
void setStore(LightClientEngine& lc, uint64_t finalizedSlot, uint64_t optimisticSlot, bool nextKnown,
              uint64_t participants = beacon_chain::SYNC_COMMITTEE_SIZE) {
  beacon_chain::LcStore<LCF::Electra> s;
  s.finalized_header.beacon.slot = finalizedSlot;
  s.finalized_header.execution.block_number = finalizedSlot * 2;
  s.optimistic_header.beacon.slot = optimisticSlot;
  s.optimistic_header.execution.block_number = optimisticSlot * 2;
  s.current_max_active_participants = participants;
  if (nextKnown) s.next_sync_committee.aggregate_pubkey.data[0] = 0xc0;
  lc.lcStore->emplace<LCF::Electra>(s);
  lc.catchingUp = false;
}

TEST(LcReadiness, FollowsTheStoreAndTheWallClockPeriod) {
  const uint64_t fin = 1430 * kPeriod + 100;
  const std::string committees = "light client doesn't know the current and next sync committees, sync first";
  const std::string syncing = "light client is still syncing to the chain's head, sync first";
  struct Case {
    const char* what;
    uint64_t wall;
    bool store, nextKnown, catchingUp;
    std::string error;  // empty: ready
  };
  const std::vector<Case> cases = {
      {"no store data", fin + 10, false, false, false, committees},
      {"same period", fin + 10, true, true, false, ""},
      // Right after the boundary the finalized header is still in the old
      // period, but the store holds the new period's committee.
      {"the period after the finalized one", 1431 * kPeriod + 5, true, true, false, ""},
      {"two periods behind", 1432 * kPeriod + 5, true, true, false, committees},
      // A finality update moved the finalized header into the wall clock's
      // period: its committee is the current one.
      {"next committee unknown, following", fin + 10, true, false, false, ""},
      {"next committee unknown, the period after", 1431 * kPeriod + 5, true, false, false, committees},
      {"next committee unknown, catching up", fin + 10, true, false, true, committees},
      {"committees known, catching up", fin + 10, true, true, true, syncing},
  };
  for (const auto& c : cases) {
    auto lc = engineAt(c.wall);
    if (c.store) setStore(*lc, fin, fin + 2, c.nextKnown);
    lc->catchingUp = c.catchingUp;
    auto r = requireSynced(*lc);
    EXPECT_EQ(r.isOk(), c.error.empty()) << c.what;
    if (!r.isOk()) {
      EXPECT_EQ(r.error().errMsg, c.error) << c.what;
    }
  }
}

// Not syncing while the optimistic header trails the wall clock by at most
// two slots (a slot's head comes a third into the next slot); otherwise the
// numbers say where the light client started and where its head is.
TEST(LcReadiness, SyncingFollowsTheOptimisticHeader) {
  const uint64_t s = 1430 * kPeriod + 500;
  for (auto [optimistic, syncing] :
       std::vector<std::pair<uint64_t, bool>>{{s, false}, {s - 1, false}, {s - 2, false}, {s - 3, true}}) {
    auto lc = engineAt(s);
    setStore(*lc, s - 64, optimistic, true);
    EXPECT_EQ(syncingStatus(*lc).syncing, syncing) << optimistic;
  }
  EXPECT_TRUE(syncingStatus(*engineAt(s)).syncing);
  // A current optimistic header the header store does not follow yet (the
  // store counted no supermajority): still syncing, at the finalized block.
  auto held = engineAt(s);
  setStore(*held, s - 64, s, true, 341);
  held->startingBlock = results::some(uint64_t{1000});
  const SyncingStatus st = syncingStatus(*held);
  EXPECT_TRUE(st.syncing);
  EXPECT_EQ(st.startingBlock, Quantity{1000});
  EXPECT_EQ(st.currentBlock, Quantity{(s - 64) * 2});
  // Catching up: syncing, at the optimistic block.
  auto catching = engineAt(s);
  setStore(*catching, s - 64, s - 1, true);
  catching->catchingUp = true;
  EXPECT_TRUE(syncingStatus(*catching).syncing);
  EXPECT_EQ(syncingStatus(*catching).currentBlock, Quantity{(s - 1) * 2});
}

TEST(LcEngine, UnknownChainIdIsRefused) {
  EXPECT_EQ(chainIdToNetworkId(UInt256(10)).error().errMsg, "Unknown chainId");
  for (uint64_t id : {1ull, 11155111ull, 560048ull}) EXPECT_EQ(chainIdToNetworkId(UInt256(id)).value(), UInt256(id));
  LightClientEngineConf conf;
  conf.engine.chainId = UInt256(10);
  auto md = beacon_chain::builtinNetworkMetadata(beacon_chain::Eth1Network::mainnet);
  EXPECT_EQ(initLightClientEngine(conf, md.cfg, genesisParamsFor("mainnet")).error().errMsg, "Unknown chainId");
}

// A genesis time no clock can count from (a network directory's genesis
// state is outside input) fails the start with an error the caller ends on,
// not an exit inside the library.
TEST(LcEngine, UnusableGenesisTimeIsAnError) {
  LightClientEngineConf conf;
  conf.engine.chainId = UInt256(1);
  auto md = beacon_chain::builtinNetworkMetadata(beacon_chain::Eth1Network::mainnet);
  GenesisParams genesis = genesisParamsFor("mainnet");
  for (uint64_t t : {uint64_t{1} << 63, uint64_t{1} << 40}) {
    genesis.genesisTime = t;
    auto r = initLightClientEngine(conf, md.cfg, genesis);
    ASSERT_FALSE(r.isOk()) << t;
    EXPECT_EQ(r.error().errType, EngineError::InvalidDataError) << t;
  }
}

// A header of a slot before capella carries no execution part, whatever its
// form: at the capella fork an update may finalize a bellatrix block in
// capella form. Its all-zero hash must never become an anchor of the header
// store (the earliest finalized hash is set only once). The head's parent
// hash is the one its execution part names; a gloas header names none.
TEST(LcEngine, HeadersBeforeCapellaGiveTheHeaderStoreNoHash) {
  auto header = [](LCF kind, Slot slot, uint8_t hashByte) {
    return beacon_chain::withLcDataFork(kind, [&](auto k) {
      constexpr LCF K = decltype(k)::value;
      beacon_chain::LcHeader<K> h;
      h.beacon.slot = slot;
      if constexpr (K == LCF::Gloas) h.execution_block_hash.data[0] = hashByte;
      else if constexpr (K != LCF::Altair) {
        h.execution.block_hash.data[0] = hashByte;
        h.execution.parent_hash.data[0] = static_cast<uint8_t>(hashByte + 1);
        h.execution.state_root.data[0] = static_cast<uint8_t>(hashByte + 2);
        h.execution.receipts_root.data[0] = static_cast<uint8_t>(hashByte + 3);
        h.execution.block_number = slot + 7;
        h.execution.timestamp = slot * 12;
      }
      return ForkedLightClientHeader::of<K>(h);
    });
  };
  beacon_chain::SyncCommittee committee;
  committee.aggregate_pubkey.data[0] = 0xc0;
  Hash32 want;
  want.data[0] = 0xab;
  for (LCF kind : {LCF::Capella, LCF::Deneb, LCF::Electra, LCF::Gloas}) {
    SCOPED_TRACE(beacon_chain::toString(kind));
    auto lc = engineAt(1430 * kPeriod);
    const Slot capella = lc->cfg.CAPELLA_FORK_EPOCH * 32;
    const auto& hs = *lc->engine->headerStore;
    resetToFinalizedHeader(*lc, header(kind, capella - 1, 0), committee);
    EXPECT_TRUE(hs.finalizedHash.isNone());
    EXPECT_TRUE(hs.earliestFinalizedHash.isNone());
    EXPECT_TRUE(hs.latestHash.isNone());
    // The first header of capella is the first anchor.
    resetToFinalizedHeader(*lc, header(kind, capella, 0xab), committee);
    EXPECT_EQ(hs.finalizedHash, results::some(want));
    EXPECT_EQ(hs.earliestFinalizedHash, results::some(want));
    EXPECT_EQ(hs.latestHash, results::some(want));
    Hash32 parent;
    parent.data[0] = 0xac;
    if (kind == LCF::Gloas) EXPECT_TRUE(hs.latestParent().isNone());
    else EXPECT_EQ(hs.latestParent(), results::some(parent));
    // The payload fields the header proved are kept beside its hash; a
    // gloas header carries none, and nothing before capella is kept.
    auto payload = hs.payload(want);
    if (kind == LCF::Gloas) {
      EXPECT_TRUE(payload.isNone());
    } else {
      ASSERT_TRUE(payload.isSome());
      EXPECT_EQ(payload->blockHash, want);
      EXPECT_EQ(payload->parentHash, parent);
      EXPECT_EQ(payload->stateRoot.data[0], 0xad);
      EXPECT_EQ(payload->receiptsRoot.data[0], 0xae);
      EXPECT_EQ(payload->number, capella + 7);
      EXPECT_EQ(payload->timestamp, capella * 12);
      EXPECT_EQ(payload->excessBlobGas.isSome(), kind != LCF::Capella);
    }
    EXPECT_TRUE(hs.payload(Hash32{}).isNone());
  }
}

TEST(LcEngine, FrozenClockAndGenesisRows) {
  auto lc = engineAt(100);
  EXPECT_EQ(wallSlot(*lc), 100u);
  EXPECT_EQ(wallSlot(*lc), 100u);
  EXPECT_EQ(genesisParamsFor("hoodi").genesisTime, 1742213400u);
  EXPECT_EQ(genesisParamsFor("custom").genesisTime, genesisParamsFor("mainnet").genesisTime);
}

template <class T>
T run(orvane::Future<T> f) {
  return orvane::waitFor(f);
}

// A beacon server whose every request is counted in `asked`: with a
// bootstrap it serves that and an empty list of updates, without one every
// request fails with `failure`. It serves no finality or optimistic update.
struct CountingBeacon : BeaconApiBackend {
  int& asked;
  ErrorTuple failure;
  results::Opt<ForkedLightClientBootstrap> bootstrap;
  explicit CountingBeacon(int& asked, ErrorTuple failure = engineError(EngineError::BackendFetchError, "x"),
                          results::Opt<ForkedLightClientBootstrap> bootstrap = results::none())
      : asked(asked), failure(std::move(failure)), bootstrap(std::move(bootstrap)) {}
  template <class T>
  EngineFuture<T> fail() {
    ++asked;
    co_return results::err(failure);
  }
  EngineFuture<ForkedLightClientBootstrap> getLightClientBootstrap(BeaconRoot) override {
    if (!bootstrap) return fail<ForkedLightClientBootstrap>();
    ++asked;
    auto f = orvane::newFuture<EngineResult<ForkedLightClientBootstrap>>();
    orvane::complete(f, EngineResult<ForkedLightClientBootstrap>(results::ok(*bootstrap)));
    return f;
  }
  EngineFuture<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(beacon_chain::SyncCommitteePeriod,
                                                                                  uint64_t) override {
    if (!bootstrap) return fail<std::vector<ForkedLightClientUpdate>>();
    ++asked;
    auto f = orvane::newFuture<EngineResult<std::vector<ForkedLightClientUpdate>>>();
    orvane::complete(
        f, EngineResult<std::vector<ForkedLightClientUpdate>>(results::ok(std::vector<ForkedLightClientUpdate>{})));
    return f;
  }
  EngineFuture<ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate() override {
    return fail<ForkedLightClientFinalityUpdate>();
  }
  EngineFuture<ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate() override {
    return fail<ForkedLightClientOptimisticUpdate>();
  }
};

// The main loop's next round: the next point at which a slot's sync
// committee messages are due, a third of the slot in (a quarter from
// Gloas), never the point just passed.
TEST(LcSyncRound, NextRoundWhenTheSyncMessagesAreDue) {
  constexpr int64_t s = 1'000'000'000;
  struct Row {
    const char* what;
    int64_t slotSeconds;
    int64_t now;  // ns since genesis
    int64_t wait;
  };
  // 12 s slots: due 3,999,600,000 ns in (3333 basis points); Gloas from epoch 2.
  constexpr int64_t due12 = 3'999'600'000;
  const Row rows[] = {
      {"a slot's start", 12, 5 * 12 * s, due12},
      {"one second in", 12, 5 * 12 * s + s, due12 - s},
      {"just before the point", 12, 5 * 12 * s + due12 - 1, 1},
      {"the point itself: the next slot's", 12, 5 * 12 * s + due12, 12 * s},
      {"late in the slot", 12, 5 * 12 * s + 11 * s, s + due12},
      {"1 s slots", 1, 7 * s, 333'300'000},
      {"1 s slots, past the point", 1, 7 * s + 500'000'000, 833'300'000},
      {"the last slot before Gloas, past the point: a quarter into the first Gloas slot", 12, 63 * 12 * s + 5 * s,
       7 * s + 3 * s},
      {"a Gloas slot's start", 12, 64 * 12 * s, 3 * s},
      {"five seconds before genesis", 12, -5 * s, 5 * s},
      {"long before genesis: at most a slot", 12, -100 * s, 12 * s},
  };
  beacon_chain::RuntimeConfig cfg;
  cfg.GLOAS_FORK_EPOCH = 2;
  for (const Row& r : rows) {
    beacon_chain::TimeParams tp;
    tp.SLOT_DURATION = orvane::Duration(r.slotSeconds * s);
    EXPECT_EQ(untilSyncMessagesDue(cfg, tp, beacon_chain::BeaconTime{r.now}).value, r.wait) << r.what;
  }
}

// The head's watch, slot by slot: what each round's (wall slot, head slot)
// makes it say.
TEST(LcHeadWatch, AStallIsSaidOnEnteringAtASlowPaceAndOnLeaving) {
  using E = HeadStallWatch::Event;
  struct Step {
    Slot wall, head;
    E event;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  std::vector<Step> following;  // the head a slot behind, then one and two headers missed
  for (Slot w = 100; w < 140; ++w) following.push_back({w, w - 1, E::none});
  following.push_back({140, 138, E::none});
  following.push_back({141, 138, E::none});
  following.push_back({142, 141, E::none});
  std::vector<Step> longStall = {{200, 199, E::none}, {201, 199, E::none}, {202, 199, E::none}};
  // Three slots without a new header, the head four behind: said once...
  longStall.push_back({203, 199, E::stalled});
  for (Slot w = 204; w < 235; ++w) longStall.push_back({w, 199, E::none});
  // ...again every 32 slots while it lasts...
  longStall.push_back({235, 199, E::stillStalled});
  longStall.push_back({236, 199, E::none});
  // ...not yet when a newer head is still far behind, and once on
  // following again.
  longStall.push_back({237, 220, E::none});
  longStall.push_back({238, 220, E::none});
  longStall.push_back({239, 237, E::followsAgain});
  longStall.push_back({240, 239, E::none});
  const Case cases[] = {
      {"following, a missed header or two", following},
      {"a stall", longStall},
      {"a frozen clock never stalls, however far behind",
       {{500, 10, E::none}, {500, 10, E::none}, {500, 10, E::none}, {500, 10, E::none}, {500, 10, E::none}}},
      {"a start far behind is watched from its first round",
       {{1000, 10, E::none}, {1001, 10, E::none}, {1002, 10, E::none}, {1003, 10, E::stalled}}},
      {"a head ahead of the clock, and a clock stepping back",
       {{300, 305, E::none}, {304, 305, E::none}, {290, 305, E::none}, {293, 305, E::none}}},
      {"a head that fell back is no new head",
       {{600, 599, E::none}, {601, 590, E::none}, {602, 590, E::none}, {603, 599, E::stalled}}},
  };
  for (const Case& c : cases) {
    HeadStallWatch watch;
    for (const Step& s : c.steps)
      EXPECT_EQ(watch.observe(s.wall, s.head), s.event) << c.what << ": wall " << s.wall << ", head " << s.head;
  }
}

TEST(LcSyncRound, WithoutRootOrCheckpointNothingIsAsked) {
  auto lc = engineAt(1430 * kPeriod);
  int asked = 0;
  registerBeaconBackend(*lc, std::make_shared<CountingBeacon>(asked));
  auto r = run(syncOnce(lc));
  EXPECT_EQ(r.error().errMsg, "trusted block root not set");
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(lc->syncLock->locked());
}

// ---- the beacon servers' registry -------------------------------------------------

// Two beacon servers behind a light client whose trusted root is the mainnet
// Capella bootstrap of the shared test data, with the clock one slot after
// its header: each round asks for the updates of the header's period (after
// the bootstrap, in the first round that succeeds). Server 0 answers every
// request with `failure`; server 1 serves the real bootstrap and, for the
// updates, an empty list: nothing new yet, and the round succeeds.
struct BeaconServers {
  struct Asked {
    int honest = 0, failing = 0;
  };
  LightClientEngineRef lc;
  std::shared_ptr<Asked> asked = std::make_shared<Asked>();

  explicit BeaconServers(ErrorTuple failure, bool withHonest = true) {
    auto bootstrap = lctest::CapellaObjects().bootstrap;
    lc = lctest::capellaEngine(7069377);
    lc->beaconBackends.now = [] { return std::chrono::steady_clock::time_point{}; };  // only selections heal

    registerBeaconBackend(*lc, std::make_shared<CountingBeacon>(asked->failing, failure));
    if (!withHonest) return;
    registerBeaconBackend(*lc, std::make_shared<CountingBeacon>(asked->honest, failure, results::some(bootstrap)));
  }
};

TEST(LcBeaconServers, AFailingServerIsChosenLessThenSkippedWhileTheHonestOneServes) {
  SVP_SKIP_WITHOUT_TESTDATA(lctest::kCapella);
  BeaconServers t(engineError(EngineError::BackendFetchError, "connection refused"));
  constexpr int kRounds = 60;
  int failedRounds = 0;
  int honestAtFailure = -kRounds;  // the honest server's count at the last failure
  for (int i = 0; i < kRounds; ++i) {
    const int failingBefore = t.asked->failing;
    auto r = run(syncOnce(t.lc));
    if (t.asked->failing > failingBefore) {
      // A read that failed by transport is asked once of the other server,
      // so the round is still served.
      EXPECT_TRUE(r.isOk()) << r.error().errMsg;
      // A failure costs availability: skipped for the next selections.
      EXPECT_LT(t.lc->beaconBackends.servers[0].score.availability, 0);
      // The selections since the last failure all went to the honest one.
      EXPECT_GE(t.asked->honest - honestAtFailure, 4) << "asked again too soon after failing";
      ++failedRounds;
      honestAtFailure = t.asked->honest;
    } else {
      EXPECT_TRUE(r.isOk()) << r.error().errMsg;
    }
  }
  // One selection a round, one more for each failure's retry, and the
  // honest server's first round asks it twice (the bootstrap, then the
  // updates).
  EXPECT_EQ(t.asked->honest + t.asked->failing, kRounds + 1 + failedRounds);
  EXPECT_EQ(t.asked->failing, failedRounds);
  EXPECT_GE(failedRounds, 1);
  // Picked at random among two it would fail about half the rounds; each
  // failure sidelines it for the next four selections.
  EXPECT_LE(failedRounds, (kRounds + 1 + 4) / 5);
  EXPECT_EQ(t.lc->lcStore->kind(), LCF::Capella);
  // The execution servers' scores are another registry's.
  EXPECT_EQ(t.lc->engine->numBackends, 0);
  EXPECT_EQ(t.lc->beaconBackends.numBackends, 2);
}

// A beacon server serving the real mainnet Capella answers (bootstrap, the
// updates of the asked periods, finality and optimistic update), each one
// as the test may have altered it, to a light client whose clock stands at
// the start of the period after the last update: one round takes it from
// the bootstrap to the finality update.
struct MainnetAnswers : BeaconApiBackend, lctest::CapellaObjects {
  template <class T>
  static EngineFuture<T> served(T value) {
    co_return results::ok(std::move(value));
  }
  EngineFuture<ForkedLightClientBootstrap> getLightClientBootstrap(BeaconRoot) override { return served(bootstrap); }
  EngineFuture<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(
      beacon_chain::SyncCommitteePeriod start, uint64_t count) override {
    std::vector<ForkedLightClientUpdate> asked;
    for (const auto& u : updates) {
      const uint64_t p = u.data<LCF::Capella>().attested_header.beacon.slot / kPeriod;
      if (p >= start && p - start < count) asked.push_back(u);
    }
    return served(std::move(asked));
  }
  EngineFuture<beacon_chain::ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate() override {
    return served(finality);
  }
  EngineFuture<beacon_chain::ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate() override {
    return served(optimistic);
  }

  static Hash32 blockHashOf(const beacon_chain::LcHeader<LCF::Capella>& h) {
    Hash32 out;
    out.data = h.execution.block_hash.data;
    return out;
  }
  LightClientEngineRef engine() { return lctest::capellaEngine(868 * kPeriod); }
};

// A checkpoint storage in memory: what it holds, and each checkpoint saved.
struct MemoryStorage final : LightClientStorage {
  results::Opt<LightClientCheckpoint> stored;
  std::vector<LightClientCheckpoint> saved;
  orvane::Future<beacon_chain::LightClientStorageResult<results::Opt<LightClientCheckpoint>>> load() override {
    co_return results::ok(stored);
  }
  orvane::Future<beacon_chain::LightClientStorageResult<void>> save(LightClientCheckpoint cp) override {
    saved.push_back(cp);
    co_return results::ok();
  }
};

// Networks whose database files share a name share the file. A checkpoint
// recorded under another network's genesis validators root is not restored:
// the light client starts from its trusted root, and only after that
// bootstrap verified is the stored checkpoint replaced. Without a trusted
// root nothing overwrites it. A checkpoint of this network, or one stored
// before the network was recorded, is restored as ever, and the next save
// records the network.
// A lone beacon server out of reach, its rounds run on the registry's own
// scores: a round either asks it and fails, or finds it still sidelined by
// the failure before and asks no one. The pause before the next round
// doubles up to its cap all the same, and the failure is logged once; the
// sidelined rounds used to start the back-off over and be logged anew, so
// that the pause never grew past a few seconds.
TEST(LcSyncFailures, ALoneServerOutOfReachBacksOffToTheCapAndIsLoggedOnce) {
  BackendScores scores(BackendKind::Beacon);
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  scores.now = [&] { return t; };
  const int64_t idx = scores.addScores({BackendCapability::BeaconOptimistic});
  const ErrorTuple refused(EngineError::BackendFetchError, "Could not connect to remote host: (111) Connection refused",
                           idx);
  SyncFailures failures;
  std::vector<int64_t> pausesMs;
  int logged = 0;
  int sidelined = 0;
  for (int round = 0; round < 9; ++round) {
    auto chosen = scores.choose(BackendCapability::BeaconOptimistic);
    ErrorTuple e = refused;
    if (chosen) {
      scores.penalize(e);
    } else {
      e = chosen.error();
      ++sidelined;
    }
    logged += failures.failed(e, t) ? 1 : 0;
    const orvane::Duration pause = failures.pause(orvane::seconds(1));
    pausesMs.push_back(orvane::milliseconds(pause));
    t += std::chrono::nanoseconds(pause.value);
  }
  EXPECT_GT(sidelined, 0);
  EXPECT_EQ(logged, 1);
  EXPECT_EQ(pausesMs, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));

  // Sidelined again; the server answers a probe, and the round after it may
  // ask the server at once. A server that served data failing verification
  // stays out.
  for (int i = 0; i < 4; ++i) {
    ErrorTuple e = refused;
    scores.penalize(e);
  }
  ASSERT_FALSE(scores.choose(BackendCapability::BeaconOptimistic));
  scores.answered(idx);
  EXPECT_TRUE(scores.choose(BackendCapability::BeaconOptimistic));
  ErrorTuple lie(EngineError::VerificationError, "wrong state root", idx);
  scores.penalize(lie);
  scores.answered(idx);
  EXPECT_FALSE(scores.choose(BackendCapability::BeaconOptimistic));
}

// What starts the back-off over, and what is logged: a failure of a
// server's own with a new text does both; a sidelined round as the first
// failure is logged as it is; nothing there yet is retried soon, twice.
// A server that asked for a long wait holds the rounds no longer than
// another server may be asked: beside one that may, the pause is the
// round's own back-off; when every server waits, the soonest wait's end,
// and at most a minute, after which the server whose wait ends first is
// asked again before it ends (a lone server's Retry-After of five minutes,
// or an absurd one cut to that, is tested now and then).
TEST(LcSyncFailures, OneServersRetryAfterHoldsOnlyItAndAWaitOfAllIsTestedEachMinute) {
  LightClientEngine lc;
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  lc.beaconBackends.now = [&] { return t; };
  int asked = 0;
  registerBeaconBackend(lc, std::make_shared<CountingBeacon>(asked));
  registerBeaconBackend(lc, std::make_shared<CountingBeacon>(asked));
  const auto waits = [&](int64_t idx) { return !lc.beaconBackends.asideFor(idx, nullptr, nullptr).empty(); };
  ErrorTuple limited(EngineError::BackendFetchError, "Unsuccessful response received, http code [429]", 0);
  limited.setRetryAfter(results::some(std::chrono::seconds(1000000000)));
  lc.beaconBackends.penalize(limited);
  SyncFailures failures;
  failures.failed(limited, t);
  const auto pauseSeconds = [&] {
    return orvane::milliseconds(failures.pause(orvane::seconds(12), beaconServerMayBeAskedIn(lc))) / 1000;
  };
  // B may be asked: A's wait holds nothing but A.
  EXPECT_EQ(beaconServerMayBeAskedIn(lc), std::chrono::seconds(0));
  EXPECT_EQ(pauseSeconds(), 12);
  testWaitingBeaconServer(lc);
  EXPECT_FALSE(lc.beaconBackends.asideFor(0, nullptr, nullptr).empty());
  // B waits 90 s too: the rounds wait for the sooner end, at most a minute.
  ErrorTuple alsoB = limited;
  alsoB.penalized = false;
  alsoB.backendIdx = 1;
  alsoB.setRetryAfter(results::some(std::chrono::seconds(90)));
  lc.beaconBackends.penalize(alsoB);
  EXPECT_EQ(beaconServerMayBeAskedIn(lc), std::chrono::seconds(90));
  EXPECT_EQ(pauseSeconds(), 60);
  testWaitingBeaconServer(lc);  // the round's end: every server waits since now
  t += std::chrono::seconds(59);
  testWaitingBeaconServer(lc);
  EXPECT_TRUE(waits(0) && waits(1));
  t += std::chrono::seconds(1);
  testWaitingBeaconServer(lc);  // a minute on: B, whose wait ends first, is asked
  EXPECT_FALSE(waits(1));
  EXPECT_TRUE(waits(0));
  EXPECT_EQ(beaconServerMayBeAskedIn(lc), std::chrono::seconds(0));
  // A wait of a few seconds is waited out whole, within the back-off.
  ErrorTuple briefly = alsoB;
  briefly.penalized = false;
  briefly.setRetryAfter(results::some(std::chrono::seconds(5)));
  lc.beaconBackends.penalize(briefly);
  EXPECT_EQ(beaconServerMayBeAskedIn(lc), std::chrono::seconds(5));
  EXPECT_EQ(pauseSeconds(), 12);
}

TEST(LcSyncFailures, NewFailuresStartOverAndNothingYetIsRetriedSoon) {
  const auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const ErrorTuple refused(EngineError::BackendFetchError, "Connection refused", 0);
  const ErrorTuple other(EngineError::BackendFetchError, "status 500", 0);
  ErrorTuple none(EngineError::BackendError, std::string(kNoEligibleBeacon) + ": http://a:5052: Connection refused");
  none.cause = FailureCause::NoneEligible;
  const ErrorTuple notYet(EngineError::UnavailableDataError, "no optimistic update yet", 0);
  // A server that asked to be left alone is not asked sooner than it said,
  // at most a minute; a round that finds it sidelined meanwhile waits as
  // long.
  const auto limited = [](int64_t seconds) {
    ErrorTuple e(EngineError::BackendFetchError, "HTTP 429 Too Many Requests", 0);
    e.setRetryAfter(results::some(std::chrono::seconds(seconds)));
    return e;
  };
  struct Case {
    const char* name;
    std::vector<ErrorTuple> rounds;
    std::vector<int64_t> pausesMs;
    int logged;
  };
  const std::vector<Case> cases = {
      {"a new text", {refused, refused, refused, other, other}, {1000, 2000, 4000, 1000, 2000}, 2},
      {"sidelined first", {none, none, refused}, {1000, 2000, 1000}, 2},
      {"nothing there yet", {notYet, notYet, notYet, notYet}, {250, 250, 4000, 8000}, 1},
      {"sidelined after nothing yet", {notYet, none, notYet}, {250, 250, 4000}, 1},
      {"a Retry-After", {limited(30), limited(30), none, other}, {30000, 30000, 30000, 1000}, 2},
      {"a Retry-After shorter than the back-off", {limited(1), limited(1), limited(1)}, {1000, 2000, 4000}, 1},
      // A wait past a minute: the round after one tests the server
      // (testWaitingBeaconServer).
      {"a Retry-After past a minute", {limited(86400)}, {60000}, 1},
  };
  for (const Case& c : cases) {
    SyncFailures failures;
    std::vector<int64_t> pausesMs;
    int logged = 0;
    for (const ErrorTuple& e : c.rounds) {
      logged += failures.failed(e, t) ? 1 : 0;
      pausesMs.push_back(orvane::milliseconds(failures.pause(orvane::seconds(1))));
    }
    EXPECT_EQ(pausesMs, c.pausesMs) << c.name;
    EXPECT_EQ(logged, c.logged) << c.name;
  }
}

TEST(LcCheckpoints, AnotherNetworksCheckpointIsIgnoredAndKeptUntilABootstrapReplacesIt) {
  SVP_SKIP_WITHOUT_TESTDATA(lctest::kCapella);
  const BeaconRoot mainnet = genesisParamsFor("mainnet").genesisValidatorsRoot;
  const BeaconRoot other = genesisParamsFor("sepolia").genesisValidatorsRoot;
  ASSERT_NE(mainnet, other);
  const std::string warning = "Stored LC checkpoint belongs to another network, ignoring it";
  struct Case {
    const char* what;
    results::Opt<BeaconRoot> recorded;
    bool trustedRoot;
    bool restored;
  };
  const Case cases[] = {
      {"another network's", results::some(other), true, false},
      {"another network's, no trusted root", results::some(other), false, false},
      {"this network's", results::some(mainnet), false, true},
      {"stored before networks were recorded", results::none(), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto served = std::make_shared<MainnetAnswers>();
    const auto& boot = served->bootstrap.data<LCF::Capella>();
    auto memory = std::make_shared<MemoryStorage>();
    memory->stored = results::some(LightClientCheckpoint{ForkedLightClientHeader::of<LCF::Capella>(boot.header),
                                                         boot.current_sync_committee, c.recorded});
    auto lc = served->engine();
    if (!c.trustedRoot) lc->trustedBlockRoot = results::none();
    lc->storage = memory;
    registerBeaconBackend(*lc, served);
    EngineResult<void> r = results::ok();
    const std::string log = svptest::captureFd(STDOUT_FILENO, [&] { r = run(syncOnce(lc)); });
    const bool foreign = !c.restored;
    EXPECT_EQ(log.find(warning) != std::string::npos, foreign) << log;
    if (foreign) {
      EXPECT_NE(log.find("storedGenesisValidatorsRoot=" + beacon_chain::shortLog(other)), std::string::npos) << log;
      EXPECT_NE(log.find("genesisValidatorsRoot=" + beacon_chain::shortLog(mainnet)), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("LC restored from storage") != std::string::npos, c.restored) << log;
    EXPECT_EQ(log.find("LC bootstrap verified") != std::string::npos, foreign && c.trustedRoot) << log;
    if (foreign && !c.trustedRoot) {
      EXPECT_EQ(r.error().errMsg, "trusted block root not set");
      EXPECT_EQ(lc->lcStore->kind(), LCF::None);
      EXPECT_TRUE(memory->saved.empty());
      continue;
    }
    // From the checkpoint or the bootstrap, the round reaches the finality
    // update, and that checkpoint is saved as this network's.
    EXPECT_TRUE(r.isOk()) << r.error().errMsg;
    const auto& finalized = served->finality.data<LCF::Capella>().finalized_header;
    EXPECT_EQ(getLCFinalizedSlot(*lc), finalized.beacon.slot);
    ASSERT_EQ(memory->saved.size(), 1u);
    EXPECT_EQ(memory->saved[0].header, ForkedLightClientHeader::of<LCF::Capella>(finalized));
    EXPECT_EQ(memory->saved[0].genesisValidatorsRoot, results::some(mainnet));
  }
}

// The execution part of a header is covered by its branch to the beacon
// block's body, not by the beacon root the bootstrap is trusted at or the
// finality branch proves: a server that alters only the execution block hash
// of the bootstrap's header or of the finalized header is caught there, and
// the header store never sees the altered hash.
TEST(LcSyncRound, AlteredExecutionPartsOfTrustedHeadersAreRefused) {
  SVP_SKIP_WITHOUT_TESTDATA(lctest::kCapella);
  // Refused by the store's checks, naming the object that failed them.
  const auto refused = [](const EngineResult<void>& r, std::string_view object) {
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error().errType, EngineError::VerificationError);
    EXPECT_EQ(r.error().backendIdx, 0);
    EXPECT_TRUE(r.error().errMsg.starts_with("invalid LC value: " + std::string(object))) << r.error().errMsg;
  };
  {
    SCOPED_TRACE("bootstrap");
    auto served = std::make_shared<MainnetAnswers>();
    served->bootstrap.data<LCF::Capella>().header.execution.block_hash.data[0] ^= 1;
    auto lc = served->engine();
    registerBeaconBackend(*lc, served);
    refused(run(syncOnce(lc)), "the bootstrap of slot ");
    EXPECT_EQ(lc->lcStore->kind(), LCF::None);
    const auto& hs = *lc->engine->headerStore;
    EXPECT_TRUE(hs.finalizedHash.isNone());
    EXPECT_TRUE(hs.earliestFinalizedHash.isNone());
    EXPECT_TRUE(hs.latestHash.isNone());
  }
  for (bool altered : {true, false}) {
    SCOPED_TRACE(altered ? "finalized header altered" : "as served");
    auto served = std::make_shared<MainnetAnswers>();
    auto& finalized = served->finality.data<LCF::Capella>().finalized_header;
    const Hash32 servedHash = MainnetAnswers::blockHashOf(finalized);
    if (altered) finalized.execution.block_hash.data[0] ^= 1;
    // What the updates finalized before the finality update.
    const Hash32 before = MainnetAnswers::blockHashOf(served->updates.back().data<LCF::Capella>().finalized_header);
    auto lc = served->engine();
    registerBeaconBackend(*lc, served);
    auto r = run(syncOnce(lc));
    const auto& hs = *lc->engine->headerStore;
    if (altered) {
      refused(r, "the finality update of slot ");
      EXPECT_EQ(hs.finalizedHash, results::some(before));
      EXPECT_NE(getLCFinalizedSlot(*lc), finalized.beacon.slot);
    } else {
      EXPECT_TRUE(r.isOk()) << r.error().errMsg;
      EXPECT_EQ(hs.finalizedHash, results::some(servedHash));
      EXPECT_EQ(getLCFinalizedSlot(*lc), finalized.beacon.slot);
    }
    // The optimistic update before it was served as it stands.
    EXPECT_EQ(hs.latestHash,
              results::some(MainnetAnswers::blockHashOf(served->optimistic.data<LCF::Capella>().attested_header)));
  }
}

// Beside an honest server, one whose light-client answer fails the store's
// checks (a committee signature altered, a proof that does not hold, the
// periods not those asked): the same round asks the honest one and follows
// the head, and the server that lied pays, so that it is not asked first
// next. The servers are chosen at random: the seeds are walked until the
// liar is asked the altered object.
TEST(LcSyncRound, AnAnswerTheStoreRefusesIsAskedOfAnotherServer) {
  SVP_SKIP_WITHOUT_TESTDATA(lctest::kCapella);
  struct Liar : MainnetAnswers {
    int asked = 0;
    std::string what;
    EngineFuture<ForkedLightClientBootstrap> getLightClientBootstrap(BeaconRoot root) override {
      asked += what == "bootstrap";
      return MainnetAnswers::getLightClientBootstrap(root);
    }
    EngineFuture<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(
        beacon_chain::SyncCommitteePeriod start, uint64_t count) override {
      asked += what == "updates";
      return MainnetAnswers::getLightClientUpdatesByRange(start, count);
    }
    EngineFuture<beacon_chain::ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate() override {
      asked += what == "finality";
      return MainnetAnswers::getLightClientFinalityUpdate();
    }
    EngineFuture<beacon_chain::ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate() override {
      asked += what == "optimistic";
      return MainnetAnswers::getLightClientOptimisticUpdate();
    }
  };
  struct Case {
    const char* name;
    const char* what;
    std::function<void(Liar&)> alter;
  };
  const Case cases[] = {
      {"bootstrap of another execution block", "bootstrap",
       [](Liar& s) { s.bootstrap.data<LCF::Capella>().header.execution.block_hash.data[0] ^= 1; }},
      {"update with its signature altered", "updates",
       [](Liar& s) { s.updates.front().data<LCF::Capella>().sync_aggregate.sync_committee_signature.data[5] ^= 1; }},
      {"updates of a period not asked", "updates",
       [](Liar& s) {
         // The period after the one asked, served as the one asked.
         s.updates.front().data<LCF::Capella>().attested_header.beacon.slot += kPeriod;
         s.updates.front().data<LCF::Capella>().signature_slot += kPeriod;
       }},
      {"finality update of another finalized block", "finality",
       [](Liar& s) { s.finality.data<LCF::Capella>().finalized_header.execution.block_hash.data[0] ^= 1; }},
      {"optimistic update with its signature altered", "optimistic",
       [](Liar& s) { s.optimistic.data<LCF::Capella>().sync_aggregate.sync_committee_signature.data[7] ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool liarAsked = false;
    for (uint64_t seed = 1; seed <= 32 && !liarAsked; ++seed) {
      auto liar = std::make_shared<Liar>();
      liar->what = c.what;
      c.alter(*liar);
      auto honest = std::make_shared<MainnetAnswers>();
      auto lc = honest->engine();
      registerBeaconBackend(*lc, liar);
      registerBeaconBackend(*lc, honest);
      lc->beaconBackends.rng.seed(seed);
      auto r = run(syncOnce(lc));
      ASSERT_TRUE(r.isOk()) << r.error().errMsg;
      EXPECT_EQ(getLCFinalizedSlot(*lc), honest->finality.data<LCF::Capella>().finalized_header.beacon.slot);
      EXPECT_EQ(lc->engine->headerStore->latestHash,
                results::some(MainnetAnswers::blockHashOf(honest->optimistic.data<LCF::Capella>().attested_header)));
      if (liar->asked == 0) continue;
      liarAsked = true;
      // Paid for: its quality lowered, failing, the honest one not.
      const auto& servers = lc->beaconBackends;
      EXPECT_LT(servers.servers[0].score.quality, 0);
      EXPECT_TRUE(servers.servers[0].failing);
      EXPECT_FALSE(servers.servers[1].failing);
      EXPECT_GE(servers.servers[1].score.quality, 0);
    }
    EXPECT_TRUE(liarAsked);
  }
}

// A hedged read: the server asked first answers past the hedge's second,
// the other at once with a finality update the store refuses. The liar
// pays, and the slow server's answer, once it comes, is the round's.
TEST(LcSyncRound, AHedgedReadWhoseOtherAnswerIsRefusedWaitsForTheFirst) {
  SVP_SKIP_WITHOUT_TESTDATA(lctest::kCapella);
  struct Finality : MainnetAnswers {
    std::vector<std::string>& order;
    std::string name;
    orvane::Duration delay;
    Finality(std::vector<std::string>& order, std::string name, orvane::Duration delay)
        : order(order), name(std::move(name)), delay(delay) {}
    EngineFuture<beacon_chain::ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate() override {
      order.push_back(name);
      return later(finality, delay);
    }
    static EngineFuture<beacon_chain::ForkedLightClientFinalityUpdate> later(
        beacon_chain::ForkedLightClientFinalityUpdate u, orvane::Duration d) {
      co_await orvane::sleepAsync(d);
      co_return results::ok(std::move(u));
    }
  };
  bool hedged = false;
  for (uint64_t seed = 1; seed <= 16 && !hedged; ++seed) {
    std::vector<std::string> order;
    auto slow = std::make_shared<Finality>(order, "slow", orvane::milliseconds(1500));
    auto liar = std::make_shared<Finality>(order, "liar", orvane::milliseconds(1));
    liar->finality.data<LCF::Capella>().finalized_header.execution.block_hash.data[0] ^= 1;
    auto lc = slow->engine();
    registerBeaconBackend(*lc, liar);
    registerBeaconBackend(*lc, slow);
    lc->beaconBackends.rng.seed(seed);
    auto r = run(syncOnce(lc));
    ASSERT_TRUE(r.isOk()) << r.error().errMsg;
    EXPECT_EQ(getLCFinalizedSlot(*lc), slow->finality.data<LCF::Capella>().finalized_header.beacon.slot);
    if (order.size() < 2 || order[0] != "slow" || order[1] != "liar") continue;
    hedged = true;
    EXPECT_EQ(order.size(), 2u);
    EXPECT_LT(lc->beaconBackends.servers[0].score.quality, 0);
    EXPECT_GE(lc->beaconBackends.servers[1].score.quality, 0);
  }
  EXPECT_TRUE(hedged);
}

// ---- headers signed by a few committee members ---------------------------------

// A beacon server of the made-up chain: the bootstrap, then for each round
// the updates and the optimistic update the test lines up (the last ones
// repeating); it has no finality update.
struct ScriptedBeacon : BeaconApiBackend {
  ForkedLightClientBootstrap boot;
  std::vector<std::vector<ForkedLightClientUpdate>> updates;
  std::vector<beacon_chain::ForkedLightClientOptimisticUpdate> optimistic;
  size_t round = 0;  // the test moves it on
  template <class T>
  static EngineFuture<T> served(T value) {
    co_return results::ok(std::move(value));
  }
  template <class T>
  static const T& at(const std::vector<T>& v, size_t i) {
    return v[std::min(i, v.size() - 1)];
  }
  EngineFuture<ForkedLightClientBootstrap> getLightClientBootstrap(BeaconRoot) override { return served(boot); }
  EngineFuture<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(beacon_chain::SyncCommitteePeriod,
                                                                                  uint64_t) override {
    return served(at(updates, round));
  }
  EngineFuture<beacon_chain::ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate() override {
    co_return results::err(engineError(EngineError::BackendFetchError, "not served"));
  }
  EngineFuture<beacon_chain::ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate() override {
    return served(at(optimistic, round));
  }
};

// Right after a bootstrap the store has counted no participation, and the
// consensus rule lets an update signed by a single committee member move
// its optimistic header. A lying server with a few colluding members serves
// such a header to a fresh light client, then a real update: the made-up
// header never reaches the header store, the light client is ready on the
// real update's committee and follows the next header signed by a
// supermajority. The same objects with real participation throughout are
// published at once.
TEST(LcSyncRound, AHeaderSignedByAFewMembersWaitsForRealParticipation) {
  const auto md = beacon_chain::builtinNetworkMetadata(beacon_chain::Eth1Network::mainnet);
  const lcsigned::Chain chain(md.cfg, genesisParamsFor("mainnet").genesisValidatorsRoot);
  const uint64_t boot = 800 * kPeriod + 64;  // capella, at an epoch's start
  const uint64_t wall = boot + 75;           // no finality update is due
  constexpr size_t all = beacon_chain::SYNC_COMMITTEE_SIZE, supermajority = 342;
  BeaconRoot trusted;
  const auto bootstrap = chain.bootstrap(boot, trusted);
  const auto real = chain.update(boot + 64, boot + 32, all, 0xa0);
  const auto next = chain.optimistic(boot + 72, all, 0xc0);
  auto blockHash = [](const auto& h) {
    Hash32 out;
    out.data = h.execution.block_hash.data;
    return out;
  };
  const Hash32 bootHash = blockHash(bootstrap.data<LCF::Capella>().header);
  const Hash32 finalHash = blockHash(real.data<LCF::Capella>().finalized_header);
  const Hash32 nextHash = blockHash(next.data<LCF::Capella>().attested_header);

  struct Round {
    std::vector<ForkedLightClientUpdate> updates;
    beacon_chain::ForkedLightClientOptimisticUpdate optimistic;
    bool synced;
    Hash32 latest;
  };
  struct Case {
    std::string what;
    std::vector<Round> rounds;
    std::vector<uint64_t> published;  // the slots of the optimistic headers, in turn
  };
  std::vector<Case> cases = {
      {"real participation throughout", {{{real}, next, true, nextHash}}, {boot, boot + 64, boot + 72}}};
  for (size_t signers : {size_t{1}, size_t{2}, supermajority - 1}) {
    const auto madeUp = chain.optimistic(boot + 70, signers, 0xf0);
    cases.push_back({std::to_string(signers) + " signers",
                     {{{}, madeUp, false, bootHash}, {{real}, madeUp, true, bootHash}, {{}, next, true, nextHash}},
                     {boot, boot + 72}});
  }
  const auto enough = chain.optimistic(boot + 70, supermajority, 0xf0);
  cases.push_back({"a supermajority",
                   {{{}, enough, false, blockHash(enough.data<LCF::Capella>().attested_header)}},
                   {boot, boot + 70}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LightClientEngineConf conf;
    conf.engine.chainId = UInt256(1);
    conf.freezeAtSlot = wall;
    conf.trustedBlockRoot = results::some(trusted);
    auto lc = initLightClientEngine(conf, md.cfg, genesisParamsFor("mainnet")).expect("engine");
    auto served = std::make_shared<ScriptedBeacon>();
    served->boot = bootstrap;
    for (const auto& r : c.rounds) {
      served->updates.push_back(r.updates);
      served->optimistic.push_back(r.optimistic);
    }
    registerBeaconBackend(*lc, served);
    const auto& hs = *lc->engine->headerStore;
    std::string log;
    for (size_t i = 0; i < c.rounds.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(i + 1));
      served->round = i;
      log += svptest::captureFd(STDOUT_FILENO, [&] {
        auto r = run(syncOnce(lc));
        EXPECT_TRUE(r.isOk()) << r.error().errMsg;
      });
      EXPECT_EQ(requireSynced(*lc).isOk(), c.rounds[i].synced);
      EXPECT_EQ(hs.latestHash, results::some(c.rounds[i].latest));
      EXPECT_EQ(hs.finalizedHash, results::some(c.rounds[i].synced ? finalHash : bootHash));
    }
    std::vector<uint64_t> published;
    const std::string key = "optimistic_header=";
    for (size_t at = log.find("New LC optimistic header"); at != std::string::npos;
         at = log.find("New LC optimistic header", at + 1))
      published.push_back(std::stoull(log.substr(log.find(key, at) + key.size())));
    EXPECT_EQ(published, c.published) << log;
  }
}

// A beacon server of the signed chain on the right time: the bootstrap, its
// period's update, the head's finality and optimistic updates (attested at
// `head`, signed in the slot after), and the Date of its answers, 4 s into
// that slot, when it names one.
struct ClockedBeacon : BeaconApiBackend {
  ForkedLightClientBootstrap boot;
  ForkedLightClientUpdate update;
  beacon_chain::ForkedLightClientFinalityUpdate finality;
  beacon_chain::ForkedLightClientOptimisticUpdate optimistic;
  results::Opt<int64_t> dateUnix;
  template <class T>
  static EngineFuture<T> served(T value) {
    co_return results::ok(std::move(value));
  }
  EngineFuture<ForkedLightClientBootstrap> getLightClientBootstrap(BeaconRoot) override { return served(boot); }
  EngineFuture<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(beacon_chain::SyncCommitteePeriod,
                                                                                  uint64_t) override {
    return served(std::vector<ForkedLightClientUpdate>{update});
  }
  EngineFuture<beacon_chain::ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate() override {
    return served(finality);
  }
  EngineFuture<beacon_chain::ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate() override {
    return served(optimistic);
  }
  results::Opt<ravelo::HeardDate> lastDate() const override {
    if (!dateUnix) return results::none();
    return results::some(ravelo::HeardDate{*dateUnix, orvane::Moment::now()});
  }
};

// The light client on the signed chain with this machine's clock `offS`
// seconds off the chain's (negative: behind): the chain is 4 s into the
// slot after `head`.
struct ClockedEngine {
  const beacon_chain::Eth2NetworkMetadata md = beacon_chain::builtinNetworkMetadata(beacon_chain::Eth1Network::mainnet);
  const lcsigned::Chain chain{md.cfg, genesisParamsFor("mainnet").genesisValidatorsRoot};
  static constexpr uint64_t boot = 800 * kPeriod + 64;  // capella
  static constexpr uint64_t head = boot + 72;
  static constexpr int64_t kS = 1'000'000'000;
  const beacon_chain::BeaconTime chainNow{beacon_chain::startBeaconTime(head + 1, md.cfg.timeParams).ns_since_genesis +
                                          4 * kS};
  int64_t offS = 0;
  BeaconRoot trusted;
  LightClientEngineRef lc;
  std::string log;

  explicit ClockedEngine(int64_t off) : offS(off) {
    LightClientEngineConf conf;
    conf.engine.chainId = UInt256(1);
    const auto bootstrap = chain.bootstrap(boot, trusted);
    conf.trustedBlockRoot = results::some(trusted);
    lc = initLightClientEngine(conf, md.cfg, genesisParamsFor("mainnet")).expect("engine");
    lc->getBeaconTime = [this] { return beacon_chain::BeaconTime{chainNow.ns_since_genesis + offS * kS}; };
  }
  ~ClockedEngine() { lc->getBeaconTime = nullptr; }
  std::shared_ptr<ClockedBeacon> honest(bool withDate = true) const {
    auto s = std::make_shared<ClockedBeacon>();
    BeaconRoot root;
    s->boot = chain.bootstrap(boot, root);
    s->update = chain.update(boot + 64, boot + 32, beacon_chain::SYNC_COMMITTEE_SIZE, 0xa0);
    s->finality = chain.finality(head, boot + 32, beacon_chain::SYNC_COMMITTEE_SIZE, 0xc0);
    s->optimistic = chain.optimistic(head, beacon_chain::SYNC_COMMITTEE_SIZE, 0xc0);
    if (withDate)
      s->dateUnix = results::some(int64_t(genesisParamsFor("mainnet").genesisTime) + chainNow.ns_since_genesis / kS);
    return s;
  }
  EngineResult<void> round() {
    EngineResult<void> r = results::ok();
    log += svptest::captureFd(STDOUT_FILENO, [&] { r = run(syncOnce(lc)); });
    return r;
  }
  results::Opt<Hash32> headHash() const {
    Hash32 h;
    h.data = chain.optimistic(head, 1, 0xc0).data<LCF::Capella>().attested_header.execution.block_hash.data;
    return results::some(h);
  }
  bool charged(size_t idx) const {
    const auto& server = lc->beaconBackends.servers[idx];
    return server.failing || server.score.quality < 0 || server.score.availability < 0;
  }
};

// A machine clock behind the chain: the chain's newest updates look signed
// in slots still to come. Each is taken as soon as its signature, valid,
// proves the chain has reached its attested slot, its server charged
// nothing: a clock behind by a few seconds is the chain's normal edge and
// not named; by ten minutes, named from the first update it refused; by
// more than a day, named and not followed, the update refused as the
// clock's, and the client told so.
TEST(LcClock, AMachineClockBehindTheChain) {
  struct Row {
    const char* what;
    int64_t offS;
    bool taken;
    // The clock's text, the slots its clock says and its signed update's
    // are in, counted back from the head; empty when not named.
    std::string named;
    uint64_t clockBack, signedBack;
  };
  const Row rows[] = {
      {"8 s behind", -8, true, "", 0, 0},
      {"600 s behind", -600, true, "600", 50 - 1, 0},
      {"a day and more behind", -90000, false, "90000", 7500 - 1, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClockedEngine t(row.offS);
    registerBeaconBackend(*t.lc, t.honest());
    const auto r = t.round();
    EXPECT_EQ(r.isOk(), row.taken) << (r ? "" : r.error().errMsg);
    EXPECT_EQ(t.lc->engine->headerStore->latestHash == t.headHash(), row.taken);
    EXPECT_FALSE(t.charged(0)) << t.log;
    const std::string text =
        row.named.empty()
            ? ""
            : "this machine's clock is " + row.named + " s behind the chain: updates signed at slot " +
                  std::to_string(ClockedEngine::head + 1 - row.signedBack) + " arrive while the clock says slot " +
                  std::to_string(ClockedEngine::head - row.clockBack) + "; set the time";
    EXPECT_EQ(clockText(*t.lc), text);
    EXPECT_EQ(t.log.find("This machine's clock is off: set the time") != std::string::npos, !text.empty()) << t.log;
    if (row.taken) {
      EXPECT_TRUE(requireSynced(*t.lc).isOk());
    } else {
      EXPECT_EQ(r.error().errType, EngineError::UnavailableDataError);
      EXPECT_EQ(r.error().errMsg, text);
      EXPECT_EQ(requireSynced(*t.lc).error().errMsg,
                "light client doesn't know the current and next sync committees, sync first; " + text);
    }
  }
}

// A server that moves the signature slot of the chain's head update to a
// slot still to come keeps a valid signature (it covers the slot's fork
// alone) and gains nothing: with the clock right, the update is refused as
// its own fault and paid for, the time updates are judged by does not move,
// and beside it an honest server's update is taken.
TEST(LcClock, ASignatureSlotTheServerMovedIsItsOwnAndMovesNoTime) {
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "beside an honest server" : "lone");
    bool liarAsked = false;
    for (uint64_t seed = 1; seed <= 32 && !liarAsked; ++seed) {
      ClockedEngine t(0);
      auto liar = t.honest();
      liar->optimistic.data<LCF::Capella>().signature_slot = ClockedEngine::head + 20;
      registerBeaconBackend(*t.lc, liar);
      if (beside) registerBeaconBackend(*t.lc, t.honest());
      t.lc->beaconBackends.rng.seed(seed);
      const auto r = t.round();
      const auto judgedBy =
          beacon_chain::slotOrZero(t.lc->chainClock.verificationTime(machineTime(*t.lc)), t.lc->timeParams);
      EXPECT_EQ(judgedBy, ClockedEngine::head + 1);
      EXPECT_EQ(clockText(*t.lc), "");
      if (!beside) {
        liarAsked = true;
        ASSERT_FALSE(r.isOk());
        EXPECT_EQ(r.error().errMsg, "unviable fork: the optimistic update of slot " +
                                        std::to_string(ClockedEngine::head) + " signed at " +
                                        std::to_string(ClockedEngine::head + 20) +
                                        ": its signature slot is still to come (this machine's clock says slot " +
                                        std::to_string(ClockedEngine::head + 1) + ")");
        EXPECT_TRUE(t.charged(0));
        EXPECT_NE(t.lc->engine->headerStore->latestHash, t.headHash());
        continue;
      }
      ASSERT_TRUE(r.isOk()) << r.error().errMsg;
      EXPECT_EQ(t.lc->engine->headerStore->latestHash, t.headHash());
      EXPECT_FALSE(t.charged(1));
      liarAsked = t.charged(0);
    }
    EXPECT_TRUE(liarAsked);
  }
}

// A machine clock ahead of the chain: updates are judged as ever, and the
// current slot of the light client (its rounds, eth_syncing, the head's
// watch) is the servers' once their Date agrees with the header they sign
// for: the head is not behind, and the clock is named. A server that names
// no Date cannot tell the clock from a chain behind it: the clock's slot
// stands.
TEST(LcClock, AMachineClockAheadFollowsTheServersDate) {
  for (const bool withDate : {true, false}) {
    SCOPED_TRACE(withDate ? "with a Date" : "without a Date");
    ClockedEngine t(600);
    registerBeaconBackend(*t.lc, t.honest(withDate));
    const auto r = t.round();
    ASSERT_TRUE(r.isOk()) << r.error().errMsg;
    EXPECT_EQ(t.lc->engine->headerStore->latestHash, t.headHash());
    EXPECT_FALSE(t.charged(0));
    EXPECT_EQ(wallSlot(*t.lc), ClockedEngine::head + (withDate ? 1 : 51));
    EXPECT_EQ(syncingStatus(*t.lc).syncing, !withDate);
    EXPECT_EQ(clockText(*t.lc), withDate ? "this machine's clock is 600 s ahead of the chain: updates signed at slot " +
                                               std::to_string(ClockedEngine::head + 1) +
                                               " arrive while the clock says slot " +
                                               std::to_string(ClockedEngine::head + 51) + "; set the time"
                                         : "");
  }
}

// A beacon server of the signed chain: the bootstrap, each period's update
// by range as a beacon node answers (the periods it has, at most 128), an
// optimistic and a finality update. It notes each range request, how many
// were in flight at once, and whether the light client was ready when each
// request came.
struct RangeBeacon : BeaconApiBackend {
  struct Asked {
    uint64_t start, count;
    bool ready;
    bool operator==(const Asked&) const = default;
  };
  const LightClientEngine* lc = nullptr;
  ForkedLightClientBootstrap boot;
  std::map<uint64_t, ForkedLightClientUpdate> byPeriod;
  results::Opt<beacon_chain::ForkedLightClientOptimisticUpdate> optimistic;
  results::Opt<beacon_chain::ForkedLightClientFinalityUpdate> finality;
  std::vector<Asked> asked;
  std::vector<bool> readyWhenHeadAsked;
  int inFlight = 0, maxInFlight = 0;

  bool ready() const { return requireSynced(*lc).isOk(); }
  template <class T>
  static EngineFuture<T> served(results::Opt<T> value) {
    if (!value) co_return results::err(engineError(EngineError::UnavailableDataError, "not yet"));
    co_return results::ok(std::move(*value));
  }
  EngineFuture<ForkedLightClientBootstrap> getLightClientBootstrap(BeaconRoot) override {
    return served(results::some(boot));
  }
  EngineFuture<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(
      beacon_chain::SyncCommitteePeriod start, uint64_t count) override {
    asked.push_back({start, count, ready()});
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    co_await orvane::sleepAsync(orvane::milliseconds(1));
    --inFlight;
    std::vector<ForkedLightClientUpdate> out;
    for (auto it = byPeriod.lower_bound(start);
         it != byPeriod.end() && it->first < start + std::min<uint64_t>(count, 128); ++it)
      out.push_back(it->second);
    co_return results::ok(std::move(out));
  }
  EngineFuture<beacon_chain::ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate() override {
    return served(finality);
  }
  EngineFuture<beacon_chain::ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate() override {
    readyWhenHeadAsked.push_back(ready());
    return served(optimistic);
  }
};

struct SignedChainEngine {
  const beacon_chain::Eth2NetworkMetadata md = beacon_chain::builtinNetworkMetadata(beacon_chain::Eth1Network::mainnet);
  const lcsigned::Chain chain{md.cfg, genesisParamsFor("mainnet").genesisValidatorsRoot};
  LightClientEngineRef lc;
  std::shared_ptr<RangeBeacon> beacon = std::make_shared<RangeBeacon>();
  uint64_t wall = 0;

  explicit SignedChainEngine(uint64_t bootSlot) {
    LightClientEngineConf conf;
    conf.engine.chainId = UInt256(1);
    BeaconRoot trusted;
    beacon->boot = chain.bootstrap(bootSlot, trusted);
    conf.trustedBlockRoot = results::some(trusted);
    lc = initLightClientEngine(conf, md.cfg, genesisParamsFor("mainnet")).expect("engine");
    // A clock the test moves.
    lc->getBeaconTime = [this] { return beacon_chain::startBeaconTime(wall, lc->timeParams); };
    beacon->lc = lc.get();
    registerBeaconBackend(*lc, beacon);
  }
  ~SignedChainEngine() { lc->getBeaconTime = nullptr; }
  // The update of `period`, finalizing a header 96 slots in.
  void servePeriod(uint64_t period, uint8_t tag) {
    beacon->byPeriod[period] =
        chain.update(period * kPeriod + 128, period * kPeriod + 96, beacon_chain::SYNC_COMMITTEE_SIZE, tag);
  }
  EngineResult<void> round() {
    EngineResult<void> r = results::ok();
    svptest::captureFd(STDOUT_FILENO, [&] { r = run(syncOnce(lc)); });
    return r;
  }
};

// From a root 16 sync-committee periods behind, one round fetches every
// period's update up to the wall clock's own (in requests sent at once when
// one may not hold them all), then the head and the finality update: the
// light client is ready at the head after it, and was not ready (it said
// "syncing") while the head was still the old one.
TEST(LcSyncRound, FromAnOldRootOneRoundReachesTheHead) {
  const uint64_t first = 800, now = 816;
  struct Case {
    uint64_t perRequest;
    std::vector<RangeBeacon::Asked> asked;
    int inFlight;
  };
  const std::vector<Case> cases = {
      {128, {{first, 17, false}}, 1},
      {4, {{800, 4, false}, {804, 4, false}, {808, 4, false}, {812, 4, false}, {816, 1, false}}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.perRequest);
    SignedChainEngine t(first * kPeriod + 64);
    t.lc->maxLightClientUpdates = c.perRequest;
    t.wall = now * kPeriod + 400;
    for (uint64_t p = first; p <= now; ++p) t.servePeriod(p, uint8_t(0x10 + p - first));
    t.beacon->optimistic = results::some(t.chain.optimistic(t.wall - 1, beacon_chain::SYNC_COMMITTEE_SIZE, 0xc0));
    t.beacon->finality =
        results::some(t.chain.finality(t.wall - 2, now * kPeriod + 320, beacon_chain::SYNC_COMMITTEE_SIZE, 0xd0));
    EXPECT_FALSE(requireSynced(*t.lc).isOk());

    auto r = t.round();
    ASSERT_TRUE(r.isOk()) << r.error().errMsg;
    EXPECT_EQ(t.beacon->asked, c.asked);
    EXPECT_EQ(t.beacon->maxInFlight, c.inFlight);
    EXPECT_EQ(t.beacon->readyWhenHeadAsked, std::vector<bool>{false});
    EXPECT_TRUE(requireSynced(*t.lc).isOk()) << requireSynced(*t.lc).error().errMsg;
    EXPECT_TRUE(nextSyncCommitteeKnown(*t.lc));
    EXPECT_EQ(getLCFinalizedSlot(*t.lc), now * kPeriod + 320);
    EXPECT_EQ(getLCOptimisticSlot(*t.lc), t.wall - 1);
    const SyncingStatus st = syncingStatus(*t.lc);
    EXPECT_FALSE(st.syncing);
  }
}

// Caught up, the light client sees the finality update move its finalized
// header into a new period, which leaves the next committee unknown: the
// same round asks for that period's update, and the light client stays
// ready throughout. While catching up it says "syncing"; before any update
// it names the committees.
TEST(LcSyncRound, AFinalityUpdateIntoANewPeriodIsFollowedByThatPeriodsUpdate) {
  const uint64_t p = 800;
  SignedChainEngine t(p * kPeriod + 64);
  t.servePeriod(p, 0x10);
  t.wall = p * kPeriod + 8000;
  t.beacon->optimistic = results::some(t.chain.optimistic(t.wall - 1, beacon_chain::SYNC_COMMITTEE_SIZE, 0xc0));
  t.beacon->finality =
      results::some(t.chain.finality(t.wall - 2, p * kPeriod + 7904, beacon_chain::SYNC_COMMITTEE_SIZE, 0xd0));
  ASSERT_TRUE(t.round().isOk());
  ASSERT_TRUE(requireSynced(*t.lc).isOk());
  EXPECT_EQ(t.beacon->asked, (std::vector<RangeBeacon::Asked>{{p, 1, false}}));

  t.wall = (p + 1) * kPeriod + 200;
  t.servePeriod(p + 1, 0x20);
  t.beacon->optimistic = results::some(t.chain.optimistic(t.wall - 1, beacon_chain::SYNC_COMMITTEE_SIZE, 0xc4));
  t.beacon->finality =
      results::some(t.chain.finality(t.wall - 2, (p + 1) * kPeriod + 64, beacon_chain::SYNC_COMMITTEE_SIZE, 0xd4));
  auto r = t.round();
  ASSERT_TRUE(r.isOk()) << r.error().errMsg;
  EXPECT_EQ(t.beacon->asked, (std::vector<RangeBeacon::Asked>{{p, 1, false}, {p + 1, 1, true}}));
  EXPECT_EQ(getLCFinalizedSlot(*t.lc) / kPeriod, p + 1);
  EXPECT_TRUE(nextSyncCommitteeKnown(*t.lc));
  EXPECT_TRUE(requireSynced(*t.lc).isOk());
}

// While beacon servers fail, a refusal for want of sync names each of them
// with its last failure, as the every-server text names execution servers;
// one that answers again is named no more.
struct NamedBeacon : CountingBeacon {
  std::string name;
  NamedBeacon(int& asked, std::string name) : CountingBeacon(asked), name(std::move(name)) {}
  std::string logName() const override { return name; }
};

TEST(LcReadiness, TheRefusalNamesEachFailingBeaconServer) {
  const std::string committees = "light client doesn't know the current and next sync committees, sync first";
  const std::string syncing = "light client is still syncing to the chain's head, sync first";
  const std::string limited = "Unsuccessful response received, http code [429]: slow down (Retry-After: 5s)";
  auto lc = engineAt(1430 * kPeriod + 110);
  int asked = 0;
  for (const char* url : {"http://a:5052", "http://b:5052", "http://c:5052", "http://d:5052", "http://e:5052"})
    registerBeaconBackend(*lc, std::make_shared<NamedBeacon>(asked, url));
  auto& servers = lc->beaconBackends;
  const auto fail = [&](int64_t idx, EngineError kind, std::string text) {
    ErrorTuple e(kind, std::move(text), idx);
    servers.penalize(e);
  };
  EXPECT_EQ(requireSynced(*lc).error().errMsg, committees);
  fail(0, EngineError::BackendFetchError, limited);
  EXPECT_EQ(requireSynced(*lc).error().errMsg, committees + "; beacon servers failing: http://a:5052: " + limited);
  fail(2, EngineError::VerificationError, "invalid LC value");
  EXPECT_EQ(requireSynced(*lc).error().errMsg, committees + "; beacon servers failing: http://a:5052: " + limited +
                                                   "; http://c:5052 served data that failed verification: invalid LC "
                                                   "value");
  servers.reachedAgain(0);
  fail(3, EngineError::BackendFetchError, "no answer within 10 s (--backend-timeout)");
  fail(4, EngineError::BackendFetchError, "Could not connect to remote host: (111) Connection refused");
  fail(1, EngineError::BackendFetchError, "Error response (503) [upstream overloaded]");
  EXPECT_EQ(requireSynced(*lc).error().errMsg,
            committees +
                "; beacon servers failing: http://b:5052: Error response (503) [upstream overloaded]; http://c:5052 "
                "served data that failed verification: invalid LC value; http://d:5052: no answer within 10 s "
                "(--backend-timeout); and 1 more");
  for (int64_t idx = 0; idx < 5; ++idx) servers.reachedAgain(idx);
  setStore(*lc, 1430 * kPeriod + 100, 1430 * kPeriod + 102, true);
  lc->catchingUp = true;
  fail(4, EngineError::BackendFetchError, limited);
  EXPECT_EQ(requireSynced(*lc).error().errMsg, syncing + "; beacon servers failing: http://e:5052: " + limited);
  // Once caught up the light client serves from its verified head, whatever
  // the servers do.
  lc->catchingUp = false;
  EXPECT_TRUE(requireSynced(*lc).isOk());
}

// The same through the rounds: a lone server that fails them is named, with
// the failure the round met.
TEST(LcReadiness, ARoundsFailureNamesItsServer) {
  SVP_SKIP_WITHOUT_TESTDATA(lctest::kCapella);
  const ErrorTuple limited(EngineError::BackendFetchError,
                           "Unsuccessful response received, http code [429]: slow down (Retry-After: 5s)");
  BeaconServers t(limited, false);
  auto r = run(syncOnce(t.lc));
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(requireSynced(*t.lc).error().errMsg,
            "light client doesn't know the current and next sync committees, sync first; beacon servers failing: "
            "beacon server 0: " +
                limited.errMsg);
}

// What a server has not got yet (a 404) is no fault: no score is lost, and
// the round ends as data not available, not as a lie.
// A probe of the servers after a failed round: one that could not be
// connected to in the round and answers now has come back, though no probe
// found it away (it may be back before the first); one whose round failed
// otherwise (it answered an error) merely answers, and its round's back-off
// is not cut short.
TEST(LcBeaconServers, AProbeHearsAServerBackThatCouldNotBeConnectedTo) {
  SVP_SKIP_WITHOUT_TESTDATA(lctest::kCapella);
  ErrorTuple refused =
      engineError(EngineError::BackendFetchError, "Could not connect to remote host: (111) Connection refused");
  refused.cause = FailureCause::Unsent;
  const ErrorTuple answeredAnError = engineError(EngineError::BackendFetchError, "Error response (500) [down]");
  const ErrorTuple nothingYet{EngineError::UnavailableDataError,
                              "Unsuccessful response received, http code [404]: not found"};
  struct Case {
    const char* name;
    ErrorTuple round, probe;
    bool answered, cameBack;
  };
  const Case cases[] = {
      {"refused, then answering", refused, nothingYet, true, true},
      {"refused, still refused", refused, refused, false, false},
      {"an error answered, then answering", answeredAnError, nothingYet, true, false},
  };
  for (const auto& c : cases) {
    BeaconServers t(c.round, false);
    ASSERT_TRUE(run(syncOnce(t.lc)).isErr()) << c.name;
    ASSERT_TRUE(t.lc->beaconBackends.servers[0].failing) << c.name;
    static_cast<CountingBeacon&>(*t.lc->beaconBackends.backends[0]).failure = c.probe;
    const BeaconProbe heard = run(beaconServerAnswers(t.lc, orvane::seconds(1)));
    EXPECT_EQ(heard.answered, c.answered) << c.name;
    EXPECT_EQ(heard.cameBack, c.cameBack) << c.name;
  }
}

// The wait a server's Retry-After asks for is the registry's alone: a probe
// between rounds does not ask a server that waits, and asks it once the
// wait has passed.
TEST(LcBeaconServers, AProbeLeavesAServerWaitingOutItsRetryAfterAlone) {
  SVP_SKIP_WITHOUT_TESTDATA(lctest::kCapella);
  ErrorTuple limited = engineError(EngineError::BackendFetchError,
                                   "Unsuccessful response received, http code [429]: slow down (Retry-After: 5s)");
  limited.setRetryAfter(results::some(std::chrono::seconds(5)));
  BeaconServers t(limited, false);
  auto at = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  t.lc->beaconBackends.now = [&at] { return at; };
  ASSERT_TRUE(run(syncOnce(t.lc)).isErr());
  const int asked = t.asked->failing;
  EXPECT_EQ(asked, 1);
  at += std::chrono::seconds(4);
  EXPECT_FALSE(run(beaconServerAnswers(t.lc, orvane::seconds(1))).answered);
  EXPECT_EQ(t.asked->failing, asked);
  at += std::chrono::seconds(1);
  run(beaconServerAnswers(t.lc, orvane::seconds(1)));
  EXPECT_EQ(t.asked->failing, asked + 1);
}

TEST(LcBeaconServers, NothingYetIsUnavailableAndCostsNoScore) {
  SVP_SKIP_WITHOUT_TESTDATA(lctest::kCapella);
  const ErrorTuple notFound{EngineError::UnavailableDataError,
                            "Unsuccessful response received, http code [404]: not found"};
  BeaconServers t(notFound, false);
  EngineResult<void> r = results::ok();
  const std::string log = svptest::captureFd(STDOUT_FILENO, [&] {
    for (int i = 0; i < 3; ++i) r = run(syncOnce(t.lc));
  });
  ASSERT_FALSE(r.isOk());
  // Nothing for the trusted root: the round says which root, and what to check.
  const std::string unknownRoot = "trusted block root " + utils::to0xHex(t.lc->trustedBlockRoot->data) +
                                  ": this server does not know this block root (" + notFound.errMsg +
                                  "); check --trusted-block-root, or that the server keeps light-client data for it";
  EXPECT_EQ(r.error(), (ErrorTuple{notFound.errType, unknownRoot, 0}));
  EXPECT_EQ(t.asked->failing, 3);
  // Each selection rewards it; nothing took any score away.
  EXPECT_EQ(t.lc->beaconBackends.servers[0].score, (BackendScore{3, 1}));
  EXPECT_NE(log.find("errType=UnavailableDataError"), std::string::npos) << log;
  EXPECT_EQ(log.find("invalid LC value"), std::string::npos) << log;
  EXPECT_EQ(log.find("Penalizing backend"), std::string::npos) << log;
}

// A beacon server's failing mark is its record's, said where the step
// records an outcome: a failure begins it (logged with the request it met),
// and "nothing yet" (a 404) is an answer that clears it, so that the
// refusal no longer names as failing a server that answers.
TEST(LcBeaconServers, NothingYetClearsTheFailingMarkAsAnAnswerDoes) {
  SVP_SKIP_WITHOUT_TESTDATA(lctest::kCapella);
  auto lc = lctest::capellaEngine(7069377);
  auto at = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  lc->beaconBackends.now = [&at] { return at; };
  int asked = 0;
  auto server = std::make_shared<NamedBeacon>(asked, "http://a:5052");
  server->failure = engineError(EngineError::BackendFetchError, "Error response (503) [down]");
  server->failure.setRequest("/eth/v1/beacon/light_client/bootstrap/0x01");
  registerBeaconBackend(*lc, server);
  const std::string failing = "; beacon servers failing: http://a:5052: Error response (503) [down]";

  std::string log = svptest::captureFd(STDOUT_FILENO, [&] { ASSERT_TRUE(run(syncOnce(lc)).isErr()); });
  EXPECT_TRUE(lc->beaconBackends.server(0).failing);
  EXPECT_NE(requireSynced(*lc).error().errMsg.find(failing), std::string::npos) << requireSynced(*lc).error().errMsg;
  const size_t line = log.find("Beacon server failing");
  ASSERT_NE(line, std::string::npos) << log;
  const std::string said = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(said.find("url=http://a:5052"), std::string::npos) << said;
  EXPECT_NE(said.find("request=/eth/v1/beacon/light_client/bootstrap/0x01"), std::string::npos) << said;
  EXPECT_NE(said.find("Error response (503) [down]"), std::string::npos) << said;

  server->failure = ErrorTuple{EngineError::UnavailableDataError, "Unsuccessful response received, http code [404]"};
  at += std::chrono::hours(1);  // its score healed
  log = svptest::captureFd(STDOUT_FILENO, [&] { ASSERT_TRUE(run(syncOnce(lc)).isErr()); });
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(lc->beaconBackends.server(0).failing);
  EXPECT_EQ(requireSynced(*lc).error().errMsg.find("beacon servers failing"), std::string::npos)
      << requireSynced(*lc).error().errMsg;
  EXPECT_NE(log.find("Beacon server answers again"), std::string::npos) << log;
  EXPECT_EQ(log.find("Beacon server failing"), std::string::npos) << log;
}

// A beacon server that answers every request `delay` after it came, with
// an empty object.
struct DelayedBeacon : BeaconApiBackend {
  int asked = 0;
  std::optional<std::chrono::steady_clock::time_point> firstAsked;
  orvane::Duration delay;
  explicit DelayedBeacon(orvane::Duration delay) : delay(delay) {}
  template <class T>
  EngineFuture<T> answer() {
    ++asked;
    if (!firstAsked) firstAsked = std::chrono::steady_clock::now();
    return after<T>(delay);
  }
  template <class T>
  static EngineFuture<T> after(orvane::Duration d) {
    co_await orvane::sleepAsync(d);
    co_return results::ok(T{});
  }
  EngineFuture<ForkedLightClientBootstrap> getLightClientBootstrap(BeaconRoot) override {
    return answer<ForkedLightClientBootstrap>();
  }
  EngineFuture<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(beacon_chain::SyncCommitteePeriod,
                                                                                  uint64_t) override {
    return answer<std::vector<ForkedLightClientUpdate>>();
  }
  EngineFuture<beacon_chain::ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate() override {
    return answer<beacon_chain::ForkedLightClientFinalityUpdate>();
  }
  EngineFuture<beacon_chain::ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate() override {
    return answer<beacon_chain::ForkedLightClientOptimisticUpdate>();
  }
};

// A beacon server that hangs on a call (its network check, which every
// call of it waits behind) while the other answers in 300 ms: asked first,
// it is hedged, and its one wait makes it look faster than the other;
// asked as the hedge, it has no time yet and looks fastest of all. Either
// way, while that call runs on, the next calls, of whatever kind, go to
// the other server, first and as hedges, and the hung one is asked once.
// The servers are chosen at random: the seeds are walked until both orders
// were met.
TEST(LcBeaconServers, AServerStalledOnACallIsNotAskedAgainWhileAnotherMayBe) {
  bool hungFirst = false, hungHedge = false;
  for (uint64_t seed = 1; seed <= 16 && !(hungFirst && hungHedge); ++seed) {
    auto hung = std::make_shared<DelayedBeacon>(orvane::hours(1));
    auto answering = std::make_shared<DelayedBeacon>(orvane::milliseconds(300));
    auto registry = std::make_shared<BackendRegistry<BeaconApiBackend>>(BackendKind::Beacon);
    registry->callDeadline = std::chrono::seconds(2);
    registry->hedgeFloor = std::chrono::milliseconds(100);
    registry->untimedHedgeAfter = std::chrono::milliseconds(100);
    registry->add(hung, kBeaconCapabilities);
    registry->add(answering, kBeaconCapabilities);
    registry->rng.seed(seed);
    auto finality = run(callBackend(registry, BackendCapability::BeaconFinality,
                                    [](BeaconApiBackend& b) { return b.getLightClientFinalityUpdate(); }));
    ASSERT_TRUE(finality.isOk()) << finality.error().errMsg;
    EXPECT_EQ(finality->backendIdx, 1);
    ASSERT_EQ(hung->asked, 1);
    const bool first = *hung->firstAsked < *answering->firstAsked;
    SCOPED_TRACE(first ? "asked first" : "asked as the hedge");
    (first ? hungFirst : hungHedge) = true;
    EXPECT_TRUE(registry->stalled(0));
    auto optimistic = run(callBackend(registry, BackendCapability::BeaconOptimistic,
                                      [](BeaconApiBackend& b) { return b.getLightClientOptimisticUpdate(); }));
    auto updates = run(callBackend(registry, BackendCapability::BeaconUpdates,
                                   [](BeaconApiBackend& b) { return b.getLightClientUpdatesByRange(7, 1); }));
    ASSERT_TRUE(optimistic.isOk()) << optimistic.error().errMsg;
    ASSERT_TRUE(updates.isOk()) << updates.error().errMsg;
    EXPECT_EQ(hung->asked, 1);
    EXPECT_EQ(answering->asked, 3);
    // The hung call ends at its deadline, and with it the stall.
    for (int i = 0; i < 100 && registry->server(0).stalledCalls > 0; ++i)
      run(orvane::sleepAsync(orvane::milliseconds(50)));
    EXPECT_FALSE(registry->stalled(0));
  }
  EXPECT_TRUE(hungFirst);
  EXPECT_TRUE(hungHedge);
}

// A stored checkpoint is held to the rules of a served header: too old, ahead
// of the clock, without its execution proof or without a committee, it is
// dropped and the light client starts from its trusted root.
TEST(LcCheckpoints, RestoredOnlyWhenValidAndNeitherStaleNorAhead) {
  // ceil(33024 / 256) = 129 periods may separate the checkpoint from the clock.
  const uint64_t wallPeriod = 1430;
  struct Case {
    const char* what;
    uint64_t cpPeriod;
    bool electraHeader;  // an electra header with no execution proof
    bool committee;
    bool restored;
  };
  const Case cases[] = {
      {"129 periods old", wallPeriod - 129, false, true, true},
      {"130 periods old", wallPeriod - 130, false, true, false},
      {"ahead of the clock", wallPeriod + 3, false, true, false},
      {"no execution proof", wallPeriod - 1, true, true, false},
      {"no committee", wallPeriod - 1, false, false, false},
  };
  for (const auto& c : cases) {
    auto lc = engineAt(wallPeriod * kPeriod + 1);
    const Slot slot = c.cpPeriod * kPeriod + 7;
    beacon_chain::SyncCommittee committee;
    if (c.committee) committee.aggregate_pubkey.data[0] = 0xc0;
    ForkedLightClientHeader header;
    if (c.electraHeader) {
      beacon_chain::LcHeader<LCF::Electra> h;
      h.beacon.slot = slot;
      header = ForkedLightClientHeader::of<LCF::Electra>(h);
    } else {
      beacon_chain::LcHeader<LCF::Altair> h;
      h.beacon.slot = slot;
      header = ForkedLightClientHeader::of<LCF::Altair>(h);
    }
    auto st = std::make_shared<MemoryStorage>();
    st->stored = results::some(LightClientCheckpoint{header, committee, results::none()});
    lc->storage = st;
    run(persistCheckpoint(lc));  // nothing to persist before the store has data
    EXPECT_TRUE(st->saved.empty());
    EXPECT_EQ(run(restoreCheckpoint(lc)), c.restored) << c.what;
    EXPECT_EQ(lc->lcStore->kind() != LCF::None, c.restored) << c.what;
    if (c.restored) {
      EXPECT_EQ(getLCFinalizedSlot(*lc), c.cpPeriod * kPeriod + 7) << c.what;
    }
  }
  auto lc = engineAt(1);
  EXPECT_FALSE(run(restoreCheckpoint(lc)));  // no storage
}

// A ready engine's API with a controllable filter clock and random source.
struct ReadyApi {
  LightClientEngineRef lc = engineAt(1430 * kPeriod + 200);
  FilterStoreRef filters;
  std::chrono::steady_clock::time_point now{};
  uint64_t counter = 0;
  ExecutionApiFrontendRef api;
  // `filterBytes`: what the log filters may hold in all.
  explicit ReadyApi(size_t filterBytes = kFilterTableBytes) : filters(std::make_shared<FilterStore>(filterBytes)) {
    setStore(*lc, 1430 * kPeriod + 100, 1430 * kPeriod + 199, true);
    filters->now = [this] { return now; };
    filters->randomBytes = [this](std::span<uint8_t> out) {
      uint64_t v = ++counter;
      for (auto& b : out) b = static_cast<uint8_t>(v), v >>= 8;
      return out.size();
    };
    api = getExecutionApiFrontend(lc->engine, lc, filters);
    // A verified head, which a new filter starts from.
    eth::Header head;
    head.number = 100;
    const Hash32 hash = headerHash(head).value();
    lc->engine->headerStore->put(head, hash, HeaderTrust::Optimistic);
    lc->engine->headerStore->latestHash = results::some(hash);
  }
};

// Ids as execution servers give them, and a filter not polled for five
// minutes gone, whether it was ever polled or not; a poll keeps it.
TEST(VerifiedApiFilters, IdsAreQuantitiesAndIdleFiltersAreGone) {
  ReadyApi t;
  json_rpc::RpcRouter router;
  injectEngineFrontend(router, t.api);
  auto ask = [&](const std::string& method, const std::string& params) {
    return run(
        json_rpc::route(router, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}"));
  };
  auto installed = [&] {
    const std::string answer = ask("eth_newFilter", "[{}]");
    const std::string head = R"({"jsonrpc":"2.0","result":")", tail = R"(","id":1})";
    EXPECT_TRUE(answer.starts_with(head) && answer.ends_with(tail)) << answer;
    return answer.substr(head.size(), answer.size() - head.size() - tail.size());
  };
  // The fixture's random bytes are a counter, least significant byte first.
  const std::string first = installed();
  EXPECT_EQ(first, "0x1" + std::string(30, '0'));
  const std::string polled = installed();
  EXPECT_EQ(polled, "0x2" + std::string(30, '0'));
  const std::string none = R"({"jsonrpc":"2.0","result":[],"id":1})";
  const std::string gone = R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Filter doesn't exist"},"id":1})";
  const auto installedAt = t.now;
  const auto justUnder = kFilterIdleLimit - std::chrono::seconds(1);
  t.now = installedAt + justUnder;
  EXPECT_EQ(ask("eth_getFilterChanges", "[\"" + polled + "\"]"), none);
  t.now = installedAt + kFilterIdleLimit;
  EXPECT_EQ(ask("eth_getFilterChanges", "[\"" + first + "\"]"), gone);
  EXPECT_EQ(ask("eth_getFilterLogs", "[\"" + first + "\"]"), gone);
  t.now = installedAt + justUnder + justUnder;
  EXPECT_EQ(ask("eth_getFilterChanges", "[\"" + polled + "\"]"), none);
  t.now += kFilterIdleLimit;
  EXPECT_EQ(ask("eth_getFilterLogs", "[\"" + polled + "\"]"), gone);
  EXPECT_EQ(ask("eth_uninstallFilter", "[\"" + polled + "\"]"), R"({"jsonrpc":"2.0","result":false,"id":1})");
  EXPECT_TRUE(t.filters->items.empty());
}

// One party (a source host) filling its share, over HTTP and any number
// of WebSocket sessions, leaves every other party theirs; a session's
// filters go with it.
TEST(VerifiedApiFilters, EachPartyHasItsOwnShare) {
  ReadyApi t;
  auto hub = newSubscriptionHub(t.lc->engine, t.api);
  auto client = [&](std::string key, std::string party, bool session) {
    json_rpc::RpcRouter router;
    injectEngineFrontend(router, t.api);
    injectSubscriptions(router, hub);
    router.caller = std::make_shared<json_rpc::RpcCaller>();
    router.caller->key = std::move(key);
    router.caller->party = std::move(party);
    if (session) router.caller->notify = [](std::string) { return true; };
    return router;
  };
  auto newFilter = [](const json_rpc::RpcRouter& r) {
    return run(json_rpc::route(r, R"({"jsonrpc":"2.0","id":1,"method":"eth_newFilter","params":[{}]})"));
  };
  const std::string refused =
      R"x({"jsonrpc":"2.0","error":{"code":-32005,"message":"too many filters for this client (limit 64)"},"id":1})x";
  auto a = client("http#a", "a", false), b = client("http#b", "b", false);
  std::vector<json_rpc::RpcRouter> sessionsOfA;
  for (int i = 0; i < 8; ++i) sessionsOfA.push_back(client("ws#a" + std::to_string(i), "a", true));
  for (size_t i = 0; i < kMaxFiltersPerClient; ++i)
    ASSERT_NE(newFilter(sessionsOfA[i % sessionsOfA.size()]).find("\"result\""), std::string::npos);
  t.now += std::chrono::seconds(1);
  EXPECT_EQ(newFilter(a), refused);
  EXPECT_EQ(newFilter(client("ws#a-new", "a", true)), refused);
  auto ws = client("ws#b", "b", true);
  EXPECT_NE(newFilter(b).find("\"result\""), std::string::npos);
  for (int i = 0; i < 3; ++i) EXPECT_NE(newFilter(ws).find("\"result\""), std::string::npos);
  EXPECT_EQ(t.filters->items.size(), kMaxFiltersPerClient + 4);
  ws.caller->end();
  EXPECT_EQ(t.filters->items.size(), kMaxFiltersPerClient + 1);
  for (int i = 0; i < 4; ++i) sessionsOfA[i].caller->end();
  EXPECT_EQ(t.filters->items.size(), kMaxFiltersPerClient / 2 + 1);
  for (int i = 0; i < 32; ++i) ASSERT_NE(newFilter(a).find("\"result\""), std::string::npos);
  EXPECT_EQ(newFilter(a), refused);
  EXPECT_EQ(t.filters->items.heldBy("a"), kMaxFiltersPerClient);
  // Filters idle past the limit are gone, and their share with them.
  t.now += kFilterIdleLimit;
  EXPECT_NE(newFilter(a).find("\"result\""), std::string::npos);
  EXPECT_EQ(t.filters->items.size(), 1u);
  EXPECT_EQ(t.filters->items.heldBy("a"), 1u);
}

using Table = FilterTable<int>;

// Room for one more filter of `party`, held to the share of log filters.
Table::Room roomFor(Table& table, const std::string& party, std::chrono::steady_clock::time_point now) {
  return table.makeRoom(party, kMaxFiltersPerClient, Table::bytesOf(0, party, {}), now);
}

// Installs filter `id` of `party` once there is room.
void install(Table& table, const std::string& id, const std::string& party, std::chrono::steady_clock::time_point now,
             const std::string& session = {}) {
  ASSERT_TRUE(table.makeRoom(party, kMaxFiltersPerClient, Table::bytesOf(0, party, session), now).made) << id;
  ASSERT_TRUE(table.insert(id, 0, party, session, now)) << id;
}

// A quiet party polling 8 filters every second keeps them all while 5,000
// addresses that never poll ask for a filter each: each of theirs takes the
// place of the oldest one not polled, and a new address still gets one.
TEST(FilterTable, APolledFilterOutlivesACrowdThatNeverPolls) {
  Table table;
  std::chrono::steady_clock::time_point now{};
  const size_t quiet = 8, crowd = 5000;
  for (size_t i = 0; i < quiet; ++i) install(table, "q" + std::to_string(i), "quiet", now);
  for (size_t a = 0; a < crowd; ++a) {
    if (a % 100 == 0) {
      now += std::chrono::seconds(1);
      for (size_t i = 0; i < quiet; ++i) ASSERT_NE(table.poll("q" + std::to_string(i), now), nullptr) << a;
    }
    const std::string party = "c" + std::to_string(a);
    auto room = roomFor(table, party, now);
    ASSERT_TRUE(room.made);
    // The table is full once the crowd holds all but the quiet party's.
    const std::vector<std::string> oldest = a < kMaxFilters - quiet
                                                ? std::vector<std::string>{}
                                                : std::vector{"c" + std::to_string(a - (kMaxFilters - quiet))};
    ASSERT_EQ(room.evicted, oldest) << a;
    ASSERT_TRUE(table.insert(party, 0, party, {}, now));
  }
  for (size_t i = 0; i < quiet; ++i) EXPECT_NE(table.poll("q" + std::to_string(i), now), nullptr);
  EXPECT_EQ(table.heldBy("quiet"), quiet);
  auto room = roomFor(table, "fresh", now);
  EXPECT_TRUE(room.made);
  EXPECT_EQ(room.evicted, std::vector{"c" + std::to_string(crowd - (kMaxFilters - quiet))});
  EXPECT_EQ(table.size(), kMaxFilters - 1);
}

// With every filter polled, the one polled longest ago goes, whoever holds
// it and however few it holds; a filter never polled goes before any
// polled one, a newcomer's too.
TEST(FilterTable, AmongPolledFiltersTheIdlestGoesFirst) {
  Table table;
  std::chrono::steady_clock::time_point now{};
  install(table, "lone", "lone", now);
  for (size_t i = 1; i < kMaxFilters; ++i) install(table, "f" + std::to_string(i), "p" + std::to_string(i / 64), now);
  now += std::chrono::seconds(1);
  ASSERT_NE(table.poll("lone", now), nullptr);
  for (size_t i = 1; i < kMaxFilters; ++i) ASSERT_NE(table.poll("f" + std::to_string(i), now), nullptr);
  now += std::chrono::seconds(1);
  ASSERT_NE(table.poll("f1", now), nullptr);
  const auto next = [&](const std::string& party) {
    auto room = roomFor(table, party, now);
    EXPECT_TRUE(room.made);
    EXPECT_EQ(room.evicted.size(), 1u);
    return room.evicted.empty() ? std::string() : room.evicted.front();
  };
  EXPECT_EQ(next("new"), "lone");
  EXPECT_TRUE(table.insert("n1", 0, "new", {}, now));
  EXPECT_EQ(next("new"), "n1");
  EXPECT_TRUE(table.insert("n2", 0, "new", {}, now));
  ASSERT_NE(table.poll("n2", now), nullptr);
  EXPECT_EQ(next("new"), "f2");
  EXPECT_EQ(table.heldBy("lone"), 0u);
  EXPECT_EQ(table.heldBy("new"), 1u);
}

// One idle rule for every filter: five minutes since its last poll (or its
// install, when never polled) and it is gone, looked up or not, its
// party's share and its session's count with it.
TEST(FilterTable, AFilterIdleFiveMinutesIsGone) {
  using std::chrono::seconds;
  struct Case {
    const char* what;
    bool polledOnce;
    seconds idle;
    bool kept;
  };
  const Case cases[] = {
      {"never polled, just under", false, kFilterIdleLimit - seconds(1), true},
      {"never polled, at the limit", false, kFilterIdleLimit, false},
      {"polled, just under", true, kFilterIdleLimit - seconds(1), true},
      {"polled, at the limit", true, kFilterIdleLimit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool lookedUp : {true, false}) {
      Table table;
      std::chrono::steady_clock::time_point now{};
      install(table, "f", "p", now, "ws#1");
      if (c.polledOnce) {
        now += seconds(200);
        ASSERT_NE(table.poll("f", now), nullptr);
      }
      now += c.idle;
      if (lookedUp) {
        EXPECT_EQ(table.poll("f", now) != nullptr, c.kept);
      } else {
        EXPECT_TRUE(roomFor(table, "other", now).made);
      }
      EXPECT_EQ(table.contains("f"), c.kept);
      EXPECT_EQ(table.heldBy("p"), c.kept ? 1u : 0u);
      // A session's filters go with it, and an idle one is not counted
      // there any more.
      install(table, "g", "p", now, "ws#1");
      table.eraseSession("ws#1");
      EXPECT_TRUE(table.empty());
    }
  }
}

TEST(FilterTable, SharesAndSessions) {
  Table table;
  std::chrono::steady_clock::time_point now{};
  for (size_t i = 0; i < kMaxFiltersPerClient; ++i)
    install(table, "a" + std::to_string(i), "a", now, i % 2 ? "ws#a" : "");
  auto refused = roomFor(table, "a", now);
  EXPECT_FALSE(refused.made);
  EXPECT_FALSE(refused.tooLarge);
  EXPECT_TRUE(refused.evicted.empty());
  // No known party, no share.
  for (size_t i = 0; i < kMaxFiltersPerClient + 1; ++i) install(table, "n" + std::to_string(i), "", now);
  EXPECT_TRUE(table.erase("a0"));
  EXPECT_FALSE(table.erase("a0"));
  EXPECT_TRUE(roomFor(table, "a", now).made);
  table.eraseSession("ws#b");
  table.eraseSession("");
  EXPECT_EQ(table.heldBy("a"), kMaxFiltersPerClient - 1);
  table.eraseSession("ws#a");
  EXPECT_EQ(table.heldBy("a"), kMaxFiltersPerClient / 2 - 1);
  EXPECT_FALSE(table.contains("a1"));
  EXPECT_TRUE(table.contains("a2"));
  EXPECT_FALSE(table.insert("a2", 1, "b", {}, now));
  EXPECT_EQ(table.heldBy("b"), 0u);
}

// An item that owns `bytes` beyond itself.
struct Sized {
  size_t bytes = 0;
  size_t heapBytes() const { return bytes; }
};

// Under its byte budget the table makes room in the order it does under
// its count: from the filters never polled, the oldest first, then from
// the one polled longest ago; a large filter takes the place of as many as
// it needs, and one larger than the whole budget is refused, taking none.
// What it counts is what its installed filters hold, whatever ends them.
TEST(FilterTable, TheByteBudgetMakesRoomInTheSameOrder) {
  using Sizes = FilterTable<Sized>;
  const size_t unit = 100000;  // far above a filter's own bookkeeping
  Sizes table(10 * (Sizes::slotBytes() + unit));
  std::chrono::steady_clock::time_point now{};
  std::map<std::string, size_t> held;  // what each installed filter costs
  auto installed = [&] {
    size_t sum = 0;
    for (auto it = held.begin(); it != held.end();)
      if (table.contains(it->first)) sum += (it++)->second;
      else it = held.erase(it);
    EXPECT_LE(table.bytes(), table.byteBudget());
    return sum;
  };
  auto install = [&](const std::string& id, size_t units, const std::string& party, const std::string& session = {}) {
    const size_t bytes = Sizes::bytesOf(Sized{units * unit}, party, session);
    auto room = table.makeRoom(party, kMaxFiltersPerClient, bytes, now);
    EXPECT_TRUE(room.made) << id;
    EXPECT_TRUE(table.insert(id, Sized{units * unit}, party, session, now)) << id;
    held[id] = bytes;
    EXPECT_EQ(table.bytes(), installed()) << id;
    return room.evicted;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(install("q1", 1, "quiet"), Ids{});
  EXPECT_EQ(install("q2", 1, "quiet"), Ids{});
  for (int i = 0; i < 8; ++i) EXPECT_EQ(install("c" + std::to_string(i), 1, "crowd" + std::to_string(i)), Ids{});
  now += std::chrono::seconds(1);
  ASSERT_NE(table.poll("q1", now), nullptr);
  now += std::chrono::seconds(1);
  ASSERT_NE(table.poll("q2", now), nullptr);
  // Full in bytes, far from full in count.
  EXPECT_EQ(install("c8", 1, "crowd8"), Ids{"c0"});
  EXPECT_EQ(install("big", 3, "big", "ws#big"), (Ids{"c1", "c2", "c3"}));
  EXPECT_EQ(install("d", 1, "d"), Ids{"c4"});
  now += std::chrono::seconds(1);
  ASSERT_NE(table.poll("big", now), nullptr);
  // Every filter never polled goes before a polled one, and of those the
  // one polled longest ago first.
  EXPECT_EQ(install("huge", 7, "huge"), (Ids{"c5", "c6", "c7", "c8", "d", "q1", "q2"}));
  EXPECT_EQ(table.size(), 2u);
  const auto tooLarge = table.makeRoom("e", kMaxFiltersPerClient, Sizes::bytesOf(Sized{11 * unit}, "e", {}), now);
  EXPECT_FALSE(tooLarge.made);
  EXPECT_TRUE(tooLarge.tooLarge);
  EXPECT_TRUE(tooLarge.evicted.empty());
  EXPECT_EQ(table.size(), 2u);
  // What leaves, by any way, is no longer counted.
  table.eraseSession("ws#big");
  EXPECT_EQ(table.bytes(), installed());
  EXPECT_TRUE(table.erase("huge"));
  EXPECT_EQ(table.bytes(), 0u);
  install("idle", 1, "idle");
  now += kFilterIdleLimit;
  EXPECT_EQ(install("after", 1, "after"), Ids{});
  EXPECT_EQ(table.bytes(), installed());
  table.clear();
  EXPECT_EQ(table.bytes(), 0u);
}

// The heap in use now, as the allocator counts it.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// What the table counts for the largest log filter a request may carry,
// read the way a request is, is what it holds on the heap as the allocator
// sees it; a party's whole share of them, and one more, fit in the table.
TEST(FilterTable, CountsWhatTheLargestLogFilterHolds) {
  auto list = [](const std::string& item, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out + "]";
  };
  const std::string json =
      "{\"address\":" + list("\"0x" + std::string(40, 'c') + "\"", web3::kMaxFilterAddresses) + ",\"topics\":" +
      list(list("\"0x" + std::string(64, 'a') + "\"", web3::kMaxFilterTopicList), web3::kMaxFilterTopics) + "}";
  const size_t n = 16;
  FilterTable<FilterStoreItem> table;
  const std::chrono::steady_clock::time_point now{};
  const size_t before = heapInUse();
  for (size_t i = 0; i < n; ++i) {
    FilterStoreItem item{web3::decodeEth<FilterOptions>(json)};
    ASSERT_EQ(item.filter.address.list.size(), web3::kMaxFilterAddresses);
    const size_t bytes = FilterTable<FilterStoreItem>::bytesOf(item, "p", {});
    ASSERT_TRUE(table.makeRoom("p", kMaxFiltersPerClient, bytes, now).made);
    std::array<uint8_t, kFilterIdBytes> id;
    id.fill(static_cast<uint8_t>(0xf0 + i));
    ASSERT_TRUE(table.insert(filterIdOf(id), std::move(item), "p", {}, now));
  }
  const size_t held = heapInUse() - before;
  std::printf("  the largest log filter: %zu bytes counted, %zu held\n", table.bytes() / n, held / n);
  EXPECT_GE(table.bytes(), held);
  EXPECT_LE(table.bytes(), held + held / 50);
  EXPECT_LE((kMaxFiltersPerClient + 1) * (table.bytes() / n), kFilterTableBytes);
}

// A table full in bytes, of filters larger than most from a few parties,
// makes room as it does when full in count: the oldest filter never polled
// goes (answered as lost), a polled one stays; a filter larger than the
// whole table is refused, taking none.
TEST(VerifiedApiFilters, TheTableIsBoundedInBytes) {
  auto withAddresses = [](size_t n) {
    FilterOptions f;
    f.address.kind = web3::SingleOrListKind::slkList;
    f.address.list.assign(n, Address{});
    return f;
  };
  const size_t each = FilterTable<FilterStoreItem>::bytesOf(FilterStoreItem{withAddresses(100)}, "a", {});
  ReadyApi t(4 * each);
  auto install = [&](const std::string& party, size_t addresses) {
    return run(t.api->newFilterFor(party, {}, withAddresses(addresses)));
  };
  const std::string polled = install("a", 100).value();
  ASSERT_TRUE(run(t.api->eth_getFilterChanges(polled)).isOk());
  const std::string oldest = install("b", 100).value();
  ASSERT_TRUE(install("b", 100).isOk());
  ASSERT_TRUE(install("c", 100).isOk());
  EXPECT_EQ(t.filters->items.bytes(), 4 * each);
  ASSERT_TRUE(install("d", 100).isOk());
  EXPECT_EQ(t.filters->items.size(), 4u);
  EXPECT_EQ(run(t.api->eth_getFilterChanges(oldest)).error().errMsg, "Filter doesn't exist");
  EXPECT_TRUE(run(t.api->eth_getFilterChanges(polled)).isOk());
  const auto refused = install("e", 1000);
  const size_t large = FilterTable<FilterStoreItem>::bytesOf(FilterStoreItem{withAddresses(1000)}, "e", {});
  const std::string message = "limit exceeded: the filter takes " + std::to_string(large) + " bytes, more than the " +
                              std::to_string(4 * each) + " the log filters may hold in all";
  ASSERT_TRUE(refused.isErr());
  ASSERT_TRUE(refused.error().rpcError());
  EXPECT_EQ(refused.error().rpcError()->code, -32005);
  EXPECT_EQ(refused.error().rpcError()->message, message);
  EXPECT_EQ(t.filters->items.size(), 4u);
}

TEST(FilterTable, IdsAreHexQuantities) {
  struct Case {
    std::array<uint8_t, kFilterIdBytes> bytes;
    const char* id;
  };
  const Case cases[] = {
      {{}, "0x0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "0x1"},
      {{0, 0x0a, 0xbc}, "0xabc00000000000000000000000000"},
      {{0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}, "0xff000000000000000000000000000010"},
  };
  for (const Case& c : cases) EXPECT_EQ(filterIdOf(c.bytes), c.id);
}

TEST(VerifiedApiFilters, IdentifierFailures) {
  ReadyApi t;
  t.filters->randomBytes = [](std::span<uint8_t>) { return size_t{4}; };
  EXPECT_EQ(run(t.api->eth_newFilter({})).error().errMsg, "Couldn't generate a random identifier for the filter");
  t.filters->randomBytes = [](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 7);
    return out.size();
  };
  EXPECT_TRUE(run(t.api->eth_newFilter({})).isOk());
  EXPECT_EQ(run(t.api->eth_newFilter({})).error().errMsg, "Couldn't create a unique identifier for the filter");
}

// Filters larger than execution clients take are refused as undecodable
// parameters, the same for a log query and a new filter, and nothing is
// installed; the largest allowed one is read.
TEST(VerifiedApiFilters, OversizedFiltersAreRefusedWhileRead) {
  ReadyApi t;
  json_rpc::RpcRouter router;
  injectEngineFrontend(router, t.api);
  auto list = [](const std::string& item, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out + "]";
  };
  const std::string topic = "\"0x" + std::string(64, 'a') + "\"";
  const std::string address = "\"0x" + std::string(40, 'c') + "\"";
  struct Case {
    const char* name;
    std::string filter;
    std::string refusal;  // empty: read
  };
  const Case cases[] = {
      {"five positions", R"({"topics":[null,null,null,null,null]})", "exceed max topics"},
      {"an OR-list of 1001", "{\"topics\":[" + list(topic, 1001) + "]}", "exceed max topics"},
      {"1001 addresses", "{\"address\":" + list(address, 1001) + "}", "exceed max addresses"},
      {"four positions of 1000 and 1000 addresses",
       "{\"address\":" + list(address, 1000) + ",\"topics\":" + list(list(topic, 1000), 4) + "}", ""},
  };
  for (const Case& c : cases) {
    for (const char* method : {"eth_getLogs", "eth_newFilter"}) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      const std::string answer = orvane::waitFor(json_rpc::route(
          router, std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":[)" + c.filter + "]}"));
      if (c.refusal.empty()) {
        EXPECT_EQ(answer.find("could not be decoded"), std::string::npos) << answer.substr(0, 300);
      } else {
        const std::string reason =
            "Parameter [filterOptions] of type 'FilterOptions' could not be decoded: " + c.refusal;
        EXPECT_EQ(answer, R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: )" + reason +
                              R"(","data":")" + reason + R"("},"id":1})");
        EXPECT_TRUE(t.filters->items.empty());
      }
    }
  }
  EXPECT_EQ(t.filters->items.size(), 1u);  // the allowed one, once
}

TEST(VerifiedApi, NotReadyAnswersWithoutBackends) {
  auto lc = engineAt(1);
  auto api = getExecutionApiFrontend(lc->engine, lc);
  EXPECT_EQ(run(api->eth_blockNumber()).error().errType, EngineError::UnavailableDataError);
  EXPECT_EQ(run(api->eth_newFilter({})).error().errType, EngineError::UnavailableDataError);
  EXPECT_EQ(run(api->eth_chainId()).value(), UInt256(1));

  // Every method answered from verified data, asked as a client asks it,
  // answers the light client's reason before any server is asked (this
  // engine has none: a method that asked one would answer that).
  json_rpc::RpcRouter router;
  injectEngineFrontend(router, api);
  auto ask = [&](const std::string& method, const std::string& params) {
    return run(
        json_rpc::route(router, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}"));
  };
  const std::string notReady = ask("eth_blockNumber", "[]");
  EXPECT_NE(notReady.find("\"UnavailableDataError -> "), std::string::npos) << notReady;
  const std::string a = "\"0x" + std::string(40, '1') + "\"", h = "\"0x" + std::string(64, '2') + "\"";
  // clang-format off
  const std::pair<std::string, std::string> asked[] = {
      {"eth_getBalance", "[" + a + ",\"latest\"]"}, {"eth_getStorageAt", "[" + a + ",\"0x0\",\"latest\"]"},
      {"eth_getTransactionCount", "[" + a + ",\"pending\"]"}, {"eth_getCode", "[" + a + ",\"latest\"]"},
      {"eth_getProof", "[" + a + ",[],\"latest\"]"}, {"eth_getBlockByHash", "[" + h + ",false]"},
      {"eth_getBlockByNumber", "[\"latest\",true]"}, {"eth_getUncleCountByBlockNumber", "[\"latest\"]"},
      {"eth_getUncleCountByBlockHash", "[" + h + "]"}, {"eth_getBlockTransactionCountByNumber", "[\"0x1\"]"},
      {"eth_getBlockTransactionCountByHash", "[" + h + "]"},
      {"eth_getTransactionByBlockNumberAndIndex", "[\"latest\",\"0x0\"]"},
      {"eth_getTransactionByBlockHashAndIndex", "[" + h + ",\"0x0\"]"}, {"eth_call", "[{}]"},
      {"eth_createAccessList", "[{},\"latest\"]"}, {"eth_estimateGas", "[{}]"}, {"eth_getTransactionByHash", "[" + h + "]"},
      {"eth_getBlockReceipts", "[\"latest\"]"}, {"eth_getTransactionReceipt", "[" + h + "]"}, {"eth_getLogs", "[{}]"},
      {"eth_newFilter", "[{}]"}, {"eth_uninstallFilter", "[\"0x1\"]"}, {"eth_getFilterLogs", "[\"0x1\"]"},
      {"eth_getFilterChanges", "[\"0x1\"]"}, {"eth_blobBaseFee", "[]"}, {"eth_gasPrice", "[]"},
      {"eth_maxPriorityFeePerGas", "[]"}, {"eth_feeHistory", "[\"0x1\",\"latest\"]"},
      {"eth_sendRawTransaction", "[\"0x00\"]"},
  };
  // clang-format on
  for (const auto& [method, params] : asked) EXPECT_EQ(ask(method, params), notReady) << method;
}

TEST(VerifiedApi, SentTransactionHashMustBeItsKeccak) {
  ReadyApi t;
  web3::Hash32 reported{};
  struct Reporting : doubles::UnservedBackend {
    web3::Hash32& reported;
    explicit Reporting(web3::Hash32& reported) : reported(reported) {}
    EngineFuture<Hash32> eth_sendRawTransaction(Bytes) override {
      auto f = orvane::newFuture<EngineResult<Hash32>>();
      orvane::complete(f, EngineResult<Hash32>(results::ok(reported)));
      return f;
    }
  };
  registerBackend(*t.lc->engine, std::make_shared<Reporting>(reported),
                  BackendCapabilities{BackendCapability::SendRawTransaction});
  // Signed by ethers with anvil's first development key.
  const Bytes raw = utils::hexToSeqByte(
      "02f8670107018502540be4008252089467676767676767676767676767676767676767670180c001a0f2996e51c63ca8496f46fe14f8eabd"
      "53"
      "cd296bf70e66c1647d6060482e058c42a037bc8d21e747d679692ef9174e8ccf3f3ac878747c866bacaf395c792c3b2799");
  auto wrong = run(t.api->eth_sendRawTransaction(raw));
  ASSERT_FALSE(wrong.isOk());
  EXPECT_EQ(wrong.error().errType, EngineError::VerificationError);
  EXPECT_EQ(wrong.error().backendIdx, 0);
  reported = eth::keccak256(std::span<const uint8_t>(raw));
  EXPECT_EQ(run(t.api->eth_sendRawTransaction(raw)).value(), reported);
}

// ---- penalties as users meet them ----------------------------------------------

// A ready API over one backend of a small proved state, on a clock the test
// moves; `proofAnswer`, when set, answers eth_getProof in place of the state.
struct ServedApi : ReadyApi {
  state_test::FakeStateRef state = std::make_shared<state_test::FakeState>();
  std::function<results::Opt<ErrorTuple>()> proofAnswer;
  int blockRequests = 0;
  ServedApi() {
    state->accounts[state_test::addressOf(0x5e)] = state_test::FakeAccount{3, UInt256(1000), {}, {}};
    auto& engine = *lc->engine;
    engine.now = [this] { return now; };
    // `proofAnswer` before the state; the server knows no block by hash.
    struct Served : state_test::StateBackend {
      ServedApi& t;
      Served(state_test::FakeStateRef state, ServedApi& t) : StateBackend(std::move(state)), t(t) {}
      EngineFuture<ProofResponse> eth_getProof(Address a, std::vector<Bytes32> slots, RtBlockIdentifier id) override {
        if (t.proofAnswer)
          if (auto e = t.proofAnswer()) co_return results::err(std::move(e.get()));
        auto answering = StateBackend::eth_getProof(a, std::move(slots), std::move(id));
        co_return co_await answering;
      }
      EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32, bool) override {
        ++t.blockRequests;
        co_return results::ok(BlockObjectRef{});
      }
    };
    registerBackend(engine, std::make_shared<Served>(state, *this), kAllExecutionCapabilities);
    const eth::Header header = state_test::pragueHeader(*state);
    const Hash32 hash = headerHash(header).value();
    engine.headerStore->put(header, hash, HeaderTrust::Optimistic);
    engine.headerStore->latestHash = results::some(hash);
  }
  // The balance of a fresh address each time, so that no cache answers.
  EngineResult<UInt256> balance() {
    return run(api->eth_getBalance(state_test::addressOf(static_cast<uint8_t>(++asked)), web3::blockId("latest")));
  }
  bool eligible() const {
    const BackendScore& s = lc->engine->servers.at(0).score;
    return s.availability >= 0 && s.quality >= 0;
  }
  int asked = 0x60;
};

TEST(VerifiedApiPenalties, AServerErrorObjectIsTheServersAnswerNotAFault) {
  ServedApi t;
  ErrorTuple refused(EngineError::BackendDecodingError,
                     R"({"code":-32602,"message":"invalid params","data":{"limit":10000}})");
  refused.setRpcError(results::some(RpcErrorObject{-32602, "invalid params", R"({"limit":10000})"}));
  int refusals = 1;
  t.proofAnswer = [&]() -> results::Opt<ErrorTuple> {
    if (refusals == 0) return results::none();
    --refusals;
    return results::some(refused);
  };
  auto first = t.balance();
  ASSERT_FALSE(first.isOk());
  // The client gets the server's own object; the backend keeps its score.
  EXPECT_EQ(first.error().rpcError(), refused.rpcError());
  EXPECT_EQ(first.error().backendIdx, 0);
  EXPECT_TRUE(t.eligible());
  for (int i = 0; i < 5; ++i) {
    auto next = t.balance();
    EXPECT_TRUE(next.isOk()) << next.error().errMsg;
  }

  // Transport failures are faults: the first takes the only backend out of
  // reach, whatever its score. The client is told so from the first,
  // whether its read asked the server or tested it; once the server answers
  // a test, the read is answered and the server used again.
  const std::string outOfReach =
      "every execution server is out of reach or set aside for now: execution server 0: connection refused";
  t.proofAnswer = [] { return results::some(ErrorTuple(EngineError::BackendFetchError, "connection refused")); };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.balance().error(), ErrorTuple(EngineError::BackendError, outOfReach));
    EXPECT_TRUE(t.lc->engine->servers.at(0).outOfReach);
  }
  t.proofAnswer = nullptr;
  auto back = t.balance();
  EXPECT_TRUE(back.isOk()) << back.error().errMsg;
  EXPECT_FALSE(t.lc->engine->servers.at(0).outOfReach);
}

TEST(VerifiedApiPenalties, UnknownHashesAreTheClientsMiss) {
  ServedApi t;
  ASSERT_TRUE(t.balance().isOk());
  // One client asks for many blocks the server does not have: each is null,
  // as an execution server answers, and no score moves.
  for (uint8_t i = 0; i < 40; ++i) {
    Hash32 unknown;
    unknown.data.fill(i);
    auto blk = run(t.api->eth_getBlockByHash(unknown, i % 2 == 0));
    ASSERT_TRUE(blk.isOk()) << blk.error().errMsg;
    EXPECT_EQ(blk.value(), nullptr);
    auto tx = run(t.api->eth_getTransactionByBlockHashAndIndex(unknown, Quantity{0}));
    ASSERT_TRUE(tx.isOk()) << tx.error().errMsg;
    EXPECT_EQ(tx.value(), nullptr);
    auto count = run(t.api->eth_getBlockTransactionCountByHash(unknown));
    ASSERT_TRUE(count.isOk()) << count.error().errMsg;
    EXPECT_FALSE(count.value());
  }
  EXPECT_EQ(t.blockRequests, 120);
  EXPECT_TRUE(t.eligible());
  // Another client's answers are unchanged.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(t.balance().isOk());
}

TEST(VerifiedApiPenalties, ABackendDownForAMinuteIsUsedAgainOnceItHeals) {
  ServedApi t;
  bool down = true;
  int reached = 0;
  t.proofAnswer = [&]() -> results::Opt<ErrorTuple> {
    if (!down) return results::none();
    ++reached;
    return results::some(ErrorTuple(EngineError::BackendFetchError, "request timed out"));
  };
  // A request every second for a minute (and on until one has just reached
  // the server): each one fails, and the only backend is tried again every
  // few seconds rather than given up on.
  int tried = 0;
  bool lastTried = false;
  for (int i = 0; i < 60 || !lastTried; ++i) {
    ASSERT_LT(i, 120);
    t.now += std::chrono::seconds(1);
    const int before = reached;
    auto r = t.balance();
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error().errMsg,
              "every execution server is out of reach or set aside for now: execution server 0: request timed out");
    lastTried = reached > before;
    if (lastTried) ++tried;
  }
  EXPECT_GE(tried, 6);
  EXPECT_FALSE(t.eligible());

  // The server heals; after the back-off, with no request meanwhile, the
  // very first user is served.
  down = false;
  t.now += std::chrono::seconds(10);
  auto first = t.balance();
  ASSERT_TRUE(first.isOk()) << first.error().errMsg;
  EXPECT_EQ(first.value(), UInt256(0));
}

}  // namespace
