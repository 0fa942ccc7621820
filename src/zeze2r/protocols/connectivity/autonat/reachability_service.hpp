#pragma once
// What the AutoNAT v1 and v2 reachability services share: periodic passes
// over the peers the host dialled (shuffled, sequential, until
// `numPeersToAsk` answers other than Unknown), asks of newly joined peers,
// the verdict window, notification of the observers on a change, and the
// address mapper that, while the verdict is Reachable, advertises private
// listen addresses with the IP peers most often observe for the host.
//
// The asks started for joining peers are kept in `joinAsks`; `stop`
// cancels and awaits them with the loop, so no ask outlives the service's
// stop. The verdict survives stop and start. Loop thread only.

#include <memory>
#include <optional>
#include <vector>

#include "orvane/time.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/protocols/connectivity/autonat/verdict.hpp"
#include "zeze2r/switch/host_view.hpp"
#include "zeze2r/switch/reachabilityobservers.hpp"

namespace zeze2r {

struct ReachabilityServiceOptions {
  std::optional<orvane::Duration> scheduleInterval;  // none: no periodic passes
  bool askNewConnectedPeers = true;
  int64_t numPeersToAsk = 5;
  int64_t maxQueueSize = 10;  // at least 1
  double minConfidence = 0.3;
  bool enableAddressMapper = true;
};

class ReachabilityService : public Service, public std::enable_shared_from_this<ReachabilityService> {
 public:
  ReachabilityObserversRef reachabilityObservers = ReachabilityObservers::create();
  PeerEventHandler newConnectedPeerHandler;  // set by setup when asking joined peers
  AddressMapper addressMapper;               // set by setup
  Future<void> scheduleHandle;               // the running loop, or nil
  ReachabilityVerdict verdict;
  RngRef rng;
  ReachabilityServiceOptions options;
  std::vector<Future<NetworkReachability>> joinAsks;  // unfinished asks of joined peers

  NetworkReachability networkReachability() const { return verdict.networkReachability; }
  std::optional<double> confidence() const { return verdict.confidence; }

  void setup(const HostViewRef& sw) override;
  // Raises: CancelledError.
  Future<void> start(const HostViewRef& sw) override;
  Future<void> stop(const HostViewRef& sw) override;

  // One peer's answer, Unknown when it was not asked or gave none. Raises:
  // CancelledError.
  virtual Future<NetworkReachability> askPeer(HostViewRef sw, PeerId peerId) = 0;
  // Raises: CancelledError.
  Future<void> askConnectedPeers(HostViewRef sw);
  // Runs until cancelled. Raises: CancelledError.
  Future<void> schedule(HostViewRef sw, orvane::Duration interval);
  bool handleAnswer(NetworkReachability ans) { return verdict.handleAnswer(ans); }
  // Raises: CancelledError.
  Future<std::vector<MultiAddress>> mapAddresses(PeerStoreRef peerStore, std::vector<MultiAddress> listenAddrs);

 protected:
  explicit ReachabilityService(AutonatVersion v) { verdict.version = v; }
  // The common tail of an ask: fold the answer in, notify on a change,
  // refresh the advertised addresses. Raises: CancelledError.
  Future<void> record(HostViewRef sw, NetworkReachability ans, std::optional<MultiAddress> dialBackAddr);
  // Unknown without asking: the peer dialled in, or the host is out of
  // incoming slots (logged).
  bool skipAsk(const HostViewRef& sw, const PeerId& peerId);
};
using ReachabilityServiceRef = std::shared_ptr<ReachabilityService>;

}  // namespace zeze2r
