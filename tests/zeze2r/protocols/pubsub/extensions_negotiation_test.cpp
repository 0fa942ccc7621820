// Extension negotiation between two peers' announcements, with the test
// and ping-pong extensions and a recorded penalty callback.
#include <gtest/gtest.h>

#include "orvane/time.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extensions_negotiation.hpp"
#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"

using namespace zeze2r;
using namespace zeze2r::pubsub;

namespace {

// Drives ExtensionsState through the free functions addPeer, handleRPC, heartbeat and removePeer,
// and checks what comes out through recording callbacks and its per-peer tables. addPeer stands
// for our announcement going out and handleRPC for whatever the peer sends, so the order of these
// two calls decides who announced first. Negotiation completes when both have happened, while an
// announcement that is repeated or follows a plain RPC costs the peer a penalty. removePeer
// forgets the peer, so the same sequence can start again. The last test runs the same path into
// the preamble extension.
PeerId peer(uint8_t n) { return pubsubtest::peerOf(pubsubtest::fixedKey(n)); }

RPCMsg announcing(ControlExtensions ce) { return withControl(withExtensions(ce)); }
// The second field is the test extension, the third ping-pong and the fourth preamble, so this
// peer shares just the test extension with the fixture's state.
const ControlExtensions kTestOnly{std::nullopt, true, std::nullopt, std::nullopt};

class GossipExtensions : public ::testing::Test {
 protected:
  // Penalties are summed per peer, so an unexpected second one would show as 0.2 instead of 0.1.
  // The 100 is the ping budget in bytes. No random generator is passed, as the preamble extension
  // is not configured here.
  void SetUp() override {
    TestExtensionConfig test{[this](const PeerId& p) { negotiated.push_back(p); }};
    PingPongExtensionConfig pingpong{[this](const PeerId& p, const Bytes& b) { pongs.emplace_back(p, b); }, 100};
    state = ExtensionsState::create(nullptr, [this](const PeerId& p, double v) { penalties[p] += v; }, test, {},
                                    pingpong, {});
  }
  static RPCMsg ping(size_t n) {
    RPCMsg m;
    m.pingpongExtension.emplace().ping = Bytes(n, 0x70);
    return m;
  }

  std::shared_ptr<ExtensionsState> state;
  std::vector<PeerId> negotiated;
  std::vector<std::pair<PeerId, Bytes>> pongs;
  std::unordered_map<PeerId, double> penalties;
  PeerId a = peer(1), b = peer(2);
};

TEST_F(GossipExtensions, NegotiatedOnceAtTheSecondOfTheTwoAnnouncements) {
  EXPECT_EQ(makeControlExtensions(*state), (ControlExtensions{std::nullopt, true, true, std::nullopt}));
  // Ours first.
  addPeer(*state, a);
  EXPECT_TRUE(isControlSent(*state, a));
  EXPECT_TRUE(negotiated.empty());
  handleRPC(*state, a, announcing(kTestOnly));
  EXPECT_EQ(negotiated, std::vector<PeerId>{a});
  // Both announcements are already in, so this repeat must not fire the callback again; the size
  // of 1 checked below proves it.
  addPeer(*state, a);
  // Theirs first.
  handleRPC(*state, b, announcing(kTestOnly));
  EXPECT_EQ(negotiated.size(), 1u);
  addPeer(*state, b);
  addPeer(*state, b);
  EXPECT_EQ(negotiated, (std::vector<PeerId>{a, b}));
  EXPECT_TRUE(penalties.empty());

  // A second announcement costs 0.1 and changes nothing.
  handleRPC(*state, a, announcing(ControlExtensions{true, false, true, true}));
  EXPECT_DOUBLE_EQ(penalties[a], 0.1);
  // The first announcement still stands: had the second replaced it, the test extension would now
  // be off and ping-pong on.
  EXPECT_TRUE(state->peerExtensions[a].testExtension);
  EXPECT_FALSE(state->peerExtensions[a].pingpongExtension);
  EXPECT_EQ(negotiated.size(), 2u);

  // Gone and back: negotiated afresh.
  removePeer(*state, a);
  // Removal clears the sent flag and the peer's announcement, so the next one counts as a first
  // and the list grows from 2 to 3.
  EXPECT_FALSE(isControlSent(*state, a));
  handleRPC(*state, a, announcing(kTestOnly));
  addPeer(*state, a);
  EXPECT_EQ(negotiated.size(), 3u);
}

TEST_F(GossipExtensions, LateOrEmptyAnnouncementNegotiatesNothing) {
  // A plain RPC closes the time for announcing: the announcement after it is penalised and not
  // stored.
  handleRPC(*state, a, withMessages(Message{}));
  handleRPC(*state, a, announcing(kTestOnly));
  addPeer(*state, a);
  EXPECT_DOUBLE_EQ(penalties[a], 0.1);
  // Looked up with contains, since operator[] would insert the very entry that must be absent.
  EXPECT_FALSE(state->peerExtensions.contains(a));
  EXPECT_TRUE(negotiated.empty());

  // Announcing no extensions at all is still on time, so it costs nothing.
  handleRPC(*state, b, announcing(ControlExtensions{}));
  addPeer(*state, b);
  EXPECT_EQ(state->peerExtensions[b].testExtension, false);
  EXPECT_TRUE(negotiated.empty());
  EXPECT_FALSE(penalties.contains(b));
}

// Plain RPCs of peers taking turns, and of a peer that left and came back:
// each peer's later announcement is late.
TEST_F(GossipExtensions, PlainRpcRecordedPerPeerAcrossTurnsAndDepartures) {
  handleRPC(*state, a, withMessages(Message{}));
  handleRPC(*state, a, withMessages(Message{}));
  handleRPC(*state, b, withMessages(Message{}));
  removePeer(*state, b);
  // Leaving drops the mark, so the plain RPC that follows has to set it anew for b's later
  // announcement to be late.
  EXPECT_FALSE(state->receivedNonExtCtrlMsg.contains(b));
  handleRPC(*state, b, withMessages(Message{}));
  removePeer(*state, a);
  handleRPC(*state, a, withMessages(Message{}));
  EXPECT_TRUE(state->receivedNonExtCtrlMsg.contains(a));
  EXPECT_TRUE(state->receivedNonExtCtrlMsg.contains(b));
  handleRPC(*state, a, announcing(kTestOnly));
  handleRPC(*state, b, announcing(kTestOnly));
  EXPECT_DOUBLE_EQ(penalties[a], 0.1);
  EXPECT_DOUBLE_EQ(penalties[b], 0.1);
  EXPECT_TRUE(state->peerExtensions.empty());
}

// The budget is counted per peer. For a, 60 is answered, 60 + 50 = 110 is dropped without being
// charged, and 60 + 40 = 100 just fits; had the dropped 50 been charged, the 40 would fail too.
// b's 100 fits because a's use does not count against it.
TEST_F(GossipExtensions, PingsAnsweredWithinTheBudgetOfOneHeartbeat) {
  handleRPC(*state, a, ping(60));
  handleRPC(*state, a, ping(50));  // 110 > 100: dropped
  handleRPC(*state, a, ping(40));  // exactly 100: answered
  handleRPC(*state, b, ping(100));
  RPCMsg pong;
  pong.pingpongExtension.emplace().pong = Bytes(10, 1);
  handleRPC(*state, b, pong);  // ignored
  ASSERT_EQ(pongs.size(), 3u);
  EXPECT_EQ(pongs[0], std::make_pair(a, Bytes(60, 0x70)));
  EXPECT_EQ(pongs[1].second.size(), 40u);
  EXPECT_EQ(pongs[2].first, b);
  // The heartbeat resets what was used; without it a would stand at 100 and the next 50 bytes
  // would be dropped.
  heartbeat(*state);
  handleRPC(*state, a, ping(50));
  EXPECT_EQ(pongs.size(), 4u);
}

TEST(GossipExtensionsNone, BookkeepingOnlyAndBaseOperationsAreDefects) {
  // With no extension configured the state still tracks plain RPCs and late announcements, so it
  // needs a penalty callback that can be called.
  auto s = ExtensionsState::create(nullptr, noopBehaviorPenaltyProc, {}, {}, {}, {});
  const PeerId a = peer(1);
  handleRPC(*s, a, withMessages(Message{}));
  handleRPC(*s, a, announcing(kTestOnly));  // penalised through the no-op
  heartbeat(*s);
  EXPECT_TRUE(s->receivedNonExtCtrlMsg.contains(a));
  // Queries that an absent extension would answer fall back to false.
  EXPECT_FALSE(peerRequestsPartial(*s, a, "t"));
  EXPECT_FALSE(preambleHandleIHave(*s, a, MessageId{1}));
  removePeer(*s, a);
  EXPECT_TRUE(s->receivedNonExtCtrlMsg.empty());

  // The base class can be instantiated, so an operation left without an override shows up only
  // when it is called, by ending the process.
  Extension base;
  EXPECT_DEATH(base.onHeartbeat(), "onHeartbeat: must be implemented");
  EXPECT_DEATH(base.onHandleRPC(a, RPCMsg{}), "onHandleRPC: must be implemented");
}

}  // namespace

namespace {

TEST(GossipExtensionsPreamble, NegotiationAndIntakeReachThePreambleExtension) {
  // Switched on through a free function, not a local object, so the test has to switch it off
  // itself at the end.
  orvane::detail::setTestClockForTesting(true);
  std::vector<std::vector<PeerId>> broadcasts;
  PreambleExtensionConfig cfg;
  cfg.maxPreamblePeerBudget = 4;
  cfg.maxHeIsReceiving = 4;
  cfg.broadcastRPC = [&](const RPCMsg&, const std::vector<PeerId>& to) { broadcasts.push_back(to); };
  cfg.hasSeen = [](const MessageId&) { return false; };
  const PeerId a = peer(1), b = peer(2);
  // Offers both peers although b will not support preambles, so the broadcast check shows that b
  // is filtered out.
  cfg.meshAndDirectPeersForTopic = [&](const std::string&) { return std::vector<PeerId>{a, b}; };
  // Passed on as a raw pointer; declared before the state, it is destroyed after it.
  auto rng = newRng();
  auto s = ExtensionsState::create(rng.get(), noopBehaviorPenaltyProc, {}, {}, {}, cfg);
  PreambleExtension& ext = *s->preambleExtension;

  addPeer(*s, a);
  handleRPC(*s, a, announcing(ControlExtensions{std::nullopt, std::nullopt, std::nullopt, true}));
  handleRPC(*s, b, announcing(ControlExtensions{true, true, true, false}));  // no preamble
  addPeer(*s, b);
  EXPECT_EQ(ext.supportingPeers, std::vector<PeerId>{a});
  EXPECT_FALSE(ext.peerState.contains(b));

  // One RPC carrying a preamble, an IMReceiving and an IDONTWANT.
  RPCMsg rpc = withPreamble("t", MessageId{1}, 100'000);
  // {2} and {3} differ only in the IDONTWANT for {3}, which leaves {2} alone in the peer's
  // receiving list.
  rpc.preambleExtension->imreceiving.push_back(IMReceiving{MessageId{2}, 10});
  rpc.preambleExtension->imreceiving.push_back(IMReceiving{MessageId{3}, 10});
  rpc.control = withIDontWant(MessageId{3});
  handleRPC(*s, a, rpc);
  EXPECT_TRUE(ext.ongoingReceives.hasKey(MessageId{1}));
  // The target is a itself, the preamble's sender: it is the one supporting peer among those
  // offered.
  EXPECT_EQ(broadcasts, std::vector<std::vector<PeerId>>{std::vector<PeerId>{a}});
  EXPECT_TRUE(ext.peerState.at(a)->heIsReceivings.contains(MessageId{2}));
  EXPECT_FALSE(ext.peerState.at(a)->heIsReceivings.contains(MessageId{3}));

  heartbeat(*s);
  EXPECT_TRUE(ext.preambleBudgetUsed.empty());
  removePeer(*s, a);
  EXPECT_TRUE(ext.supportingPeers.empty());
  EXPECT_TRUE(ext.peerState.empty());
  orvane::detail::setTestClockForTesting(false);
}

}  // namespace
