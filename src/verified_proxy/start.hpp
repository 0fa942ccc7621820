#pragma once
// What every part of the proxy's start shares: the error that ends it, the
// network it builds for, and the list of what it has started, which the
// stop walks backwards.

#include <functional>
#include <string>
#include <vector>

#include "orvane/combinators.hpp"
#include "orvane/futures.hpp"
#include "results/errors.hpp"
#include "results/results.hpp"
#include "uint256/uint256.hpp"

namespace verified_proxy {

// Every start-up failure; the program ends with status 1 after logging it.
SVP_DECLARE_ERROR(ProxyError, results::CatchableError);

// The L1 network a configured name selects, and its chain id.
struct NetworkChoice {
  std::string l1NetworkName;
  uint256::UInt256 chainId;
};
NetworkChoice chooseNetwork(const results::Opt<std::string>& eth2Network);

// Stops the servers or clients one after another, in their order.
template <class T>
orvane::Future<void> stopEach(std::vector<T> items) {
  for (auto& item : items) {
    auto stopping = stop(item);
    co_await orvane::noCancel(stopping);
  }
}

// The stops of what the start has started, in the order it started them.
// Each thing may use those started before it, so the stop runs them
// backwards, the last started first; a start that fails halfway stops what
// it had started the same way.
class StopList {
 public:
  // An async stop; it never fails.
  using Stop = std::function<orvane::Future<void>()>;

  // `stop` ends what was just started.
  void push(Stop stop) { stops_.push_back(std::move(stop)); }
  // The servers or clients `items`, stopped one after another in their
  // order (stopEach); nothing when there are none.
  template <class T>
  void pushEach(std::vector<T> items) {
    if (!items.empty()) push([items = std::move(items)] { return stopEach(items); });
  }
  size_t size() const { return stops_.size(); }

 private:
  friend orvane::Future<void> stopAll(StopList list);
  std::vector<Stop> stops_;
};

// Runs the stops of `list`, the last pushed first, each to its end before
// the next begins; a cancellation does not cut one short.
orvane::Future<void> stopAll(StopList list);

}  // namespace verified_proxy
