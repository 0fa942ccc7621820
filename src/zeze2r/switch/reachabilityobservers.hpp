#pragma once
// The fan-out of reachability verdicts: the AutoNAT services notify one
// shared object, which runs every registered handler with the verdict, its
// confidence and (AutoNAT v2 only) the address the peer dialled back.
// Handlers are identified by their shared function object and stay
// registered for the object's lifetime. Loop thread only.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orvane/futures.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/reachability.hpp"

namespace zeze2r {

// Its future ends completed or cancelled.
using ReachabilityHandlerFn = std::function<orvane::Future<void>(
    NetworkReachability reachability, std::optional<double> confidence, std::optional<MultiAddress> dialBackAddr)>;
using ReachabilityHandler = std::shared_ptr<const ReachabilityHandlerFn>;
inline ReachabilityHandler makeReachabilityHandler(ReachabilityHandlerFn fn) {
  return std::make_shared<const ReachabilityHandlerFn>(std::move(fn));
}

class ReachabilityObservers;
using ReachabilityObserversRef = std::shared_ptr<ReachabilityObservers>;

class ReachabilityObservers {
 public:
  std::vector<ReachabilityHandler> handlers;                        // registration order
  NetworkReachability reachability = NetworkReachability::Unknown;  // of the latest notify

  static ReachabilityObserversRef create() { return std::make_shared<ReachabilityObservers>(); }

  // False for a nil handler and for one already registered.
  bool add(const ReachabilityHandler& handler);
  // Stores the verdict and calls every handler registered now (a copy of
  // the list), all before the first is awaited; completes once each has
  // ended, however. Cancelled, it cancels the handlers still running and
  // waits for them first. Raises: CancelledError.
  orvane::Future<void> notify(NetworkReachability reachability, std::optional<double> confidence,
                              std::optional<MultiAddress> dialBackAddr);
};

}  // namespace zeze2r
