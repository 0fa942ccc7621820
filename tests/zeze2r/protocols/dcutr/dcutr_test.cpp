// Hole punching: the message bytes, the choice of hole-punchable and
// dialable addresses, the expected direct connection, and the exchange
// between our initiator and responder (or a scripted peer) over a relayed
// connection on loopback TCP, ending in a direct connection or in the
// error the initiator reports.

#include "../relay/relay_fixture.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/protocols/connectivity/dcutr/client.hpp"
#include "zeze2r/protocols/connectivity/dcutr/server.hpp"
#include "zeze2r/services/hpservice.hpp"

namespace {

using namespace p2ptest;
namespace dc = zeze2r::dcutr;

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

TEST(DcutrMessages, WorkedBytesAndRefusals) {
  dc::DcutrMsg sync{dc::MsgType::Sync, {}};
  EXPECT_EQ(hex(rl::encode(sync)), "08 AC 02");
  EXPECT_EQ(hex(lpFrame(rl::encode(sync))), "03 08 AC 02");
  dc::DcutrMsg connect{dc::MsgType::Connect, {ma("/ip4/1.2.3.4/tcp/4001")}};
  EXPECT_EQ(hex(rl::encode(connect)), "08 64 12 08 04 01 02 03 04 06 0F A1");
  EXPECT_EQ(hex(lpFrame(rl::encode(connect))), "0C 08 64 12 08 04 01 02 03 04 06 0F A1");
  EXPECT_EQ(dc::toString(connect), "(msgType: Connect, addrs: [/ip4/1.2.3.4/tcp/4001])");

  const std::string required =
      "failed to decode DcutrMsg from protobuf bytes. Message didn't encode a required field: {0}";
  for (const char* bad : {"", "08c801"}) {
    auto r = dc::DcutrMsg::decode(svptest::fromHex(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), (rl::RelayDecodeError{rl::RelayDecodeErrorKind::Malformed, required})) << bad;
  }
  auto later = dc::DcutrMsg::decode(svptest::fromHex("086408ac02"));  // a later valid kind wins
  ASSERT_TRUE(later);
  EXPECT_EQ(later.value().msgType, dc::MsgType::Sync);
  auto skipped = dc::DcutrMsg::decode(svptest::fromHex("0864120201ff1801"));  // a bad address, an unknown field
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped.value().addrs.empty());
}

TEST(DcutrAddrs, HolePunchableSelection) {
  const PeerId id = newPeer();
  const std::string p2p = "/p2p/" + toString(id);
  struct Row {
    std::string in;
    std::string out;  // "" when dropped
  };
  const std::vector<Row> rows = {
      {"/ip4/1.2.3.4/tcp/4001" + p2p, "/ip4/1.2.3.4/tcp/4001"},
      {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/4001"},
      {"/ip6/::1/udp/4001/quic-v1", "/ip6/::1/udp/4001/quic-v1"},
      {"/dns4/a.example/udp/4001/quic-v1" + p2p, "/dns4/a.example/udp/4001/quic-v1"},
      {"/dnsaddr/a.example/tcp/4001", "/dnsaddr/a.example/tcp/4001"},
      {"/ip4/1.2.3.4/tcp/4001/ws", ""},
      {"/ip4/1.2.3.4/udp/4001/quic", ""},
      {"/ip4/1.2.3.4/tcp/4001" + p2p + "/p2p-circuit", ""},
      {"/ip4/1.2.3.4/udp/4001", ""},
      {"/memorytransport/1", ""},
  };
  for (const Row& r : rows) {
    auto got = dc::getHolePunchableAddrs({ma(r.in)});
    if (r.out.empty()) {
      EXPECT_TRUE(got.empty()) << r.in;
    } else {
      ASSERT_EQ(got.size(), 1u) << r.in;
      EXPECT_EQ(toString(got[0]), r.out) << r.in;
    }
  }
  EXPECT_TRUE(dc::getHolePunchableAddrs({}).empty());
  // Duplicates stay, order is kept.
  auto twice =
      dc::getHolePunchableAddrs({ma("/ip4/1.2.3.4/tcp/1"), ma("/ip4/5.6.7.8/tcp/2"), ma("/ip4/1.2.3.4/tcp/1")});
  ASSERT_EQ(twice.size(), 3u);
  EXPECT_EQ(toString(twice[1]), "/ip4/5.6.7.8/tcp/2");
}

// The peer chooses what we dial: by default only its public candidates.
TEST(DcutrAddrs, RemoteCandidatesArePublicUnlessAllowed) {
  const std::vector<MultiAddress> offered = {ma("/ip4/127.0.0.1/tcp/4001"),   ma("/ip4/10.1.2.3/tcp/4001"),
                                             ma("/ip4/192.168.1.5/tcp/4001"), ma("/ip6/fe80::1/tcp/4001"),
                                             ma("/ip4/0.0.0.0/tcp/4001"),     ma("/ip4/224.0.0.1/tcp/4001"),
                                             ma("/ip6/ff02::1/tcp/4001")};
  EXPECT_TRUE(dc::remoteCandidates(offered, false).empty());
  EXPECT_EQ(dc::remoteCandidates(offered, true).size(), offered.size());
  auto pub = dc::remoteCandidates({ma("/ip4/10.0.0.1/tcp/1"), ma("/ip4/8.8.8.8/tcp/4001")}, false);
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(toString(pub[0]), "/ip4/8.8.8.8/tcp/4001");
}

TEST(DcutrClient, HalfRttRoundsTowardZero) {
  EXPECT_EQ(orvane::nanoseconds(dc::halfRtt(orvane::nanoseconds(3'000'001))), 1'500'000);
  EXPECT_EQ(orvane::nanoseconds(dc::halfRtt(orvane::nanoseconds(0))), 0);
}

class DcutrExpect : public httptest::LeakCheck {
 protected:
  DcutrExpect() : LeakCheck(switchTrackerNames()) {}
  void TearDown() override {
    drain();
    LeakCheck::TearDown();
  }
};

TEST_F(DcutrExpect, OneExpectationPerPeerAndDirection) {
  auto cm = ConnManager::create();
  const PeerId peer = newPeer();
  auto first = dc::expectDcutrConnection(cm, peer, Direction::In);
  try {
    (void)dc::expectDcutrConnection(cm, peer, Direction::In);
    ADD_FAILURE() << "a second expectation was registered";
  } catch (const dc::DcutrError& e) {
    EXPECT_EQ(e.message(), "Already expecting an incoming connection from that peer: " + shortLog(peer));
    EXPECT_TRUE(e.parent());
  }
  auto other = dc::expectDcutrConnection(cm, peer, Direction::Out);
  EXPECT_FALSE(other.finished());

  // Cancelling the expectation cancels the wrapper; cancelling a wrapper
  // leaves the expectation.
  auto w1 = dc::waitExpectedConnection(first);
  orvane::cancelSoon(first);
  EXPECT_EQ(outcome(w1), "cancelled");
  EXPECT_FALSE(cm->expectedConnectionsOverLimit.contains({peer, Direction::In}));
  auto w2 = dc::waitExpectedConnection(other);
  orvane::cancelSoon(w2);
  EXPECT_EQ(outcome(w2), "cancelled");
  EXPECT_FALSE(other.finished());
  auto failing = orvane::newFuture<MuxerRef>();
  auto w3 = dc::waitExpectedConnection(failing);
  orvane::fail(failing, LPError("gone"));
  EXPECT_EQ(outcome(w3), "DialFailedError: gone");
  orvane::cancelSoon(other);
  drain();
}

// Hosts on loopback TCP with relay clients; `relay` is a hop.
class DcutrExchange : public httptest::LeakCheck {
 protected:
  DcutrExchange() : LeakCheck(relayTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)newKey();
    (void)orvane::getThreadDispatcher();
    (void)rl::relayMetrics();
  }
  struct Node {
    SwitchRef sw;
    rl::RelayClientRef client;
    PeerId id() const { return sw->peerInfo()->peerId; }
  };
  // One connection per peer by default, so that a direct connection is
  // kept only through the expectation, as behind a real NAT.
  Node node(uint8_t seed, bool hop, int64_t maxConnsPerPeer = 1) {
    rl::RelayClientConfig c;
    c.canHop = hop;
    Node n;
    n.client = rl::RelayClient::create(c);
    auto b = nodeBuilder(seed, 50, "dcutr-test/1.0");
    b->withCircuitRelay(rl::RelayRef(n.client.get()));
    b->maxConnsPerPeer = maxConnsPerPeer;
    n.sw = b->build();
    nodes.push_back(n);
    return n;
  }
  void start(const Node& n) { await(n.sw->start()); }
  // B reaches A through the relay; A then holds one incoming relayed
  // connection from B.
  void joinThroughRelay(const Node& relay, const Node& a, const Node& b) {
    await(a.sw->connect(relay.id(), {listenAddr(relay.sw)}, false, true, Direction::Out));
    (void)await(a.client->reserve(relay.id(), {}));
    const MultiAddress circuit = withPeer(listenAddr(relay.sw), relay.id()) & ma("/p2p-circuit");
    await(b.sw->connect(a.id(), {circuit}, false, true, Direction::Out));
    pumpUntil([&] { return a.sw->connManager()->contains(b.id()); });
  }
  static bool hasDirect(const Node& from, const Node& to) {
    auto all = from.sw->connManager()->getConnections();
    auto it = all.find(to.id());
    if (it == all.end()) return false;
    for (const auto& m : it->second)
      if (!rl::isRelayed(m->connection)) return true;
    return false;
  }
  // Lets the identify exchanges on the new direct connections end, so that
  // stopping finds no stream half negotiated.
  static void settle(const Node& a, const Node& b) {
    auto quiet = [](const Node& from, const Node& to) {
      auto all = from.sw->connManager()->getConnections();
      auto it = all.find(to.id());
      if (it == all.end()) return true;
      for (const auto& m : it->second) {
        auto* mp = dynamic_cast<Mplex*>(m.get());
        if (mp && !rl::isRelayed(m->connection) && (!mp->channels[0].empty() || !mp->channels[1].empty())) return false;
      }
      return true;
    };
    pumpUntil([&] { return quiet(a, b) && quiet(b, a); });
  }
  void TearDown() override {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) await(it->sw->stop());
    nodes.clear();
    drain();
    LeakCheck::TearDown();
  }
  std::vector<Node> nodes;
};

TEST_F(DcutrExchange, RelayedConnectionUpgradesToDirect) {
  Node relay = node(71, true), a = node(72, false), b = node(73, false);
  b.sw->mount(dc::Dcutr::create(b.sw, orvane::seconds(15), 8, true));
  for (const Node* n : {&relay, &a, &b}) start(*n);
  joinThroughRelay(relay, a, b);
  ASSERT_FALSE(hasDirect(a, b));
  dc::DcutrClient client;
  client.allowNonPublicCandidates = true;
  await(client.startSync(a.sw, b.id(), dc::ourAnnouncedAddrs(*a.sw)));
  EXPECT_TRUE(hasDirect(a, b));
  pumpUntil([&] { return hasDirect(b, a); });
  EXPECT_TRUE(hasDirect(b, a));
  settle(a, b);
}

// Below the per-peer limit the peer's direct connection is stored but does
// not end the wait: our own dial (both sides answering the handshake on
// loopback, where no simultaneous open happens) never completes.
TEST_F(DcutrExchange, DirectConnectionBelowTheLimitDoesNotEndTheWait) {
  Node relay = node(84, true, 2), a = node(85, false, 2), b = node(86, false, 2);
  b.sw->mount(dc::Dcutr::create(b.sw, orvane::seconds(15), 8, true));
  for (const Node* n : {&relay, &a, &b}) start(*n);
  joinThroughRelay(relay, a, b);
  dc::DcutrClient client;
  client.allowNonPublicCandidates = true;
  client.connectTimeout = orvane::milliseconds(500);
  EXPECT_EQ(outcome(client.startSync(a.sw, b.id(), dc::ourAnnouncedAddrs(*a.sw))),
            "DcutrError: Dcutr initiator could not connect to the remote peer, all connect attempts timed out");
  EXPECT_TRUE(hasDirect(a, b));  // B's dial, stored within the limit
}

// With the default settings both sides refuse the other's loopback
// candidates: the exchange ends without error and dials nothing.
TEST_F(DcutrExchange, LoopbackCandidatesAreNotDialledByDefault) {
  Node relay = node(74, true), a = node(75, false), b = node(76, false);
  b.sw->mount(dc::Dcutr::create(b.sw, orvane::seconds(15), 8));
  for (const Node* n : {&relay, &a, &b}) start(*n);
  joinThroughRelay(relay, a, b);
  await(dc::DcutrClient{}.startSync(a.sw, b.id(), dc::ourAnnouncedAddrs(*a.sw)));
  EXPECT_FALSE(hasDirect(a, b));
  EXPECT_FALSE(hasDirect(b, a));
}

// A scripted responder on B answers the Connect with `answer` (raw bytes,
// framed) and then reads the Sync.
LPProtocolRef scriptedResponder(std::vector<uint8_t> answer) {
  return LPProtocol::create({std::string(dc::DcutrCodec)}, [answer](ConnectionRef conn, std::string) -> Future<void> {
    co_await orvane::raises<orvane::CancelledError>();
    try {
      (void)co_await readLp(conn, 1024);
      co_await writeLp(conn, answer);
      (void)co_await readLp(conn, 1024);
    } catch (const LPStreamError&) {
    }
    co_await conn->close();
  });
}

TEST_F(DcutrExchange, InitiatorErrors) {
  Node relay = node(77, true), a = node(78, false), b = node(79, false);
  std::vector<MultiAddress> closed;
  for (int port = 1; port <= 10; ++port) closed.push_back(ma("/ip4/127.0.0.1/tcp/" + std::to_string(port)));
  b.sw->mount(scriptedResponder(rl::encode(dc::DcutrMsg{dc::MsgType::Connect, closed})));
  for (const Node* n : {&relay, &a, &b}) start(*n);
  joinThroughRelay(relay, a, b);

  // Ten closed candidates, eight dialled: every dial is refused, and the
  // wait still lasts until the time-out for the expected connection.
  dc::DcutrClient client;
  client.allowNonPublicCandidates = true;
  client.connectTimeout = orvane::milliseconds(300);
  auto failed = client.startSync(a.sw, b.id(), dc::ourAnnouncedAddrs(*a.sw));
  EXPECT_EQ(outcome(failed),
            "DcutrError: Dcutr initiator could not connect to the remote peer, all connect attempts failed");
  EXPECT_FALSE(hasDirect(a, b));
  EXPECT_FALSE(a.sw->connManager()->expectedConnectionsOverLimit.contains({b.id(), Direction::In}));

  // Only ws and circuit addresses of our own: the peer is not contacted.
  auto none = client.startSync(a.sw, b.id(), {ma("/ip4/1.2.3.4/tcp/1/ws")});
  EXPECT_TRUE(none.finished());
  EXPECT_EQ(outcome(none), "ok");
}

TEST_F(DcutrExchange, InitiatorRefusesBadAnswers) {
  Node relay = node(80, true), a = node(81, false), b = node(82, false), c = node(83, false);
  b.sw->mount(scriptedResponder(svptest::fromHex("08c801")));        // kind 200
  c.sw->mount(scriptedResponder(std::vector<uint8_t>(1100, 0x08)));  // over 1024 bytes
  for (const Node* n : {&relay, &a, &b, &c}) start(*n);
  joinThroughRelay(relay, a, b);
  joinThroughRelay(relay, a, c);
  dc::DcutrClient client;
  client.allowNonPublicCandidates = true;
  EXPECT_EQ(outcome(client.startSync(a.sw, b.id(), dc::ourAnnouncedAddrs(*a.sw))),
            "DcutrError: Unexpected error when Dcutr initiator tried to connect to the remote peer: failed to decode "
            "DcutrMsg from protobuf bytes. Message didn't encode a required field: {0}");
  auto big = outcome(client.startSync(a.sw, c.id(), dc::ourAnnouncedAddrs(*a.sw)));
  EXPECT_EQ(big.rfind("DcutrError: Unexpected error when Dcutr initiator tried to connect to the remote peer: ", 0), 0u)
      << big;
}

// The hole-punching service: a peer that reaches A only over an incoming
// relayed connection gets upgraded (DCUtR, since its known addresses are
// not public), and the relayed connection is closed afterwards.
HPServiceRef hpService(const SwitchRef& sw, const rl::RelayClientRef& client) {
  ReachabilityServiceOptions opts;
  opts.askNewConnectedPeers = false;
  auto an = autonat::AutonatService::create(std::make_shared<autonat::AutonatClient>(), seededRng(5), opts);
  auto ar = AutoRelayService::create(1, client, nullptr, seededRng(6));
  auto hp = HPService::create(an, ar);
  hp->allowNonPublicCandidates = true;
  hp->setup(sw);
  return hp;
}

TEST_F(DcutrExchange, HolePunchServiceUpgradesAJoinedRelayedPeer) {
  Node relay = node(90, true), a = node(91, false), b = node(92, false);
  auto hp = hpService(a.sw, a.client);
  b.sw->mount(dc::Dcutr::create(b.sw, orvane::seconds(15), 8, true));
  for (const Node* n : {&relay, &a, &b}) start(*n);
  await(hp->start(a.sw));
  joinThroughRelay(relay, a, b);
  pumpUntil([&] { return hasDirect(a, b); });
  EXPECT_TRUE(hasDirect(a, b));
  auto relayedLeft = [&] {
    auto all = a.sw->connManager()->getConnections();
    for (const auto& m : all[b.id()])
      if (rl::isRelayed(m->connection)) return true;
    return false;
  };
  pumpUntil([&] { return !relayedLeft(); });
  EXPECT_FALSE(relayedLeft()) << "the relayed connection is closed after the upgrade";
  settle(a, b);
  await(hp->stop(a.sw));
}

TEST_F(DcutrExchange, HolePunchServiceFollowsReachability) {
  Node a = node(93, false);
  auto hp = hpService(a.sw, a.client);
  start(a);
  auto notify = [&](NetworkReachability r) { await((*hp->onNewStatusHandler)(r, std::nullopt, std::nullopt)); };
  notify(NetworkReachability::NotReachable);
  EXPECT_TRUE(hp->autoRelayService->running);
  auto runner = hp->autoRelayService->runner;
  notify(NetworkReachability::NotReachable);
  EXPECT_TRUE(hp->autoRelayService->runner == runner) << "started once";
  notify(NetworkReachability::Unknown);
  EXPECT_TRUE(hp->autoRelayService->running);
  EXPECT_EQ(a.sw->transports().at(0)->networkReachability, NetworkReachability::Unknown);
  notify(NetworkReachability::Reachable);
  EXPECT_FALSE(hp->autoRelayService->running);
  EXPECT_EQ(a.sw->transports().at(0)->networkReachability, NetworkReachability::Reachable);
  notify(NetworkReachability::NotReachable);
  EXPECT_TRUE(hp->autoRelayService->running);
  await(hp->stop(a.sw));
  EXPECT_FALSE(hp->autoRelayService->running);
}

// The responder holds one exchange per peer: a second stream while the
// first holds the expectations gets no answer (the duplicate expectation
// ends it), and the first goes on. A Sync that does not decode ends the
// exchange without dials.
TEST_F(DcutrExchange, ResponderServesOneExchangePerPeer) {
  Node relay = node(94, true), a = node(95, false), b = node(96, false);
  b.sw->mount(dc::Dcutr::create(b.sw, orvane::seconds(15), 8, true));
  for (const Node* n : {&relay, &a, &b}) start(*n);
  joinThroughRelay(relay, a, b);
  const std::vector<MultiAddress> ours = dc::ourAnnouncedAddrs(*a.sw);
  ConnectionRef first = await(a.sw->dial(b.id(), std::string(dc::DcutrCodec)));
  await(dc::send(first, dc::MsgType::Connect, ours));
  auto answer = dc::DcutrMsg::decode(await(readLp(first, 1024)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.value().msgType, dc::MsgType::Connect);
  EXPECT_EQ(answer.value().addrs, dc::ourAnnouncedAddrs(*b.sw));

  ConnectionRef second = await(a.sw->dial(b.id(), std::string(dc::DcutrCodec)));
  await(dc::send(second, dc::MsgType::Connect, ours));
  const std::string secondRead = outcome(readLp(second, 1024));
  EXPECT_TRUE(secondRead != "ok" && secondRead != "pending") << "no answer on the second stream: " << secondRead;
  await(second->close());

  // The first exchange still holds its expectations; a bad Sync ends it.
  EXPECT_TRUE(b.sw->connManager()->expectedConnectionsOverLimit.contains({a.id(), Direction::In}));
  await(first->write(lpFrame(svptest::fromHex("08c801"))));
  pumpUntil([&] { return !b.sw->connManager()->expectedConnectionsOverLimit.contains({a.id(), Direction::In}); });
  EXPECT_FALSE(b.sw->connManager()->expectedConnectionsOverLimit.contains({a.id(), Direction::Out}));
  await(first->close());
  EXPECT_FALSE(hasDirect(b, a));
}

}  // namespace
