// IHAVE and IWANT answered over bare peer records, the message cache and
// a recorded seen set; the backoff table and the graft record on the test
// clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "orvane/loop.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/behavior.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extension_preamble.hpp"
#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"

using namespace zeze2r;
using namespace zeze2r::pubsub;
using orvane::Moment;
using orvane::seconds;

namespace {

PeerId peer(uint8_t n) { return pubsubtest::peerOf(pubsubtest::fixedKey(n)); }
MessageId mid(uint8_t n) { return MessageId{0x10, n}; }
// The range is half-open: mids(0, 16) yields sixteen ids, 0 to 15, and mids(1, 11) the ten ids 1
// to 10.
std::vector<MessageId> mids(uint8_t from, uint8_t to) {
  std::vector<MessageId> out;
  for (int n = from; n < to; ++n) out.push_back(mid(static_cast<uint8_t>(n)));
  return out;
}

Message cached(Bytes data = {}) {
  Message m;
  m.data = std::move(data);
  m.topic = "t";
  return m;
}

// The gauge outlives a single test, so callers read it before the step and compare differences
// rather than absolute values.
double iwants(const char* kind) { return pubsubtest::gaugeValue(gossipMetrics().receivedIwants, {kind}); }

class GossipIntakeTest : public ::testing::Test {
 protected:
  // The intake works through plain pointers into this fixture, so a test that changes params, seen
  // or mcache later changes what the handlers see. Only "t" counts as subscribed, and the budget
  // of 10 is what the id counts in the tests are measured against.
  void SetUp() override {
    g.parameters = &params;
    g.isSubscribed = [](const std::string& t) { return t == "t"; };
    g.hasSeen = [this](const MessageId& id) { return seen.contains(id); };
    g.mcache = &mcache;
    g.rng = rng.get();
    g.knownTopics = &known;
    p->iHaveBudget = 10;
  }
  GossipSubParams params;
  MCache mcache{3, 5};
  RngRef rng = newRng();
  std::unordered_set<MessageId, MessageIdHash> seen;
  std::set<std::string> known{"t"};
  // Declared after the members it points to, so it is destroyed before them.
  GossipIntake g;
  orvane::Ref<PubSubPeer> p = orvane::Ref<PubSubPeer>(new PubSubPeer(peer(1)));
};

TEST_F(GossipIntakeTest, IHaveRequestsAtMostTheBudgetOfUnseenIds) {
  seen.insert(mid(0));
  std::vector<MessageId> offered = mids(0, 16);  // 15 unseen
  // The list now starts 0, 1, 1, 2, so the repeat falls inside the part the budget covers. If it
  // were charged, the request would end at mid(9) instead of mid(10).
  offered.insert(offered.begin() + 2, mid(1));   // a duplicate costs nothing
  // The blocks for topics we are not subscribed to come first on purpose: had they used any
  // budget, ids from 40 or 50 up would show in the request and push out ids of "t".
  auto want = handleIHave(
      g, *p, {ControlIHave{"", mids(40, 45)}, ControlIHave{"other", mids(50, 55)}, ControlIHave{"t", offered}});
  EXPECT_EQ(p->iHaveBudget, 0);
  auto got = want.messageIDs;
  ASSERT_EQ(got.size(), 10u);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, mids(1, 11));  // the first ten unseen, in some order
  EXPECT_TRUE(handleIHave(g, *p, {ControlIHave{"t", mids(20, 22)}}).messageIDs.empty());

  // Shuffled: over a few rounds the order is not always the offered one.
  bool reordered = false;
  for (int round = 0; round < 8 && !reordered; ++round) {
    // Each round spends the whole budget on its ten ids, so without this refill the next request
    // would be empty and would pass for a reordered one.
    p->iHaveBudget = 10;
    reordered = handleIHave(g, *p, {ControlIHave{"t", mids(1, 11)}}).messageIDs != mids(1, 11);
  }
  EXPECT_TRUE(reordered);
}

TEST_F(GossipIntakeTest, LowScorePeersAreIgnoredBothWays) {
  p->score = params.gossipThreshold - 1;
  p->sentIHaves.push_back({mid(1)});
  // The id is both advertised and cached, so the score alone explains the empty IWANT answer.
  mcache.put(mid(1), cached());
  EXPECT_TRUE(handleIHave(g, *p, {ControlIHave{"t", mids(1, 3)}}).messageIDs.empty());
  EXPECT_EQ(p->iHaveBudget, 10);
  EXPECT_TRUE(handleIWant(g, *p, {ControlIWant{{mid(1)}}}).messages.empty());
  // Being ignored uses nothing up: the budget stays at 10 and the advertisement can still be
  // redeemed.
  EXPECT_TRUE(p->sentIHaves.front().contains(mid(1)));
}

TEST_F(GossipIntakeTest, IdsOnTheirWayAfterAPreambleAreNotRequested) {
  PreambleExtensionConfig cfg;
  cfg.maxPreamblePeerBudget = 5;
  cfg.maxHeIsReceiving = 5;
  cfg.broadcastRPC = [](const RPCMsg&, const std::vector<PeerId>&) {};
  cfg.hasSeen = [](const MessageId&) { return false; };
  cfg.meshAndDirectPeersForTopic = [](const std::string&) { return std::vector<PeerId>{}; };
  auto state = ExtensionsState::create(rng.get(), noopBehaviorPenaltyProc, {}, {}, {}, cfg);
  // Marks mid(3) as already arriving from peer(2), so an IHAVE for it from another peer should not
  // lead to a request.
  state->preambleExtension->ongoingIWantReceives.insert(
      PreambleInfo::init(Preamble{"t", mid(3), 50'000}, peer(2), Moment::now(), Moment::now() + orvane::hours(1)));
  g.extensionsState = state.get();
  const double saved = pubsubtest::counterValue(gossipMetrics().preambleSavedIwants, {"t"});
  auto want = handleIHave(g, *p, {ControlIHave{"t", mids(2, 5)}});
  std::sort(want.messageIDs.begin(), want.messageIDs.end());
  EXPECT_EQ(want.messageIDs, (std::vector<MessageId>{mid(2), mid(4)}));
  // Ids 2, 3 and 4 were offered and two were requested, 10 - 2 = 8: the id held back costs no
  // budget.
  EXPECT_EQ(p->iHaveBudget, 8);
  EXPECT_EQ(pubsubtest::counterValue(gossipMetrics().preambleSavedIwants, {"t"}), saved + 1);
  // The advertiser is not forgotten: it is noted on the ongoing receive as a peer that could be
  // asked for mid(3).
  EXPECT_EQ(possiblePeersToQuery(*state->preambleExtension->ongoingIWantReceives.get(mid(3))),
            std::vector<PeerId>{p->peerId});
}

TEST_F(GossipIntakeTest, IWantServesAdvertisedIdsOnce) {
  // Two history entries, so the ask for mid(3) has to be matched beyond the front one.
  p->sentIHaves = {{mid(1)}, {mid(2), mid(3)}};
  mcache.put(mid(1), cached({1}));
  mcache.put(mid(3), cached({3}));
  const double correct = iwants("correct"), notsent = iwants("notsent"), unknown = iwants("unknown");
  auto answer = handleIWant(g, *p, {ControlIWant{{mid(3), mid(2)}}, ControlIWant{{mid(1), mid(1)}}});
  EXPECT_EQ(answer.messageIDs, (std::vector<MessageId>{mid(3), mid(1)}));
  ASSERT_EQ(answer.messages.size(), 2u);
  EXPECT_EQ(answer.messages[0].data, Bytes{3});
  EXPECT_EQ(iwants("correct"), correct + 2);
  EXPECT_EQ(iwants("unknown"), unknown + 1);  // mid(2): advertised, no longer cached
  EXPECT_EQ(iwants("notsent"), notsent + 1);  // the second ask for mid(1)
  EXPECT_TRUE(p->sentIHaves[0].empty());
  // An ask uses up the advertisement even when nothing can be served: mid(2) was not in the cache,
  // yet it is gone from the set too.
  EXPECT_TRUE(p->sentIHaves[1].empty());
}

TEST_F(GossipIntakeTest, IWantFloodIsCutAtTheTwentyFirstUnadvertisedId) {
  std::vector<MessageId> asked = mids(100, 125);  // 25, none advertised
  // The one id that could be served stands last, behind the 25 others, so an answer would show
  // that the flood was read to its end.
  asked.push_back(mid(1));
  p->sentIHaves = {{mid(1)}};
  mcache.put(mid(1), cached());
  const double notsent = iwants("notsent"), skipped = iwants("skipped");
  auto answer = handleIWant(g, *p, {ControlIWant{asked}});
  EXPECT_TRUE(answer.messages.empty());
  EXPECT_EQ(iwants("notsent"), notsent + 21);
  // Counted once for the cut, not per id: five ids were left unread, the last four unadvertised
  // ones and mid(1).
  EXPECT_EQ(iwants("skipped"), skipped + 1);
  EXPECT_TRUE(p->sentIHaves[0].contains(mid(1)));  // never reached
}

TEST(GossipBackoff, PruneBackoffTableAndExpiry) {
  // With the clock held still, the moments below can be compared for equality. The switch is
  // global, so it is turned off again at the end.
  orvane::detail::setTestClockForTesting(true);
  const PeerId a = peer(1), b = peer(2);
  BackoffTable t;
  const Moment now = Moment::now();
  struct Case {
    uint64_t backoff;
    Moment expected;
  } cases[] = {
      {0, Moment(0)},  // untouched
      {60, now + seconds(62)},
      {100'000, now + seconds(86'400)},
      {UINT64_MAX, now + seconds(86'400)},  // no wrap-around
  };
  for (const auto& c : cases) {
    // Each case needs a table of its own, because a later stored moment wins: the 86,400 s of one
    // case would hide a shorter one after it.
    BackoffTable one;
    applyPruneBackoff(one, "t", a, c.backoff, now);
    EXPECT_EQ(backoffOf(one, "t", a), c.expected) << c.backoff;
  }
  applyPruneBackoff(t, "t", a, 100'000, now);
  applyPruneBackoff(t, "t", a, 60, now);  // a later stored moment is kept
  EXPECT_EQ(backoffOf(t, "t", a), now + seconds(86'400));

  t["t"][b] = now + seconds(5);
  EXPECT_TRUE(violatesBackoff(t, "t", b, now));                // 5 s left
  EXPECT_FALSE(violatesBackoff(t, "t", b, now + seconds(2)));  // 3 s left
  EXPECT_FALSE(violatesBackoff(t, "u", b, now));               // none

  // handleBackingOff takes no moment and reads the clock itself, so the clock has to move. The
  // entry of b is then due exactly now, while that of a has almost a day left.
  orvane::detail::moveTestClockForTesting(now + seconds(5));
  handleBackingOff(t, "t");  // due at equality
  EXPECT_FALSE(t["t"].contains(b));
  EXPECT_TRUE(t["t"].contains(a));
  t["u"][b] = now;
  handleBackingOff(t, "u");
  // Checked before the next line, whose operator[] would create the topic's table if it were
  // missing.
  EXPECT_TRUE(t.contains("u"));  // the topic's table stays, empty
  EXPECT_TRUE(t["u"].empty());
  orvane::detail::setTestClockForTesting(false);
}

TEST(GossipBackoff, GraftedStartsMeshTimeAndKeepsCounters) {
  orvane::detail::setTestClockForTesting(true);
  ScoringState s;
  PubSubPeer p(peer(1));
  // Leaves the record as an earlier stay in the mesh might, with every field away from its
  // default, so that both a reset and a kept value can be told apart.
  withPeerStats(s, p.peerId, [](PeerStats& st) {
    TopicInfo& info = st.topicInfos["t"];
    info.meshTime = seconds(30);
    info.meshMessageDeliveriesActive = true;
    info.firstMessageDeliveries = 4;
    info.invalidMessageDeliveries = 2;
  });
  grafted(s, p, "t");
  const TopicInfo& info = s.peerStats.at(p.peerId).topicInfos.at("t");
  EXPECT_EQ(info.graftTime, Moment::now());
  EXPECT_EQ(info.meshTime, orvane::ZeroDuration);
  EXPECT_TRUE(info.inMesh);
  EXPECT_FALSE(info.meshMessageDeliveriesActive);
  EXPECT_EQ(info.firstMessageDeliveries, 4);
  EXPECT_EQ(info.invalidMessageDeliveries, 2);
  orvane::detail::setTestClockForTesting(false);
}

}  // namespace
