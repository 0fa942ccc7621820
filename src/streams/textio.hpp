#pragma once
// Decimal text of unsigned integers, written straight into an output stream.

#include <cstdint>
#include <cstring>

#include "streams/outputs.hpp"

namespace streams {

namespace detail {
inline constexpr char digitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
}  // namespace detail

// Writes the decimal digits of `x` into the end of `buf` (23 bytes) and
// returns the index of the first digit.
inline size_t formatDecimal(char (&buf)[23], uint64_t x) {
  size_t i = sizeof buf;
  while (x >= 100) {
    size_t pair = static_cast<size_t>(x % 100) * 2;
    x /= 100;
    buf[--i] = detail::digitPairs[pair + 1];
    buf[--i] = detail::digitPairs[pair];
  }
  if (x >= 10) {
    size_t pair = static_cast<size_t>(x) * 2;
    buf[--i] = detail::digitPairs[pair + 1];
    buf[--i] = detail::digitPairs[pair];
  } else {
    buf[--i] = static_cast<char>('0' + x);
  }
  return i;
}

inline void writeText(OutputStream& s, uint64_t x) {
  char buf[23];
  size_t i = formatDecimal(buf, x);
  s.write(reinterpret_cast<const uint8_t*>(buf + i), sizeof buf - i);
}

}  // namespace streams
