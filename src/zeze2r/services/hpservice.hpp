#pragma once
// Replaces relayed connections by direct ones. It mounts the hole-punch
// responder, starts the auto-relay service while AutoNAT finds the node
// not reachable (and stops it once reachable), and for a peer that reaches
// this node only over incoming relayed connections first dials the peer's
// public addresses, then runs the hole-punch initiator, closing the relayed
// connection 2 s after success.
//
// The runs it starts for joined peers are its own: `stop` cancels and
// awaits them.
//
// Loop thread only.

#include <memory>
#include <vector>

#include "zeze2r/protocols/connectivity/autonat/service.hpp"
#include "zeze2r/protocols/connectivity/dcutr/client.hpp"
#include "zeze2r/services/autorelayservice.hpp"
#include "zeze2r/switch/host_view.hpp"
#include "zeze2r/switch/reachabilityobservers.hpp"

namespace zeze2r {

class HPService : public Service, public std::enable_shared_from_this<HPService> {
 public:
  PeerEventHandler newConnectedPeerHandler;
  ReachabilityHandler onNewStatusHandler;
  AutoRelayServiceRef autoRelayService;
  autonat::AutonatServiceRef autonatService;
  // Keeps loopback and private candidates of peers (tests on one host).
  bool allowNonPublicCandidates = false;
  std::vector<orvane::Future<void>> runs;

  static std::shared_ptr<HPService> create(autonat::AutonatServiceRef autonatService,
                                           AutoRelayServiceRef autoRelayService);

  // Raises: ServiceSetupError ("HPService Failed to mount Dcutr. Reason: ...").
  void setup(const HostViewRef& sw) override;
  orvane::Future<void> start(const HostViewRef& sw) override;
  orvane::Future<void> stop(const HostViewRef& sw) override;

  // One run for a joined peer. Raises: CancelledError.
  orvane::Future<void> handleJoined(HostViewRef sw, PeerId peerId);

 private:
  HPService() = default;
};
using HPServiceRef = std::shared_ptr<HPService>;

}  // namespace zeze2r
