/*
 * Turns wall-clock readings into signed nanoseconds relative to genesis, negative before it;
 * getBeaconTimeFn captures its own copy of the clock and takes a fresh reading on each call.
 */
#include "beacon_chain/beacon_clock.hpp"

#include <ctime>
#include <limits>

#include "results/checked.hpp"
#include "results/errors.hpp"

namespace beacon_chain {

using results::addChecked;
using results::mulChecked;
using results::subChecked;

BeaconTime beaconTimeAt(const BeaconClock& clock, WallTime now) {
  if (now.nanosecond < 0 || now.nanosecond > 999'999'999 || clock.genesis.nanosecond < 0 ||
      clock.genesis.nanosecond > 999'999'999)
    results::raiseAssertionDefect("clock nanosecond out of range");
  int64_t ds = subChecked(now.seconds, clock.genesis.seconds);
  int64_t dn = now.nanosecond - clock.genesis.nanosecond;
  // Borrows a second so that dn ends in 0 .. 999,999,999: genesis 10 s + 900,000,000 ns and now 12
  // s + 100,000,000 ns give ds 2, dn -800,000,000, then ds 1, dn 200,000,000.
  if (dn < 0) {
    dn += 1'000'000'000;
    ds = subChecked(ds, 1);
  }
  return BeaconTime{addChecked(mulChecked(ds, 1'000'000'000), dn)};
}

results::Opt<BeaconClock> BeaconClock::init(const TimeParams& timeParams, uint64_t genesisTime, WallTime now) {
  const int64_t d = timeParams.SLOT_DURATION.value;
  if (d < 1'000'000'000 || d / 1'000'000'000 > 9223372036) return results::none();
  if (genesisTime > uint64_t(std::numeric_limits<int64_t>::max())) return results::none();
  // The casts keep the value because the test above bounds genesisTime. A genesis in the past
  // passes at any distance.
  if (int64_t(genesisTime) > now.seconds && int64_t(genesisTime) - now.seconds > 3153600000) return results::none();
  return results::ok(BeaconClock{timeParams, WallTime{int64_t(genesisTime), 0}});
}

WallTime wallClockNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{int64_t(ts.tv_sec), int64_t(ts.tv_nsec)};
}

GetBeaconTimeFn getBeaconTimeFn(const BeaconClock& clock) {
  return [clock]() { return beaconTimeAt(clock, wallClockNow()); };
}

}  // namespace beacon_chain
