#pragma once
// The extension tower used by both pairing curves:
//   Fp2  = Fp[i]/(i^2 + 1)
//   Fp6  = Fp2[v]/(v^3 - xi), xi = XI + i
//   Fp12 = Fp6[w]/(w^2 - v)
// C provides: using F (the base field), static constexpr uint64_t XI.

#include <array>

#include "curves/field.hpp"

namespace curves {

template <class F>
struct Fp2 {
  F c0, c1;

  static Fp2 zero() { return {F::zero(), F::zero()}; }
  static Fp2 one() { return {F::one(), F::zero()}; }
  bool isZero() const { return c0.isZero() && c1.isZero(); }
  bool isOne() const { return c0.isOne() && c1.isZero(); }
  bool operator==(const Fp2& o) const { return (int(c0 == o.c0) & int(c1 == o.c1)) != 0; }
  bool operator!=(const Fp2& o) const { return !(*this == o); }

  friend Fp2 operator+(const Fp2& a, const Fp2& b) { return {a.c0 + b.c0, a.c1 + b.c1}; }
  friend Fp2 operator-(const Fp2& a, const Fp2& b) { return {a.c0 - b.c0, a.c1 - b.c1}; }
  Fp2 operator-() const { return {-c0, -c1}; }
  Fp2 dbl() const { return {c0.dbl(), c1.dbl()}; }
  friend Fp2 operator*(const Fp2& a, const Fp2& b) {
    F t0 = a.c0 * b.c0;
    F t1 = a.c1 * b.c1;
    return {t0 - t1, (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
  }
  Fp2 operator*(const F& s) const { return {c0 * s, c1 * s}; }
  Fp2& operator+=(const Fp2& o) { return *this = *this + o; }
  Fp2& operator-=(const Fp2& o) { return *this = *this - o; }
  Fp2& operator*=(const Fp2& o) { return *this = *this * o; }
  Fp2 sqr() const {
    F t = c0 * c1;
    return {(c0 + c1) * (c0 - c1), t + t};
  }
  Fp2 conj() const { return {c0, -c1}; }
  Fp2 inv() const {
    F t = (c0.sqr() + c1.sqr()).inv();
    return {c0 * t, -(c1 * t)};
  }
  // Multiplies by the small integer k.
  Fp2 mulSmall(uint64_t k) const {
    Fp2 r = zero(), acc = *this;
    for (; k; k >>= 1) {  // k is a public constant
      if (k & 1) r += acc;
      acc = acc.dbl();
    }
    return r;
  }
  template <size_t M>
  Fp2 pow(const Limbs<M>& e) const {
    Fp2 table[16];
    table[0] = one();
    for (int i = 1; i < 16; ++i) table[i] = table[i - 1] * *this;
    Fp2 r = one();
    size_t bits = (big::bitLength(e) + 3) / 4 * 4;
    for (size_t i = bits; i >= 4; i -= 4) {
      r = r.sqr().sqr().sqr().sqr();
      unsigned w = static_cast<unsigned>((e[(i - 4) / 64] >> ((i - 4) % 64)) & 15);
      if (w) r *= table[w];
    }
    return r;
  }
  // sgn0 of hash-to-curve for m = 2.
  bool sgn0() const {
    bool s0 = c0.sgn0();
    bool z0 = c0.isZero();
    bool s1 = c1.sgn0();
    return (int(s0) | (int(z0) & int(s1))) != 0;
  }
  // Greater in the ordering of compressed encodings: c1 first, then c0.
  bool isLexLargest() const { return c1.isZero() ? c0.isLexLargest() : c1.isLexLargest(); }
  bool isSquare() const { return (c0.sqr() + c1.sqr()).isSquare(); }
  // Square root for p = 3 mod 4 through the norm: with s = sqrt(a0^2 + a1^2),
  // x0^2 = (a0 + s)/2 (or (a0 - s)/2) and x1 = a1 / (2 x0). For t = x0^2 a
  // square, u = t^((p-3)/4) gives both x0 = u t and 1/x0 = u. False when a
  // is not a square.
  bool sqrt(Fp2& out) const {
    static const Limbs<F::N> e34 = big::divSmall(big::subSmall(F::MOD, 3), 4);
    static const F half = F::fromU64(2).inv();
    if (c1.isZero()) {  // a real value: its own root, or i times the root of -a0
      F r0;
      if (c0.sqrt(r0)) {
        out = {r0, F::zero()};
        return true;
      }
      if (!(-c0).sqrt(r0)) return false;  // not reached: c0 or -c0 is a square
      out = {F::zero(), r0};
      return true;
    }
    F s;
    if (!(c0.sqr() + c1.sqr()).sqrt(s)) return false;
    // (a0 + s)/2 * (a0 - s)/2 = -a1^2/4 is a non-square, so exactly one is a square
    F t = (c0 + s) * half;
    F u = t.pow(e34);
    if (!(u.sqr() * t).isOne()) {
      t = (c0 - s) * half;
      u = t.pow(e34);
    }
    Fp2 r{u * t, c1 * u * half};
    out = r;
    return r.sqr() == *this;
  }
  static Fp2 select(bool flag, const Fp2& a, const Fp2& b) {
    return {F::select(flag, a.c0, b.c0), F::select(flag, a.c1, b.c1)};
  }
};

template <class C>
struct Fp6 {
  using F2 = Fp2<typename C::F>;
  F2 c0, c1, c2;

  static F2 mulXi(const F2& a) {
    // (XI + i)(a0 + a1 i) = (XI a0 - a1) + (a0 + XI a1) i
    if constexpr (C::XI == 1) return {a.c0 - a.c1, a.c0 + a.c1};
    else {
      F2 k = a.mulSmall(C::XI);
      return {k.c0 - a.c1, a.c0 + k.c1};
    }
  }

  static Fp6 zero() { return {F2::zero(), F2::zero(), F2::zero()}; }
  static Fp6 one() { return {F2::one(), F2::zero(), F2::zero()}; }
  bool isZero() const { return c0.isZero() && c1.isZero() && c2.isZero(); }
  bool operator==(const Fp6& o) const { return (int(c0 == o.c0) & int(c1 == o.c1) & int(c2 == o.c2)) != 0; }

  friend Fp6 operator+(const Fp6& a, const Fp6& b) { return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2}; }
  friend Fp6 operator-(const Fp6& a, const Fp6& b) { return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2}; }
  Fp6 operator-() const { return {-c0, -c1, -c2}; }
  friend Fp6 operator*(const Fp6& a, const Fp6& b) {
    F2 t0 = a.c0 * b.c0, t1 = a.c1 * b.c1, t2 = a.c2 * b.c2;
    F2 r0 = t0 + mulXi((a.c1 + a.c2) * (b.c1 + b.c2) - t1 - t2);
    F2 r1 = (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1 + mulXi(t2);
    F2 r2 = (a.c0 + a.c2) * (b.c0 + b.c2) - t0 - t2 + t1;
    return {r0, r1, r2};
  }
  Fp6 sqr() const {
    // Chung-Hasan SQR2
    F2 s0 = c0.sqr();
    F2 ab = c0 * c1;
    F2 s1 = ab.dbl();
    F2 s2 = (c0 - c1 + c2).sqr();
    F2 bc = c1 * c2;
    F2 s3 = bc.dbl();
    F2 s4 = c2.sqr();
    return {s0 + mulXi(s3), s1 + mulXi(s4), s1 + s2 + s3 - s0 - s4};
  }
  // Multiplication by v.
  Fp6 mulV() const { return {mulXi(c2), c0, c1}; }
  Fp6 operator*(const F2& s) const { return {c0 * s, c1 * s, c2 * s}; }
  // Multiplication by b0 + b1 v.
  Fp6 mul01(const F2& b0, const F2& b1) const {
    F2 t0 = c0 * b0, t1 = c1 * b1;
    F2 r0 = t0 + mulXi((c1 + c2) * b1 - t1);
    F2 r1 = (c0 + c1) * (b0 + b1) - t0 - t1;
    F2 r2 = c2 * b0 + t1;
    return {r0, r1, r2};
  }
  // Multiplication by b1 v.
  Fp6 mul1(const F2& b1) const { return {mulXi(c2 * b1), c0 * b1, c1 * b1}; }
  Fp6 inv() const {
    F2 t0 = c0.sqr() - mulXi(c1 * c2);
    F2 t1 = mulXi(c2.sqr()) - c0 * c1;
    F2 t2 = c1.sqr() - c0 * c2;
    F2 d = (c0 * t0 + mulXi(c2 * t1 + c1 * t2)).inv();
    return {t0 * d, t1 * d, t2 * d};
  }
};

template <class C>
struct Fp12 {
  using F = typename C::F;
  using F2 = Fp2<F>;
  using F6 = Fp6<C>;
  F6 c0, c1;

  static Fp12 one() { return {F6::one(), F6::zero()}; }
  bool isOne() const { return c0 == F6::one() && c1.isZero(); }
  bool operator==(const Fp12& o) const { return (int(c0 == o.c0) & int(c1 == o.c1)) != 0; }

  friend Fp12 operator*(const Fp12& a, const Fp12& b) {
    F6 t0 = a.c0 * b.c0, t1 = a.c1 * b.c1;
    return {t0 + t1.mulV(), (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
  }
  Fp12& operator*=(const Fp12& o) { return *this = *this * o; }
  Fp12 sqr() const {
    F6 t = c0 * c1;
    F6 r0 = (c0 + c1) * (c0 + c1.mulV()) - t - t.mulV();
    return {r0, t + t};
  }
  Fp12 conj() const { return {c0, -c1}; }
  Fp12 inv() const {
    F6 t = (c0.sqr() - c1.sqr().mulV()).inv();
    return {c0 * t, -(c1 * t)};
  }
  // Multiplication by a line with coefficients at w^0, w^1, w^3 (slots c0.c0, c1.c0, c1.c1).
  Fp12 mul014(const F2& a0, const F2& a1, const F2& a4) const {
    // line = (a0 + a1 v) + w (a4 v)   [M-type twist placement]
    F6 t0 = c0.mul01(a0, a1);
    F6 t1 = c1.mul1(a4);
    F6 r1 = (c0 + c1).mul01(a0, a1 + a4) - t0 - t1;
    return {t0 + t1.mulV(), r1};
  }
  // Multiplication by a line a0 + w (a3 + a4 v)   [D-type twist placement]
  Fp12 mul034(const F2& a0, const F2& a3, const F2& a4) const {
    F6 t0 = c0 * a0;
    F6 t1 = c1.mul01(a3, a4);
    F6 r1 = (c0 + c1).mul01(a0 + a3, a4) - t0 - t1;
    return {t0 + t1.mulV(), r1};
  }

  // gamma[k] = xi^(k (p-1)/6): w^p = w * gamma[1].
  static const std::array<F2, 6>& frobCoeffs() {
    static const std::array<F2, 6> g = [] {
      std::array<F2, 6> r;
      F2 xi = F6::mulXi(F2::one());
      F2 base = xi.pow(big::divSmall(big::subSmall(F::MOD, 1), 6));
      r[0] = F2::one();
      for (int k = 1; k < 6; ++k) r[k] = r[k - 1] * base;
      return r;
    }();
    return g;
  }
  Fp12 frobenius() const {
    const auto& g = frobCoeffs();
    // basis: c0.c0=w^0, c1.c0=w^1, c0.c1=w^2, c1.c1=w^3, c0.c2=w^4, c1.c2=w^5
    return {{c0.c0.conj(), c0.c1.conj() * g[2], c0.c2.conj() * g[4]},
            {c1.c0.conj() * g[1], c1.c1.conj() * g[3], c1.c2.conj() * g[5]}};
  }

  // Granger-Scott squaring, valid in the cyclotomic subgroup only.
  Fp12 cyclotomicSqr() const {
    F2 t0 = c1.c1.sqr(), t1 = c0.c0.sqr();
    F2 t6 = (c1.c1 + c0.c0).sqr() - t0 - t1;
    F2 t2 = c0.c2.sqr(), t3 = c1.c0.sqr();
    F2 t7 = (c0.c2 + c1.c0).sqr() - t2 - t3;
    F2 t4 = c1.c2.sqr(), t5 = c0.c1.sqr();
    F2 t8 = F6::mulXi((c1.c2 + c0.c1).sqr() - t4 - t5);
    t0 = F6::mulXi(t0) + t1;
    t2 = F6::mulXi(t2) + t3;
    t4 = F6::mulXi(t4) + t5;
    Fp12 r;
    r.c0.c0 = (t0 - c0.c0).dbl() + t0;
    r.c0.c1 = (t2 - c0.c1).dbl() + t2;
    r.c0.c2 = (t4 - c0.c2).dbl() + t4;
    r.c1.c0 = (t8 + c1.c0).dbl() + t8;
    r.c1.c1 = (t6 + c1.c1).dbl() + t6;
    r.c1.c2 = (t7 + c1.c2).dbl() + t7;
    return r;
  }

  template <size_t M>
  Fp12 cyclotomicPow(const Limbs<M>& e) const {
    Fp12 r = one();
    for (size_t i = big::bitLength(e); i-- > 0;) {
      r = r.cyclotomicSqr();
      if (big::bit(e, i)) r *= *this;
    }
    return r;
  }
};

}  // namespace curves
