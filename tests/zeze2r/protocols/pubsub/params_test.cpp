// Gossipsub parameter checks in rule order, the consensus parameter set,
// and the extensions registry.
#include <gtest/gtest.h>

#include "zeze2r/protocols/pubsub/gossipsub/types.hpp"
#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"

using namespace zeze2r;
using namespace zeze2r::pubsub;
using orvane::milliseconds;
using orvane::seconds;

namespace {

// Flattens the validation result into one string, so that a passing and a failing record can both
// be compared with a single EXPECT_EQ. A pass gives "ok", anything else gives the error text
// unchanged.
std::string check(const GossipSubParams& p) {
  auto r = validateParameters(p);
  return r ? "ok" : r.error();
}

// Builds the whole expected text, so a row that uses it also pins the wording:
// msg("historyLength", "Must be > 0") gives "gossipsub: historyLength parameter error, Must be >
// 0". Rewording a rule means changing its row here too.
std::string msg(const char* name, const char* reason) {
  return std::string("gossipsub: ") + name + " parameter error, " + reason;
}

// The parameters the consensus node runs with.
GossipSubParams consensusParams() {
  // Starts from the default record, so a field not assigned below keeps its default and is
  // validated along with the rest.
  GossipSubParams p;
  p.pruneBackoff = seconds(60);
  p.unsubscribeBackoff = seconds(10);
  p.gossipFactor = 0.05;
  p.d = 8;
  p.dLow = 6;
  p.dHigh = 12;
  p.dScore = 6;
  // Fits both halves of the dOut rule: 3 is less than dLow (6) and at most half of d (8 / 2 = 4).
  p.dOut = 3;
  p.dLazy = 6;
  p.heartbeatInterval = milliseconds(700);
  p.historyLength = 6;
  p.historyGossip = 3;
  // 12 s times 64 is 768 s.
  p.seenTTL = seconds(12) * 64;
  // The three thresholds must fall strictly, each below the one before: -4000, then -8000, then
  // -16000. Equal neighbours are refused, as the table in the next test shows.
  p.gossipThreshold = -4000;
  p.publishThreshold = -8000;
  p.graylistThreshold = -16000;
  p.decayInterval = seconds(12);
  p.retainScore = seconds(385);
  p.ipColocationFactorWeight = -53.75;
  p.ipColocationFactorThreshold = 3.0;
  p.behaviourPenaltyWeight = -15.9;
  p.behaviourPenaltyDecay = 0.986;
  p.disconnectBadPeers = true;
  return p;
}

}  // namespace

TEST(GossipSubParams, EachRuleRefusesItsField) {
  // Kept in one place because several rows expect it, each reaching the rule in a different way.
  const std::string dOut =
      msg("dOut", "Number of outbound connections to keep in the mesh. Must be less than D_lo and at most D/2");
  // One row: set edits a default record, expected is what check must then return, and name labels
  // the row when it fails.
  struct Case {
    const char* name;
    std::function<void(GossipSubParams&)> set;
    std::string expected;
  };
  // The first row carries the others: because the untouched defaults pass, an error in a later row
  // must come from the fields that row sets. Where a limit matters, rows sit on both sides of it:
  // 999 ms is refused and 1 s passes, decayToZero 0.5 passes and 0.5000001 does not, 7999 bps is
  // refused and 8000 passes.
  const Case cases[] = {
      {"defaults", [](GossipSubParams&) {}, "ok"},
      {"dOut = dLow", [](GossipSubParams& p) { p.dOut = p.dLow; }, dOut},
      {"d 7, dLow 6, dOut 3",
       [](GossipSubParams& p) {
         // An odd d tests the "at most D/2" half: 3 is within 7 / 2, and it is also below dLow.
         p.d = 7;
         p.dLow = 6;
         p.dOut = 3;
       },
       "ok"},
      {"d 7, dLow 6, dOut 4",
       [](GossipSubParams& p) {
         p.d = 7;
         p.dLow = 6;
         // 4 is still below dLow (6), so only the D/2 half of the rule can refuse it.
         p.dOut = 4;
       },
       dOut},
      {"gossipThreshold 0", [](GossipSubParams& p) { p.gossipThreshold = 0; }, msg("gossipThreshold", "Must be < 0")},
      {"unsubscribeBackoff 999 ms", [](GossipSubParams& p) { p.unsubscribeBackoff = milliseconds(999); },
       msg("unsubscribeBackoff", "Must be > 0 seconds")},
      {"unsubscribeBackoff 1 s", [](GossipSubParams& p) { p.unsubscribeBackoff = seconds(1); }, "ok"},
      {"historyLength 0", [](GossipSubParams& p) { p.historyLength = 0; }, msg("historyLength", "Must be > 0")},
      {"historyGossip -1", [](GossipSubParams& p) { p.historyGossip = -1; }, msg("historyGossip", "Must be >= 0")},
      {"seenMaxSize 0", [](GossipSubParams& p) { p.seenMaxSize = 0; }, msg("seenMaxSize", "Must be > 0")},
      {"publishThreshold = gossipThreshold", [](GossipSubParams& p) { p.publishThreshold = p.gossipThreshold; },
       msg("publishThreshold", "Must be < gossipThreshold")},
      {"graylistThreshold = publishThreshold", [](GossipSubParams& p) { p.graylistThreshold = p.publishThreshold; },
       msg("graylistThreshold", "Must be < publishThreshold")},
      {"acceptPXThreshold -1", [](GossipSubParams& p) { p.acceptPXThreshold = -1; },
       msg("acceptPXThreshold", "Must be >= 0")},
      {"opportunisticGraftThreshold -1", [](GossipSubParams& p) { p.opportunisticGraftThreshold = -1; },
       msg("opportunisticGraftThreshold", "Must be >= 0")},
      {"decayToZero 0.5", [](GossipSubParams& p) { p.decayToZero = 0.5; }, "ok"},
      {"decayToZero 0.5000001", [](GossipSubParams& p) { p.decayToZero = 0.5000001; },
       msg("decayToZero", "Should be close to 0.0")},
      {"decayToZero 0", [](GossipSubParams& p) { p.decayToZero = 0; }, msg("decayToZero", "Should be close to 0.0")},
      {"appSpecificWeight 0", [](GossipSubParams& p) { p.appSpecificWeight = 0; }, "ok"},
      {"appSpecificWeight -1", [](GossipSubParams& p) { p.appSpecificWeight = -1; },
       msg("appSpecificWeight", "Must be positive")},
      {"ipColocationFactorWeight 1", [](GossipSubParams& p) { p.ipColocationFactorWeight = 1; },
       msg("ipColocationFactorWeight", "Must be negative or 0")},
      {"ipColocationFactorThreshold 0.5", [](GossipSubParams& p) { p.ipColocationFactorThreshold = 0.5; },
       msg("ipColocationFactorThreshold", "Must be at least 1")},
      {"slowPeerPenaltyWeight 1", [](GossipSubParams& p) { p.slowPeerPenaltyWeight = 1; },
       msg("slowPeerPenaltyWeight", "Must be negative or 0")},
      {"slowPeerPenaltyThreshold -1", [](GossipSubParams& p) { p.slowPeerPenaltyThreshold = -1; },
       msg("slowPeerPenaltyThreshold", "Must be positive or 0")},
      {"slowPeerPenaltyDecay 0", [](GossipSubParams& p) { p.slowPeerPenaltyDecay = 0; },
       msg("slowPeerPenaltyDecay", "Must be between 0 and 1 (exclusive)")},
      {"slowPeerPenaltyDecay 1", [](GossipSubParams& p) { p.slowPeerPenaltyDecay = 1; },
       msg("slowPeerPenaltyDecay", "Must be between 0 and 1 (exclusive)")},
      {"behaviourPenaltyWeight 0", [](GossipSubParams& p) { p.behaviourPenaltyWeight = 0; },
       msg("behaviourPenaltyWeight", "Must be negative")},
      {"behaviourPenaltyDecay 0", [](GossipSubParams& p) { p.behaviourPenaltyDecay = 0; }, "ok"},
      {"behaviourPenaltyDecay 1", [](GossipSubParams& p) { p.behaviourPenaltyDecay = 1; },
       msg("behaviourPenaltyDecay", "Must be between 0 and 1")},
      {"maxHighPriorityQueueLen 0", [](GossipSubParams& p) { p.maxHighPriorityQueueLen = 0; },
       msg("maxHighPriorityQueueLen", "Must be > 0")},
      {"maxMediumPriorityQueueLen 0", [](GossipSubParams& p) { p.maxMediumPriorityQueueLen = 0; },
       msg("maxMediumPriorityQueueLen", "Must be > 0")},
      {"maxLowPriorityQueueLen 0", [](GossipSubParams& p) { p.maxLowPriorityQueueLen = 0; },
       msg("maxLowPriorityQueueLen", "Must be > 0")},
      {"overheadRateLimit 0 bytes, 0 interval",
       [](GossipSubParams& p) {
         // Both members are bad here, and the expected text names bytes, so bytes is checked
         // before interval.
         p.overheadRateLimit = RateLimit{0, {}};
       },
       msg("overheadRateLimit.bytes", "Must be > 0")},
      {"overheadRateLimit interval 0",
       [](GossipSubParams& p) {
         // One byte satisfies the first check, which lets the zero interval be the one reported.
         p.overheadRateLimit = RateLimit{1, {}};
       },
       msg("overheadRateLimit.interval", "Must be > 0")},
      {"bandwidthEstimatebps 7999", [](GossipSubParams& p) { p.bandwidthEstimatebps = 7999; },
       msg("bandwidthEstimatebps", "Must be at least 8000 (one byte per millisecond), or 0 for no cap")},
      {"bandwidthEstimatebps 1", [](GossipSubParams& p) { p.bandwidthEstimatebps = 1; },
       msg("bandwidthEstimatebps", "Must be at least 8000 (one byte per millisecond), or 0 for no cap")},
      {"bandwidthEstimatebps 8000", [](GossipSubParams& p) { p.bandwidthEstimatebps = 8000; }, "ok"},
      {"bandwidthEstimatebps 0", [](GossipSubParams& p) { p.bandwidthEstimatebps = 0; }, "ok"},
      {"bandwidthEstimatebps -1", [](GossipSubParams& p) { p.bandwidthEstimatebps = -1; }, "ok"},
      {"disconnectPeerAboveRateLimit alone", [](GossipSubParams& p) { p.disconnectPeerAboveRateLimit = true; },
       msg("disconnectPeerAboveRateLimit", "Requires overheadRateLimit")},
      {"disconnectPeerAboveRateLimit with a limit",
       [](GossipSubParams& p) {
         // The flag is refused on its own in the row above; together with a valid limit it passes.
         p.disconnectPeerAboveRateLimit = true;
         p.overheadRateLimit = RateLimit{1000, seconds(1)};
       },
       "ok"},
      {"dOut and seenMaxSize both bad: the first rule",
       [](GossipSubParams& p) {
         // Only one error comes back even when two fields are bad. 10 breaks the dOut rule, and
         // its text is expected instead of the one for seenMaxSize, which fixes the order of the
         // two checks.
         p.dOut = 10;
         p.seenMaxSize = 0;
       },
       dOut},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps one row's edits from reaching the next.
    GossipSubParams p;
    c.set(p);
    EXPECT_EQ(check(p), c.expected) << c.name;
  }
  EXPECT_EQ(check(consensusParams()), "ok");
}

// Covers both paths of initParameters: an explicit record is validated and raises on error, while
// an implicit one is overwritten with defaults.
TEST(GossipSubParams, InitialisationRaisesAndReplacesImplicitRecords) {
  GossipSubParams bad;
  bad.gossipThreshold = 1;
  try {
    // This must throw. A normal return reaches ADD_FAILURE, and an exception of another type
    // escapes the handler, which gtest also reports as a failure.
    initParameters(bad);
    ADD_FAILURE() << "accepted";
  } catch (const InitializationError& e) {
    EXPECT_EQ(e.message(), "gossipsub: gossipThreshold parameter error, Must be < 0");
  }
  GossipSubParams implicit;
  // Marks the record as one the caller did not fill in on purpose, which selects replacement over
  // validation.
  implicit.explicit_ = false;
  implicit.d = 99;  // replaced with the rest
  // The same value that raised above. It causes no error here because it is overwritten, ending as
  // -100.
  implicit.gossipThreshold = 1;
  initParameters(implicit);
  // After replacement the record counts as explicit.
  EXPECT_TRUE(implicit.explicit_);
  EXPECT_EQ(implicit.d, 6);
  EXPECT_EQ(implicit.gossipThreshold, -100);
}

TEST(GossipSubParams, ExtensionsRegistry) {
  // The four trailing arguments are the optional configs, in the order test, partial message,
  // ping-pong, preamble. Leaving one empty leaves that extension out.
  auto none = ExtensionsState::create(nullptr, noopBehaviorPenaltyProc, {}, {}, {}, {});
  EXPECT_TRUE(none->extensions.empty());
  EXPECT_FALSE(none->partialMessageExtension);
  EXPECT_FALSE(none->preambleExtension);
  EXPECT_EQ(none->nodeExtensions, ControlExtensions{});

  // The callbacks are stubs, since only construction is tested with them. The limits are 1 because
  // a maxHeIsReceiving that is not positive stops construction.
  PreambleExtensionConfig pre{1, 1, [](const RPCMsg&, const std::vector<PeerId>&) {},
                              [](const MessageId&) { return false; },
                              [](const std::string&) { return std::vector<PeerId>{}; }};
  auto onlyPreamble = ExtensionsState::create(nullptr, noopBehaviorPenaltyProc, {}, {}, {}, pre);
  ASSERT_EQ(onlyPreamble->extensions.size(), 1u);
  EXPECT_TRUE(onlyPreamble->preambleExtension);
  EXPECT_FALSE(onlyPreamble->partialMessageExtension);
  // The advertised flags follow the same order as the configs, so the preamble is the fourth.
  EXPECT_EQ(onlyPreamble->nodeExtensions, (ControlExtensions{{}, {}, {}, true}));

  // Filled in field by field because a missing callback such as sendRPC aborts construction.
  // isSupported and updatePeerBehaviorPenalty are left unset on purpose: the state supplies them,
  // as the calls through cfg below show.
  PartialMessageExtensionConfig partial;
  partial.sendRPC = [](const PeerId&, const PartialMessageExtensionRPC&) {};
  partial.publishToPeers = [](const std::string&) { return std::vector<PeerId>{}; };
  partial.nodeTopicOpts = [](const std::string&) { return TopicOpts{}; };
  partial.unionPartsMetadata = [](const Bytes& a, const Bytes&) -> results::Result<Bytes, std::string> {
    return results::ok(a);
  };
  partial.materializeParts = [](const std::string&, const Bytes&, const Bytes&) { return std::optional<Bytes>{}; };
  partial.validateRPC = [](const PeerId&, const PartialMessageExtensionRPC&) {
    return results::Result<void, std::string>(results::ok());
  };
  partial.onIncomingRPC = [](const PeerId&, const PartialMessageExtensionRPC&) {};
  partial.heartbeatsTillEviction = partial.maxPartialGroups = partial.maxPartialGroupsPerPeer = 1;
  // Declared before the state because the penalty callback captures it by reference and must not
  // outlive it.
  std::vector<std::pair<PeerId, double>> penalties;
  auto all = ExtensionsState::create(
      nullptr, [&](const PeerId& id, double d) { penalties.emplace_back(id, d); },
      TestExtensionConfig{[](const PeerId&) {}}, partial,
      PingPongExtensionConfig{[](const PeerId&, const Bytes&) {}, 10}, pre);
  // An ASSERT, not an EXPECT: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(all->extensions.size(), 4u);
  // The casts pin the position of each extension in the list, and the ping-pong check further down
  // relies on index 2.
  EXPECT_TRUE(dynamic_cast<TestExtension*>(all->extensions[0].get()));
  EXPECT_TRUE(dynamic_cast<PartialMessageExtension*>(all->extensions[1].get()));
  EXPECT_TRUE(dynamic_cast<PingPongExtension*>(all->extensions[2].get()));
  EXPECT_TRUE(dynamic_cast<PreambleExtension*>(all->extensions[3].get()));
  EXPECT_EQ(all->nodeExtensions, (ControlExtensions{true, true, true, true}));
  // The partial-message extension asks the state what a peer advertised,
  // and charges penalties through the state's callback.
  PeerId p = pubsubtest::peerOf(pubsubtest::fixedKey(3));
  auto& cfg = all->partialMessageExtension->config;
  // No entry exists for this peer yet, and an unknown peer counts as not supporting the extension.
  EXPECT_FALSE(cfg.isSupported(p));
  all->peerExtensions[p] = PeerExtensions{false, false, true, false};  // ping-pong only
  EXPECT_FALSE(cfg.isSupported(p));
  EXPECT_FALSE(all->partialMessageExtension->isSupported(all->peerExtensions[p]));
  EXPECT_TRUE(all->extensions[2]->isSupported(all->peerExtensions[p]));
  // Edits the stored entry in place. The next call sees the change, so the callback looks the peer
  // up each time it is asked.
  all->peerExtensions[p].partialMessageExtension = true;
  EXPECT_TRUE(cfg.isSupported(p));
  // The amount passes through without arithmetic, so comparing the double exactly is fine.
  cfg.updatePeerBehaviorPenalty(p, 0.1);
  ASSERT_EQ(penalties.size(), 1u);
  EXPECT_EQ(penalties[0].second, 0.1);

  // 0x41 and 0x42 are ASCII A and B: the group bytes are appended raw after "topic::", not as hex,
  // giving "t::AB".
  auto tg = TopicGroupKey::init("t", Bytes{0x41, 0x42});
  EXPECT_EQ(tg.key, "t::AB");
  // Here the peer comes first and the topic last, with the same separator.
  EXPECT_EQ(PeerTopicKey::init(p, "t").key, toString(p) + "::t");
}

// EXPECT_DEATH runs each statement in a child process and matches its error output against a
// regular expression, which is why the parentheses in the messages are escaped.
TEST(GossipSubParamsDeathTest, BrokenExtensionConfigsStopConstruction) {
  EXPECT_DEATH(ExtensionsState::create(nullptr, noopBehaviorPenaltyProc, {}, {},
                                       PingPongExtensionConfig{[](const PeerId&, const Bytes&) {}, 0}, {}),
               "PingPongExtensionConfig.peerBudgetBytes must be positive \\(> 0\\)");
  EXPECT_DEATH(ExtensionsState::create(nullptr, noopBehaviorPenaltyProc, TestExtensionConfig{}, {}, {}, {}),
               "TestExtensionConfig.onNegotiated must be set");
  // Nothing in this config is filled in, and the message names sendRPC, so that callback is
  // reported ahead of the other unset ones.
  EXPECT_DEATH(ExtensionsState::create(nullptr, noopBehaviorPenaltyProc, {}, PartialMessageExtensionConfig{}, {}, {}),
               "PartialMessageExtensionConfig.sendRPC must be set");
  PreambleExtensionConfig noReceiving;
  // With the budget set, the limit still left at its default is the one reported.
  noReceiving.maxPreamblePeerBudget = 1;
  EXPECT_DEATH(ExtensionsState::create(nullptr, noopBehaviorPenaltyProc, {}, {}, {}, noReceiving),
               "PreambleExtensionConfig.maxHeIsReceiving must be positive \\(> 0\\)");
  // The base class can be instantiated, so a subclass that forgets to override isSupported still
  // compiles and only stops when the method is called.
  Extension base;
  EXPECT_DEATH(base.isSupported(PeerExtensions{}), "isSupported: must be implemented");
}
