#pragma once
// The modular sum and product of the EVM's ADDMOD and MULMOD: exact over the
// 257-bit sum and the 512-bit product. A zero modulus raises DivByZeroDefect.

#include "uint256/uint_div.hpp"
#include "uint256/uint_mul.hpp"
#include "uint256/uintops.hpp"

namespace uint256 {

namespace detail {

// x itself when already below m, else its remainder.
constexpr UInt256 reduce(const UInt256& x, const UInt256& m) { return x < m ? x : divRem(x, m).rem; }

// (y + x) mod m for y, x < m without a 257-bit sum.
UInt256 addmodReduced(const UInt256& y, const UInt256& x, const UInt256& m);

}  // namespace detail

// (a + b) mod m for any a, b.
inline UInt256 addmod(const UInt256& a, const UInt256& b, const UInt256& m) {
  const UInt256 s = a + b;
  const bool carry = s < a;
  if (!carry) return detail::reduce(s, m);
  // a + b - m = s - m (mod 2^256), and it fits when s < m.
  if (s < m) return detail::reduce(s - m, m);
  return detail::addmodReduced(detail::reduce(s, m), detail::reduce(-m, m), m);
}

namespace detail {

// The divisor set-up depends on m alone: it comes first so that the
// processor can overlap it with the product. The product is shifted once
// into nine words and divided by the shifted modulus; the digits are not kept.
template <size_t n>
UInt256 mulmodWords(const UInt256& a, const UInt256& b, const UInt256& m, size_t mBits) {
  if constexpr (n == 2) {
    const UInt512 m8 = widen<512>(m);
    const NormalizedDivisor nd = normalizeDivisor<2, 2>(m8);
    const UInt512 p = fullProd(a, b);
    const BitsAndWords pu = usedBitsAndWords(p);
    if (pu.bits < mBits) return truncate<UInt256>(p);  // already below m
    return truncate<UInt256>(divRemTwoWords(p, pu.words, nd).rem);
  } else {
    const int s = std::countl_zero(m.limbs[n - 1]);
    uint64_t dn[n];
    shiftDivisor<n>(m, s, dn);
    const uint64_t v = reciprocal3by2(dn[n - 1], dn[n - 2]);
    const UInt512 p = fullProd(a, b);
    const BitsAndWords pu = usedBitsAndWords(p);
    if (pu.bits < mBits) return truncate<UInt256>(p);  // already below m
    uint64_t u[9];
    if (pu.words == 8) {
      // The usual case, with every step laid out in line.
      shiftDividend(p, 8, s, u);
      divNormalized<n, false, 9>(u, 9, dn, v, nullptr);
    } else {
      shiftDividend(p, pu.words, s, u);
      divNormalized<n, false>(u, pu.words + 1, dn, v, nullptr);
    }
    UInt256 r;
    unshiftRemainder<n>(u, s, r);
    return r;
  }
}

// Code that multiplies modulo a prime multiplies modulo the same prime over
// and over. For a four-word modulus that comes twice in a row, floor(2^512 /
// m) is worked out once and kept per thread; each product is then reduced by
// Barrett's method: the quotient is estimated from two independent products
// instead of digit by digit, each digit waiting on the last.
struct ModulusMemo {
  enum State : uint8_t { kSeenOnce, kReady, kUnsuited };
  UInt256 m;                // the last four-word modulus
  StUint<320> mu;           // floor(2^512 / m) once kReady
  State state = kUnsuited;  // kUnsuited also for the zero m of a fresh thread
};

extern constinit thread_local ModulusMemo tModulusMemo;

// Fills memo.mu for memo.m, which has four words, and sets memo.state. A
// power of two is kUnsuited: mu comes from the quotient of 2^512 - 1, which
// for it falls one short.
void prepareModulusMemo(ModulusMemo& memo);

// x mod m for a four-word m (top word nonzero) given mu = floor(2^512 / m).
// With q the top five words of x times mu, shifted down five words, x - q * m
// lies in [0, 3m): below 2^320, so five words of it are exact, and at most
// two subtractions of m finish it. (Leaving out the partial products of the
// lowest words, as is often done, costs a third subtraction and measured
// slower.)
SVP_UINT_INLINE UInt256 barrettReduce(const UInt512& x, const UInt256& m, const StUint<320>& mu) {
  const uint64_t* top = x.limbs.data() + 3;
  uint64_t w[10] = {};
  SVP_UINT_UNROLL
  for (size_t j = 0; j < 5; ++j) {
    uint64_t carry = 0;
    SVP_UINT_UNROLL
    for (size_t i = 0; i < 5; ++i) {
      const uint128 p = uint128{top[i]} * mu.limbs[j] + w[i + j] + carry;
      w[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    w[j + 5] = carry;
  }
  StUint<320> q;
  SVP_UINT_UNROLL
  for (size_t i = 0; i < 5; ++i) q.limbs[i] = w[i + 5];
  const StUint<320> m5 = widen<320>(m);
  StUint<320> r = truncate<StUint<320>>(x) - prod(q, m5);
  // Either subtraction is taken or not about as often: masks, not branches.
  SVP_UINT_UNROLL
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t borrow = 0;
    uint64_t d[5];
    SVP_UINT_UNROLL
    for (size_t i = 0; i < 5; ++i) d[i] = subBorrow(r.limbs[i], m5.limbs[i], borrow);
    const uint64_t keep = uint64_t{0} - borrow;  // all ones when r < m
    SVP_UINT_UNROLL
    for (size_t i = 0; i < 5; ++i) r.limbs[i] = (r.limbs[i] & keep) | (d[i] & ~keep);
  }
  return truncate<UInt256>(r);
}

}  // namespace detail

// (a * b) mod m over the exact 512-bit product.
inline UInt256 mulmod(const UInt256& a, const UInt256& b, const UInt256& m) {
  const BitsAndWords mu = usedBitsAndWords(m);
  switch (mu.words) {
    case 0: detail::raiseDivByZero();
    case 1: {
      const UInt512 p = fullProd(a, b);
      const BitsAndWords pu = usedBitsAndWords(p);
      if (pu.bits < mu.bits) return truncate<UInt256>(p);  // already below m
      return truncate<UInt256>(detail::divRemWord(p, pu.words, m.limbs[0]).rem);
    }
    case 2: return detail::mulmodWords<2>(a, b, m, mu.bits);
    case 3: return detail::mulmodWords<3>(a, b, m, mu.bits);
    default: {
      detail::ModulusMemo& memo = detail::tModulusMemo;
      if (memo.m == m) [[likely]] {
        if (memo.state == detail::ModulusMemo::kSeenOnce) [[unlikely]]
          detail::prepareModulusMemo(memo);
        if (memo.state == detail::ModulusMemo::kReady) [[likely]]
          return detail::barrettReduce(fullProd(a, b), m, memo.mu);
      } else {
        memo.m = m;
        memo.state = detail::ModulusMemo::kSeenOnce;
      }
      return detail::mulmodWords<4>(a, b, m, mu.bits);
    }
  }
}

}  // namespace uint256
