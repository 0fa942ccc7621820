#include "zeze2r/protocols/pubsub/gossipsub/bandwidth.hpp"

#include <cmath>
#include <limits>

namespace zeze2r::pubsub {

void ExponentialMovingAverage::update(orvane::Moment startedAt, int64_t size) {
  const int64_t ms = std::max<int64_t>(orvane::milliseconds(orvane::Moment::now() - startedAt), 1);
  const double sample = static_cast<double>(size) * 1000.0 / static_cast<double>(ms);
  current_.store(alpha * sample + (1.0 - alpha) * value(), std::memory_order_release);
}

int64_t rateOf(double estimate) noexcept {
  // 2^63 is the first double past the 64-bit range.
  if (estimate >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (!(estimate >= 1.0)) return 1;  // also NaN
  return static_cast<int64_t>(estimate);
}

int64_t calculateReceiveTimeMs(int64_t length, int64_t rate) noexcept {
  if (length < 0) length = 0;
  if (rate < 1) rate = 1;
  // Announced lengths are 32-bit, so the product fits; wider arithmetic
  // keeps any other caller from overflowing.
  const __int128 t128 = static_cast<__int128>(length) * 1000 / rate;
  const int64_t t = t128 > std::numeric_limits<int64_t>::max() / 2 ? std::numeric_limits<int64_t>::max() / 2
                                                                   : static_cast<int64_t>(t128);
  const double margin = std::trunc(static_cast<double>(t) * 0.05 + 250.0);
  const double total = static_cast<double>(t) + margin;
  if (total >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return t + static_cast<int64_t>(margin);
}

orvane::Moment afterMs(orvane::Moment start, int64_t ms) noexcept {
  constexpr int64_t maxNs = std::numeric_limits<int64_t>::max();
  const int64_t perMs = orvane::Millisecond.value;
  if (ms >= (maxNs - start.value) / perMs) return orvane::Moment(maxNs);
  return orvane::Moment(start.value + ms * perMs);
}

}  // namespace zeze2r::pubsub
