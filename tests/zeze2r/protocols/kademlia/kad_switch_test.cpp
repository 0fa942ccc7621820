// The DHT over real switches on loopback: construction and bootstrap
// seeding, the message sender and RPC dispatch against scripted
// responders (time-limit unit, slot queueing, stopped sender), FIND_NODE
// served between two of our nodes with the requester admitted by a probe,
// a keyless FIND_NODE, PING, the admission probe rules, a FIND_NODE lookup
// across a chain of nodes, provider batches, bootstrap at start and its
// time limit, start and stop, client mode and the idle limit of served
// streams.

#include <gtest/gtest.h>

#include <algorithm>

#include "kad_fixture.hpp"
#include "orvane/loop.hpp"
#include "zeze2r/protocols/kademlia/lookup.hpp"
#include "zeze2r/protocols/kademlia/provider.hpp"
#include "zeze2r/protocols/kademlia/publish.hpp"
#include "zeze2r/protocols/kademlia/put.hpp"

using namespace kadtest;
using orvane::Future;

namespace {

class KadSwitchTest : public httptest::LeakCheck {
 protected:
  KadSwitchTest() : LeakCheck(switchTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    initKadMetrics();
    (void)newKey();
    (void)orvane::getThreadDispatcher();
  }
  std::vector<SwitchRef> started;
  void TearDown() override {
    for (auto& sw : started) await(sw->stop());
    started.clear();
    LeakCheck::TearDown();
  }
  SwitchRef start(SwitchRef sw) {
    await(sw->start());
    started.push_back(sw);
    return sw;
  }
  KadNode startKad(uint8_t seed, KadDHTConfig config = testConfig()) {
    KadNode n = kadNode(seed, std::move(config));
    start(n.sw);
    return n;
  }
  // A plain switch answering the DHT protocol with a script.
  SwitchRef responder(uint8_t seed, const std::shared_ptr<Script>& script) {
    SwitchRef sw = nodeBuilder(seed, 100, "svp-kad-script/1.0")->build();
    sw->mount(scriptedProtocol(script));
    return start(sw);
  }
};

MultiAddress ma(const char* s) { return MultiAddress::init(std::string_view(s)).value(); }

TEST_F(KadSwitchTest, ConstructionSetsModeAndSeedsBootstrapPeersThroughTheCaps) {
  KadDHTConfig cfg = testConfig();
  cfg.limits.maxPeersPerIp = 1;
  cfg.limits.maxPeersPerIpPerBucket = 1;
  const PeerId first = newPeer(), second = newPeer(), undialable = newPeer();
  KadNode n = kadNode(1, cfg, KadMode::Server,
                      {{first, {ma("/ip4/8.8.8.8/tcp/4001")}},
                       {second, {ma("/ip4/8.8.8.8/tcp/4002")}},
                       {undialable, {ma("/ip4/0.0.0.0/tcp/4001")}}});
  EXPECT_TRUE(n.kad->isServerMode());
  EXPECT_EQ(n.kad->codec(), KadCodec);
  ASSERT_EQ(n.kad->bootstrapPeers().size(), 3u);
  AddressBook& book = n.sw->peerStore()->book<AddressBook>();
  EXPECT_TRUE(contains(*n.kad->routingTable(), toKey(first)));
  EXPECT_EQ(book[first], std::vector<MultiAddress>{ma("/ip4/8.8.8.8/tcp/4001")});
  // The first now counts as a member on that IP; the third has no dialable address.
  EXPECT_FALSE(contains(*n.kad->routingTable(), toKey(second)));
  EXPECT_TRUE(book[second].empty());
  EXPECT_FALSE(contains(*n.kad->routingTable(), toKey(undialable)));
  EXPECT_TRUE(book[undialable].empty());
  EXPECT_EQ(n.kad->routingTable()->selfId, toKey(n.id()));
  EXPECT_EQ(n.kad->messageSender()->maxMsgSize, 4'194'304);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(kadNode(2, testConfig(), KadMode::Auto).kad->isServerMode());
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Kad-DHT auto mode has no reachability service; it stays a client"), std::string::npos) << out;
  EXPECT_NE(out.find("configure withNAT reachability or hole-punching"), std::string::npos);
  EXPECT_FALSE(kadNode(3, testConfig(), KadMode::Client).kad->isServerMode());
}

TEST_F(KadSwitchTest, DurationIsObservedInMillisecondsOfTheMonotonicClock) {
  TestClock clock;
  auto script = std::make_shared<Script>();
  script->reply = encode(findNodeReply(), false);
  SwitchRef peer = nodeBuilder(11, 100, "svp-kad-script/1.0")->build();
  peer->mount(scriptedProtocol(script));
  KadNode a = kadNode(12);
  for (const SwitchRef& sw : {peer, a.sw}) {
    pumpAwait(sw->start());
    started.push_back(sw);
  }
  const double before = histogramSum(kadMetrics().messageDurationMs, "findNode");
  auto reply =
      dispatchFindNode(a.kad, peer->peerInfo()->peerId, toKey(a.id()), std::vector<MultiAddress>{listenAddr(peer)});
  pumpUntil([&] { return script->requests == 1; }, 10000);
  ASSERT_EQ(script->requests, 1);
  clock.advance(orvane::milliseconds(1500));
  script->release->fire();
  RpcResult r = pumpAwait(reply);
  ASSERT_TRUE(r.isOk()) << r.error().text();
  EXPECT_EQ(histogramSum(kadMetrics().messageDurationMs, "findNode") - before, 1500);
}

TEST_F(KadSwitchTest, QueuedRpcStartsWhenASlotFrees) {
  KadDHTConfig cfg = testConfig();
  cfg.limits.maxConcurrentRpcs = 1;
  auto slow = std::make_shared<Script>(), next = std::make_shared<Script>();
  slow->reply = next->reply = encode(findNodeReply(), false);
  next->release->fire();
  SwitchRef b = responder(21, slow), c = responder(22, next);
  KadNode a = startKad(23, cfg);
  auto first = dispatchFindNode(a.kad, b->peerInfo()->peerId, toKey(a.id()), std::vector<MultiAddress>{listenAddr(b)});
  httptest::loopUntil([&] { return slow->requests == 1; }, 10000);
  auto second = dispatchFindNode(a.kad, c->peerInfo()->peerId, toKey(a.id()), std::vector<MultiAddress>{listenAddr(c)});
  httptest::loopUntil([] { return false; }, 200);
  EXPECT_EQ(next->requests, 0) << "the queued request must not be sent while the slot is held";
  EXPECT_EQ(a.kad->freeRpcSlots(), 0);
  slow->release->fire();
  EXPECT_TRUE(await(first).isOk());
  EXPECT_TRUE(await(second).isOk());
  EXPECT_EQ(next->requests, 1);
  EXPECT_EQ(a.kad->freeRpcSlots(), 1);

  // A typeless request fails at once, slot or not.
  const RpcResult untyped = await(dispatchRpc(Message{}, a.kad, b->peerInfo()->peerId));
  EXPECT_EQ(untyped.error().kind, RpcErrorKind::NoMessageType);
  EXPECT_EQ(untyped.error().text(), "outbound RPC without a message type");
}

TEST_F(KadSwitchTest, StoppedSenderRefusesAndDialsNothing) {
  KadNode a = startKad(31);
  await(stop(a.kad->messageSender()));
  const double opened = counter(kadMetrics().streamsOpened);
  RpcResult r = await(dispatchFindNode(a.kad, newPeer(), toKey(a.id()), std::vector<MultiAddress>{}));
  EXPECT_EQ(r.error().kind, RpcErrorKind::Send);
  EXPECT_EQ(r.error().send.stage, SendStage::dialStage);
  EXPECT_EQ(r.error().text(), "dialStage: message sender stopped");
  EXPECT_EQ(counter(kadMetrics().streamsOpened), opened);
}

TEST_F(KadSwitchTest, FindNodeBetweenTwoNodesAndTheRequesterAdmitted) {
  KadNode a = startKad(41), b = startKad(42);
  // Three table members of a with addresses, one without.
  AddressBook& book = a.sw->peerStore()->book<AddressBook>();
  std::vector<PeerId> members;
  for (int i = 0; i < 4; ++i) {
    members.push_back(newPeer());
    ASSERT_TRUE(insert(*a.kad->routingTable(), toKey(members.back()), false));
    if (i < 3) book.extend(members.back(), {ma("/ip4/127.0.0.1/tcp/1")}, AddressConfidence::Medium);
  }
  const double sent = counter(kadMetrics().messageBytesSent, "findNode");
  RpcResult r = await(dispatchFindNode(b.kad, a.id(), toKey(members[1]), std::vector<MultiAddress>{listenAddr(a.sw)}));
  ASSERT_TRUE(r.isOk()) << r.error().text();
  const Message& reply = r.value();
  EXPECT_EQ(reply.msgType, KadType::findNode);
  EXPECT_FALSE(reply.key.has_value());
  ASSERT_EQ(reply.closerPeers.size(), 3u);
  EXPECT_EQ(reply.closerPeers[0].id, members[1].data);  // the member itself, once, first
  for (const Peer& p : reply.closerPeers) {
    EXPECT_NE(p.id, members[3].data);
    EXPECT_FALSE(p.connection.has_value());
    EXPECT_EQ(p.addrs, std::vector<MultiAddress>{ma("/ip4/127.0.0.1/tcp/1")});
  }
  EXPECT_GT(counter(kadMetrics().messageBytesSent, "findNode"), sent);
  // a offers b (known from identify) to its table; b answers the probe.
  httptest::loopUntil([&] { return contains(*a.kad->routingTable(), toKey(b.id())); }, 10000);
  EXPECT_TRUE(contains(*a.kad->routingTable(), toKey(b.id())));

  // A target peer outside the table with addresses comes first; the
  // requester's own key gets no such entry.
  const PeerId outside = newPeer();
  book.extend(outside, {ma("/ip4/127.0.0.1/tcp/2")}, AddressConfidence::Medium);
  auto closer = findNodeCloserPeers(*a.kad, toKey(outside), b.id());
  ASSERT_FALSE(closer.empty());
  EXPECT_EQ(closer[0].id, outside.data);
  for (const Peer& p : findNodeCloserPeers(*a.kad, toKey(b.id()), b.id())) EXPECT_NE(p.id, b.id().data);
}

TEST_F(KadSwitchTest, PingIsEchoedAndAKeylessFindNodeIsClosedUnanswered) {
  KadNode a = startKad(51);
  SwitchRef b = start(nodeBuilder(52, 100, "svp-kad-script/1.0")->build());
  Message ping;
  ping.msgType = KadType::ping;
  ping.key = Bytes{1, 2, 3};
  ping.closerPeers.push_back(Peer{newPeer().data, {}, ConnectionStatus::connected});
  ConnectionRef s = await(b->dial(a.id(), {listenAddr(a.sw)}, std::string(KadCodec)));
  await(writeLp(s, encode(ping, false)));
  auto echoed = decode(await(readLp(s, KadMaxMsgSize)));
  ASSERT_TRUE(echoed.isOk());
  EXPECT_EQ(echoed.value(), ping);

  const double sent = counter(kadMetrics().messageBytesSent, "findNode");
  await(writeLp(s, std::vector<uint8_t>{0x08, 0x04}));
  EXPECT_NE(outcome(readLp(s, KadMaxMsgSize)), "ok");  // closed, nothing written
  EXPECT_EQ(counter(kadMetrics().messageBytesSent, "findNode"), sent);
  await(s->close());
}

TEST_F(KadSwitchTest, AdmissionProbesOncePerPeerBoundedAndBackedOff) {
  KadDHTConfig cfg = testConfig();
  cfg.limits.maxConcurrentProbes = 1;
  KadNode a = startKad(61, cfg);
  // Nothing listens there: the dial is refused.
  const std::vector<MultiAddress> dead{ma("/ip4/127.0.0.1/tcp/9")};
  PeerInfo p;
  p.peerId = newPeer();
  p.addrs = dead;
  PeerInfo q;
  q.peerId = newPeer();
  q.addrs = dead;
  const double dropped = counter(kadMetrics().admissionProbesDropped);
  const double backedOff = counter(kadMetrics().admissionProbesBackedOff);

  admitPeers(*a.kad, {p, p, q});  // one probe for p; q finds no slot
  EXPECT_EQ(a.kad->admissionProbeCount(), 1u);
  EXPECT_EQ(counter(kadMetrics().admissionProbesDropped) - dropped, 1);
  PeerInfo self;
  self.peerId = a.id();
  self.addrs = dead;
  admitPeers(*a.kad, {self});  // the local peer is ignored
  EXPECT_EQ(a.kad->admissionProbeCount(), 1u);

  httptest::loopUntil([&] { return a.kad->admissionProbeCount() == 0; }, 10000);
  ASSERT_EQ(a.kad->probeFailureCount(p.peerId), 1);
  EXPECT_FALSE(contains(*a.kad->routingTable(), toKey(p.peerId)));
  EXPECT_EQ(a.kad->freeAdmissionSlots(), 1);

  admitPeers(*a.kad, {p});  // same addresses: backed off
  EXPECT_TRUE(a.kad->admissionProbeCount() == 0);
  EXPECT_EQ(counter(kadMetrics().admissionProbesBackedOff) - backedOff, 1);
  p.addrs = {ma("/ip4/127.0.0.1/tcp/7")};
  admitPeers(*a.kad, {p});  // another address list: probed at once
  EXPECT_EQ(a.kad->admissionProbeCount(), 1u);
  httptest::loopUntil([&] { return a.kad->admissionProbeCount() == 0; }, 10000);
  EXPECT_EQ(a.kad->probeFailureCount(p.peerId), 2);

  // A stopping DHT admits no one: the stop has begun once it is called.
  Future<void> stopped = a.kad->stop();
  ASSERT_TRUE(a.kad->isStopping());
  admitPeers(*a.kad, {q});
  EXPECT_TRUE(a.kad->admissionProbeCount() == 0);
  await(stopped);
}

Message putRequest(const Bytes& key, Bytes value) {
  Message m;
  m.msgType = KadType::putValue;
  m.key = key;
  m.record = Record{key, std::move(value), std::nullopt};
  return m;
}

Message getRequest(const Bytes& key) {
  Message m;
  m.msgType = KadType::getValue;
  m.key = key;
  return m;
}

// One request on a fresh stream: the decoded reply, or why there was none.
std::string exchangeText(const SwitchRef& from, const KadNode& to, const Message& req, Message* reply = nullptr) {
  ConnectionRef s = await(from->dial(to.id(), {listenAddr(to.sw)}, std::string(KadCodec)));
  await(writeLp(s, encode(req, false)));
  auto read = readLp(s, KadMaxMsgSize);
  const std::string got = outcome(read);
  std::string text = got;
  if (got == "ok") {
    auto m = decode(read.value());
    text = m.isOk() ? "reply" : "undecodable";
    if (m.isOk() && reply) *reply = m.value();
  }
  await(s->close());
  return text;
}

TEST_F(KadSwitchTest, PutValueAndGetValueServeTheLocalTable) {
  KadDHTConfig cfg = testConfig();
  cfg.limits.maxValueSize = 8;
  cfg.limits.maxLocalRecords = 2;
  KadNode a = startKad(91, cfg);
  SwitchRef b = start(nodeBuilder(92, 100, "svp-kad-script/1.0")->build());
  const Bytes k1{1}, k2{2}, k3{3};

  Message reply;
  EXPECT_EQ(exchangeText(b, a, putRequest(k1, Bytes(8, 7)), &reply), "reply");
  EXPECT_EQ(reply, putRequest(k1, Bytes(8, 7)));  // the request echoed
  ASSERT_TRUE(a.kad->localRecords().contains(k1));
  EXPECT_EQ(a.kad->localRecords().at(k1).value, Bytes(8, 7));
  // One byte over the cap: reset, nothing stored.
  EXPECT_NE(exchangeText(b, a, putRequest(k2, Bytes(9, 7))), "reply");
  EXPECT_FALSE(a.kad->localRecords().contains(k2));
  // A key past its bound: reset, nothing stored; one at the bound is kept
  // out only by the full table below.
  EXPECT_NE(exchangeText(b, a, putRequest(Bytes(MaxRecordKeyLen + 1, 4), Bytes{5})), "reply");
  EXPECT_FALSE(a.kad->localRecords().contains(Bytes(MaxRecordKeyLen + 1, 4)));
  EXPECT_EQ(exchangeText(b, a, putRequest(k2, Bytes{5})), "reply");
  // The table is full: a third key is refused, a stored key replaced.
  EXPECT_NE(exchangeText(b, a, putRequest(k3, Bytes{6})), "reply");
  EXPECT_FALSE(a.kad->localRecords().contains(k3));
  EXPECT_EQ(exchangeText(b, a, putRequest(k2, Bytes{9})), "reply");
  EXPECT_EQ(a.kad->localRecords().at(k2).value, Bytes{9});

  // Malformed: a record without a key, a request without a key.
  Message noRecordKey = putRequest(k3, Bytes{1});
  noRecordKey.record->key.reset();
  Message noKey = putRequest(k3, Bytes{1});
  noKey.key.reset();
  for (const Message& bad : {noRecordKey, noKey}) {
    ConnectionRef s = await(b->dial(a.id(), {listenAddr(a.sw)}, std::string(KadCodec)));
    await(writeLp(s, encode(bad, false)));
    // Unanswered, the stream still served: the next request gets its reply.
    await(writeLp(s, encode(getRequest(k1), false)));
    auto m = decode(await(readLp(s, KadMaxMsgSize)));
    ASSERT_TRUE(m.isOk());
    EXPECT_EQ(m.value().msgType, KadType::getValue);
    await(s->close());
  }
  EXPECT_FALSE(a.kad->localRecords().contains(k3));

  // GET_VALUE: the record and closer peers; an unknown key closer peers only.
  const PeerId member = newPeer();
  ASSERT_TRUE(insert(*a.kad->routingTable(), toKey(member), false));
  a.sw->peerStore()->book<AddressBook>().extend(member, {ma("/ip4/127.0.0.1/tcp/3")}, AddressConfidence::Medium);
  EXPECT_EQ(exchangeText(b, a, getRequest(k1), &reply), "reply");
  ASSERT_TRUE(reply.record.has_value());
  EXPECT_EQ(reply.record->value, Bytes(8, 7));
  EXPECT_EQ(reply.record->key, k1);
  EXPECT_EQ(reply.record->timeReceived, a.kad->localRecords().at(k1).time);
  EXPECT_EQ(reply.closerPeers.size(), 1u);
  EXPECT_EQ(exchangeText(b, a, getRequest(k3), &reply), "reply");
  EXPECT_FALSE(reply.record.has_value());
  EXPECT_EQ(reply.closerPeers.size(), 1u);

  // Expired (one second past the lifetime) or unparsable: dropped on read.
  const int64_t life = a.kad->settings().recordExpirationInterval.value / 1'000'000'000;
  a.kad->storeRecord(k1, Bytes(8, 7), formatUtc(nowUnixSeconds() - life - 2));
  a.kad->storeRecord(k2, Bytes{9}, "not a time");
  for (const Bytes& k : {k1, k2}) {
    EXPECT_EQ(exchangeText(b, a, getRequest(k), &reply), "reply");
    EXPECT_FALSE(reply.record.has_value());
    EXPECT_FALSE(a.kad->localRecords().contains(k));
  }
}

TEST(KadRecordSweep, RemovesExactlyTheExpiredRecords) {
  metrics::initMetrics();
  KadNode n = kadNode(95);
  const int64_t t = 1'700'000'000;
  const int64_t life = n.kad->settings().recordExpirationInterval.value / 1'000'000'000;
  n.kad->storeRecord(Bytes{1}, Bytes{1}, formatUtc(t - life));      // exactly the lifetime: kept
  n.kad->storeRecord(Bytes{2}, Bytes{2}, formatUtc(t - life - 1));  // a second more: removed
  n.kad->storeRecord(Bytes{3}, Bytes{3}, "garbage");                // unparsable: removed
  removeExpiredRecords(*n.kad, t);
  EXPECT_EQ(n.kad->localRecords().size(), 1u);
  EXPECT_TRUE(n.kad->localRecords().contains(Bytes{1}));
  // A second later the last one goes too; an empty table sweeps as well.
  removeExpiredRecords(*n.kad, t + 1);
  EXPECT_TRUE(n.kad->localRecords().empty());
  removeExpiredRecords(*n.kad, t + 1);
  EXPECT_TRUE(n.kad->localRecords().empty());
}

ProviderRecord providerRecord(uint8_t who, const Bytes& key, int64_t expiresNs,
                              const char* addr = "/ip4/127.0.0.1/tcp/1") {
  return ProviderRecord{Peer{Bytes{0x12, who}, {ma(addr)}, std::nullopt}, orvane::Moment(expiresNs), key};
}

TEST(KadProviderStore, EvictsTheEarliestReplacesReannouncementsAndExpiresInOrder) {
  ProviderManager pm;
  pm.providerRecords.capacity = 3;
  const Bytes k1{1}, k2{2};
  addProviderRecord(pm, providerRecord(1, k1, 300));
  addProviderRecord(pm, providerRecord(2, k2, 100));  // expires first
  addProviderRecord(pm, providerRecord(3, k1, 200));
  // Full: a record for k1 evicts k2's only provider, so k2 leaves the index.
  addProviderRecord(pm, providerRecord(4, k1, 400));
  EXPECT_EQ(pm.providerRecords.records.size(), 3u);
  EXPECT_FALSE(pm.knownKeys.contains(k2));
  EXPECT_EQ(pm.knownKeys[k1].size(), 3u);
  // A re-announcement replaces: no growth, later expiry, new address.
  addProviderRecord(pm, providerRecord(3, k1, 500, "/ip4/127.0.0.1/tcp/9"));
  EXPECT_EQ(pm.providerRecords.records.size(), 3u);
  EXPECT_EQ(pm.knownKeys[k1].size(), 3u);
  EXPECT_EQ(pm.providerRecords.records.front().expiresAt.value, 300);
  // Expiry stops at the first record still valid.
  removeExpiredProviders(pm, orvane::Moment(450));
  ASSERT_EQ(pm.providerRecords.records.size(), 1u);
  EXPECT_EQ(pm.providerRecords.records[0].provider.addrs, std::vector<MultiAddress>{ma("/ip4/127.0.0.1/tcp/9")});
  ASSERT_EQ(pm.knownKeys[k1].size(), 1u);
  removeExpiredProviders(pm, orvane::Moment(501));
  EXPECT_TRUE(pm.providerRecords.records.empty());
  EXPECT_TRUE(pm.knownKeys.empty());
}

TEST_F(KadSwitchTest, AddProviderOnlyForTheSenderAndGetProvidersLists) {
  KadDHTConfig cfg = testConfig();
  cfg.providerRejection = true;
  cfg.limits.maxProvidersPerKey = 2;
  KadNode a = startKad(97, cfg);
  SwitchRef b = start(nodeBuilder(98, 100, "svp-kad-script/1.0")->build());
  const PeerId sender = b->peerInfo()->peerId;
  auto announce = [&](const Bytes& key, const PeerId& who) {
    Message m;
    m.msgType = KadType::addProvider;
    m.key = key;
    m.providerPeers.push_back(Peer{who.data, {ma("/ip4/127.0.0.1/tcp/5")}, std::nullopt});
    return m;
  };
  auto statusOf = [&](const Message& req) -> std::string {
    Message reply;
    const std::string got = exchangeText(b, a, req, &reply);
    if (got != "reply") return got;
    return reply.providerStatus == AddProviderStatus::accepted ? "accepted" : "rejected";
  };
  const double rejections = counter(kadMetrics().providerRejectionsSent);
  EXPECT_EQ(statusOf(announce(Bytes(80, 1), sender)), "accepted");
  EXPECT_EQ(a.kad->providers()->knownKeys[Bytes(80, 1)].size(), 1u);
  EXPECT_EQ(statusOf(announce(Bytes{}, sender)), "rejected");
  EXPECT_EQ(statusOf(announce(Bytes(81, 1), sender)), "rejected");
  EXPECT_EQ(counter(kadMetrics().providerRejectionsSent), rejections);  // length refusals are not counted
  EXPECT_EQ(statusOf(announce(Bytes{7}, newPeer())), "rejected");       // not the sender
  EXPECT_FALSE(a.kad->providers()->knownKeys.contains(Bytes{7}));
  EXPECT_EQ(counter(kadMetrics().providerRejectionsSent) - rejections, 1);
  // A provider naming many addresses is kept with the first 16.
  Message many = announce(Bytes{8}, sender);
  for (int port = 6; port < 106; ++port)
    many.providerPeers[0].addrs.push_back(ma(("/ip4/127.0.0.1/tcp/" + std::to_string(port)).c_str()));
  EXPECT_EQ(statusOf(many), "accepted");
  ASSERT_EQ(a.kad->providers()->knownKeys[Bytes{8}].size(), 1u);
  EXPECT_EQ(a.kad->providers()->knownKeys[Bytes{8}][0].addrs.size(), MaxProviderAddrs);

  // Two others recorded: the sender is at the cap. With the sender and one
  // other recorded, its re-announcement is not counted against it.
  const Bytes capped{9};
  addProviderRecord(*a.kad->providers(), providerRecord(1, capped, INT64_MAX));
  addProviderRecord(*a.kad->providers(), providerRecord(2, capped, INT64_MAX));
  EXPECT_EQ(statusOf(announce(capped, sender)), "rejected");
  removeProviderRecord(*a.kad->providers(), providerRecord(2, capped, 0));
  EXPECT_EQ(statusOf(announce(capped, sender)), "accepted");
  EXPECT_EQ(statusOf(announce(capped, sender)), "accepted");
  EXPECT_EQ(a.kad->providers()->knownKeys[capped].size(), 2u);

  // GET_PROVIDERS: the recorded providers, the node itself for a key it
  // provides, and closer peers.
  a.kad->providers()->providedKeys.provided[capped] = orvane::Moment::now();
  Message get;
  get.msgType = KadType::getProviders;
  get.key = capped;
  Message reply;
  ASSERT_EQ(exchangeText(b, a, get, &reply), "reply");
  EXPECT_EQ(reply.msgType, KadType::getProviders);
  EXPECT_EQ(reply.key, capped);
  EXPECT_EQ(reply.providerPeers.size(), 3u);
  EXPECT_EQ(std::count_if(reply.providerPeers.begin(), reply.providerPeers.end(),
                          [&](const Peer& p) { return p.id == a.id().data; }),
            1);
}

TEST_F(KadSwitchTest, AddProviderIsNotAnsweredWithoutRejection) {
  KadNode a = startKad(99);
  SwitchRef b = start(nodeBuilder(100, 100, "svp-kad-script/1.0")->build());
  Message m;
  m.msgType = KadType::addProvider;
  m.key = Bytes{3};
  m.providerPeers.push_back(Peer{b->peerInfo()->peerId.data, {ma("/ip4/127.0.0.1/tcp/5")}, std::nullopt});
  ConnectionRef s = await(b->dial(a.id(), {listenAddr(a.sw)}, std::string(KadCodec)));
  await(writeLp(s, encode(m, false)));
  Message get;
  get.msgType = KadType::getProviders;
  get.key = Bytes{3};
  await(writeLp(s, encode(get, false)));
  auto reply = decode(await(readLp(s, KadMaxMsgSize)));  // the first reply is the GET_PROVIDERS one
  ASSERT_TRUE(reply.isOk());
  EXPECT_EQ(reply.value().msgType, KadType::getProviders);
  ASSERT_EQ(reply.value().providerPeers.size(), 1u);
  EXPECT_EQ(reply.value().providerPeers[0].id, b->peerInfo()->peerId.data);
  await(s->close());
}

}  // namespace

namespace {

// A FIND_NODE lookup across our nodes on loopback: the first knows only the
// second, which knows the rest; the lookup finds all of them, closest first,
// and offers them to the first node's table.
TEST_F(KadSwitchTest, FindNodeLookupAcrossAChainReturnsTheClosestInOrder) {
  std::vector<KadNode> nodes;
  for (uint8_t i = 0; i < 6; ++i) nodes.push_back(startKad(static_cast<uint8_t>(81 + i)));
  auto know = [](KadNode& who, KadNode& whom) {
    ASSERT_TRUE(insert(*who.kad->routingTable(), toKey(whom.id()), false));
    who.sw->peerStore()->book<AddressBook>().extend(whom.id(), {listenAddr(whom.sw)}, AddressConfidence::Medium);
  };
  know(nodes[0], nodes[1]);
  for (size_t i = 2; i < nodes.size(); ++i) know(nodes[1], nodes[i]);

  const Key target = hashFor(std::vector<uint8_t>{9, 9, 9});
  std::vector<PeerId> expected;
  for (size_t i = 1; i < nodes.size(); ++i) expected.push_back(nodes[i].id());
  std::ranges::sort(expected, [&](const PeerId& a, const PeerId& b) {
    return cmp(xorDistance(hashFor(toKey(a)), hashFor(target)), xorDistance(hashFor(toKey(b)), hashFor(target))) < 0;
  });
  std::vector<PeerId> found = await(findNode(nodes[0].kad, target, nodes[0].kad->routingTable()));
  EXPECT_EQ(found, expected);
  httptest::loopUntil([&] { return nodes[0].kad->admissionProbeCount() == 0; }, 10000);
  for (size_t i = 2; i < nodes.size(); ++i) EXPECT_TRUE(contains(*nodes[0].kad->routingTable(), toKey(nodes[i].id())));
}

}  // namespace

namespace {

// Responders that log the order in which ADD_PROVIDER requests reach them
// and answer each with a fixed status (or close the stream unanswered).
struct ProviderLog {
  std::vector<int> order;
};

orvane::Future<void> logServe(std::shared_ptr<ProviderLog> log, int who, std::optional<AddProviderStatus> status,
                              ConnectionRef conn) {
  co_await orvane::raises<orvane::CancelledError>();
  try {
    for (;;) {
      auto req = decode(co_await readLp(conn, KadMaxMsgSize));
      if (req.isOk() && req.value().msgType == KadType::addProvider) log->order.push_back(who);
      if (!status) break;  // closes unanswered
      Message reply;
      reply.msgType = KadType::addProvider;
      reply.providerStatus = *status;
      co_await writeLp(conn, encode(reply, false));
    }
  } catch (const results::CatchableError&) {
  }
  co_await orvane::noCancel(conn->close());
}

TEST_F(KadSwitchTest, ProviderBatchesStopAtReplicationAndSpillOverRejections) {
  auto log = std::make_shared<ProviderLog>();
  // Batches of two: the first rejects, one of the third closes unanswered.
  const std::vector<std::optional<AddProviderStatus>> answers = {
      AddProviderStatus::rejected, AddProviderStatus::rejected, AddProviderStatus::accepted,
      AddProviderStatus::accepted, AddProviderStatus::accepted, std::nullopt,
      AddProviderStatus::accepted};
  KadDHTConfig cfg = testConfig();
  cfg.alpha = 2;
  cfg.replication = 3;
  cfg.providerRejection = true;
  KadNode a = startKad(91, cfg);
  // The same without rejection.
  cfg.providerRejection = false;
  KadNode plain = startKad(92, cfg);
  std::vector<PeerId> peers;
  for (size_t i = 0; i < answers.size(); ++i) {
    SwitchRef sw = nodeBuilder(static_cast<uint8_t>(100 + i), 100, "svp-kad-script/1.0")->build();
    const int who = static_cast<int>(i);
    const auto status = answers[i];
    sw->mount(LPProtocol::create(
        {KadCodec}, [log, who, status](ConnectionRef conn, std::string) { return logServe(log, who, status, conn); }));
    start(sw);
    peers.push_back(sw->peerInfo()->peerId);
    for (const KadNode* n : {&a, &plain})
      n->sw->peerStore()->book<AddressBook>().extend(peers.back(), {listenAddr(sw)}, AddressConfidence::Medium);
  }
  const double spill = counter(kadMetrics().providerSpilloverRounds);
  const double sent = counter(kadMetrics().messagesSent, "addProvider");
  await(storeProviderAt(a.kad, peers, Key{7, 7, 7}));
  // Batch 1 rejected (a spillover), batch 2 brings two acceptances, batch 3
  // the third (the peer that closed counts as accepting): peer 6 is never asked.
  ASSERT_EQ(log->order.size(), 6u);
  for (size_t i = 0; i < log->order.size(); ++i) EXPECT_EQ(log->order[i] / 2, static_cast<int>(i) / 2) << i;
  EXPECT_EQ(counter(kadMetrics().providerSpilloverRounds), spill + 1);
  EXPECT_EQ(counter(kadMetrics().messagesSent, "addProvider"), sent + 6);

  // Without rejection: the first `replication` peers only, no answer read.
  log->order.clear();
  await(storeProviderAt(plain.kad, peers, Key{8}));
  httptest::loopUntil([&] { return log->order.size() >= 3; }, 10000);
  std::vector<int> got = log->order;
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  // A peer with no address: the dial is refused, an error text.
  AddProviderResult r = await(dispatchAddProvider(a.kad, newPeer(), Key{9}));
  ASSERT_TRUE(r.isErr());
  EXPECT_TRUE(r.error().stage == SendStage::refusedStage || r.error().stage == SendStage::dialStage)
      << r.error().text();
}

}  // namespace

namespace {

// Start runs the bootstrap: a node that knows one peer fills its table from
// that peer's table; with bootstrapping disabled only the loop starts.
TEST_F(KadSwitchTest, BootstrapAtStartFillsTheTableAndStopEndsTheLoops) {
  std::vector<KadNode> others;
  for (uint8_t i = 0; i < 4; ++i) others.push_back(startKad(static_cast<uint8_t>(121 + i)));
  for (size_t i = 1; i < others.size(); ++i) {
    ASSERT_TRUE(insert(*others[0].kad->routingTable(), toKey(others[i].id()), false));
    others[0].sw->peerStore()->book<AddressBook>().extend(others[i].id(), {listenAddr(others[i].sw)},
                                                          AddressConfidence::Medium);
  }
  KadNode n = kadNode(131, testConfig(), KadMode::Server, {{others[0].id(), {listenAddr(others[0].sw)}}});
  start(n.sw);
  EXPECT_TRUE(n.kad->bootstrapRun());
  EXPECT_TRUE(n.kad->maintenanceRun());
  httptest::loopUntil(
      [&] {
        for (const KadNode& o : others)
          if (!contains(*n.kad->routingTable(), toKey(o.id()))) return false;
        return true;
      },
      10000);
  for (const KadNode& o : others) EXPECT_TRUE(contains(*n.kad->routingTable(), toKey(o.id()))) << shortLog(o.id());
  await(n.kad->stop());
  EXPECT_FALSE(n.kad->bootstrapRun());
  EXPECT_FALSE(n.kad->maintenanceRun());

  KadDHTConfig quiet = testConfig();
  quiet.disableBootstrapping = true;
  KadNode q = startKad(132, quiet);
  EXPECT_FALSE(q.kad->bootstrapRun());
  EXPECT_TRUE(q.kad->maintenanceRun());
}

}  // namespace

namespace {

std::string capturedOutput(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(KadSwitchTest, StartOnceStopStartAndStopOfANeverStartedDht) {
  // Never started: stop changes nothing, the sender keeps running.
  KadNode idle = kadNode(141);
  await(idle.kad->stop());
  EXPECT_FALSE(idle.kad->messageSender()->stopped);

  KadNode a = startKad(142), b = startKad(143);
  const Future<void> loop = a.kad->maintenanceRun();
  const std::string out = capturedOutput([&] { await(a.kad->start()); });
  EXPECT_EQ(occurrences(out, "Starting kad-dht twice"), 1u) << out;
  EXPECT_TRUE(a.kad->maintenanceRun() == loop);  // not started again

  await(a.kad->stop());
  EXPECT_TRUE(a.kad->messageSender()->stopped);
  EXPECT_FALSE(a.kad->maintenanceRun());
  EXPECT_TRUE(a.kad->admissionProbeCount() == 0);
  await(a.kad->start());
  EXPECT_FALSE(a.kad->messageSender()->stopped);
  EXPECT_TRUE(a.kad->maintenanceRun());
  EXPECT_FALSE(a.kad->maintenanceRun() == loop);
  // The restarted sender carries requests again.
  RpcResult r = await(dispatchFindNode(a.kad, b.id(), toKey(b.id()), std::vector<MultiAddress>{listenAddr(b.sw)}));
  EXPECT_TRUE(r.isOk()) << (r.isOk() ? "" : r.error().text());
}

TEST_F(KadSwitchTest, ClientModeResetsServedStreamsAndRefusesNewOnes) {
  KadNode a = startKad(151);
  SwitchRef b = start(nodeBuilder(152, 100, "svp-kad-script/1.0")->build());
  EXPECT_FALSE(await(changeMode(a.kad, true)));

  // Two requests on one stream are answered in order.
  Message ping;
  ping.msgType = KadType::ping;
  ping.key = Bytes{1};
  Message find;
  find.msgType = KadType::findNode;
  find.key = toKey(b->peerInfo()->peerId);
  ConnectionRef first = await(b->dial(a.id(), {listenAddr(a.sw)}, std::string(KadCodec)));
  await(writeLp(first, encode(ping, false)));
  await(writeLp(first, encode(find, false)));
  auto r1 = decode(await(readLp(first, KadMaxMsgSize)));
  auto r2 = decode(await(readLp(first, KadMaxMsgSize)));
  ASSERT_TRUE(r1.isOk() && r2.isOk());
  EXPECT_EQ(r1.value().msgType, KadType::ping);
  EXPECT_EQ(r2.value().msgType, KadType::findNode);

  // Three streams served at once, then client mode.
  std::vector<ConnectionRef> streams{first};
  for (int i = 0; i < 2; ++i) streams.push_back(await(b->dial(a.id(), {listenAddr(a.sw)}, std::string(KadCodec))));
  httptest::loopUntil([&] { return a.kad->servedStreamCount() == 3; }, 10000);
  ASSERT_EQ(a.kad->servedStreamCount(), 3u);
  std::string out = capturedOutput([&] { EXPECT_TRUE(await(changeMode(a.kad, false))); });
  EXPECT_NE(out.find("Reset inbound Kad DHT streams"), std::string::npos);
  EXPECT_NE(out.find("streams=3"), std::string::npos) << out;
  EXPECT_TRUE(a.kad->servedStreamCount() == 0);
  for (auto& s : streams) {
    EXPECT_NE(outcome(readLp(s, KadMaxMsgSize)), "ok");
    await(s->close());
  }
  EXPECT_FALSE(await(changeMode(a.kad, false)));
  // A client resets a new stream unread (the dial may already see it).
  std::string refused;
  try {
    refused = exchangeText(b, a, ping);
  } catch (const results::CatchableError& e) {
    refused = e.message();
  }
  EXPECT_NE(refused, "reply");
  EXPECT_TRUE(a.kad->servedStreamCount() == 0);

  EXPECT_TRUE(await(changeMode(a.kad, true)));
  EXPECT_EQ(exchangeText(b, a, ping), "reply");
}

TEST_F(KadSwitchTest, SilentServedStreamIsClosedAfterTheIdleLimit) {
  KadDHTConfig cfg = testConfig();
  cfg.inboundIdleTimeout = orvane::milliseconds(200);
  KadNode a = startKad(161, cfg);
  SwitchRef b = start(nodeBuilder(162, 100, "svp-kad-script/1.0")->build());
  ConnectionRef s = await(b->dial(a.id(), {listenAddr(a.sw)}, std::string(KadCodec)));
  httptest::loopUntil([&] { return a.kad->servedStreamCount() == 1; }, 10000);
  ASSERT_EQ(a.kad->servedStreamCount(), 1u);
  httptest::loopUntil([&] { return a.kad->servedStreamCount() == 0; }, 10000);
  EXPECT_TRUE(a.kad->servedStreamCount() == 0);
  EXPECT_NE(outcome(readLp(s, KadMaxMsgSize)), "ok");
  await(s->close());
}

}  // namespace

namespace {

// A bootstrap whose only peer never answers is given up after
// bootstrapTimeout, logged once, and its request cancelled with it.
TEST_F(KadSwitchTest, BootstrapThatOutlivesItsTimeoutIsGivenUpOnce) {
  auto script = std::make_shared<Script>();
  SwitchRef silent = responder(171, script);
  KadDHTConfig cfg = testConfig();
  cfg.bootstrapTimeout = orvane::milliseconds(300);
  KadNode a = kadNode(172, cfg, KadMode::Server, {{silent->peerInfo()->peerId, {listenAddr(silent)}}});
  std::string out = capturedOutput([&] {
    start(a.sw);
    httptest::loopUntil([&] { return a.kad->bootstrapRun().finished(); }, 10000);
  });
  EXPECT_TRUE(a.kad->bootstrapRun().completed());
  EXPECT_EQ(occurrences(out, "Bootstrap timed out"), 1u) << out.substr(0, 2000);
  EXPECT_EQ(occurrences(out, "Bootstrap complete"), 0u);
  script->release->fire();
}

}  // namespace
