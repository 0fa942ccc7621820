#pragma once
// The host object and its services. A service is a long-lived component
// attached to one switch: `setup` wires it in once while the switch is
// built, `start` runs when the switch starts (before its transports) and
// `stop` when it stops, one service after another.

#include <memory>
#include <vector>

#include "orvane/futures.hpp"
#include "zeze2r/connmanager.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/peerinfo.hpp"

namespace zeze2r {

class Switch;
using SwitchRef = std::shared_ptr<Switch>;

// The only error a service's `setup` raises; the builder passes it on.
SVP_DECLARE_ERROR(ServiceSetupError, LPError);

class Service {
 public:
  virtual ~Service() = default;
  // Once, after the switch is assembled and before it starts. Raises:
  // ServiceSetupError.
  virtual void setup(const SwitchRef& sw) = 0;
  // Raises: CancelledError.
  virtual orvane::Future<void> start(const SwitchRef& sw) = 0;
  // Raises: CancelledError.
  virtual orvane::Future<void> stop(const SwitchRef& sw) = 0;
};
using ServiceRef = std::shared_ptr<Service>;

// The parts of the host that services and protocols reach: the local peer,
// the connection register and the services in their order.
class Switch {
 public:
  PeerInfoRef peerInfo;
  ConnManagerRef connManager;
  std::vector<ServiceRef> services;
};

}  // namespace zeze2r
