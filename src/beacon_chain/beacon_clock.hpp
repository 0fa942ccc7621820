#pragma once
// The wall-clock source of beacon time.

#include <cstdint>
#include <functional>

#include "results/results.hpp"

#include "beacon_chain/spec/beacon_time.hpp"

namespace beacon_chain {

// A point of the real-time clock: Unix seconds and 0 .. 999,999,999 ns.
struct WallTime {
  int64_t seconds = 0;
  int64_t nanosecond = 0;
};

struct BeaconClock {
  TimeParams timeParams;
  WallTime genesis;

  // A clock for a genesis at `genesisTime` Unix seconds. None when the slot
  // duration is outside 1 s .. 9223372036 s, or when genesis lies more than
  // 3153600000 s (about a century) after `now`.
  static results::Opt<BeaconClock> init(const TimeParams& timeParams, uint64_t genesisTime, WallTime now);
};

using GetBeaconTimeFn = std::function<BeaconTime()>;

// The current reading of CLOCK_REALTIME.
WallTime wallClockNow();

// Beacon time of the wall-clock reading `now`, with exact 64-bit arithmetic;
// a reading outside the 64-bit nanosecond range is a defect.
BeaconTime beaconTimeAt(const BeaconClock& clock, WallTime now);

// A closure that reads CLOCK_REALTIME on every call (so it follows changes of
// the system clock, backwards too).
GetBeaconTimeFn getBeaconTimeFn(const BeaconClock& clock);

}  // namespace beacon_chain
