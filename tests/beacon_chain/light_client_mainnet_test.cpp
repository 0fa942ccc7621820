// The light-client processor on real mainnet data: a Capella bootstrap at a
// known block root, six period-by-period updates, then a finality and an
// optimistic update, as beacon REST servers answered them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "beacon_chain/light_client/light_client_processor.hpp"
#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
#include "beacon_chain/spec/eth2_apis/eth2_rest_serialization.hpp"
#include "support/support.hpp"

namespace beacon_chain {
namespace {

const std::filesystem::path kDir = svptest::testdataDir() / "lightclient-mainnet-capella";

Eth2Digest digestFromHex(std::string_view hex) {
  Eth2Digest d;
  auto bytes = svptest::fromHex(hex);
  std::copy(bytes.begin(), bytes.end(), d.data.begin());
  return d;
}

const Eth2Digest kTrustedRoot = digestFromHex("5afc212a7924789b2bc86acad3ab3a6ffb1f6e97253ea50bee7f4f51422c9275");

// The execution block hash of a block file, read with an independent JSON
// parser.
Eth2Digest blockHashOfBlockFile(Slot slot) {
  auto j = nlohmann::json::parse(svptest::readTextFile(kDir / "blocks" / (std::to_string(slot) + ".json")));
  std::string h = j["data"]["message"]["body"]["execution_payload"]["block_hash"];
  return digestFromHex(h.substr(2));
}

struct Mainnet;

// A processor fed as the engine feeds one: at its clock's time, bootstraps
// under its trusted root; the changes of accepted objects are counted.
struct Fed {
  std::shared_ptr<LightClientProcessor> p;
  Eth2Digest trusted;
  std::function<BeaconTime()> clock;
  Mainnet* m = nullptr;
  const std::shared_ptr<ForkedLightClientStore>& store() const { return p->store(); }
  const std::optional<LightClientProcessor::OptimisticCounters>& optimisticCounters() const {
    return p->optimisticCounters();
  }
};

struct Mainnet {
  Eth2NetworkMetadata meta = builtinNetworkMetadata(Eth1Network::mainnet);
  Eth2Digest gvr = builtinGenesis(Eth1Network::mainnet).genesisValidatorsRoot;
  ForkedLightClientBootstrap bootstrap;
  std::vector<ForkedLightClientUpdate> updates;
  ForkedLightClientFinalityUpdate finality;
  ForkedLightClientOptimisticUpdate optimistic;
  // How many accepted objects changed the optimistic header, changed the
  // finalized header, initialised the store.
  int optimisticCalls = 0, finalizedCalls = 0, initCalls = 0;

  Mainnet() {
    bootstrap = decodeVersionedLcObject<ForkedLightClientBootstrap>(svptest::readTextFile(kDir / "bootstrap.json"))
                    .expect("bootstrap");
    updates = decodeVersionedLcUpdates(svptest::readTextFile(kDir / "updates.json")).expect("updates");
    finality = decodeVersionedLcObject<ForkedLightClientFinalityUpdate>(svptest::readTextFile(kDir / "finality.json"))
                   .expect("finality");
    optimistic =
        decodeVersionedLcObject<ForkedLightClientOptimisticUpdate>(svptest::readTextFile(kDir / "optimistic.json"))
            .expect("optimistic");
  }

  std::shared_ptr<Fed> processor(Eth2Digest trusted, Slot wallSlot,
                                 LightClientFinalizationMode mode = LightClientFinalizationMode::Strict) {
    return processorAt(
        trusted, [wallSlot] { return BeaconTime{static_cast<int64_t>(wallSlot) * 12'000'000'000}; }, mode);
  }
  std::shared_ptr<Fed> processorAt(Eth2Digest trusted, std::function<BeaconTime()> clock,
                                   LightClientFinalizationMode mode) {
    LightClientProcessorSettings s;
    s.finalizationMode = mode;
    s.cfg = meta.cfg;
    s.genesis_validators_root = gvr;
    return std::make_shared<Fed>(Fed{LightClientProcessor::init(std::move(s)), trusted, std::move(clock), this});
  }
};

template <class Obj>
LcVerdict verdictOf(Fed& f, const Obj& obj) {
  if constexpr (std::is_same_v<Obj, ForkedLightClientBootstrap>)
    return f.p->addObject(obj, f.clock(), results::some(f.trusted));
  else return f.p->addObject(obj, f.clock());
}

template <class Obj>
LcResult feed(Fed& f, const Obj& obj) {
  const LcVerdict v = verdictOf(f, obj);
  if (!v) return results::err(v.error());
  f.m->initCalls += v.value().initialized;
  f.m->optimisticCalls += v.value().optimisticHeader;
  f.m->finalizedCalls += v.value().finalizedHeader;
  return results::ok();
}

const LcStore<LCF::Capella>& capellaStore(const Fed& f) { return f.store()->data<LCF::Capella>(); }

TEST(LightClientMainnet, BootstrapUpdatesFinalityAndOptimisticReachTheServedHeaders) {
  Mainnet m;
  ASSERT_EQ(m.bootstrap.kind(), LCF::Capella);
  ASSERT_EQ(m.updates.size(), 6u);
  const Slot wall = 7109432;
  auto p = m.processor(kTrustedRoot, wall);

  ASSERT_TRUE(feed(*p, m.bootstrap));
  EXPECT_EQ(m.initCalls, 1);
  EXPECT_EQ(m.optimisticCalls, 1);
  EXPECT_EQ(m.finalizedCalls, 1);
  EXPECT_EQ(capellaStore(*p).finalized_header.beacon.slot, 7069376u);
  EXPECT_TRUE(isZero(capellaStore(*p).next_sync_committee));
  EXPECT_EQ(feed(*p, m.bootstrap).error(), LightClientVerifierError::Duplicate);

  // The first update lies before the bootstrap in the same period: it only
  // teaches the next committee. Each later one rotates into its period.
  SyncCommitteePeriod period = syncCommitteePeriod(7069376);
  for (size_t i = 0; i < m.updates.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(feed(*p, m.updates[i]));
    const auto& s = capellaStore(*p);
    EXPECT_FALSE(isZero(s.next_sync_committee));
    EXPECT_EQ(s.finalized_header, m.updates[i].data<LCF::Capella>().finalized_header.beacon.slot > 7069376
                                      ? m.updates[i].data<LCF::Capella>().finalized_header
                                      : s.finalized_header);
    EXPECT_GE(syncCommitteePeriod(s.finalized_header.beacon.slot), period);
    period = syncCommitteePeriod(s.finalized_header.beacon.slot);
  }
  // The first update was signed five periods ago, by a committee the store
  // no longer holds; the last one, sent again, becomes the best update once
  // and then is no news.
  EXPECT_EQ(feed(*p, m.updates[0]).error(), LightClientVerifierError::MissingParent);
  EXPECT_TRUE(feed(*p, m.updates[5]));
  EXPECT_EQ(feed(*p, m.updates[5]).error(), LightClientVerifierError::Duplicate);
  EXPECT_EQ(period, syncCommitteePeriod(7104096));

  // The finalized header's execution block hash altered: refused, and the
  // store keeps the header before it.
  auto altered = m.finality;
  altered.data<LCF::Capella>().finalized_header.execution.block_hash.data[0] ^= 1;
  const auto refused = feed(*p, altered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LightClientVerifierError::Invalid);
  EXPECT_EQ(capellaStore(*p).finalized_header, m.updates[5].data<LCF::Capella>().finalized_header);
  ASSERT_TRUE(feed(*p, m.finality));
  ASSERT_TRUE(feed(*p, m.optimistic));
  const auto& s = capellaStore(*p);
  EXPECT_EQ(s.finalized_header.beacon.slot, 7109344u);
  EXPECT_EQ(s.finalized_header, m.finality.data<LCF::Capella>().finalized_header);
  EXPECT_EQ(s.finalized_header.execution.block_hash, blockHashOfBlockFile(7109344));
  EXPECT_EQ(s.optimistic_header.beacon.slot, 7109431u);
  EXPECT_EQ(s.optimistic_header.execution.block_hash, blockHashOfBlockFile(7109431));
  EXPECT_EQ(m.initCalls, 1);
}

TEST(LightClientMainnet, BootstrapBodyWithTrailingTextDecodesAsTheEnvelope) {
  Mainnet m;
  const std::string body = svptest::readTextFile(kDir / "bootstrap.json") + " trailing";
  auto b = decodeBytes(std::type_identity<ForkedLightClientBootstrap>{},
                       std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), results::none());
  ASSERT_TRUE(b.isOk()) << errorText(b.error());
  EXPECT_EQ(b.value(), m.bootstrap);
}

TEST(LightClientMainnet, UpdatesBodyDecodesAsAnArrayOfEnvelopes) {
  Mainnet m;
  const std::string body = svptest::readTextFile(kDir / "updates.json");
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  auto u = decodeBytes(std::type_identity<std::vector<ForkedLightClientUpdate>>{}, bytes, results::none());
  ASSERT_TRUE(u.isOk()) << errorText(u.error());
  EXPECT_EQ(u.value(), m.updates);
  const std::string notArray = svptest::readTextFile(kDir / "finality.json");
  EXPECT_EQ(decodeBytes(std::type_identity<std::vector<ForkedLightClientUpdate>>{},
                        std::span(reinterpret_cast<const uint8_t*>(notArray.data()), notArray.size()), results::none())
                .error(),
            JsonBodyError::Serialization);
}

// Optimistic mode: exact re-deliveries of the best update are counted, at
// most one per 5 s and not within 15 min of progress; 100 of them and 30 min
// without progress force the store onto that update.
TEST(LightClientMainnet, StalledFinalityIsForcedAfterCountedDuplicates) {
  Mainnet m;
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t wall = 7112300LL * 12 * kSecond;  // more than a period past the last finalized slot
  auto p = m.processorAt(
      kTrustedRoot, [&wall] { return BeaconTime{wall}; }, LightClientFinalizationMode::Optimistic);
  ASSERT_TRUE(feed(*p, m.bootstrap));
  for (const auto& u : m.updates) ASSERT_TRUE(feed(*p, u));
  ASSERT_TRUE(feed(*p, m.updates[5]));  // becomes the best valid update
  const int64_t progress = wall;
  EXPECT_EQ(p->optimisticCounters()->lastProgressTick.ns_since_genesis, progress);
  const Slot finalizedBefore = capellaStore(*p).finalized_header.beacon.slot;

  // Within 15 minutes of progress nothing is counted.
  wall = progress + 15 * 60 * kSecond;
  EXPECT_EQ(feed(*p, m.updates[5]).error(), LightClientVerifierError::Duplicate);
  EXPECT_EQ(p->optimisticCounters()->numDupsSinceProgress, 0);
  for (int i = 1; i <= 100; ++i) {
    wall = progress + 15 * 60 * kSecond + i * 5 * kSecond;
    EXPECT_EQ(feed(*p, m.updates[5]).error(), LightClientVerifierError::Duplicate);
    // A second copy within 5 s is not counted.
    EXPECT_EQ(feed(*p, m.updates[5]).error(), LightClientVerifierError::Duplicate);
  }
  EXPECT_EQ(p->optimisticCounters()->numDupsSinceProgress, 100);
  EXPECT_EQ(capellaStore(*p).finalized_header.beacon.slot, finalizedBefore);

  wall = progress + 30 * 60 * kSecond;
  EXPECT_EQ(feed(*p, m.updates[5]).error(), LightClientVerifierError::Duplicate);
  EXPECT_EQ(p->optimisticCounters()->numDupsSinceProgress, 0);
  // The best update's finalized header was not newer: its attested header
  // became the finalized one.
  EXPECT_EQ(capellaStore(*p).finalized_header, m.updates[5].data<LCF::Capella>().attested_header);
  EXPECT_FALSE(capellaStore(*p).best_valid_update.has_value());
}

TEST(LightClientMainnet, RefusesTheBootstrapUnderAnyOtherRoot) {
  Mainnet m;
  Eth2Digest other = kTrustedRoot;
  other.data[31] ^= 1;
  auto p = m.processor(other, 7109432);
  EXPECT_EQ(feed(*p, m.bootstrap).error(), LightClientVerifierError::Invalid);
  EXPECT_EQ(p->store()->kind(), LCF::None);
  EXPECT_EQ(feed(*p, m.updates[0]).error(), LightClientVerifierError::MissingParent);
  EXPECT_EQ(m.initCalls, 0);
  // Under the trusted root, a header whose execution block hash alone is
  // altered: the beacon root still matches, the execution branch does not.
  auto q = m.processor(kTrustedRoot, 7109432);
  auto altered = m.bootstrap;
  altered.data<LCF::Capella>().header.execution.block_hash.data[31] ^= 1;
  const auto refused = feed(*q, altered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LightClientVerifierError::Invalid);
  EXPECT_EQ(q->store()->kind(), LCF::None);
  EXPECT_EQ(m.initCalls, 0);
}

TEST(LightClientMainnet, UpdatesOutOfOrderOrAheadOfTheClockAreRefused) {
  Mainnet m;
  // The wall clock one slot before the first update's signature slot.
  auto early = m.processor(kTrustedRoot, 7061719);
  ASSERT_TRUE(feed(*early, m.bootstrap));
  EXPECT_EQ(feed(*early, m.updates[0]).error(), LightClientVerifierError::UnviableFork);

  auto p = m.processor(kTrustedRoot, 7109432);
  ASSERT_TRUE(feed(*p, m.bootstrap));
  // Period 864 is signed by a committee the store does not know yet.
  EXPECT_EQ(feed(*p, m.updates[2]).error(), LightClientVerifierError::MissingParent);
  // A flipped signature bit: the committee's signature no longer verifies.
  auto bad = m.updates[0];
  bad.data<LCF::Capella>().sync_aggregate.sync_committee_signature.data[10] ^= 1;
  EXPECT_EQ(feed(*p, bad).error(), LightClientVerifierError::UnviableFork);
  // A wrong next-committee branch.
  bad = m.updates[0];
  bad.data<LCF::Capella>().next_sync_committee_branch[4].data[0] ^= 1;
  EXPECT_EQ(feed(*p, bad).error(), LightClientVerifierError::Invalid);
  ASSERT_TRUE(feed(*p, m.updates[0]));
}

}  // namespace
}  // namespace beacon_chain
