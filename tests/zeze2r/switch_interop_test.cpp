// A switch built as the consensus node builds its own, against the
// protocol's own JavaScript node (tests/interop/p2p_peer.mjs, scenario
// "switch") on loopback: the node's dial accepted and ours made, identify
// both ways, echo streams opened by each side, and the node seeing our
// stop.

#include <gtest/gtest.h>

#include <algorithm>

#include "js_peer.hpp"
#include "switch_fixture.hpp"
#include "zeze2r/services/identify_pusher.hpp"

using namespace p2ptest;
using json = nlohmann::json;

namespace {

class SwitchInterop : public httptest::LeakCheck {
 protected:
  SwitchInterop() : LeakCheck(switchTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)newKey();
    (void)orvane::getThreadDispatcher();
  }
  SwitchRef sw;
  void TearDown() override {
    if (sw) await(sw->stop());
    LeakCheck::TearDown();
  }
  // The node's next event of this kind, skipping others.
  static json nextOf(JsPeer& js, const std::string& kind) {
    for (int i = 0; i < 12; ++i) {
      json e = js.next();
      if (e.value("event", "") == kind || e.value("event", "") == "error" || e.empty()) return e;
    }
    return json::object();
  }
  static bool has(const json& list, const std::string& item) {
    return list.is_array() && std::find(list.begin(), list.end(), item) != list.end();
  }
  void echoOver(const PeerId& peer) {
    ConnectionRef s = await(sw->dial(peer, std::string(kEcho)));
    const Bytes data = payload(5000);
    await(s->write(data));
    Bytes back(data.size());
    await(readExactly(s, back.data(), static_cast<int64_t>(back.size())));
    EXPECT_EQ(back, data);
    await(s->closeWithEOF());
  }
};

TEST_F(SwitchInterop, AcceptsTheNodesDialDialsItAndStreamsBothWays) {
  sw = nodeBuilder(41, 160, "svp-switch-test/1.0")->build();
  sw->mount(LPProtocol::create({kEcho}, &echoHandler));
  await(sw->start());
  JsPeer js({"switch"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  const PeerId node = PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
  const PeerId us = sw->peerInfo()->peerId;

  // The node dials us: accepted, upgraded and identified on both sides.
  js.command({{"dial", toString(withPeer(listenAddr(sw), us))}});
  json dialed = json::object(), identified = json::object();
  for (int i = 0; i < 8 && (dialed.empty() || identified.empty()); ++i) {
    json e = js.next();
    if (e.value("event", "") == "dialed") dialed = e;
    if (e.value("event", "") == "identify") identified = e;
    if (e.value("event", "") == "error" || e.empty()) break;
  }
  EXPECT_EQ(dialed.value("remotePeer", ""), toString(us)) << dialed.dump();
  EXPECT_EQ(identified.value("peer", ""), toString(us)) << identified.dump();
  EXPECT_EQ(identified.value("agentVersion", ""), "svp-switch-test/1.0");
  EXPECT_TRUE(has(identified["protocols"], kEcho) && has(identified["protocols"], "/ipfs/id/1.0.0"))
      << identified.dump();
  httptest::loopUntil([&] { return sw->peerStore()->book<AgentBook>()[node] == "js-switch-peer/1.0"; }, 10000);
  EXPECT_EQ(sw->peerStore()->book<AgentBook>()[node], "js-switch-peer/1.0");
  EXPECT_TRUE(has(json(sw->peerStore()->book<ProtoBook>()[node]), kEcho));
  EXPECT_EQ(sw->connectedPeers(Direction::In), std::vector<PeerId>{node});

  // Its stream to us, then ours to it, on that connection.
  js.command({{"echo", 3000}, {"peer", toString(us)}});
  const json trip = nextOf(js, "roundtrip");
  EXPECT_EQ(trip, (json{{"event", "roundtrip"}, {"equal", true}, {"remotePeer", toString(us)}}));
  echoOver(node);

  // We dial it, on a connection of our own.
  await(sw->disconnect(node));
  EXPECT_FALSE(sw->isConnected(node));
  EXPECT_EQ(nextOf(js, "disconnected").value("peer", ""), toString(us));
  await(sw->connect(node, {js.address()}, false, true, Direction::Out));
  EXPECT_EQ(sw->connectedPeers(Direction::Out), std::vector<PeerId>{node});
  EXPECT_EQ(nextOf(js, "identify").value("peer", ""), toString(us));
  echoOver(node);
  js.command({{"echo", 2000}, {"peer", toString(us)}});
  EXPECT_EQ(nextOf(js, "roundtrip").value("equal", false), true);

  // Our stop ends the connection; the node sees it go.
  await(sw->stop());
  EXPECT_FALSE(sw->isStarted());
  EXPECT_TRUE(sw->connManager()->closed);
  EXPECT_EQ(nextOf(js, "disconnected").value("peer", ""), toString(us));
  js.command({{"connections", toString(us)}});
  EXPECT_EQ(nextOf(js, "connections").value("count", -1), 0);
  sw.reset();
}

TEST_F(SwitchInterop, IdentifyPushBothWays) {
  auto b = nodeBuilder(43, 160, "svp-push-test/1.0");
  b->withIdentifyPusher(true);
  sw = b->build();
  ASSERT_EQ(sw->services().size(), 2u);
  auto pusher = std::dynamic_pointer_cast<IdentifyPusher>(sw->services()[1]);
  ASSERT_TRUE(pusher);
  EXPECT_TRUE(has(json(sw->peerInfo()->protocols), "/ipfs/id/push/1.0.0"));
  await(sw->start());
  JsPeer js({"switch"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  const PeerId node = PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
  const PeerId us = sw->peerInfo()->peerId;
  js.command({{"dial", toString(withPeer(listenAddr(sw), us))}});
  EXPECT_EQ(nextOf(js, "dialed").value("remotePeer", ""), toString(us));
  // Identified as a peer that takes pushes.
  httptest::loopUntil([&] { return pusher->pushPeers.contains(node); }, 10000);
  ASSERT_TRUE(pusher->pushPeers.contains(node));

  // Our address change reaches the node's peer store.
  const MultiAddress added = ma("/ip4/127.0.0.1/tcp/4999");
  sw->peerInfo()->listenAddrs.push_back(added);
  await(update(sw->peerInfo()));
  bool seen = false;
  for (int i = 0; i < 12 && !seen; ++i) {
    json e = js.next();
    if (e.empty() || e.value("event", "") == "error") break;
    seen = e.value("event", "") == "peerUpdate" && e.value("peer", "") == toString(us) &&
           has(e["addresses"], toString(added));
  }
  EXPECT_TRUE(seen) << "no peer update with " << toString(added);
  js.command({{"addresses", toString(us)}});
  EXPECT_TRUE(has(nextOf(js, "addresses")["addresses"], toString(added)));
  httptest::loopUntil([&] { return pusher->ongoingSend.empty(); }, 10000);
  EXPECT_TRUE(pusher->ongoingSend.empty());

  // The node's push of a new protocol updates our books.
  js.command({{"handle", "/pushed/1.0.0"}});
  EXPECT_EQ(nextOf(js, "handling").value("protocol", ""), "/pushed/1.0.0");
  httptest::loopUntil([&] { return has(json(sw->peerStore()->book<ProtoBook>()[node]), "/pushed/1.0.0"); }, 10000);
  EXPECT_TRUE(has(json(sw->peerStore()->book<ProtoBook>()[node]), "/pushed/1.0.0"));

  await(sw->stop());
  EXPECT_TRUE(pusher->pushPeers.empty());
  EXPECT_TRUE(sw->peerInfo()->observers.empty());
  sw.reset();
}

}  // namespace
