// The connection manager's limits and slots, its muxer store and peer
// readiness, on in-memory connection pairs and the test clock.

#include <gtest/gtest.h>

#include <vector>

#include "peer_fixture.hpp"
#include "zeze2r/stream/bridgestream.hpp"
#include "zeze2r/switch/connmanager.hpp"

using namespace p2ptest;

namespace {

// Exercises ConnManager on in-memory connection pairs, from slot counting through storing muxers,
// events, readiness and trimming to closing. PlainMuxer is little more than a holder for a
// connection, and muxerOf makes one with the wanted peer and direction. The tests act mostly by
// storing muxers and closing connections, and the manager reacts on later turns of the loop, so
// they drain or poll before they check. Where time matters, a TestClock is set up before the waits
// or stores it should govern and is then moved by hand.
struct PlainMuxer : Muxer {
  static MuxerRef create(ConnectionRef c) {
    orvane::Ref<PlainMuxer> m(new PlainMuxer());
    m->connection = std::move(c);
    return MuxerRef(m.get());
  }
};

class ConnManagerTest : public P2pTest {
 protected:
  // Both ends of the pairs are kept so that TearDown can close them, including those a test has
  // closed already.
  std::vector<ConnectionRef> opened;
  // A muxer over one end of a fresh in-memory pair, of that peer and direction.
  MuxerRef muxerOf(const PeerId& peer, Direction dir) {
    // The far end gets the opposite direction, as on a real connection.
    auto pair = bridgedConnections(dir, dir == Direction::In ? Direction::Out : Direction::In);
    // Only the end that the muxer holds carries the peer id.
    pair.first->peerId = peer;
    opened.push_back(pair.first);
    opened.push_back(pair.second);
    return PlainMuxer::create(pair.first);
  }
  void TearDown() override {
    for (auto& c : opened) await(c->close());
    P2pTest::TearDown();
  }
};

}  // namespace

TEST_F(ConnManagerTest, LimitsChooseTheSemaphores) {
  // in and out are the free slots expected at the start; shared tells whether both directions draw
  // on one semaphore.
  struct Case {
    const char* name;
    std::optional<ConnectionLimits> limits;
    std::optional<WatermarkPolicy> watermark;
    int64_t in, out;
    bool shared;
  };
  // Separate limits apply only when both directions have one. With {7, 4, -1} the outgoing limit
  // is missing, so 4 is ignored and both directions share 7. Without limits a shared 50 applies,
  // unless a watermark policy is given, which lifts the slot limit.
  const Case cases[] = {
      {"in and out", ConnectionLimits{-1, 10, 5}, std::nullopt, 10, 5, false},
      {"total", ConnectionLimits::maxTotal(3), std::nullopt, 3, 3, true},
      {"only in: the total", ConnectionLimits{7, 4, -1}, std::nullopt, 7, 7, true},
      {"none", std::nullopt, std::nullopt, 50, 50, true},
      {"watermark only", std::nullopt, WatermarkPolicy{1, 2, {}, {}}, kUnlimitedSlots, kUnlimitedSlots, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ConnManager::create(0, c.limits, c.watermark);
    // A per-peer limit of 0 is replaced by 2.
    EXPECT_EQ(m->maxConnsPerPeer, 2);
    EXPECT_EQ(m->availableSlots(Direction::In), c.in);
    EXPECT_EQ(m->availableSlots(Direction::Out), c.out);
    // The first operand guards the case without semaphores, where two null references would
    // compare equal and look shared.
    EXPECT_EQ(m->semaphore(Direction::In) && m->semaphore(Direction::In) == m->semaphore(Direction::Out), c.shared);
    auto slot = m->tryGetIncomingSlot();
    ASSERT_TRUE(slot);
    // An incoming slot lowers the outgoing count only when they share: 3 becomes 2 for the total,
    // while 10 and 5 leaves 5.
    EXPECT_EQ(m->availableSlots(Direction::Out), c.shared ? c.out - 1 : c.out);
    release(*slot);
    EXPECT_EQ(m->availableSlots(Direction::In), c.in);
  }
  // The death check runs its statement in a child process, so the abort does not end this one.
  EXPECT_DEATH(ConnectionLimits::maxTotal(0), "maxConnections must be > 0");
}

TEST_F(ConnManagerTest, SlotsRunOutAndForcedDialsQueue) {
  auto m = ConnManager::create(2, ConnectionLimits::maxTotal(3));
  // Two incoming slots and one outgoing use up the total of 3.
  auto in1 = m->tryGetIncomingSlot(), in2 = m->tryGetIncomingSlot();
  ASSERT_TRUE(in1 && in2);
  ConnectionSlot out = m->getOutgoingSlot();
  // At the limit an incoming request gets an empty result, while an outgoing one throws.
  EXPECT_FALSE(m->tryGetIncomingSlot());
  try {
    (void)m->getOutgoingSlot();
    ADD_FAILURE() << "no error";
  } catch (const TooManyConnectionsError& e) {
    EXPECT_STREQ(e.message().c_str(), "Total outgoing connections limit reached");
  }
  ConnectionSlot forced = m->getOutgoingSlot(true);  // over the limit for a while
  EXPECT_EQ(forced.direction, Direction::Out);
  release(out);  // satisfies the forced request: nothing becomes free
  drain();
  // Two incoming slots and the forced one are still held, which is again 3 of 3.
  EXPECT_EQ(m->availableSlots(Direction::In), 0);
  release(forced);
  EXPECT_EQ(m->availableSlots(Direction::In), 1);
  release(*in1);
  release(*in2);
  EXPECT_EQ(m->availableSlots(Direction::In), 3);
  // The slot was given back above; a second release would raise the count past its limit, so it
  // aborts.
  EXPECT_DEATH(release(*in1), "semaphore released without acquire");
}

TEST_F(ConnManagerTest, ATrackedSlotIsGivenBackWhenItsConnectionCloses) {
  auto m = ConnManager::create(2, ConnectionLimits{-1, 1, 1});
  MuxerRef mux = muxerOf(newPeer(), Direction::Out);
  // The returned monitor may be dropped: it keeps watching the connection and holds the slot until
  // that closes.
  m->trackMuxer(m->getOutgoingSlot(), mux);
  drain();
  EXPECT_EQ(m->availableSlots(Direction::Out), 0);
  await(mux->connection->close());
  // The monitor notices the close on a later turn of the loop, so the count is polled.
  httptest::loopUntil([&] { return m->availableSlots(Direction::Out) == 1; }, 5000);
  EXPECT_EQ(m->availableSlots(Direction::Out), 1);
  // Cancelling a monitor gives its slot back too.
  MuxerRef other = muxerOf(newPeer(), Direction::Out);
  auto monitor = m->trackMuxer(m->getOutgoingSlot(), other);
  EXPECT_EQ(m->availableSlots(Direction::Out), 0);
  // The connection stays open here; ending the monitor is enough to free the slot.
  await(orvane::cancelAndWait(monitor));
  EXPECT_EQ(m->availableSlots(Direction::Out), 1);
}

TEST_F(ConnManagerTest, TheStoreKeepsOrderAndPrefersOutgoing) {
  auto m = ConnManager::create(3);
  const PeerId p = newPeer(), q = newPeer();
  MuxerRef in1 = muxerOf(p, Direction::In), in2 = muxerOf(p, Direction::In), out = muxerOf(p, Direction::Out);
  await(m->storeMuxer(in1));
  // A refused duplicate must leave the count alone, which the total of 3 below confirms.
  EXPECT_EQ(outcome(m->storeMuxer(in1)), "LPError: muxer already stored");
  await(m->storeMuxer(in2));
  // Among connections of the same direction the one stored first is chosen.
  EXPECT_EQ(m->selectMuxer(p), in1);
  await(m->storeMuxer(out));
  // An outgoing connection wins over older incoming ones.
  EXPECT_EQ(m->selectMuxer(p), out);
  EXPECT_EQ(m->connCount(p), 3);
  EXPECT_EQ(m->connectedPeers(Direction::Out), std::vector<PeerId>{p});
  // A closed connection leaves the store; the rest keep their order.
  await(in2->connection->close());
  // Removal follows the close on a later turn of the loop.
  httptest::loopUntil([&] { return m->connCount(p) == 2; }, 5000);
  EXPECT_EQ(m->getConnections()[p], (std::vector<MuxerRef>{in1, out}));
  EXPECT_FALSE(m->contains(in2));
  // An unknown peer gives a null reference, not an error.
  EXPECT_EQ(m->selectMuxer(q), MuxerRef());
  await(in1->connection->close());
  await(out->connection->close());
  httptest::loopUntil([&] { return !m->contains(p); }, 5000);
  EXPECT_FALSE(m->contains(p));
  EXPECT_TRUE(m->connectedPeers().empty());
  await(m->close());
}

TEST_F(ConnManagerTest, WaitersShareOneReadyEvent) {
  auto m = ConnManager::create();
  const PeerId p = newPeer();
  // ZeroDuration means no limit at all, not a limit that has already passed.
  auto w1 = m->waitForPeerReady(p, orvane::seconds(5)), w2 = m->waitForPeerReady(p, orvane::ZeroDuration);
  drain();
  EXPECT_TRUE(m->hasReadyEvent(p));
  EXPECT_EQ(m->getReadyEvent(p), m->getReadyEvent(p));  // the one event both wait on
  EXPECT_EQ(m->readyWaiterCount(p), 2);
  EXPECT_FALSE(m->isReady(p));
  m->notifyPeerReady(p);
  EXPECT_TRUE(await(w1));
  EXPECT_TRUE(await(w2));
  EXPECT_TRUE(m->isReady(p));
  // The event goes once the peer is ready; readiness itself is kept apart, so later calls return
  // at once without it.
  EXPECT_FALSE(m->hasReadyEvent(p));
  EXPECT_EQ(m->readyWaiterCount(p), 0);
  EXPECT_TRUE(await(m->waitForPeerReady(p, orvane::seconds(1))));  // already ready: at once
  await(m->close());
  // After close() even a peer that was ready gives false.
  EXPECT_FALSE(await(m->waitForPeerReady(p, orvane::seconds(1))));
}

TEST_F(ConnManagerTest, WaitsEndFalseOnTimeoutOrDeparture) {
  auto m = ConnManager::create();
  const PeerId p = newPeer(), q = newPeer();
  {
    // Has to exist before the waits begin, so that their deadlines use it. The block returns the
    // rest of the test to real time.
    TestClock clock;
    auto w1 = m->waitForPeerReady(p, orvane::seconds(5)), w2 = m->waitForPeerReady(p, orvane::seconds(5));
    drain();
    // Moving exactly to the limit is enough to end the waits.
    clock.advance(orvane::seconds(5));
    EXPECT_FALSE(await(w1));
    EXPECT_FALSE(await(w2));
    EXPECT_FALSE(m->hasReadyEvent(p));  // nobody waits: the pending event went
    EXPECT_EQ(m->readyWaiterCount(p), 0);
  }
  // Without a limit the wait lasts until the peer departs.
  auto w = m->waitForPeerReady(q, orvane::ZeroDuration);
  drain();
  EXPECT_FALSE(w.finished());
  // Departure ends the wait with false, not with an error or a cancellation.
  m->clearPeerReadyState(q);
  EXPECT_FALSE(await(w));
  EXPECT_EQ(m->readyWaiterCount(q), 0);
  // A cancelled waiter leaves the count balanced.
  auto c = m->waitForPeerReady(q, orvane::ZeroDuration);
  drain();
  EXPECT_EQ(m->readyWaiterCount(q), 1);
  await(orvane::cancelAndWait(c));
  // If cancellation skipped the decrement, the pending event would never be seen as unused and
  // would stay.
  EXPECT_EQ(m->readyWaiterCount(q), 0);
  EXPECT_FALSE(m->hasReadyEvent(q));
  EXPECT_FALSE(m->hasReadyEvent(p));
}

namespace {

// Records "<kind> <tag>" for every event the handler sees.
struct EventLog {
  std::vector<std::string> lines;
  // The handlers capture this, so the log must stay in place while events can still fire. They
  // never suspend, so the order of the lines is the order of the calls.
  PeerEventHandler peer(std::string tag) {
    return makePeerEventHandler([this, tag](const PeerId&, const PeerEvent& e) -> Future<void> {
      lines.push_back(toString(e) + " " + tag);
      co_return;
    });
  }
  ConnEventHandler conn(std::string tag) {
    return makeConnEventHandler([this, tag](const PeerId&, const ConnEvent& e) -> Future<void> {
      lines.push_back(toString(e) + " " + tag);
      co_return;
    });
  }
};

}  // namespace

TEST_F(ConnManagerTest, EventsOfAPeerComeInOrder) {
  auto m = ConnManager::create();
  // Attached so that the connected set and the clean-up queue can be checked along with the
  // events.
  m->peerStore = PeerStore::create(5);
  EventLog log;
  auto c1 = log.conn("c1"), c2 = log.conn("c2");
  m->addConnEventHandler(c1, ConnEventKind::Connected);
  m->addConnEventHandler(c2, ConnEventKind::Connected);
  m->addConnEventHandler(c1, ConnEventKind::Connected);  // already there: runs once, keeps its place
  m->addConnEventHandler(c1, ConnEventKind::Disconnected);
  for (auto kind : {PeerEventKind::Joined, PeerEventKind::Left}) m->addPeerEventHandler(log.peer("p"), kind);
  const PeerId p = newPeer();
  // The first connection is outgoing, which is why Joined reports the peer as reached by us, with
  // initiator true.
  MuxerRef first = muxerOf(p, Direction::Out), second = muxerOf(p, Direction::In);
  await(m->storeMuxer(first));
  await(m->storeMuxer(second));
  drain();
  EXPECT_TRUE(m->isReady(p));
  EXPECT_TRUE(m->peerStore->book<AddressBook>().connectedPeers.contains(p));
  await(first->connection->close());
  httptest::loopUntil([&] { return m->connCount(p) == 1; }, 5000);
  await(second->connection->close());
  // Eight lines are due: five for the two connections and three for their ends.
  httptest::loopUntil([&] { return !m->contains(p) && log.lines.size() == 8; }, 5000);
  drain();
  // Joined comes with the first connection only, after its Connected events, and Left with the
  // last one, before its Disconnected. c2 is not registered for Disconnected and so is missing
  // there.
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"(kind: Connected, incoming: false) c1", "(kind: Connected, incoming: false) c2",
                                      "(kind: Joined, initiator: true) p", "(kind: Connected, incoming: true) c1",
                                      "(kind: Connected, incoming: true) c2", "(kind: Disconnected) c1",
                                      "(kind: Left) p", "(kind: Disconnected) c1"}));
  EXPECT_FALSE(m->isReady(p));
  EXPECT_FALSE(m->peerStore->book<AddressBook>().connectedPeers.contains(p));
  // The departed peer is queued for cleaning exactly once.
  EXPECT_EQ(m->peerStore->toClean, std::deque<PeerId>{p});
}

TEST_F(ConnManagerTest, MetricsCountConnectionsPeersAndTrims) {
  const ConnManagerMetrics& mt = connManagerMetrics();
  auto opened = [&](const char* d) { return valueOf(mt.connectionsOpened, {d}); };
  auto closedCount = [&](const char* d) { return valueOf(mt.connectionsClosed, {d}); };
  // The counters may already hold counts from earlier tests, so they are compared as differences.
  // The peers value goes up and down and is compared directly.
  const double outBefore = opened("out"), inBefore = opened("in"), closedBefore = closedCount("in");
  auto m = ConnManager::create();
  const PeerId p = newPeer();
  MuxerRef first = muxerOf(p, Direction::Out), second = muxerOf(p, Direction::In);
  await(m->storeMuxer(first));
  await(m->storeMuxer(second));
  EXPECT_EQ(valueOf(mt.peers, {}), 1);  // one peer, two connections
  EXPECT_EQ(opened("out"), outBefore + 1);
  EXPECT_EQ(opened("in"), inBefore + 1);
  await(second->connection->close());
  httptest::loopUntil([&] { return m->connCount(p) == 1; }, 5000);
  EXPECT_EQ(closedCount("in"), closedBefore + 1);
  await(first->connection->close());
  httptest::loopUntil([&] { return !m->contains(p) && valueOf(mt.peers, {}) == 0; }, 5000);
  EXPECT_EQ(valueOf(mt.peers, {}), 0);
  // Decaying tags count in the score as stored.
  m->tagPeerDecaying(p, "relay", DecayingTagValue{25, orvane::seconds(1), orvane::Moment::now(), nullptr});
  m->tagPeer(p, "keep", 5);
  // The peer has no connection left, so no outbound bonus enters: 25 + 5 = 30.
  EXPECT_EQ(m->peerScore(p), 30);
  await(m->close());
}

TEST_F(ConnManagerTest, TriggersRunOverASnapshotAndReportFailures) {
  auto m = ConnManager::create();
  EventLog log;
  const PeerId p = newPeer();
  // Made outside the adder so that its log entry is the same handler each time it is added.
  auto late = log.peer("late");
  auto adder = makePeerEventHandler([&](const PeerId&, const PeerEvent&) -> Future<void> {
    m->addPeerEventHandler(late, PeerEventKind::Left);  // joins the next trigger, not this one
    co_return;
  });
  auto failing = makePeerEventHandler([](const PeerId&, const PeerEvent&) -> Future<void> {
    throw LPError("handler broke");
    // Never reached, but it makes the lambda a coroutine, so the error is stored in the returned
    // future instead of leaving the call.
    co_return;
  });
  Future<void> sleeping;
  auto cancelled = makePeerEventHandler([&](const PeerId&, const PeerEvent&) -> Future<void> {
    // The test keeps the very future the trigger waits on, so it can see whether cancelling the
    // trigger reaches it.
    sleeping = orvane::sleepAsync(orvane::hours(1));
    return sleeping;
  });
  m->addPeerEventHandler(adder, PeerEventKind::Left);
  m->addPeerEventHandler(failing, PeerEventKind::Left);
  m->addPeerEventHandler(log.peer("first"), PeerEventKind::Left);
  auto t = m->triggerPeerEvents(p, PeerEvent{PeerEventKind::Left, false});
  // The failing handler stops neither the trigger nor the handler registered after it.
  EXPECT_EQ(outcome(t), "ok");
  EXPECT_EQ(log.lines, std::vector<std::string>{"(kind: Left) first"});
  m->removePeerEventHandler(adder, PeerEventKind::Left);
  log.lines.clear();
  await(m->triggerPeerEvents(p, PeerEvent{PeerEventKind::Left, false}));
  // The handler added during the first trigger now runs, after those registered earlier.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"(kind: Left) first", "(kind: Left) late"}));
  // Cancelling a trigger ends its wait only.
  m->addPeerEventHandler(cancelled, PeerEventKind::Joined);
  auto waiting = m->triggerPeerEvents(p, PeerEvent{PeerEventKind::Joined, true});
  drain();
  await(orvane::cancelAndWait(waiting));
  EXPECT_TRUE(waiting.cancelled());
  EXPECT_FALSE(sleeping.finished());  // the handler itself goes on
  // Ends the hour-long sleep, which would otherwise stay pending after the test.
  await(orvane::cancelAndWait(sleeping));
  await(m->triggerConnEvent(p, ConnEvent{ConnEventKind::Connected, true}));  // no handlers: at once
}

TEST_F(ConnManagerTest, ThePerPeerLimitAdmitsOneExpectedConnection) {
  auto m = ConnManager::create(2);
  const PeerId p = newPeer();
  await(m->storeMuxer(muxerOf(p, Direction::In)));
  await(m->storeMuxer(muxerOf(p, Direction::In)));
  EXPECT_EQ(outcome(m->storeMuxer(muxerOf(p, Direction::In))),
            "TooManyConnectionsError: Per peer connections limit reached");
  // An expectation for this peer and direction lets one connection in over the limit of 2.
  auto expectIn = m->expectConnection(p, Direction::In);
  auto expectOut = m->expectConnection(p, Direction::Out);  // the other direction is its own entry
  EXPECT_EQ(outcome(m->expectConnection(p, Direction::In)),
            "AlreadyExpectingConnectionError: Already expecting an incoming connection from that peer: " + shortLog(p));
  MuxerRef third = muxerOf(p, Direction::In);
  // The third connection goes to whoever expects it and is stored as well, so the count becomes 3.
  await(m->storeMuxer(third));
  EXPECT_EQ(await(expectIn), third);
  EXPECT_EQ(m->connCount(p), 3);
  // The expectation is used up, so the limit applies again.
  EXPECT_EQ(outcome(m->storeMuxer(muxerOf(p, Direction::In))),
            "TooManyConnectionsError: Per peer connections limit reached");
  // The limit is checked before the duplicate: at the limit a stored muxer is reported as one too
  // many, below it as already stored.
  EXPECT_EQ(outcome(m->storeMuxer(third)), "TooManyConnectionsError: Per peer connections limit reached");
  await(orvane::cancelAndWait(expectOut));
  // Both expectations are gone: each direction may be expected again.
  for (Direction dir : {Direction::In, Direction::Out}) {
    auto again = m->expectConnection(p, dir);
    drain();
    // A leftover entry would have made this call fail at once.
    EXPECT_FALSE(again.finished());
    await(orvane::cancelAndWait(again));
  }
}

TEST_F(ConnManagerTest, StoringRefusesBadMuxers) {
  auto m = ConnManager::create();
  const PeerId p = newPeer();
  EXPECT_EQ(outcome(m->storeMuxer(MuxerRef())), "LPError: muxer cannot be nil");
  EXPECT_EQ(outcome(m->storeMuxer(PlainMuxer::create(ConnectionRef()))), "LPError: muxer's connection cannot be nil");
  MuxerRef closed = muxerOf(p, Direction::In);
  // The connection is closed before it is stored, so no close is left for the manager to notice;
  // it must refuse the muxer up front.
  await(closed->connection->close());
  EXPECT_EQ(outcome(m->storeMuxer(closed)), "LPError: Connection closed or EOF");
  MuxerRef once = muxerOf(p, Direction::In);
  await(m->storeMuxer(once));
  EXPECT_EQ(outcome(m->storeMuxer(once)), "LPError: muxer already stored");
  EXPECT_EQ(m->connCount(p), 1);
  // A peer without connections gives a null stream, not an error.
  EXPECT_EQ(await(m->getStream(newPeer())), ConnectionRef());
}

TEST_F(ConnManagerTest, DroppingAPeerFiresLeftOnce) {
  auto m = ConnManager::create();
  EventLog log;
  m->addPeerEventHandler(log.peer("p"), PeerEventKind::Left);
  m->addConnEventHandler(log.conn("c"), ConnEventKind::Disconnected);
  const PeerId p = newPeer();
  await(m->storeMuxer(muxerOf(p, Direction::In)));
  await(m->storeMuxer(muxerOf(p, Direction::Out)));
  // The peer is gone from the store when this returns, though the close monitors may still have to
  // run.
  await(m->dropPeer(p));
  EXPECT_FALSE(m->contains(p));
  await(m->dropPeer(p));  // no muxers: nothing happens
  // Waits for those monitors; without it their Disconnected lines could be missing below.
  await(m->drainOnCloseTasks());
  drain();
  // Left from the drop, then each close monitor's Disconnected; no second Left.
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"(kind: Left) p", "(kind: Disconnected) c", "(kind: Disconnected) c"}));
}

TEST_F(ConnManagerTest, TrimmingDropsTheLowestScoredPeersPastTheirGrace) {
  // Low and high water are both 3, with a grace of 10 seconds and a silence of 60. An outgoing
  // connection adds 100 to the score.
  auto m = ConnManager::create(2, std::nullopt, WatermarkPolicy{3, 3, orvane::seconds(10), orvane::seconds(60)},
                               PeerScoring{100, orvane::seconds(60)});
  {
    TestClock clock;
    std::vector<PeerId> peers;
    for (int i = 0; i < 4; ++i) peers.push_back(newPeer());
    // 0 inbound, 1 outbound (bonus), 2 inbound protected, 3 inbound, all old enough.
    await(m->storeMuxer(muxerOf(peers[0], Direction::In)));
    await(m->storeMuxer(muxerOf(peers[1], Direction::Out)));
    await(m->storeMuxer(muxerOf(peers[2], Direction::In)));
    m->protect(peers[2], "keep");
    // The first three peers are now exactly as old as the grace period, which is enough to lose
    // its cover.
    clock.advance(orvane::seconds(10));
    // Read before the fourth peer is stored, because that is what starts the trim.
    const double trims = valueOf(connManagerMetrics().trimTotal, {}),
                 pruned = valueOf(connManagerMetrics().prunedPeersTotal, {});
    await(m->storeMuxer(muxerOf(peers[3], Direction::In)));  // a fourth peer: above the high water
    drain();
    // Peer 3 is within its grace period; of the others peer 0 scores lowest.
    ASSERT_TRUE(m->runningTrim());
    // One peer has to go to get from 4 to 3. The outgoing one has its bonus and the protected one
    // is exempt, which leaves peer 0.
    await(*m->runningTrim());
    EXPECT_EQ(valueOf(connManagerMetrics().trimTotal, {}), trims + 1);
    EXPECT_EQ(valueOf(connManagerMetrics().prunedPeersTotal, {}), pruned + 1);
    EXPECT_EQ(m->connectedPeers().size(), 3u);
    EXPECT_FALSE(m->contains(peers[0]));
    EXPECT_TRUE(m->contains(peers[1]) && m->contains(peers[2]) && m->contains(peers[3]));
    // Within the silence period no second trim starts.
    const PeerId late = newPeer();
    clock.advance(orvane::seconds(1));
    await(m->storeMuxer(muxerOf(late, Direction::In)));
    drain();
    // Four peers are again above the mark, but just 1 of the 60 seconds has passed, so the stored
    // trim is still the finished first one.
    EXPECT_TRUE(m->runningTrim()->finished());
    EXPECT_EQ(m->connectedPeers().size(), 4u);
    // Now 61 seconds after the first trim, which ends the silence, and late is 60 seconds old,
    // well past its grace.
    clock.advance(orvane::seconds(60));
    // No new connection arrives to start a trim, so it is asked for directly.
    m->triggerTrim();
    await(*m->runningTrim());
    // Peers 3 and late tie on score: the older connection goes first, down to the low water.
    EXPECT_EQ(m->connectedPeers().size(), 3u);
    EXPECT_FALSE(m->contains(peers[3]));
    EXPECT_TRUE(m->contains(peers[1]) && m->contains(peers[2]) && m->contains(late));
  }
  await(m->close());  // off the test clock: the closings run in real time
}

TEST_F(ConnManagerTest, ClosingEndsWaitsExpectationsAndPeers) {
  auto m = ConnManager::create(1);
  EventLog log;
  m->addPeerEventHandler(log.peer("p"), PeerEventKind::Left);
  const PeerId p = newPeer(), q = newPeer();
  // Fills the limit of 1, so the expectation below stays open until the manager closes.
  await(m->storeMuxer(muxerOf(p, Direction::In)));
  auto waiter = m->waitForPeerReady(q, orvane::ZeroDuration);
  auto expected = m->expectConnection(p, Direction::In);
  auto slot = m->getOutgoingSlot();
  // Watches the far end of the pair just made, so the slot stays taken until close() ends the
  // monitor.
  m->trackConnection(slot, opened.back());
  drain();
  await(m->close());
  EXPECT_FALSE(await(waiter));
  // A pending expectation is cancelled, whereas the readiness wait above ends normally with false.
  EXPECT_TRUE(expected.cancelled());
  EXPECT_TRUE(m->connectedPeers().empty());
  EXPECT_EQ(log.lines, std::vector<std::string>{"(kind: Left) p"});
  EXPECT_EQ(m->availableSlots(Direction::Out), 50);  // the cancelled monitor gave its slot back
  EXPECT_FALSE(await(m->waitForPeerReady(p, orvane::seconds(1))));
}
