#pragma once
// Per-peer estimate of the rate at which announced message bodies arrive,
// and the time to wait for a body of a given length at a given rate.
// Rates are bytes per second.

#include <atomic>
#include <cstdint>

#include "orvane/time.hpp"

namespace zeze2r::pubsub {

// An exponential moving average of the observed rates. The value is read
// with acquire and written with release ordering.
class ExponentialMovingAverage {
 public:
  static constexpr double initialAlpha = 0.3;
  static constexpr double initialValue = 2'500'000.0;

  double value() const noexcept { return current_.load(std::memory_order_acquire); }
  // One sample: `size` bytes arrived since `startedAt`. A body that arrives
  // within the millisecond its wait started counts as one millisecond, so
  // the estimate stays finite.
  void update(orvane::Moment startedAt, int64_t size);

  double alpha = initialAlpha;

 private:
  std::atomic<double> current_{initialValue};
};

struct BandwidthTracking {
  ExponentialMovingAverage download;
};

// The rate an estimate stands for in the waiting-time formula: truncated
// toward zero, the largest 64-bit integer beyond that range, and at least
// one byte per second (a smaller estimate would leave no finite wait).
int64_t rateOf(double estimate) noexcept;

// Milliseconds to wait for `length` bytes at `rate` bytes per second: the
// transfer time plus 5 % and 250 ms. A rate below one counts as one.
int64_t calculateReceiveTimeMs(int64_t length, int64_t rate) noexcept;

// start + ms milliseconds, the latest representable moment when that
// would not fit.
orvane::Moment afterMs(orvane::Moment start, int64_t ms) noexcept;

}  // namespace zeze2r::pubsub
