// Beacon time: slot boundaries, the far-future limit, the clock-disparity
// bound and the wall-clock difference, all at their edges.

#include <gtest/gtest.h>

#include <limits>

#include "beacon_chain/beacon_clock.hpp"

using namespace beacon_chain;

namespace {

// One slot in nanoseconds. The limits below are computed from it, so it must equal the slot
// duration of a default TimeParams.
constexpr int64_t d = 12'000'000'000;
constexpr int64_t i64max = std::numeric_limits<int64_t>::max();

// Times before genesis clamp to slot 0, and the last slot length of the int64_t range counts as
// the far future. One nanosecond below that limit still divides normally, giving slot 768,614,335.
TEST(BeaconTime, SlotOrZeroAtBoundaries) {
  TimeParams tp;
  struct Case {
    int64_t t;
    Slot want;
  } cases[] = {
      {std::numeric_limits<int64_t>::min(), 0},
      {-1, 0},
      {0, 0},
      {11'999'999'999, 0},
      {12'000'000'000, 1},
      {i64max - d, FAR_FUTURE_SLOT},
      {i64max, FAR_FUTURE_SLOT},
      {i64max - d - 1, Slot((i64max - 1 - d) / d)},
  };
  for (const auto& c : cases) EXPECT_EQ(slotOrZero(BeaconTime{c.t}, tp), c.want) << c.t;
}

TEST(BeaconTime, MaxSlotWithClockDisparity) {
  RuntimeConfig cfg;
  // The default disparity is 500 ms: 11.5 s + 0.5 s reaches slot 1 exactly, and one nanosecond
  // less stays in slot 0.
  EXPECT_EQ(maxSlotWithClockDisparity(cfg, BeaconTime{11'500'000'000}), 1u);
  EXPECT_EQ(maxSlotWithClockDisparity(cfg, BeaconTime{11'499'999'999}), 0u);
  EXPECT_EQ(maxSlotWithClockDisparity(cfg, BeaconTime{-600'000'000}), 0u);
  // the largest disparity the reader accepts still fits
  cfg.MAXIMUM_GOSSIP_CLOCK_DISPARITY = 9223372036854ULL;
  // 9,223,372,036,854 ms is 775,807 ns short of the int64_t maximum, so the sum here is -775,807
  // ns and clamps to slot 0.
  EXPECT_EQ(maxSlotWithClockDisparity(cfg, BeaconTime{-i64max}), 0u);
}

TEST(BeaconTime, WallClockDifference) {
  BeaconClock clock{TimeParams{}, WallTime{100, 900'000'000}};
  // 101.1 s - 100.9 s: the nanosecond parts alone give a negative difference, so a second must be
  // borrowed.
  EXPECT_EQ(beaconTimeAt(clock, WallTime{101, 100'000'000}).ns_since_genesis, 200'000'000);
  EXPECT_EQ(beaconTimeAt(clock, WallTime{100, 900'000'000}).ns_since_genesis, 0);
  auto before = beaconTimeAt(clock, WallTime{99, 950'000'000});
  EXPECT_EQ(before.ns_since_genesis, -950'000'000);
  EXPECT_EQ(slotOrZero(before, clock.timeParams), 0u);
  // the closure reads the real clock: some time after 2020 is well past a 2020 genesis
  auto now = getBeaconTimeFn(BeaconClock{TimeParams{}, WallTime{1606824023, 0}})();
  EXPECT_GT(now.ns_since_genesis, 0);
}

}  // namespace

namespace {

TEST(BeaconTime, SlotEpochPeriodAndStartTimes) {
  EXPECT_EQ(epochOf(63), 1u);
  EXPECT_EQ(epochOf(FAR_FUTURE_SLOT), FAR_FUTURE_EPOCH);
  EXPECT_EQ(startSlot(2), 64u);
  // Epochs from FAR_FUTURE_SLOT / 32 upwards saturate; the one before is still multiplied.
  EXPECT_EQ(startSlot(FAR_FUTURE_SLOT / 32 - 1), (FAR_FUTURE_SLOT / 32 - 1) * 32);
  EXPECT_EQ(startSlot(FAR_FUTURE_SLOT / 32), FAR_FUTURE_SLOT);
  EXPECT_EQ(syncCommitteePeriod(8191), 0u);
  EXPECT_EQ(syncCommitteePeriod(8192), 1u);
  EXPECT_EQ(syncCommitteePeriod(FAR_FUTURE_SLOT), FAR_FUTURE_SLOT);
  TimeParams tp;
  EXPECT_EQ(startBeaconTime(2, tp).ns_since_genesis, 24'000'000'000);
  const int64_t limit = i64max - d;
  EXPECT_EQ(startBeaconTime(Slot(limit / d), tp).ns_since_genesis, (limit / d) * d);
  // Slot 768,614,336 would start past the limit, so its start time is held at the limit.
  EXPECT_EQ(startBeaconTime(Slot(limit / d) + 1, tp).ns_since_genesis, limit);
  EXPECT_EQ(startBeaconTime(FAR_FUTURE_SLOT, tp).ns_since_genesis, limit);
}

TEST(BeaconTime, ClockConstruction) {
  TimeParams tp;
  WallTime now{1'700'000'000, 5};
  auto clock = BeaconClock::init(tp, 1606824023, now);
  ASSERT_TRUE(clock.isOk());
  EXPECT_EQ(beaconTimeAt(*clock, now).ns_since_genesis, (1'700'000'000LL - 1606824023) * 1'000'000'000 + 5);
  // The genesis may lie at most 3,153,600,000 s (100 years of 365 days) ahead of now; one second
  // more is refused.
  EXPECT_TRUE(BeaconClock::init(tp, 1'700'000'000 + 3153600000ULL, now).isOk());
  EXPECT_FALSE(BeaconClock::init(tp, 1'700'000'000 + 3153600001ULL, now).isOk());
  EXPECT_FALSE(BeaconClock::init(tp, ~uint64_t{0}, now).isOk());
  tp.SLOT_DURATION = orvane::Duration(999'999'999);
  EXPECT_FALSE(BeaconClock::init(tp, 0, now).isOk());
}

}  // namespace
