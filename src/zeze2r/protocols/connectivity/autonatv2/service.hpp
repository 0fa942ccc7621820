#pragma once
// The AutoNAT v2 reachability service: asks peers through the v2 client to
// test the host's advertised addresses (optionally led by candidates drawn
// from what peers observe), and passes the address the peer dialled back to
// the observers. Each request is bounded by `requestTimeout`, so a peer
// that never answers cannot stall a pass; on expiry the answer is Unknown.

#include <memory>

#include "zeze2r/protocols/connectivity/autonat/reachability_service.hpp"
#include "zeze2r/protocols/connectivity/autonatv2/client.hpp"

namespace zeze2r::autonatv2 {

// The bound on one request: the AutoNAT v1 service's dial time limit.
inline constexpr orvane::Duration AutonatV2RequestTimeout{30LL * 1'000'000'000};

struct AutonatV2ServiceConfig {
  std::optional<orvane::Duration> scheduleInterval;
  bool askNewConnectedPeers = true;
  int64_t numPeersToAsk = 5;
  int64_t maxQueueSize = 10;
  double minConfidence = 0.3;
  bool enableAddressMapper = true;
  bool enableDialableCandidates = false;
};

class AutonatV2Service;
using AutonatV2ServiceRef = std::shared_ptr<AutonatV2Service>;

class AutonatV2Service : public ReachabilityService {
 public:
  AutonatV2ServiceConfig config;
  AutonatV2ClientRef client;
  orvane::Duration requestTimeout = AutonatV2RequestTimeout;

  static AutonatV2ServiceRef create(AutonatV2ServiceConfig config, AutonatV2ClientRef client, RngRef rng);

  Future<NetworkReachability> askPeer(HostViewRef sw, PeerId peerId) override;
  // The addresses a request asks the peer to test.
  std::vector<MultiAddress> testAddresses(const HostViewRef& sw) const;

  AutonatV2Service() : ReachabilityService(AutonatVersion::V2) {}
};

}  // namespace zeze2r::autonatv2
