#pragma once
// Products: the truncated product (the `*` of StUint), the full double-width
// product, and exponentiation by squaring.

#include <cstddef>
#include <cstdint>

#include "uint256/uintops.hpp"

namespace uint256 {

// (a * b) mod 2^N. Only the partial products that land in the low N bits are
// formed; for i + j = limbs - 1 only their low halves.
template <size_t N>
constexpr StUint<N> prod(const StUint<N>& a, const StUint<N>& b) noexcept {
  constexpr size_t L = StUint<N>::numLimbs;
  StUint<N> r;
  SVP_UINT_UNROLL
  for (size_t j = 0; j < L; ++j) {
    uint64_t carry = 0;
    SVP_UINT_UNROLL
    for (size_t i = 0; i + j < L - 1; ++i) {
      const uint128 p = uint128{a.limbs[i]} * b.limbs[j] + r.limbs[i + j] + carry;
      r.limbs[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    r.limbs[L - 1] += a.limbs[L - 1 - j] * b.limbs[j] + carry;
  }
  return r;
}

template <size_t N>
constexpr StUint<N> operator*(const StUint<N>& a, const StUint<N>& b) noexcept {
  return prod(a, b);
}
template <size_t N>
constexpr StUint<N> operator*(const StUint<N>& a, uint64_t b) noexcept {
  return prod(a, StUint<N>{b});
}
template <size_t N>
constexpr StUint<N> operator*(uint64_t a, const StUint<N>& b) noexcept {
  return prod(StUint<N>{a}, b);
}
template <size_t N>
constexpr StUint<N>& operator*=(StUint<N>& a, const StUint<N>& b) noexcept {
  return a = prod(a, b);
}

// The exact 2N-bit product, all partial products.
template <size_t N>
constexpr StUint<2 * N> fullProd(const StUint<N>& a, const StUint<N>& b) noexcept {
  constexpr size_t L = StUint<N>::numLimbs;
  StUint<2 * N> r;
  SVP_UINT_UNROLL
  for (size_t j = 0; j < L; ++j) {
    uint64_t carry = 0;
    SVP_UINT_UNROLL
    for (size_t i = 0; i < L; ++i) {
      const uint128 p = uint128{a.limbs[i]} * b.limbs[j] + r.limbs[i + j] + carry;
      r.limbs[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    r.limbs[j + L] = carry;
  }
  return r;
}

// a^e mod 2^N; anything to the power 0 is 1. Multiplies from the lowest
// exponent bit up.
template <size_t N>
constexpr StUint<N> pow(StUint<N> a, StUint<N> e) noexcept {
  StUint<N> result = StUint<N>::one();
  while (!isZero(e)) {
    if (isOdd(e)) result = prod(result, a);
    e >>= 1;
    if (!isZero(e)) a = prod(a, a);
  }
  return result;
}

// The same for a 64-bit exponent: the squarings stop at its highest bit and
// the multiplication of 1 by the first power is left out.
template <size_t N>
constexpr StUint<N> pow(const StUint<N>& a, uint64_t e) noexcept {
  if (e == 0) return StUint<N>::one();
  StUint<N> power = a;
  for (; (e & 1) == 0; e >>= 1) power = prod(power, power);
  StUint<N> result = power;
  for (e >>= 1; e != 0; e >>= 1) {
    power = prod(power, power);
    if ((e & 1) != 0) result = prod(result, power);
  }
  return result;
}

}  // namespace uint256
