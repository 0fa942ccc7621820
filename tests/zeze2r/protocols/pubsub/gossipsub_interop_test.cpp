// The gossipsub router on a switch against the protocol's own JavaScript
// node and its gossipsub router (tests/interop/p2p_peer.mjs, scenario
// "gossipsub"), over loopback TCP with Noise and mplex, unsigned messages
// with the data's SHA-256 as id on both sides: the two meshes form, and
// messages published on either side arrive on the other, and a PRUNE's
// backoff is honoured. A node that meshes with nobody learns our messages
// only from our IHAVE and fetches them with its IWANT; a scripted peer on
// that node's connection (protobufjs RPCs on a stream of its own) that
// GRAFTs during backoff, floods IWANT or overspends its IHAVE budget gets
// our PRUNE and penalty, no unadvertised or repeated message, and no more
// IWANT than the budget.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "hashes/sha2.hpp"
#include "zeze2r/js_peer.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/gossipsub.hpp"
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
    p.heartbeatInterval = heartbeat;
    g = GossipSub::create(sw, std::move(s), p);
    auto obs = std::make_shared<PubSubObserver>();
    obs->onSend = [this](const PubSubPeerRef& peer, RPCMsg& m) { sent.emplace_back(peer->peerId, m); };
    obs->onRecv = [this](const PubSubPeerRef& peer, RPCMsg& m) { got.emplace_back(peer->peerId, m); };
    g->observers->push_back(obs);
    sw->mount(g);
    await(sw->start());
    pubsubtest::subscribe(*g, kTopic, [this](const std::string&, std::span<const uint8_t> d) {
      received.push_back(svptest::toHex(Bytes(d.begin(), d.end())));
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
  static PeerId idOf(const JsPeer& js) {
    return PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
  }
  // Subscribes the node, connects to it and waits until we hold its
  // subscription.
  PubSubPeerRef join(JsPeer& js) {
    const PeerId node = idOf(js);
    js.command({{"subscribe", kTopic}});
    EXPECT_EQ(nextOf(js, "subscribed").value("topic", ""), kTopic);
    await(sw->connect(node, {js.address()}, false, true, Direction::Out));
    auto known = [&] {
      auto it = g->peers.find(node);
      return it != g->peers.end() && hasPeer(g->gossipsub, kTopic, it->second);
    };
    httptest::loopUntil(known, 15000);
    EXPECT_TRUE(known());
    return known() ? g->peers.at(node) : PubSubPeerRef();
  }
  // Writes RPCs to us from a stream of the node's own.
  static void script(JsPeer& js, const PeerId& us, json rpcs) {
    js.command({{"script", {{"peer", toString(us)}, {"rpcs", std::move(rpcs)}}}});
    EXPECT_GE(nextOf(js, "scripted").value("frames", 0), 1);
  }
  // What went to or came from one peer.
  template <class F>
  static size_t count(const std::vector<std::pair<PeerId, RPCMsg>>& log, const PeerId& id, F f) {
    size_t n = 0;
    for (const auto& [p, m] : log)
      if (p == id) n += f(m);
    return n;
  }
  static size_t prunes(const RPCMsg& m) { return m.control ? m.control->prune.size() : 0; }
  static size_t iwantIds(const RPCMsg& m) {
    size_t n = 0;
    if (m.control)
      for (const auto& w : m.control->iwant) n += w.messageIDs.size();
    return n;
  }
  static bool hasId(const std::vector<ControlIWant>& l, const MessageId& id) {
    for (const auto& w : l)
      if (std::find(w.messageIDs.begin(), w.messageIDs.end(), id) != w.messageIDs.end()) return true;
    return false;
  }

  orvane::Duration heartbeat = orvane::milliseconds(100);
  SwitchRef sw;
  GossipSubRef g;
  std::vector<std::string> received;
  std::vector<std::pair<PeerId, RPCMsg>> sent, got;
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
      if (p.get<std::string>() == toString(sw->peerInfo()->peerId)) return true;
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

// The outsider grafts nobody and prunes our GRAFT, so it is outside our
// mesh and we outside its; a second node is in our mesh. What that one
// publishes reaches the outsider only through the IHAVE of our heartbeat
// (we gossip topics that have a mesh), which it answers with an IWANT.
TEST_F(GossipSubInterop, NodeOutsideTheMeshFetchesThroughIHaveAndIWant) {
  JsPeer outsider({"gossipsub", "--nomesh"}), mesher({"gossipsub"});
  ASSERT_TRUE(outsider.hello.contains("peerId") && mesher.hello.contains("peerId"));
  PubSubPeerRef out = join(outsider), in = join(mesher);
  ASSERT_TRUE(out && in);
  const PeerId node = out->peerId;
  httptest::loopUntil(
      [&] { return hasPeer(g->mesh, kTopic, in) && backoffOf(g->backingOff, kTopic, node) > orvane::Moment::now(); },
      15000);
  ASSERT_TRUE(hasPeer(g->mesh, kTopic, in));
  ASSERT_GT(backoffOf(g->backingOff, kTopic, node), orvane::Moment::now());
  EXPECT_FALSE(hasPeer(g->mesh, kTopic, out));

  mesher.command({{"publish", kTopic}, {"data", "0badc0de"}});
  EXPECT_EQ(nextOf(mesher, "published").value("recipients", -1), 1);
  json e = nextOf(outsider, "message");
  EXPECT_EQ(e.value("data", ""), "0badc0de") << e.dump();
  EXPECT_EQ(e.value("from", ""), toString(sw->peerInfo()->peerId));
  const MessageId id = svptest::fromHex(e.value("id", ""));
  Message m;
  m.data = svptest::fromHex("0badc0de");
  EXPECT_EQ(id, dataId(m).value());
  ASSERT_EQ(received, std::vector<std::string>{"0badc0de"});

  const size_t ihaves = count(sent, node, [&](const RPCMsg& r) {
    size_t n = 0;
    if (r.control)
      for (const auto& h : r.control->ihave)
        n += h.topicID == kTopic && std::count(h.messageIDs.begin(), h.messageIDs.end(), id);
    return n;
  });
  EXPECT_GE(ihaves, 1u);
  EXPECT_GE(count(got, node, [&](const RPCMsg& r) { return r.control && hasId(r.control->iwant, id); }), 1u);
  EXPECT_EQ(count(sent, node, [](const RPCMsg& r) { return r.messages.size(); }), 1u);
  outsider.command({{"mesh", kTopic}});
  EXPECT_EQ(nextOf(outsider, "mesh").value("peers", json::array()), json::array());
}

// No heartbeat runs here (an hour apart): the backoff, advertisements and
// IHAVE budget stay as the test sets them.
class GossipSubScripted : public GossipSubInterop {
 protected:
  GossipSubScripted() { heartbeat = orvane::hours(1); }
};

TEST_F(GossipSubScripted, GraftDuringBackoffIWantFloodAndIHaveOverspend) {
  JsPeer js({"gossipsub", "--nomesh"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  PubSubPeerRef peer = join(js);
  ASSERT_TRUE(peer);
  const PeerId node = peer->peerId, us = sw->peerInfo()->peerId;
  const double notsent = pubsubtest::gaugeValue(gossipMetrics().receivedIwants, {"notsent"});

  // A GRAFT with most of a backoff left: PRUNE without peers, 0.1, still
  // outside the mesh, the backoff restarted.
  g->backingOff[kTopic][node] = orvane::Moment::now() + orvane::seconds(30);
  script(js, us, json::array({{{"graft", {kTopic}}}}));
  httptest::loopUntil([&] { return count(sent, node, prunes) >= 1; }, 10000);
  ASSERT_EQ(count(sent, node, prunes), 1u);
  for (const auto& [p, r] : sent)
    if (p == node && r.control && !r.control->prune.empty()) {
      EXPECT_EQ(r.control->prune[0].topicID, kTopic);
      EXPECT_EQ(r.control->prune[0].backoff, 60u);
      EXPECT_TRUE(r.control->prune[0].peers.empty());
    }
  // (the score's decay may have shaved a little off by now)
  EXPECT_NEAR(peer->behaviourPenalty, 0.1, 0.005);
  EXPECT_FALSE(hasPeer(g->mesh, kTopic, peer));
  EXPECT_GT(backoffOf(g->backingOff, kTopic, node), orvane::Moment::now() + orvane::seconds(55));

  // An advertised message behind 25 ids we never offered is not served;
  // asked alone three times it is served once.
  Message m = pubsubtest::ownMessage(*g, kTopic, svptest::fromHex("c0ffee"));
  const MessageId id = g->msgIdProvider(m).value();
  g->mcache.put(id, m);
  peer->sentIHaves.front().insert(id);
  json flood = json::array();
  for (int i = 0; i < 25; ++i) flood.push_back(svptest::toHex(Bytes(32, static_cast<uint8_t>(i + 1))));
  flood.push_back(svptest::toHex(id));
  script(js, us, json::array({{{"iwant", flood}}, {{"iwant", {svptest::toHex(id)}}, {"copies", 3}}}));
  httptest::loopUntil(
      [&] { return pubsubtest::gaugeValue(gossipMetrics().receivedIwants, {"notsent"}) >= notsent + 21 + 2; }, 10000);
  EXPECT_EQ(pubsubtest::gaugeValue(gossipMetrics().receivedIwants, {"notsent"}), notsent + 21 + 2);
  EXPECT_EQ(count(sent, node, [](const RPCMsg& r) { return r.messages.size(); }), 1u);
  EXPECT_EQ(nextOf(js, "message").value("data", ""), "c0ffee");

  // 30 unseen ids in one IHAVE: we ask for the budget of 10; a second IHAVE
  // gets nothing until the next heartbeat. The GRAFT after it marks when
  // both were read.
  json ihave = json::array();
  for (int i = 0; i < 30; ++i) ihave.push_back(svptest::toHex(Bytes(32, static_cast<uint8_t>(0x80 + i))));
  json more = json::array({svptest::toHex(Bytes(32, 0xf0))});
  script(js, us,
         json::array({{{"ihave", {{{"topic", kTopic}, {"ids", ihave}}}}},
                      {{"ihave", {{{"topic", kTopic}, {"ids", more}}}}},
                      {{"graft", {kTopic}}}}));
  httptest::loopUntil([&] { return count(sent, node, prunes) >= 2; }, 10000);
  EXPECT_EQ(count(sent, node, prunes), 2u);
  EXPECT_EQ(count(sent, node, iwantIds), 10u);
  EXPECT_EQ(peer->iHaveBudget, 0);
  EXPECT_NEAR(peer->behaviourPenalty, 0.2, 0.01);
}

}  // namespace
