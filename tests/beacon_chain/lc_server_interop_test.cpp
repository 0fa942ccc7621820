// Our light-client server on a real node over loopback (TCP, Noise, mplex,
// the status handshake), serving the DAG of a generated chain of each
// light-client fork (altair, capella, deneb, electra): a
// JavaScript node (tests/interop/p2p/lc_client.mjs) asks the four requests,
// decodes the answers with @lodestar/types and checks their branches and
// signatures on its own (@chainsafe/persistent-merkle-tree,
// @chainsafe/blst); then our own peer-to-peer light-client backend syncs
// the engine's light client from it.
#include <sys/socket.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "beacon_chain/networking/node_record.hpp"
#include "beacon_chain/sync/light_client_protocol_server.hpp"
#include "eth/enr/enr.hpp"
#include "lc_chain_fixture.hpp"
#include "loopback_node_fixture.hpp"
#include "utils/byteutils.hpp"
#include "verified_proxy/backends/p2p_lc_backend.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/js_peer.hpp"
#include "zeze2r/peer_fixture.hpp"
#include "zeze2r/switch_fixture.hpp"

namespace verified_proxy {
namespace {

namespace bc = beacon_chain;
using bc::Eth2Digest;
using nodetest::freePort;

template <class T>
std::string sszHex(const T& forked) {
  return utils::toHex(
      forked.visit([](auto, const auto& p) { return ssz_serialization::encode(p); }, [] { return Bytes{}; }));
}

template <bc::ConsensusFork F>
using ForkTag = std::integral_constant<bc::ConsensusFork, F>;

template <class Tag>
class LcServerInterop : public nodetest::LoopbackNodeTest {
 protected:
  static constexpr bc::ConsensusFork F = Tag::value;
  static constexpr bc::LCF K = F == bc::ConsensusFork::altair    ? bc::LCF::Altair
                               : F == bc::ConsensusFork::capella ? bc::LCF::Capella
                               : F == bc::ConsensusFork::deneb   ? bc::LCF::Deneb
                                                                 : bc::LCF::Electra;
  static constexpr bool withExecution = K != bc::LCF::Altair;
  using LcChain = bc::lcchain::LcChainOf<F>;
  using Update = bc::ForkedLightClientUpdate::Payload<K>;

  void SetUp() override {
    LoopbackNodeTest::SetUp();
    chain = std::make_unique<LcChain>();
    bc::ChainDAGRef& dag = *chain->dag;
    // Bootstraps computed on the first request, then read from the
    // database. The head's period is not searched on demand (a live node
    // imports it block by block): its best update is stored here. With B0
    // as the tail it is B0 attested, signed in B1.
    dag.lcDataStore.importMode = bc::LightClientDataImportMode::OnDemand;
    dag.tail = chain->B0;
    EXPECT_TRUE(bc::initLightClientUpdateForPeriod(dag, 1));
    const auto& state = bc::stateOf<typename LcChain::State>(*chain->pre).data;
    genesis.genesisTime = state.genesis_time;
    genesis.genesisValidatorsRoot = state.genesis_validators_root;
    dag.forkDigests = bc::ForkDigests::init(dag.cfg, genesis.genesisValidatorsRoot);
    // The light client's wall clock: the slot after the head.
    LightClientEngineConf c;
    c.engine.chainId = UInt256(1);
    c.freezeAtSlot = chain->B1.slot + 1;
    c.trustedBlockRoot = results::some(chain->B1.root);
    lc = initLightClientEngine(c, dag.cfg, genesis).value();
    // A bootstrap list of one loopback record nobody answers: discovery
    // stays on loopback.
    bootFile = (chain->db.dir / "boot.txt").string();
    auto rng = zeze2r::newRng();
    std::ofstream(bootFile) << eth::enr::toURI(eth::enr::init(1, bc::getRandomNetKeys(rng->drbg).seckey.skkey,
                                                              nodetest::loopbackIp(), freePort(SOCK_STREAM),
                                                              freePort(SOCK_STREAM))
                                                   .value())
                            << "\n";
  }
  void TearDown() override {
    for (auto& b : backends) {
      p2ptest::pumpAwait(stop(b), 20000);
      for (auto& [id, p] : b->network->peerRecords())
        if (p->disconnectedFut && !p->disconnectedFut.finished()) orvane::complete(p->disconnectedFut);
      p2ptest::drain();
    }
    backends.clear();
    lc.reset();
    chain.reset();
    LoopbackNodeTest::TearDown();
  }

  // A node with the engine's clock, digests and roots, as start-up builds
  // the backend's, on free loopback ports.
  P2PLightClientBackendRef node() {
    P2PBackendConf c;
    c.cfg = lc->cfg;
    c.forkDigests = lc->forkDigests;
    c.getBeaconTime = lc->getBeaconTime;
    c.genesisValidatorsRoot = lc->genesisValidatorsRoot;
    c.genesisBlockRoot = genesis.genesisBlockRoot;
    c.tcpPort = freePort(SOCK_STREAM);
    c.udpPort = freePort(SOCK_DGRAM);
    c.maxPeers = 160;
    c.nat = "extip:127.0.0.1";
    c.bootstrapNodesFile = bootFile;
    c.network = "mainnet";
    auto b = init(c);
    EXPECT_TRUE(b.isOk()) << (b.isOk() ? "" : b.error().errMsg);
    if (!b.isOk()) return nullptr;
    backends.push_back(b.value());
    return b.value();
  }
  static void started(const P2PLightClientBackendRef& b) {
    auto r = p2ptest::pumpAwait(start(b), 20000);
    ASSERT_TRUE(r.isOk()) << r.error().errMsg;
  }
  // Our node serving the chain's light-client data, listening.
  P2PLightClientBackendRef server() {
    auto s = node();
    if (!s) return nullptr;
    bc::registerLightClientServer(*s->network, *chain->dag);
    started(s);
    return s;
  }
  // The node's TCP address on loopback (it listens on every address).
  static std::string loopbackAddress(const P2PLightClientBackendRef& b) {
    const std::string listening = zeze2r::toString(b->network->switchRef()->transports().at(0)->addrs.at(0));
    return "/ip4/127.0.0.1/tcp/" + listening.substr(listening.rfind('/') + 1);
  }
  std::string digestHex() const {
    const bc::Slot wall = chain->B1.slot + 1;
    return utils::toHex(bc::forkDigestAtEpoch(lc->cfg, *lc->forkDigests, bc::epochOf(wall)).data);
  }
  // The chain's fork schedule for the JavaScript checks, forks that never
  // come left out.
  std::string forkEpochsJson() const {
    const std::pair<const char*, bc::Epoch> forks[] = {{"altair", lc->cfg.ALTAIR_FORK_EPOCH},
                                                       {"bellatrix", lc->cfg.BELLATRIX_FORK_EPOCH},
                                                       {"capella", lc->cfg.CAPELLA_FORK_EPOCH},
                                                       {"deneb", lc->cfg.DENEB_FORK_EPOCH},
                                                       {"electra", lc->cfg.ELECTRA_FORK_EPOCH}};
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [name, epoch] : forks)
      if (epoch != bc::FAR_FUTURE_EPOCH) j[name] = epoch;
    return j.dump();
  }
  // The period's stored best update carrying the committee's real
  // signature (tests/interop/sync_committee_sign.mjs): the generated blocks
  // carry the point at infinity.
  Update signedBest(bc::SyncCommitteePeriod period) {
    auto u = bc::getBestUpdate(chain->lcdb(), period).template data<K>();
    const Eth2Digest signingRoot = bc::syncCommitteeSigningRoot(lc->cfg, genesis.genesisValidatorsRoot,
                                                                u.attested_header.beacon, u.signature_slot);
    const auto signer = svptest::runNode(
        "sync_committee_sign.mjs",
        {"1", "256", utils::toHex(signingRoot.data), utils::toHex(u.sync_aggregate.sync_committee_bits.bytes)});
    EXPECT_EQ(signer.exitCode, 0) << signer.err;
    const Bytes sig = svptest::fromHex(signer.out.substr(0, 192));
    EXPECT_EQ(sig.size(), u.sync_aggregate.sync_committee_signature.data.size());
    if (sig.size() == u.sync_aggregate.sync_committee_signature.data.size())
      std::copy(sig.begin(), sig.end(), u.sync_aggregate.sync_committee_signature.data.begin());
    return u;
  }

  std::unique_ptr<LcChain> chain;
  GenesisParams genesis;
  LightClientEngineRef lc;
  std::string bootFile;
  std::vector<P2PLightClientBackendRef> backends;
};

// The next event of the JavaScript peer that is one of `events`.
nlohmann::json nextOf(p2ptest::JsPeer& js, std::initializer_list<std::string_view> events) {
  for (int i = 0; i < 16; ++i) {
    auto e = js.next();
    if (e.empty()) return e;
    const std::string ev = e.value("event", "");
    for (auto want : events)
      if (ev == want) return e;
    if (ev == "error" || ev == "deadline") return e;
  }
  return nlohmann::json::object();
}

using LcForks = ::testing::Types<ForkTag<bc::ConsensusFork::altair>, ForkTag<bc::ConsensusFork::capella>,
                                 ForkTag<bc::ConsensusFork::deneb>, ForkTag<bc::ConsensusFork::electra>>;
struct ForkName {
  template <class T>
  static std::string GetName(int) {
    return std::string(bc::toString(T::value));
  }
};
TYPED_TEST_SUITE(LcServerInterop, LcForks, ForkName);

TYPED_TEST(LcServerInterop, JsClientDecodesWhatOurStoreHolds) {
  constexpr bc::LCF K = TestFixture::K;
  using Update = typename TestFixture::Update;
  auto& chain = this->chain;
  auto& lc = this->lc;
  auto s = this->server();
  ASSERT_TRUE(s);
  p2ptest::JsPeer js({"lc-client", "--gvr", utils::toHex(this->genesis.genesisValidatorsRoot.data), "--status-digest",
                      this->digestHex(), "--fork-epochs", this->forkEpochsJson()});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  js.command(
      {{"dial", this->loopbackAddress(s) + "/p2p/" + zeze2r::toString(s->network->switchRef()->peerInfo()->peerId)}});
  // Dialled, and our node's status request answered.
  for (int seen = 0; seen < 2; ++seen) {
    auto e = nextOf(js, {"dialed", "status"});
    ASSERT_TRUE(e.value("event", "") == "dialed" || e.value("event", "") == "status") << e.dump();
  }
  auto ask = [&js](nlohmann::json cmd) {
    js.command(cmd);
    auto e = nextOf(js, {"answer"});
    EXPECT_EQ(e.value("event", ""), "answer") << e.dump();
    return e.value("chunks", nlohmann::json::array());
  };
  // The chain's fork from genesis on: its digest, its name in JavaScript.
  const std::string digest = utils::toHex(bc::forkDigestAtEpoch(lc->cfg, *lc->forkDigests, 0).data);
  const std::string fork(bc::toString(TestFixture::F));
  // With an execution header, its branch against the body root holds too.
  const auto alsoExecution = [](nlohmann::json j, const char* name) {
    if (TestFixture::withExecution) j[name] = true;
    return j;
  };

  // The bootstraps of the finalized blocks from the tail on, computed on
  // demand and stored; their committee branches checked in JavaScript
  // against the headers' state roots.
  bc::ChainDAGRef& dag = *chain->dag;
  nlohmann::json got;
  for (const bc::BlockId& b : {chain->B0, chain->B1}) {
    got = ask({{"request", "bootstrap"}, {"root", utils::toHex(b.root.data)}});
    ASSERT_EQ(got.size(), 1u) << got.dump();
    EXPECT_EQ(got[0]["code"], 0);
    EXPECT_EQ(got[0]["context"], digest);
    EXPECT_EQ(got[0]["fork"], fork);
    EXPECT_EQ(got[0]["root"], utils::toHex(b.root.data));
    EXPECT_EQ(got[0]["slot"], b.slot);
    EXPECT_EQ(got[0]["verified"], alsoExecution({{"committeeBranch", true}}, "executionBranch")) << b.slot;
    // What the store now holds, read in the mode that computes nothing.
    dag.lcDataStore.importMode = bc::LightClientDataImportMode::Full;
    const bc::ForkedLightClientBootstrap stored = bc::getLightClientBootstrap(dag, b.root);
    dag.lcDataStore.importMode = bc::LightClientDataImportMode::OnDemand;
    ASSERT_EQ(stored.kind(), K);
    EXPECT_EQ(got[0]["ssz"], sszHex(stored));
  }

  // Every period up to the head's: period 0 has none, period 1 its best.
  got = ask({{"request", "range"}, {"start", 0}, {"count", "18446744073709551615"}});
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_EQ(got[0]["code"], 0);
  EXPECT_EQ(got[0]["fork"], fork);
  EXPECT_EQ(got[0]["context"], digest);
  EXPECT_EQ(got[0]["root"], utils::toHex(chain->B0.root.data));
  const bc::ForkedLightClientUpdate best = bc::getBestUpdate(chain->lcdb(), 1);
  ASSERT_EQ(best.kind(), K);
  EXPECT_EQ(got[0]["ssz"], sszHex(best));
  // The next committee's branch holds; no finality is claimed (the
  // attested state's finalized block is older than the tail); the
  // generated block's sync signature is the point at infinity, which the
  // JavaScript check reports as absent.
  const nlohmann::json holds =
      alsoExecution({{"nextCommitteeBranch", true}, {"signature", true}}, "attestedExecutionBranch");
  nlohmann::json unsigned_ = holds;
  unsigned_["signature"] = "absent";
  EXPECT_EQ(got[0]["verified"], unsigned_);
  // Signed by the committee the bootstrap proved, stored and served again.
  const auto signed_ = this->signedBest(1);
  const auto serve = [&](const Update& u) {
    bc::putBestUpdate(chain->lcdb(), 1, bc::ForkedLightClientUpdate::of<K>(u));
    auto chunks = ask({{"request", "range"}, {"start", 1}, {"count", 1}});
    EXPECT_EQ(chunks.size(), 1u);
    if (chunks.empty()) return nlohmann::json::object();
    EXPECT_EQ(chunks[0]["ssz"], sszHex(bc::ForkedLightClientUpdate::of<K>(u)));
    return chunks[0];
  };
  got[0] = serve(signed_);
  EXPECT_EQ(got[0]["ssz"], sszHex(bc::ForkedLightClientUpdate::of<K>(signed_)));
  EXPECT_EQ(got[0]["verified"], holds);
  // Past the head's period: a response of no chunk.
  EXPECT_TRUE(ask({{"request", "range"}, {"start", 2}, {"count", 5}}).empty());

  // The fixture has no latest finality update; a root nobody knows.
  struct Refused {
    nlohmann::json cmd;
    const char* text;
  };
  const Refused refused[] = {
      {{{"request", "finality"}}, "LC finality update unavailable"},
      {{{"request", "optimistic"}}, "LC optimistic update unavailable"},
      {{{"request", "bootstrap"}, {"root", std::string(64, '9')}}, "LC bootstrap unavailable"},
  };
  for (const auto& r : refused) {
    got = ask(r.cmd);
    ASSERT_EQ(got.size(), 1u) << r.text << got.dump();
    EXPECT_EQ(got[0]["code"], 3) << r.text;
    EXPECT_EQ(got[0]["error"], r.text);
  }

  // A lying store: what it holds is served as it is, so only the checks of
  // the client tell. One byte or label changed per row, and exactly the
  // check that covers it fails.
  struct Lie {
    const char* what;
    void (*change)(Update&);
    const char* fails;
  };
  std::vector<Lie> lies = {
      {"a next-committee branch byte", [](Update& u) { u.next_sync_committee_branch[2].data[7] ^= 0x01; },
       "nextCommitteeBranch"},
      {"a finality branch byte", [](Update& u) { u.finality_branch[5].data[31] ^= 0x80; }, "finalityBranch"},
      {"a finalized header without a branch", [](Update& u) { u.finalized_header.beacon.slot += 1; }, "finalityBranch"},
      {"a next committee without its branch", [](Update& u) { u.next_sync_committee_branch = {}; },
       "nextCommitteeBranch"},
      {"the attested header's proposer", [](Update& u) { u.attested_header.beacon.proposer_index += 1; }, "signature"},
      {"one participant dropped",
       [](Update& u) {
         auto& bits = u.sync_aggregate.sync_committee_bits.bytes;
         const auto at = std::find_if(bits.begin(), bits.end(), [](uint8_t b) { return b != 0; });
         if (at != bits.end()) *at &= uint8_t(*at - 1);
       },
       "signature"},
  };
  if constexpr (TestFixture::withExecution)
    lies.push_back({"an execution branch byte",
                    [](Update& u) { u.attested_header.execution_branch[1].data[4] ^= 0x10; },
                    "attestedExecutionBranch"});
  for (const auto& lie : lies) {
    Update u = signed_;
    lie.change(u);
    nlohmann::json want = holds;
    want[lie.fails] = false;
    got[0] = serve(u);
    EXPECT_EQ(got[0]["verified"], want) << lie.what;
  }
  // The same for a stored bootstrap's committee branch.
  constexpr auto B = K == bc::LCF::Electra ? bc::BranchFork::Electra : bc::BranchFork::Altair;
  auto branch = bc::getCurrentSyncCommitteeBranch<B>(chain->lcdb(), chain->B1.slot);
  ASSERT_TRUE(branch);
  branch.value()[0].data[0] ^= 0x01;
  bc::putCurrentSyncCommitteeBranch(chain->lcdb(), chain->B1.slot, branch.value());
  got = ask({{"request", "bootstrap"}, {"root", utils::toHex(chain->B1.root.data)}});
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_EQ(got[0]["verified"], alsoExecution({{"committeeBranch", false}}, "executionBranch"));
}

// Our peer-to-peer backend as the syncing client of our server: the
// engine's round bootstraps from the trusted root and ends at the finalized
// header the server's DAG holds. The generated blocks carry the point at
// infinity as their sync signature, so the period's update is refused
// until the stored one carries the committee's real signature
// (tests/interop/sync_committee_sign.mjs); then it passes every check and
// waits as the store's best update.
TYPED_TEST(LcServerInterop, OurLightClientSyncsFromOurServer) {
  auto& chain = this->chain;
  auto& lc = this->lc;
  auto s = this->server();
  ASSERT_TRUE(s);
  auto ours = this->node();
  ASSERT_TRUE(ours);
  this->started(ours);
  const bc::PeerId theirId = s->network->switchRef()->peerInfo()->peerId;
  const auto addr = zeze2r::MultiAddress::init(this->loopbackAddress(s));
  ASSERT_TRUE(addr);
  (void)p2ptest::outcome(
      ours->network->switchRef()->connect(theirId, {addr.value()}, false, true, zeze2r::Direction::Out));
  httptest::loopUntil([&] { return ours->network->poolRef()->hasPeer(theirId); }, 20000);
  ASSERT_TRUE(ours->network->poolRef()->hasPeer(theirId));
  registerBeaconBackend(*lc, getBeaconApiBackend(ours));

  // Returns the attested root of the store's best update (zero when none),
  // after checking the finalized header is the DAG's.
  auto storeState = [&] {
    Eth2Digest bestAttested;
    bool seen = false;
    lc->lcStore->visit(
        [&](auto, const auto& st) {
          seen = true;
          EXPECT_EQ(ssz_serialization::hashTreeRoot(st.finalized_header.beacon),
                    chain->dag->finalizedHead.blck->bid.root);
          if (st.best_valid_update)
            bestAttested = ssz_serialization::hashTreeRoot(st.best_valid_update->attested_header.beacon);
        },
        [] {});
    EXPECT_TRUE(seen) << "the store was never initialised";
    return bestAttested;
  };

  auto unsigned_ = p2ptest::await(syncOnce(lc), 30000);
  ASSERT_FALSE(unsigned_.isOk());
  EXPECT_EQ(unsigned_.error().errType, EngineError::VerificationError);
  // The store's verdict first, then which object it refused and why.
  EXPECT_TRUE(unsigned_.error().errMsg.starts_with("unviable fork: the update of slot ")) << unsigned_.error().errMsg;
  EXPECT_EQ(getLCFinalizedSlot(*lc), chain->dag->finalizedHead.slot);
  EXPECT_EQ(storeState(), Eth2Digest{});

  // The refused update is the peer's: it is dropped, the backend's own
  // scores stay whole. It is let in again, now with the signed update.
  const bc::PeerRef server = bc::getPeer(*ours->network, theirId);
  EXPECT_LT(server->score, 0);
  EXPECT_FALSE(ours->network->poolRef()->hasPeer(theirId));
  EXPECT_GE(lc->beaconBackends.servers.at(0).score.quality, 0);
  httptest::loopUntil([&] { return server->connectionState == bc::ConnectionState::Disconnected; }, 20000);
  ours->network->forgetSeen(theirId);
  server->score = bc::NewPeerScore;
  bc::putBestUpdate(chain->lcdb(), 1, bc::ForkedLightClientUpdate::of<TestFixture::K>(this->signedBest(1)));
  (void)p2ptest::outcome(
      ours->network->switchRef()->connect(theirId, {addr.value()}, false, true, zeze2r::Direction::Out));
  httptest::loopUntil([&] { return ours->network->poolRef()->hasPeer(theirId); }, 20000);
  ASSERT_TRUE(ours->network->poolRef()->hasPeer(theirId));

  auto synced = p2ptest::await(syncOnce(lc), 30000);
  ASSERT_TRUE(synced.isOk()) << synced.error().errMsg;
  EXPECT_EQ(getLCFinalizedSlot(*lc), chain->dag->finalizedHead.slot);
  EXPECT_EQ(storeState(), chain->B0.root);
}

}  // namespace
}  // namespace verified_proxy
