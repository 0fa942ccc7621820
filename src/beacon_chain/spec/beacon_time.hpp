#pragma once
// Beacon time: nanoseconds since the network's genesis, and the slot a time
// falls in.

#include <cstdint>

#include "beacon_chain/spec/presets.hpp"

namespace beacon_chain {

// Exact signed 64-bit arithmetic of beacon time: an overflow is a defect.
// (Kept here rather than taken from the event loop's time module, so the
// consensus library links without the asynchronous runtime.)
namespace checked {
[[noreturn]] void raiseOverflowDefect();
inline int64_t addChecked(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) [[unlikely]] raiseOverflowDefect();
  return r;
}
inline int64_t subChecked(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) [[unlikely]] raiseOverflowDefect();
  return r;
}
inline int64_t mulChecked(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) [[unlikely]] raiseOverflowDefect();
  return r;
}
}  // namespace checked

// Negative before genesis.
struct BeaconTime {
  int64_t ns_since_genesis = 0;
  auto operator<=>(const BeaconTime&) const = default;
};

// The slot of `time`: 0 before genesis, the far-future slot within one slot
// duration of the largest representable time.
Slot slotOrZero(BeaconTime time, const TimeParams& timeParams);

// The beacon time at which `slot` starts; slots whose start does not fit
// start at the largest time below the far-future limit.
BeaconTime startBeaconTime(Slot slot, const TimeParams& timeParams);

// The latest slot a peer's message may carry at `wallTime`, allowing for
// MAXIMUM_GOSSIP_CLOCK_DISPARITY of clock difference.
Slot maxSlotWithClockDisparity(const RuntimeConfig& cfg, BeaconTime wallTime);

}  // namespace beacon_chain
