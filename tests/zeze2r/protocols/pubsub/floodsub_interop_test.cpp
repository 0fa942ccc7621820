// The flooding router on a switch against the protocol's own JavaScript
// node and its floodsub router (tests/interop/p2p_peer.mjs, scenario
// "floodsub"), over loopback TCP with Noise and mplex: subscriptions
// announced both ways, messages published on either side arriving on the
// other and relayed to a third node, signatures made on each side checked
// on the other, a repeat inside the seen window delivered once, and frames
// a scripted peer writes with bad contents dropped without harm. The third
// node is a second JavaScript node, connected to ours only.
#include <gtest/gtest.h>

#include "zeze2r/js_peer.hpp"
#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"
#include "zeze2r/protocols/pubsub/pubsub_node.hpp"
#include "zeze2r/switch_fixture.hpp"

using namespace p2ptest;
using namespace zeze2r::pubsub;
using json = nlohmann::json;

namespace {

const std::string kTopic = "fruit";

// A switch with a flooding router mounted, and what its handler received.
struct Node {
  SwitchRef sw;
  FloodSubRef f;
  std::vector<std::string> received;  // payloads in hex
  void make(uint8_t seed, PubSubSettings settings) {
    sw = nodeBuilder(seed, 20, "svp-floodsub-test/1.0")->build();
    f = FloodSub::create(sw, std::move(settings));
    sw->mount(f);
    await(sw->start());
    pubsubtest::subscribe(*f, kTopic, [this](const std::string&, std::span<const uint8_t> d) {
      received.push_back(svptest::toHex(Bytes(d.begin(), d.end())));
      auto fut = orvane::newFuture<void>();
      orvane::complete(fut);
      return fut;
    });
  }
  size_t count(const std::string& hexData) const {
    return static_cast<size_t>(std::count(received.begin(), received.end(), hexData));
  }
  bool subscribed(const PeerId& id) const {
    auto it = f->peers.find(id);
    return it != f->peers.end() && hasPeer(f->floodsub, kTopic, it->second);
  }
};

class FloodSubInterop : public httptest::LeakCheck {
 protected:
  FloodSubInterop() : LeakCheck(switchTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)orvane::getThreadDispatcher();
  }
  Node a;
  void TearDown() override {
    if (a.sw) await(a.sw->stop());
    a.f = nullptr;
    LeakCheck::TearDown();
  }
  // The node's next event of this kind, skipping others.
  static json nextOf(JsPeer& js, const std::string& kind) {
    for (int i = 0; i < 20; ++i) {
      json e = js.next();
      if (e.value("event", "") == kind || e.value("event", "") == "error" || e.empty()) return e;
    }
    return json::object();
  }
  // The node's next message event with this payload, skipping others (our
  // router also sends a node's own messages back to it).
  static json messageWith(JsPeer& js, const std::string& hexData) {
    for (int i = 0; i < 20; ++i) {
      json e = nextOf(js, "message");
      if (e.value("data", "") == hexData || e.empty() || e.value("event", "") == "error") return e;
    }
    return json::object();
  }
  static PeerId idOf(const JsPeer& js) {
    return PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
  }
  // Connects `n` to the node and waits until both have the other's
  // subscription.
  void join(Node& n, JsPeer& js) {
    const PeerId node = idOf(js);
    await(n.sw->connect(node, {js.address()}, false, true, Direction::Out));
    json sub = nextOf(js, "subscription");
    EXPECT_EQ(sub.value("peer", ""), toString(n.sw->peerInfo()->peerId)) << sub.dump();
    EXPECT_EQ(sub["subscriptions"], json::parse(R"([{"topic":"fruit","subscribe":true}])")) << sub.dump();
    httptest::loopUntil([&] { return n.subscribed(node); }, 10000);
    ASSERT_TRUE(n.subscribed(node));
  }
};

TEST_F(FloodSubInterop, SignedMessagesBothWaysRelayedAndDeliveredOnce) {
  a.make(51, {});
  JsPeer js({"floodsub"}), third({"floodsub"});
  ASSERT_TRUE(js.hello.contains("peerId") && third.hello.contains("peerId")) << js.hello.dump();
  const PeerId node = idOf(js);
  for (JsPeer* p : {&js, &third}) {
    p->command({{"subscribe", kTopic}});
    EXPECT_EQ(nextOf(*p, "subscribed").value("topic", ""), kTopic);
    join(a, *p);
  }

  // The node's package checks a signature over its own re-encoding of the
  // sequence number, without leading zero bytes: our sequence numbers start
  // with a high bit set, as its own random ones mostly do.
  a.f->msgSeqno = 0x8000000000000000ULL;

  // The node's signed message: verified here, delivered and relayed.
  js.command({{"publish", kTopic}, {"data", "01020304"}});
  EXPECT_EQ(nextOf(js, "published").value("recipients", -1), 1);
  httptest::loopUntil([&] { return a.count("01020304") == 1; }, 10000);
  EXPECT_EQ(a.count("01020304"), 1u);
  json relayed = messageWith(third, "01020304");
  EXPECT_EQ(relayed.value("data", ""), "01020304") << relayed.dump();
  EXPECT_EQ(relayed.value("from", ""), toString(node));

  // Ours, signed with our key, reaches the node (which checks signatures)
  // on both nodes; their echoes are in our seen cache.
  EXPECT_EQ(pubsubtest::publish(*a.f, kTopic, {0xca, 0xfe}), 2u);
  for (JsPeer* p : {&js, &third}) {
    json got = messageWith(*p, "cafe");
    EXPECT_EQ(got.value("data", ""), "cafe") << got.dump();
    EXPECT_EQ(got.value("type", ""), "signed");
    EXPECT_EQ(got.value("from", ""), toString(a.sw->peerInfo()->peerId));
    EXPECT_EQ(got.value("seqno", ""), "8000000000000001");
  }

  // A scripted peer on the node writes a signed message twice, then
  // hostile frames, then a marker: the repeat is delivered once, the rest
  // dropped, the stream and the router go on.
  const std::string seq = "a1000000000000a1";
  js.command({{"script",
               {{"peer", toString(a.sw->peerInfo()->peerId)},
                {"rpcs", json::array({
                             {{"topic", kTopic}, {"data", "aa"}, {"seqno", seq}, {"sign", true}, {"copies", 2}},
                             {{"topic", kTopic},
                              {"data", "bb"},
                              {"seqno", "a2000000000000a2"},
                              {"sign", true},
                              {"badSignature", true}},
                             {{"topic", kTopic}, {"data", "cc"}, {"seqno", "a30000000000a3"}, {"sign", true}},
                             {{"topic", kTopic}, {"data", "dd"}, {"seqno", "a4000000000000a4"}, {"sign", false}},
                             {{"hex", "1205220100"}},
                             {{"hex", "c2a30900"}},
                             {{"topic", kTopic}, {"data", "ff"}, {"seqno", "a5000000000000a5"}, {"sign", true}},
                         })}}}});
  json scripted = nextOf(js, "scripted");
  EXPECT_EQ(scripted.value("frames", 0), 8) << scripted.dump();
  httptest::loopUntil([&] { return a.count("ff") == 1; }, 10000);
  EXPECT_EQ(a.count("ff"), 1u);
  EXPECT_EQ(a.count("aa"), 1u);
  for (const char* dropped : {"bb", "cc", "dd"}) EXPECT_EQ(a.count(dropped), 0u) << dropped;
  // The third node got the accepted ones, relayed once each.
  EXPECT_EQ(nextOf(third, "message").value("data", ""), "aa");
  EXPECT_EQ(nextOf(third, "message").value("data", ""), "ff");  // "aa" once, nothing between
  EXPECT_TRUE(a.subscribed(node));
  EXPECT_TRUE(a.sw->isConnected(node));

  // Our unsigned message is refused by the node's strict signing; the
  // signed one after it arrives.
  a.f->sign = false;
  pubsubtest::publish(*a.f, kTopic, {0x0e});
  a.f->sign = true;
  pubsubtest::publish(*a.f, kTopic, {0x0f});
  std::vector<std::string> seen;
  for (int i = 0; i < 20 && (seen.empty() || seen.back() != "0f"); ++i) {
    json e = nextOf(js, "message");
    if (e.empty() || e.value("event", "") != "message") break;
    seen.push_back(e.value("data", ""));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "0f");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "0e"), 0);
}

// Without signatures (the node's StrictNoSign): its messages carry no
// sender, sequence number or signature and pass here with signature checks
// off and an id from the content; ours, unsigned, pass there (the node's
// package insists on a sender even then, so they are not anonymous).
TEST_F(FloodSubInterop, UnsignedPolicyBothWays) {
  PubSubSettings s;
  s.verifySignature = false;
  s.sign = false;
  s.msgIdProvider = [](const Message& m) -> results::Result<MessageId, ValidationResult> {
    return results::ok(m.data.toBytes());
  };
  a.make(53, std::move(s));
  JsPeer js({"floodsub", "--nosign"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  js.command({{"subscribe", kTopic}});
  EXPECT_EQ(nextOf(js, "subscribed").value("topic", ""), kTopic);
  join(a, js);
  js.command({{"publish", kTopic}, {"data", "5151"}});
  EXPECT_EQ(nextOf(js, "published").value("recipients", -1), 1);
  httptest::loopUntil([&] { return a.count("5151") == 1; }, 10000);
  EXPECT_EQ(a.count("5151"), 1u);
  EXPECT_EQ(pubsubtest::publish(*a.f, kTopic, {0x52}), 1u);
  json got = nextOf(js, "message");
  EXPECT_EQ(got.value("data", ""), "52") << got.dump();
  EXPECT_EQ(got.value("type", ""), "unsigned");
}

}  // namespace

// Two of our own nodes: the stream the dialed side opens while the dialer is
// still storing the connection must not be taken for a stray one, so each
// side learns the other's subscription and messages cross both ways.
TEST_F(FloodSubInterop, TwoOfOurNodesSeeEachOther) {
  a.make(52, {});
  Node b;
  b.make(53, {});
  const PeerId bId = b.sw->peerInfo()->peerId;
  const PeerId aId = a.sw->peerInfo()->peerId;
  await(a.sw->connect(bId, b.sw->peerInfo()->addrs, false, true, Direction::Out));
  httptest::loopUntil([&] { return a.subscribed(bId) && b.subscribed(aId); }, 10000);
  EXPECT_TRUE(a.subscribed(bId));
  EXPECT_TRUE(b.subscribed(aId));
  EXPECT_EQ(pubsubtest::publish(*a.f, kTopic, {0x0a}), 1u);
  EXPECT_EQ(pubsubtest::publish(*b.f, kTopic, {0x0b}), 1u);
  httptest::loopUntil([&] { return b.count("0a") == 1 && a.count("0b") == 1; }, 10000);
  EXPECT_EQ(b.count("0a"), 1u);
  EXPECT_EQ(a.count("0b"), 1u);
  await(b.sw->stop());
  b.f = nullptr;
}
