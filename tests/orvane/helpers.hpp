#pragma once
// Shared test helpers: a trace of callback runs and loop drivers.

#include <string>
#include <vector>

#include "orvane/orvane.hpp"

namespace orvanetest {

struct Trace {
  std::vector<std::string> items;
  // A callback that appends `name` when it runs.
  orvane::InternalAsyncCallback cb(std::string name) {
    return orvane::closure([this, name](void*) { items.push_back(name); });
  }
  std::string take() {
    std::string s;
    for (const auto& i : items) s += (s.empty() ? "" : " ") + i;
    items.clear();
    return s;
  }
};

// True when callbacks or ticks are queued (outside poll the queue starts
// with the turn sentinel).
inline bool workQueued() {
  auto& d = orvane::getThreadDispatcher();
  return d.callbacks.size() > 1 || !d.ticks.empty();
}

// Runs turns until nothing is queued; never blocks on timers or descriptors.
inline void drain() {
  for (int i = 0; i < 10000 && workQueued(); ++i) orvane::poll();
}

// Runs turns until `cond` holds (bounded so a bug fails instead of hanging).
template <class F>
bool pollUntil(F cond, int maxTurns = 100000) {
  for (int i = 0; i < maxTurns; ++i) {
    if (cond()) return true;
    orvane::poll();
  }
  return cond();
}

}  // namespace orvanetest
