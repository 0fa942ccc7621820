#include "beacon_chain/beacon_clock.hpp"

#include <ctime>

#include "results/errors.hpp"

namespace beacon_chain {

using checked::addChecked;
using checked::mulChecked;
using checked::subChecked;

BeaconTime beaconTimeAt(const BeaconClock& clock, WallTime now) {
  if (now.nanosecond < 0 || now.nanosecond > 999'999'999 || clock.genesis.nanosecond < 0 ||
      clock.genesis.nanosecond > 999'999'999)
    results::raiseAssertionDefect("clock nanosecond out of range");
  int64_t ds = subChecked(now.seconds, clock.genesis.seconds);
  int64_t dn = now.nanosecond - clock.genesis.nanosecond;
  if (dn < 0) {
    dn += 1'000'000'000;
    ds = subChecked(ds, 1);
  }
  return BeaconTime{addChecked(mulChecked(ds, 1'000'000'000), dn)};
}

GetBeaconTimeFn getBeaconTimeFn(const BeaconClock& clock) {
  return [clock]() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return beaconTimeAt(clock, WallTime{int64_t(ts.tv_sec), int64_t(ts.tv_nsec)});
  };
}

}  // namespace beacon_chain
