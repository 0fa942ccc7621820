#pragma once
// Fixed-width unsigned integers of N bits (N a multiple of 64) held as N/64
// 64-bit limbs, least significant limb first. Every bit pattern is a valid
// value; all arithmetic wraps modulo 2^N and nothing is overflow-checked.
//
// UInt256 is the EVM word, balance and quantity type; StUint<512> is the
// intermediate of the modular product. No operation allocates.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

// Loops over a fixed number of limbs are unrolled so that the limbs stay in
// registers (-O2 does not unroll on its own).
#define SVP_UINT_UNROLL _Pragma("GCC unroll 16")
// The small helpers of the hot paths: inlined whatever the caller's size.
#define SVP_UINT_INLINE [[gnu::always_inline]] inline

namespace uint256 {

__extension__ typedef unsigned __int128 uint128;

// a + b + carry; carry (0 or 1) is replaced by the carry out. The processor's
// add-with-carry where available: GCC spills 128-bit temporaries otherwise.
constexpr uint64_t addCarry(uint64_t a, uint64_t b, uint64_t& carry) noexcept {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned long long out;
    carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &out);
    return out;
  }
#endif
  const uint64_t s = a + b;
  const uint64_t r = s + carry;
  carry = static_cast<uint64_t>(s < a) | static_cast<uint64_t>(r < s);
  return r;
}

// a - b - borrow; borrow (0 or 1) is replaced by the borrow out.
constexpr uint64_t subBorrow(uint64_t a, uint64_t b, uint64_t& borrow) noexcept {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned long long out;
    borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &out);
    return out;
  }
#endif
  const uint64_t d = a - b;
  const uint64_t r = d - borrow;
  borrow = static_cast<uint64_t>(a < b) | static_cast<uint64_t>(d < borrow);
  return r;
}

template <size_t N>
struct StUint {
  static_assert(N % 64 == 0 && N >= 128, "StUint needs at least two 64-bit limbs");
  static constexpr size_t numLimbs = N / 64;

  std::array<uint64_t, numLimbs> limbs{};  // least significant first

  constexpr StUint() noexcept = default;
  // Sets limb 0 and clears the rest (the value of a small integer).
  constexpr StUint(uint64_t v) noexcept : limbs{v} {}  // NOLINT: implicit by design

  static constexpr StUint zero() noexcept { return StUint{}; }
  static constexpr StUint one() noexcept { return StUint{1}; }
  // The largest value: every limb 2^64 - 1.
  static constexpr StUint max() noexcept {
    StUint r;
    for (auto& l : r.limbs) l = ~uint64_t{0};
    return r;
  }

  constexpr uint64_t& operator[](size_t i) noexcept { return limbs[i]; }
  constexpr const uint64_t& operator[](size_t i) const noexcept { return limbs[i]; }

  friend constexpr bool operator==(const StUint& a, const StUint& b) noexcept {
    // Straight-line: all limbs are compared, no early exit.
    uint64_t diff = 0;
    SVP_UINT_UNROLL
    for (size_t i = 0; i < numLimbs; ++i) diff |= a.limbs[i] ^ b.limbs[i];
    return diff == 0;
  }
  // Unsigned order: the final borrow of a - b.
  friend constexpr bool operator<(const StUint& a, const StUint& b) noexcept {
    uint64_t borrow = 0;
    SVP_UINT_UNROLL
    for (size_t i = 0; i < numLimbs; ++i) (void)subBorrow(a.limbs[i], b.limbs[i], borrow);
    return borrow != 0;
  }
  friend constexpr bool operator>(const StUint& a, const StUint& b) noexcept { return b < a; }
  friend constexpr bool operator<=(const StUint& a, const StUint& b) noexcept { return !(b < a); }
  friend constexpr bool operator>=(const StUint& a, const StUint& b) noexcept { return !(a < b); }

  friend constexpr StUint operator+(const StUint& a, const StUint& b) noexcept {
    StUint r;
    uint64_t carry = 0;
    SVP_UINT_UNROLL
    for (size_t i = 0; i < numLimbs; ++i) r.limbs[i] = addCarry(a.limbs[i], b.limbs[i], carry);
    return r;
  }
  friend constexpr StUint operator-(const StUint& a, const StUint& b) noexcept {
    StUint r;
    uint64_t borrow = 0;
    SVP_UINT_UNROLL
    for (size_t i = 0; i < numLimbs; ++i) r.limbs[i] = subBorrow(a.limbs[i], b.limbs[i], borrow);
    return r;
  }
  // Two's-complement negation (2^N - a).
  friend constexpr StUint operator-(const StUint& a) noexcept { return StUint{} - a; }

  friend constexpr StUint operator&(const StUint& a, const StUint& b) noexcept {
    StUint r;
    SVP_UINT_UNROLL
    for (size_t i = 0; i < numLimbs; ++i) r.limbs[i] = a.limbs[i] & b.limbs[i];
    return r;
  }
  friend constexpr StUint operator|(const StUint& a, const StUint& b) noexcept {
    StUint r;
    SVP_UINT_UNROLL
    for (size_t i = 0; i < numLimbs; ++i) r.limbs[i] = a.limbs[i] | b.limbs[i];
    return r;
  }
  friend constexpr StUint operator^(const StUint& a, const StUint& b) noexcept {
    StUint r;
    SVP_UINT_UNROLL
    for (size_t i = 0; i < numLimbs; ++i) r.limbs[i] = a.limbs[i] ^ b.limbs[i];
    return r;
  }
  friend constexpr StUint operator~(const StUint& a) noexcept {
    StUint r;
    SVP_UINT_UNROLL
    for (size_t i = 0; i < numLimbs; ++i) r.limbs[i] = ~a.limbs[i];
    return r;
  }

  // Logical shifts; a count of N or more gives 0.
  friend constexpr StUint operator<<(const StUint& a, uint64_t n) noexcept {
    StUint r;
    if (n >= N) return r;
    const size_t words = static_cast<size_t>(n / 64);
    const unsigned bits = static_cast<unsigned>(n % 64);
    for (size_t i = numLimbs; i-- > words;) {
      uint64_t v = a.limbs[i - words] << bits;
      if (bits != 0 && i > words) v |= a.limbs[i - words - 1] >> (64 - bits);
      r.limbs[i] = v;
    }
    return r;
  }
  friend constexpr StUint operator>>(const StUint& a, uint64_t n) noexcept {
    StUint r;
    if (n >= N) return r;
    const size_t words = static_cast<size_t>(n / 64);
    const unsigned bits = static_cast<unsigned>(n % 64);
    SVP_UINT_UNROLL
    for (size_t i = 0; i + words < numLimbs; ++i) {
      uint64_t v = a.limbs[i + words] >> bits;
      if (bits != 0 && i + words + 1 < numLimbs) v |= a.limbs[i + words + 1] << (64 - bits);
      r.limbs[i] = v;
    }
    return r;
  }

  constexpr StUint& operator+=(const StUint& b) noexcept { return *this = *this + b; }
  constexpr StUint& operator-=(const StUint& b) noexcept { return *this = *this - b; }
  constexpr StUint& operator&=(const StUint& b) noexcept { return *this = *this & b; }
  constexpr StUint& operator|=(const StUint& b) noexcept { return *this = *this | b; }
  constexpr StUint& operator^=(const StUint& b) noexcept { return *this = *this ^ b; }
  constexpr StUint& operator<<=(uint64_t n) noexcept { return *this = *this << n; }
  constexpr StUint& operator>>=(uint64_t n) noexcept { return *this = *this >> n; }
};

using UInt256 = StUint<256>;
using UInt512 = StUint<512>;

constexpr UInt256 u256(uint64_t v) noexcept { return UInt256{v}; }

template <size_t N>
constexpr StUint<N> shl(const StUint<N>& a, uint64_t n) noexcept {
  return a << n;
}
template <size_t N>
constexpr StUint<N> shr(const StUint<N>& a, uint64_t n) noexcept {
  return a >> n;
}

// -1, 0 or 1. Equality first; otherwise the borrow of a - b decides.
template <size_t N>
constexpr int cmp(const StUint<N>& a, const StUint<N>& b) noexcept {
  if (a == b) return 0;
  return a < b ? -1 : 1;
}

template <size_t N>
constexpr bool isZero(const StUint<N>& a) noexcept {
  uint64_t any = 0;
  SVP_UINT_UNROLL
  for (uint64_t l : a.limbs) any |= l;
  return any == 0;
}

template <size_t N>
constexpr bool isOdd(const StUint<N>& a) noexcept {
  return (a.limbs[0] & 1) != 0;
}

struct BitsAndWords {
  size_t bits;   // bit length of the value
  size_t words;  // limbs up to and including the highest non-zero one
  constexpr bool operator==(const BitsAndWords&) const = default;
};

// Zero gives (0, 0).
template <size_t N>
constexpr BitsAndWords usedBitsAndWords(const StUint<N>& a) noexcept {
  for (size_t i = StUint<N>::numLimbs; i-- > 0;) {
    if (a.limbs[i] != 0) return {64 * i + static_cast<size_t>(std::bit_width(a.limbs[i])), i + 1};
  }
  return {0, 0};
}

// Number of leading zero bits of the whole value (N for zero).
template <size_t N>
constexpr unsigned countLeadingZeros(const StUint<N>& a) noexcept {
  return static_cast<unsigned>(N - usedBitsAndWords(a).bits);
}

// Width conversions: widening fills the upper limbs with zeros, truncation
// keeps the lower limbs.
template <size_t M, size_t N>
requires(M >= N) constexpr StUint<M> widen(const StUint<N>& a) noexcept {
  StUint<M> r;
  SVP_UINT_UNROLL
  for (size_t i = 0; i < StUint<N>::numLimbs; ++i) r.limbs[i] = a.limbs[i];
  return r;
}

template <class T, size_t N>
constexpr T truncate(const StUint<N>& a) noexcept {
  if constexpr (std::is_same_v<T, uint64_t>) {
    return a.limbs[0];
  } else {
    static_assert(T::numLimbs <= StUint<N>::numLimbs, "truncate narrows only");
    T r;
    SVP_UINT_UNROLL
    for (size_t i = 0; i < T::numLimbs; ++i) r.limbs[i] = a.limbs[i];
    return r;
  }
}

// The EVM's signed word: `impl` read as two's complement; same layout as the
// unsigned value.
template <size_t N>
struct StInt {
  StUint<N> impl;

  friend constexpr bool operator==(const StInt& a, const StInt& b) noexcept = default;
  friend constexpr StInt operator-(const StInt& a) noexcept { return StInt{-a.impl}; }
};

using Int256 = StInt<256>;

template <size_t N>
constexpr bool isNegative(const StInt<N>& a) noexcept {
  return (a.impl.limbs[StUint<N>::numLimbs - 1] >> 63) != 0;
}

// Arithmetic shift right: the sign fills the vacated bits; a count of N or
// more gives 0 or -1.
template <size_t N>
constexpr StInt<N> sar(const StInt<N>& a, uint64_t n) noexcept {
  if (isNegative(a)) return StInt<N>{~(~a.impl >> n)};
  return StInt<N>{a.impl >> n};
}

// 64-bit hash of the limbs taken in order, limb 0 first. Only equal values
// hashing equally is relied upon; the mixing keeps tables well spread.
template <size_t N>
constexpr uint64_t hashOf(const StUint<N>& a) noexcept {
  uint64_t h = 0x243f6a8885a308d3ULL;
  SVP_UINT_UNROLL
  for (uint64_t l : a.limbs) {
    h ^= l;
    h *= 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
  }
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return h;
}

}  // namespace uint256

template <size_t N>
struct std::hash<uint256::StUint<N>> {
  size_t operator()(const uint256::StUint<N>& a) const noexcept { return static_cast<size_t>(uint256::hashOf(a)); }
};
