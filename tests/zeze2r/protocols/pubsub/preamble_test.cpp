// The preamble store, the download-rate estimate and the preamble
// extension on the test clock, with the router's callbacks recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane/loop.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extension_preamble.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extensions_negotiation.hpp"
#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"

using namespace zeze2r;
using namespace zeze2r::pubsub;
using orvane::milliseconds;
using orvane::Moment;

namespace {

PeerId peer(uint8_t n) { return pubsubtest::peerOf(pubsubtest::fixedKey(n)); }
MessageId mid(uint8_t n) { return MessageId{0xAA, n}; }

void advance(orvane::Duration d) { orvane::detail::moveTestClockForTesting(Moment::now() + d); }

struct TestClock {
  TestClock() { orvane::detail::setTestClockForTesting(true); }
  ~TestClock() { orvane::detail::setTestClockForTesting(false); }
};

PreambleInfoRef info(uint8_t id, Moment expiresAt) {
  return PreambleInfo::init(Preamble{"t", mid(id), 100}, peer(1), Moment(0), expiresAt);
}

TEST(PreambleStore, DeadlinesPopEarliestFirstAndSupersededEntriesNever) {
  PreambleStore s;
  s.insert(info(1, Moment(300)));
  s.insert(info(2, Moment(100)));
  s.insert(info(3, Moment(200)));
  s.insert(info(2, Moment(400)));  // supersedes the entry due at 100
  s.del(mid(3));
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.heapSize(), 4u);  // removed entries stay until they reach the top

  EXPECT_FALSE(s.popExpired(Moment(299)));  // the two marked entries leave on the way
  EXPECT_EQ(s.heapSize(), 2u);
  auto first = s.popExpired(Moment(300));  // due at equality
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->messageId, mid(1));
  EXPECT_FALSE(s.hasKey(mid(1)));
  auto second = s.popExpired(Moment(1000));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->expiresAt, Moment(400));
  EXPECT_FALSE(s.popExpired(Moment(1000)));
  EXPECT_EQ(s.size(), 0u);
}

// A peer announcing long lengths pushes deadlines far out; entries it
// supersedes or that are removed must not pile up in the heap meanwhile.
TEST(PreambleStore, RemovedEntriesWithFarDeadlinesDoNotAccumulate) {
  PreambleStore s;
  s.insert(info(200, Moment(50)));  // one live entry stays throughout
  size_t most = 0;
  for (int round = 0; round < 2000; ++round) {
    const auto id = static_cast<uint8_t>(round % 100);
    s.insert(info(id, Moment(1'000'000 + round)));
    if (round % 2) s.del(mid(id));
    most = std::max(most, s.heapSize());
  }
  EXPECT_LE(most, 2 * 101 + 17u);
  EXPECT_LE(s.heapSize(), 2 * s.size() + 17u);
  // The live entries still leave in deadline order.
  auto first = s.popExpired(Moment(60));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->messageId, mid(200));
  size_t popped = 0;
  Moment last(0);
  while (auto e = s.popExpired(Moment(10'000'000))) {
    EXPECT_GE((*e)->expiresAt, last);
    last = (*e)->expiresAt;
    ++popped;
  }
  EXPECT_EQ(popped, 50u);  // the ids inserted on even rounds only, once each
  EXPECT_EQ(s.size(), 0u);
}

TEST(PreambleStore, AtMostSixCandidatesOldestEvicted) {
  PreambleStore s;
  s.addPossiblePeerToQuery(mid(1), peer(1));  // unknown id: nothing
  s.insert(info(1, Moment(10)));
  for (uint8_t n = 1; n <= 6; ++n) s.addPossiblePeerToQuery(mid(1), peer(n));
  s.addPossiblePeerToQuery(mid(1), peer(3));  // already listed: no change
  EXPECT_EQ(possiblePeersToQuery(*s.get(mid(1))),
            (std::vector<PeerId>{peer(1), peer(2), peer(3), peer(4), peer(5), peer(6)}));
  s.addPossiblePeerToQuery(mid(1), peer(7));
  auto set = s.get(mid(1))->peerSet;
  EXPECT_EQ(set.order, (std::vector<PeerId>{peer(2), peer(3), peer(4), peer(5), peer(6), peer(7)}));
  EXPECT_FALSE(set.peers.contains(peer(1)));
  EXPECT_EQ(set.peers.size(), 6u);
}

TEST(PreambleBandwidth, ReceiveTimeAndRateTable) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t length, rate, ms;
  } cases[] = {
      {0, 2'500'000, 250},                    // no announced length
      {1'000'000, 2'500'000, 670},            // 400 + 20 + 250
      {40'960, 1, 43'008'250},                // 40,960,000 + 2,048,000 + 250
      {40'960, 0, 43'008'250},                // a rate below one counts as one
      {4'294'967'295, kMax, 250},             // an unbounded estimate leaves the margin
      {4'294'967'295, 1, 4'509'715'660'000},  // the widest announced length at one byte per second
  };
  for (const auto& c : cases) EXPECT_EQ(calculateReceiveTimeMs(c.length, c.rate), c.ms) << c.length << " " << c.rate;

  struct RateCase {
    double estimate;
    int64_t rate;
  } rates[] = {{2'500'000.9, 2'500'000}, {1.0, 1},       {0.999, 1},      {0.0, 1},
               {std::nan(""), 1},        {9.3e18, kMax}, {INFINITY, kMax}};
  for (const auto& r : rates) EXPECT_EQ(rateOf(r.estimate), r.rate) << r.estimate;
  EXPECT_EQ(afterMs(Moment(kMax - 5), 1), Moment(kMax));
}

TEST(PreambleBandwidth, AverageLearnsFromElapsedWholeMilliseconds) {
  TestClock clock;
  ExponentialMovingAverage ema;
  EXPECT_EQ(ema.value(), 2'500'000.0);
  const Moment start = Moment::now();
  advance(orvane::microseconds(100'900));  // 100 whole ms
  ema.update(start, 1'000'000);            // sample 10,000,000
  EXPECT_DOUBLE_EQ(ema.value(), 0.3 * 10'000'000.0 + 0.7 * 2'500'000.0);

  // A body in the same millisecond counts as one millisecond: finite.
  ExponentialMovingAverage fast;
  fast.update(Moment::now(), 50'000);
  EXPECT_DOUBLE_EQ(fast.value(), 0.3 * 50'000'000.0 + 0.7 * 2'500'000.0);
  // A start in the future counts as no time at all, then as one millisecond.
  fast.update(Moment::now() + orvane::seconds(5), 1000);
  EXPECT_TRUE(std::isfinite(fast.value()));
}

TEST(PreambleExtension, MedianTable) {
  EXPECT_EQ(medianValue({}), 0.0);
  EXPECT_EQ(medianValue({3.0}), 3.0);
  EXPECT_EQ(medianValue({1.0, 2.0, 7.0}), 2.0);
  EXPECT_EQ(medianValue({1.0, 2.0, 4.0, 9.0}), 3.0);
}

class PreambleFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    PreambleExtensionConfig cfg;
    cfg.maxPreamblePeerBudget = 10;
    cfg.maxHeIsReceiving = 2;
    cfg.broadcastRPC = [this](const RPCMsg& rpc, const std::vector<PeerId>& to) { sent.emplace_back(rpc, to); };
    cfg.hasSeen = [this](const MessageId& id) { return seen.contains(id); };
    cfg.meshAndDirectPeersForTopic = [this](const std::string& topic) { return mesh[topic]; };
    state = ExtensionsState::create(rng.get(), noopBehaviorPenaltyProc, {}, {}, {}, std::move(cfg));
    ext = state->preambleExtension.get();
    for (const PeerId& p : {a, b, c}) ext->onNegotiated(p);
    mesh["t"] = {a, b, outsiderOfExtension};
  }

  std::vector<Preamble> one(uint8_t id, uint32_t length = 100'000) { return {Preamble{"t", mid(id), length}}; }
  PreamblePeerState& stateOf(const PeerId& p) { return *ext->peerState.at(p); }

  TestClock clock;
  RngRef rng = newRng();
  std::shared_ptr<ExtensionsState> state;
  PreambleExtension* ext = nullptr;
  std::vector<std::pair<RPCMsg, std::vector<PeerId>>> sent;
  std::unordered_set<MessageId, MessageIdHash> seen;
  std::unordered_map<std::string, std::vector<PeerId>> mesh;
  PeerId a = peer(1), b = peer(2), c = peer(3), outsiderOfExtension = peer(4);
};

TEST_F(PreambleFlow, BudgetCountsValidEntriesOnlyAndSeenOnesToo) {
  ext->config.maxPreamblePeerBudget = 2;
  seen.insert(mid(1));
  handlePreamble(*ext, a,
                 {Preamble{"t", std::nullopt, 100'000}, Preamble{std::nullopt, mid(9), 100'000},
                  Preamble{"t", mid(1), 100'000}, Preamble{"t", mid(2), 100'000}, Preamble{"t", mid(3), 100'000}});
  EXPECT_EQ(ext->preambleBudgetUsed[a], 2);
  EXPECT_TRUE(ext->ongoingReceives.hasKey(mid(2)));
  EXPECT_FALSE(ext->ongoingReceives.hasKey(mid(3)));  // over the budget
  EXPECT_FALSE(ext->ongoingReceives.hasKey(mid(1)));  // seen, but counted
  ext->onHeartbeat();
  handlePreamble(*ext, a, one(3));
  EXPECT_TRUE(ext->ongoingReceives.hasKey(mid(3)));
}

TEST_F(PreambleFlow, MeshSenderAtMedianAnnouncesReceivingToSupportingMeshPeers) {
  handlePreamble(*ext, a, one(1, 1'000'000));
  auto entry = ext->ongoingReceives.get(mid(1));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->sender, a);
  EXPECT_EQ(entry->expiresAt, entry->startsAt + milliseconds(670));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, (std::vector<PeerId>{a, b}));  // the sender too, not the peer without extension
  EXPECT_EQ(sent[0].first, withIMReceiving(std::vector<IMReceiving>{IMReceiving{mid(1), 1'000'000}}));

  // A second announcement of the id from the same or another peer only costs budget.
  handlePreamble(*ext, a, one(1));
  handlePreamble(*ext, b, one(1));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(ext->preambleBudgetUsed[b], 1);
  EXPECT_FALSE(stateOf(b).heIsSendings.contains(mid(1)));
}

TEST_F(PreambleFlow, SlowerThanMedianSenderStaysQuietAndOutsiderGoesToIWantStore) {
  stateOf(a).bandwidthTracking.download.update(Moment::now() - orvane::seconds(100), 1000);  // very slow
  handlePreamble(*ext, a, one(1));
  EXPECT_TRUE(ext->ongoingReceives.hasKey(mid(1)));
  EXPECT_TRUE(sent.empty());

  handlePreamble(*ext, c, one(2));  // c supports the extension but is not in the topic's mesh
  EXPECT_FALSE(ext->ongoingReceives.hasKey(mid(2)));
  EXPECT_TRUE(ext->ongoingIWantReceives.hasKey(mid(2)));
  EXPECT_TRUE(sent.empty());

  handlePreamble(*ext, outsiderOfExtension, one(3));  // not negotiated: nothing at all
  EXPECT_FALSE(ext->ongoingIWantReceives.hasKey(mid(3)));
  EXPECT_FALSE(ext->preambleBudgetUsed.contains(outsiderOfExtension));
}

TEST_F(PreambleFlow, IMReceivingEntriesAndTheirBound) {
  handlePreamble(*ext, a, one(1, 100'000));
  handleIMReceiving(
      *ext, b,
      {IMReceiving{mid(1), 99'999},                                      // differs from our own receive: ignored
       IMReceiving{std::nullopt, 5}, IMReceiving{mid(7), std::nullopt},  // incomplete: skipped
       IMReceiving{mid(2), 10}, IMReceiving{mid(3), 20}, IMReceiving{mid(4), 30}, IMReceiving{mid(5), 40}});
  auto& his = stateOf(b).heIsReceivings;
  EXPECT_FALSE(his.contains(mid(1)));
  // The bound is checked before adding, strictly: maxHeIsReceiving + 1 entries.
  EXPECT_EQ(his.size(), 3u);
  EXPECT_EQ(his.at(mid(4)), 30u);
  EXPECT_FALSE(his.contains(mid(5)));

  handleIDontWant(*ext, b, {ControlIWant{{mid(2), mid(1)}}});
  EXPECT_FALSE(his.contains(mid(2)));
  EXPECT_EQ(possiblePeersToQuery(*ext->ongoingReceives.get(mid(1))), std::vector<PeerId>{b});
  EXPECT_TRUE(handleIHave(*ext, c, mid(1)));
  EXPECT_FALSE(handleIHave(*ext, c, mid(9)));
  EXPECT_EQ(possiblePeersToQuery(*ext->ongoingReceives.get(mid(1))), (std::vector<PeerId>{b, c}));
}

TEST_F(PreambleFlow, BodyLearnsRateOnlyFromItsAnnouncerAndOnlyWhenLarge) {
  handlePreamble(*ext, a, one(1));
  handlePreamble(*ext, a, one(2));
  advance(milliseconds(100));
  preambleMsgReceived(*ext, a, mid(1), 40'959);  // small: neither ends the receive nor measures
  EXPECT_TRUE(ext->ongoingReceives.hasKey(mid(1)));
  preambleMsgReceived(*ext, b, mid(1), 40'960);  // from another peer: ends the receive only
  EXPECT_FALSE(ext->ongoingReceives.hasKey(mid(1)));
  EXPECT_TRUE(stateOf(a).heIsSendings.contains(mid(1)));
  EXPECT_EQ(stateOf(a).bandwidthTracking.download.value(), 2'500'000.0);
  EXPECT_EQ(stateOf(b).bandwidthTracking.download.value(), 2'500'000.0);
  preambleMsgReceived(*ext, a, mid(2), 40'960);
  EXPECT_FALSE(stateOf(a).heIsSendings.contains(mid(2)));
  EXPECT_DOUBLE_EQ(stateOf(a).bandwidthTracking.download.value(), 0.3 * 409'600.0 + 0.7 * 2'500'000.0);
}

TEST_F(PreambleFlow, OverdueReceiveBecomesOneIWantThenIsDropped) {
  handlePreamble(*ext, a, one(1, 1'000'000));  // 670 ms
  handlePreamble(*ext, a, one(2, 1'000'000));
  handleIDontWant(*ext, c, {ControlIWant{{mid(1)}}});
  sent.clear();
  advance(milliseconds(669));
  ext->onHeartbeat();
  EXPECT_TRUE(sent.empty());
  advance(milliseconds(1));
  ext->onHeartbeat();
  // mid(1) is asked of its only candidate; mid(2) has none and is dropped.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, withControl(withIWant(mid(1))));
  EXPECT_EQ(sent[0].second, std::vector<PeerId>{c});
  EXPECT_FALSE(ext->ongoingReceives.hasKey(mid(2)));
  EXPECT_FALSE(ext->ongoingIWantReceives.hasKey(mid(2)));
  auto moved = ext->ongoingIWantReceives.get(mid(1));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->sender, c);
  EXPECT_EQ(moved->expiresAt, Moment::now() + milliseconds(670));
  // The announcer's open announcements ended with their deadline.
  EXPECT_TRUE(stateOf(a).heIsSendings.empty());

  advance(milliseconds(670));
  ext->onHeartbeat();
  EXPECT_FALSE(ext->ongoingIWantReceives.hasKey(mid(1)));
  EXPECT_EQ(sent.size(), 1u);  // not retried
}

TEST_F(PreambleFlow, OpenAnnouncementsPerPeerAreBoundedByTheBudget) {
  ext->config.maxPreamblePeerBudget = 3;
  for (uint8_t round = 0; round < 4; ++round) {
    std::vector<Preamble> list;
    for (uint8_t i = 0; i < 3; ++i)
      list.push_back(Preamble{"t", mid(static_cast<uint8_t>(round * 3 + i)), 0xFFFFFFFFu});
    handlePreamble(*ext, a, list);
    ext->preambleBudgetUsed.clear();  // as the heartbeat does, without expiring anything
  }
  EXPECT_EQ(stateOf(a).heIsSendings.size(), 3u);
  EXPECT_EQ(ext->ongoingReceives.size(), 3u);
}

TEST_F(PreambleFlow, BroadcastsGoOnlyToSupportingPeersAndForLargeMessages) {
  RPCMsg mixed = withPreamble(std::vector<Preamble>{Preamble{"t", mid(1), 40'959}, Preamble{"t", mid(2), 40'960},
                                                    Preamble{"t", mid(3), std::nullopt}});
  preambleBroadcast(*ext, mixed, {outsiderOfExtension, b, a});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, withPreamble(std::vector<Preamble>{Preamble{"t", mid(2), 40'960}}));
  EXPECT_EQ(sent[0].second, (std::vector<PeerId>{b, a}));
  preambleBroadcast(*ext, withPreamble("t", mid(4), 100), {a});
  EXPECT_EQ(sent.size(), 1u);

  // The relay step sends preambles only to recipients receiving the message.
  const double saved = pubsubtest::counterValue(imreceivingSavedMessages());
  handleIMReceiving(*ext, b, {IMReceiving{mid(5), 50'000}});
  sent.clear();
  preambleBroadcastIfNotReceiving(*ext, withPreamble("t", mid(5), 50'000), {a, b, c});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, std::vector<PeerId>{b});
  EXPECT_EQ(pubsubtest::counterValue(imreceivingSavedMessages()), saved + 1);
}

TEST_F(PreambleFlow, PeerLeavingInsideTheRoutersCallbackIsSafe) {
  ext->config.broadcastRPC = [this](const RPCMsg&, const std::vector<PeerId>&) { ext->onRemovePeer(a); };
  handlePreamble(*ext, a, {Preamble{"t", mid(1), 50'000}, Preamble{"t", mid(2), 50'000}});
  EXPECT_FALSE(ext->peerState.contains(a));
  EXPECT_TRUE(ext->ongoingIWantReceives.hasKey(mid(2)));  // a left the supporting peers
}

TEST_F(PreambleFlow, RemovedPeerLeavesOrderAndStoreEntries) {
  handlePreamble(*ext, a, one(1));
  ext->onRemovePeer(b);
  EXPECT_EQ(ext->supportingPeers, (std::vector<PeerId>{a, c}));
  ext->onRemovePeer(a);
  EXPECT_FALSE(ext->peerState.contains(a));
  EXPECT_TRUE(ext->ongoingReceives.hasKey(mid(1)));
  EXPECT_TRUE(ext->preambleBudgetUsed.contains(a));
  preambleMsgReceived(*ext, a, mid(1), 50'000);  // no state: the store still clears
  EXPECT_FALSE(ext->ongoingReceives.hasKey(mid(1)));
}

}  // namespace
