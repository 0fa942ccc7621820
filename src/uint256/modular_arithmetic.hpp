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
    default: return detail::mulmodWords<4>(a, b, m, mu.bits);
  }
}

}  // namespace uint256
