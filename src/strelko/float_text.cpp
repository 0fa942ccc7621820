#include "strelko/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace strelko {

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// Fast path for the common short values (0.005, 2.5, 1500.0): finds the
// fewest decimals k <= 9 for which an integer m gives m / 10^k == value
// exactly. Below 2^20 a step of 10^-9 is wider than two units in the last
// place, so at most one such m exists per k and its digits are the shortest
// round-trip digits, the same as to_chars would give (much more slowly).
bool shortDecimal(double value, char* digits, int& n, int& point) noexcept {
  if (!(value >= 1e-9 && value < 1048576.0)) return false;
  for (int k = 0; k <= 9; ++k) {
    const double m = std::nearbyint(value * kPow10[k]);
    if (m < 1 || m / kPow10[k] != value) continue;
    uint64_t v = static_cast<uint64_t>(m);
    int zeros = 0;
    while (v % 10 == 0) {
      v /= 10;
      ++zeros;
    }
    char tmp[24];
    char* end = std::to_chars(tmp, tmp + sizeof tmp, v).ptr;
    n = static_cast<int>(end - tmp);
    std::memcpy(digits, tmp, static_cast<size_t>(n));
    point = n + zeros - k;
    return true;
  }
  return false;
}

}  // namespace

size_t formatFloat(char* buf, double value) noexcept {
  char* p = buf;
  if (std::isnan(value)) {
    std::memcpy(p, "nan", 3);
    return 3;
  }
  if (std::signbit(value)) {
    *p++ = '-';
    value = -value;
  }
  if (std::isinf(value)) {
    std::memcpy(p, "inf", 3);
    return static_cast<size_t>(p - buf) + 3;
  }
  if (value == 0.0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<size_t>(p - buf) + 3;
  }
  char digits[24];
  int n = 0;
  int point = 0;  // position of the decimal point counted from the first digit
  if (!shortDecimal(value, digits, n, point)) {
    // Shortest round-trip digits: "d.ddde+XX" from to_chars in scientific form.
    char sci[40];
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* q = sci;
    for (; q < res.ptr && *q != 'e'; ++q)
      if (*q != '.') digits[n++] = *q;
    int exp10 = 0;
    std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), res.ptr, exp10);
    point = exp10 + 1;
  }
  if (point >= -6 && point <= 17) {
    if (point <= 0) {
      *p++ = '0';
      *p++ = '.';
      for (int i = 0; i < -point; ++i) *p++ = '0';
      std::memcpy(p, digits, static_cast<size_t>(n));
      p += n;
    } else if (point < n) {
      std::memcpy(p, digits, static_cast<size_t>(point));
      p += point;
      *p++ = '.';
      std::memcpy(p, digits + point, static_cast<size_t>(n - point));
      p += n - point;
    } else {
      std::memcpy(p, digits, static_cast<size_t>(n));
      p += n;
      for (int i = n; i < point; ++i) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    }
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<size_t>(n - 1));
      p += n - 1;
    }
    *p++ = 'e';
    int e = point - 1;
    *p++ = e >= 0 ? '+' : '-';
    if (e < 0) e = -e;
    p = std::to_chars(p, p + 8, e).ptr;
  }
  return static_cast<size_t>(p - buf);
}

void appendFloat(std::string& out, double value) {
  char buf[40];
  out.append(buf, formatFloat(buf, value));
}

std::string floatText(double value) {
  std::string s;
  appendFloat(s, value);
  return s;
}

}  // namespace strelko
