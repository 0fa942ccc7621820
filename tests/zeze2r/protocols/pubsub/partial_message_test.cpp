// The partial-message extension's bookkeeping with recorded callbacks:
// group limits and eviction, the heartbeat gossip of parts metadata,
// subscription options and peer cleanup.
#include <gtest/gtest.h>

#include "zeze2r/protocols/pubsub/gossipsub/extension_partial_message.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extensions_negotiation.hpp"
#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"

using namespace zeze2r;
using namespace zeze2r::pubsub;

namespace {

// Feeds the partial-message extension through handleRPC, heartbeat and removePeer, then checks the
// group table, the per-peer group counts and what the callbacks recorded. The fixture's callbacks
// write into its vectors and penalty map, and read `node` and `unionFails` at call time, so a test
// can change the answers midway. A group's countdown falls with heartbeats and restarts with new
// metadata, so the position of the heartbeat calls between RPCs decides the expected values.
PeerId peer(uint8_t n) { return pubsubtest::peerOf(pubsubtest::fixedKey(n)); }
Bytes group(uint8_t n) { return Bytes{'g', n}; }

class PartialMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    PartialMessageExtensionConfig cfg;
    cfg.sendRPC = [this](const PeerId& p, const PartialMessageExtensionRPC& rpc) { sent.emplace_back(p, rpc); };
    cfg.publishToPeers = [](const std::string&) { return std::vector<PeerId>{}; };
    cfg.nodeTopicOpts = [this](const std::string&) { return node; };
    // Merges by bytewise OR and keeps the tail of the longer operand: {0x01} with {0x02} gives
    // {0x03}, {0x01} with {0x02, 0x04} gives {0x03, 0x04}.
    cfg.unionPartsMetadata = [this](const Bytes& x, const Bytes& y) -> results::Result<Bytes, std::string> {
      if (unionFails) return results::err(std::string("parts do not merge"));
      Bytes u = x;
      for (size_t i = 0; i < y.size(); ++i) {
        if (i < u.size()) u[i] |= y[i];
        else u.push_back(y[i]);
      }
      return results::ok(u);
    };
    cfg.materializeParts = [](const std::string&, const Bytes&, const Bytes&) { return std::optional<Bytes>{}; };
    cfg.validateRPC = [this](const PeerId&,
                             const PartialMessageExtensionRPC& rpc) -> results::Result<void, std::string> {
      // An absent part compares unequal to 'x', so RPCs that carry metadata alone pass.
      if (rpc.partialMessage == Bytes{'x'}) return results::err(std::string("bad part"));
      return results::ok();
    };
    cfg.onIncomingRPC = [this](const PeerId& p, const PartialMessageExtensionRPC&) { incoming.push_back(p); };
    cfg.heartbeatsTillEviction = 3;
    cfg.maxPartialGroups = 10;
    // Lower than the total of 10, so a single peer meets its own limit first.
    cfg.maxPartialGroupsPerPeer = 2;
    state = ExtensionsState::create(nullptr, [this](const PeerId& p, double v) { penalties[p] += v; }, {},
                                    std::move(cfg), {}, {});
    // Borrowed from `state`, so the two must be replaced together, as a repeated SetUp() does.
    ext = state->partialMessageExtension.get();
  }

  void metadata(const PeerId& p, uint8_t g, Bytes md = {1}) {
    handleRPC(*state, p, rpcOf(PartialMessageExtensionRPC{"t", group(g), std::nullopt, std::move(md)}));
  }
  static RPCMsg rpcOf(PartialMessageExtensionRPC r) {
    RPCMsg m;
    m.partialMessageExtension = std::move(r);
    return m;
  }
  // The pointer leads into the map; look the group up again after a heartbeat or a peer removal,
  // which may erase it.
  GroupState* groupOf(uint8_t g) {
    auto it = ext->groupState.find(TopicGroupKey::init("t", group(g)));
    return it == ext->groupState.end() ? nullptr : &it->second;
  }
  // The counter is not part of the fixture's state and keeps its value between tests, so they
  // compare with a reading taken beforehand.
  double dropped() { return pubsubtest::counterValue(partialMessageMetrics().groupsDropped); }

  std::shared_ptr<ExtensionsState> state;
  PartialMessageExtension* ext = nullptr;
  TopicOpts node{true, false};
  bool unionFails = false;
  std::vector<std::pair<PeerId, PartialMessageExtensionRPC>> sent;
  std::vector<PeerId> incoming;
  std::unordered_map<PeerId, double> penalties;
  PeerId a = peer(1), b = peer(2);
};

TEST_F(PartialMessage, PerPeerGroupLimitRefusesButStillDelivers) {
  const double before = dropped();
  metadata(a, 1);
  metadata(a, 2);
  metadata(a, 3);
  EXPECT_EQ(dropped(), before + 1);
  EXPECT_EQ(groupOf(3), nullptr);
  EXPECT_EQ(incoming.size(), 3u);  // the refused group's RPC reached the application
  EXPECT_EQ(ext->peerGroupCount[a], 2);
  EXPECT_EQ(pubsubtest::gaugeValue(partialMessageMetrics().groups), 2.0);
  metadata(a, 1);  // a known group costs no slot
  EXPECT_EQ(ext->peerGroupCount[a], 2);
  metadata(b, 3);  // another peer's own allowance
  ASSERT_NE(groupOf(3), nullptr);
  EXPECT_EQ(groupOf(3)->creator, b);

  for (int i = 0; i < 3; ++i) heartbeat(*state);  // every group evicted by its countdown
  EXPECT_TRUE(ext->groupState.empty());
  // The count entry is erased with the peer's last group, not left at zero, and the freed slots
  // let group 4 in.
  EXPECT_FALSE(ext->peerGroupCount.contains(a));
  metadata(a, 4);
  EXPECT_NE(groupOf(4), nullptr);
}

// The countdown runs 3, 2, 1, goes back to 3 with b's metadata although a created the group, then
// runs 2, 1, and the last heartbeat evicts.
TEST_F(PartialMessage, CountdownRestartsWithEveryMetadata) {
  metadata(a, 1);
  heartbeat(*state);
  heartbeat(*state);
  metadata(b, 1);  // restarts at 3
  heartbeat(*state);
  heartbeat(*state);
  ASSERT_NE(groupOf(1), nullptr);
  EXPECT_EQ(groupOf(1)->heartbeatsTillEviction, 1);
  heartbeat(*state);
  EXPECT_EQ(groupOf(1), nullptr);
  EXPECT_TRUE(ext->peerGroupCount.empty());
}

TEST_F(PartialMessage, TrimKeepsTheGroupsFurthestFromEviction) {
  // The heartbeat counts down before it trims. 6, 2, 4, 3 become 5, 1, 3, 2, and the limit of 2
  // drops the groups at 1 and 2. 6, 1, 4, 1 become 5, 0, 3, 0: two expire by themselves, nothing
  // is left to trim, and expiry does not count as dropped.
  struct Case {
    std::vector<int64_t> countdowns;
    std::vector<int64_t> left;  // countdowns of the groups kept
    double droppedBy;
  } cases[] = {{{6, 2, 4, 3}, {3, 5}, 2}, {{6, 1, 4, 1}, {3, 5}, 0}};
  for (const auto& c : cases) {
    // Starts each case with an empty group table; gtest's own SetUp() call covers the whole test,
    // not each case.
    SetUp();
    ext->config.maxPartialGroups = 2;
    // Must exceed the four groups made below, or a refused one would leave groupOf() null. The
    // total limit of 2 does not stop their creation; the heartbeat enforces it.
    ext->config.maxPartialGroupsPerPeer = 10;
    for (size_t i = 0; i < c.countdowns.size(); ++i) {
      metadata(a, static_cast<uint8_t>(i));
      groupOf(static_cast<uint8_t>(i))->heartbeatsTillEviction = c.countdowns[i];
    }
    const double before = dropped();
    heartbeat(*state);
    std::vector<int64_t> left;
    for (const auto& [key, gs] : ext->groupState) left.push_back(gs.heartbeatsTillEviction);
    // The map's order follows its keys, not the countdowns.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(dropped(), before + c.droppedBy);
    EXPECT_EQ(ext->peerGroupCount[a], 2);
  }
}

TEST_F(PartialMessage, GossipSendsOurMetadataOnlyWhenItWidens) {
  handleRPC(*state, b, withSubscriptions({SubOpts{true, "t", true, false}}));
  metadata(a, 1);
  groupOf(1)->lastPublishedMetadata = {0x01};
  // Outlasts the five heartbeats below; the configured 3 would evict the group midway.
  groupOf(1)->heartbeatsTillEviction = 100;
  heartbeat(*state);
  ASSERT_EQ(sent.size(), 1u);
  // Only b asked for partial messages; a, which supplied the metadata, gets nothing.
  EXPECT_EQ(sent[0].first, b);
  EXPECT_EQ(sent[0].second, (PartialMessageExtensionRPC{"t", group(1), std::nullopt, Bytes{0x01}}));
  heartbeat(*state);
  EXPECT_EQ(sent.size(), 1u);  // unchanged: nothing

  groupOf(1)->lastPublishedMetadata = {0x02};
  heartbeat(*state);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].second.partsMetadata, Bytes{0x03});  // the union
  // 0x03 | 0x01 is still 0x03, so there is nothing new to tell.
  groupOf(1)->lastPublishedMetadata = {0x01};            // inside what was sent
  heartbeat(*state);
  EXPECT_EQ(sent.size(), 2u);

  unionFails = true;
  groupOf(1)->lastPublishedMetadata = {0x04};
  heartbeat(*state);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].second.partsMetadata, Bytes{0x04});  // the new metadata alone
}

TEST_F(PartialMessage, BadRpcsAndTheDeliveryRule) {
  // An empty group id here and a missing topic next: both are malformed and together cost a 0.2.
  handleRPC(*state, a, rpcOf(PartialMessageExtensionRPC{"t", Bytes{}, std::nullopt, Bytes{1}}));
  handleRPC(*state, a, rpcOf(PartialMessageExtensionRPC{std::nullopt, group(1), std::nullopt, Bytes{1}}));
  EXPECT_DOUBLE_EQ(penalties[a], 0.2);
  handleRPC(*state, b, rpcOf(PartialMessageExtensionRPC{"t", group(1), Bytes{'x'}, Bytes{1}}));
  EXPECT_FALSE(penalties.contains(b));  // the application's refusal costs nothing
  EXPECT_TRUE(ext->groupState.empty());
  EXPECT_TRUE(incoming.empty());

  // We do not request partial messages: only a requesting peer's RPC is
  // handed on, and then only when we can send parts or have published some.
  node = TopicOpts{false, false};
  // The group is still created and tracked, only the delivery is withheld, so groupOf(1) can be
  // used below.
  metadata(a, 1);
  EXPECT_TRUE(incoming.empty());
  handleRPC(*state, a, withSubscriptions({SubOpts{true, "t", true, false}}));
  metadata(a, 1);
  EXPECT_TRUE(incoming.empty());
  groupOf(1)->lastPublishedMetadata = {9};
  metadata(a, 1);
  EXPECT_EQ(incoming.size(), 1u);
  // Group 2 has no published metadata, so the ability to send parts is enough by itself.
  node = TopicOpts{false, true};
  metadata(a, 2);
  EXPECT_EQ(incoming.size(), 2u);
}

TEST_F(PartialMessage, SubscriptionOptionsFollowTheLatestSubscription) {
  handleRPC(*state, a, withSubscriptions({SubOpts{true, "t", true, std::nullopt}, SubOpts{true, "u", false, true}}));
  EXPECT_TRUE(peerRequestsPartial(*state, a, "t"));
  EXPECT_FALSE(peerRequestsPartial(*state, a, "u"));
  EXPECT_EQ(peersRequestingPartial(*ext, "t"), std::vector<PeerId>{a});
  // An absent option leaves the recorded value alone; the unsubscription below clears it.
  handleRPC(*state, a, withSubscriptions({SubOpts{true, "t", std::nullopt, std::nullopt}}));
  EXPECT_TRUE(peerRequestsPartial(*state, a, "t"));  // kept
  handleRPC(*state, a, withSubscriptions({SubOpts{false, "t", std::nullopt, std::nullopt}}));
  EXPECT_FALSE(peerRequestsPartial(*state, a, "t"));
}

TEST_F(PartialMessage, DepartedCreatorLeavesSharedGroupsToNobody) {
  // Enters a as having announced the extension, without a handshake; b gets no such entry.
  state->peerExtensions[a] = PeerExtensions{false, true, false, false};
  metadata(a, 1);
  metadata(b, 1);
  metadata(a, 2);
  removePeer(*state, a);
  ASSERT_NE(groupOf(1), nullptr);
  EXPECT_FALSE(groupOf(1)->creator.has_value());
  EXPECT_EQ(groupOf(2), nullptr);  // nobody else was in it
  EXPECT_FALSE(ext->peerGroupCount.contains(a));
  removePeer(*state, b);           // b never announced the extension and created nothing
  EXPECT_NE(groupOf(1), nullptr);  // b's state in it goes, the group waits for its countdown
  EXPECT_TRUE(groupOf(1)->peerState.empty());
}

// Unlike b in the test above, this peer created its groups and is alone in them, so they go at
// once instead of waiting for the countdown.
TEST_F(PartialMessage, PeerWithoutAnnouncementIsForgottenToo) {
  handleRPC(*state, b, withSubscriptions({SubOpts{true, "t", true, false}}));
  metadata(b, 1);
  metadata(b, 2);
  removePeer(*state, b);
  EXPECT_TRUE(ext->groupState.empty());
  EXPECT_FALSE(ext->peerGroupCount.contains(b));
  EXPECT_FALSE(peerRequestsPartial(*state, b, "t"));
}

}  // namespace
