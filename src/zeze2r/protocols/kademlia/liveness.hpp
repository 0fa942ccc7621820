#pragma once
// Liveness: peers of the main table that have not been useful for longer
// than `livenessGracePeriod` are probed with one FIND_NODE each, at most
// `maxConcurrentLivenessProbes` at once (a probe without a free slot is
// skipped, not queued) and one per peer; a peer that does not answer, or
// has no known address, is evicted unless it became useful meanwhile. The
// loop rescans after each finished probe and rests `livenessIdleInterval`
// while none runs. Event-loop only.

#include <optional>
#include <vector>

#include "orvane/futures.hpp"
#include "zeze2r/protocols/kademlia/kademlia.hpp"

namespace zeze2r::kademlia {

// One of the DHT's slots for liveness probes
// (limits.maxConcurrentLivenessProbes), given back when it goes out of
// scope; a slot given back that was never taken stops the process.
class LivenessSlot {
 public:
  // A free slot, none when every one is held: the probe is then skipped.
  static std::optional<LivenessSlot> take(KadDHT& kad);
  LivenessSlot(LivenessSlot&& other) noexcept = default;
  LivenessSlot& operator=(LivenessSlot&&) = delete;
  ~LivenessSlot();

 private:
  explicit LivenessSlot(KadDHTRef kad) noexcept : kad_(std::move(kad)) {}
  KadDHTRef kad_;  // none once moved from
};

// The table members due for a probe, in table order.
std::vector<PeerId> livenessDue(const KadDHT& kad, const RoutingTable& rtable, orvane::Moment now);
// Starts a probe for each peer without one; the number started.
int64_t launchLivenessProbe(KadDHT& kad, const std::vector<PeerId>& peers);
// True when the peer was a member of the table and is removed.
bool evictForLiveness(RoutingTable& table, const Key& key);
// One probe; never fails but by cancellation.
orvane::Future<void> checkAndEvictPeer(KadDHTRef kad, PeerId peer);
// Raises: CancelledError.
orvane::Future<void> maintainLiveness(KadDHTRef kad);

}  // namespace zeze2r::kademlia
