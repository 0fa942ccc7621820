// Moments and Durations: text forms and never-negative differences.

#include <gtest/gtest.h>

#include "orvane/time.hpp"

using namespace orvane;

namespace {

// Units run from weeks down to nanoseconds and those with a zero count are left out: 3605 s is 1
// h, 0 min and 5 s, giving "1h5s". Zero and negative durations give an empty text.
TEST(Duration, CompactText) {
  struct {
    Duration d;
    const char* text;
  } cases[] = {
      {seconds(90), "1m30s"},
      {seconds(3605), "1h5s"},
      {nanoseconds(1'500'000), "1ms500us"},
      {days(8), "1w1d"},
      {nanoseconds(60'000'000'001), "1m1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1us"},
      {ZeroDuration, ""},
      {nanoseconds(-5), ""},
      {InfiniteDuration, "15250w1d23h47m16s854ms775us807ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(toString(c.d), c.text);
  EXPECT_EQ(toString(Moment(42)), "42ns");
}

TEST(Duration, DifferencesNeverGoNegative) {
  EXPECT_EQ(Moment(5) - Moment(9), ZeroDuration);
  EXPECT_EQ(seconds(1) - seconds(2), ZeroDuration);
  EXPECT_EQ(Moment(9) - Moment(5), nanoseconds(4));
  EXPECT_EQ(Moment::init(3, Second).value, 3'000'000'000);
  EXPECT_EQ(milliseconds(seconds(2)), 2000);
  // Subtraction stops at zero, but a Duration can still be built negative. Converting it to whole
  // seconds truncates towards zero: -1500 ms gives -1, not -2.
  EXPECT_EQ(seconds(milliseconds(-1500)), -1);
  EXPECT_TRUE(InfiniteDuration.isInfinite());
  EXPECT_TRUE(ZeroDuration.isZero());
}

TEST(Duration, DeadlinesThatWouldOverflowReadAsNever) {
  EXPECT_FALSE(deadlineFromNow(InfiniteDuration));
  // This value is not the infinite one, yet adding it to the current time would exceed 64 bits.
  EXPECT_FALSE(deadlineFromNow(Duration(INT64_MAX - 1)));
  EXPECT_TRUE(deadlineFromNow(seconds(1)));
}

TEST(DurationDeathTest, CheckedArithmeticOverflowIsADefect) {
  EXPECT_DEATH((void)Moment::fromNow(InfiniteDuration), "OverflowDefect");
  EXPECT_DEATH((void)(InfiniteDuration * 2), "OverflowDefect");
}

}  // namespace
