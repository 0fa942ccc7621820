// The dialer with the TCP transport, Noise, mplex and identify against the
// protocol's own JavaScript node (tests/interop/p2p_peer.mjs, scenario
// "dial") on loopback: what identify records, protocol streams both ways,
// the dial failures against live peers, and two connects sharing one
// connection.

#include <gtest/gtest.h>

#include "dialer_fixture.hpp"
#include "js_peer.hpp"
#include "zeze2r/transports/tcptransport.hpp"

using namespace p2ptest;
using json = nlohmann::json;

namespace {

class DialInterop : public httptest::LeakCheck {
 protected:
  DialInterop() : LeakCheck(secureTrackerNames()) {}
  static void SetUpTestSuite() { metrics::initMetrics(); }
  NoiseRef noise = noiseFor(51);
  IdentifyRef identify = identifyFor(noise, "svp-dial-test/1.0");
  PeerStoreRef peerStore = PeerStore::create(identify);
  ConnManagerRef connManager = [this] {
    auto c = ConnManager::create();
    c->peerStore = peerStore;
    return c;
  }();
  LPProtocolRef echo = LPProtocol::create({kEcho}, &echoHandler, StreamLimits{{}, {}, {}, 4});
  MultistreamSelectRef ms = [this] {
    auto m = MultistreamSelect::create();
    m->addHandler(identify);
    m->addHandler(echo);
    return m;
  }();
  TcpTransportRef tcp = TcpTransport::create({}, upgraderFor(noise, ms));
  DialerRef dialer = Dialer::create({idOf(noise), connManager, peerStore, ms, {TransportRef(tcp.get())}});

  void TearDown() override {
    await(connManager->close());
    await(tcp->stop());
    LeakCheck::TearDown();
  }
  static PeerId idOf(const JsPeer& js) {
    return PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
  }
  static PeerId idOf(const NoiseRef& n) { return p2ptest::idOf(n); }
  Future<void> connect(const PeerId& p, std::vector<MultiAddress> addrs) {
    return dialer->connect(p, std::move(addrs), true, true, Direction::Out);
  }
};

TEST_F(DialInterop, DialIdentifyAndStreamsBothWays) {
  JsPeer js({"dial"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  const PeerId peer = idOf(js);
  // Two connects at once share the connection the first makes.
  auto a = connect(peer, {withPeer(js.address(), peer)}), b = connect(peer, {withPeer(js.address(), peer)});
  await(a, 30000);
  await(b, 30000);
  EXPECT_EQ(connManager->connCount(peer), 1);
  EXPECT_TRUE(dialer->dialLocks.empty());

  // What the node told us about itself.
  EXPECT_EQ(peerStore->book<AgentBook>()[peer], "js-dial-peer/1.0");
  const auto protos = peerStore->book<ProtoBook>()[peer];
  for (const char* p : {kEcho, "/ipfs/id/1.0.0"})
    EXPECT_NE(std::find(protos.begin(), protos.end(), p), protos.end()) << p;
  const auto addrs = peerStore->book<AddressBook>()[peer];
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), js.address()), addrs.end()) << toString(addrs);
  ASSERT_TRUE(peerStore->book<SPRBook>().contains(peer));
  auto spr = decodeSignedPeerRecord(peerStore->book<SPRBook>()[peer]);
  ASSERT_TRUE(spr) << "the stored record does not verify";
  EXPECT_EQ(spr.value().data.peerId, peer);
  // And what it learned of us.
  const json seen = js.next();
  EXPECT_EQ(seen["event"], "identified") << seen.dump();
  EXPECT_EQ(seen["peer"], toString(idOf(noise)));
  EXPECT_EQ(seen["agent"], "svp-dial-test/1.0");

  // Our stream, charged to the echo budget while open.
  ConnectionRef s = await(dialer->dial(peer, std::vector<std::string>{kEcho}));
  EXPECT_EQ(echo->streamBudget->perPeerOutgoing.at(peer), 1);
  const Bytes data = payload(3000);
  await(s->write(data));
  Bytes back(data.size());
  await(readExactly(s, back.data(), static_cast<int64_t>(back.size())));
  EXPECT_EQ(back, data);
  await(s->closeWithEOF());
  httptest::loopUntil([&] { return dialer->ongoingReleaseOnClose.empty(); }, 10000);
  EXPECT_EQ(echo->streamBudget->totalOutgoing, 0);
  // The node's stream to us on the same connection.
  js.command({{"echo", 5000}});
  json trip = json::object();
  for (int i = 0; i < 4 && trip.value("event", "") != "roundtrip"; ++i) trip = js.next();  // after the echo of ours
  EXPECT_EQ(trip, (json{{"event", "roundtrip"}, {"equal", true}, {"remotePeer", toString(idOf(noise))}}));
}

TEST_F(DialInterop, FailuresAgainstLivePeers) {
  JsPeer js({"dial"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  const PeerId peer = idOf(js), other = newPeer();
  auto unable = [](const PeerId& p, const MultiAddress& a) {
    return "DialFailedError: Unable to establish outgoing link in establishConnection: peer_id=" + shortLog(p) +
           " addrs=" + toString(std::vector<MultiAddress>{a});
  };
  // The node proves another key than the one named.
  EXPECT_EQ(outcome(connect(other, {withPeer(js.address(), other)})), unable(other, js.address()));
  EXPECT_FALSE(connManager->contains(other));
  // A closed port: a listener that was bound, then closed.
  MultiAddress closed;
  {
    auto srv = orvane::createStreamServer(orvane::initTAddress("127.0.0.1", 0));
    closed = MultiAddress::init(orvane::localAddress(srv)).value();
    await(orvane::closeWait(srv));
  }
  EXPECT_EQ(outcome(connect(peer, {closed})), unable(peer, closed));
  // No time at all.
  dialer->dialTimeout = orvane::ZeroDuration;
  EXPECT_EQ(outcome(connect(peer, {js.address()})), unable(peer, js.address()));
  EXPECT_FALSE(connManager->contains(peer));
  EXPECT_TRUE(dialer->dialLocks.empty());
}

TEST_F(DialInterop, AStalledIdentifyEndsTheDialAtItsTimeout) {
  JsPeer js({"dial", "--stall-identify"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  const PeerId peer = idOf(js);
  // Long enough for the connect and upgrade under a sanitizer; identify
  // then gets as long again and never ends.
  dialer->dialTimeout = orvane::seconds(3);
  EXPECT_EQ(outcome(connect(peer, {js.address()}), 30000),
            "DialFailedError: failed finishUpgrade in establishConnection: Timeout exceeded!");
  httptest::loopUntil([&] { return !connManager->contains(peer); }, 10000);
  EXPECT_FALSE(connManager->contains(peer));
  EXPECT_TRUE(dialer->dialLocks.empty());
}

}  // namespace
