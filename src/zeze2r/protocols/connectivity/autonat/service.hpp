#pragma once
// The AutoNAT v1 reachability service: asks peers through `dialMe`, each
// ask bounded by `dialTimeout`. A dial-back counts as Reachable, a peer
// that tried and failed as NotReachable, anything else as Unknown.

#include <memory>

#include "zeze2r/protocols/connectivity/autonat/client.hpp"
#include "zeze2r/protocols/connectivity/autonat/reachability_service.hpp"

namespace zeze2r::autonat {

// The values the NAT service creates it with.
inline constexpr orvane::Duration AutonatServiceDialTimeout{30LL * 1'000'000'000};

class AutonatService;
using AutonatServiceRef = std::shared_ptr<AutonatService>;

class AutonatService : public ReachabilityService {
 public:
  AutonatClientRef autonatClient;
  orvane::Duration dialTimeout = AutonatServiceDialTimeout;

  static AutonatServiceRef create(AutonatClientRef client, RngRef rng, ReachabilityServiceOptions options,
                                  orvane::Duration dialTimeout = AutonatServiceDialTimeout);

  Future<NetworkReachability> askPeer(HostViewRef sw, PeerId peerId) override;

  AutonatService() : ReachabilityService(AutonatVersion::V1) {}
};

}  // namespace zeze2r::autonat
