#pragma once
// The gossipsub router's tunable parameters with their defaults and
// checks, the per-topic score parameters, and the per-peer scoring state
// that is kept across reconnects.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane/time.hpp"
#include "results/errors.hpp"
#include "results/results.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extensions.hpp"

namespace zeze2r::pubsub {

// Raised by the router's initialisation with the failing rule's message.
SVP_DECLARE_ERROR(InitializationError, results::CatchableError);

// At most `bytes` overhead bytes per `interval` and peer.
struct RateLimit {
  int64_t bytes = 0;
  orvane::Duration interval;
};

struct GossipSubParams {
  bool explicit_ = true;  // false: the router replaces the record by the defaults
  orvane::Duration pruneBackoff = orvane::seconds(60);
  orvane::Duration unsubscribeBackoff = orvane::seconds(5);
  bool floodPublish = true;
  double gossipFactor = 0.25;
  int64_t d = 6;
  int64_t dLow = 4;
  int64_t dHigh = 12;
  int64_t dScore = 4;
  int64_t dOut = 3;
  int64_t dLazy = 6;
  orvane::Duration heartbeatInterval = orvane::seconds(1);
  int64_t historyLength = 5;
  int64_t historyGossip = 3;
  orvane::Duration fanoutTTL = orvane::seconds(60);
  orvane::Duration seenTTL = orvane::seconds(120);
  int64_t seenMaxSize = 4'000'000;
  double gossipThreshold = -100;
  double publishThreshold = -1000;
  double graylistThreshold = -10000;
  double acceptPXThreshold = 0;
  double opportunisticGraftThreshold = 0;
  orvane::Duration decayInterval = orvane::seconds(1);
  double decayToZero = 0.01;
  orvane::Duration retainScore = orvane::seconds(120);
  double appSpecificWeight = 0;
  double ipColocationFactorWeight = 0;
  double ipColocationFactorThreshold = 1.0;
  double slowPeerPenaltyWeight = 0.0;
  double slowPeerPenaltyThreshold = 2.0;
  double slowPeerPenaltyDecay = 0.2;
  double behaviourPenaltyWeight = -1.0;
  double behaviourPenaltyDecay = 0.999;
  std::unordered_map<PeerId, std::vector<MultiAddress>> directPeers;
  bool disconnectBadPeers = false;
  bool enablePX = false;
  int64_t bandwidthEstimatebps = 100'000'000;
  std::optional<RateLimit> overheadRateLimit;
  bool disconnectPeerAboveRateLimit = false;
  int64_t maxHighPriorityQueueLen = 256;
  int64_t maxMediumPriorityQueueLen = 512;
  int64_t maxLowPriorityQueueLen = 1024;
  bool sendIDontWantOnPublish = false;
  std::optional<TestExtensionConfig> testExtensionConfig;
  std::optional<PartialMessageExtensionConfig> partialMessageExtensionConfig;
  std::optional<PingPongExtensionConfig> pingpongExtensionConfig;
  std::optional<PreambleExtensionConfig> preambleExtensionConfig;
};

// The rules in order; the first that fails gives the error, e.g.
// "gossipsub: gossipThreshold parameter error, Must be < 0".
results::Result<void, std::string> validateParameters(const GossipSubParams& p);

// What the router's initialisation does with its parameters: a record
// that is not explicit becomes the defaults, then the rules are checked.
// Raises InitializationError with the first failing rule's message.
void initParameters(GossipSubParams& p);

// Score parameters of one topic.
struct TopicParams {
  double topicWeight = 0.0;
  double timeInMeshWeight = 0.01;
  orvane::Duration timeInMeshQuantum = orvane::seconds(1);
  double timeInMeshCap = 10.0;
  double firstMessageDeliveriesWeight = 1.0;
  double firstMessageDeliveriesDecay = 0.5;
  double firstMessageDeliveriesCap = 10.0;
  double meshMessageDeliveriesWeight = -1.0;
  double meshMessageDeliveriesDecay = 0.5;
  double meshMessageDeliveriesThreshold = 1.0;
  double meshMessageDeliveriesCap = 10.0;
  orvane::Duration meshMessageDeliveriesActivation = orvane::seconds(10);
  orvane::Duration meshMessageDeliveriesWindow = orvane::milliseconds(5);
  double meshFailurePenaltyWeight = -1.0;
  double meshFailurePenaltyDecay = 0.5;
  double invalidMessageDeliveriesWeight = -1.0;
  double invalidMessageDeliveriesDecay = 0.5;
};

// One peer's counters for one topic; a missing one reads as all zero.
struct TopicInfo {
  orvane::Moment graftTime;
  orvane::Duration meshTime;
  bool inMesh = false;
  bool meshMessageDeliveriesActive = false;
  double firstMessageDeliveries = 0;
  double meshMessageDeliveries = 0;
  double meshFailurePenalty = 0;
  double invalidMessageDeliveries = 0;
};

// One peer's scoring state, kept after it leaves until `expire`.
struct PeerStats {
  std::unordered_map<std::string, TopicInfo> topicInfos;
  orvane::Moment expire;
  double score = 0;
  double appScore = 0;
  double slowPeerPenalty = 0;
  double behaviourPenalty = 0;
};

}  // namespace zeze2r::pubsub
