#pragma once
// The failures of the proxy's sync rounds (the light client's, the OP
// anchor's) in a row: which of them are logged, and how long the pause
// before the next round is.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "orvane/time.hpp"
#include "verified_proxy/engine/backend_registry.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

// A failure is logged when its text changes and, while it repeats, again
// after `kRepeatLogInterval`. The first `kQuickRetries` failures in a row
// that cost no backend any score (nothing there yet, a rate limit) are
// retried a fraction of a slot later; one that lowered a score waits a
// slot, as the registry would not ask that backend again sooner. A repeated
// failure doubles the pause before the next round, up to
// `kMaxRetryPauseSeconds` (a server may be catching up, and is asked again).
//
// A failure whose server asked to be left alone for a while (its
// Retry-After, at most kRetryAfterCap) is not retried sooner than that,
// nor later than another server may be asked (`mayAskIn`: none waits, or
// the soonest wait's end), nor later than `kWaitTestInterval`, after which
// a server that every other waits beside is tested.
//
// A round that found no server eligible asked none: every one was
// sidelined by the failures before it. It is the last failure once more,
// neither logged as a new one nor a reason to start the back-off over; were
// it counted as new, a lone server out of reach would make the rounds
// alternate between its failure and this one, with a new log line each
// time and a pause that never grows past a few seconds.
struct SyncFailures {
  static constexpr auto kRepeatLogInterval = std::chrono::minutes(5);
  static constexpr int64_t kMaxRetryPauseSeconds = 60;
  static constexpr int kQuickRetries = 2;
  static constexpr int64_t kQuickRetryMinMs = 250;

  std::string last;
  std::chrono::steady_clock::time_point loggedAt{};
  int repeats = 0;
  int inARow = 0;
  bool costless = false;  // the last failure lowered no backend's score
  bool everSucceeded = false;
  // How long the server of the last failure asked to be left alone.
  std::chrono::seconds leftAlone{0};

  void succeeded() {
    last.clear();
    repeats = 0;
    inARow = 0;
    leftAlone = std::chrono::seconds(0);
    everSucceeded = true;
  }
  // Whether this failure is to be logged.
  bool failed(const ErrorTuple& e, std::chrono::steady_clock::time_point now) {
    const std::string& text = e.errMsg;
    inARow = std::min(inARow + 1, 1 << 20);
    const bool sidelined = !last.empty() && noEligibleBackend(e);
    if (!sidelined) {
      costless = e.errType == EngineError::UnavailableDataError;
      leftAlone = e.retryAfter() ? std::min(e.retryAfter().get(), kRetryAfterCap) : std::chrono::seconds(0);
    }
    if (text == last || sidelined) {
      repeats = std::min(repeats + 1, 16);
      if (now - loggedAt < kRepeatLogInterval) return false;
    } else {
      last = text;
      repeats = 0;
    }
    loggedAt = now;
    return true;
  }
  static constexpr auto kWaitTestInterval = std::chrono::seconds(60);

  orvane::Duration pause(orvane::Duration slot, std::chrono::seconds mayAskIn = kRetryAfterCap) const {
    const auto waited = std::min({leftAlone, mayAskIn, std::chrono::seconds(kWaitTestInterval)});
    return orvane::Duration{std::max(backOff(slot).value, orvane::seconds(waited.count()).value)};
  }

 private:
  orvane::Duration backOff(orvane::Duration slot) const {
    if (costless && inARow > 0 && inARow <= kQuickRetries)
      return orvane::Duration(std::max<int64_t>(slot.value / 6, orvane::milliseconds(kQuickRetryMinMs).value));
    if (repeats == 0) return slot;
    const int64_t cap = std::max<int64_t>(orvane::seconds(kMaxRetryPauseSeconds).value, slot.value);
    int64_t d = slot.value;
    for (int i = 0; i < repeats && d < cap; ++i) d *= 2;
    return orvane::Duration{std::min(d, cap)};
  }
};

}  // namespace verified_proxy
