// The pubsub base and the flooding router without a network: peers are
// entered in the router's table by hand and what the router sends is read
// through a send observer. Received frames go straight to rpcHandler: the
// message checks in their order (topic, signature, sequence number, seen
// cache, validators), forwarding, subscription entries and their limit,
// undecodable frames; then validation folding, topic-handler delivery,
// broadcast counters, the topic peer tables and peer lifecycle.
#include <gtest/gtest.h>

#include "zeze2r/protocols/pubsub/floodsub.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/scoring.hpp"
#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"
#include "zeze2r/protocols/pubsub/pubsub_node.hpp"
#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"
#include "zeze2r/stream/bufferstream.hpp"
#include "zeze2r/stream/lpstream.hpp"
#include "zeze2r/switch_fixture.hpp"

#include <unistd.h>
#include <fstream>

using namespace zeze2r;
using namespace zeze2r::pubsub;
using p2ptest::await;

namespace {

Future<void> doneFut() {
  auto f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

template <class T>
Future<T> valueFut(T v) {
  auto f = orvane::newFuture<T>();
  orvane::complete(f, v);
  return f;
}

class FloodSubFixture : public httptest::LeakCheck {
 protected:
  FloodSubFixture() : LeakCheck(p2ptest::switchTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)orvane::getThreadDispatcher();
  }
  void SetUp() override {
    LeakCheck::SetUp();
    sw = p2ptest::nodeBuilder(7, 10, "floodsub-test")->build();
    settings.knownTopics = {"t"};
    make();
  }
  void make() {
    f = FloodSub::create(sw, settings);
    auto obs = std::make_shared<PubSubObserver>();
    obs->onSend = [this](const PubSubPeerRef& p, RPCMsg& m) { sent.emplace_back(p->peerId, m); };
    f->observers->push_back(obs);
  }
  void TearDown() override {
    if (f) await(f->stop());
    f = nullptr;
    sent.clear();
    LeakCheck::TearDown();
  }
  // A peer entered in the table, without streams.
  PubSubPeerRef addPeer(uint8_t fill) {
    PubSubPeerSettings s;
    s.peerId = pubsubtest::peerOf(pubsubtest::fixedKey(fill));
    s.maxMessageSize = f->maxMessageSize;
    auto p = PubSubPeer::create(std::move(s));
    p->observers = f->observers;
    f->peers[p->peerId] = p;
    return p;
  }
  void receive(const PubSubPeerRef& from, const RPCMsg& rpc) { await(f->rpcHandler(from, encode(rpc, false))); }
  // A message signed by the author with key `fill`, sequence number `seq`.
  static Message signedMsg(uint8_t fill, uint64_t seq, const std::string& topic = "t") {
    Message m;
    m.fromPeer = pubsubtest::peerOf(pubsubtest::fixedKey(fill));
    m.topic = topic;
    m.data = {1, 2, 3};
    for (int i = 7; i >= 0; --i) m.seqno.push_back(static_cast<uint8_t>(seq >> (8 * i)));
    pubsubtest::signMessage(m, pubsubtest::fixedKey(fill));
    return m;
  }
  // Peer 1 sends one signed 40-byte message of topic "t" on a stream the
  // router reads: that read loop and the push.
  std::pair<Future<void>, Future<void>> receiveOverStream() {
    auto a = addPeer(1);
    FloodSub* router = f.get();
    a->handler = [router](const PubSubPeerRef& p, Bytes data) { return router->rpcHandler(p, std::move(data)); };
    auto conn = BufferStream::create();
    auto loop = handleRecvStream(a, conn);
    Message m = signedMsg(1, 1);
    m.data = Bytes(40, 7);
    pubsubtest::signMessage(m, pubsubtest::fixedKey(1));
    auto pushed = conn->pushData(lpFrame(encode(withMessages(m), false)));
    return {std::move(loop), std::move(pushed)};
  }
  // Stops the router while a validator or handler waits, lets the loop turn
  // a while, then fires `release` and waits for the stop to end.
  void stopThenRelease(orvane::AsyncEvent& release) {
    auto stopped = f->stop();
    p2ptest::pumpUntil([] { return false; }, 20);
    release.fire();
    await(stopped);
  }
  void subscribeLocal(const std::string& topic) {
    pubsubtest::subscribe(*f, topic, [this](const std::string&, std::span<const uint8_t> d) {
      delivered.emplace_back(d.begin(), d.end());
      return doneFut();
    });
  }
  static RPCMsg subs(std::vector<std::pair<std::string, bool>> entries) {
    std::vector<SubOpts> v;
    for (auto& [t, s] : entries) v.push_back(SubOpts{s, t, {}, {}});
    return withSubscriptions(std::move(v));
  }
  size_t sentTo(const PeerId& id) const {
    size_t n = 0;
    for (const auto& [p, m] : sent) n += (p == id) ? m.messages.size() : 0;
    return n;
  }

  SwitchRef sw;
  PubSubSettings settings;
  FloodSubRef f;
  std::vector<std::pair<PeerId, RPCMsg>> sent;
  std::vector<Bytes> delivered;
};

TEST_F(FloodSubFixture, ProtocolIdAndSeenCache) {
  EXPECT_EQ(f->codecs, std::vector<std::string>{"/floodsub/1.0.0"});
  EXPECT_EQ(f->seen.len(), 0u);
  EXPECT_NE(f->seenSalt, SeenSalt{});
}

// Each message check in turn, with the message that passes it as the
// control: whether it is delivered, forwarded and entered in `seen`.
TEST_F(FloodSubFixture, MessageChecksDeliverForwardOrDrop) {
  subscribeLocal("t");
  auto a = addPeer(1), b = addPeer(2);
  receive(a, subs({{"t", true}}));
  receive(b, subs({{"t", true}}));
  struct Case {
    const char* name;
    Message msg;
    bool delivered;
  };
  Message unsignedMsg = signedMsg(9, 100);
  unsignedMsg.signature.clear();
  Message badSig = signedMsg(9, 101);
  badSig.signature.back() ^= 1;
  Message seq7 = signedMsg(9, 102);
  seq7.seqno.resize(7);
  pubsubtest::signMessage(seq7, pubsubtest::fixedKey(9));
  Message seq9 = signedMsg(9, 103);
  seq9.seqno.push_back(0);
  pubsubtest::signMessage(seq9, pubsubtest::fixedKey(9));
  std::vector<Case> cases = {
      {"signed, 8-byte seqno", signedMsg(9, 1), true},
      {"topic not subscribed here", signedMsg(9, 2, "other"), false},
      {"unsigned with verifySignature", unsignedMsg, false},
      {"bad signature", badSig, false},
      {"7-byte seqno", seq7, false},
      {"9-byte seqno", seq9, false},
      {"repeat of the first", signedMsg(9, 1), false},
  };
  for (const auto& c : cases) {
    const size_t before = delivered.size(), seenBefore = f->seen.len();
    sent.clear();
    receive(a, withMessages(c.msg));
    EXPECT_EQ(delivered.size() - before, c.delivered ? 1u : 0u) << c.name;
    // Forwarded to every subscriber, the sender included.
    EXPECT_EQ(sentTo(a->peerId), c.delivered ? 1u : 0u) << c.name;
    EXPECT_EQ(sentTo(b->peerId), c.delivered ? 1u : 0u) << c.name;
    EXPECT_EQ(f->seen.len() - seenBefore, c.delivered ? 1u : 0u) << c.name;
  }
  // Forwarded unchanged.
  receive(a, withMessages(signedMsg(9, 7)));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().second.messages.at(0), signedMsg(9, 7));
}

TEST_F(FloodSubFixture, UnsignedMessagesPassWithoutVerificationAndEmptySeqno) {
  settings.verifySignature = false;
  settings.msgIdProvider = [](const Message& m) -> results::Result<MessageId, ValidationResult> {
    return results::ok(m.data.toBytes());
  };
  make();
  subscribeLocal("t");
  auto a = addPeer(1);
  Message m;
  m.topic = "t";
  m.data = {5};
  receive(a, withMessages(m));
  EXPECT_EQ(delivered.size(), 1u);
  // A signature is still checked when present.
  Message s = signedMsg(9, 1);
  s.signature.back() ^= 1;
  receive(a, withMessages(s));
  EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(FloodSubFixture, ValidatorVerdictsAndSeenAfterReject) {
  subscribeLocal("t");
  auto a = addPeer(1);
  int calls = 0;
  ValidationResult verdict = ValidationResult::Reject;
  pubsubtest::addValidator(*f, "t", [&](const std::string&, const Message&) {
    ++calls;
    return valueFut(verdict);
  });
  receive(a, withMessages(signedMsg(9, 1)));
  EXPECT_EQ(delivered.size(), 0u);
  // A rejected message stays in the seen cache: not validated again.
  verdict = ValidationResult::Accept;
  receive(a, withMessages(signedMsg(9, 1)));
  EXPECT_EQ(calls, 1);
  receive(a, withMessages(signedMsg(9, 2)));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(delivered.size(), 1u);
}

// An RPC whose messages wait (one for its validator, one for its topic
// handler) goes on after each wait with the messages in their order: each
// one checked only once the one before is forwarded, the RPC counted once,
// at its end. Those that wait for nothing are handled before the call
// returns.
TEST_F(FloodSubFixture, MessagesThatWaitKeepTheirOrder) {
  auto a = addPeer(1), b = addPeer(2);
  receive(b, subs({{"t", true}}));
  auto verdictGo = orvane::newFuture<ValidationResult>();
  auto handlerGo = orvane::newFuture<void>();
  std::vector<uint8_t> events;  // v<n>: validated, d<n>: delivered
  pubsubtest::addValidator(*f, "t", [&](const std::string&, const Message& m) {
    events.push_back(static_cast<uint8_t>(0x10 + m.data[0]));
    return m.data[0] == 1 ? verdictGo : valueFut(ValidationResult::Accept);
  });
  pubsubtest::subscribe(*f, "t", [&](const std::string&, std::span<const uint8_t> d) {
    events.push_back(static_cast<uint8_t>(0x20 + d[0]));
    return d[0] == 3 ? handlerGo : doneFut();
  });
  auto message = [](uint8_t n) {
    Message m = signedMsg(9, n);
    m.data = {n};
    pubsubtest::signMessage(m, pubsubtest::fixedKey(9));
    return m;
  };
  const auto& m = pubsubMetrics();
  const double received = pubsubtest::counterValue(m.receivedMessages, {"t"});
  // Without a wait: handled before the call returns.
  auto now = f->rpcHandler(a, encode(withMessages(message(5)), false));
  EXPECT_TRUE(now.completed());
  EXPECT_EQ(events, (std::vector<uint8_t>{0x15, 0x25}));
  EXPECT_EQ(sentTo(b->peerId), 1u);
  events.clear();
  sent.clear();
  RPCMsg rpc = withMessages(message(1));
  for (uint8_t n : {2, 3, 4}) rpc.messages.push_back(message(n));
  auto handling = f->rpcHandler(a, encode(rpc, false));
  p2ptest::pumpUntil([] { return false; }, 5);
  EXPECT_FALSE(handling.finished());
  EXPECT_EQ(events, std::vector<uint8_t>{0x11});
  orvane::complete(verdictGo, ValidationResult::Accept);
  p2ptest::pumpUntil([&] { return events.size() >= 6; });
  p2ptest::pumpUntil([] { return false; }, 5);
  EXPECT_EQ(events, (std::vector<uint8_t>{0x11, 0x21, 0x12, 0x22, 0x13, 0x23}));
  EXPECT_EQ(sentTo(b->peerId), 2u);  // the third waits for its handler
  EXPECT_EQ(pubsubtest::counterValue(m.receivedMessages, {"t"}) - received, 1.0);
  orvane::complete(handlerGo);
  await(handling);
  EXPECT_EQ(events, (std::vector<uint8_t>{0x11, 0x21, 0x12, 0x22, 0x13, 0x23, 0x14, 0x24}));
  ASSERT_EQ(sentTo(b->peerId), 4u);
  std::vector<uint8_t> forwarded;
  for (const auto& [p, r] : sent)
    if (p == b->peerId)
      for (const auto& msg : r.messages) forwarded.push_back(msg.data[0]);
  EXPECT_EQ(forwarded, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(pubsubtest::counterValue(m.receivedMessages, {"t"}) - received, 5.0);
  EXPECT_EQ(f->seen.len(), 5u);
}

// Payloads that fill most of their frame stay views into it: frames
// handled while an earlier one waits for its validator leave the waiting
// message's bytes alone.
TEST_F(FloodSubFixture, FramesHandledMeanwhileLeaveAWaitingMessageWhole) {
  auto a = addPeer(1), b = addPeer(2);
  receive(b, subs({{"t", true}}));
  subscribeLocal("t");
  auto verdictGo = orvane::newFuture<ValidationResult>();
  pubsubtest::addValidator(*f, "t", [&](const std::string&, const Message& m) {
    return m.data[0] == 1 ? verdictGo : valueFut(ValidationResult::Accept);
  });
  auto frame = [](uint8_t n) {
    Message m = signedMsg(9, n);
    m.data = Bytes(300, n);
    pubsubtest::signMessage(m, pubsubtest::fixedKey(9));
    return encode(withMessages(m), false);
  };
  auto waiting = f->rpcHandler(a, frame(1));
  EXPECT_FALSE(waiting.finished());
  for (uint8_t n : {2, 3, 4}) EXPECT_TRUE(f->rpcHandler(a, frame(n)).completed());
  orvane::complete(verdictGo, ValidationResult::Accept);
  await(waiting);
  EXPECT_EQ(delivered, (std::vector<Bytes>{Bytes(300, 2), Bytes(300, 3), Bytes(300, 4), Bytes(300, 1)}));
  std::vector<Bytes> forwarded;
  for (const auto& [p, r] : sent)
    if (p == b->peerId)
      for (const auto& msg : r.messages) forwarded.emplace_back(msg.data.begin(), msg.data.end());
  EXPECT_EQ(forwarded, delivered);
}

TEST_F(FloodSubFixture, SubscriptionEntriesAndTopicsHigh) {
  settings.topicsHigh = 2;
  make();
  auto a = addPeer(1);
  // Beyond topicsHigh entries of one RPC are not processed.
  receive(a, subs({{"x", true}, {"y", true}, {"z", true}}));
  EXPECT_EQ(a->subscribedTopics, 2);
  EXPECT_TRUE(hasPeer(f->floodsub, "x", a) && hasPeer(f->floodsub, "y", a));
  EXPECT_FALSE(hasPeer(f->floodsub, "z", a));
  // At the limit: a known topic again passes without change, a new one not.
  receive(a, subs({{"x", true}, {"z", true}}));
  EXPECT_EQ(a->subscribedTopics, 2);
  EXPECT_FALSE(hasPeer(f->floodsub, "z", a));
  // Unsubscribing a topic it does not have changes nothing; the last
  // subscriber of a topic removes the key.
  receive(a, subs({{"never", false}, {"x", false}}));
  EXPECT_EQ(a->subscribedTopics, 1);
  EXPECT_EQ(f->floodsub.count("x"), 0u);
  // An unknown peer's subscription is ignored; a refused topic too.
  PubSubPeerSettings ps;
  ps.peerId = pubsubtest::peerOf(pubsubtest::fixedKey(3));
  auto stranger = PubSubPeer::create(std::move(ps));
  receive(stranger, subs({{"y", true}}));
  EXPECT_FALSE(hasPeer(f->floodsub, "y", stranger));
  await(stopTasks(stranger));
  f->subscriptionValidator = [](const std::string& t) { return t != "bad"; };
  receive(a, subs({{"y", false}, {"bad", true}}));
  EXPECT_EQ(f->floodsub.count("bad"), 0u);
}

// Frames that are no valid RPC raise PeerMessageDecodeError, carrying the
// decoder's kind, and change nothing; the frame handler of a peer absorbs
// it.
TEST_F(FloodSubFixture, UndecodableFramesRaiseDecodeError) {
  subscribeLocal("t");
  auto a = addPeer(1);
  using K = RpcDecodeErrorKind;
  const struct {
    const char* name;
    Bytes bytes;
    RpcDecodeErrorKind kind;
  } frames[] = {
      {"field number 0", {0x02, 0x00}, K::Malformed},
      {"field number 19000", {0xc2, 0xa3, 0x09, 0x00}, K::Malformed},
      {"nested length past the end", {0x12, 0x05, 0x22, 0x01}, K::Malformed},
      {"message without topic", {0x12, 0x02, 0x12, 0x00}, K::Malformed},  // the reader requires the field
      {"message with an empty topic", {0x12, 0x02, 0x22, 0x00}, K::MissingTopic},
      {"subscription without topic", {0x0a, 0x02, 0x08, 0x01}, K::MissingTopic},
      {"sender that is no peer id", {0x12, 0x06, 0x0a, 0x01, 0xff, 0x22, 0x01, 0x74}, K::InvalidPeerId},
  };
  for (const auto& [name, bytes, kind] : frames) {
    auto fut = f->rpcHandler(a, bytes);
    p2ptest::pumpUntil([&] { return fut.finished(); });
    ASSERT_TRUE(fut.failed()) << name;
    try {
      fut.read();
      ADD_FAILURE() << name;
    } catch (const PeerMessageDecodeError& e) {
      EXPECT_EQ(e.cause.kind, kind) << name << ": " << e.cause;
    }
  }
  EXPECT_TRUE(f->floodsub.empty());
  EXPECT_EQ(f->seen.len(), 0u);
}

TEST_F(FloodSubFixture, UnsubscribePeerLeavesTablesAndStopsIt) {
  auto a = addPeer(1), b = addPeer(2);
  receive(a, subs({{"x", true}, {"y", true}}));
  receive(b, subs({{"y", true}}));
  f->unsubscribePeer(a->peerId);
  EXPECT_EQ(f->floodsub.count("x"), 0u);
  EXPECT_TRUE(hasPeer(f->floodsub, "y", b));
  EXPECT_FALSE(hasPeer(f->floodsub, "y", a));
  EXPECT_EQ(f->peers.count(a->peerId), 0u);
  EXPECT_TRUE(a->stopped);
  EXPECT_EQ(a->subscribedTopics, 2);  // left as it was
  EXPECT_EQ(f->peerStopFuts.size(), 1u);
  // An unknown id: nothing, the base version does not run.
  f->unsubscribePeer(a->peerId);
  EXPECT_EQ(f->peerStopFuts.size(), 1u);
  // Outside stop, finished stop tasks are dropped before a new one is kept.
  p2ptest::pumpUntil([&] { return f->peerStopFuts[0].finished(); });
  f->unsubscribePeer(b->peerId);
  EXPECT_EQ(f->peerStopFuts.size(), 1u);
}

// A peer created for an id the switch has no connection to is removed at
// once; codecs fill only while empty.
TEST_F(FloodSubFixture, GetOrCreatePeerForDisconnectedPeer) {
  const PeerId id = pubsubtest::peerOf(pubsubtest::fixedKey(4));
  auto p = f->getOrCreatePeer(id, {"/floodsub/1.0.0"}, "");
  EXPECT_EQ(f->peers.count(id), 0u);
  EXPECT_TRUE(p->stopped);
  auto q = addPeer(5);
  EXPECT_EQ(f->getOrCreatePeer(q->peerId, {}, "/floodsub/1.0.0").get(), q.get());
  EXPECT_EQ(q->codec, "/floodsub/1.0.0");
  f->getOrCreatePeer(q->peerId, {}, "/other");
  EXPECT_EQ(q->codec, "/floodsub/1.0.0");
}

// The score loop's view of the router: its peers, its topics, and a
// disconnect through its switch.
TEST_F(FloodSubFixture, ScoringPeersReadTheRouter) {
  RouterScoringPeers g(*f);
  auto a = addPeer(1);
  subscribeLocal("t");
  EXPECT_EQ(g.findPeer(a->peerId).get(), a.get());
  EXPECT_FALSE(g.findPeer(pubsubtest::peerOf(pubsubtest::fixedKey(2))));
  EXPECT_EQ(g.peerCount(), 1u);
  EXPECT_TRUE(g.isSubscribed("t"));
  EXPECT_FALSE(g.isSubscribed("u"));
  await(g.disconnect(a->peerId));  // not connected: nothing to drop, no failure
}

TEST_F(FloodSubFixture, ValidateFoldsVerdicts) {
  using V = ValidationResult;
  struct Case {
    // 0..2 a verdict, 3 a failure, 4 a cancellation; thrown instead of
    // returning a future: 5 an error, 6 a cancellation
    std::vector<int> verdicts;
    V expected;
  };
  const std::vector<Case> cases = {
      {{}, V::Accept},     {{2, 0}, V::Ignore}, {{2, 1}, V::Reject}, {{0, 3, 2}, V::Reject}, {{4, 0}, V::Ignore},
      {{4, 1}, V::Reject}, {{0, 5}, V::Reject}, {{6, 0}, V::Ignore}, {{6, 5}, V::Reject},
  };
  const auto& m = pubsubMetrics();
  for (const auto& c : cases) {
    f->validators.clear();
    for (int v : c.verdicts)
      pubsubtest::addValidator(*f, "t", [v](const std::string&, const Message&) {
        if (v == 5) throw results::ValueError("broken at once");
        if (v == 6) throw orvane::CancelledError("cancelled at once");
        auto fut = orvane::newFuture<V>();
        if (v == 3) orvane::fail(fut, std::make_exception_ptr(results::ValueError("broken")));
        else if (v == 4) orvane::cancelSoon(fut);
        else orvane::complete(fut, static_cast<V>(v));
        return fut;
      });
    const double ok = pubsubtest::counterValue(m.validationSuccess),
                 bad = pubsubtest::counterValue(m.validationFailure),
                 ign = pubsubtest::counterValue(m.validationIgnore);
    Message msg;
    msg.topic = "t";
    EXPECT_EQ(await(f->validate(msg)), c.expected) << c.verdicts.size();
    const double total = pubsubtest::counterValue(m.validationSuccess) - ok +
                         pubsubtest::counterValue(m.validationFailure) - bad +
                         pubsubtest::counterValue(m.validationIgnore) - ign;
    EXPECT_EQ(total, 1.0);
  }
}

TEST_F(FloodSubFixture, HandleDataRunsHandlersAndAbsorbsFailures) {
  EXPECT_TRUE(f->handleData("nobody", Bytes{1}).completed());
  auto pending = orvane::newFuture<void>();
  int calls = 0;
  f->topics["t"] = std::make_shared<TopicData>();
  auto& hs = f->topics["t"]->handlers;
  hs.push_back(nullptr);
  hs.push_back([&](const std::string&, std::span<const uint8_t>) {
    ++calls;
    return doneFut();
  });
  EXPECT_TRUE(f->handleData("t", Bytes{1}).completed());  // synchronous handlers only
  hs.push_back([&](const std::string&, std::span<const uint8_t>) {
    auto fut = orvane::newFuture<void>();
    orvane::fail(fut, std::make_exception_ptr(results::ValueError("handler broke")));
    return fut;
  });
  hs.push_back([&](const std::string&, std::span<const uint8_t>) -> Future<void> {
    ++calls;
    throw results::ValueError("handler threw");
  });
  hs.push_back([&](const std::string&, std::span<const uint8_t>) { return pending; });
  auto d = f->handleData("t", Bytes{1});
  EXPECT_FALSE(d.finished());  // the handler after the one that threw runs too
  orvane::complete(pending);
  await(d);  // completes normally despite the failed handlers
  EXPECT_EQ(calls, 3);
}

TEST_F(FloodSubFixture, BroadcastCountsPerPeerAndLabels) {
  const auto& m = pubsubMetrics();
  auto a = addPeer(1), b = addPeer(2), c = addPeer(3);
  RPCMsg rpc;
  rpc.subscriptions = {SubOpts{true, "t", {}, {}}, SubOpts{{}, "t", {}, {}}, SubOpts{true, {}, {}, {}}};
  rpc.messages = {Message{{}, {1}, {}, "elsewhere", {}, {}}};
  ControlMessage ctl;
  ctl.iwant = {ControlIWant{{{1}}}, ControlIWant{{{2}}}};
  rpc.control = ctl;
  const double iwant = pubsubtest::counterValue(m.broadcastIwant),
               subsT = pubsubtest::counterValue(m.broadcastSubscriptions, {"t"}),
               unsubsT = pubsubtest::counterValue(m.broadcastUnsubscriptions, {"t"}),
               unset = pubsubtest::counterValue(m.broadcastSubscriptions, {"unset"}),
               generic = pubsubtest::counterValue(m.broadcastMessages, {"generic"});
  f->broadcast(std::vector<PubSubPeerRef>{a, b, c}, rpc, MessagePriority::Low);
  EXPECT_EQ(pubsubtest::counterValue(m.broadcastIwant) - iwant, 6.0);
  EXPECT_EQ(pubsubtest::counterValue(m.broadcastSubscriptions, {"t"}) - subsT, 3.0);
  EXPECT_EQ(pubsubtest::counterValue(m.broadcastUnsubscriptions, {"t"}) - unsubsT, 3.0);
  EXPECT_EQ(pubsubtest::counterValue(m.broadcastSubscriptions, {"unset"}) - unset, 3.0);
  EXPECT_EQ(pubsubtest::counterValue(m.broadcastMessages, {"generic"}) - generic, 3.0);
  EXPECT_EQ(sent.size(), 3u);  // observers: one send per peer
  sent.clear();
  f->broadcast(PubSubPeerSet{}, rpc, MessagePriority::Low);
  EXPECT_TRUE(sent.empty());
}

// The received, forwarded and broadcast counts of relayed messages land in
// their topic's label, an unknown topic's in "generic" whichever topic it
// is, and a topic becomes its own label once it is known.
TEST_F(FloodSubFixture, RelayedMessagesCountPerTopicLabel) {
  const auto& m = pubsubMetrics();
  for (const char* t : {"t", "u", "w"}) subscribeLocal(t);
  auto a = addPeer(1), b = addPeer(2);
  receive(b, subs({{"t", true}, {"u", true}, {"w", true}}));
  auto read = [&] {
    std::vector<double> v;
    for (const char* l : {"t", "generic", "w"}) {
      v.push_back(pubsubtest::counterValue(m.receivedMessages, {l}));
      v.push_back(pubsubtest::counterValue(m.broadcastMessages, {l}));
    }
    return v;
  };
  auto before = read();
  EXPECT_EQ(before[4], 0.0);  // no series for "w" until it is known
  RPCMsg rpc = withMessages(signedMsg(9, 1, "t"));
  for (auto msg : {signedMsg(9, 2, "u"), signedMsg(9, 3, "t"), signedMsg(9, 4, "w"), signedMsg(9, 5, "nobody")})
    rpc.messages.push_back(msg);
  receive(a, rpc);
  f->knownTopics.insert("w");
  receive(a, withMessages(signedMsg(9, 6, "w")));
  receive(a, withMessages(signedMsg(9, 6, "w")));  // seen: received, not forwarded
  auto after = read();
  // received t, broadcast t (one subscriber), received generic (u, w, nobody), broadcast generic (u, w),
  // received w, broadcast w
  const std::vector<double> added{2, 2, 3, 2, 2, 1};
  for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(after[i] - before[i], added[i]) << i;
  EXPECT_EQ(m.receivedMessages->series({"w"}).size(), 2u);
  EXPECT_TRUE(m.receivedMessages->series({"u"}).empty());
  EXPECT_TRUE(m.receivedMessages->series({"nobody"}).empty());
}

// Broadcasts of a large RPC, then a small one, then one of control only:
// every peer's stream gets each RPC's own frame, whole, in order, the
// framing a broadcast reuses from the one before leaving nothing behind.
TEST_F(FloodSubFixture, BroadcastWritesEveryPeerEachRpcsFrame) {
  std::vector<PubSubPeerRef> to;
  std::vector<Ref<pubsubtest::StallStream>> streams;
  for (uint8_t i = 1; i <= 3; ++i) {
    auto p = addPeer(i);
    p->observers = nullptr;  // the direct path, without per-peer encodings
    streams.push_back(pubsubtest::StallStream::create());
    streams.back()->stalled = false;
    p->sendStream = streams.back();
    to.push_back(p);
  }
  ControlMessage ctl;
  ctl.iwant = {ControlIWant{{{7, 7}}}};
  RPCMsg control;
  control.control = ctl;
  const std::vector<RPCMsg> rpcs = {withMessages(Message{{}, Bytes(3000, 0xA5), {}, "t", {}, {}}),
                                    withMessages(Message{{}, Bytes{1, 2}, {}, "t", {}, {}}), control};
  std::vector<Bytes> frames;
  for (const auto& rpc : rpcs) {
    frames.push_back(lpFrame(encode(rpc, false)));
    f->broadcast(to, rpc, MessagePriority::Low);
  }
  ASSERT_NE(frames[0][0] & 0x80, 0);  // a two-byte length prefix before the one-byte ones
  ASSERT_EQ(frames[1].size(), static_cast<size_t>(frames[1][0]) + 1);
  for (const auto& s : streams) EXPECT_EQ(s->writes, frames);
  for (const auto& p : to) await(stopTasks(p));
  for (const auto& s : streams) await(s->close());
}

// Streams that keep the frame a broadcast shares with them hold each RPC's
// own bytes, unchanged by the broadcasts after it; a stream that copies
// gets the same frames.
TEST_F(FloodSubFixture, BroadcastFramesHeldByStreamsStayTheirs) {
  std::vector<PubSubPeerRef> to;
  std::vector<Ref<pubsubtest::HoldStream>> holders;
  auto copier = pubsubtest::StallStream::create();
  copier->stalled = false;
  for (uint8_t i = 1; i <= 3; ++i) {
    auto p = addPeer(i);
    p->observers = nullptr;
    if (i < 3) {
      holders.push_back(pubsubtest::HoldStream::create());
      p->sendStream = holders.back();
    } else {
      p->sendStream = copier;
    }
    to.push_back(p);
  }
  std::vector<Bytes> frames;
  for (size_t n : {3000, 2, 40, 2}) {
    auto rpc = withMessages(Message{{}, Bytes(n, static_cast<uint8_t>(frames.size() + 1)), {}, "t", {}, {}});
    frames.push_back(lpFrame(encode(rpc, false)));
    f->broadcast(to, rpc, MessagePriority::Low);
    if (frames.size() == 2) holders[0]->held.clear();  // one lets go, the other still holds
  }
  EXPECT_EQ(copier->writes, frames);
  std::vector<Bytes> kept;
  for (const auto& b : holders[1]->held) kept.push_back(*b);
  EXPECT_EQ(kept, frames);
  ASSERT_EQ(holders[0]->held.size(), 2u);
  EXPECT_EQ(*holders[0]->held[0], frames[2]);
  EXPECT_EQ(*holders[0]->held[1], frames[3]);
  for (const auto& p : to) await(stopTasks(p));
  for (const auto& s : holders) await(s->close());
  await(copier->close());
}

TEST_F(FloodSubFixture, SendSubsAnnouncesWithLocalOptions) {
  auto a = addPeer(1);
  f->topics["mine"] = std::make_shared<TopicData>();
  f->topics["mine"]->requestsPartial = true;
  f->sendSubs(a, {"mine", "other"}, true);
  ASSERT_EQ(sent.size(), 1u);
  const auto& s = sent[0].second.subscriptions;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (SubOpts{true, "mine", true, false}));
  EXPECT_EQ(s[1], (SubOpts{true, "other", {}, {}}));
  // StreamOpened announces every local topic; none when there are none.
  sent.clear();
  f->onPubSubPeerEvent(a, PubSubPeerEvent{PubSubPeerEventKind::StreamOpened});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.subscriptions.size(), 1u);
  f->topics.clear();
  sent.clear();
  f->onPubSubPeerEvent(a, PubSubPeerEvent{PubSubPeerEventKind::StreamOpened});
  EXPECT_TRUE(sent.empty());
}

// A stop while a received message is being validated: the message stays
// in place until the validator has answered, and nothing is delivered.
TEST_F(FloodSubFixture, StopKeepsMessageForRunningValidator) {
  subscribeLocal("t");
  auto go = orvane::makeRef<orvane::AsyncEvent>();
  auto read = std::make_shared<size_t>(0);
  Future<ValidationResult> running;
  pubsubtest::addValidator(*f, "t", [&](const std::string&, const Message& m) {
    running = pubsubtest::readsLater(go, m, read);
    return running;
  });
  auto [loop, pushed] = receiveOverStream();
  p2ptest::pumpUntil([&] { return static_cast<bool>(running); });
  ASSERT_TRUE(running);
  stopThenRelease(*go);
  EXPECT_EQ(await(running), ValidationResult::Accept);
  EXPECT_EQ(*read, 41u);
  EXPECT_TRUE(delivered.empty());
  p2ptest::pumpUntil([&, &loop = loop, &pushed = pushed] { return loop.finished() && pushed.finished(); });
}

// A topic handler that, cancelled while it waits for `go`, winds down
// until `after` fires and reads its topic and data only then.
Future<void> handlerReadsAfterCancel(orvane::Ref<orvane::AsyncEvent> go, orvane::Ref<orvane::AsyncEvent> after,
                                     const std::string& topic, std::span<const uint8_t> data,
                                     std::shared_ptr<size_t> read) {
  bool cancelled = false;
  try {
    co_await go->wait();
  } catch (const orvane::CancelledError&) {
    cancelled = true;
  }
  if (cancelled) co_await after->wait();
  *read = data.size() + topic.size();
}

// A stop while a topic handler runs: the handler is cancelled and may still
// read what it was given until it ends.
TEST_F(FloodSubFixture, StopKeepsDataForRunningHandler) {
  auto go = orvane::makeRef<orvane::AsyncEvent>(), after = orvane::makeRef<orvane::AsyncEvent>();
  auto read = std::make_shared<size_t>(0);
  Future<void> running;
  pubsubtest::subscribe(*f, "t", [&](const std::string& topic, std::span<const uint8_t> data) {
    running = handlerReadsAfterCancel(go, after, topic, data, read);
    return running;
  });
  auto [loop, pushed] = receiveOverStream();
  p2ptest::pumpUntil([&] { return static_cast<bool>(running); });
  ASSERT_TRUE(running);
  stopThenRelease(*after);
  p2ptest::pumpUntil([&] { return running.finished(); });
  EXPECT_TRUE(running.completed());
  EXPECT_EQ(*read, 41u);
  p2ptest::pumpUntil([&, &loop = loop, &pushed = pushed] { return loop.finished() && pushed.finished(); });
}

TEST_F(FloodSubFixture, StoppingRouterCreatesNoPeer) {
  await(f->start());
  EXPECT_TRUE(f->started);
  await(f->stop());
  EXPECT_TRUE(f->stopping);
  EXPECT_FALSE(f->started);
  f->subscribePeer(pubsubtest::peerOf(pubsubtest::fixedKey(6)));
  EXPECT_TRUE(f->peers.empty());
  // An incoming stream is closed unread.
  auto conn = BufferStream::create();
  conn->peerId = pubsubtest::peerOf(pubsubtest::fixedKey(6));
  await(f->handleConn(conn, "/floodsub/1.0.0"));
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(f->peers.empty());
  // No stream is dialled.
  auto p = f->getOrCreatePeer(conn->peerId, {"/floodsub/1.0.0"}, "");
  auto dialed = p->getStream();
  p2ptest::pumpUntil([&] { return dialed.finished(); });
  ASSERT_TRUE(dialed.finished());
  try {
    (void)dialed.read();
    ADD_FAILURE() << "dialled while stopping";
  } catch (const orvane::CancelledError& e) {
    EXPECT_EQ(e.message(), "pubsub is stopping");
  }
  await(stopTasks(p));
}

// Resident memory of the process, from /proc.
int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// 160 peers each announce a frame of the largest size (the consensus
// node's 12,234,442 bytes) and then stall after a few bytes: what the
// router holds grows with what they sent, not with what they announced
// (which would be about 1.9 GB).
TEST_F(FloodSubFixture, StalledMaximumFramesHoldOnlyWhatArrived) {
  settings.maxMessageSize = 12'234'442;
  make();
  constexpr int kPeers = 160;
  std::vector<PubSubPeerRef> ps;
  for (int i = 0; i < kPeers; ++i) ps.push_back(addPeer(static_cast<uint8_t>(i + 1)));
  const int64_t before = residentBytes();
  std::vector<Ref<BufferStream>> conns;
  std::vector<Future<void>> loops, pushes;
  Bytes head = {0xca, 0xdd, 0xea, 0x05};  // LEB128 of 12,234,442
  head.resize(head.size() + 4096, 0x12);
  for (const auto& p : ps) {
    auto c = BufferStream::create();
    conns.push_back(c);
    loops.push_back(handleRecvStream(p, c));
    pushes.push_back(c->pushData(head));
  }
  p2ptest::pumpUntil([&] { return std::all_of(pushes.begin(), pushes.end(), [](auto& x) { return x.finished(); }); });
  p2ptest::pumpUntil([] { return false; }, 50);
  const int64_t grown = residentBytes() - before;
  EXPECT_LT(grown, 64LL << 20) << "resident memory grew by " << grown << " bytes";
  for (const auto& l : loops) EXPECT_FALSE(l.finished());  // still waiting for the rest
  await(f->stop());
  p2ptest::pumpUntil([&] { return std::all_of(loops.begin(), loops.end(), [](auto& x) { return x.finished(); }); });
}

TEST(PubSubPeerTable, MembershipByPeerId) {
  auto id = pubsubtest::peerOf(pubsubtest::fixedKey(1));
  auto p1 = orvane::makeRef<PubSubPeer>(id), p2 = orvane::makeRef<PubSubPeer>(id);
  PeerTable t;
  EXPECT_TRUE(addPeer(t, "a", p1));
  EXPECT_FALSE(addPeer(t, "a", p2));
  EXPECT_EQ(t["a"].begin()->get(), p1.get());
  EXPECT_TRUE(hasPeer(t, "a", p2));
  EXPECT_EQ(peers(t, "a"), 1u);
  EXPECT_EQ(outboundPeers(t, "a"), 0u);  // no send stream
  EXPECT_EQ(peers(t, "none"), 0u);
  removePeer(t, "none", p1);
  t["empty"];
  removePeer(t, "empty", p1);  // absent member, empty set: the key goes
  EXPECT_EQ(t.count("empty"), 0u);
  removePeer(t, "a", p2);
  EXPECT_TRUE(t.empty());
}

TEST(PubSubDeathTest, DispatchOnMissingRouter) {
  EXPECT_DEATH(dispatcher(nullptr), "cannot dispatch; dispatcher is nil");
}

}  // namespace
