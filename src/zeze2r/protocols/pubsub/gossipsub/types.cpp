/*
 * Checks the router's parameters before use and turns the first broken rule into an error message.
 * `validateParameters` only reports, returning a result; `initParameters` first settles which
 * record applies and then raises that message as `InitializationError`.
 */
#include "zeze2r/protocols/pubsub/gossipsub/types.hpp"

namespace zeze2r::pubsub {

namespace {
std::string fault(const char* name, const char* reason) {
  return std::string("gossipsub: ") + name + " parameter error, " + reason;
}
}  // namespace

results::Result<void, std::string> validateParameters(const GossipSubParams& p) {
  using results::err;
  // The halving is integer division: with D = 7 at most 3 outbound connections are allowed. The
  // defaults just fit, with 3 below 4 and equal to 6 / 2.
  if (p.dOut >= p.dLow || p.dOut > p.d / 2)
    return err(
        fault("dOut", "Number of outbound connections to keep in the mesh. Must be less than D_lo and at most D/2"));
  // Together with the two checks further down this forces graylist < publish < gossip < 0, so a
  // falling score loses gossip first, then publishing, and is graylisted last. A new peer at 0 is
  // above all three.
  if (p.gossipThreshold >= 0) return err(fault("gossipThreshold", "Must be < 0"));
  if (p.unsubscribeBackoff < orvane::seconds(1)) return err(fault("unsubscribeBackoff", "Must be > 0 seconds"));
  if (p.historyLength <= 0) return err(fault("historyLength", "Must be > 0"));
  if (p.historyGossip < 0) return err(fault("historyGossip", "Must be >= 0"));
  if (p.seenMaxSize <= 0) return err(fault("seenMaxSize", "Must be > 0"));
  if (p.publishThreshold >= p.gossipThreshold) return err(fault("publishThreshold", "Must be < gossipThreshold"));
  if (p.graylistThreshold >= p.publishThreshold) return err(fault("graylistThreshold", "Must be < publishThreshold"));
  if (p.acceptPXThreshold < 0) return err(fault("acceptPXThreshold", "Must be >= 0"));
  if (p.opportunisticGraftThreshold < 0) return err(fault("opportunisticGraftThreshold", "Must be >= 0"));
  // Zero is refused because decaying counters would then never be cut to 0, only shrink towards
  // it.
  if (p.decayToZero > 0.5 || p.decayToZero <= 0) return err(fault("decayToZero", "Should be close to 0.0"));
  if (p.appSpecificWeight < 0) return err(fault("appSpecificWeight", "Must be positive"));
  if (p.ipColocationFactorWeight > 0) return err(fault("ipColocationFactorWeight", "Must be negative or 0"));
  // Below 1, a peer alone on its address would already have a surplus and be penalised.
  if (p.ipColocationFactorThreshold < 1) return err(fault("ipColocationFactorThreshold", "Must be at least 1"));
  if (p.slowPeerPenaltyWeight > 0) return err(fault("slowPeerPenaltyWeight", "Must be negative or 0"));
  if (p.slowPeerPenaltyThreshold < 0) return err(fault("slowPeerPenaltyThreshold", "Must be positive or 0"));
  // A factor of 1 or more would keep the penalty from ever fading.
  if (p.slowPeerPenaltyDecay <= 0 || p.slowPeerPenaltyDecay >= 1)
    return err(fault("slowPeerPenaltyDecay", "Must be between 0 and 1 (exclusive)"));
  if (p.behaviourPenaltyWeight >= 0) return err(fault("behaviourPenaltyWeight", "Must be negative"));
  if (p.behaviourPenaltyDecay < 0 || p.behaviourPenaltyDecay >= 1)
    return err(fault("behaviourPenaltyDecay", "Must be between 0 and 1"));
  if (p.maxHighPriorityQueueLen <= 0) return err(fault("maxHighPriorityQueueLen", "Must be > 0"));
  if (p.maxMediumPriorityQueueLen <= 0) return err(fault("maxMediumPriorityQueueLen", "Must be > 0"));
  if (p.maxLowPriorityQueueLen <= 0) return err(fault("maxLowPriorityQueueLen", "Must be > 0"));
  if (p.overheadRateLimit && p.overheadRateLimit->bytes <= 0)
    return err(fault("overheadRateLimit.bytes", "Must be > 0"));
  if (p.overheadRateLimit && p.overheadRateLimit->interval <= orvane::ZeroDuration)
    return err(fault("overheadRateLimit.interval", "Must be > 0"));
  // Disconnecting depends on a refused charge against the limit, so without a limit the switch
  // could have no effect.
  if (!p.overheadRateLimit && p.disconnectPeerAboveRateLimit)
    return err(fault("disconnectPeerAboveRateLimit", "Requires overheadRateLimit"));
  // The flood cap divides by the rate in bytes per millisecond; 0 or less
  // means no cap.
  if (p.bandwidthEstimatebps > 0 && p.bandwidthEstimatebps < 8000)
    return err(fault("bandwidthEstimatebps", "Must be at least 8000 (one byte per millisecond), or 0 for no cap"));
  return results::ok();
}

void initParameters(GossipSubParams& p) {
  // Replaces the whole record, so fields set beside a false `explicit_` are lost. The defaults
  // carry `explicit_` as true, so a second call keeps the record as it is.
  if (!p.explicit_) p = GossipSubParams{};
  auto r = validateParameters(p);
  if (!r) throw InitializationError(r.error());
}

}  // namespace zeze2r::pubsub
