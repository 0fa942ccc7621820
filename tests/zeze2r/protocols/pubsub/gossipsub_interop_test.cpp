// The gossipsub router on a switch against the protocol's own JavaScript
// node and its gossipsub router (tests/interop/p2p_peer.mjs, scenario
// "gossipsub"), over loopback TCP with Noise and mplex, unsigned messages
// with the data's SHA-256 as id on both sides: the two meshes form, and
// messages published on either side arrive on the other, and a PRUNE's
// backoff is honoured.
#include <gtest/gtest.h>

#include <chrono>

#include "hashes/sha2.hpp"
#include "zeze2r/js_peer.hpp"
#include "zeze2r/protocols/pubsub/gossipsub.hpp"
#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"
#include "zeze2r/protocols/pubsub/pubsub_node.hpp"
#include "zeze2r/switch_fixture.hpp"

using namespace p2ptest;
using namespace zeze2r::pubsub;
using json = nlohmann::json;

namespace {

const std::string kTopic = "fruit";

results::Result<MessageId, ValidationResult> dataId(const Message& m) {
  hashes::sha256 ctx;
  ctx.init();
  ctx.update(m.data);
  MessageId id(32);
  ctx.finish(id);
  return results::ok(std::move(id));
}

class GossipSubInterop : public httptest::LeakCheck {
 protected:
  GossipSubInterop() : LeakCheck(switchTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)orvane::getThreadDispatcher();
  }
  void SetUp() override {
    LeakCheck::SetUp();
    sw = nodeBuilder(61, 20, "svp-gossipsub-test/1.0")->build();
    PubSubSettings s;
    s.sign = false;
    s.verifySignature = false;
    s.anonymize = true;
    s.msgIdProvider = dataId;
    GossipSubParams p;
    p.heartbeatInterval = orvane::milliseconds(100);
    g = GossipSub::create(sw, std::move(s), p);
    sw->mount(g);
    await(sw->start());
    pubsubtest::subscribe(*g, kTopic, [this](const std::string&, const Bytes& d) {
      received.push_back(svptest::toHex(d));
      auto fut = orvane::newFuture<void>();
      orvane::complete(fut);
      return fut;
    });
  }
  void TearDown() override {
    if (sw) await(sw->stop());
    g = nullptr;
    LeakCheck::TearDown();
  }
  static json nextOf(JsPeer& js, const std::string& kind) {
    for (int i = 0; i < 50; ++i) {
      json e = js.next();
      if (e.value("event", "") == kind || e.value("event", "") == "error" || e.empty()) return e;
    }
    return json::object();
  }
  // Publishes as the product's tests do: the message is ours, so it is
  // seen and cached before it goes to the publish selection.
  size_t publish(const std::string& hexData) {
    Message m = pubsubtest::ownMessage(*g, kTopic, svptest::fromHex(hexData));
    const MessageId id = g->msgIdProvider(m).value();
    g->seen.put(g->saltedId(id), orvane::Moment::now());
    g->mcache.put(id, m);
    auto to = g->makePeersForPublishDefault(kTopic);
    g->broadcast(to, withMessages(m), MessagePriority::High);
    return to.size();
  }
  SwitchRef sw;
  GossipSubRef g;
  std::vector<std::string> received;
};

TEST_F(GossipSubInterop, MeshFormsAndMessagesFlowBothWays) {
  JsPeer js({"gossipsub"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  const PeerId node = PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
  js.command({{"subscribe", kTopic}});
  EXPECT_EQ(nextOf(js, "subscribed").value("topic", ""), kTopic);
  await(sw->connect(node, {js.address()}, false, true, Direction::Out));

  auto inOurMesh = [&] {
    auto it = g->peers.find(node);
    return it != g->peers.end() && hasPeer(g->mesh, kTopic, it->second);
  };
  httptest::loopUntil(inOurMesh, 15000);
  ASSERT_TRUE(inOurMesh());
  auto inTheirMesh = [&] {
    js.command({{"mesh", kTopic}});
    json m = nextOf(js, "mesh");
    for (const auto& p : m.value("peers", json::array()))
      if (p.get<std::string>() == toString(sw->peerInfo->peerId)) return true;
    return false;
  };
  auto pause = [] { httptest::loopUntil([] { return false; }, 100); };
  // Polls `cond` every 100 ms for up to 15 s of wall time.
  auto within15s = [&](auto cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      if (cond()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      pause();
    }
  };
  EXPECT_TRUE(within15s(inTheirMesh));

  js.command({{"publish", kTopic}, {"data", "01020304"}});
  EXPECT_GE(nextOf(js, "published").value("recipients", -1), 1);
  httptest::loopUntil([&] { return !received.empty(); }, 10000);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "01020304");

  EXPECT_EQ(publish("cafe"), 1u);
  json got = nextOf(js, "message");
  EXPECT_EQ(got.value("data", ""), "cafe") << got.dump();
  EXPECT_EQ(got.value("topic", ""), kTopic);

  // We prune the node with a 60 s backoff: it drops us from its mesh and,
  // although its mesh is now below its lower bound, does not graft us
  // again within 15 of its heartbeats (a GRAFT would cost it a penalty
  // here and put it back in our mesh).
  PubSubPeerRef peer = g->peers.at(node);
  g->pruned(peer, kTopic);
  removePeer(g->mesh, kTopic, peer);
  ControlMessage prune;
  prune.prune.push_back(ControlPrune{kTopic, {}, 60});
  g->send(peer, withControl(std::move(prune)), MessagePriority::High);
  EXPECT_TRUE(within15s([&] { return !inTheirMesh(); }));
  for (int i = 0; i < 30; ++i) pause();
  EXPECT_FALSE(inTheirMesh());
  EXPECT_FALSE(hasPeer(g->mesh, kTopic, peer));
  EXPECT_DOUBLE_EQ(peer->behaviourPenalty, 0);
}

}  // namespace
