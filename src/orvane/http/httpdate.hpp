#pragma once
// HTTP-date and Retry-After values (RFC 9110 5.6.7, 10.2.3), read from text
// without a clock: the time they are measured from is an argument.

#include <cstdint>
#include <string_view>

#include "results/results.hpp"

namespace vesmar {

// Seconds since 1970-01-01T00:00:00Z of an HTTP-date in any of its three
// forms, which a recipient must all read: "Sun, 06 Nov 1994 08:49:37 GMT"
// (the one senders write), "Sunday, 06-Nov-94 08:49:37 GMT" and
// "Sun Nov  6 08:49:37 1994". The names are matched as written (the
// grammar is case-sensitive); the day's name is not checked against the
// date. A two-digit year is the one of those last two digits that is not
// more than 50 years after `nowUnix`. None for any other text, or for a
// date that does not exist (31 April, 25:00).
results::Opt<int64_t> parseHttpDate(std::string_view text, int64_t nowUnix) noexcept;

// The most seconds a Retry-After value is read as: a longer wait (a
// mistake, or decades) is read as this. Whoever waits caps it far lower.
inline constexpr int64_t kRetryAfterLongest = INT32_MAX;

// How many seconds a Retry-After value asks to wait from `nowUnix`: its
// delay-seconds (decimal digits alone), or the time from `nowUnix` to its
// HTTP-date, 0 for a date passed; blanks around the value are ignored. None
// for a value of neither form (a sign, a fraction, a list).
results::Opt<int64_t> parseRetryAfter(std::string_view value, int64_t nowUnix) noexcept;

}  // namespace vesmar
