#include "zeze2r/switch/reachabilityobservers.hpp"

#include <algorithm>

#include "zeze2r/utils/future.hpp"

namespace zeze2r {

bool ReachabilityObservers::add(const ReachabilityHandler& handler) {
  if (!handler || !*handler) return false;
  if (std::find(handlers.begin(), handlers.end(), handler) != handlers.end()) return false;
  handlers.push_back(handler);
  return true;
}

orvane::Future<void> ReachabilityObservers::notify(NetworkReachability r, std::optional<double> confidence,
                                                   std::optional<MultiAddress> dialBackAddr) {
  reachability = r;
  const std::vector<ReachabilityHandler> snapshot = handlers;
  std::vector<orvane::Future<void>> futs;
  futs.reserve(snapshot.size());
  for (const auto& h : snapshot) futs.push_back((*h)(r, confidence, dialBackAddr));
  return allOrCancel(std::move(futs));
}

}  // namespace zeze2r
