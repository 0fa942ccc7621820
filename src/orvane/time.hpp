#pragma once
// Monotonic time: Moment (a point on the monotonic clock) and Duration (a
// span), both signed 64-bit nanosecond counts. Arithmetic is checked: an
// overflow is a defect. Deadlines that callers treat as "maybe never" go
// through deadlineFromNow, which reports an overflow instead of aborting.

#include <cstdint>
#include <string>

#include "results/checked.hpp"
#include "results/results.hpp"

namespace orvane {

namespace detail {
using results::addChecked;
using results::divChecked;
using results::mulChecked;
using results::raiseDivByZeroDefect;
using results::raiseOverflowDefect;
using results::subChecked;
}  // namespace detail

struct Duration {
  int64_t value = 0;

  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : value(ns) {}

  bool isZero() const noexcept { return value == 0; }
  bool isInfinite() const noexcept { return value == INT64_MAX; }

  friend Duration operator+(Duration a, Duration b) { return Duration(detail::addChecked(a.value, b.value)); }
  // Never negative: a smaller minus a larger Duration is zero.
  friend Duration operator-(Duration a, Duration b) {
    return a.value >= b.value ? Duration(detail::subChecked(a.value, b.value)) : Duration(0);
  }
  friend Duration operator*(Duration d, int64_t n) { return Duration(detail::mulChecked(d.value, n)); }
  friend Duration operator*(int64_t n, Duration d) { return Duration(detail::mulChecked(d.value, n)); }
  friend Duration operator/(Duration d, int64_t n) { return Duration(detail::divChecked(d.value, n)); }
  Duration& operator+=(Duration o) { return *this = *this + o; }
  friend auto operator<=>(Duration, Duration) = default;
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1'000};
inline constexpr Duration Millisecond{1'000'000};
inline constexpr Duration Second{1'000'000'000};
inline constexpr Duration Minute{60LL * 1'000'000'000};
inline constexpr Duration Hour{3'600LL * 1'000'000'000};
inline constexpr Duration Day{86'400LL * 1'000'000'000};
inline constexpr Duration Week{604'800LL * 1'000'000'000};
inline constexpr Duration ZeroDuration{0};
inline constexpr Duration InfiniteDuration{INT64_MAX};

inline Duration nanoseconds(int64_t n) { return Duration(n); }
inline Duration microseconds(int64_t n) { return Duration(detail::mulChecked(n, Microsecond.value)); }
inline Duration milliseconds(int64_t n) { return Duration(detail::mulChecked(n, Millisecond.value)); }
inline Duration seconds(int64_t n) { return Duration(detail::mulChecked(n, Second.value)); }
inline Duration minutes(int64_t n) { return Duration(detail::mulChecked(n, Minute.value)); }
inline Duration hours(int64_t n) { return Duration(detail::mulChecked(n, Hour.value)); }
inline Duration days(int64_t n) { return Duration(detail::mulChecked(n, Day.value)); }
inline Duration weeks(int64_t n) { return Duration(detail::mulChecked(n, Week.value)); }

// Conversions back, truncated toward zero.
inline int64_t nanoseconds(Duration d) { return d.value; }
inline int64_t microseconds(Duration d) { return d.value / Microsecond.value; }
inline int64_t milliseconds(Duration d) { return d.value / Millisecond.value; }
inline int64_t seconds(Duration d) { return d.value / Second.value; }

struct Moment {
  int64_t value = 0;

  constexpr Moment() = default;
  constexpr explicit Moment(int64_t ns) : value(ns) {}

  // The monotonic clock (CLOCK_MONOTONIC) in nanoseconds; the test clock
  // instead while a test has switched it on.
  static Moment now();
  // now() + d, checked: a result past the 64-bit range is a defect.
  static Moment fromNow(Duration d) { return now() + d; }
  // value × unit, checked.
  static Moment init(int64_t value, Duration unit) { return Moment(detail::mulChecked(value, unit.value)); }

  friend Moment operator+(Moment m, Duration d) { return Moment(detail::addChecked(m.value, d.value)); }
  friend Moment operator-(Moment m, Duration d) { return Moment(detail::subChecked(m.value, d.value)); }
  // Never negative: an earlier minus a later Moment is zero.
  friend Duration operator-(Moment a, Moment b) {
    return a.value >= b.value ? Duration(detail::subChecked(a.value, b.value)) : Duration(0);
  }
  Moment& operator+=(Duration d) { return *this = *this + d; }
  friend auto operator<=>(Moment, Moment) = default;
};

// now() + d when that fits; none() when it would overflow (or d is
// InfiniteDuration), which timed operations read as "never".
results::Opt<Moment> deadlineFromNow(Duration d);
results::Opt<Moment> deadlineAfter(Moment start, Duration d);

// Compact text: "1m30s", "1ms500us", "" for zero and negative spans.
std::string toString(Duration d);
// Decimal nanoseconds followed by "ns".
std::string toString(Moment m);

void appendText(std::string& out, Duration d);
void appendText(std::string& out, Moment m);

namespace detail {
// Test hook: the test clock, a manual clock for tests of timed behaviour.
// Switched on, it starts at the monotonic clock's present reading and
// stands still: Moment::now() and so every timer read it, and the loop's
// wait no longer ends for a timer (orvane/loop.hpp). It moves only by
// advanceTestClockForTesting (loop.hpp), which fires the timers that fall
// due on the way. Switched off, Moment::now() reads CLOCK_MONOTONIC again;
// timers armed meanwhile keep their test-clock deadlines. Product code
// never uses it.
void setTestClockForTesting(bool on) noexcept;
bool testClockOnForTesting() noexcept;
// Sets the test clock to `m` when that is later than its reading.
void moveTestClockForTesting(Moment m) noexcept;
}  // namespace detail

}  // namespace orvane
