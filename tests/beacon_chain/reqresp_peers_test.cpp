// Peer records, the seen table, the protocol registry and the peer pool.
#include "reqresp_fixture.hpp"

namespace rrtest {
namespace {

// A node with a pool (without its hooks).
class ReqRespPeer : public ReqRespTest {
 protected:
  ReqRespPeer() : ReqRespTest(Eth2NodeParts{.peerPool = orvane::makeRef<PeerPool<Peer, PeerId>>()}) {}
};

TEST_F(ReqRespPeer, RecordsAndScores) {
  auto p = newPeer(7);
  EXPECT_EQ(p->connectionState, ConnectionState::None);
  EXPECT_EQ(p->score, 0);
  EXPECT_EQ(p->quota->budget, 1'000'000);
  EXPECT_EQ(p->remoteAgent, Eth2Agent::Pending);
  EXPECT_EQ(p->direction, PeerType::Incoming);
  EXPECT_FALSE(p->enr || p->metadata);
  p->score = 5;
  EXPECT_EQ(newPeer(7).get(), p.get());
  EXPECT_EQ(p->score, 5);

  struct Step {
    int64_t from, delta, want;
  };
  for (auto s : {Step{990, 50, 1000}, Step{1000, -50, 950}, Step{0, -500, -500}, Step{-500, -500, -1000}}) {
    p->score = s.from;
    updateScore(*p, s.delta);
    EXPECT_EQ(p->score, s.want);
  }
  p->score = 0;
  EXPECT_TRUE(scoreCheck(*p));
  p->score = -1;
  EXPECT_FALSE(scoreCheck(*p));

  auto q = newPeer(8);
  p->score = q->score = 10;
  EXPECT_EQ(cmp(*p, *q), 0);
  q->netThroughput.average = 5;
  EXPECT_EQ(cmp(*p, *q), -1);
  EXPECT_EQ(getFuture(*p), getFuture(*p));
}

TEST_F(ReqRespPeer, RegistryAndProtocolIds) {
  EXPECT_EQ(shortProtocolId("/eth2/beacon_chain/req/status/2/ssz_snappy"), "status/2");
  EXPECT_EQ(shortProtocolId("/eth2/beacon_chain/req/light_client_updates_by_range/1/ssz_snappy"),
            "light_client_updates_by_range/1");
  EXPECT_EQ(shortProtocolId("ping"), "ping");
  EXPECT_EQ(shortProtocolId(""), "");
  EXPECT_EQ(shortProtocolId("/eth2/beacon_chain/req/ssz_snappy"), "");

  ProtocolInfo sync = peerSyncProtocol();
  // Every version a peer of any fork may ask: status 1 and 2, metadata 1 to 3.
  ASSERT_EQ(sync->messages.size(), 7u);
  EXPECT_EQ(sync->messages[2].name, "getMetadata_v3");
  EXPECT_EQ(sync->messages[2].zeze2rCodecName, "/eth2/beacon_chain/req/metadata/3/ssz_snappy");
  EXPECT_EQ(sync->messages[4].zeze2rCodecName, "/eth2/beacon_chain/req/status/1/ssz_snappy");
  EXPECT_EQ(sync->messages[6].zeze2rCodecName, "/eth2/beacon_chain/req/metadata/2/ssz_snappy");
  EXPECT_EQ(lightClientSyncProtocol()->index, 1);

  ProtocolInfoObj other = initProtocol(
      "Other", [](Peer&) { return std::make_shared<int>(5); }, nullptr, 1);
  int mounted = 0;
  registerMsg(
      &other, "m", [&](Eth2Node&) { ++mounted; }, "/x");
  Eth2Node fresh;
  registerProtocol(fresh, &other, std::make_shared<int>(1));
  EXPECT_EQ(mounted, 1);
  ASSERT_EQ(fresh.networkStates().size(), 2u);
  EXPECT_FALSE(fresh.networkStates()[0]);
  auto peer = getPeer(fresh, peerIdOf(1));
  EXPECT_EQ(*getState(*peer, &other).as<int>(), 5);
  EXPECT_EQ(*getNetworkState(fresh, &other).as<int>(), 1);
  // A state reads back as its own type only.
  EXPECT_EQ(getState(*peer, &other).as<unsigned>(), nullptr);
  EXPECT_DEATH(networkStateAs<double>(fresh, &other), "the network state of protocol Other has another type");
  peer->network = nullptr;
  EXPECT_DEATH(getNetworkState(fresh, sync), "node.protocolStates\\[proto.index\\] != nil 0");
}

// Thousands of passing peer ids leave the table bounded; records still in
// use (connected, pooled, refused and seen) stay.
TEST_F(ReqRespPeer, TableStaysBounded) {
  p2ptest::TestClock clock;
  node.setMaxPeerRecords(50);
  auto connected = newPeer(1);
  connected->connectionState = ConnectionState::Connected;
  connected->connections = 1;
  auto pooledPeer = newPeer(2);
  ASSERT_EQ(node.poolRef()->addPeerNoWait(pooledPeer, PeerType::Outgoing), PeerStatus::Success);
  auto refused = newPeer(3);
  refused->score = -500;
  refused->connectionState = ConnectionState::Disconnected;
  addSeen(node, refused->peerId, orvane::hours(24));
  for (uint32_t i = 100; i < 5100; ++i) {
    clock.advance(orvane::milliseconds(1));
    getPeer(node, peerIdOf(i));
    ASSERT_LE(node.peerRecords().size(), node.maxPeerRecords());
  }
  EXPECT_EQ(node.peerRecords().at(peerIdOf(1)), connected);
  EXPECT_EQ(node.peerRecords().at(peerIdOf(2)), pooledPeer);
  EXPECT_EQ(node.peerRecords().at(peerIdOf(3))->score, -500);
  EXPECT_TRUE(node.peerRecords().contains(peerIdOf(5099)));
  EXPECT_FALSE(node.peerRecords().contains(peerIdOf(100)));  // oldest first
  // Once its seen entry has passed, the refused record may go too.
  clock.advance(orvane::hours(24));
  for (uint32_t i = 6000; i < 6100; ++i) getPeer(node, peerIdOf(i));
  EXPECT_FALSE(node.peerRecords().contains(peerIdOf(3)));
  orvane::complete(pooledPeer->disconnectedFut);
  p2ptest::drain();
}

TEST_F(ReqRespPeer, RequestQuota) {
  p2ptest::TestClock clock;
  auto peer = newPeer(9);
  const auto& throttled = networkingMetrics().reqrespMessagesThrottled;
  const double before = p2ptest::valueOf(throttled, {"ping/1"});
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(chargeRequestQuota(peer, std::string(pingProtocolId)).finished()) << i;
  auto waiting = chargeRequestQuota(peer, std::string(pingProtocolId));
  p2ptest::drain();
  EXPECT_FALSE(waiting.finished());
  EXPECT_EQ(p2ptest::valueOf(throttled, {"ping/1"}), before + 1);
  // 25,000 tokens of a 1,000,000 bucket that refills in 5 s: 125 ms.
  clock.advance(orvane::milliseconds(124));
  p2ptest::drain();
  EXPECT_FALSE(waiting.finished());
  clock.advance(orvane::milliseconds(1));
  p2ptest::drain();
  EXPECT_TRUE(waiting.completed());
}

class SeenTable : public ReqRespTest {};

TEST_F(SeenTable, StampsOnlyMoveLater) {
  p2ptest::TestClock clock;
  const auto a = peerIdOf(1), b = peerIdOf(2);
  addSeen(node, a, orvane::minutes(5));
  addSeen(node, a, orvane::seconds(60));
  addSeen(node, b, orvane::seconds(60));
  addSeen(node, b, orvane::minutes(5));
  EXPECT_FALSE(isSeen(node, peerIdOf(3)));
  EXPECT_EQ(node.seenCount(), 2u);
  clock.advance(orvane::seconds(61));
  EXPECT_TRUE(isSeen(node, a));
  EXPECT_TRUE(isSeen(node, b));
  clock.advance(orvane::minutes(5) - orvane::seconds(61));  // exactly the stamp
  EXPECT_FALSE(isSeen(node, a));
  EXPECT_FALSE(node.seenUntil(a).has_value());
}

// Entries of peers never looked up again do not pile up: once the table has
// doubled, the expired ones are swept, the live ones stay.
TEST_F(SeenTable, ExpiredEntriesAreSwept) {
  p2ptest::TestClock clock;
  addSeen(node, peerIdOf(0), orvane::hours(2));
  for (uint32_t n = 1; n <= 5000; ++n) {
    addSeen(node, peerIdOf(n), orvane::seconds(60));
    clock.advance(orvane::seconds(1));
  }
  // At most the last minute's entries, the long-lived one, and one doubling.
  EXPECT_LE(node.seenCount(), 2 * 61u + 64u);
  EXPECT_TRUE(isSeen(node, peerIdOf(0)));
  EXPECT_TRUE(isSeen(node, peerIdOf(5000)));
}

// A stream of day-long entries keeps the table at its limit by letting the
// soonest-ending entries go: an hour's pause of a peer without a refusal
// goes before them, the refusal a kept low-score record relies on stays.
TEST_F(SeenTable, LimitLetsTheSoonestEndingGo) {
  p2ptest::TestClock clock;
  node.setMaxPeerRecords(50);
  const size_t limit = seenTableLimit(node);
  auto refused = newPeer(1);
  refused->score = -500;
  refused->connectionState = ConnectionState::Disconnected;
  addSeen(node, refused->peerId, orvane::hours(1));
  auto paused = newPeer(2);
  paused->connectionState = ConnectionState::Disconnected;
  addSeen(node, paused->peerId, orvane::hours(1));
  addSeen(node, peerIdOf(3), orvane::hours(1));  // no record
  for (uint32_t n = 100; n < 100 + 5 * limit; ++n) {
    clock.advance(orvane::milliseconds(1));
    addSeen(node, peerIdOf(n), orvane::hours(24));
    ASSERT_LE(node.seenCount(), limit);
  }
  EXPECT_TRUE(isSeen(node, refused->peerId));
  EXPECT_FALSE(isSeen(node, paused->peerId));
  EXPECT_FALSE(isSeen(node, peerIdOf(3)));
  EXPECT_FALSE(isSeen(node, peerIdOf(100)));  // the day-long ones, oldest first
  EXPECT_TRUE(isSeen(node, peerIdOf(100 + 5 * limit - 1)));
  // An entry being extended takes no room.
  const size_t size = node.seenCount();
  addSeen(node, peerIdOf(100 + 5 * limit - 1), orvane::hours(48));
  EXPECT_EQ(node.seenCount(), size);
}

class PeerPoolTest : public ReqRespTest {
 protected:
  using Pool = PeerPool<Peer, PeerId>;
  PeerPoolTest() {
    pool->scoreCheck = [](const PeerRef& p) { return scoreCheck(*p); };
    pool->onDeletePeer = [this](const PeerRef& p) { deleted.push_back(p->peerId); };
  }
  ~PeerPoolTest() override {
    // End the disconnection futures: their callbacks hold the pool.
    for (auto& [id, p] : node.peerRecords())
      if (p->disconnectedFut && !p->disconnectedFut.finished()) orvane::complete(p->disconnectedFut);
    p2ptest::drain();
  }
  PeerRef pooled(uint32_t n, int64_t score, PeerType t = PeerType::Incoming) {
    auto p = newPeer(n);
    p->score = score;
    EXPECT_EQ(pool->addPeerNoWait(p, t), PeerStatus::Success);
    return p;
  }
  orvane::Ref<Pool> pool = orvane::makeRef<Pool>();
  std::vector<PeerId> deleted;
};

TEST_F(PeerPoolTest, AcquireOrderAndRelease) {
  EXPECT_THROW(pool->acquireNoWait(bothPeerTypes), PeerPoolError);
  auto a = pooled(1, 300), b = pooled(2, 250), c = pooled(3, 300, PeerType::Outgoing);
  EXPECT_EQ(pool->acquireNoWait(bothPeerTypes), a);
  EXPECT_EQ(pool->acquireNoWait(bothPeerTypes), c);
  EXPECT_EQ(pool->acquireNoWait(bothPeerTypes), b);
  try {
    pool->acquireNoWait(bothPeerTypes);
    ADD_FAILURE() << "acquired a fourth peer";
  } catch (const PeerPoolError& e) {
    EXPECT_EQ(e.message(), "Not enough peers in pool");
  }
  // Released after a drop to 250: behind the older 250 peer.
  pool->release(b);
  updateScore(*a, -50);
  pool->release(a);
  EXPECT_EQ(pool->acquireNoWait(bothPeerTypes), b);
  EXPECT_EQ(pool->acquireNoWait(bothPeerTypes), a);
  // Equal scores: the higher throughput first.
  pool->release(a);
  pool->release(b);
  a->netThroughput.average = 10;
  auto d = pooled(4, 250);
  EXPECT_EQ(pool->acquireNoWait(bothPeerTypes), a);
  EXPECT_THROW(pool->acquireNoWait({false, true}), PeerPoolError);  // c is still out
  pool->release(c);
  EXPECT_EQ(pool->acquireNoWait({false, true}), c);
  pool->release(a);
  pool->release(a);  // a second hand-back is harmless
  EXPECT_EQ(pool->lenAvailable(bothPeerTypes), 3);
  EXPECT_EQ(pool->acqOutPeersCount, 1);
  EXPECT_EQ(pool->sorted.size(), 3u);
}

TEST_F(PeerPoolTest, ScoreDropAndDisconnection) {
  auto a = pooled(1, 300), b = pooled(2, 300);
  // Handed back below 0: removed, counters down, slot free for reuse.
  ASSERT_EQ(pool->acquireNoWait(bothPeerTypes), a);
  a->score = -50;
  pool->release(a);
  EXPECT_FALSE(pool->hasPeer(a->peerId));
  EXPECT_EQ(pool->curIncPeersCount, 1);
  EXPECT_EQ(pool->acqIncPeersCount, 0);
  EXPECT_EQ(pool->empties, std::vector<int64_t>{0});
  EXPECT_EQ(deleted, std::vector<PeerId>{a->peerId});

  // The last connection of an acquired peer closes: kept until released.
  ASSERT_EQ(pool->acquireNoWait(bothPeerTypes), b);
  orvane::complete(b->disconnectedFut);
  p2ptest::drain();
  EXPECT_TRUE(pool->hasPeer(b->peerId));
  b->score = 900;
  pool->release(b);
  EXPECT_FALSE(pool->hasPeer(b->peerId));
  EXPECT_EQ(pool->len(), 0);

  // A free peer whose connection ends leaves at once; its slot is reused.
  auto c = pooled(3, 300);
  orvane::complete(c->disconnectedFut);
  p2ptest::drain();
  EXPECT_EQ(pool->len(), 0);
  pooled(4, 300);
  EXPECT_EQ(pool->storage.size(), 2u);
  EXPECT_EQ(pool->empties.size(), 1u);
  EXPECT_EQ(deleted.size(), 3u);
}

TEST_F(PeerPoolTest, AddErrors) {
  auto a = pooled(1, 300);
  EXPECT_EQ(pool->addPeerNoWait(a, PeerType::Incoming), PeerStatus::DuplicateError);
  auto low = newPeer(2);
  low->score = -1;
  EXPECT_EQ(pool->addPeerNoWait(low, PeerType::Incoming), PeerStatus::LowScoreError);
  auto dead = newPeer(3);
  orvane::complete(getFuture(*dead));
  EXPECT_EQ(pool->addPeerNoWait(dead, PeerType::Incoming), PeerStatus::DeadPeerError);
  pool->maxOutPeersCount = 0;
  EXPECT_EQ(pool->addPeerNoWait(newPeer(4), PeerType::Outgoing), PeerStatus::NoSpaceError);
  EXPECT_EQ(pool->len(), 1);
  EXPECT_EQ(pool->lenCurrent(bothPeerTypes), 1);
}

}  // namespace
}  // namespace rrtest
