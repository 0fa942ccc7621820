#pragma once
// Dates of the proleptic Gregorian calendar as day counts from 1970-01-01,
// without the C library's time zone or locale: for the timestamps of
// protocols, which are UTC.

#include <cstdint>

namespace utils {

constexpr bool isLeapYear(int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days in month `m` (1 to 12) of year `y`.
constexpr unsigned daysInMonth(int64_t y, unsigned m) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of year `y`, month `m` (1 to 12), day `d` (1 to
// the month's days), negative before it.
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace utils
