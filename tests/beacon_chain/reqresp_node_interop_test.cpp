// The status-sync protocol between real nodes on loopback (TCP, Noise,
// mplex): the protocol's own JavaScript node (tests/interop/p2p/reqresp.mjs)
// as a scripted peer, one mode per fault, and two of our nodes.
#include <nlohmann/json.hpp>

#include "beacon_chain/networking/eth2_node.hpp"
#include "reqresp_node_fixture.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/js_peer.hpp"
#include "zeze2r/peer_fixture.hpp"

namespace rrtest {
namespace {

using json = nlohmann::json;
using Kind = Eth2NetworkingErrorKind;

class ReqRespNode : public httptest::LeakCheck {
 protected:
  ReqRespNode() : LeakCheck(p2ptest::switchTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)orvane::getThreadDispatcher();
  }
  void start(TestNode& n) {
    p2ptest::await(n.node.switchRef()->start());
    n.started = true;
  }
  // The JS peer answering with our fork digest (or the given options).
  std::vector<std::string> jsArgs(TestNode& n, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"reqresp", "--fork-digest", utils::toHex(n.digest().data), "--head-slot", "40"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  static PeerId idOf(p2ptest::JsPeer& js) {
    return PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
  }
  static json nextOf(p2ptest::JsPeer& js, const std::string& kind) {
    for (int i = 0; i < 16; ++i) {
      json e = js.next();
      if (e.value("event", "") == kind || e.value("event", "") == "error" || e.empty()) return e;
    }
    return json::object();
  }
  // Dials the JS peer and waits for the handshake to end one way or the other.
  PeerRef connect(TestNode& n, p2ptest::JsPeer& js) {
    const PeerId id = idOf(js);
    // A peer dropped at once may end the connection before the dial has
    // finished: the dial's own outcome does not matter here.
    (void)p2ptest::outcome(n.node.switchRef()->connect(id, {js.address()}, false, true, zeze2r::Direction::Out));
    PeerRef p = getPeer(n.node, id);
    httptest::loopUntil(
        [&] {
          return p->connectionState != ConnectionState::Connecting && p->connectionState != ConnectionState::None;
        },
        20000);
    return p;
  }
};

TEST_F(ReqRespNode, HandshakeWithTheJsNodeThenPingMetadataGoodbye) {
  TestNode us(31, "svp-reqresp-test/1.0");
  start(us);
  p2ptest::JsPeer js(jsArgs(us, {"--agent", "Lighthouse/v7-js"}));
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  PeerRef p = connect(us, js);
  EXPECT_EQ(p->connectionState, ConnectionState::Connected);
  EXPECT_EQ(p->score, 300);
  EXPECT_TRUE(us.node.poolRef()->hasPeer(p->peerId));
  // Our status request, of the fork in force (bellatrix: status v1): size
  // prefix 84, then the stream identifier.
  json req = nextOf(js, "request");
  EXPECT_EQ(req.value("version", 0), 1) << req.dump();
  EXPECT_TRUE(req.value("hex", "").starts_with("54ff060000734e61507059")) << req.dump();
  EXPECT_EQ(peerSyncState(*p).statusMsg.headSlot, 40u);

  js.command({{"request", "ping"}, {"body", "0900000000000000"}});
  json a = nextOf(js, "answer");
  EXPECT_EQ(a["code"], 0) << a.dump();
  EXPECT_EQ(a["decoded"]["seq"], "7") << a.dump();
  js.command({{"request", "metadata"}, {"body", ""}});
  a = nextOf(js, "answer");
  EXPECT_EQ(a["code"], 0) << a.dump();
  EXPECT_EQ(a["decoded"]["seq_number"], "7") << a.dump();
  EXPECT_EQ(a["decoded"]["custody_group_count"], "4") << a.dump();
  js.command({{"request", "status"}, {"body", utils::toHex(ssz_serialization::encode(us.ownStatus()))}});
  a = nextOf(js, "answer");
  EXPECT_EQ(a["code"], 0) << a.dump();
  EXPECT_EQ(a.value("payload", ""), utils::toHex(ssz_serialization::encode(us.ownStatus()))) << a.dump();
  EXPECT_EQ(a["decoded"]["head_slot"], "0") << a.dump();

  // A goodbye: the agent (known by now from identify) names the family.
  httptest::loopUntil([&] { return !us.node.switchRef()->peerStore()->book<zeze2r::AgentBook>()[p->peerId].empty(); },
                      10000);
  p->remoteAgent = Eth2Agent::Pending;
  const auto& disc = networkingMetrics().disconnectsCount;
  const double before = p2ptest::valueOf(disc, {"lighthouse", "129"});
  js.command({{"request", "goodbye"}, {"body", "8100000000000000"}});
  a = nextOf(js, "answer");
  EXPECT_EQ(a.value("hex", "x"), "") << a.dump();
  EXPECT_EQ(p2ptest::valueOf(disc, {"lighthouse", "129"}), before + 1);
  EXPECT_EQ(p->remoteAgent, Eth2Agent::Lighthouse);

  // Our outgoing requests to it, from the pool.
  PeerRef got = us.node.poolRef()->acquireNoWait(bothPeerTypes);
  auto md = p2ptest::await(makeEth2Request<MetaData>(got, std::string(metadataV3ProtocolId), {}, orvane::seconds(10)));
  ASSERT_TRUE(md) << toString(md.error());
  EXPECT_EQ(md.value().seq_number, 5u);
  EXPECT_EQ(md.value().custody_group_count, 4u);
  EXPECT_EQ(md.value().attnets.bytes[0], 0x01);
  EXPECT_EQ(md.value().syncnets.bytes[0], 0x02);
  auto ping = p2ptest::await(makeEth2Request<uint64_t>(got, std::string(pingProtocolId),
                                                       ssz_serialization::encode(uint64_t{7}), orvane::seconds(10)));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping.value(), 5u);
  us.node.poolRef()->release(got);
}

// Each fault of the status answer: its error kind and score change; the
// last one pushes the peer below 0 and it is dropped for its score.
TEST_F(ReqRespNode, ScriptedResponderFaults) {
  TestNode us(32, "svp-reqresp-test/1.0");
  start(us);
  p2ptest::JsPeer js(jsArgs(us));
  PeerRef p = connect(us, js);
  ASSERT_EQ(p->connectionState, ConnectionState::Connected);
  struct Case {
    const char* mode;
    std::optional<Kind> want;  // none: the answer is taken
  };
  const std::vector<Case> cases = {
      {"errtext", Kind::ReceivedErrorResponse},
      {"close", Kind::PotentiallyExpectedEOF},
      {"second", std::nullopt},
      {"extra", std::nullopt},
      {"code4", Kind::InvalidResponseCode},
      {"errnotext", Kind::ZeroSizePrefix},
      {"zeroprefix", Kind::ZeroSizePrefix},
      {"oversize", Kind::SizePrefixOverflow},
      {"badcrc", Kind::InvalidSnappyBytes},
      {"type2", Kind::InvalidSnappyBytes},
      {"stored65537", Kind::InvalidSnappyBytes},
  };
  for (const auto& c : cases) {
    js.command({{"mode", c.mode}});
    ASSERT_EQ(nextOf(js, "mode").value("mode", ""), c.mode);
    p->score = 300;
    auto res = p2ptest::await(statusV2(p, us.ownStatus()));
    if (!c.want) {
      ASSERT_TRUE(res) << c.mode << " " << toString(res.error());
      EXPECT_EQ(res.value().headSlot, 40u) << c.mode;
      EXPECT_EQ(p->score, 300) << c.mode;
      continue;
    }
    ASSERT_FALSE(res) << c.mode;
    EXPECT_EQ(res.error().kind, *c.want) << c.mode;
    // "Not found" comes with code 3 (resource unavailable): a reason to
    // wait or ask elsewhere, which costs the peer nothing.
    const int64_t scoreAfter = *c.want == Kind::ReceivedErrorResponse ? 300
                               : *c.want >= Kind::InvalidResponseCode ? -200
                                                                      : 250;
    EXPECT_EQ(p->score, scoreAfter) << c.mode;
    if (*c.want == Kind::ReceivedErrorResponse) {
      EXPECT_EQ(res.error().errorMsg, "Not found");
    }
  }
  // Handed back below 0: dropped with 237 and held out for an hour.
  PeerRef got = us.node.poolRef()->acquireNoWait(bothPeerTypes);
  us.node.poolRef()->release(got);
  EXPECT_EQ(nextOf(js, "disconnected").value("peer", ""), zeze2r::toString(us.id()));
  EXPECT_TRUE(isSeen(us.node, p->peerId));
  EXPECT_FALSE(checkPeer(us.node, PeerAddr{p->peerId, {}}));
}

// A stalled answer and a stream that is never read: the exchange ends at
// its deadline (here 1 s), with the stream reset.
TEST_F(ReqRespNode, StalledAndUnreadStreamsTimeOut) {
  TestNode us(33, "svp-reqresp-test/1.0");
  start(us);
  p2ptest::JsPeer js(jsArgs(us));
  PeerRef p = connect(us, js);
  ASSERT_EQ(p->connectionState, ConnectionState::Connected);
  for (const char* mode : {"stall", "noread"}) {
    js.command({{"mode", mode}});
    ASSERT_EQ(nextOf(js, "mode").value("mode", ""), mode);
    p->score = 300;
    auto res = p2ptest::await(makeEth2Request<StatusMsgV2>(
        p, std::string(statusV2ProtocolId), ssz_serialization::encode(us.ownStatus()), orvane::seconds(3)));
    ASSERT_FALSE(res) << mode;
    EXPECT_EQ(res.error().kind, Kind::ReadResponseTimeout) << mode;
    EXPECT_EQ(p->score, 250) << mode;
  }
  // The connection still serves the next exchange.
  js.command({{"mode", "good"}});
  ASSERT_EQ(nextOf(js, "mode").value("mode", ""), "good");
  EXPECT_TRUE(p2ptest::await(statusV2(p, us.ownStatus())));
}

// Peers whose status does not fit are dropped as irrelevant and held out
// for a day.
TEST_F(ReqRespNode, IrrelevantPeersAreDropped) {
  TestNode us(34, "svp-reqresp-test/1.0");
  start(us);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"another fork digest", {"reqresp", "--fork-digest", "01020304", "--head-slot", "40"}},
      {"another finality", jsArgs(us, {"--finalized-root", std::string(63, '0') + "1"})},
      {"head ahead of the clock", {"reqresp", "--fork-digest", utils::toHex(us.digest().data), "--head-slot", "99"}},
  };
  for (const auto& c : cases) {
    p2ptest::JsPeer js(c.args);
    PeerRef p = connect(us, js);
    EXPECT_TRUE(p->connectionState == ConnectionState::Disconnecting ||
                p->connectionState == ConnectionState::Disconnected)
        << c.name;
    EXPECT_FALSE(us.node.poolRef()->hasPeer(p->peerId)) << c.name;
    EXPECT_EQ(nextOf(js, "disconnected").value("event", ""), "disconnected") << c.name;
    const std::optional<orvane::Moment> until = us.node.seenUntil(p->peerId);
    ASSERT_TRUE(until.has_value()) << c.name;
    const orvane::Duration left = *until - orvane::Moment::now();
    EXPECT_GT(left, orvane::hours(23)) << c.name;
    EXPECT_LE(left, orvane::hours(24)) << c.name;
  }
}

// Two of our nodes: each sends its status at once and admits the other,
// the dialer before its own connection event (it still identifies the
// listener when the listener's status arrives); a second connection of
// the same peer runs no second handshake.
// Two of our nodes once Fulu is in force: the handshake over status v2,
// the metadata over v3.
TEST_F(ReqRespNode, TwoNodesOfFuluSpeakItsVersions) {
  RuntimeConfig fulu = testConfig();
  fulu.FULU_FORK_EPOCH = 1;
  TestNode a(TestNode::parts(37, "svp-a/1.0", fulu)), b(TestNode::parts(38, "svp-b/1.0", fulu));
  ASSERT_TRUE(fuluInForce(a.node));
  start(a);
  start(b);
  const auto& sent = networkingMetrics().reqrespMessagesSent;
  const double v2 = p2ptest::valueOf(sent, {"status/2"}), v1 = p2ptest::valueOf(sent, {"status/1"});
  p2ptest::await(a.node.switchRef()->connect(b.id(), {p2ptest::listenAddr(b.node.switchRef())}, false, true,
                                             zeze2r::Direction::Out));
  PeerRef pb = getPeer(a.node, b.id());
  httptest::loopUntil([&] { return pb->connectionState == ConnectionState::Connected; }, 20000);
  EXPECT_EQ(pb->connectionState, ConnectionState::Connected);
  EXPECT_EQ(p2ptest::valueOf(sent, {"status/2"}), v2 + 2);
  EXPECT_EQ(p2ptest::valueOf(sent, {"status/1"}), v1);
  auto md = p2ptest::await(getMetadataOfFork(pb, orvane::seconds(10)));
  ASSERT_TRUE(md) << toString(md.error());
  EXPECT_EQ(md.value().custody_group_count, 4u);  // v3 carries the custody
}

TEST_F(ReqRespNode, TwoNodesAdmitEachOther) {
  TestNode a(35, "svp-a/1.0"), b(36, "svp-b/1.0");
  start(a);
  start(b);
  const auto& sent = networkingMetrics().reqrespMessagesSent;
  const double before = p2ptest::valueOf(sent, {"status/1"});
  p2ptest::await(a.node.switchRef()->connect(b.id(), {p2ptest::listenAddr(b.node.switchRef())}, false, true,
                                             zeze2r::Direction::Out));
  PeerRef pb = getPeer(a.node, b.id());
  PeerRef pa = getPeer(b.node, a.id());
  httptest::loopUntil(
      [&] {
        return pb->connectionState == ConnectionState::Connected && pa->connectionState == ConnectionState::Connected;
      },
      20000);
  EXPECT_EQ(pb->connectionState, ConnectionState::Connected);
  EXPECT_EQ(pa->connectionState, ConnectionState::Connected);
  EXPECT_EQ(pb->score, 300);
  EXPECT_EQ(pa->score, 300);
  EXPECT_EQ(pb->direction, PeerType::Outgoing);
  EXPECT_EQ(pa->direction, PeerType::Incoming);
  EXPECT_EQ(p2ptest::valueOf(sent, {"status/1"}), before + 2);

  p2ptest::await(a.node.switchRef()->connect(b.id(), {p2ptest::listenAddr(b.node.switchRef())}, true, false,
                                             zeze2r::Direction::Out));
  httptest::loopUntil([&] { return pb->connections == 2 && pa->connections == 2; }, 10000);
  EXPECT_EQ(pb->connections, 2);
  p2ptest::drain();
  EXPECT_EQ(p2ptest::valueOf(sent, {"status/1"}), before + 2);
  EXPECT_EQ(pb->connectionState, ConnectionState::Connected);
}

}  // namespace
}  // namespace rrtest
