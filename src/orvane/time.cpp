/*
 * Reads the monotonic clock, or a process-wide manual clock while that is switched on, and turns
 * spans into deadlines and text. One atomic flag tells Moment::now() which clock to read. The
 * deadline functions report a result that does not fit as none() instead of raising a defect, and
 * both toString functions wrap the appendText overload for their type.
 */
#include "orvane/time.hpp"

#include <atomic>
#include <ctime>

namespace orvane {

namespace {
// Process-wide, so that every thread's loop reads the same time.
std::atomic<bool> gTestClockOn{false};
std::atomic<int64_t> gTestClockNs{0};

Moment monotonicNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t v = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
  if (v > static_cast<uint64_t>(INT64_MAX)) [[unlikely]]
    results::raiseDefect("RangeDefect", "value out of range");
  return Moment(static_cast<int64_t>(v));
}
}  // namespace

Moment Moment::now() {
  if (gTestClockOn.load(std::memory_order_acquire)) [[unlikely]]
    return Moment(gTestClockNs.load(std::memory_order_acquire));
  return monotonicNow();
}

void detail::setTestClockForTesting(bool on) noexcept {
  // The reading is stored before the flag is released, so a thread that sees the flag set also
  // sees the start value. Switching on twice leaves the reading alone.
  if (on && !gTestClockOn.load()) gTestClockNs.store(monotonicNow().value);
  gTestClockOn.store(on, std::memory_order_release);
}

bool detail::testClockOnForTesting() noexcept { return gTestClockOn.load(std::memory_order_acquire); }

void detail::moveTestClockForTesting(Moment m) noexcept {
  int64_t cur = gTestClockNs.load();
  // A failed exchange reloads cur, so the loop also ends when another thread has already moved the
  // clock to m or beyond.
  while (m.value > cur && !gTestClockNs.compare_exchange_weak(cur, m.value)) {
  }
}

results::Opt<Moment> deadlineAfter(Moment start, Duration d) {
  int64_t r;
  // The infinite span needs its own test: added to a start of 0 it gives exactly INT64_MAX, which
  // is no overflow.
  if (d.isInfinite() || __builtin_add_overflow(start.value, d.value, &r)) return results::none();
  return results::ok(Moment(r));
}

results::Opt<Moment> deadlineFromNow(Duration d) {
  if (d.isInfinite()) return results::none();
  return deadlineAfter(Moment::now(), d);
}

void appendText(std::string& out, Duration d) {
  static constexpr struct {
    int64_t unit;
    const char* suffix;
  } units[] = {{Week.value, "w"},   {Day.value, "d"},          {Hour.value, "h"},         {Minute.value, "m"},
               {Second.value, "s"}, {Millisecond.value, "ms"}, {Microsecond.value, "us"}, {Nanosecond.value, "ns"}};
  int64_t v = d.value;
  if (v <= 0) return;
  // Units run from largest to smallest, each passing on its remainder: 90 s skips w, d and h,
  // gives 1m, and leaves 30 s for "30s".
  for (const auto& u : units) {
    if (v >= u.unit) {
      results::appendText(out, v / u.unit);
      out += u.suffix;
      v %= u.unit;
      if (v == 0) break;
    }
  }
}

void appendText(std::string& out, Moment m) {
  results::appendText(out, m.value);
  out += "ns";
}

std::string toString(Duration d) {
  std::string s;
  appendText(s, d);
  return s;
}

std::string toString(Moment m) {
  std::string s;
  appendText(s, m);
  return s;
}

}  // namespace orvane
