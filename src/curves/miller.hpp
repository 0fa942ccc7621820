#pragma once
// Miller-loop steps shared by the two pairings: the twist point runs in
// homogeneous projective coordinates and each step multiplies the line,
// evaluated at the G1 point, into f as a sparse Fp12 element. The line
// placement depends on the twist type (M-type for BLS12-381, D-type for BN254).
// Formulas: Costello-Lange-Naehrig, as in eprint 2013/722 (11) and (12).

#include "curves/point.hpp"
#include "curves/tower.hpp"

namespace curves::miller {

template <class C, bool MTwist>
struct Step {
  using F = typename C::F;
  using F2 = Fp2<F>;
  using F12 = Fp12<C>;

  F2 x, y, z;  // running point T (homogeneous)
  F2 qx, qy;   // the G2 point
  F px, py;    // the G1 point

  void line(F12& f, const F2& c0, const F2& c1, const F2& c2) const {
    if constexpr (MTwist) f = f.mul014(c0, c1 * px, c2 * py);
    else f = f.mul034(c0 * py, c1 * px, c2);
  }

  // b3 = 3 b' of the twist, twoInv = 1/2.
  void dbl(F12& f, const F2& b3, const F& twoInv) {
    F2 a = (x * y) * twoInv;
    F2 b = y.sqr();
    F2 c = z.sqr();
    F2 e = b3 * c;
    F2 ff = e.dbl() + e;
    F2 g = (b + ff) * twoInv;
    F2 h = (y + z).sqr() - (b + c);
    F2 i = e - b;
    F2 j = x.sqr();
    F2 e2 = e.sqr();
    x = a * (b - ff);
    y = g.sqr() - (e2.dbl() + e2);
    z = b * h;
    if constexpr (MTwist) line(f, i, j.dbl() + j, -h);
    else line(f, -h, j.dbl() + j, i);
  }

  void add(F12& f, const F2& ax, const F2& ay) {
    F2 theta = y - ay * z;
    F2 lambda = x - ax * z;
    F2 c = theta.sqr();
    F2 d = lambda.sqr();
    F2 e = lambda * d;
    F2 ff = z * c;
    F2 g = x * d;
    F2 h = e + ff - g.dbl();
    x = lambda * h;
    y = theta * (g - h) - e * y;
    z = z * e;
    F2 j = theta * ax - lambda * ay;
    if constexpr (MTwist) line(f, j, -theta, lambda);
    else line(f, lambda, -theta, j);
  }
};

}  // namespace curves::miller
