// The gossip router as the consensus node sets it up (its settings, the
// consensus parameters, message ids and subscription check) on a switch,
// against the protocol's own JavaScript node (tests/interop/p2p_peer.mjs,
// scenario "gossipsub", with the consensus message id on its side too):
// with no topic served, a node's subscription is refused and its messages
// cost no decompression and no penalty; with one topic, messages are
// relayed node to node under the same ids on both sides, and IDONTWANT for
// large ones goes to peers speaking /meshsub/1.2.0 or 1.3.0 only.
#include <gtest/gtest.h>

#include <atomic>
#include <unordered_set>

#include "beacon_chain/networking/gossip_setup.hpp"
#include "snappy/snappy.hpp"
#include "zeze2r/js_peer.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/gossipsub.hpp"
#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"
#include "zeze2r/protocols/pubsub/pubsub_node.hpp"
#include "zeze2r/switch_fixture.hpp"

using namespace beacon_chain;
using namespace p2ptest;
using namespace zeze2r::pubsub;
using json = nlohmann::json;

namespace {

const ForkDigest kPhase0{{0xb5, 0x30, 0x3f, 0x2a}};
const std::string kPrefix = gossipPhase0Prefix(kPhase0);
// A topic of a later fork: its name is hashed into the id.
const std::string kTopic = "/eth2/7a7b7c7d/beacon_block/ssz_snappy";

Bytes pseudoRandom(size_t n, uint32_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

// One router set up as the consensus node does; `idCalls` counts the
// message ids computed (each a snappy decoding).
struct ConsensusRouter {
  SwitchRef sw;
  GossipSubRef g;
  std::unordered_set<std::string> validTopics;
  std::shared_ptr<std::atomic<int>> idCalls = std::make_shared<std::atomic<int>>(0);
  std::vector<std::string> received;  // hex

  void make(uint8_t seed) {
    sw = nodeBuilder(seed, 20, "svp-consensus-gossip-test/1.0")->build();
    PubSubSettings s;
    s.triggerSelf = false;
    s.verifySignature = false;
    s.sign = false;
    s.anonymize = true;
    s.msgIdProvider = [ids = msgIdProvider(kPrefix), calls = idCalls](const Message& m) {
      ++*calls;
      return ids(m);
    };
    s.maxMessageSize = static_cast<int64_t>(kGossipMaxMessageSize);
    s.topicsHigh = kGossipTopicsHigh;
    g = GossipSub::create(sw, std::move(s), eth2GossipParams(RuntimeConfig{}, {}, std::nullopt));
    sw->mount(g);
    g->subscriptionValidator = gossipSubscriptionValidator(&validTopics);
    await(sw->start());
  }
  void serve(const std::string& topic) {
    validTopics.insert(topic);
    pubsubtest::subscribe(*g, topic, [this](const std::string&, std::span<const uint8_t> d) {
      received.push_back(svptest::toHex(Bytes(d.begin(), d.end())));
      auto fut = orvane::newFuture<void>();
      orvane::complete(fut);
      return fut;
    });
  }
  PubSubPeerRef peer(const PeerId& id) const {
    auto it = g->peers.find(id);
    return it == g->peers.end() ? PubSubPeerRef() : it->second;
  }
  bool inMesh(const PeerId& id) const {
    auto p = peer(id);
    return p && hasPeer(g->mesh, kTopic, p);
  }
  // Publishes as the product's tests do: seen and cached first.
  void publish(const Bytes& data) {
    Message m = pubsubtest::ownMessage(*g, kTopic, data);
    const MessageId id = g->msgIdProvider(m).value();
    g->seen.put(g->saltedId(id), orvane::Moment::now());
    g->mcache.put(id, m);
    g->broadcast(g->makePeersForPublishDefault(kTopic), withMessages(m), MessagePriority::High);
  }
};

class ConsensusGossipInterop : public httptest::LeakCheck {
 protected:
  ConsensusGossipInterop() : LeakCheck(switchTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)orvane::getThreadDispatcher();
  }
  void TearDown() override {
    for (auto* r : {&a, &b})
      if (r->sw) await(r->sw->stop());
    a.g = nullptr;
    b.g = nullptr;
    LeakCheck::TearDown();
  }
  static json nextOf(JsPeer& js, const std::string& kind) {
    for (int i = 0; i < 50; ++i) {
      json e = js.next();
      if (e.value("event", "") == kind || e.value("event", "") == "error" || e.empty()) return e;
    }
    return json::object();
  }
  static PeerId idOf(const JsPeer& js) {
    return PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
  }
  static JsPeer node(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"gossipsub", "--consensus=" + kPrefix};
    args.insert(args.end(), extra.begin(), extra.end());
    return JsPeer(args);
  }
  static void subscribe(JsPeer& js) {
    js.command({{"subscribe", kTopic}});
    EXPECT_EQ(nextOf(js, "subscribed").value("topic", ""), kTopic);
  }
  static std::vector<std::string> idontwants(JsPeer& js, const PeerId& from) {
    js.command({{"idontwants", toString(from)}});
    return nextOf(js, "idontwants").value("ids", std::vector<std::string>{});
  }
  ConsensusRouter a, b;
};

TEST_F(ConsensusGossipInterop, NoTopicServedRefusesSubscriptionsAndDecodesNothing) {
  a.make(71);
  JsPeer js = node();
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  const PeerId id = idOf(js);
  const double refused = pubsubtest::counterValue(gossipSubMetrics().invalidTopicSubscription);
  subscribe(js);
  await(a.sw->connect(id, {js.address()}, false, true, Direction::Out));
  httptest::loopUntil(
      [&] { return pubsubtest::counterValue(gossipSubMetrics().invalidTopicSubscription) >= refused + 1; }, 15000);
  EXPECT_EQ(pubsubtest::counterValue(gossipSubMetrics().invalidTopicSubscription), refused + 1);
  ASSERT_TRUE(a.peer(id));
  EXPECT_FALSE(a.g->gossipsub.count(kTopic));

  // Messages on topics we do not hold, one declaring the largest payload
  // (a snappy block header of 10,485,760 bytes); an unadvertised IWANT
  // after them shows when all were read.
  const Bytes huge = {0x80, 0x80, 0x80, 0x05, 0x00, 0x41};  // varint 10,485,760, then a literal
  const double notsent = pubsubtest::gaugeValue(gossipMetrics().receivedIwants, {"notsent"});
  js.command({{"script",
               {{"peer", toString(a.sw->peerInfo()->peerId)},
                {"rpcs", json::array({{{"publish", {{{"topic", kTopic}, {"data", svptest::toHex(huge)}}}}},
                                      {{"publish",
                                        {{{"topic", kPrefix + "/voluntary_exit/ssz_snappy"},
                                          {"data", svptest::toHex(snappy::encode(Bytes{1, 2}))}}}},
                                       {"copies", 20}},
                                      {{"iwant", {svptest::toHex(Bytes(20, 7))}}}})}}}});
  EXPECT_EQ(nextOf(js, "scripted").value("frames", 0), 22);
  httptest::loopUntil(
      [&] { return pubsubtest::gaugeValue(gossipMetrics().receivedIwants, {"notsent"}) >= notsent + 1; }, 10000);
  EXPECT_EQ(pubsubtest::gaugeValue(gossipMetrics().receivedIwants, {"notsent"}), notsent + 1);
  EXPECT_EQ(a.idCalls->load(), 0);
  EXPECT_DOUBLE_EQ(a.peer(id)->behaviourPenalty, 0);
  EXPECT_GE(a.peer(id)->score, 0);
  EXPECT_TRUE(a.received.empty());
  EXPECT_EQ(a.g->seen.len(), 0u);
}

// JS(1.2) -> us -> JS(1.1) and JS(1.3): the message arrives under the id we
// compute; of the two receivers only the 1.3 peer is told IDONTWANT, and
// only for a message over 512 bytes. Then the 1.3 node publishes and the
// 1.2 one is told.
TEST_F(ConsensusGossipInterop, RelayAndIDontWantTo12And13PeersOnly) {
  a.make(72);
  a.serve(kTopic);
  JsPeer v11 = node({"--protocols=/meshsub/1.1.0"}), v12 = node({"--protocols=/meshsub/1.2.0"}),
         v13 = node({"--protocols=/meshsub/1.3.0"});
  std::vector<JsPeer*> all = {&v11, &v12, &v13};
  for (auto* js : all) {
    ASSERT_TRUE(js->hello.contains("peerId")) << js->hello.dump();
    subscribe(*js);
    await(a.sw->connect(idOf(*js), {js->address()}, false, true, Direction::Out));
  }
  auto meshed = [&] {
    for (auto* js : all)
      if (!a.inMesh(idOf(*js))) return false;
    return true;
  };
  httptest::loopUntil(meshed, 20000);
  ASSERT_TRUE(meshed());
  EXPECT_EQ(a.peer(idOf(v11))->codec, "/meshsub/1.1.0");
  EXPECT_EQ(a.peer(idOf(v12))->codec, "/meshsub/1.2.0");
  EXPECT_EQ(a.peer(idOf(v13))->codec, "/meshsub/1.3.0");
  const PeerId us = a.sw->peerInfo()->peerId;

  struct Case {
    JsPeer* from;
    JsPeer* told;
    size_t size;
  };
  const std::vector<Case> cases = {{&v12, &v13, 2000}, {&v12, nullptr, 300}, {&v13, &v12, 2000}};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    const Bytes data = snappy::encode(pseudoRandom(c.size, seed++));
    Message m;
    m.topic = kTopic;
    m.data = data;
    const std::string id = svptest::toHex(gossipId(pseudoRandom(c.size, seed - 1), kPrefix, kTopic));
    ASSERT_EQ(svptest::toHex(a.g->msgIdProvider(m).value()), id);
    c.from->command({{"publish", kTopic}, {"data", svptest::toHex(data)}});
    EXPECT_GE(nextOf(*c.from, "published").value("recipients", -1), 1);
    for (auto* js : all) {
      if (js == c.from) continue;
      json e = nextOf(*js, "message");
      EXPECT_EQ(e.value("data", ""), svptest::toHex(data)) << c.size;
      EXPECT_EQ(e.value("id", ""), id) << c.size;
      EXPECT_EQ(e.value("from", ""), toString(us)) << c.size;
      const auto told = idontwants(*js, us);
      const bool listed = std::find(told.begin(), told.end(), id) != told.end();
      EXPECT_EQ(listed, js == c.told) << c.size << " " << js->hello["peerId"];
    }
  }
  httptest::loopUntil([&] { return a.received.size() >= cases.size(); }, 10000);
  EXPECT_EQ(a.received.size(), cases.size());
}

// Our two routers with one JavaScript node between them: what one
// publishes the other receives through that node's relay.
TEST_F(ConsensusGossipInterop, RelayThroughTheNodeBetweenTwoOfOurs) {
  a.make(73);
  b.make(74);
  a.serve(kTopic);
  b.serve(kTopic);
  JsPeer js = node();
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  subscribe(js);
  const PeerId mid = idOf(js);
  await(a.sw->connect(mid, {js.address()}, false, true, Direction::Out));
  await(b.sw->connect(mid, {js.address()}, false, true, Direction::Out));
  httptest::loopUntil([&] { return a.inMesh(mid) && b.inMesh(mid); }, 20000);
  ASSERT_TRUE(a.inMesh(mid) && b.inMesh(mid));
  EXPECT_FALSE(a.peer(b.sw->peerInfo()->peerId));

  const Bytes payload = pseudoRandom(100, 9);
  a.publish(snappy::encode(payload));
  json e = nextOf(js, "message");
  EXPECT_EQ(e.value("id", ""), svptest::toHex(gossipId(payload, kPrefix, kTopic)));
  httptest::loopUntil([&] { return !b.received.empty(); }, 10000);
  ASSERT_EQ(b.received.size(), 1u);
  EXPECT_EQ(b.received[0], svptest::toHex(snappy::encode(payload)));
  EXPECT_TRUE(a.received.empty());
}

}  // namespace
