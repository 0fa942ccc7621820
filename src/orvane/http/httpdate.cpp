#include "orvane/http/httpdate.hpp"

#include <algorithm>
#include <array>

#include "utils/asciitext.hpp"
#include "utils/civil_date.hpp"

namespace vesmar {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A reader of the text from the front: each step takes what it names or
// fails, leaving the text as it was.
struct Cursor {
  std::string_view rest;

  bool literal(std::string_view s) {
    if (!rest.starts_with(s)) return false;
    rest.remove_prefix(s.size());
    return true;
  }
  // Exactly `n` decimal digits.
  bool digits(size_t n, int64_t& out) {
    if (rest.size() < n) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!utils::isDecimalDigit(rest[i])) return false;
      v = v * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(n);
    out = v;
    return true;
  }
  template <size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, size_t& index) {
    for (size_t i = 0; i < N; ++i)
      if (literal(names[i])) {
        index = i;
        return true;
      }
    return false;
  }
  // "HH:MM:SS".
  bool timeOfDay(int64_t& h, int64_t& m, int64_t& s) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, s);
  }
};

struct Fields {
  int64_t year = 0, day = 0, hour = 0, minute = 0, second = 0;
  size_t month = 0;  // 0 for January
};

results::Opt<int64_t> toUnix(const Fields& f) {
  const auto m = static_cast<unsigned>(f.month + 1);
  // A leap second (60) stands for the second after the minute, as time
  // since the epoch counts none.
  if (f.day < 1 || f.day > utils::daysInMonth(f.year, m) || f.hour > 23 || f.minute > 59 || f.second > 60)
    return results::none();
  return results::some(utils::daysFromCivil(f.year, m, static_cast<unsigned>(f.day)) * 86400 + f.hour * 3600 +
                       f.minute * 60 + f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT", after the day's name and ", ".
bool imfFixdate(Cursor& c, Fields& f) {
  return c.digits(2, f.day) && c.literal(" ") && c.oneOf(kMonths, f.month) && c.literal(" ") && c.digits(4, f.year) &&
         c.literal(" ") && c.timeOfDay(f.hour, f.minute, f.second) && c.literal(" GMT");
}

// "06-Nov-94 08:49:37 GMT", after "Sunday, ".
bool rfc850Date(Cursor& c, Fields& f, int64_t nowUnix) {
  int64_t yy = 0;
  if (!(c.digits(2, f.day) && c.literal("-") && c.oneOf(kMonths, f.month) && c.literal("-") && c.digits(2, yy) &&
        c.literal(" ") && c.timeOfDay(f.hour, f.minute, f.second) && c.literal(" GMT")))
    return false;
  // The century whose year is not more than 50 years ahead of now.
  const int64_t nowYear = 1970 + nowUnix / 31556952;  // mean Gregorian years: off by a day at most
  f.year = (nowYear / 100) * 100 + yy;
  if (f.year > nowYear + 50) f.year -= 100;
  return true;
}

// "Nov  6 08:49:37 1994", after "Sun ".
bool asctimeDate(Cursor& c, Fields& f) {
  if (!(c.oneOf(kMonths, f.month) && c.literal(" "))) return false;
  if (!(c.literal(" ") ? c.digits(1, f.day) : c.digits(2, f.day))) return false;
  return c.literal(" ") && c.timeOfDay(f.hour, f.minute, f.second) && c.literal(" ") && c.digits(4, f.year);
}

}  // namespace

results::Opt<int64_t> parseHttpDate(std::string_view text, int64_t nowUnix) noexcept {
  Fields f;
  size_t day = 0;
  Cursor c{text};
  // The long names first: "Sunday" begins with no short name but its own.
  if (c.oneOf(kLongDays, day)) {
    if (!(c.literal(", ") && rfc850Date(c, f, nowUnix))) return results::none();
  } else if (c.oneOf(kDays, day)) {
    if (c.literal(", ")) {
      if (!imfFixdate(c, f)) return results::none();
    } else if (!(c.literal(" ") && asctimeDate(c, f))) {
      return results::none();
    }
  } else {
    return results::none();
  }
  if (!c.rest.empty()) return results::none();
  return toUnix(f);
}

results::Opt<int64_t> parseRetryAfter(std::string_view value, int64_t nowUnix) noexcept {
  const std::string_view v = utils::stripBlanks(value);
  if (v.empty()) return results::none();
  if (std::all_of(v.begin(), v.end(), utils::isDecimalDigit)) {
    int64_t seconds = 0;
    for (char ch : v) seconds = std::min<int64_t>(seconds * 10 + (ch - '0'), kRetryAfterLongest);
    return results::some(seconds);
  }
  auto at = parseHttpDate(v, nowUnix);
  if (!at) return results::none();
  return results::some(std::clamp<int64_t>(at.get() - nowUnix, 0, kRetryAfterLongest));
}

}  // namespace vesmar
