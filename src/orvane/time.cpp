#include "orvane/time.hpp"

#include <ctime>

namespace orvane {

Moment Moment::now() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t v = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
  if (v > static_cast<uint64_t>(INT64_MAX)) [[unlikely]]
    results::raiseDefect("RangeDefect", "value out of range");
  return Moment(static_cast<int64_t>(v));
}

results::Opt<Moment> deadlineAfter(Moment start, Duration d) {
  int64_t r;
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
  } units[] = {{Week.value, "w"},        {Day.value, "d"},         {Hour.value, "h"},
               {Minute.value, "m"},      {Second.value, "s"},      {Millisecond.value, "ms"},
               {Microsecond.value, "us"}, {Nanosecond.value, "ns"}};
  int64_t v = d.value;
  if (v <= 0) return;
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
