#pragma once
// Beacon time: nanoseconds since the network's genesis, and the slot a time
// falls in.

#include <cstdint>

#include "beacon_chain/spec/presets.hpp"

namespace beacon_chain {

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
