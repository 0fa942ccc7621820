// The consensus light-client sync cases (minimal preset, deneb and electra;
// lightclient-mainnet-capella/spec-light-client-sync), on the minimal-preset
// build of the consensus libraries:
// - the case's config is read by our reader and gives the case's fork
//   digests;
// - the best update of each period, as ranked among the case's updates, is
//   stored in the light-client data database and read back by the
//   updates-by-range path in a mode that computes nothing, and served by our
//   updates-by-range handler to a request as a peer sends it: the chunks,
//   read with the client's response reader, carry the file's bytes;
// - our light-client store, started from the case's bootstrap at its trusted
//   block root, fed the steps (the files' updates, or each one as our server
//   sends it back once stored), holds each step's finalized and optimistic
//   headers (slot, beacon root and execution root).

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>

#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"
#include "beacon_chain/spec/light_client_sync.hpp"
#include "beacon_chain/spec/presets.hpp"
#include "beacon_chain/sync/light_client_protocol_server.hpp"
#include "beacon_db_support.hpp"
#include "dag_support.hpp"
#include "reqresp_node_fixture.hpp"
#include "snappy/snappy.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace beacon_chain {
namespace {

namespace fs = std::filesystem;
namespace ssz = ssz_serialization;
using Bytes = std::vector<uint8_t>;

static_assert(ssz::minimalPreset, "this test is built against the minimal preset");

const fs::path kCases = svptest::testdataDir() / "lightclient-mainnet-capella" / "spec-light-client-sync";

Eth2Digest digestOf(const std::string& hex) {
  const Bytes b = svptest::fromHex(hex.substr(2));
  Eth2Digest d;
  EXPECT_EQ(b.size(), 32u) << hex;
  std::copy_n(b.begin(), std::min<size_t>(b.size(), 32), d.data.begin());
  return d;
}

// The value after `key` (where a word starts) in `text`, searching from
// `from`: blanks skipped, up to the next blank, comma or closing brace,
// quotes taken off. The test fails without one.
std::string valueAfter(const std::string& text, const std::string& key, size_t from = 0) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  for (size_t at = text.find(key, from); at != std::string::npos; at = text.find(key, at + 1)) {
    if (at > 0 && !blank(text[at - 1]) && text[at - 1] != '{' && text[at - 1] != ',') continue;
    size_t p = at + key.size();
    while (p < text.size() && blank(text[p])) ++p;
    size_t e = p;
    while (e < text.size() && !blank(text[e]) && text[e] != ',' && text[e] != '}') ++e;
    std::string v = text.substr(p, e - p);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    return v;
  }
  ADD_FAILURE() << "no " << key << " in\n" << text;
  return "0x";
}

struct HeaderCheck {
  Slot slot = 0;
  Eth2Digest beaconRoot, executionRoot;
};

// A header check in either YAML form the cases use: flow
// ("{slot: 24, beacon_root: '0x..', execution_root: '0x..'}") or block.
HeaderCheck headerCheck(const std::string& step, const std::string& name) {
  HeaderCheck c;
  const size_t at = step.find(name + ":");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << name << " check in\n" << step;
    return c;
  }
  c.slot = std::stoull(valueAfter(step, "slot:", at));
  c.beaconRoot = digestOf(valueAfter(step, "beacon_root:", at));
  c.executionRoot = digestOf(valueAfter(step, "execution_root:", at));
  return c;
}

struct Step {
  bool force = false;
  std::string update;  // file stem, for process_update
  Slot currentSlot = 0;
  HeaderCheck finalized, optimistic;
};

std::vector<Step> readSteps(const std::string& text) {
  std::vector<Step> steps;
  // Each step starts with "- process_update:" or "- force_update:" at the
  // start of a line; its text runs to the next one.
  std::vector<std::pair<size_t, bool>> starts;
  for (size_t line = 0; line < text.size(); line = text.find('\n', line) + 1) {
    if (text.compare(line, 17, "- process_update:") == 0) starts.emplace_back(line, false);
    if (text.compare(line, 15, "- force_update:") == 0) starts.emplace_back(line, true);
    if (text.find('\n', line) == std::string::npos) break;
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1].first : text.size();
    const std::string body = text.substr(starts[i].first, end - starts[i].first);
    Step s;
    s.force = starts[i].second;
    if (!s.force) s.update = valueAfter(body, "update:");
    s.currentSlot = std::stoull(valueAfter(body, "current_slot:"));
    s.finalized = headerCheck(body, "finalized_header");
    s.optimistic = headerCheck(body, "optimistic_header");
    steps.push_back(std::move(s));
  }
  return steps;
}

Bytes readSszSnappy(const fs::path& path) {
  const Bytes compressed = svptest::readBinaryFile(path);
  auto r = snappy::decode(compressed, 1 << 20);
  EXPECT_TRUE(r.isOk()) << path;
  return r ? r.value() : Bytes{};
}

// Our light-client server over the case's chain: the protocol registered on
// a node (not started) whose DAG serves the light-client data database, the
// head and the node's clock at `head`. Requests come in as a peer sends
// them; the answer is read back with the client's response reader, which
// checks each chunk's context bytes against the fork digest of its epoch.
struct RangeServer {
  RangeServer(const RuntimeConfig& cfg, const Eth2Digest& genesisValidatorsRoot, Slot head)
      : t(rrtest::TestNode::parts(31, "svp-lc-sync-cases/1.0", cfg, genesisValidatorsRoot), /*mount=*/false) {
    t.atSlot(head);
    dag.cfg = cfg;
    dag.forkDigests = t.node.forkDigestTable();
    dag.db = bdb.db.get();
    dag.lcDataStore.db = std::shared_ptr<LightClientDataDB>(initLightClientDataDB(bdb->db).expect("lc db"));
    dag.lcDataStore.serve = true;
    Eth2Digest headRoot;
    headRoot.data[0] = 0xaa;
    dag.head = dagtest::addBlockRef(dag, BlockId{head, headRoot}, nullptr);
    registerLightClientServer(t.node, dag);
  }

  LightClientDataDB& lcdb() { return *dag.lcDataStore.db; }

  // The updates served for `count` periods from `start`, decoded.
  std::vector<ForkedLightClientUpdate> updatesByRange(uint64_t start, uint64_t count) {
    PeerRef peer = getPeer(t.node, rrtest::peerIdOf(1));
    peer->connectionState = ConnectionState::Connected;
    peer->score = 300;
    // Full buckets for every request: no charge waits.
    peer->quota = orvane::newTokenBucket(1'000'000, orvane::seconds(5));
    rrtest::refillNow(*t.node.requestQuota());
    auto in = p2ptest::CaptureStream::create();
    in->peerId = rrtest::peerIdOf(1);
    rrtest::feed(in, rrtest::request(ssz::encode(LightClientUpdatesByRangeRequest{start, count})), true);
    EXPECT_EQ(p2ptest::outcome(handleIncomingStream<LightClientUpdatesByRangeRequest>(
                  &t.node, in, std::string(lightClientUpdatesByRangeProtocolId), lightClientUpdatesByRangeService())),
              "ok");
    EXPECT_TRUE(in->closed());
    auto answer = rrtest::streamOf(rrtest::joined(in->writes));
    auto read = p2ptest::await(readResponseList<ForkedLightClientUpdate, MAX_REQUEST_LIGHT_CLIENT_UPDATES>(
        answer, peer, MAX_REQUEST_LIGHT_CLIENT_UPDATES, orvane::seconds(10), ProtoTopic::LcProto, count));
    p2ptest::await(answer->close());
    EXPECT_TRUE(read) << "from " << start << ": " << toString(read.error());
    return read ? std::move(read.value()) : std::vector<ForkedLightClientUpdate>{};
  }

  dbtest::TempDb bdb;
  rrtest::TestNode t;
  ChainDAGRef dag;
};

template <LCF K>
Bytes bytesOf(const ForkedLightClientUpdate& u) {
  if (u.kind() != K) {
    ADD_FAILURE() << "served as kind " << int(u.kind()) << ", stored as " << int(K);
    return {};
  }
  return ssz::encode(u.template data<K>());
}

struct Case {
  std::string fork, name;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.fork << "/" << c.name; }
std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.fork + "_" + info.param.name; }

// Each test ends with the stream trackers balanced and no descriptor leaked.
class LightClientSyncCase : public p2ptest::StreamTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    dir = kCases / GetParam().fork / GetParam().name;
    if (!fs::exists(dir)) GTEST_SKIP() << "the consensus light-client sync cases are absent: " << dir;
    const std::string meta = svptest::readTextFile(dir / "meta.yaml");
    genesisValidatorsRoot = digestOf(valueAfter(meta, "genesis_validators_root:"));
    trustedBlockRoot = digestOf(valueAfter(meta, "trusted_block_root:"));
    bootstrapDigest = valueAfter(meta, "bootstrap_fork_digest:");
    cfg = readRuntimeConfig(svptest::readTextFile(dir / "config.yaml"), (dir / "config.yaml").string()).first;
    steps = readSteps(svptest::readTextFile(dir / "steps.yaml"));
    ASSERT_FALSE(steps.empty());
    for (const Step& s : steps) lastSlot = std::max(lastSlot, s.currentSlot);
  }

  template <LCF K>
  LcUpdate<K> update(const std::string& stem) {
    return ssz::decode<LcUpdate<K>>(readSszSnappy(dir / (stem + ".ssz_snappy")));
  }

  // The best of the case's updates per period of their attested header, by
  // the ranking of the light-client rules; the first one on ties. The
  // period's entry holds the file's bytes.
  template <LCF K>
  std::map<SyncCommitteePeriod, std::pair<LcUpdate<K>, Bytes>> bestPerPeriod() {
    std::map<SyncCommitteePeriod, std::pair<LcUpdate<K>, Bytes>> best;
    for (const Step& s : steps) {
      if (s.force) continue;
      Bytes bytes = readSszSnappy(dir / (s.update + ".ssz_snappy"));
      auto u = ssz::decode<LcUpdate<K>>(bytes);
      const SyncCommitteePeriod p = syncCommitteePeriod(u.attested_header.beacon.slot);
      auto it = best.find(p);
      if (it == best.end() || is_better_data(toMeta(u), toMeta(it->second.first)))
        best[p] = {std::move(u), std::move(bytes)};
    }
    return best;
  }

  template <LCF K>
  void servesStoredBestUpdates();
  // The step runner: `updateOf` gives the update of a process_update step.
  template <LCF K>
  void syncsThroughTheSteps(const std::function<LcUpdate<K>(const Step&)>& updateOf);
  template <LCF K>
  void syncsThroughServedUpdates();
  template <LCF K>
  void refusesAlteredForms(const LcStore<K>& store, const LcUpdate<K>& u, Slot currentSlot);

  fs::path dir;
  Eth2Digest genesisValidatorsRoot, trustedBlockRoot;
  std::string bootstrapDigest;
  RuntimeConfig cfg;
  std::vector<Step> steps;
  Slot lastSlot = 0;  // the steps' latest current slot: the server's head and clock
};

template <LCF K>
void LightClientSyncCase::servesStoredBestUpdates() {
  const auto best = bestPerPeriod<K>();
  ASSERT_FALSE(best.empty());
  RangeServer server(cfg, genesisValidatorsRoot, lastSlot);
  ChainDAGRef& dag = server.dag;
  ASSERT_GE(syncCommitteePeriod(lastSlot), best.rbegin()->first) << "the head is past the last update's period";
  // Every mode but on-demand only reads what is stored.
  for (const auto mode :
       {LightClientDataImportMode::None, LightClientDataImportMode::OnlyNew, LightClientDataImportMode::Full}) {
    dag.lcDataStore.importMode = mode;
    for (const auto& [period, entry] : best)
      putBestUpdate(server.lcdb(), period, ForkedLightClientUpdate::of<K>(entry.first));
    std::vector<SyncCommitteePeriod> served;
    withLightClientUpdatesForPeriods(
        dag, 0, best.rbegin()->first + 2,
        [&](SyncCommitteePeriod period, LCF kind, Slot attested, std::span<const uint8_t> b) {
          served.push_back(period);
          const auto it = best.find(period);
          ASSERT_NE(it, best.end()) << "period " << period;
          EXPECT_EQ(kind, K);
          EXPECT_EQ(attested, it->second.first.attested_header.beacon.slot);
          EXPECT_EQ(Bytes(b.begin(), b.end()), it->second.second) << "period " << period;
        });
    std::vector<SyncCommitteePeriod> want;
    for (const auto& [period, entry] : best) want.push_back(period);
    EXPECT_EQ(served, want) << toString(mode);
    // One period at a time, as a charged request reads them.
    for (const auto& [period, entry] : best) {
      Bytes got;
      EXPECT_TRUE(withLightClientUpdateForPeriod(
          dag, period, [&](LCF, Slot, std::span<const uint8_t> b) { got.assign(b.begin(), b.end()); }));
      EXPECT_EQ(got, entry.second) << "period " << period;
    }
    // Through the handler: one request from period 0 to past the head, one
    // chunk per stored period in order, and each period on its own.
    const auto answer = server.updatesByRange(0, best.rbegin()->first + 2);
    ASSERT_EQ(answer.size(), best.size()) << toString(mode);
    size_t i = 0;
    for (const auto& [period, entry] : best) {
      EXPECT_EQ(bytesOf<K>(answer[i++]), entry.second) << toString(mode) << " period " << period;
      const auto one = server.updatesByRange(period, 1);
      ASSERT_EQ(one.size(), 1u) << toString(mode) << " period " << period;
      EXPECT_EQ(bytesOf<K>(one[0]), entry.second) << toString(mode) << " period " << period;
    }
  }
}

// Every part of the update that a signature or a branch covers, altered,
// and the chain it was signed for: each is refused by the store it was
// valid for.
template <LCF K>
void LightClientSyncCase::refusesAlteredForms(const LcStore<K>& store, const LcUpdate<K>& u, Slot currentSlot) {
  struct Row {
    const char* what;
    std::function<void(LcUpdate<K>&)> alter;
    bool applies = true;
  };
  const bool finality = !isZeroBranch(u.finality_branch);
  const bool committee = !isZeroBranch(u.next_sync_committee_branch);
  const std::vector<Row> rows = {
      {"attested state root", [](LcUpdate<K>& v) { v.attested_header.beacon.state_root.data[0] ^= 1; }},
      {"attested proposer", [](LcUpdate<K>& v) { v.attested_header.beacon.proposer_index += 1; }},
      {"attested execution block hash", [](LcUpdate<K>& v) { v.attested_header.execution.block_hash.data[0] ^= 1; }},
      {"one participant more or less", [](LcUpdate<K>& v) { v.sync_aggregate.sync_committee_bits.bytes[0] ^= 1; }},
      {"finalized slot", [](LcUpdate<K>& v) { v.finalized_header.beacon.slot += 1; }, finality},
      {"finality branch", [](LcUpdate<K>& v) { v.finality_branch.back().data[0] ^= 1; }, finality},
      // Covered by the finalized header's execution branch alone.
      {"finalized execution block hash", [](LcUpdate<K>& v) { v.finalized_header.execution.block_hash.data[0] ^= 1; },
       finality},
      {"next committee key",
       [](LcUpdate<K>& v) {
         v.next_sync_committee.pubkeys.data[3].data[7] ^= 1;
         v.next_sync_committee.pubkeys.clearCache();  // an edit in place keeps the cached root
       },
       committee},
  };
  for (const Row& r : rows) {
    if (!r.applies) continue;
    LcUpdate<K> v = u;
    r.alter(v);
    EXPECT_FALSE((validate_light_client_update<K>(store, v, currentSlot, cfg, genesisValidatorsRoot).isOk())) << r.what;
  }
  Eth2Digest otherChain = genesisValidatorsRoot;
  otherChain.data[31] ^= 1;
  EXPECT_FALSE((validate_light_client_update<K>(store, u, currentSlot, cfg, otherChain).isOk()));
}

template <LCF K>
void LightClientSyncCase::syncsThroughTheSteps(const std::function<LcUpdate<K>(const Step&)>& updateOf) {
  const Bytes bootstrapBytes = readSszSnappy(dir / "bootstrap.ssz_snappy");
  const auto bootstrap = ssz::decode<LcBootstrap<K>>(bootstrapBytes);
  const auto digests = ForkDigests::init(cfg, genesisValidatorsRoot);
  const ForkDigest digest = forkDigestAtEpoch(cfg, *digests, bootstrap.header.beacon.slot / SLOTS_PER_EPOCH);
  EXPECT_EQ("0x" + svptest::toHex(Bytes(digest.data.begin(), digest.data.end())), bootstrapDigest);
  // A root one bit off does not start a store.
  Eth2Digest other = trustedBlockRoot;
  other.data[0] ^= 1;
  EXPECT_FALSE((initialize_light_client_store<K>(other, bootstrap, cfg).isOk()));
  // Nor does a header whose execution block hash is one bit off: the beacon
  // root is the same, the execution branch no longer holds.
  auto altered = bootstrap;
  altered.header.execution.block_hash.data[0] ^= 1;
  ASSERT_EQ(ssz::hashTreeRoot(altered.header.beacon), trustedBlockRoot);
  const auto refused = initialize_light_client_store<K>(trustedBlockRoot, altered, cfg);
  ASSERT_FALSE(refused.isOk());
  EXPECT_EQ(refused.error(), LightClientVerifierError::Invalid);
  auto started = initialize_light_client_store<K>(trustedBlockRoot, bootstrap, cfg);
  ASSERT_TRUE(started.isOk());
  LcStore<K> store = std::move(started.value());

  auto holds = [&](const HeaderCheck& want, const LcHeader<K>& got, const char* what, size_t i) {
    EXPECT_EQ(got.beacon.slot, want.slot) << what << " after step " << i;
    EXPECT_EQ(ssz::hashTreeRoot(got.beacon), want.beaconRoot) << what << " after step " << i;
    EXPECT_EQ(ssz::hashTreeRoot(got.execution), want.executionRoot) << what << " after step " << i;
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.force) {
      process_light_client_store_force_update<K>(store, s.currentSlot);
    } else {
      const LcUpdate<K> u = updateOf(s);
      ASSERT_TRUE((validate_light_client_update<K>(store, u, s.currentSlot, cfg, genesisValidatorsRoot).isOk()))
          << s.update;
      refusesAlteredForms<K>(store, u, s.currentSlot);
      // An update that changes nothing is told apart by the store; the
      // checks below say whether that was right.
      const auto r = process_light_client_update<K>(store, u, s.currentSlot, cfg, genesisValidatorsRoot);
      if (!r) {
        EXPECT_EQ(r.error(), LightClientVerifierError::Duplicate) << s.update;
      }
    }
    holds(s.finalized, store.finalized_header, "finalized", i);
    holds(s.optimistic, store.optimistic_header, "optimistic", i);
  }
}

// Each step's update is stored as its period's update and requested through
// our handler; the store is fed what the response reader decoded.
template <LCF K>
void LightClientSyncCase::syncsThroughServedUpdates() {
  RangeServer server(cfg, genesisValidatorsRoot, lastSlot);
  syncsThroughTheSteps<K>([&](const Step& s) {
    const Bytes bytes = readSszSnappy(dir / (s.update + ".ssz_snappy"));
    const auto u = ssz::decode<LcUpdate<K>>(bytes);
    const SyncCommitteePeriod period = syncCommitteePeriod(u.attested_header.beacon.slot);
    putBestUpdate(server.lcdb(), period, ForkedLightClientUpdate::of<K>(u));
    auto served = server.updatesByRange(period, 1);
    if (served.size() != 1) {
      ADD_FAILURE() << s.update << ": " << served.size() << " updates served for period " << period;
      return u;
    }
    EXPECT_EQ(bytesOf<K>(served[0]), bytes) << s.update;
    return served[0].template data<K>();
  });
}

// The reader holds files to the minimal preset as the product holds them to
// mainnet.
TEST(MinimalPresetConfig, OtherPresetRefused) {
  struct Row {
    std::string text, error;
    bool incompatible;
  };
  for (const Row& r :
       {Row{"PRESET_BASE: 'mainnet'\n", "not supported by this build: mainnet", true},
        Row{"SLOTS_PER_EPOCH: 32\n",
            "Cannot override config (required: SLOTS_PER_EPOCH == 8 - config: SLOTS_PER_EPOCH=32)", false},
        Row{"EPOCHS_PER_HISTORICAL_VECTOR: 65536\n", "EPOCHS_PER_HISTORICAL_VECTOR == 64", false}}) {
    try {
      (void)readRuntimeConfig(r.text, "config.yaml");
      ADD_FAILURE() << r.text;
    } catch (const PresetIncompatibleError& e) {
      EXPECT_TRUE(r.incompatible) << r.text;
      EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
    } catch (const PresetFileError& e) {
      EXPECT_FALSE(r.incompatible) << r.text;
      EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
    }
  }
  // The minimal values themselves, and a file without a preset, pass.
  EXPECT_EQ(
      readRuntimeConfig("PRESET_BASE: minimal\nSLOTS_PER_EPOCH: 8\nSHUFFLE_ROUND_COUNT: 10\n", "c").first.PRESET_BASE,
      "minimal");
  EXPECT_EQ(readRuntimeConfig("", "c").first, defaultRuntimeConfig);
}

TEST_P(LightClientSyncCase, StoredBestUpdatesServedByteForByte) {
  if (GetParam().fork == "deneb") servesStoredBestUpdates<LCF::Deneb>();
  else servesStoredBestUpdates<LCF::Electra>();
}

TEST_P(LightClientSyncCase, OurStoreReachesEveryStepsHeaders) {
  if (GetParam().fork == "deneb")
    syncsThroughTheSteps<LCF::Deneb>([&](const Step& s) { return update<LCF::Deneb>(s.update); });
  else syncsThroughTheSteps<LCF::Electra>([&](const Step& s) { return update<LCF::Electra>(s.update); });
}

TEST_P(LightClientSyncCase, ServedUpdatesReachEveryStepsHeaders) {
  if (GetParam().fork == "deneb") syncsThroughServedUpdates<LCF::Deneb>();
  else syncsThroughServedUpdates<LCF::Electra>();
}

INSTANTIATE_TEST_SUITE_P(SpecCases, LightClientSyncCase,
                         ::testing::Values(Case{"deneb", "advance_finality_without_sync_committee"},
                                           Case{"deneb", "light_client_sync"},
                                           Case{"deneb", "supply_sync_committee_from_past_update"},
                                           Case{"electra", "advance_finality_without_sync_committee"},
                                           Case{"electra", "light_client_sync"},
                                           Case{"electra", "supply_sync_committee_from_past_update"}),
                         caseName);

}  // namespace
}  // namespace beacon_chain
