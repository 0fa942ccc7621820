#pragma once
// Division: the 128-by-64 word division and the multi-limb divRem on which
// div, mod, the modular operations and the decimal text form rest.
//
// Word division uses the reciprocal of the normalised divisor (Moller and
// Granlund, "Improved division by invariant integers"): a few multiplications
// per quotient word instead of a hardware divide, which is slow on many
// processors. Quotients and remainders are exact.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "uint256/uint_mul.hpp"
#include "uint256/uintops.hpp"

namespace uint256 {

struct WordDivRem {
  uint64_t q;
  uint64_t r;
  constexpr bool operator==(const WordDivRem&) const = default;
};

template <size_t N>
struct QuotRem {
  StUint<N> quot;
  StUint<N> rem;
  constexpr bool operator==(const QuotRem&) const = default;
};

namespace detail {

// Raises DivByZeroDefect; out of line because it never returns.
[[noreturn, gnu::cold]] void raiseDivByZero();

inline constexpr std::array<uint16_t, 256> kReciprocalTable = [] {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) t[i] = static_cast<uint16_t>(0x7fd00u / (0x100u | i));
  return t;
}();

constexpr uint64_t umulHi(uint64_t a, uint64_t b) noexcept {
  return static_cast<uint64_t>((uint128{a} * b) >> 64);
}

}  // namespace detail

// floor((2^128 - 1) / d) - 2^64 for a normalised d (top bit set): a table
// look-up refined by Newton steps, no hardware divide.
constexpr uint64_t reciprocal2by1(uint64_t d) noexcept {
  const uint64_t d9 = d >> 55;
  const uint32_t v0 = detail::kReciprocalTable[static_cast<size_t>(d9 - 256)];
  const uint64_t d40 = (d >> 24) + 1;
  const uint64_t v1 = (uint64_t{v0} << 11) - static_cast<uint32_t>(uint64_t{v0 * v0} * d40 >> 40) - 1;
  const uint64_t v2 = (v1 << 13) + (v1 * ((uint64_t{1} << 60) - v1 * d40) >> 47);
  const uint64_t d0 = d & 1;
  const uint64_t d63 = (d >> 1) + d0;  // ceil(d / 2)
  const uint64_t e = ((v2 >> 1) & (0 - d0)) - v2 * d63;
  const uint64_t v3 = (detail::umulHi(v2, e) >> 1) + (v2 << 31);
  const uint128 p = uint128{v3} * d + d;
  return v3 - static_cast<uint64_t>(p >> 64) - d;
}

// (u1 * 2^64 + u0) / d for a normalised d with u1 < d, given v =
// reciprocal2by1(d).
constexpr WordDivRem udivrem2by1(uint64_t u1, uint64_t u0, uint64_t d, uint64_t v) noexcept {
  const uint128 p = uint128{v} * u1;
  uint64_t c = 0;
  const uint64_t q0 = addCarry(static_cast<uint64_t>(p), u0, c);
  uint64_t q1 = static_cast<uint64_t>(p >> 64) + u1 + c + 1;
  uint64_t r = u0 - q1 * d;
  // Taken about half the time: keep it branch-free.
  const uint64_t mask = uint64_t{0} - static_cast<uint64_t>(r > q0);
  q1 += mask;
  r += mask & d;
  if (r >= d) [[unlikely]] {
    ++q1;
    r -= d;
  }
  return {q1, r};
}

// floor((2^192 - 1) / d) - 2^64 for a normalised two-word d = d1 * 2^64 + d0
// (top bit of d1 set).
constexpr uint64_t reciprocal3by2(uint64_t d1, uint64_t d0) noexcept {
  // The overflow tests below go either way about as often: masks, not branches.
  uint64_t v = reciprocal2by1(d1);
  uint64_t p = d1 * v + d0;
  const uint64_t c1 = static_cast<uint64_t>(p < d0);
  const uint64_t ge1 = c1 & static_cast<uint64_t>(p >= d1);
  v -= c1 + ge1;
  p -= (d1 & (0 - c1)) + (d1 & (0 - ge1));
  const uint128 t = uint128{v} * d0;
  const uint64_t t1 = static_cast<uint64_t>(t >> 64);
  const uint64_t t0 = static_cast<uint64_t>(t);
  p += t1;
  const uint64_t c2 = static_cast<uint64_t>(p < t1);
  const uint64_t ge2 = c2 & static_cast<uint64_t>(p > d1 || (p == d1 && t0 >= d0));
  return v - c2 - ge2;
}

struct WordDivRem3by2 {
  uint64_t q;
  uint64_t r1;  // remainder, high word
  uint64_t r0;
};

// u2:u1:u0 divided by the normalised d1:d0, given v = reciprocal3by2;
// requires u2:u1 < d1:d0 (the quotient fits in a word). Exact.
constexpr WordDivRem3by2 udivrem3by2(uint64_t u2, uint64_t u1, uint64_t u0, uint64_t d1, uint64_t d0,
                                     uint64_t v) noexcept {
  uint128 q = uint128{v} * u2;
  q += (uint128{u2} << 64) | u1;
  uint64_t q1 = static_cast<uint64_t>(q >> 64);
  const uint64_t q0 = static_cast<uint64_t>(q);
  const uint64_t r1 = u1 - q1 * d1;
  const uint128 d = (uint128{d1} << 64) | d0;
  uint128 r = ((uint128{r1} << 64) | u0) - uint128{d0} * q1 - d;
  ++q1;
  // Taken about half the time: keep it branch-free.
  const uint64_t mask = uint64_t{0} - static_cast<uint64_t>(static_cast<uint64_t>(r >> 64) >= q0);
  q1 += mask;
  r += d & ((uint128{mask} << 64) | mask);
  if (r >= d) [[unlikely]] {
    ++q1;
    r -= d;
  }
  return {q1, static_cast<uint64_t>(r >> 64), static_cast<uint64_t>(r)};
}

constexpr uint64_t udiv3by2(uint64_t u2, uint64_t u1, uint64_t u0, uint64_t d1, uint64_t d0,
                            uint64_t v) noexcept {
  return udivrem3by2(u2, u1, u0, d1, d0, v).q;
}

// (hi * 2^64 + lo) divided by v. Requires hi < v (the quotient must fit); with
// hi >= v the result is meaningless but nothing traps. v = 0 raises
// DivByZeroDefect.
constexpr WordDivRem narrowingDiv(uint64_t hi, uint64_t lo, uint64_t v) noexcept {
  if (v == 0) [[unlikely]] detail::raiseDivByZero();
  if (hi == 0) return {lo / v, lo % v};
  const int s = std::countl_zero(v);
  const uint64_t d = v << s;
  const uint64_t uHi = s == 0 ? hi : (hi << s) | (lo >> (64 - s));
  const uint64_t uLo = lo << s;
  const WordDivRem qr = udivrem2by1(uHi, uLo, d, reciprocal2by1(d));
  return {qr.q, qr.r >> s};
}

namespace detail {

// Dividend of aWords words by a single-word divisor d.
template <size_t N>
constexpr QuotRem<N> divRemWord(const StUint<N>& a, size_t aWords, uint64_t d) noexcept {
  QuotRem<N> out;
  const int s = std::countl_zero(d);
  const uint64_t dn = d << s;
  const uint64_t v = reciprocal2by1(dn);
  uint64_t rem = 0;  // the running remainder, normalised by s
  // The normalised dividend is formed one word at a time, never stored.
  // "(w >> 1) >> (63 - s)" is the top s bits of w, also for s = 0.
  for (size_t i = aWords; i-- > 0;) {
    const uint64_t w = a.limbs[i];
    const WordDivRem qr = udivrem2by1(rem | ((w >> 1) >> (63 - s)), w << s, dn, v);
    out.quot.limbs[i] = qr.q;
    rem = qr.r;
  }
  rem >>= s;
  out.rem.limbs[0] = rem;
  return out;
}

// Dividend of aWords words (aWords >= n) by a divisor of exactly n >= 2
// words: Knuth's algorithm D on the unshifted words. Quotient digits are
// estimated from the top of the running remainder as it would stand after
// normalising by s; neither dividend nor divisor is ever shifted.
//
// Two estimates, chosen by the number of digits to find:
// - one divisor word (few digits): floor(top 128 bits / top divisor word)
//   minus one lies within one of the true digit, so one correction, up or
//   down, fixes it; its reciprocal is cheap to set up;
// - two divisor words (many digits): floor(top 192 bits / top 128 bits) is
//   the true digit or one above (rarely), so one add-back fixes it; its
//   reciprocal costs more to set up but each digit less to correct.
// The top two words of an n-word divisor as they would stand after
// normalising by s, and the reciprocal the estimate needs.
struct NormalizedDivisor {
  int s;
  uint64_t d1;
  uint64_t d0;
  uint64_t v;
};

template <size_t n, bool twoWordEstimate, size_t N>
constexpr NormalizedDivisor normalizeDivisor(const StUint<N>& b) noexcept {
  static_assert(n >= 2 && n <= StUint<N>::numLimbs);
  NormalizedDivisor nd{};
  nd.s = std::countl_zero(b.limbs[n - 1]);
  // The top s bits of the word below, shifted in; also right for s = 0,
  // without a branch on s.
  const auto below = [s = nd.s](uint64_t w) { return (w >> 1) >> (63 - s); };
  nd.d1 = (b.limbs[n - 1] << nd.s) | below(b.limbs[n - 2]);
  nd.d0 = (b.limbs[n - 2] << nd.s) | (n >= 3 ? below(b.limbs[n >= 3 ? n - 3 : 0]) : 0);
  nd.v = twoWordEstimate ? reciprocal3by2(nd.d1, nd.d0) : reciprocal2by1(nd.d1);
  return nd;
}

template <size_t N, size_t n, bool twoWordEstimate>
constexpr QuotRem<N> divRemWords(const StUint<N>& a, size_t aWords, const StUint<N>& b,
                                 const NormalizedDivisor& nd) noexcept {
  static_assert(n >= 2 && n <= StUint<N>::numLimbs);
  QuotRem<N> out;
  const int s = nd.s;
  const uint64_t d1 = nd.d1, d0 = nd.d0, v = nd.v;
  const auto below = [s](uint64_t w) { return (w >> 1) >> (63 - s); };

  // u[1..n] is the running remainder R (below b, so n words), u[0] the
  // dividend word brought down: U = R * 2^64 + a[j].
  uint64_t u[n + 1] = {};
  SVP_UINT_UNROLL
  for (size_t k = 1; k < n; ++k) u[k] = a.limbs[aWords - n + k];

  for (size_t j = aWords - n + 1; j-- > 0;) {
    u[0] = a.limbs[j];
    const uint64_t u2 = (u[n] << s) | below(u[n - 1]);
    const uint64_t u1 = (u[n - 1] << s) | below(u[n - 2]);
    // A zero digit needs no test of its own: the estimate then gives 0 and
    // T = U. (Such a test mispredicts half the time on the first digit.)
    uint64_t qhat;
    if constexpr (twoWordEstimate) {
      const uint64_t u0 = (u[n - 2] << s) | (n >= 3 ? below(u[n >= 3 ? n - 3 : 0]) : 0);
      if (u2 == d1 && u1 == d0) [[unlikely]] {
        qhat = ~uint64_t{0};
      } else {
        qhat = udiv3by2(u2, u1, u0, d1, d0, v);
      }
    } else {
      if (u2 == d1) [[unlikely]] {
        qhat = ~uint64_t{0};
      } else {
        const uint64_t est = udivrem2by1(u2, u1, d1, v).q;
        qhat = est - static_cast<uint64_t>(est != 0);
      }
    }

    // T = U - qhat * b over n + 1 words: the product first, then one
    // borrow chain (interleaving the two carry chains costs more).
    uint64_t prod[n + 1];
    uint64_t mulCarry = 0;
    SVP_UINT_UNROLL
    for (size_t i = 0; i < n; ++i) {
      const uint128 p = uint128{qhat} * b.limbs[i] + mulCarry;
      prod[i] = static_cast<uint64_t>(p);
      mulCarry = static_cast<uint64_t>(p >> 64);
    }
    prod[n] = mulCarry;
    uint64_t t[n + 1];
    uint64_t borrow = 0;
    SVP_UINT_UNROLL
    for (size_t i = 0; i <= n; ++i) t[i] = subBorrow(u[i], prod[i], borrow);

    if constexpr (twoWordEstimate) {
      // The one correction: the estimate was one too high (rare).
      if (borrow != 0) [[unlikely]] {
        uint64_t carry = 0;
        SVP_UINT_UNROLL
        for (size_t i = 0; i < n; ++i) t[i] = addCarry(t[i], b.limbs[i], carry);
        --qhat;
      }
    } else {
      // One correction, down when T went below zero, up when T >= b. Either
      // is about as likely as not, so both run under masks instead of
      // mispredicted branches; at most one changes anything.
      const uint64_t addMask = uint64_t{0} - borrow;
      uint64_t carry = 0;
      SVP_UINT_UNROLL
      for (size_t i = 0; i < n; ++i) t[i] = addCarry(t[i], b.limbs[i] & addMask, carry);
      t[n] += carry;  // T + b lies in [0, b): this clears t[n]
      qhat -= borrow;
      uint64_t diff[n];
      uint64_t br = 0;
      SVP_UINT_UNROLL
      for (size_t i = 0; i < n; ++i) diff[i] = subBorrow(t[i], b.limbs[i], br);
      const uint64_t ge = static_cast<uint64_t>(t[n] != 0) | (br ^ 1);
      const uint64_t subMask = uint64_t{0} - ge;
      SVP_UINT_UNROLL
      for (size_t i = 0; i < n; ++i) t[i] = (diff[i] & subMask) | (t[i] & ~subMask);
      qhat += ge;
    }
    out.quot.limbs[j] = qhat;
    SVP_UINT_UNROLL
    for (size_t k = 0; k < n; ++k) u[k + 1] = t[k];
  }
  SVP_UINT_UNROLL
  for (size_t k = 0; k < n; ++k) out.rem.limbs[k] = u[k + 1];
  return out;
}

// Dividend of aWords words (aWords >= 2) by a divisor of exactly two words.
// The normalised divisor is then all of it, so each 3-by-2 step gives the
// exact digit and remainder: no multiply-subtract, no correction. As for a
// single word, the normalised dividend is formed one word at a time and the
// two-word remainder is kept normalised.
template <size_t N>
constexpr QuotRem<N> divRemTwoWords(const StUint<N>& a, size_t aWords, const NormalizedDivisor& nd) noexcept {
  QuotRem<N> out;
  const int s = nd.s;
  const auto below = [s](uint64_t w) { return (w >> 1) >> (63 - s); };
  const auto normWord = [&](size_t k) { return (a.limbs[k] << s) | (k != 0 ? below(a.limbs[k - 1]) : 0); };
  // Below 2^s <= d1, so below the divisor.
  uint64_t r1 = below(a.limbs[aWords - 1]);
  uint64_t r0 = normWord(aWords - 1);
  for (size_t j = aWords - 1; j-- > 0;) {
    const WordDivRem3by2 qr = udivrem3by2(r1, r0, normWord(j), nd.d1, nd.d0, nd.v);
    out.quot.limbs[j] = qr.q;
    r1 = qr.r1;
    r0 = qr.r0;
  }
  out.rem.limbs[0] = (r0 >> s) | ((r1 << 1) << (63 - s));
  out.rem.limbs[1] = r1 >> s;
  return out;
}

// From this many quotient digits on, the two-word estimate's cheaper digits
// pay for its dearer set-up; on 256-bit operands the two were within noise
// of each other, so those keep the one-word estimate.
inline constexpr size_t kTwoWordEstimateMinDigits = 4;

template <size_t N, size_t n>
constexpr QuotRem<N> divRemDispatch(const StUint<N>& a, size_t aWords, const StUint<N>& b, size_t bWords) noexcept {
  if constexpr (n < StUint<N>::numLimbs) {
    if (bWords != n) return divRemDispatch<N, n + 1>(a, aWords, b, bWords);
  }
  if constexpr (n == 2) {
    return divRemTwoWords(a, aWords, normalizeDivisor<2, true>(b));
  }
  if (aWords - n + 1 >= kTwoWordEstimateMinDigits) {
    return divRemWords<N, n, true>(a, aWords, b, normalizeDivisor<n, true>(b));
  }
  return divRemWords<N, n, false>(a, aWords, b, normalizeDivisor<n, false>(b));
}

}  // namespace detail

// a = quot * b + rem with rem < b. A zero b raises DivByZeroDefect.
template <size_t N>
constexpr QuotRem<N> divRem(const StUint<N>& a, const StUint<N>& b) {
  size_t n = StUint<N>::numLimbs;
  while (n > 0 && b.limbs[n - 1] == 0) --n;
  if (n == 0) [[unlikely]] detail::raiseDivByZero();
  const BitsAndWords au = usedBitsAndWords(a);
  const size_t bBits = 64 * (n - 1) + static_cast<size_t>(std::bit_width(b.limbs[n - 1]));
  if (au.bits < bBits) return {StUint<N>{}, a};
  if (n == 1) return detail::divRemWord(a, au.words, b.limbs[0]);
  return detail::divRemDispatch<N, 2>(a, au.words, b, n);
}

template <size_t N>
constexpr StUint<N> div(const StUint<N>& a, const StUint<N>& b) { return divRem(a, b).quot; }
template <size_t N>
constexpr StUint<N> mod(const StUint<N>& a, const StUint<N>& b) { return divRem(a, b).rem; }
template <size_t N>
constexpr QuotRem<N> divmod(const StUint<N>& a, const StUint<N>& b) { return divRem(a, b); }

template <size_t N>
constexpr StUint<N> operator/(const StUint<N>& a, const StUint<N>& b) { return divRem(a, b).quot; }
template <size_t N>
constexpr StUint<N> operator%(const StUint<N>& a, const StUint<N>& b) { return divRem(a, b).rem; }

}  // namespace uint256
