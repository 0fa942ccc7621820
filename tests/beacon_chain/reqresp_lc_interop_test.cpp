// The four light-client requests against the JavaScript peer serving them
// (tests/interop/p2p/lightclient.mjs) over TCP, Noise and mplex: the
// mainnet capella objects of the shared test data and a generated chain
// from altair to electra, each chunk's context bytes computed there; then
// the peer's faults, one mode each, with their kinds and score changes.
#include <nlohmann/json.hpp>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/sync/light_client_protocol.hpp"
#include "reqresp_node_fixture.hpp"
#include "support/support.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/js_peer.hpp"
#include "zeze2r/peer_fixture.hpp"

namespace rrtest {
namespace {

using json = nlohmann::json;
using Kind = Eth2NetworkingErrorKind;
using LCF = LightClientDataFork;

const char* kMainnetGvr = "4b363db94e286120d76eb905340fdd4e54bfe9f06bf33ff6cf5ad27f511bfe95";

Eth2Digest digestOf(const std::string& hex) {
  Eth2Digest d;
  const auto b = utils::hexToSeqByte(hex);
  std::copy(b.begin(), b.end(), d.data.begin());
  return d;
}

std::string forkName(LCF k) {
  std::string s(toString(k));
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class T>
json itemOf(const T& forked) {
  const Bytes bytes =
      forked.visit([](auto, const auto& p) { return ssz_serialization::encode(p); }, [] { return Bytes{}; });
  return {{"fork", forkName(forked.kind())}, {"ssz", utils::toHex(bytes)}};
}

// The payload of a request chunk as the peer read it.
Bytes requestBody(const std::string& hex) {
  const Bytes all = utils::hexToSeqByte(hex);
  if (all.empty()) return {};
  uint64_t len = 0;
  size_t pos = 0;
  for (int shift = 0; pos < all.size(); shift += 7) {
    const uint8_t b = all[pos++];
    len |= uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  auto r = readFramedPayload(std::span<const uint8_t>(all).subspan(pos), len);
  return r ? r.value().payload : Bytes{0xff};
}

class LcRequestInterop : public httptest::LeakCheck {
 protected:
  LcRequestInterop() : LeakCheck(p2ptest::switchTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)orvane::getThreadDispatcher();
  }
  // Our node of the peer's network (`cfg`, `gvr`).
  static Eth2NodeParts partsOn(uint8_t seed, const RuntimeConfig& cfg, const Eth2Digest& gvr) {
    return TestNode::parts(seed, "svp-lc-test/1.0", cfg, gvr);
  }
  // Our node connected to the peer without the status handshake (the peer
  // serves the light-client protocols only), its clock at `wall`.
  PeerRef connect(TestNode& us, p2ptest::JsPeer& js, Slot wall) {
    us.node.switchRef()->removeConnEventHandler(us.hook, zeze2r::ConnEventKind::Connected);
    us.node.switchRef()->removeConnEventHandler(us.hook, zeze2r::ConnEventKind::Disconnected);
    us.atSlot(wall);
    p2ptest::await(us.node.switchRef()->start());
    us.started = true;
    const PeerId id = PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
    EXPECT_EQ(p2ptest::outcome(us.node.switchRef()->connect(id, {js.address()}, false, true, zeze2r::Direction::Out)),
              "ok");
    PeerRef p = getPeer(us.node, id);
    p->score = 300;
    return p;
  }
  static json nextOf(p2ptest::JsPeer& js, const std::string& kind) {
    for (int i = 0; i < 16; ++i) {
      json e = js.next();
      if (e.value("event", "") == kind || e.value("event", "") == "error" || e.empty()) return e;
    }
    return json::object();
  }
  static void setMode(p2ptest::JsPeer& js, const std::string& mode) {
    js.command({{"mode", mode}});
    ASSERT_EQ(nextOf(js, "mode").value("mode", ""), mode);
  }
  // Each request once: the request the peer read, and our objects equal to
  // what it served, in the forks its context bytes named.
  static void allFour(PeerRef p, p2ptest::JsPeer& js, SyncCommitteePeriod start, size_t wantUpdates,
                      const std::vector<LCF>& wantKinds) {
    const auto t = orvane::seconds(10);
    auto b = p2ptest::await(lightClientBootstrap(p, digestOf(std::string(64, '1')), t));
    ASSERT_TRUE(b) << toString(b.error());
    json req = nextOf(js, "request");
    EXPECT_EQ(utils::toHex(requestBody(req["hex"])), std::string(64, '1'));
    json served = nextOf(js, "served");
    EXPECT_EQ(itemOf(b.value()), served["items"][0]);
    EXPECT_EQ(b.value().kind(), wantKinds.front());

    // A count above 128 goes out as 128.
    auto u = p2ptest::await(lightClientUpdatesByRange(p, start, 1000, t));
    ASSERT_TRUE(u) << toString(u.error());
    req = nextOf(js, "request");
    LightClientUpdatesByRangeRequest sent;
    ssz_serialization::readSszValue(requestBody(req["hex"]), sent);
    EXPECT_EQ(sent.startPeriod, start);
    EXPECT_EQ(sent.reqCount, 128u);
    served = nextOf(js, "served");
    ASSERT_EQ(u.value().size(), wantUpdates);
    ASSERT_EQ(served["items"].size(), wantUpdates);
    for (size_t i = 0; i < wantUpdates; ++i) {
      EXPECT_EQ(itemOf(u.value()[i]), served["items"][i]) << i;
      if (i + 1 < wantKinds.size()) {
        EXPECT_EQ(u.value()[i].kind(), wantKinds[i + 1]) << i;
      }
    }

    auto f = p2ptest::await(lightClientFinalityUpdate(p, t));
    ASSERT_TRUE(f) << toString(f.error());
    EXPECT_EQ(nextOf(js, "request")["hex"], "");  // no request chunk
    EXPECT_EQ(itemOf(f.value()), nextOf(js, "served")["items"][0]);
    auto o = p2ptest::await(lightClientOptimisticUpdate(p, t));
    ASSERT_TRUE(o) << toString(o.error());
    EXPECT_EQ(nextOf(js, "request")["hex"], "");
    EXPECT_EQ(itemOf(o.value()), nextOf(js, "served")["items"][0]);
    EXPECT_EQ(p->score, 300);
  }
};

RuntimeConfig chainGenConfig() {
  RuntimeConfig cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  cfg.ALTAIR_FORK_EPOCH = cfg.BELLATRIX_FORK_EPOCH = 0;
  cfg.CAPELLA_FORK_EPOCH = 256;
  cfg.DENEB_FORK_EPOCH = 512;
  cfg.ELECTRA_FORK_EPOCH = 768;
  cfg.FULU_FORK_EPOCH = cfg.GLOAS_FORK_EPOCH = cfg.HEZE_FORK_EPOCH = FAR_FUTURE_EPOCH;
  return cfg;
}

TEST_F(LcRequestInterop, MainnetCapellaObjects) {
  SVP_SKIP_WITHOUT_TESTDATA(svptest::testdataDir() / "lightclient-mainnet-capella");
  TestNode us(partsOn(41, builtinNetworkMetadata(Eth1Network::mainnet).cfg, digestOf(kMainnetGvr)));
  const auto dir = svptest::testdataDir() / "lightclient-mainnet-capella";
  p2ptest::JsPeer js({"lightclient", "--capella", dir.string()});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  PeerRef p = connect(us, js, 7'200'000);
  // The digests computed there are ours.
  EXPECT_EQ(js.hello["digests"]["capella"], utils::toHex(us.node.forkDigestTable()->capella.data));
  EXPECT_EQ(js.hello["digests"]["phase0"], utils::toHex(us.node.forkDigestTable()->phase0.data));
  // The updates' periods start at 7061719 / 8192 = 862.
  allFour(p, js, 862, 6, {LCF::Capella, LCF::Capella});
}

TEST_F(LcRequestInterop, GeneratedAltairToElectraChain) {
  TestNode us(partsOn(42, chainGenConfig(), digestOf(kMainnetGvr)));
  p2ptest::JsPeer js({"lightclient", "--chain-gen", "3"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  PeerRef p = connect(us, js, 30'000);
  // The altair-format bootstrap and first update under the bellatrix
  // digest (bellatrix is in force from epoch 0).
  allFour(p, js, 0, 4, {LCF::Altair, LCF::Altair, LCF::Capella, LCF::Deneb, LCF::Electra});
}

// Each fault of the peer: the request's error kind and the score change.
TEST_F(LcRequestInterop, ResponseFaults) {
  TestNode us(partsOn(43, chainGenConfig(), digestOf(kMainnetGvr)));
  p2ptest::JsPeer js({"lightclient", "--chain-gen", "3", "--trickle-ms", "400"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  PeerRef p = connect(us, js, 30'000);
  const auto t = orvane::seconds(10);
  enum class Req { Bootstrap, Range, Finality };
  struct Case {
    const char* mode;
    Req req;
    std::optional<Kind> want;  // none: an empty list
    int64_t scoreChange;
  };
  const std::vector<Case> cases = {
      {"phase0", Req::Bootstrap, Kind::InvalidContextBytes, -500},
      {"unknown", Req::Finality, Kind::InvalidContextBytes, -500},
      {"unknown", Req::Range, Kind::InvalidContextBytes, -500},
      // The altair format under the altair digest, where bellatrix's is in force.
      {"altairdigest", Req::Bootstrap, Kind::InvalidContextBytes, -500},
      {"altairdigest", Req::Range, Kind::InvalidContextBytes, -500},
      {"halfcontext", Req::Bootstrap, Kind::UnexpectedEOF, -50},
      {"close", Req::Bootstrap, Kind::PotentiallyExpectedEOF, -50},
      {"close", Req::Range, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    setMode(js, c.mode);
    p->score = 300;
    std::optional<Eth2NetworkingError> err;
    if (c.req == Req::Bootstrap) {
      auto r = p2ptest::await(lightClientBootstrap(p, Eth2Digest{}, t));
      if (!r) err = r.error();
    } else if (c.req == Req::Finality) {
      auto r = p2ptest::await(lightClientFinalityUpdate(p, t));
      if (!r) err = r.error();
    } else {
      auto r = p2ptest::await(lightClientUpdatesByRange(p, 0, 4, t));
      if (!r) err = r.error();
      else EXPECT_TRUE(r.value().empty());
    }
    if (c.want) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->kind, *c.want) << toString(*err);
    } else {
      EXPECT_FALSE(err.has_value()) << toString(*err);
    }
    EXPECT_EQ(p->score, 300 + c.scoreChange);
  }

  // Signed beyond the clock: a signature slot equal to the limit is taken,
  // one more is refused.
  setMode(js, "good");
  auto first = p2ptest::await(lightClientUpdatesByRange(p, 0, 1, t));
  ASSERT_TRUE(first && first.value().size() == 1);
  const Slot sig = first.value()[0].visit([](auto, const auto& u) { return u.signature_slot; }, [] { return Slot{0}; });
  us.atSlot(sig);
  EXPECT_TRUE(p2ptest::await(lightClientUpdatesByRange(p, 0, 1, t)));
  us.atSlot(sig - 1);
  p->score = 300;
  auto r = p2ptest::await(lightClientUpdatesByRange(p, 0, 1, t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::InvalidData);
  EXPECT_EQ(p->score, -200);
  us.atSlot(30'000);

  // A peer that keeps sending within the chunk time-out is cut off at the
  // whole exchange's deadline (here 2 s, chunks every 0.4 s).
  setMode(js, "trickle");
  p->score = 300;
  auto slow = p2ptest::await(lightClientUpdatesByRange(p, 0, 4, orvane::seconds(1), orvane::seconds(2)));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Kind::ReadResponseTimeout);
  // More chunks than fit in one chunk time-out: the deadline ended it.
  EXPECT_GE(nextOf(js, "trickled").value("sent", 0), 3);
  EXPECT_EQ(p->score, 250);
  // The connection still serves the next request.
  setMode(js, "good");
  EXPECT_TRUE(p2ptest::await(lightClientFinalityUpdate(p, t)));

  // A 129th update: the whole response is refused. Last, since the
  // peer's unread megabytes hold up the connection's next exchange.
  setMode(js, "overflow");
  p->score = 300;
  auto over = p2ptest::await(lightClientUpdatesByRange(p, 0, 4, t));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::ResponseChunkOverflow);
  EXPECT_EQ(p->score, -200);
}

}  // namespace
}  // namespace rrtest
