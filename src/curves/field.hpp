/*
 * Supplies the limb arithmetic in big and, on top of it, the field type Fp that the curve code is
 * built from. The big functions are constexpr and turn a modulus into the constants that Fp needs
 * for multiplication, inversion and square roots. Values enter through fromLimbs, which converts
 * to Montgomery form, and leave through toLimbs, which converts back; bytes, parity and size
 * comparisons all go through the latter. Sums and products end in reduceOnce, and differences add
 * p back after a borrow, so each result is below p and equality can compare limbs directly.
 */
#pragma once
// Prime fields in Montgomery form on N 64-bit limbs. Every operation on field
// elements is branch-free (carries and conditional subtractions are masks);
// exponents are public constants, so pow may branch on their bits.
// The Montgomery constants are derived at compile time from the modulus.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>

#include "curves/mont_adx.hpp"
#include "utils/hexdigits.hpp"
#endif

namespace curves {

// True when the processor has MULX and ADCX/ADOX (checked once).
inline bool haveAdx() {
#if defined(__x86_64__)
  // Leaf 7 has to be queried with subleaf 0; when the processor lacks that leaf the call returns 0
  // and the portable multiplication is used.
  static const bool v = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ((b >> 8) & 1) && ((b >> 19) & 1);  // BMI2, ADX
  }();
  return v;
#else
  return false;
#endif
}

using u128 = unsigned __int128;

template <size_t N>
using Limbs = std::array<uint64_t, N>;  // little-endian limbs

namespace big {

constexpr int hexDigit(char c) { return utils::hexDigitValue(c); }

// Hex text (optional 0x) to limbs; used only on constants.
template <size_t N>
constexpr Limbs<N> fromHex(std::string_view s) {
  // At most 16 * N digits may follow the prefix, since each digit takes 4 bits and r[bit / 64] is
  // not range-checked.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  Limbs<N> r{};
  size_t bit = 0;
  for (size_t k = s.size(); k-- > 0;) {
    uint64_t d = static_cast<uint64_t>(hexDigit(s[k]));
    r[bit / 64] |= d << (bit % 64);
    bit += 4;
  }
  return r;
}

template <size_t N>
constexpr bool geq(const Limbs<N>& a, const Limbs<N>& b) {
  for (size_t i = N; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

// Returns the carry out of the top limb. Passing the same object twice is fine, because both limbs
// are read before a[i] is written; powerOfTwoMod doubles that way.
template <size_t N>
constexpr uint64_t addTo(Limbs<N>& a, const Limbs<N>& b) {
  uint64_t c = 0;
  for (size_t i = 0; i < N; ++i) {
    u128 s = static_cast<u128>(a[i]) + b[i] + c;
    a[i] = static_cast<uint64_t>(s);
    c = static_cast<uint64_t>(s >> 64);
  }
  return c;
}

template <size_t N>
constexpr uint64_t subFrom(Limbs<N>& a, const Limbs<N>& b) {
  uint64_t br = 0;
  for (size_t i = 0; i < N; ++i) {
    u128 d = static_cast<u128>(a[i]) - b[i] - br;
    a[i] = static_cast<uint64_t>(d);
    // A negative difference wraps in 128 bits and sets all the upper bits, so bit 64 is the
    // borrow.
    br = static_cast<uint64_t>(d >> 64) & 1;
  }
  return br;
}

template <size_t N>
constexpr Limbs<N> subSmall(Limbs<N> a, uint64_t v) {
  Limbs<N> b{};
  b[0] = v;
  subFrom(a, b);
  return a;
}

template <size_t N>
constexpr Limbs<N> addSmall(Limbs<N> a, uint64_t v) {
  Limbs<N> b{};
  b[0] = v;
  addTo(a, b);
  return a;
}

// Schoolbook division from the top limb down. The remainder stays below v, so each partial
// quotient fits 64 bits; v must not be zero.
template <size_t N>
constexpr Limbs<N> divSmall(const Limbs<N>& a, uint64_t v) {
  Limbs<N> q{};
  u128 rem = 0;
  for (size_t i = N; i-- > 0;) {
    u128 cur = (rem << 64) | a[i];
    q[i] = static_cast<uint64_t>(cur / v);
    rem = cur % v;
  }
  return q;
}

template <size_t N>
constexpr size_t bitLength(const Limbs<N>& a) {
  for (size_t i = N; i-- > 0;) {
    // The zero test above is needed as well as useful: __builtin_clzll is undefined for 0.
    if (a[i] != 0) return i * 64 + 64 - static_cast<size_t>(__builtin_clzll(a[i]));
  }
  return 0;
}

template <size_t N>
constexpr bool bit(const Limbs<N>& a, size_t i) {
  return (a[i / 64] >> (i % 64)) & 1;
}

template <size_t N>
constexpr bool isZero(const Limbs<N>& a) {
  uint64_t acc = 0;
  for (auto v : a) acc |= v;
  return acc == 0;
}

// 2^(64N) mod p, then R^2 mod p, by doubling (compile time only).
template <size_t N>
constexpr Limbs<N> powerOfTwoMod(const Limbs<N>& p, size_t bits) {
  Limbs<N> r{};
  r[0] = 1;
  for (size_t k = 0; k < bits; ++k) {
    // r is below p, so 2r is below 2p and one subtraction is enough. When the doubling carries
    // out, the borrow of the subtraction cancels that lost bit.
    uint64_t c = addTo(r, r);
    if (c || geq(r, p)) subFrom(r, p);
  }
  return r;
}

// Needs an odd p0. Then inv = 1 is correct modulo 2, and the correct bits go 1, 2, 4, up to 64
// after six rounds; the seventh leaves the value as it is. The last line negates it.
constexpr uint64_t negInverse64(uint64_t p0) {
  uint64_t inv = 1;
  for (int i = 0; i < 7; ++i) inv *= 2 - p0 * inv;  // Newton: doubles correct bits
  return ~inv + 1;
}

}  // namespace big

// P provides: static constexpr size_t N; static constexpr Limbs<N> modulus.
template <class P>
struct Fp {
  static constexpr size_t N = P::N;
  // Rounded up to whole bytes: the 254-bit BN254 modulus gives (254 + 7) / 8 = 32.
  static constexpr size_t BYTES = (big::bitLength(P::modulus) + 7) / 8;
  static constexpr Limbs<N> MOD = P::modulus;
  static constexpr uint64_t INV = big::negInverse64(MOD[0]);
  // R1 is 2^(64N) mod p, the Montgomery form of one; R2 is its square, the factor that brings a
  // plain value into Montgomery form.
  static constexpr Limbs<N> R1 = big::powerOfTwoMod(MOD, 64 * N);
  static constexpr Limbs<N> R2 = big::powerOfTwoMod(MOD, 128 * N);
  // The modulus followed by -p^-1 mod 2^64, as the assembly kernels read them.
  static constexpr Limbs<N + 1> MOD_INV = [] {
    Limbs<N + 1> r{};
    for (size_t i = 0; i < N; ++i) r[i] = P::modulus[i];
    r[N] = big::negInverse64(P::modulus[0]);
    return r;
  }();
  static constexpr Limbs<N> P_MINUS_2 = big::subSmall(MOD, 2);
  static constexpr Limbs<N> P_MINUS_1_HALF = big::divSmall(big::subSmall(MOD, 1), 2);
  static constexpr Limbs<N> P_PLUS_1_QUARTER = big::divSmall(big::addSmall(MOD, 1), 4);
  // This also makes (p + 1) / 4 exact. With p = 7 the exponent is 2: the root of 2 comes out as
  // 2^2 = 4, and 4^2 = 16 = 2 mod 7.
  static_assert(MOD[0] % 4 == 3, "square roots assume p = 3 mod 4");

  Limbs<N> l{};  // Montgomery form, always fully reduced

  static constexpr Fp zero() { return Fp{}; }
  static constexpr Fp one() {
    Fp r;
    r.l = R1;
    return r;
  }

  // From canonical limbs (must be below p).
  static Fp fromLimbs(const Limbs<N>& v) {
    Fp a;
    a.l = v;
    Fp r2;
    r2.l = R2;
    // The product divides by R = 2^(64N), so v * R^2 / R leaves v * R.
    return a * r2;
  }
  static Fp fromU64(uint64_t v) {
    Limbs<N> t{};
    t[0] = v;
    return fromLimbs(t);
  }
  static Fp fromHex(std::string_view s) { return fromLimbs(big::fromHex<N>(s)); }

  Limbs<N> toLimbs() const {
    // u holds a raw 1, not one(): multiplying by it divides by R and so removes the Montgomery
    // factor.
    Fp u{};
    u.l[0] = 1;
    return (*this * u).l;
  }

  // Big-endian bytes (any length); false when the value is >= p.
  static bool fromBytes(std::span<const uint8_t> in, Fp& out) {
    Limbs<N> v{};
    for (size_t i = 0; i < in.size(); ++i) {
      size_t pos = in.size() - 1 - i;  // byte index from the least significant end
      // Input longer than the limbs is accepted as long as the excess leading bytes are zero.
      if (pos / 8 >= N) {
        if (in[i] != 0) return false;
        continue;
      }
      v[pos / 8] |= static_cast<uint64_t>(in[i]) << (8 * (pos % 8));
    }
    // Checked before conversion, as fromLimbs would silently reduce the value. On failure out
    // keeps its old contents.
    if (big::geq(v, MOD)) return false;
    out = fromLimbs(v);
    return true;
  }
  void toBytes(std::span<uint8_t> out) const {
    Limbs<N> v = toLimbs();
    for (size_t i = 0; i < out.size(); ++i) {
      size_t pos = out.size() - 1 - i;
      // A longer buffer is padded with leading zeros; one shorter than BYTES would lose the high
      // bytes.
      out[i] = pos / 8 < N ? static_cast<uint8_t>(v[pos / 8] >> (8 * (pos % 8))) : 0;
    }
  }

  bool isZero() const { return big::isZero(l); }
  bool isOne() const { return *this == one(); }
  bool operator==(const Fp& o) const {
    uint64_t acc = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) acc |= l[i] ^ o.l[i];
    return acc == 0;
  }
  bool operator!=(const Fp& o) const { return !(*this == o); }

  // Parity of the canonical value (sgn0 of hash-to-curve).
  bool sgn0() const { return toLimbs()[0] & 1; }
  // Canonical value > (p-1)/2 (the "larger" square root).
  bool isLexLargest() const {
    Limbs<N> v = toLimbs();
    return !big::geq(P_MINUS_1_HALF, v);
  }

  [[gnu::always_inline]] friend Fp operator+(const Fp& a, const Fp& b) {
    Fp r;
    unsigned char c = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) c = addCarry(c, a.l[i], b.l[i], r.l[i]);
    // Both operands are below p, so the sum is below 2p; the carry is passed on because the sum
    // may not fit N limbs.
    r.reduceOnce(c);
    return r;
  }
  [[gnu::always_inline]] friend Fp operator-(const Fp& a, const Fp& b) {
    Fp r;
    unsigned char br = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) br = subBorrow(br, a.l[i], b.l[i], r.l[i]);
    // After a borrow the limbs hold a - b + 2^(64N). Adding p under the mask wraps past the top,
    // and the dropped carry removes that excess. Without a borrow zero is added, so 0 - 0 stays 0
    // and never becomes p.
    uint64_t mask = 0 - static_cast<uint64_t>(br);
    unsigned char c = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) c = addCarry(c, r.l[i], MOD[i] & mask, r.l[i]);
    return r;
  }
  Fp operator-() const { return zero() - *this; }
  Fp dbl() const { return *this + *this; }

  friend Fp operator*(const Fp& a, const Fp& b) {
#if defined(__x86_64__)
    if constexpr (N == 4 || N == 6) {
      if (haveAdx()) [[likely]] {
        Fp r;
        if constexpr (N == 4) adx::mulAdx4(r.l.data(), a.l.data(), b.l.data(), MOD_INV.data());
        else adx::mulAdx6(r.l.data(), a.l.data(), b.l.data(), MOD_INV.data());
        // No carry is passed, so the kernel's result has to be below 2p and fit in N limbs.
        r.reduceOnce(0);
        return r;
      }
    }
#endif
    return mulPortable(a, b);
  }
  // Coarsely integrated operand scanning with 128-bit products.
  static Fp mulPortable(const Fp& a, const Fp& b) {
    // Two spare limbs: t[N] and t[N + 1] take the overflow of adding one row a * b[i] before the
    // reduction step shifts everything down a limb.
    uint64_t t[N + 2] = {};
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) {
      uint64_t c = 0;
#pragma GCC unroll 16
      for (size_t j = 0; j < N; ++j) {
        u128 s = static_cast<u128>(a.l[j]) * b.l[i] + t[j] + c;
        t[j] = static_cast<uint64_t>(s);
        c = static_cast<uint64_t>(s >> 64);
      }
      u128 s = static_cast<u128>(t[N]) + c;
      t[N] = static_cast<uint64_t>(s);
      t[N + 1] = static_cast<uint64_t>(s >> 64);
      // INV is -p^-1 mod 2^64, so adding m * p makes the lowest limb zero. That limb is dropped
      // and the rest stored one place lower, a division by 2^64; N rounds divide by R.
      uint64_t m = t[0] * INV;
      s = static_cast<u128>(m) * MOD[0] + t[0];
      c = static_cast<uint64_t>(s >> 64);
#pragma GCC unroll 16
      for (size_t j = 1; j < N; ++j) {
        s = static_cast<u128>(m) * MOD[j] + t[j] + c;
        t[j - 1] = static_cast<uint64_t>(s);
        c = static_cast<uint64_t>(s >> 64);
      }
      s = static_cast<u128>(t[N]) + c;
      t[N - 1] = static_cast<uint64_t>(s);
      t[N] = t[N + 1] + static_cast<uint64_t>(s >> 64);
    }
    Fp r;
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) r.l[i] = t[i];
    r.reduceOnce(t[N]);
    return r;
  }
  Fp& operator+=(const Fp& o) { return *this = *this + o; }
  Fp& operator-=(const Fp& o) { return *this = *this - o; }
  Fp& operator*=(const Fp& o) { return *this = *this * o; }
  Fp sqr() const { return *this * *this; }

  // Fixed 4-bit window; the exponent is public.
  template <size_t M>
  Fp pow(const Limbs<M>& e) const {
    Fp table[16];
    table[0] = one();
    for (int i = 1; i < 16; ++i) table[i] = table[i - 1] * *this;
    Fp r = one();
    // Rounded up to a multiple of 4, so a window never straddles two limbs. Exponent 0x1a3 has 9
    // bits, is treated as 12, and is read as the digits 1, 10, 3. A zero exponent skips the loop
    // and yields one.
    size_t bits = (big::bitLength(e) + 3) / 4 * 4;
    for (size_t i = bits; i >= 4; i -= 4) {
      r = r.sqr().sqr().sqr().sqr();
      unsigned w = static_cast<unsigned>((e[(i - 4) / 64] >> ((i - 4) % 64)) & 15);
      if (w) r *= table[w];
    }
    return r;
  }
  // Fermat: a^(p-2) * a = a^(p-1) = 1 for nonzero a.
  Fp inv() const { return pow(P_MINUS_2); }  // 0 maps to 0
  bool isSquare() const {
    // Euler's criterion: the power is 1 for a nonzero square and p - 1 for a non-square; zero
    // counts as a square here.
    Fp e = pow(P_MINUS_1_HALF);
    return e.isZero() || e.isOne();
  }
  // A square root when one exists.
  bool sqrt(Fp& out) const {
    // For a non-square the candidate squares to the negated input, so only the comparison below
    // tells the cases apart. out is overwritten either way and means nothing when false is
    // returned.
    Fp s = pow(P_PLUS_1_QUARTER);
    out = s;
    return s.sqr() == *this;
  }

  // Constant-time select: returns b when flag, else a.
  static Fp select(bool flag, const Fp& a, const Fp& b) {
    uint64_t mask = 0 - static_cast<uint64_t>(flag);
    Fp r;
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) r.l[i] = (a.l[i] & ~mask) | (b.l[i] & mask);
    return r;
  }

 private:
  // Subtracts p once when the value (with carry) is >= p.
  [[gnu::always_inline]] void reduceOnce(uint64_t carry) {
    // The value must be below 2p. A carry forces the subtraction even if it borrowed: with one
    // 4-bit limb and p = 13, 9 + 12 = 21 is stored as 5 with carry 1, and 5 - 13 wraps to 8, which
    // is 21 - 13.
    Limbs<N> d;
    unsigned char br = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) br = subBorrow(br, l[i], MOD[i], d[i]);
    // keep the subtraction when it did not borrow, or the sum overflowed
    uint64_t useD = (static_cast<uint64_t>(br) ^ 1) | carry;
    uint64_t mask = 0 - useD;
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) l[i] = (d[i] & mask) | (l[i] & ~mask);
  }
  [[gnu::always_inline]] static unsigned char addCarry(unsigned char c, uint64_t a, uint64_t b, uint64_t& out) {
#if defined(__x86_64__)
    // The intrinsic writes through an unsigned long long pointer, which uint64_t need not match,
    // hence the temporary. Inputs are taken by value, so out may be the same limb as a.
    unsigned long long o;
    c = _addcarry_u64(c, a, b, &o);
    out = o;
    return c;
#else
    u128 s = static_cast<u128>(a) + b + c;
    out = static_cast<uint64_t>(s);
    return static_cast<unsigned char>(s >> 64);
#endif
  }
  [[gnu::always_inline]] static unsigned char subBorrow(unsigned char br, uint64_t a, uint64_t b, uint64_t& out) {
#if defined(__x86_64__)
    unsigned long long o;
    br = _subborrow_u64(br, a, b, &o);
    out = o;
    return br;
#else
    u128 d = static_cast<u128>(a) - b - br;
    out = static_cast<uint64_t>(d);
    return static_cast<unsigned char>((d >> 64) & 1);
#endif
  }
};

}  // namespace curves
