// Peer scores on the test clock: each term at its thresholds with the
// arithmetic worked out by hand, decay, retention after disconnection, the
// score events and the disconnection of bad peers, and the scoring
// heartbeat.
#include <gtest/gtest.h>

#include "orvane/loop.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/scoring.hpp"
#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"
#include "zeze2r/stream/bufferstream.hpp"
#include "zeze2r/stream_fixture.hpp"

using namespace zeze2r;
using namespace zeze2r::pubsub;
using orvane::Duration;
using orvane::Moment;
using p2ptest::await;

namespace {

// The router scoring serves: a table of peers, a set of subscribed topics
// and a disconnect that is recorded (and fails when told to).
class PeerScore : public p2ptest::StreamTest, public ScoringPeers {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    orvane::detail::setTestClockForTesting(true);
    g.parameters.retainScore = orvane::seconds(10);
  }
  PubSubPeerRef findPeer(const PeerId& id) const override {
    auto it = peers.find(id);
    return it == peers.end() ? PubSubPeerRef() : it->second;
  }
  size_t peerCount() const override { return peers.size(); }
  bool isSubscribed(const std::string& t) const override { return subscribed.count(t) != 0; }
  orvane::Future<void> disconnect(const PeerId& id) override {
    disconnected.push_back(id);
    auto f = orvane::newFuture<void>();
    if (failDisconnect) orvane::fail(f, std::make_exception_ptr(results::ValueError("switch says no")));
    else orvane::complete(f);
    return f;
  }
  void TearDown() override {
    for (auto& f : g.pendingTasks) await(f);
    g.pendingTasks.clear();
    for (auto& [id, p] : peers)
      if (p->sendStream) await(p->sendStream->close());
    peers.clear();
    orvane::detail::setTestClockForTesting(false);
    StreamTest::TearDown();
  }

  PubSubPeerRef addPeer(uint8_t n, std::optional<MultiAddress> address = std::nullopt) {
    auto p = orvane::makeRef<PubSubPeer>(pubsubtest::peerOf(pubsubtest::fixedKey(n)));
    p->sendStream = BufferStream::create(Direction::Out);
    p->address = std::move(address);
    peers[p->peerId] = p;
    restorePeerStats(g, p);  // what the router does for every new peer object
    return p;
  }
  TopicInfo& info(const PubSubPeerRef& p, const std::string& topic) {
    TopicInfo* out = nullptr;
    withPeerStats(g, p->peerId, [&](PeerStats& s) { out = &s.topicInfos[topic]; });
    return *out;
  }
  double scoreAfterPass(const PubSubPeerRef& p) {
    updateScores(g);
    return p->score;
  }

  ScoringState g{*this};
  std::unordered_map<PeerId, PubSubPeerRef> peers;
  std::set<std::string> subscribed;
  std::vector<PeerId> disconnected;
  bool failDisconnect = false;
};

MultiAddress addr(const char* text) { return MultiAddress::init(std::string_view(text)).value(); }

}  // namespace

TEST_F(PeerScore, TopicTermsAtTheirThresholds) {
  // Topic weight 0.5, the other topic parameters at their defaults:
  // P1 0.01 per second in mesh up to 10 s, P2 weight 1, P3 (threshold 1,
  // weight -1, after 10 s), P3b weight -1, P4 weight -1 on the square.
  struct Case {
    const char* name;
    std::function<void(TopicInfo&, Moment now)> set;
    double expected;
  };
  const Case cases[] = {
      {"3 s in mesh: 3 x 0.01",
       [](TopicInfo& i, Moment now) {
         i.inMesh = true;
         i.graftTime = now - orvane::seconds(3);
       },
       0.5 * 0.03},
      {"activation exactly: P1 capped, no P3",
       [](TopicInfo& i, Moment now) {
         i.inMesh = true;
         i.graftTime = now - orvane::seconds(10);
       },
       0.5 * 0.1},
      {"1 ns past activation: P3 = (1 - 0)^2 x -1",
       [](TopicInfo& i, Moment now) {
         i.inMesh = true;
         i.graftTime = now - orvane::seconds(10) - orvane::nanoseconds(1);
       },
       0.5 * (0.1 - 1)},
      {"deliveries at the threshold: no P3",
       [](TopicInfo& i, Moment now) {
         i.inMesh = true;
         i.graftTime = now - orvane::seconds(100);
         i.meshMessageDeliveries = 1;
       },
       0.5 * 0.1},
      {"P2: 4 first deliveries", [](TopicInfo& i, Moment) { i.firstMessageDeliveries = 4; }, 0.5 * 4},
      {"P3b: failure penalty 2", [](TopicInfo& i, Moment) { i.meshFailurePenalty = 2; }, 0.5 * -2},
      {"P4: 3 invalid, squared", [](TopicInfo& i, Moment) { i.invalidMessageDeliveries = 3; }, 0.5 * -9},
      {"out of mesh: active flag dropped, no P3", [](TopicInfo& i, Moment) { i.meshMessageDeliveriesActive = true; },
       0},
  };
  uint8_t n = 1;
  for (const auto& c : cases) {
    g.topicParams.clear();
    TopicParams tp;
    tp.topicWeight = 0.5;
    g.topicParams["t"] = tp;
    auto p = addPeer(n++);
    c.set(info(p, "t"), Moment::now());
    EXPECT_DOUBLE_EQ(scoreAfterPass(p), c.expected) << c.name;
    peers.erase(p->peerId);
    await(p->sendStream->close());
  }
  auto p = addPeer(50);
  info(p, "t").meshMessageDeliveriesActive = true;
  updateScores(g);
  EXPECT_FALSE(info(p, "t").meshMessageDeliveriesActive);
}

TEST_F(PeerScore, DecayAndZeroWeightTopics) {
  TopicParams off;  // weight 0: nothing scored, counters still decay
  g.topicParams["off"] = off;
  TopicParams on;
  on.topicWeight = 1;
  g.topicParams["on"] = on;
  auto p = addPeer(1);
  auto& i = info(p, "off");
  i.inMesh = true;
  i.graftTime = Moment::now() - orvane::seconds(100);
  i.firstMessageDeliveries = 4;
  i.meshMessageDeliveries = 0.02;  // 0.01 after decay: equal to decayToZero, kept
  i.meshFailurePenalty = 0.019;    // 0.0095: below, zeroed
  i.invalidMessageDeliveries = 8;
  EXPECT_DOUBLE_EQ(scoreAfterPass(p), 0.0);
  const auto& after = info(p, "off");
  EXPECT_EQ(after.meshTime, Duration{});  // not refreshed for a zero-weight topic
  EXPECT_DOUBLE_EQ(after.firstMessageDeliveries, 2);
  EXPECT_DOUBLE_EQ(after.meshMessageDeliveries, 0.01);
  EXPECT_DOUBLE_EQ(after.meshFailurePenalty, 0);
  EXPECT_DOUBLE_EQ(after.invalidMessageDeliveries, 4);
  // Every configured topic now has counters for the peer; topics without
  // parameters are left alone.
  info(p, "unconfigured").firstMessageDeliveries = 3;
  updateScores(g);
  EXPECT_EQ(info(p, "on").firstMessageDeliveries, 0);
  EXPECT_EQ(info(p, "unconfigured").firstMessageDeliveries, 3);
}

TEST_F(PeerScore, PeerTermsAndColocation) {
  g.parameters.appSpecificWeight = 2;
  g.parameters.slowPeerPenaltyWeight = -1;
  g.parameters.behaviourPenaltyWeight = -4;
  struct Case {
    const char* name;
    double app, slow, behaviour, expected;
  };
  const Case cases[] = {
      {"app 3 x 2", 3, 0, 0, 6},
      {"slow at the threshold 2: free", 0, 2, 0, 0},
      {"slow 2 above: -2 linear", 0, 4, 0, -2},
      {"behaviour 0.5^2 x -4", 0, 0, 0.5, -1},
  };
  uint8_t n = 1;
  for (const auto& c : cases) {
    auto p = addPeer(n++);
    p->appScore = c.app;
    p->slowPeerPenalty = c.slow;
    p->behaviourPenalty = c.behaviour;
    EXPECT_DOUBLE_EQ(scoreAfterPass(p), c.expected) << c.name;
    peers.erase(p->peerId);
    await(p->sendStream->close());
  }
  // The penalties used are the undecayed ones: 1 at this pass, 0.25 next.
  g.parameters.behaviourPenaltyWeight = -1;
  g.parameters.behaviourPenaltyDecay = 0.5;
  auto b = addPeer(9);
  b->behaviourPenalty = 1;
  EXPECT_DOUBLE_EQ(scoreAfterPass(b), -1);
  EXPECT_DOUBLE_EQ(b->behaviourPenalty, 0.5);
  EXPECT_DOUBLE_EQ(scoreAfterPass(b), -0.25);
  b->behaviourPenalty = 0;
  // Three peers on one address, threshold 1: (3 - 1)^2 = 4 each, weight -1;
  // a peer without an address is never registered. Peers register at
  // their first pass, so that pass sees the address fill up.
  g.parameters.ipColocationFactorWeight = -1;
  auto a = addr("/ip4/10.0.0.1/tcp/1");
  std::vector<PubSubPeerRef> crowd{addPeer(20, a), addPeer(21, a), addPeer(22, a)};
  updateScores(g);
  std::multiset<double> first;
  for (auto& c : crowd) first.insert(c->score);
  EXPECT_EQ(first, (std::multiset<double>{-4, -1, 0}));
  const auto& gauges = scoreMetrics();
  double scoresBefore = pubsubtest::gaugeValue(gauges.scores, {"unknown"});
  double colocationBefore = pubsubtest::gaugeValue(gauges.colocationFactor, {"unknown"});
  updateScores(g);
  for (auto& c : crowd) EXPECT_DOUBLE_EQ(c->score, -4);
  // The gauges hold running sums: this pass added 3 x -4 and 3 x 4.
  EXPECT_DOUBLE_EQ(pubsubtest::gaugeValue(gauges.scores, {"unknown"}) - scoresBefore, -12);
  EXPECT_DOUBLE_EQ(pubsubtest::gaugeValue(gauges.colocationFactor, {"unknown"}) - colocationBefore, 12);
  EXPECT_DOUBLE_EQ(b->score, 0);
  EXPECT_EQ(g.peersInIP.size(), 1u);
  g.parameters.ipColocationFactorThreshold = 3;  // equal to the count: no penalty
  updateScores(g);
  for (auto& c : crowd) EXPECT_DOUBLE_EQ(c->score, 0);
  EXPECT_EQ(byScore(crowd[0], crowd[1]), 0);
  crowd[0]->score = -1;
  EXPECT_EQ(byScore(crowd[0], crowd[1]), -1);
  EXPECT_EQ(byScore(crowd[1], crowd[0]), 1);
}

TEST_F(PeerScore, RetentionAndEviction) {
  g.parameters.appSpecificWeight = 1;
  auto p = addPeer(1);
  p->appScore = -7;
  updateScores(g);
  EXPECT_DOUBLE_EQ(g.peerStats.at(p->peerId).score, -7);
  // Closed: frozen, kept until the first pass after expire (now + 10 s).
  await(p->sendStream->close());
  p->appScore = 100;
  orvane::detail::advanceTestClockForTesting(orvane::seconds(10));
  updateScores(g);
  ASSERT_EQ(g.peerStats.count(p->peerId), 1u);
  EXPECT_DOUBLE_EQ(g.peerStats.at(p->peerId).score, -7);
  // A new peer object for the same id gets the retained values back.
  auto again = orvane::makeRef<PubSubPeer>(p->peerId);
  restorePeerStats(g, again);
  EXPECT_DOUBLE_EQ(again->score, -7);
  EXPECT_DOUBLE_EQ(again->appScore, -7);
  orvane::detail::advanceTestClockForTesting(orvane::nanoseconds(1));
  updateScores(g);
  EXPECT_EQ(g.peerStats.count(p->peerId), 0u);  // the peer object is still in the table
  EXPECT_EQ(peers.count(p->peerId), 1u);
}

TEST_F(PeerScore, DeliveryRewards) {
  auto p = addPeer(1);
  // No parameters for the topic: the defaults are inserted, window 5 ms.
  rewardDelivered(g, *p, "t", true, orvane::milliseconds(5));
  ASSERT_EQ(g.topicParams.count("t"), 1u);
  EXPECT_EQ(g.topicParams.at("t").topicWeight, 0.0);
  // A first delivery without counters is recorded as one mesh delivery.
  EXPECT_EQ(info(p, "t").firstMessageDeliveries, 0);
  EXPECT_EQ(info(p, "t").meshMessageDeliveries, 1);
  rewardDelivered(g, *p, "t", false, orvane::milliseconds(5) + orvane::nanoseconds(1));  // too late
  EXPECT_EQ(info(p, "t").meshMessageDeliveries, 1);
  info(p, "t").inMesh = true;
  info(p, "t").firstMessageDeliveries = 9.5;
  rewardDelivered(g, *p, "t", true, Duration{});
  EXPECT_EQ(info(p, "t").firstMessageDeliveries, 10);  // capped, not 10.5
  EXPECT_EQ(info(p, "t").meshMessageDeliveries, 2);
  info(p, "t").firstMessageDeliveries = 12;  // above a lowered cap
  rewardDelivered(g, *p, "t", true, Duration{});
  EXPECT_EQ(info(p, "t").firstMessageDeliveries, 10);
  double v = 1;
  addCapped(v, 1, std::nan(""));
  EXPECT_EQ(v, 2);
}

// Rewards find a peer's statistics by its object after the first one,
// and only while that entry is the peer id's own: with more peers than the
// table remembers, after any way an entry can go, and after the object's
// id changed, each reward lands on the statistics of the peer's id.
TEST_F(PeerScore, DeliveryRewardsLandOnThePeerIdsStatistics) {
  std::vector<PubSubPeerRef> ps;
  for (uint8_t n = 1; n <= 20; ++n) ps.push_back(addPeer(n));
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < ps.size(); ++i)
      if (round == 0 || i % 3 != 0) {
        info(ps[i], "t").inMesh = true;
        rewardDelivered(g, *ps[i], "t", true, Duration{});
      }
  for (size_t i = 0; i < ps.size(); ++i) EXPECT_EQ(info(ps[i], "t").firstMessageDeliveries, i % 3 == 0 ? 1 : 3) << i;

  struct Case {
    const char* name;
    std::function<void(const PubSubPeerRef&)> drop;
  };
  const Case cases[] = {
      {"erased by id", [&](const PubSubPeerRef& p) { g.peerStats.erase(p->peerId); }},
      {"erased by position", [&](const PubSubPeerRef& p) { g.peerStats.erase(g.peerStats.find(p->peerId)); }},
      {"table cleared", [&](const PubSubPeerRef&) { g.peerStats.clear(); }},
      {"table replaced", [&](const PubSubPeerRef&) { g.peerStats = PeerStatsTable(); }},
      {"evicted by the score pass",
       [&](const PubSubPeerRef& p) {
         await(p->sendStream->close());
         orvane::detail::advanceTestClockForTesting(orvane::seconds(11));
         updateScores(g);
         p->sendStream = BufferStream::create(Direction::Out);
       }},
  };
  for (const auto& c : cases) {
    const PubSubPeerRef& p = ps[1];
    rewardDelivered(g, *p, "t", true, Duration{});  // remembered
    c.drop(p);
    ASSERT_EQ(g.peerStats.count(p->peerId), 0u) << c.name;
    rewardDelivered(g, *p, "t", true, Duration{});
    ASSERT_EQ(g.peerStats.count(p->peerId), 1u) << c.name;
    EXPECT_EQ(g.peerStats.at(p->peerId).topicInfos.at("t").meshMessageDeliveries, 1) << c.name;
    EXPECT_EQ(g.peerStats.at(p->peerId).topicInfos.at("t").firstMessageDeliveries, 0) << c.name;
  }

  // The same object under another id.
  const PubSubPeerRef& p = ps[2];
  rewardDelivered(g, *p, "t", true, Duration{});
  const PeerId before = p->peerId;
  const double kept = g.peerStats.at(before).topicInfos.at("t").firstMessageDeliveries;
  p->peerId = pubsubtest::peerOf(pubsubtest::fixedKey(99));
  rewardDelivered(g, *p, "t", true, Duration{});
  EXPECT_EQ(g.peerStats.at(before).topicInfos.at("t").firstMessageDeliveries, kept);
  EXPECT_EQ(g.peerStats.at(p->peerId).topicInfos.at("t").meshMessageDeliveries, 1);
  p->peerId = before;
}

TEST_F(PeerScore, InvalidMessagesAndTheOverheadBudget) {
  subscribed = {"mine"};
  auto p = addPeer(1);
  Message m{{}, Bytes(100), {}, "mine", {}, {}};
  await(punishInvalidMessage(g, p, m));
  EXPECT_EQ(info(p, "mine").invalidMessageDeliveries, 1);
  Message other = m;
  other.topic = "theirs";
  await(punishInvalidMessage(g, p, other));
  EXPECT_EQ(g.peerStats.at(p->peerId).topicInfos.count("theirs"), 0u);

  const auto& hits = scoreMetrics().rateLimitHits;
  double before = pubsubtest::counterValue(hits, {"unknown"});
  p->overheadRateLimitOpt = orvane::newTokenBucket(150, orvane::seconds(1));
  await(punishInvalidMessage(g, p, m));  // 100 of 150
  await(punishInvalidMessage(g, p, m));  // over: logged, counted, still scored
  EXPECT_EQ(pubsubtest::counterValue(hits, {"unknown"}), before + 1);
  EXPECT_EQ(info(p, "mine").invalidMessageDeliveries, 3);
  EXPECT_TRUE(disconnected.empty());
  g.parameters.disconnectPeerAboveRateLimit = true;
  auto f = punishInvalidMessage(g, p, m);
  EXPECT_EQ(p2ptest::outcome(f), "PeerRateLimitError: Peer disconnected because it's above rate limit.");
  EXPECT_EQ(disconnected, std::vector<PeerId>{p->peerId});
  EXPECT_EQ(info(p, "mine").invalidMessageDeliveries, 3);  // not counted then
}

TEST_F(PeerScore, BadScoreDisconnection) {
  g.parameters.disconnectBadPeers = true;
  g.parameters.graylistThreshold = -10;
  const auto& counter = scoreMetrics().badScoreDisconnection;
  double before = pubsubtest::counterValue(counter, {"unknown"});
  auto p = addPeer(1);
  auto direct = addPeer(2);
  g.parameters.directPeers[direct->peerId] = {};
  disconnectIfBadScorePeer(g, p, -10);  // equal: stays
  disconnectIfBadScorePeer(g, direct, -1e9);
  EXPECT_TRUE(g.pendingTasks.empty());
  disconnectIfBadScorePeer(g, p, -10.5);
  for (auto& f : g.pendingTasks) await(f);
  EXPECT_EQ(disconnected, std::vector<PeerId>{p->peerId});
  EXPECT_EQ(pubsubtest::counterValue(counter, {"unknown"}), before + 1);
  // A reconnecting peer whose retained score is low is dropped at once; a
  // failing switch only logs.
  failDisconnect = true;
  g.peerStats[p->peerId].score = -50;
  auto back = orvane::makeRef<PubSubPeer>(p->peerId);
  restorePeerStats(g, back);
  ASSERT_EQ(g.pendingTasks.size(), 1u);  // the finished task was dropped
  EXPECT_EQ(p2ptest::outcome(g.pendingTasks.back()), "ok");
  EXPECT_EQ(disconnected.size(), 2u);
  g.parameters.disconnectBadPeers = false;
  disconnectIfBadScorePeer(g, p, -1e9);
  EXPECT_EQ(g.pendingTasks.size(), 1u);
}

TEST_F(PeerScore, HeartbeatRunsEveryDecayInterval) {
  g.parameters.decayInterval = orvane::seconds(12);
  g.parameters.behaviourPenaltyDecay = 0.5;
  auto p = addPeer(1);
  p->behaviourPenalty = 8;
  auto ev = orvane::makeRef<orvane::AsyncEvent>();
  g.scoringHeartbeatEvents.push_back(ev);
  g.scoringHeartbeatFut = scoringHeartbeat(g);
  p2ptest::drain();
  EXPECT_TRUE(ev->isSet());  // the first pass runs at once
  EXPECT_DOUBLE_EQ(p->behaviourPenalty, 4);
  ev->clear();
  orvane::detail::advanceTestClockForTesting(orvane::seconds(11));
  p2ptest::drain();
  EXPECT_FALSE(ev->isSet());
  orvane::detail::advanceTestClockForTesting(orvane::seconds(1));
  p2ptest::drain();
  EXPECT_TRUE(ev->isSet());
  EXPECT_DOUBLE_EQ(p->behaviourPenalty, 2);
  orvane::cancelSoon(g.scoringHeartbeatFut);
  p2ptest::drain();
  EXPECT_TRUE(g.scoringHeartbeatFut.cancelled());
}
