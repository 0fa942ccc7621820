// The gossipsub router without a network: peers are entered in the router's
// table by hand (with an in-memory send stream where the mesh upkeep needs a
// connected peer) and what the router sends is read through a send
// observer. GRAFT and PRUNE answers with the backoff table, mesh
// rebalancing, gossip emission, RPC intake (the topic checked before the
// id is computed), validation and relay, IDONTWANT bookkeeping, peer
// departure, publish peer selection and stopping during validation.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <sstream>
#include <tuple>

#include "zeze2r/protocols/pubsub/gossipsub/gossipsub.hpp"
#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"
#include "zeze2r/protocols/pubsub/pubsub_node.hpp"
#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"
#include "zeze2r/stream/bufferstream.hpp"
#include "zeze2r/switch_fixture.hpp"

using namespace zeze2r;
using namespace zeze2r::pubsub;
using orvane::Future;
using orvane::Moment;
using p2ptest::await;

namespace {

Future<void> doneFut() {
  auto f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

// A send stream that takes every write at once.
class SinkStream : public BufferStream {
 public:
  static orvane::Ref<SinkStream> create(Direction transport) {
    orvane::Ref<SinkStream> s(new SinkStream());
    s->dir = Direction::Out;
    s->transportDir = transport;
    s->initStream();
    return s;
  }
  Future<void> write(std::vector<uint8_t>) override { return doneFut(); }
};

// A send stream that takes every write at once and keeps the RPCs it was
// given (each write is one length-prefixed frame).
class RecordingSink : public SinkStream {
 public:
  static orvane::Ref<RecordingSink> create() {
    orvane::Ref<RecordingSink> s(new RecordingSink());
    s->dir = Direction::Out;
    s->transportDir = Direction::In;
    s->initStream();
    return s;
  }
  Future<void> write(std::vector<uint8_t> frame) override {
    size_t at = 0;
    uint64_t len = 0;
    for (int shift = 0; at < frame.size(); shift += 7) {
      const uint8_t b = frame[at++];
      len |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    EXPECT_EQ(at + len, frame.size());
    auto rpc = decodeRpc(std::span<const uint8_t>(frame).subspan(at));
    EXPECT_TRUE(rpc);
    if (rpc) rpcs.push_back(std::move(rpc.value()));
    return doneFut();
  }
  std::vector<RPCMsg> rpcs;
};

class GossipSubFixture : public httptest::LeakCheck {
 protected:
  GossipSubFixture() : LeakCheck(p2ptest::switchTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)orvane::getThreadDispatcher();
  }
  void SetUp() override {
    LeakCheck::SetUp();
    orvane::detail::setTestClockForTesting(true);
    sw = p2ptest::nodeBuilder(7, 10, "gossipsub-test")->build();
    settings.knownTopics = {"t"};
    settings.verifySignature = false;
    settings.sign = false;
    params.enablePX = true;
  }
  void make() {
    g = GossipSub::create(sw, settings, params);
    auto obs = std::make_shared<PubSubObserver>();
    obs->onSend = [this](const PubSubPeerRef& p, RPCMsg& m) { sent.emplace_back(p->peerId, m); };
    g->observers->push_back(obs);
  }
  void TearDown() override {
    orvane::detail::setTestClockForTesting(false);  // the peers' stops wait on timers
    for (auto& s : streams) await(s->close());
    if (g) await(g->stop());
    g = nullptr;
    sent.clear();
    LeakCheck::TearDown();
  }
  // A peer in the router's table; `connected` gives it an in-memory send
  // stream, `outbound` makes that stream's connection outbound.
  PubSubPeerRef addPeer(uint8_t n, bool connected = false, bool outbound = false) {
    PubSubPeerSettings s;
    s.peerId = pubsubtest::peerOf(pubsubtest::fixedKey(static_cast<uint8_t>(n)));
    s.maxMessageSize = g->maxMessageSize;
    s.codec = "/meshsub/1.2.0";
    auto p = PubSubPeer::create(std::move(s));
    p->observers = g->observers;
    if (connected) {
      auto st = SinkStream::create(outbound ? Direction::Out : Direction::In);
      p->sendStream = st;
      streams.push_back(st);
    }
    g->peers[p->peerId] = p;
    g->onNewPeer(p);
    return p;
  }
  void subscribeLocal(const std::string& topic) {
    pubsubtest::subscribe(*g, topic, [this](const std::string&, std::span<const uint8_t> d) {
      delivered.emplace_back(d.begin(), d.end());
      return doneFut();
    });
  }
  void receive(const PubSubPeerRef& from, const RPCMsg& rpc) { await(g->rpcHandler(from, encode(rpc, false))); }
  static Message msg(uint8_t tag, const std::string& topic = "t", size_t len = 3) {
    Message m;
    m.topic = topic;
    m.data = Bytes(len, tag);
    m.seqno = Bytes(8, tag);
    m.fromPeer = pubsubtest::peerOf(pubsubtest::fixedKey(200));
    return m;
  }
  size_t prunesTo(const PeerId& id) const {
    size_t n = 0;
    for (const auto& [p, m] : sent)
      if (p == id && m.control) n += m.control->prune.size();
    return n;
  }
  size_t messagesTo(const PeerId& id) const {
    size_t n = 0;
    for (const auto& [p, m] : sent) n += (p == id) ? m.messages.size() : 0;
    return n;
  }

  SwitchRef sw;
  PubSubSettings settings;
  GossipSubParams params;
  GossipSubRef g;
  std::vector<orvane::Ref<SinkStream>> streams;
  std::vector<std::pair<PeerId, RPCMsg>> sent;
  std::vector<Bytes> delivered;
};

TEST_F(GossipSubFixture, CodecsAndParameterChecks) {
  make();
  EXPECT_EQ(g->codecs,
            (std::vector<std::string>{"/meshsub/1.3.0", "/meshsub/1.2.0", "/meshsub/1.1.0", "/meshsub/1.0.0"}));
  g = nullptr;
  params.gossipThreshold = 1;
  EXPECT_THROW(make(), InitializationError);
  g = nullptr;
}

// Each GRAFT case of the table: its PRUNE, penalty and mesh membership.
TEST_F(GossipSubFixture, GraftAnswers) {
  params.directPeers[pubsubtest::peerOf(pubsubtest::fixedKey(1))] = {};
  params.dHigh = 4;
  params.d = 3;
  params.dLow = 2;
  params.dOut = 1;
  params.dScore = 2;
  make();
  subscribeLocal("t");
  const Moment now = Moment::now();
  auto direct = addPeer(1);
  auto graft = [&](const PubSubPeerRef& p, const std::string& topic = "t") {
    return g->handleGraft(p, {ControlGraft{topic}});
  };
  auto r = graft(direct);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].peers.empty());
  EXPECT_EQ(r[0].backoff, 60u);
  EXPECT_DOUBLE_EQ(direct->behaviourPenalty, 0.1);
  // On a topic we do not hold: the same answer, but no backoff entry,
  // which nothing would ever expire.
  r = graft(direct, "unheld");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].topicID, "unheld");
  EXPECT_DOUBLE_EQ(direct->behaviourPenalty, 0.2);
  EXPECT_FALSE(g->backingOff.count("unheld"));

  auto late = addPeer(2), soon = addPeer(3), low = addPeer(4), off = addPeer(5);
  g->backingOff["t"][late->peerId] = now + orvane::seconds(5);
  g->backingOff["t"][soon->peerId] = now + orvane::seconds(3);
  EXPECT_EQ(graft(late).size(), 1u);
  EXPECT_DOUBLE_EQ(late->behaviourPenalty, 0.1);
  EXPECT_TRUE(graft(soon).empty());
  EXPECT_TRUE(hasPeer(g->mesh, "t", soon));
  // Already in the mesh: nothing, even while backing off.
  g->backingOff["t"][soon->peerId] = now + orvane::seconds(50);
  EXPECT_TRUE(graft(soon).empty());
  EXPECT_DOUBLE_EQ(soon->behaviourPenalty, 0);
  low->score = -2000;
  EXPECT_TRUE(graft(low).empty());
  EXPECT_FALSE(hasPeer(g->mesh, "t", low));
  EXPECT_TRUE(graft(off, "other").empty());
  EXPECT_FALSE(g->mesh.count("other"));

  // Accepting removes the peer from the fanout.
  addPeer(6);
  auto fan = g->peers.at(pubsubtest::peerOf(pubsubtest::fixedKey(6)));
  pubsub::addPeer(g->fanout, "t", fan);
  EXPECT_TRUE(graft(fan).empty());
  EXPECT_FALSE(hasPeer(g->fanout, "t", fan));
  // Fill to dHigh; an inbound peer is pruned with peer exchange, an
  // outbound one still joins while outbound peers are under dOut.
  for (uint8_t i = 7; i < 9; ++i) EXPECT_TRUE(graft(addPeer(i)).empty());
  ASSERT_EQ(pubsub::peers(g->mesh, "t"), 4u);
  for (const auto& p : g->mesh["t"]) pubsub::addPeer(g->gossipsub, "t", p);
  auto inbound = addPeer(9, true, false), outbound = addPeer(10, true, true);
  r = graft(inbound);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].peers.size(), 4u);
  EXPECT_DOUBLE_EQ(inbound->behaviourPenalty, 0);
  EXPECT_GT(backoffOf(g->backingOff, "t", inbound->peerId), now);
  EXPECT_TRUE(graft(outbound).empty());
  EXPECT_TRUE(hasPeer(g->mesh, "t", outbound));
}

// Peer exchange offers a peer's signed record when the peer store holds
// one, and our own reading of a PRUNE verifies it back.
TEST_F(GossipSubFixture, PeerExchangeCarriesStoredSignedRecords) {
  make();
  subscribeLocal("t");
  auto withRecord = addPeer(1), without = addPeer(2);
  pubsub::addPeer(g->gossipsub, "t", withRecord);
  pubsub::addPeer(g->gossipsub, "t", without);
  const auto addr = MultiAddress::init("/ip4/10.0.0.1/tcp/4001").value();
  const PeerRecord record = PeerRecord::init(withRecord->peerId, std::vector<MultiAddress>{addr}, 7);
  auto spr = initSignedPeerRecord(pubsubtest::fixedKey(1), record).value();
  sw->peerStore()->book<SPRBook>().put(withRecord->peerId, spr.envelope);

  ControlPrune prune{"t", g->peerExchangeList("t"), 60};
  ASSERT_EQ(prune.peers.size(), 2u);
  ASSERT_TRUE(prune.peers[0].peerId && prune.peers[1].peerId);
  EXPECT_EQ(std::set<PeerId>({*prune.peers[0].peerId, *prune.peers[1].peerId}),
            std::set<PeerId>({withRecord->peerId, without->peerId}));
  for (const auto& info : prune.peers) {
    EXPECT_EQ(info.signedPeerRecord.has_value(), info.peerId == withRecord->peerId);
    if (info.signedPeerRecord) {
      EXPECT_EQ(*info.signedPeerRecord, encode(spr.envelope));
    }
  }
  // Through the wire codec and back, as the pruned peer reads it.
  ControlMessage control;
  control.prune.push_back(prune);
  RPCMsg rpc = withControl(std::move(control));
  auto decoded = decodeRpc(encode(rpc, false)).value();
  const auto records = g->getPeers(decoded.control->prune.at(0), without);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::set<PeerId>({records[0].peerId, records[1].peerId}),
            std::set<PeerId>({withRecord->peerId, without->peerId}));
  for (const auto& r : records) {
    if (r.peerId == withRecord->peerId) {
      ASSERT_TRUE(r.record);
      EXPECT_EQ(*r.record, record);
    } else {
      EXPECT_FALSE(r.record);
    }
  }
}

TEST_F(GossipSubFixture, PruneBackoffs) {
  make();
  subscribeLocal("t");
  const Moment now = Moment::now();
  struct Case {
    uint64_t backoff;
    std::optional<orvane::Duration> stored;  // before the prune
    orvane::Duration expect;                 // after, from now; zero: no entry
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, orvane::ZeroDuration},          {60, std::nullopt, orvane::seconds(62)},
      {100000, std::nullopt, orvane::seconds(86400)},   {~0ULL, std::nullopt, orvane::seconds(86400)},
      {60, orvane::seconds(500), orvane::seconds(500)},
  };
  uint8_t n = 1;
  for (const auto& c : cases) {
    auto p = addPeer(n++);
    pubsub::addPeer(g->mesh, "t", p);
    if (c.stored) g->backingOff["t"][p->peerId] = now + *c.stored;
    g->handlePrune(p, {ControlPrune{"t", {}, c.backoff}});
    EXPECT_FALSE(hasPeer(g->mesh, "t", p)) << c.backoff;
    const Moment b = backoffOf(g->backingOff, "t", p->peerId);
    if (c.expect == orvane::ZeroDuration) EXPECT_EQ(b, Moment(0)) << c.backoff;
    else EXPECT_EQ(b, now + c.expect) << c.backoff;
  }
  // A prune for a topic we do not hold, or from outside the mesh, changes nothing.
  auto p = addPeer(n++);
  pubsub::addPeer(g->mesh, "t", p);
  g->handlePrune(p, {ControlPrune{"other", {}, 60}});
  EXPECT_TRUE(hasPeer(g->mesh, "t", p));
  auto q = addPeer(n++);
  g->handlePrune(q, {ControlPrune{"t", {}, 60}});
  EXPECT_EQ(backoffOf(g->backingOff, "t", q->peerId), Moment(0));
}

TEST_F(GossipSubFixture, RebalanceGraftsBelowDLowAndPrunesAboveDHigh) {
  params.dLow = 6;
  params.d = 8;
  params.dHigh = 12;
  params.dScore = 6;
  params.dOut = 0;
  make();
  subscribeLocal("t");
  std::vector<PubSubPeerRef> all;
  for (uint8_t i = 1; i <= 14; ++i) {
    auto p = addPeer(i, true);
    pubsub::addPeer(g->gossipsub, "t", p);
    all.push_back(p);
  }
  for (int i = 0; i < 4; ++i) pubsub::addPeer(g->mesh, "t", all[i]);
  all[4]->score = -1;                                  // negative: never grafted
  g->backingOff["t"][all[5]->peerId] = Moment::now();  // backing off: never grafted
  pubsub::addPeer(g->fanout, "t", all[6]);
  g->rebalanceMesh("t");
  EXPECT_EQ(pubsub::peers(g->mesh, "t"), 8u);
  EXPECT_FALSE(hasPeer(g->mesh, "t", all[4]));
  EXPECT_FALSE(hasPeer(g->mesh, "t", all[5]));
  // The fanout peer is among the candidates drawn at random; grafted, it
  // leaves the fanout.
  EXPECT_EQ(g->fanout.count("t") == 0, hasPeer(g->mesh, "t", all[6]));
  size_t grafts = 0;
  for (const auto& [id, m] : sent)
    if (m.control) grafts += m.control->graft.size();
  EXPECT_EQ(grafts, 4u);

  // Above dHigh: the 6 best stay, the mesh ends at d, each pruned peer gets
  // a backoff and one PRUNE.
  sent.clear();
  g->backingOff.clear();
  for (uint8_t i = 15; i <= 20; ++i) {
    auto p = addPeer(i, true);
    pubsub::addPeer(g->gossipsub, "t", p);
    all.push_back(p);
  }
  all[4]->score = 0;
  for (const auto& p : all) pubsub::addPeer(g->mesh, "t", p);
  for (size_t i = 0; i < 6; ++i) all[i]->score = 10;
  ASSERT_EQ(pubsub::peers(g->mesh, "t"), 20u);
  g->rebalanceMesh("t");
  EXPECT_EQ(pubsub::peers(g->mesh, "t"), 8u);
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(hasPeer(g->mesh, "t", all[i]));
  size_t pruned = 0;
  for (const auto& p : all) {
    if (hasPeer(g->mesh, "t", p)) continue;
    ++pruned;
    EXPECT_EQ(prunesTo(p->peerId), 1u);
    EXPECT_NE(backoffOf(g->backingOff, "t", p->peerId), Moment(0));
  }
  EXPECT_EQ(pruned, 12u);
}

TEST_F(GossipSubFixture, FanoutExpiryAndPublishSelection) {
  params.floodPublish = false;
  params.dLow = 4;
  params.d = 6;
  make();
  std::vector<PubSubPeerRef> all;
  for (uint8_t i = 1; i <= 10; ++i) {
    auto p = addPeer(i);
    pubsub::addPeer(g->gossipsub, "x", p);
    all.push_back(p);
  }
  auto sel = g->makePeersForPublishDefault("x");
  EXPECT_EQ(sel.size(), 6u);  // the fanout holds d peers, and all are taken
  EXPECT_EQ(pubsub::peers(g->fanout, "x"), 6u);
  const Moment until = g->lastFanoutPubSub.at("x");
  orvane::detail::advanceTestClockForTesting(params.fanoutTTL);
  g->dropFanoutPeers();  // due at equality: kept
  EXPECT_TRUE(g->fanout.count("x"));
  EXPECT_EQ(Moment::now(), until);
  orvane::detail::advanceTestClockForTesting(orvane::nanoseconds(1));
  g->dropFanoutPeers();
  EXPECT_FALSE(g->fanout.count("x"));
  EXPECT_FALSE(g->lastFanoutPubSub.count("x"));

  // Flood publishing: every topic peer at or above publishThreshold.
  g->scoring.parameters.floodPublish = true;
  const double scores[] = {-2000, -1000, 0, 5};
  for (int i = 0; i < 4; ++i) all[i]->score = scores[i];
  sel = g->makePeersForPublishDefault("x");
  EXPECT_EQ(sel.size(), 9u);
  EXPECT_FALSE(sel.count(all[0]));
}

TEST_F(GossipSubFixture, GossipEmission) {
  make();
  subscribeLocal("t");
  auto meshPeer = addPeer(1);
  pubsub::addPeer(g->mesh, "t", meshPeer);
  pubsub::addPeer(g->gossipsub, "t", meshPeer);
  std::vector<PubSubPeerRef> others;
  for (uint8_t i = 2; i <= 41; ++i) {
    auto p = addPeer(i);
    pubsub::addPeer(g->gossipsub, "t", p);
    others.push_back(p);
  }
  others[0]->score = -101;  // below gossipThreshold
  for (uint32_t i = 0; i < 6000; ++i) {
    Message m = msg(1);
    m.seqno = Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0};
    g->mcache.put(m.seqno, m);
  }
  auto out = g->makeGossipControlMessages();
  EXPECT_EQ(out.size(), 9u);  // max(dLazy, trunc(39 * 0.25)) = 9
  EXPECT_FALSE(out.count(meshPeer));
  EXPECT_FALSE(out.count(others[0]));
  for (auto& [p, c] : out) {
    ASSERT_EQ(c.ihave.size(), 1u);
    EXPECT_EQ(c.ihave[0].messageIDs.size(), 5000u);
    EXPECT_EQ(p->sentIHaves.front().size(), 5000u);
  }
  EXPECT_DOUBLE_EQ(pubsubtest::gaugeValue(gossipSubMetrics().cacheWindowSize), 6000);

  // The heartbeat renews every peer's IHAVE history and budget.
  for (int i = 0; i < 7; ++i) g->onHeartbeat();
  for (const auto& [id, p] : g->peers) {
    EXPECT_EQ(p->sentIHaves.size(), 5u);
    EXPECT_EQ(p->iDontWants.size(), 5u);
    EXPECT_EQ(p->iHaveBudget, 10);
  }
}

// The topic is checked before the id: a message of a topic we do not hold
// costs no id computation and no penalty.
TEST_F(GossipSubFixture, IntakeChecksTopicBeforeId) {
  int ids = 0;
  settings.msgIdProvider = [&ids](const Message& m) -> results::Result<MessageId, ValidationResult> {
    ++ids;
    return results::ok(m.seqno);
  };
  make();
  subscribeLocal("t");
  auto a = addPeer(1);
  RPCMsg rpc = withMessages(std::vector<Message>{msg(1, "other"), msg(2, "t")});
  receive(a, rpc);
  EXPECT_EQ(ids, 1);
  EXPECT_DOUBLE_EQ(g->scoring.peerStats[a->peerId].topicInfos["other"].invalidMessageDeliveries, 0);
  p2ptest::pumpUntil([&] { return !delivered.empty(); });
  EXPECT_EQ(delivered.size(), 1u);

  // Sequence numbers of 1 or 9 bytes are punished; empty and 8 pass.
  const std::vector<std::pair<size_t, bool>> seqnos = {{0, true}, {1, false}, {8, true}, {9, false}};
  uint8_t tag = 10;
  for (const auto& [len, ok] : seqnos) {
    Message m = msg(tag++);
    m.seqno = Bytes(len, tag);
    Bytes data = m.data.toBytes();
    data.push_back(tag);
    m.data = std::move(data);
    const double before = g->scoring.peerStats[a->peerId].topicInfos["t"].invalidMessageDeliveries;
    receive(a, withMessages(m));
    const double after = g->scoring.peerStats[a->peerId].topicInfos["t"].invalidMessageDeliveries;
    EXPECT_EQ(after > before, !ok) << len;
  }
}

TEST_F(GossipSubFixture, RelayAndDuplicatesDuringValidation) {
  make();
  subscribeLocal("t");
  auto pending = orvane::newFuture<ValidationResult>();
  pubsubtest::addValidator(*g, "t", [pending](const std::string&, const Message&) { return pending; });
  auto from = addPeer(1), m1 = addPeer(2), m2 = addPeer(3), dup = addPeer(4), idw = addPeer(5);
  for (const auto& p : {from, m1, m2, dup, idw}) pubsub::addPeer(g->mesh, "t", p);
  Message m = msg(7, "t", 1000);  // over ten times the id: an early IDONTWANT
  const auto id = g->msgIdProvider(m).value();
  idw->iDontWants.emplace_front();
  idw->iDontWants.front().insert(g->saltedId(id));
  const double dupBefore = pubsubtest::counterValue(gossipSubMetrics().duplicateDuringValidation);
  receive(from, withMessages(m));
  size_t idontwants = 0;
  for (const auto& [p, r] : sent)
    if (r.control) idontwants += r.control->idontwant.size();
  EXPECT_EQ(idontwants, 4u);  // every mesh peer but the sender
  receive(dup, withMessages(m));
  receive(dup, withMessages(m));
  EXPECT_EQ(g->validationSeen.size(), 1u);
  orvane::complete(pending, ValidationResult::Accept);
  p2ptest::pumpUntil([&] { return !delivered.empty(); });
  EXPECT_EQ(messagesTo(m1->peerId), 1u);
  EXPECT_EQ(messagesTo(m2->peerId), 1u);
  EXPECT_EQ(messagesTo(from->peerId), 0u);
  EXPECT_EQ(messagesTo(dup->peerId), 0u);
  EXPECT_EQ(messagesTo(idw->peerId), 0u);
  EXPECT_DOUBLE_EQ(pubsubtest::counterValue(gossipSubMetrics().duplicateDuringValidation) - dupBefore, 1);
  EXPECT_TRUE(g->validationSeen.empty());
  EXPECT_TRUE(g->mcache.get(id).has_value());
}

// The early IDONTWANT goes out as the bytes written for the one before
// with only its id replaced when the id has the same length: each notice,
// read back from the stream of a router with no observers, carries its own
// message's id, for ids of 20, 20, 32 and 20 bytes.
TEST_F(GossipSubFixture, EarlyIDontWantCarriesEachMessagesOwnId) {
  // The id is the payload's first bytes, as many as its first byte says.
  settings.msgIdProvider = [](const Message& m) -> results::Result<MessageId, ValidationResult> {
    return results::ok(MessageId(m.data.begin(), m.data.begin() + m.data[0]));
  };
  g = GossipSub::create(sw, settings, params);
  subscribeLocal("t");
  auto from = addPeer(1);
  auto sink = RecordingSink::create();
  auto to = addPeer(2);
  to->sendStream = sink;
  for (const auto& p : {from, to}) pubsub::addPeer(g->mesh, "t", p);
  std::vector<MessageId> ids;
  uint8_t tag = 1;
  for (const uint8_t len : {20, 20, 32, 20}) {
    Message m = msg(tag, "t", 1000);
    m.seqno = Bytes(8, tag);
    Bytes data(1000, tag);
    data[0] = len;
    m.data = std::move(data);
    ids.push_back(g->msgIdProvider(m).value());
    receive(from, withMessages(m));
    ++tag;
  }
  p2ptest::pumpUntil([&] { return delivered.size() == ids.size(); });
  std::vector<MessageId> noticed;
  for (const RPCMsg& r : sink->rpcs)
    if (r.control)
      for (const auto& w : r.control->idontwant)
        noticed.insert(noticed.end(), w.messageIDs.begin(), w.messageIDs.end());
  EXPECT_EQ(noticed, ids);
  EXPECT_NE(ids[0], ids[1]);
  await(sink->close());
}

// The forward goes to the mesh as it is once the verdict is in, the early
// IDONTWANT to the mesh as it was before validation; a "/meshsub/1.1.0"
// peer gets the message but never the notice. Read from the streams of a
// router without observers, first with no validator, then with one that
// decides at once but moves a peer out of the mesh and another in.
TEST_F(GossipSubFixture, ForwardFollowsTheMeshTheValidatorLeaves) {
  g = GossipSub::create(sw, settings, params);
  subscribeLocal("t");
  auto from = addPeer(1), stays = addPeer(2), old = addPeer(3), leaves = addPeer(4), joins = addPeer(5);
  old->codec = "/meshsub/1.1.0";
  std::vector<std::pair<PubSubPeerRef, orvane::Ref<RecordingSink>>> sinks;
  for (const auto& p : {stays, old, leaves, joins}) {
    sinks.emplace_back(p, RecordingSink::create());
    p->sendStream = sinks.back().second;
  }
  for (const auto& p : {from, stays, old, leaves}) pubsub::addPeer(g->mesh, "t", p);
  // Per peer: messages, then IDONTWANT notices.
  const auto got = [&] {
    std::vector<std::pair<size_t, size_t>> out;
    for (const auto& [p, sink] : sinks) {
      std::pair<size_t, size_t> n{0, 0};
      for (const RPCMsg& r : sink->rpcs) {
        n.first += r.messages.size();
        if (r.control) n.second += r.control->idontwant.size();
      }
      out.push_back(n);
    }
    return out;
  };
  using Counts = std::vector<std::pair<size_t, size_t>>;
  receive(from, withMessages(msg(1, "t", 1000)));
  p2ptest::pumpUntil([&] { return delivered.size() == 1; });
  EXPECT_EQ(got(), (Counts{{1, 1}, {1, 0}, {1, 1}, {0, 0}}));

  auto accepted = orvane::newFuture<ValidationResult>();
  orvane::complete(accepted, ValidationResult::Accept);
  pubsubtest::addValidator(*g, "t", [&](const std::string&, const Message&) {
    pubsub::removePeer(g->mesh, "t", leaves);
    pubsub::addPeer(g->mesh, "t", joins);
    return accepted;
  });
  receive(from, withMessages(msg(2, "t", 1000)));
  p2ptest::pumpUntil([&] { return delivered.size() == 2; });
  EXPECT_EQ(got(), (Counts{{2, 2}, {2, 0}, {1, 2}, {1, 0}}));
  for (const auto& [p, sink] : sinks) await(sink->close());
}

// A peer in several of the topic's tables (mesh, flooding subscribers,
// direct peers) gets one copy and one IDONTWANT; the message's publisher,
// connected here but not the sender, gets neither.
TEST_F(GossipSubFixture, RelayReachesEachPeerOnceAndNeverThePublisher) {
  make();
  subscribeLocal("t");
  auto from = addPeer(1), both = addPeer(2), direct = addPeer(3), publisher = addPeer(4), plain = addPeer(5);
  for (const auto& p : {from, both, direct, publisher, plain}) pubsub::addPeer(g->mesh, "t", p);
  pubsub::addPeer(g->floodsub, "t", both);
  pubsub::addPeer(g->subscribedDirectPeers, "t", direct);
  Message small = msg(8, "t", 100), large = msg(9, "t", 1000);
  small.fromPeer = large.fromPeer = publisher->peerId;
  receive(from, withMessages(small));
  receive(from, withMessages(large));
  p2ptest::pumpUntil([&] { return delivered.size() == 2; });
  auto idontwantsTo = [&](const PeerId& id) {
    size_t n = 0;
    for (const auto& [p, r] : sent)
      if (p == id && r.control) n += r.control->idontwant.size();
    return n;
  };
  for (const auto& p : {both, direct, plain}) {
    EXPECT_EQ(messagesTo(p->peerId), 2u);
    EXPECT_EQ(idontwantsTo(p->peerId), 1u);  // the large message only
  }
  for (const auto& p : {from, publisher}) {
    EXPECT_EQ(messagesTo(p->peerId), 0u);
    EXPECT_EQ(idontwantsTo(p->peerId), 0u);
  }
}

// The in-flight record of a message lasts until its local delivery ends,
// also when the validation decided at once; the next message's record
// starts empty.
TEST_F(GossipSubFixture, InFlightRecordLastsUntilLocalDeliveryEnds) {
  make();
  auto gate = orvane::newFuture<void>();
  pubsubtest::subscribe(*g, "t", [gate](const std::string&, std::span<const uint8_t>) { return gate; });
  auto from = addPeer(1), dup = addPeer(2), other = addPeer(3);
  for (const auto& p : {from, dup, other}) pubsub::addPeer(g->mesh, "t", p);
  const Message first = msg(1);
  const SaltedId firstId = g->saltedId(g->msgIdProvider(first).value());
  receive(from, withMessages(first));
  EXPECT_EQ(messagesTo(dup->peerId), 1u);
  ASSERT_EQ(g->validationSeen.size(), 1u);
  receive(dup, withMessages(first));
  receive(dup, withMessages(first));
  ASSERT_TRUE(g->validationSeen.count(firstId));
  EXPECT_EQ(g->validationSeen[firstId].size(), 1u);
  orvane::complete(gate);
  p2ptest::pumpUntil([&] { return g->validationSeen.empty(); });

  auto pending = orvane::newFuture<ValidationResult>();
  pubsubtest::addValidator(*g, "t", [pending](const std::string&, const Message&) { return pending; });
  const Message second = msg(2);
  receive(dup, withMessages(second));
  ASSERT_EQ(g->validationSeen.size(), 1u);
  EXPECT_TRUE(g->validationSeen.begin()->second.empty());
  EXPECT_FALSE(g->validationSeen.count(firstId));
  orvane::complete(pending, ValidationResult::Accept);
  p2ptest::pumpUntil([&] { return g->validationSeen.empty(); });
  EXPECT_EQ(messagesTo(other->peerId), 2u);
  EXPECT_EQ(messagesTo(dup->peerId), 1u);
}

// A validator that answers later may read its message until it answers:
// both messages of one RPC stay whole while their verdicts are pending, and
// both are relayed and delivered once the verdicts come in.
TEST_F(GossipSubFixture, MessageStaysWholeWhileItsValidatorWaits) {
  make();
  subscribeLocal("t");
  std::vector<const Message*> kept;
  std::vector<Future<ValidationResult>> verdicts;
  pubsubtest::addValidator(*g, "t", [&](const std::string&, const Message& m) {
    kept.push_back(&m);
    verdicts.push_back(orvane::newFuture<ValidationResult>());
    return verdicts.back();
  });
  auto from = addPeer(1), other = addPeer(2);
  pubsub::addPeer(g->mesh, "t", other);
  const std::vector<Message> rpcMessages = {msg(1, "t", 40), msg(2, "t", 600)};
  receive(from, withMessages(rpcMessages));
  ASSERT_EQ(kept.size(), 2u);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]->topic, "t") << i;
    EXPECT_EQ(kept[i]->data, rpcMessages[i].data) << i;
    EXPECT_EQ(kept[i]->seqno, rpcMessages[i].seqno) << i;
  }
  for (auto& v : verdicts) orvane::complete(v, ValidationResult::Accept);
  p2ptest::pumpUntil([&] { return g->validationSeen.empty(); });
  EXPECT_EQ(delivered, (std::vector<Bytes>{rpcMessages[0].data.toBytes(), rpcMessages[1].data.toBytes()}));
  EXPECT_EQ(messagesTo(other->peerId), 2u);
}

// A message kept for the cache's window holds only its own bytes: a small
// accepted message that came beside a large rejected one (together they
// share the received frame) no longer keeps the large one alive once it
// is cached.
TEST_F(GossipSubFixture, ACachedMessageLetsGoOfItsFrame) {
  make();
  subscribeLocal("t");
  std::vector<Future<ValidationResult>> verdicts;
  std::vector<size_t> heldWhileValidating;
  pubsubtest::addValidator(*g, "t", [&](const std::string&, const Message& m) {
    heldWhileValidating.push_back(m.data.held());
    verdicts.push_back(orvane::newFuture<ValidationResult>());
    return verdicts.back();
  });
  auto from = addPeer(1);
  const std::vector<Message> rpcMessages = {msg(1, "t", 100), msg(2, "t", 256 * 1024)};
  const auto smallId = g->msgIdProvider(rpcMessages[0]).value();
  receive(from, withMessages(rpcMessages));
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_GT(heldWhileValidating[0], 256u * 1024);  // a view into the frame while it is checked
  orvane::complete(verdicts[0], ValidationResult::Accept);
  orvane::complete(verdicts[1], ValidationResult::Reject);
  p2ptest::pumpUntil([&] { return g->validationSeen.empty(); });
  auto cached = g->mcache.get(smallId);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->data, rpcMessages[0].data);
  EXPECT_EQ(cached->data.held(), 100u);
}

// An error thrown at once by a topic handler, a validated-message observer
// or a validator stays with its own message: the RPC does not fail, its
// other message is still handled, and so is its control block.
TEST_F(GossipSubFixture, AnErrorThrownAtOnceStaysWithItsMessage) {
  make();
  std::string throwing;
  int handlerRuns = 0;
  pubsubtest::subscribe(*g, "t", [&](const std::string&, std::span<const uint8_t>) -> Future<void> {
    ++handlerRuns;
    if (throwing == "handler") throw results::ValueError("handler failed at once");
    return doneFut();
  });
  pubsubtest::addValidator(*g, "t", [&](const std::string&, const Message&) -> Future<ValidationResult> {
    if (throwing == "validator") throw results::ValueError("validator failed at once");
    auto f = orvane::newFuture<ValidationResult>();
    orvane::complete(f, ValidationResult::Accept);
    return f;
  });
  auto observer = std::make_shared<PubSubObserver>();
  observer->onValidated = [&](const PubSubPeerRef&, const Message&, const MessageId&) {
    if (throwing == "observer") throw results::ValueError("observer failed at once");
  };
  g->observers->push_back(observer);
  auto watcher = addPeer(100);
  pubsub::addPeer(g->mesh, "t", watcher);
  struct Case {
    const char* throwing;
    int handlerRuns;   // local deliveries
    size_t forwarded;  // copies the mesh watcher gets
    double invalidDeliveries;
  };
  const std::vector<Case> cases = {
      {"handler", 2, 2, 0},    // accepted, relayed, delivered; the handler's error is its own
      {"observer", 0, 0, 0},   // the relay of each message ends at its observer
      {"validator", 0, 0, 2},  // a validator that fails rejects
  };
  uint8_t n = 1, tag = 1;
  for (const auto& c : cases) {
    throwing = c.throwing;
    handlerRuns = 0;
    const size_t before = messagesTo(watcher->peerId);
    auto from = addPeer(n++);
    RPCMsg rpc = withMessages(std::vector<Message>{msg(tag), msg(static_cast<uint8_t>(tag + 1))});
    tag = static_cast<uint8_t>(tag + 2);
    rpc.control = ControlMessage{};
    rpc.control->graft.push_back(ControlGraft{"t"});
    std::string outcome;
    EXPECT_NO_THROW(outcome = p2ptest::outcome(g->rpcHandler(from, encode(rpc, false)))) << c.throwing;
    EXPECT_EQ(outcome, "ok") << c.throwing;
    p2ptest::pumpUntil([&] { return g->validationSeen.empty(); });
    EXPECT_TRUE(g->validationSeen.empty()) << c.throwing;
    EXPECT_EQ(handlerRuns, c.handlerRuns) << c.throwing;
    EXPECT_EQ(messagesTo(watcher->peerId) - before, c.forwarded) << c.throwing;
    EXPECT_DOUBLE_EQ(g->scoring.peerStats[from->peerId].topicInfos["t"].invalidMessageDeliveries, c.invalidDeliveries)
        << c.throwing;
    EXPECT_TRUE(hasPeer(g->mesh, "t", from)) << c.throwing;  // the GRAFT after the messages
  }
}

// The extensions see the RPC with the subscription entries that were
// applied and with everything else it carries, its messages included,
// whether every entry was applied or not.
TEST_F(GossipSubFixture, ExtensionsSeeTheAppliedEntriesAndTheWholeRest) {
  settings.topicsHigh = 2;
  settings.subscriptionValidator = [](const std::string& t) { return t != "bad"; };
  make();
  subscribeLocal("t");
  struct Recorder : Extension {
    std::vector<std::string> topics;
    size_t messages = 0;
    bool control = false;
    bool isSupported(const PeerExtensions&) const override { return false; }
    void onRemovePeer(const PeerId&) override {}
    void onHeartbeat() override {}
    void onNegotiated(const PeerId&) override {}
    void onHandleRPC(const PeerId&, const RPCMsg& rpc) override {
      topics.clear();
      for (const auto& s : rpc.subscriptions) topics.push_back(s.topic.value_or(""));
      messages = rpc.messages.size();
      control = rpc.control.has_value();
    }
  };
  auto recorder = std::make_shared<Recorder>();
  g->extensionsState->extensions.push_back(recorder);
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"every entry applied", {"t", "u"}, {"t", "u"}},
      {"one refused", {"bad", "u"}, {"u"}},
      {"one past topicsHigh", {"t", "u", "v"}, {"t", "u"}},
  };
  uint8_t n = 1;
  for (const auto& c : cases) {
    auto p = addPeer(n);
    RPCMsg rpc = withMessages(msg(n++));
    for (const auto& t : c.entries) rpc.subscriptions.push_back(SubOpts{true, t, {}, {}});
    rpc.control = ControlMessage{};
    rpc.control->graft.push_back(ControlGraft{"t"});
    receive(p, rpc);
    EXPECT_EQ(recorder->topics, c.seen) << c.name;
    EXPECT_EQ(recorder->messages, 1u) << c.name;
    EXPECT_TRUE(recorder->control) << c.name;
  }
  p2ptest::pumpUntil([&] { return delivered.size() == cases.size(); });
  EXPECT_EQ(delivered.size(), cases.size());
}

// Every RPC is read into an empty record: nothing of the RPC before (its
// subscriptions, control block, extension entries, messages) is seen with
// the next; and an RPC taken in while another is being handled (here from
// an extension's handler) is read apart from it, which goes on whole.
TEST_F(GossipSubFixture, EachRpcIsReadIntoARecordOfItsOwn) {
  make();
  subscribeLocal("t");
  struct Recorder : Extension {
    std::function<void()> nested;
    std::vector<std::tuple<size_t, size_t, bool, bool>> calls;  // subscriptions, messages, control, ping-pong
    bool isSupported(const PeerExtensions&) const override { return false; }
    void onRemovePeer(const PeerId&) override {}
    void onHeartbeat() override {}
    void onNegotiated(const PeerId&) override {}
    void onHandleRPC(const PeerId&, const RPCMsg& rpc) override {
      calls.emplace_back(rpc.subscriptions.size(), rpc.messages.size(), rpc.control.has_value(),
                         rpc.pingpongExtension.has_value());
      if (auto f = std::exchange(nested, nullptr)) f();
    }
  };
  auto recorder = std::make_shared<Recorder>();
  g->extensionsState->extensions.push_back(recorder);
  auto p = addPeer(1);
  RPCMsg full = withMessages(std::vector<Message>{msg(1), msg(2)});
  full.subscriptions.push_back(SubOpts{true, "t", {}, {}});
  full.control = ControlMessage{};
  full.control->graft.push_back(ControlGraft{"t"});
  full.pingpongExtension = PingPongExtensionRPC{{}, Bytes{1}};
  receive(p, full);
  receive(p, withMessages(msg(3)));
  using Call = std::tuple<size_t, size_t, bool, bool>;
  EXPECT_EQ(recorder->calls, (std::vector<Call>{{1, 2, true, true}, {0, 1, false, false}}));

  recorder->calls.clear();
  recorder->nested = [&] { await(g->rpcHandler(p, encode(withMessages(msg(4)), false))); };
  receive(p, full);
  receive(p, withMessages(msg(5)));
  EXPECT_EQ(recorder->calls, (std::vector<Call>{{1, 2, true, true}, {0, 1, false, false}, {0, 1, false, false}}));
  p2ptest::pumpUntil([&] { return delivered.size() == 5; });
  EXPECT_EQ(delivered.size(), 5u);  // 1 to 5: the second full RPC's messages are duplicates
}

// The intake's refusals: an undecodable frame costs 0.1 and fails with
// PeerMessageDecodeError, unless charging it runs over the peer's overhead
// budget with disconnection on; a refused message's punishment that runs
// over the budget ends the RPC there, and one within it lets the RPC go on.
TEST_F(GossipSubFixture, IntakeRefusalsAndTheOverheadBudget) {
  params.overheadRateLimit = RateLimit{1'000'000, orvane::seconds(1)};
  params.disconnectPeerAboveRateLimit = true;
  make();
  subscribeLocal("t");
  Message badSeqno = msg(1, "t", 500);
  badSeqno.seqno = Bytes{1};
  // A message, one to punish, another: the overhead of the frame is under
  // 300 bytes, the punishment takes 500.
  const Bytes threeMessages = encode(withMessages(std::vector<Message>{msg(2), badSeqno, msg(3)}), false);
  struct Case {
    const char* name;
    std::optional<intptr_t> budget;  // the peer's bucket, none when absent
    Bytes frame;
    std::string outcome;
    double penalty;
    size_t delivered;
  };
  const std::string overBudget = "PeerRateLimitError: Peer disconnected because it's above rate limit.";
  const std::vector<Case> cases = {
      {"undecodable, no budget", std::nullopt, Bytes{0xff}, "PeerMessageDecodeError: Peer msg couldn't be decoded", 0.1,
       0},
      {"undecodable, over budget", intptr_t{0}, Bytes{0xff}, overBudget, 0, 0},
      {"punished, no budget: the next message goes on", std::nullopt, threeMessages, "ok", 0, 2},
      {"punished over budget: the RPC ends there", intptr_t{300}, threeMessages, overBudget, 0, 1},
      {"over budget at the charge: nothing of the RPC", intptr_t{100}, threeMessages, overBudget, 0, 0},
  };
  uint8_t n = 1;
  for (const auto& c : cases) {
    auto p = addPeer(n++);
    if (c.budget) p->overheadRateLimitOpt = orvane::newTokenBucket(*c.budget, orvane::seconds(1));
    g->seen = TimedCache<SaltedId, SaltedIdHash>(g->scoring.parameters.seenTTL, 0, true);
    delivered.clear();
    auto f = g->rpcHandler(p, c.frame);
    EXPECT_EQ(p2ptest::outcome(f), c.outcome) << c.name;
    p2ptest::pumpUntil([&] { return g->validationSeen.empty(); });
    EXPECT_DOUBLE_EQ(p->behaviourPenalty, c.penalty) << c.name;
    EXPECT_EQ(delivered.size(), c.delivered) << c.name;
  }
}

// The decoder's answer reaches the penalty and the raised error unchanged,
// whatever its kind.
TEST_F(GossipSubFixture, UndecodableFrameKeepsTheDecodersKind) {
  make();
  uint8_t n = 1;
  for (const auto& [frame, kind] : std::vector<std::pair<Bytes, RpcDecodeErrorKind>>{
           {Bytes{0xff}, RpcDecodeErrorKind::Malformed},
           {Bytes{0x12, 0x02, 0x22, 0x00}, RpcDecodeErrorKind::MissingTopic},
           {Bytes{0x12, 0x06, 0x0a, 0x01, 0xff, 0x22, 0x01, 0x74}, RpcDecodeErrorKind::InvalidPeerId}}) {
    auto p = addPeer(n++);
    auto f = g->rpcHandler(p, frame);
    p2ptest::pumpUntil([&] { return f.finished(); });
    ASSERT_TRUE(f.failed());
    try {
      f.read();
    } catch (const PeerMessageDecodeError& e) {
      EXPECT_EQ(e.cause, decodeRpc(frame).error());
      EXPECT_EQ(e.cause.kind, kind) << e.cause;
    }
    EXPECT_DOUBLE_EQ(p->behaviourPenalty, 0.1);
  }
}

TEST_F(GossipSubFixture, StopCancelsValidation) {
  make();
  subscribeLocal("t");
  auto pending = orvane::newFuture<ValidationResult>();
  pubsubtest::addValidator(*g, "t", [pending](const std::string&, const Message&) { return pending; });
  await(g->start());
  auto a = addPeer(1);
  receive(a, withMessages(msg(1)));
  EXPECT_EQ(g->validationSeen.size(), 1u);
  orvane::detail::setTestClockForTesting(false);  // the peers' stops wait on timers
  await(g->stop());
  EXPECT_TRUE(g->validationSeen.empty());
  EXPECT_TRUE(delivered.empty());
  orvane::complete(pending, ValidationResult::Accept);
}

// A validator still running when the router stops may read its message
// after the stop; the relay is cancelled all the same and leaves nothing
// behind.
TEST_F(GossipSubFixture, StopKeepsMessageForRunningValidator) {
  make();
  subscribeLocal("t");
  auto go = orvane::makeRef<orvane::AsyncEvent>();
  auto read = std::make_shared<size_t>(0);
  Future<ValidationResult> running;
  pubsubtest::addValidator(*g, "t", [&](const std::string&, const Message& m) {
    running = pubsubtest::readsLater(go, m, read);
    return running;
  });
  await(g->start());
  auto a = addPeer(1);
  receive(a, withMessages(msg(1, "t", 40)));
  EXPECT_EQ(g->validationSeen.size(), 1u);
  orvane::detail::setTestClockForTesting(false);
  await(g->stop());
  EXPECT_TRUE(g->validationSeen.empty());
  go->fire();
  EXPECT_EQ(await(running), ValidationResult::Accept);
  EXPECT_EQ(*read, 41u);
  EXPECT_TRUE(delivered.empty());
}

// Start twice runs one set of loops; the first heartbeat runs at once and
// the next one an interval later; a stop in progress is shared.
TEST_F(GossipSubFixture, LifecycleAndHeartbeatLoop) {
  make();
  auto ev = orvane::makeRef<orvane::AsyncEvent>();
  g->heartbeatEvents.push_back(ev);
  await(g->start());
  p2ptest::pumpUntil([&] { return ev->isSet(); });
  EXPECT_TRUE(ev->isSet());
  auto loop = g->heartbeatFut;
  await(g->start());
  EXPECT_TRUE(g->heartbeatFut == loop);
  ev->clear();
  orvane::detail::advanceTestClockForTesting(params.heartbeatInterval - orvane::nanoseconds(1));
  p2ptest::pumpUntil([] { return false; }, 50);
  EXPECT_FALSE(ev->isSet());
  orvane::detail::advanceTestClockForTesting(orvane::nanoseconds(1));
  p2ptest::pumpUntil([&] { return ev->isSet(); });
  EXPECT_TRUE(ev->isSet());
  orvane::detail::setTestClockForTesting(false);
  auto s1 = g->stop();
  auto s2 = g->stop();
  EXPECT_TRUE(s1 == s2);
  await(s1);
  EXPECT_FALSE(g->heartbeatFut);
  EXPECT_FALSE(g->directPeersLoop);
}

// Late heartbeat rounds are logged: "Missed heartbeat" when the round ends
// late by at most one interval, "Missed multiple heartbeats" beyond. On the
// test clock a round is made long by moving the clock from inside it, at
// the IHAVE it sends to a subscriber kept out of the mesh by a backoff.
TEST_F(GossipSubFixture, MissedHeartbeatLines) {
  make();
  subscribeLocal("t");
  auto inMesh = addPeer(1, true), outside = addPeer(2, true);
  for (const auto& p : {inMesh, outside}) pubsub::addPeer(g->gossipsub, "t", p);
  pubsub::addPeer(g->mesh, "t", inMesh);
  g->backingOff["t"][outside->peerId] = Moment::now() + orvane::hours(10);
  orvane::Duration stall = orvane::ZeroDuration;
  auto obs = std::make_shared<PubSubObserver>();
  obs->onSend = [&](const PubSubPeerRef& p, RPCMsg& m) {
    if (p == outside && m.control && !m.control->ihave.empty() && stall != orvane::ZeroDuration) {
      orvane::detail::moveTestClockForTesting(Moment::now() + stall);
      stall = orvane::ZeroDuration;
    }
  };
  g->observers->push_back(obs);
  auto ev = orvane::makeRef<orvane::AsyncEvent>();
  g->heartbeatEvents.push_back(ev);
  await(g->start());
  p2ptest::pumpUntil([&] { return ev->isSet(); });
  ASSERT_TRUE(ev->isSet());
  const orvane::Duration hb = params.heartbeatInterval;
  uint8_t tag = 1;
  // The next round, lasting `length`; the lines about our loop's lateness.
  auto round = [&](orvane::Duration length) {
    g->mcache.put(MessageId{0x42, tag}, msg(tag));
    ++tag;
    stall = length;
    ev->clear();
    ::testing::internal::CaptureStdout();
    orvane::detail::advanceTestClockForTesting(hb);
    p2ptest::pumpUntil([&] { return ev->isSet(); });
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ev->isSet());
    EXPECT_EQ(stall, orvane::ZeroDuration);
    std::string mine;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("Missed") != std::string::npos && line.find("heartbeat=GossipSub ") != std::string::npos)
        mine += line + "\n";
    return mine;
  };
  EXPECT_EQ(round(hb / 2), "");
  std::string late = round(hb * 3 / 2);
  EXPECT_NE(late.find("DBG"), std::string::npos) << late;
  EXPECT_NE(late.find("Missed heartbeat "), std::string::npos) << late;
  EXPECT_NE(late.find("delay=500ms"), std::string::npos) << late;
  EXPECT_NE(late.find("hinterval=1s"), std::string::npos) << late;
  std::string later = round(hb * 3);
  EXPECT_NE(later.find("INF"), std::string::npos) << later;
  EXPECT_NE(later.find("Missed multiple heartbeats"), std::string::npos) << later;
  EXPECT_NE(later.find("delay=2s"), std::string::npos) << later;
}

// Direct peers are dialed at start and every 60 s after (here an address
// that refuses) while they are not our peers.
TEST_F(GossipSubFixture, DirectPeersDialedEveryMinute) {
  const PeerId direct = pubsubtest::peerOf(pubsubtest::fixedKey(1));
  params.directPeers[direct] = {MultiAddress::init("/ip4/127.0.0.1/tcp/1").value()};
  make();
  // The dials made over one step (starting the router, or moving the
  // clock); a refused dial fails within the step's wall time.
  auto attempts = [&](auto step) {
    ::testing::internal::CaptureStdout();
    step();
    p2ptest::pumpUntil([] { return false; }, 300);
    std::string out = ::testing::internal::GetCapturedStdout();
    auto lines = [&](std::string_view text) {
      size_t n = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
      return n;
    };
    // each failed dial is reported once
    EXPECT_EQ(lines("Direct peer error dialing"), lines("Attempting to dial a direct peer")) << out;
    return lines("Attempting to dial a direct peer");
  };
  auto after = [&](orvane::Duration d) { return attempts([d] { orvane::detail::advanceTestClockForTesting(d); }); };
  EXPECT_EQ(attempts([&] { await(g->start()); }), 1u);
  EXPECT_EQ(after(orvane::seconds(60) - orvane::nanoseconds(1)), 0u);
  EXPECT_EQ(after(orvane::nanoseconds(1)), 1u);
  EXPECT_EQ(after(orvane::seconds(60)), 1u);
  // Once it is our peer, the round leaves it alone.
  addPeer(1);
  EXPECT_EQ(after(orvane::seconds(60)), 0u);
}

TEST_F(GossipSubFixture, IDontWantCapAndControlReplies) {
  make();
  subscribeLocal("t");
  auto a = addPeer(1);
  a->iDontWants.emplace_front();
  ControlMessage c;
  ControlIWant first, second;
  for (uint32_t i = 0; i < 1500; ++i)
    first.messageIDs.push_back(Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
  second.messageIDs.push_back(Bytes{0xff, 0xff, 0xff});
  c.idontwant = {first, second};
  g->handleControl(a, c);
  EXPECT_EQ(a->iDontWants.front().size(), 1000u);
  EXPECT_TRUE(sent.empty());
  // A refused GRAFT: one control RPC with one PRUNE.
  g->backingOff["t"][a->peerId] = Moment::now() + orvane::seconds(30);
  ControlMessage graft;
  graft.graft.push_back(ControlGraft{"t"});
  g->handleControl(a, graft);
  EXPECT_EQ(prunesTo(a->peerId), 1u);
}

TEST_F(GossipSubFixture, PeerDepartureAndStreamClosed) {
  make();
  for (const char* t : {"a", "b", "c"}) subscribeLocal(t);
  auto p = addPeer(1), q = addPeer(2);
  pubsub::addPeer(g->mesh, "a", p);
  pubsub::addPeer(g->mesh, "b", q);
  pubsub::addPeer(g->gossipsub, "a", p);
  pubsub::addPeer(g->fanout, "c", p);
  g->scoring.peerStats[p->peerId].topicInfos["a"].firstMessageDeliveries = 3;
  g->scoring.peerStats[p->peerId].topicInfos["a"].meshMessageDeliveries = 2;
  g->unsubscribePeer(p->peerId);
  EXPECT_FALSE(g->peers.count(p->peerId));
  EXPECT_FALSE(g->mesh.count("a"));
  EXPECT_FALSE(g->gossipsub.count("a"));
  EXPECT_FALSE(g->fanout.count("c"));
  for (const char* t : {"a", "b"}) EXPECT_NE(backoffOf(g->backingOff, t, p->peerId), Moment(0));
  EXPECT_EQ(g->scoring.peerStats[p->peerId].topicInfos["a"].firstMessageDeliveries, 0);
  EXPECT_EQ(g->scoring.peerStats[p->peerId].topicInfos["a"].meshMessageDeliveries, 2);
  // Unknown peer: nothing changes.
  g->unsubscribePeer(p->peerId);
  EXPECT_TRUE(hasPeer(g->mesh, "b", q));
  // A closed send stream ends mesh and fanout memberships with a backoff.
  pubsub::addPeer(g->fanout, "c", q);
  g->onPubSubPeerEvent(q, PubSubPeerEvent{PubSubPeerEventKind::StreamClosed});
  EXPECT_FALSE(g->mesh.count("b"));
  EXPECT_FALSE(g->fanout.count("c"));
  EXPECT_NE(backoffOf(g->backingOff, "b", q->peerId), Moment(0));
  EXPECT_TRUE(g->peers.count(q->peerId));
}

TEST_F(GossipSubFixture, SubscriptionEntries) {
  settings.topicsHigh = 2;
  make();
  subscribeLocal("t");
  auto a = addPeer(1);
  receive(a, withSubscriptions({SubOpts{true, "t", {}, {}}, SubOpts{true, "u", {}, {}}, SubOpts{true, "v", {}, {}}}));
  EXPECT_EQ(a->subscribedTopics, 2);
  EXPECT_FALSE(g->gossipsub.count("v"));
  EXPECT_DOUBLE_EQ(a->behaviourPenalty, 0.1);  // the oversized RPC
  EXPECT_FALSE(g->handleSubscribeEntry(a, "w", true));
  EXPECT_DOUBLE_EQ(a->behaviourPenalty, 0.2);
  EXPECT_TRUE(g->handleSubscribeEntry(a, "t", true));  // a repeat at the limit
  EXPECT_EQ(a->subscribedTopics, 2);
  pubsub::addPeer(g->mesh, "t", a);
  EXPECT_TRUE(g->handleSubscribeEntry(a, "t", false));
  EXPECT_FALSE(g->mesh.count("t"));
  EXPECT_NE(backoffOf(g->backingOff, "t", a->peerId), Moment(0));
  EXPECT_EQ(a->subscribedTopics, 1);
  EXPECT_TRUE(g->handleSubscribeEntry(a, "never", false));
  EXPECT_EQ(a->subscribedTopics, 1);
}

}  // namespace
