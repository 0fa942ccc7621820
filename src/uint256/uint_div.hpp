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
#include <type_traits>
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

constexpr uint64_t umulHi(uint64_t a, uint64_t b) noexcept { return static_cast<uint64_t>((uint128{a} * b) >> 64); }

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
  // Plain 128-bit arithmetic: GCC keeps it in registers, whereas the
  // add-with-carry intrinsic's output goes through memory here.
  const uint128 q = uint128{v} * u1 + ((uint128{u1} << 64) | u0);
  const uint64_t q0 = static_cast<uint64_t>(q);
  uint64_t q1 = static_cast<uint64_t>(q >> 64) + 1;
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
  uint64_t below = 0;  // p:t0 < d1:d0, as a borrow rather than a branch
  (void)subBorrow(t0, d0, below);
  (void)subBorrow(p, d1, below);
  return v - c2 - (c2 & (below ^ 1));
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
  // Two word masks: GCC forms a 128-bit mask with a multiplication.
  r += (uint128{d1 & mask} << 64) | (d0 & mask);
  if (r >= d) [[unlikely]] {
    ++q1;
    r -= d;
  }
  return {q1, static_cast<uint64_t>(r >> 64), static_cast<uint64_t>(r)};
}

// (hi * 2^64 + lo) divided by v. Requires hi < v (the quotient must fit); with
// hi >= v the result is meaningless but nothing traps. v = 0 raises
// DivByZeroDefect.
constexpr WordDivRem narrowingDiv(uint64_t hi, uint64_t lo, uint64_t v) noexcept {
  if (v == 0) [[unlikely]]
    detail::raiseDivByZero();
  if (hi == 0) return {lo / v, lo % v};
  const int s = std::countl_zero(v);
  const uint64_t d = v << s;
  const uint64_t uHi = s == 0 ? hi : (hi << s) | (lo >> (64 - s));
  const uint64_t uLo = lo << s;
  const WordDivRem qr = udivrem2by1(uHi, uLo, d, reciprocal2by1(d));
  return {qr.q, qr.r >> s};
}

namespace detail {

// (hi * 2^64 + lo) / d for hi < d by the processor's divide: slower than a
// 2-by-1 step, but it needs no reciprocal, so it pays where only one digit
// is wanted.
SVP_UINT_INLINE constexpr uint64_t hardwareDiv(uint64_t hi, uint64_t lo, uint64_t d) noexcept {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    uint64_t q, r;
    asm("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
    return q;
  }
#endif
  return static_cast<uint64_t>(((uint128{hi} << 64) | lo) / d);
}

// The 2-by-1 steps of divRemWord over words top - 1 down to 0 (top a
// constant when Top != 0).
template <size_t Top, size_t N>
SVP_UINT_INLINE constexpr void divRemWordSteps(const StUint<N>& a, size_t top, int s, uint64_t dn, uint64_t v,
                                               uint64_t& rem, QuotRem<N>& out) noexcept {
  // "(w >> 1) >> (63 - s)" is the top s bits of w, also for s = 0.
  const auto step = [&](size_t i) {
    const uint64_t w = a.limbs[i];
    const WordDivRem qr = udivrem2by1(rem | ((w >> 1) >> (63 - s)), w << s, dn, v);
    out.quot.limbs[i] = qr.q;
    rem = qr.r;
  };
  if constexpr (Top != 0) {
    SVP_UINT_UNROLL
    for (size_t k = 0; k < Top; ++k) step(Top - 1 - k);
  } else {
    for (size_t i = top; i-- > 0;) step(i);
  }
}

// Dividend of aWords words by a single-word divisor d. The top word's digit
// comes from the processor's divide, which runs while the reciprocal is
// computed (measured faster than one more 2-by-1 step after it); the rest
// from 2-by-1 steps. The normalised dividend is formed one word at a time,
// never stored.
template <size_t N>
constexpr QuotRem<N> divRemWord(const StUint<N>& a, size_t aWords, uint64_t d) noexcept {
  constexpr size_t L = StUint<N>::numLimbs;
  QuotRem<N> out;
  const int s = std::countl_zero(d);
  const uint64_t dn = d << s;
  const uint64_t v = reciprocal2by1(dn);
  const uint64_t top = a.limbs[aWords - 1];
  out.quot.limbs[aWords - 1] = top / d;
  uint64_t rem = (top % d) << s;  // the running remainder, normalised by s
  if (aWords == L) {
    divRemWordSteps<L - 1>(a, L - 1, s, dn, v, rem, out);  // the full width: laid out in line
  } else {
    divRemWordSteps<0>(a, aWords - 1, s, dn, v, rem, out);
  }
  out.rem.limbs[0] = rem >> s;
  return out;
}

// Dividend of aWords words (aWords >= n) by a divisor of exactly n >= 2
// words, for few quotient digits: Knuth's algorithm D on the unshifted
// words. Quotient digits are estimated from the top of the running
// remainder as it would stand after normalising by s; neither dividend nor
// divisor is ever shifted. The estimate, floor(top 128 bits / top divisor
// word) minus one, lies within one of the true digit, so one correction, up
// or down, fixes it; its reciprocal is cheap to set up. (For many digits,
// divRemShifted's dearer set-up pays for its cheaper digits.)
//
// The top two words of an n-word divisor as they would stand after
// normalising by s, and the reciprocal the estimate needs.
struct NormalizedDivisor {
  int s;
  uint64_t d1;
  uint64_t d0;
  uint64_t v;
};

// Reciprocal: 0 none, 1 of d1 (2-by-1), 2 of d1:d0 (3-by-2).
template <size_t n, int reciprocal, size_t N>
constexpr NormalizedDivisor normalizeDivisor(const StUint<N>& b) noexcept {
  static_assert(n >= 2 && n <= StUint<N>::numLimbs);
  NormalizedDivisor nd{};
  nd.s = std::countl_zero(b.limbs[n - 1]);
  // The top s bits of the word below, shifted in; also right for s = 0,
  // without a branch on s.
  const auto below = [s = nd.s](uint64_t w) { return (w >> 1) >> (63 - s); };
  nd.d1 = (b.limbs[n - 1] << nd.s) | below(b.limbs[n - 2]);
  nd.d0 = (b.limbs[n - 2] << nd.s) | (n >= 3 ? below(b.limbs[n >= 3 ? n - 3 : 0]) : 0);
  if constexpr (reciprocal == 2) nd.v = reciprocal3by2(nd.d1, nd.d0);
  if constexpr (reciprocal == 1) nd.v = reciprocal2by1(nd.d1);
  return nd;
}

// prod[0..n] = q * b over b's n words.
template <size_t n, size_t N>
SVP_UINT_INLINE constexpr void digitTimesDivisor(const StUint<N>& b, uint64_t q, uint64_t* prod) noexcept {
  uint64_t carry = 0;
  SVP_UINT_UNROLL
  for (size_t i = 0; i < n; ++i) {
    const uint128 p = uint128{q} * b.limbs[i] + carry;
    prod[i] = static_cast<uint64_t>(p);
    carry = static_cast<uint64_t>(p >> 64);
  }
  prod[n] = carry;
}

// The digit floor(U / b) of an (n + 1)-word U = u[0..n] below 2^64 * b,
// given qhat within one of it; the remainder goes to r[0..n-1].
template <size_t n, size_t N>
SVP_UINT_INLINE constexpr uint64_t correctDigit(const uint64_t* u, const StUint<N>& b, uint64_t qhat,
                                                uint64_t* r) noexcept {
  // T = U - qhat * b over n + 1 words: the product first, then one borrow
  // chain (interleaving the two carry chains costs more).
  uint64_t prod[n + 1];
  digitTimesDivisor<n>(b, qhat, prod);
  uint64_t t[n + 1];
  uint64_t borrow = 0;
  SVP_UINT_UNROLL
  for (size_t i = 0; i <= n; ++i) t[i] = subBorrow(u[i], prod[i], borrow);

  // One correction, up by b when T went below zero (T lies in [-b, 2b)),
  // down by b when T >= b. Either is about as likely as not, so no branch:
  // T + b and T - b are formed side by side from T and the right one of
  // the three picked under masks.
  uint64_t up[n], down[n];
  uint64_t carry = 0, br = 0;
  SVP_UINT_UNROLL
  for (size_t i = 0; i < n; ++i) up[i] = addCarry(t[i], b.limbs[i], carry);
  SVP_UINT_UNROLL
  for (size_t i = 0; i < n; ++i) down[i] = subBorrow(t[i], b.limbs[i], br);
  // A negative T has t[n] all ones; otherwise t[n] is 0 or 1.
  const uint64_t ge = (borrow ^ 1) & (static_cast<uint64_t>(t[n] != 0) | (br ^ 1));
  const uint64_t upMask = uint64_t{0} - borrow;
  const uint64_t downMask = uint64_t{0} - ge;
  const uint64_t keepMask = ~(upMask | downMask);
  SVP_UINT_UNROLL
  for (size_t i = 0; i < n; ++i) r[i] = (up[i] & upMask) | (down[i] & downMask) | (t[i] & keepMask);
  return qhat - borrow + ge;
}

// The digit floor(U / b) of an (n + 1)-word U = u[0..n] below 2^64 * b,
// given k equal to it or, rarely, one above; the remainder goes to
// r[0..n-1]. Only one way to correct, under a branch: add b back when
// U - k * b went below zero.
template <size_t n, size_t N>
SVP_UINT_INLINE constexpr uint64_t subtractDigit(const uint64_t* u, const StUint<N>& b, uint64_t k,
                                                 uint64_t* r) noexcept {
  uint64_t prod[n + 1];
  digitTimesDivisor<n>(b, k, prod);
  uint64_t borrow = 0;
  SVP_UINT_UNROLL
  for (size_t i = 0; i < n; ++i) r[i] = subBorrow(u[i], prod[i], borrow);
  (void)subBorrow(u[n], prod[n], borrow);  // U - k * b lies in [-b, b): its top word only tells the sign
  if (borrow != 0) [[unlikely]] {
    uint64_t carry = 0;
    SVP_UINT_UNROLL
    for (size_t i = 0; i < n; ++i) r[i] = addCarry(r[i], b.limbs[i], carry);
    --k;
  }
  return k;
}

// With hardwareEstimate (for a single digit) the estimate comes from the
// processor's divide and nd needs no reciprocal; for two digits or more the
// reciprocal's set-up pays off (measured).
template <size_t N, size_t n, bool hardwareEstimate>
constexpr QuotRem<N> divRemWords(const StUint<N>& a, size_t aWords, const StUint<N>& b,
                                 const NormalizedDivisor& nd) noexcept {
  static_assert(n >= 2 && n <= StUint<N>::numLimbs);
  QuotRem<N> out;
  const int s = nd.s;
  const uint64_t d1 = nd.d1, v = nd.v;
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
    if (u2 == d1) [[unlikely]] {
      qhat = ~uint64_t{0};
    } else {
      const uint64_t est = hardwareEstimate ? hardwareDiv(u2, u1, d1) : udivrem2by1(u2, u1, d1, v).q;
      qhat = est - static_cast<uint64_t>(est != 0);
    }

    uint64_t r[n];
    out.quot.limbs[j] = correctDigit<n>(u, b, qhat, r);
    SVP_UINT_UNROLL
    for (size_t k = 0; k < n; ++k) u[k + 1] = r[k];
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
template <size_t N, size_t AW = 0>
constexpr QuotRem<N> divRemTwoWords(const StUint<N>& a, size_t aWords, const NormalizedDivisor& nd) noexcept {
  if constexpr (AW != 0) aWords = AW;
  QuotRem<N> out;
  const int s = nd.s;
  const auto below = [s](uint64_t w) { return (w >> 1) >> (63 - s); };
  const auto normWord = [&](size_t k) { return (a.limbs[k] << s) | (k != 0 ? below(a.limbs[k - 1]) : 0); };
  // Below 2^s <= d1, so below the divisor.
  uint64_t r1 = below(a.limbs[aWords - 1]);
  uint64_t r0 = normWord(aWords - 1);
  const auto step = [&](size_t j) {
    const WordDivRem3by2 qr = udivrem3by2(r1, r0, normWord(j), nd.d1, nd.d0, nd.v);
    out.quot.limbs[j] = qr.q;
    r1 = qr.r1;
    r0 = qr.r0;
  };
  if constexpr (AW != 0) {
    SVP_UINT_UNROLL
    for (size_t k = 0; k + 1 < AW; ++k) step(AW - 2 - k);
  } else {
    for (size_t j = aWords - 1; j-- > 0;) step(j);
  }
  out.rem.limbs[0] = (r0 >> s) | ((r1 << 1) << (63 - s));
  out.rem.limbs[1] = r1 >> s;
  return out;
}

// The digit of divNormalized when the running remainder's top two words
// equal the divisor's: the 3-by-2 step needs them below it, and the digit is
// then 2^64 - 1 or less. Multiply-subtract in full and add back while
// negative. w[0..n] is the running remainder with the next word brought down.
template <size_t n>
[[gnu::cold, gnu::noinline]] constexpr uint64_t divNormalizedSaturated(uint64_t* w, const uint64_t* dn) noexcept {
  uint64_t qd = ~uint64_t{0};
  uint64_t carry = 0, borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint128 p = uint128{qd} * dn[i] + carry;
    carry = static_cast<uint64_t>(p >> 64);
    w[i] = subBorrow(w[i], static_cast<uint64_t>(p), borrow);
  }
  w[n] = subBorrow(w[n], carry, borrow);
  while (borrow != 0) {
    uint64_t c = 0;
    for (size_t i = 0; i < n; ++i) w[i] = addCarry(w[i], dn[i], c);
    w[n] = addCarry(w[n], 0, c);
    --qd;
    borrow = c ^ 1;
  }
  return qd;
}

// One digit of divNormalized (below); r1:r0 are the running remainder's top
// two words, w[0..n-2] the words below them.
template <size_t n, bool wantQuot>
SVP_UINT_INLINE constexpr void divNormalizedDigit(uint64_t* w, const uint64_t* dn, uint64_t v, uint64_t& r1,
                                                  uint64_t& r0, uint64_t* qj) noexcept {
  const uint64_t d1 = dn[n - 1], d0 = dn[n - 2];
  uint64_t qd;
  if (r1 == d1 && r0 == d0) [[unlikely]] {
    w[n] = r1;
    w[n - 1] = r0;
    qd = divNormalizedSaturated<n>(w, dn);
    r1 = w[n - 1];
    r0 = w[n - 2];
  } else {
    const WordDivRem3by2 qr = udivrem3by2(r1, r0, w[n - 2], d1, d0, v);
    qd = qr.q;
    uint64_t t1 = qr.r1, t0 = qr.r0;
    uint64_t carry = 0, borrow = 0;
    SVP_UINT_UNROLL
    for (size_t i = 0; i + 2 < n; ++i) {
      const uint128 p = uint128{qd} * dn[i] + carry;
      carry = static_cast<uint64_t>(p >> 64);
      w[i] = subBorrow(w[i], static_cast<uint64_t>(p), borrow);
    }
    t0 = subBorrow(t0, carry, borrow);
    t1 = subBorrow(t1, 0, borrow);
    if (borrow != 0) [[unlikely]] {
      uint64_t c = 0;
      SVP_UINT_UNROLL
      for (size_t i = 0; i + 2 < n; ++i) w[i] = addCarry(w[i], dn[i], c);
      t0 = addCarry(t0, d0, c);
      t1 = addCarry(t1, d1, c);
      --qd;
    }
    r1 = t1;
    r0 = t0;
  }
  if constexpr (wantQuot) *qj = qd;
}

// Division of a dividend already shifted left by s (u[0..uWords-1], its top
// word the bits shifted out, so below the divisor's top word) by the n >= 3
// normalised divisor words dn, given v = reciprocal3by2 of the top two.
// Each digit comes from one exact 3-by-2 division of the running
// remainder's top words; only the divisor's lower n - 2 words are then
// multiplied and subtracted, and the digit is at most one too high (rarely),
// fixed by one add-back. The top two remainder words stay in registers.
// On return u[0..n-1] is the remainder, still shifted; q gets the digits
// when wantQuot.
// uWords is a run-time count, or the constant UW when UW != 0 (then every
// digit step is laid out in line).
template <size_t n, bool wantQuot, size_t UW = 0>
SVP_UINT_INLINE constexpr void divNormalized(uint64_t* u, size_t uWords, const uint64_t* dn, uint64_t v,
                                             uint64_t* q) noexcept {
  static_assert(n >= 3);
  if constexpr (UW != 0) uWords = UW;
  uint64_t r1 = u[uWords - 1], r0 = u[uWords - 2];
  if constexpr (UW != 0) {
    SVP_UINT_UNROLL
    for (size_t k = 0; k < UW - n; ++k) {
      const size_t j = UW - n - 1 - k;
      divNormalizedDigit<n, wantQuot>(u + j, dn, v, r1, r0, q + j);
    }
  } else {
    for (size_t j = uWords - n; j-- > 0;) divNormalizedDigit<n, wantQuot>(u + j, dn, v, r1, r0, q + j);
  }
  u[n - 1] = r1;
  u[n - 2] = r0;
}

// The n divisor words shifted left by s (top bit set), and the dividend's
// aWords words shifted by s into aWords + 1 words.
template <size_t n, size_t N>
SVP_UINT_INLINE constexpr void shiftDivisor(const StUint<N>& b, int s, uint64_t* dn) noexcept {
  const auto below = [s](uint64_t w) { return (w >> 1) >> (63 - s); };
  SVP_UINT_UNROLL
  for (size_t i = 1; i < n; ++i) dn[i] = (b.limbs[i] << s) | below(b.limbs[i - 1]);
  dn[0] = b.limbs[0] << s;
}

template <size_t N>
SVP_UINT_INLINE constexpr void shiftDividend(const StUint<N>& a, size_t aWords, int s, uint64_t* u) noexcept {
  const auto below = [s](uint64_t w) { return (w >> 1) >> (63 - s); };
  u[aWords] = below(a.limbs[aWords - 1]);
  SVP_UINT_UNROLL
  for (size_t i = 1; i < aWords; ++i) u[i] = (a.limbs[i] << s) | below(a.limbs[i - 1]);
  u[0] = a.limbs[0] << s;
}

// The n-word remainder u shifted back right by s.
template <size_t n, size_t N>
SVP_UINT_INLINE constexpr void unshiftRemainder(const uint64_t* u, int s, StUint<N>& r) noexcept {
  SVP_UINT_UNROLL
  for (size_t i = 0; i + 1 < n; ++i) r.limbs[i] = (u[i] >> s) | ((u[i + 1] << 1) << (63 - s));
  r.limbs[n - 1] = u[n - 1] >> s;
}

// divRem by an n >= 3 word divisor through the pre-shifted kernel.
template <size_t N, size_t n>
constexpr QuotRem<N> divRemShifted(const StUint<N>& a, size_t aWords, const StUint<N>& b) noexcept {
  QuotRem<N> out;
  const int s = std::countl_zero(b.limbs[n - 1]);
  uint64_t dn[n];
  shiftDivisor<n>(b, s, dn);
  const uint64_t v = reciprocal3by2(dn[n - 1], dn[n - 2]);
  uint64_t u[StUint<N>::numLimbs + 1];
  shiftDividend(a, aWords, s, u);
  divNormalized<n, true>(u, aWords + 1, dn, v, out.quot.limbs.data());
  unshiftRemainder<n>(u, s, out.rem);
  return out;
}

// From this many quotient digits on, the shifted kernel's cheaper digits pay
// for its dearer set-up (shifting both operands, the two-word reciprocal);
// on 256-bit operands (at most two digits here) the one-word estimate was
// faster.
inline constexpr size_t kTwoWordEstimateMinDigits = 4;

template <size_t N, size_t n>
constexpr QuotRem<N> divRemDispatch(const StUint<N>& a, size_t aWords, const StUint<N>& b, size_t bWords) noexcept {
  if constexpr (n < StUint<N>::numLimbs) {
    if (bWords != n) return divRemDispatch<N, n + 1>(a, aWords, b, bWords);
  }
  if constexpr (n == 2) {
    // A dividend of the full width, the usual case, with its steps in line.
    if (aWords == StUint<N>::numLimbs)
      return divRemTwoWords<N, StUint<N>::numLimbs>(a, aWords, normalizeDivisor<2, 2>(b));
    return divRemTwoWords(a, aWords, normalizeDivisor<2, 2>(b));
  } else {
    if (aWords - n + 1 >= kTwoWordEstimateMinDigits) return divRemShifted<N, n>(a, aWords, b);
    if (aWords == n) return divRemWords<N, n, true>(a, aWords, b, normalizeDivisor<n, 0>(b));
    return divRemWords<N, n, false>(a, aWords, b, normalizeDivisor<n, 1>(b));
  }
}

// Wide divisors: a divisor reaching the dividend's top word, or the word
// below, leaves one or two quotient digits whatever the dividend. The top
// digit, usually small, is estimated in floating point: no normalising
// shift, no reciprocal, no divide, and no need to size the dividend first
// (a dividend below the divisor just gives a digit of 0).
//
// The estimate is the quotient of the two top words of each operand, the
// dividend's scaled up by a relative 2^-49. In any rounding mode each step
// (conversion, scaling, sum, division) is off by at most a relative 2^-52
// and the dropped low bits by under 2^-60, so the bias outweighs the errors
// below and the estimate is never under the true quotient Q; above, it is
// off by under 14 * 2^-52 * Q, less than 1/2 for an estimate below
// kFloatDigitBound. Its truncation is therefore the digit or one above, and
// almost never above but for a Q within that error below an integer: the
// one correction sits behind a rarely taken branch. (Without the bias an
// exact multiple would be estimated one low about half the time.) With a
// dividend top word of 0, Q < 1 and the estimate is below 2: 0 or 1, as
// required.
inline constexpr double kFloatDigitBound = 0x1p47;
inline constexpr double kFloatDigitBias = 1 + 0x1p-49;

// hi * 2^64 + lo as a double times scale (the two lowest bits of lo
// dropped): baseline x86-64 converts only signed words, and GCC's unsigned
// conversion branches on the top bit.
SVP_UINT_INLINE constexpr double wordsToDouble(uint64_t hi, uint64_t lo, double scale) noexcept {
  const double h = static_cast<double>(static_cast<int64_t>(hi >> 1));
  const double l = static_cast<double>(static_cast<int64_t>(((hi & 1) << 62) | (lo >> 2)));
  return h * (0x1p65 * scale) + l * (0x1p2 * scale);
}

// floor(U / B) or one above, for U = aHi:aLo:(lower words) and B =
// bHi:bLo:(as many lower words), bHi != 0; valid below kFloatDigitBound.
SVP_UINT_INLINE constexpr double floatDigitEstimate(uint64_t aHi, uint64_t aLo, uint64_t bHi, uint64_t bLo) noexcept {
  return wordsToDouble(aHi, aLo, kFloatDigitBias) / wordsToDouble(bHi, bLo, 1.0);
}

// a / b for b with its top word set, given k equal to the quotient (a
// single digit) or, rarely, one above.
template <size_t N>
constexpr QuotRem<N> divRemOneDigit(const StUint<N>& a, const StUint<N>& b, uint64_t k) noexcept {
  constexpr size_t L = StUint<N>::numLimbs;
  uint64_t u[L + 1];
  SVP_UINT_UNROLL
  for (size_t i = 0; i < L; ++i) u[i] = a.limbs[i];
  u[L] = 0;
  QuotRem<N> out;
  out.quot.limbs[0] = subtractDigit<L>(u, b, k, out.rem.limbs.data());
  return out;
}

// a / b for b of exactly L - 1 words, given k1 equal to the top digit
// floor(a / (b * 2^64)) or, rarely, one above. The low digit is a full
// word: it is estimated as in divRemWords, from the reciprocal of the
// divisor's normalised top word, which is computed alongside the top digit.
template <size_t N>
constexpr QuotRem<N> divRemTwoDigits(const StUint<N>& a, const StUint<N>& b, uint64_t k1) noexcept {
  constexpr size_t L = StUint<N>::numLimbs;
  constexpr size_t n = L - 1;
  static_assert(n >= 3);
  const NormalizedDivisor nd = normalizeDivisor<n, 1>(b);
  QuotRem<N> out;
  uint64_t u[n + 1];
  SVP_UINT_UNROLL
  for (size_t i = 0; i < n; ++i) u[i] = a.limbs[i + 1];
  u[n] = 0;
  uint64_t r[n];
  out.quot.limbs[1] = subtractDigit<n>(u, b, k1, r);

  u[0] = a.limbs[0];
  SVP_UINT_UNROLL
  for (size_t i = 0; i < n; ++i) u[i + 1] = r[i];
  const int s = nd.s;
  const auto below = [s](uint64_t w) { return (w >> 1) >> (63 - s); };
  const uint64_t u2 = (u[n] << s) | below(u[n - 1]);
  const uint64_t u1 = (u[n - 1] << s) | below(u[n - 2]);
  uint64_t qhat;
  if (u2 == nd.d1) [[unlikely]] {
    qhat = ~uint64_t{0};
  } else {
    const uint64_t est = udivrem2by1(u2, u1, nd.d1, nd.v).q;
    qhat = est - static_cast<uint64_t>(est != 0);
  }
  out.quot.limbs[0] = correctDigit<n>(u, b, qhat, out.rem.limbs.data());
  return out;
}

// A divisor that is a power of two, as when division stands in for a
// right shift (the usual way to take the top bytes of a word), divides by
// a shift and a mask. Its top word, the word n - 1, is known non-zero.
template <size_t N>
SVP_UINT_INLINE constexpr bool isPowerOfTwo(const StUint<N>& b, size_t n) noexcept {
  uint64_t below = 0;
  for (size_t i = 0; i + 1 < n; ++i) below |= b.limbs[i];
  const uint64_t top = b.limbs[n - 1];
  return ((top & (top - 1)) | below) == 0;
}

template <size_t N>
constexpr QuotRem<N> divRemPowerOfTwo(const StUint<N>& a, const StUint<N>& b, size_t n) noexcept {
  const uint64_t k = 64 * (n - 1) + static_cast<uint64_t>(std::countr_zero(b.limbs[n - 1]));
  return {a >> k, a & (b - StUint<N>::one())};
}

// divRem once the divisor's word count n is known, sizing the dividend.
template <size_t N>
SVP_UINT_INLINE constexpr QuotRem<N> divRemBySize(const StUint<N>& a, const StUint<N>& b, size_t n) noexcept {
  if (n == 0) [[unlikely]]
    raiseDivByZero();
  if (isPowerOfTwo(b, n)) return divRemPowerOfTwo(a, b, n);
  const BitsAndWords au = usedBitsAndWords(a);
  const size_t bBits = 64 * (n - 1) + static_cast<size_t>(std::bit_width(b.limbs[n - 1]));
  if (au.bits < bBits) return {StUint<N>{}, a};
  if (n == 1) return divRemWord(a, au.words, b.limbs[0]);
  return divRemDispatch<N, 2>(a, au.words, b, n);
}

// divRem by a divisor of L or L - 1 words. Out of line: in divRem it would
// crowd out the narrow divisors' paths.
template <size_t N>
[[gnu::noinline]] constexpr QuotRem<N> divRemWide(const StUint<N>& a, const StUint<N>& b, size_t n) noexcept {
  constexpr size_t L = StUint<N>::numLimbs;
  static_assert(L >= 4);
  if (isPowerOfTwo(b, n)) return divRemPowerOfTwo(a, b, n);
  if (n == L) {
    const double qf = floatDigitEstimate(a.limbs[L - 1], a.limbs[L - 2], b.limbs[L - 1], b.limbs[L - 2]);
    if (qf < kFloatDigitBound) [[likely]]
      return divRemOneDigit(a, b, static_cast<uint64_t>(static_cast<int64_t>(qf)));
  } else {
    const double qf = floatDigitEstimate(a.limbs[L - 1], a.limbs[L - 2], b.limbs[L - 2], b.limbs[L - 3]);
    if (qf < kFloatDigitBound) [[likely]]
      return divRemTwoDigits(a, b, static_cast<uint64_t>(static_cast<int64_t>(qf)));
  }
  // A quotient of 2^47 or more: the integer ways.
  const BitsAndWords au = usedBitsAndWords(a);
  const size_t bBits = 64 * (n - 1) + static_cast<size_t>(std::bit_width(b.limbs[n - 1]));
  if (au.bits < bBits) return {StUint<N>{}, a};
  return divRemDispatch<N, L - 1>(a, au.words, b, n);
}

}  // namespace detail

// a = quot * b + rem with rem < b. A zero b raises DivByZeroDefect.
template <size_t N>
constexpr QuotRem<N> divRem(const StUint<N>& a, const StUint<N>& b) {
  constexpr size_t L = StUint<N>::numLimbs;
  if constexpr (L >= 4) {
    if ((b.limbs[L - 1] | b.limbs[L - 2]) != 0) return detail::divRemWide(a, b, b.limbs[L - 1] != 0 ? L : L - 1);
  }
  size_t n = L;
  while (n > 0 && b.limbs[n - 1] == 0) --n;
  return detail::divRemBySize(a, b, n);
}

template <size_t N>
constexpr StUint<N> div(const StUint<N>& a, const StUint<N>& b) {
  return divRem(a, b).quot;
}
template <size_t N>
constexpr StUint<N> mod(const StUint<N>& a, const StUint<N>& b) {
  return divRem(a, b).rem;
}
template <size_t N>
constexpr QuotRem<N> divmod(const StUint<N>& a, const StUint<N>& b) {
  return divRem(a, b);
}

template <size_t N>
constexpr StUint<N> operator/(const StUint<N>& a, const StUint<N>& b) {
  return divRem(a, b).quot;
}
template <size_t N>
constexpr StUint<N> operator%(const StUint<N>& a, const StUint<N>& b) {
  return divRem(a, b).rem;
}

}  // namespace uint256
