/*
 * Converts between nanoseconds since genesis and slots, clamping slots and times near the integer
 * limit.
 */
#include "beacon_chain/spec/beacon_time.hpp"

#include <limits>

#include "results/checked.hpp"
#include "results/errors.hpp"

namespace beacon_chain {

using results::addChecked;
using results::mulChecked;

Slot slotOrZero(BeaconTime time, const TimeParams& timeParams) {
  const int64_t t = time.ns_since_genesis;
  const int64_t d = timeParams.SLOT_DURATION.value;
  if (t >= std::numeric_limits<int64_t>::max() - d) return FAR_FUTURE_SLOT;
  if (t >= 0) return Slot(t / d);
  return 0;
}

BeaconTime startBeaconTime(Slot slot, const TimeParams& timeParams) {
  const int64_t d = timeParams.SLOT_DURATION.value;
  const int64_t limit = std::numeric_limits<int64_t>::max() - d;
  // Comparing by division keeps the product below from overflowing; the clamped time is the bound
  // from which slotOrZero returns FAR_FUTURE_SLOT.
  if (slot > uint64_t(limit / d)) return BeaconTime{limit};
  return BeaconTime{int64_t(slot) * d};
}

Slot maxSlotWithClockDisparity(const RuntimeConfig& cfg, BeaconTime wallTime) {
  // The reader bounds the disparity at 9223372036854 ms, so this fits.
  const int64_t disparity = mulChecked(int64_t(cfg.MAXIMUM_GOSSIP_CLOCK_DISPARITY), 1'000'000);
  // With 12 s slots and 500 ms of disparity, a wall time of 11.8 s becomes 12.3 s and so slot 1.
  return slotOrZero(BeaconTime{addChecked(wallTime.ns_since_genesis, disparity)}, cfg.timeParams);
}

}  // namespace beacon_chain
