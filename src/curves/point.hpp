/*
 * Implements the group law so that sums and scalar multiples run without field inversions. Points
 * enter through Jacobian::from, accumulate in Jacobian form and return through toAffine, which
 * pays the single inversion. Infinity is a flag in one form and z == 0 in the other, and the
 * operations test for it before using their general formulas.
 */
#pragma once
// Short Weierstrass points y^2 = x^3 + b (a = 0) over a field F, in affine and
// Jacobian form. The points handled here are public (keys, signatures,
// precompile inputs), so the group law may branch on them.
// C provides: using F; static const F& b().

#include <cstdint>

#include "curves/field.hpp"

namespace curves {

template <class F>
struct Affine {
  F x{}, y{};
  // True by default, so a default-constructed point is infinity and not (0, 0).
  bool inf = true;

  static Affine infinity() { return Affine{}; }
  bool operator==(const Affine& o) const {
    if (inf || o.inf) return inf == o.inf;
    return x == o.x && y == o.y;
  }
  Affine neg() const { return inf ? *this : Affine{x, -y, false}; }
};

// A triple stands for the affine point (x/z^2, y/z^3). Many triples name one point, so compare
// with operator== and not field by field.
template <class C>
struct Jacobian {
  using F = typename C::F;
  F x, y, z;  // z == 0 is the point at infinity

  static Jacobian infinity() { return {F::one(), F::one(), F::zero()}; }
  static Jacobian from(const Affine<F>& a) { return a.inf ? infinity() : Jacobian{a.x, a.y, F::one()}; }
  bool isInfinity() const { return z.isZero(); }

  static bool onCurve(const Affine<F>& a) { return a.inf || a.y.sqr() == a.x.sqr() * a.x + C::b(); }
  bool onCurve() const {
    if (isInfinity()) return true;
    F z2 = z.sqr();
    // Putting x/z^2 and y/z^3 into the curve equation and multiplying by z^6 leaves b * z^6 as the
    // last term.
    F z6 = z2.sqr() * z2;
    return y.sqr() == x.sqr() * x + C::b() * z6;
  }

  Affine<F> toAffine() const {
    // Must come first: a zero z has no inverse.
    if (isInfinity()) return Affine<F>::infinity();
    F zi = z.inv();
    F zi2 = zi.sqr();
    return {x * zi2, y * zi2 * zi, false};
  }

  Jacobian neg() const { return {x, -y, z}; }

  bool operator==(const Jacobian& o) const {
    if (isInfinity() || o.isInfinity()) return isInfinity() == o.isInfinity();
    // These locals hold the squares of the two z values; cross-multiplying by them avoids
    // inversions.
    F z1 = z.sqr(), z2 = o.z.sqr();
    return x * z2 == o.x * z1 && y * z2 * o.z == o.y * z1 * z;
  }

  Jacobian dbl() const {
    if (isInfinity()) return *this;
    F a = x.sqr(), b = y.sqr(), c = b.sqr();
    F d = ((x + b).sqr() - a - c).dbl();
    // The slope numerator 3x^2 has no a * z^4 term, so this doubling holds only for curves with a
    // = 0.
    F e = a.dbl() + a;
    F f = e.sqr();
    F x3 = f - d.dbl();
    F c8 = c.dbl().dbl().dbl();
    F y3 = e * (d - x3) - c8;
    F z3 = (y * z).dbl();
    return {x3, y3, z3};
  }

  friend Jacobian operator+(const Jacobian& p, const Jacobian& q) {
    if (p.isInfinity()) return q;
    if (q.isInfinity()) return p;
    F z1z1 = p.z.sqr(), z2z2 = q.z.sqr();
    F u1 = p.x * z2z2, u2 = q.x * z1z1;
    F s1 = p.y * q.z * z2z2, s2 = q.y * p.z * z1z1;
    F h = u2 - u1;
    F r = (s2 - s1).dbl();
    // Equal x means the same point or its negative. The general formula would give z3 = 0 for
    // both, so equal points must go to dbl.
    if (h.isZero()) {
      if (r.isZero()) return p.dbl();
      return infinity();
    }
    F i = h.dbl().sqr();
    F j = h * i;
    F v = u1 * i;
    F x3 = r.sqr() - j - v.dbl();
    F y3 = r * (v - x3) - (s1 * j).dbl();
    F z3 = ((p.z + q.z).sqr() - z1z1 - z2z2) * h;
    return {x3, y3, z3};
  }

  // Mixed addition with an affine point.
  Jacobian addAffine(const Affine<F>& q) const {
    if (q.inf) return *this;
    if (isInfinity()) return from(q);
    // The formulas of operator+ with q's z equal to one, so u1 is x and s1 is y.
    F z1z1 = z.sqr();
    F u2 = q.x * z1z1;
    F s2 = q.y * z * z1z1;
    F h = u2 - x;
    F r = (s2 - y).dbl();
    if (h.isZero()) {
      if (r.isZero()) return dbl();
      return infinity();
    }
    F hh = h.sqr();
    F i = hh.dbl().dbl();
    F j = h * i;
    F v = x * i;
    F x3 = r.sqr() - j - v.dbl();
    F y3 = r * (v - x3) - (y * j).dbl();
    F z3 = (z + h).sqr() - z1z1 - hh;
    return {x3, y3, z3};
  }

  Jacobian& operator+=(const Jacobian& o) { return *this = *this + o; }
  Jacobian operator-(const Jacobian& o) const { return *this + o.neg(); }

  // Multiplication by a public scalar.
  template <size_t M>
  Jacobian mul(const Limbs<M>& k) const {
    Jacobian r = infinity();
    // Double-and-add from the top bit: k = 5 (binary 101) gives P, 2P, then 4P + P. A zero k skips
    // the loop and returns infinity.
    for (size_t i = big::bitLength(k); i-- > 0;) {
      r = r.dbl();
      if (big::bit(k, i)) r += *this;
    }
    return r;
  }
  Jacobian mul(uint64_t k) const { return mul(Limbs<1>{k}); }
};

}  // namespace curves
