#pragma once
// BN254 (alt_bn128): fields, groups, the optimal ate pairing and the
// EIP-196/197 operations on their byte encodings: field elements 32 bytes
// big-endian below p, G1 points x || y (64 bytes), G2 points
// x.im || x.re || y.im || y.re (128 bytes), all zero = point at infinity.

#include <cstdint>
#include <span>
#include <vector>
#include "curves/point_error.hpp"

#include "curves/field.hpp"
#include "curves/point.hpp"
#include "curves/tower.hpp"
#include "results/results.hpp"

namespace curves::bn254 {

struct FpParams {
  static constexpr size_t N = 4;
  static constexpr Limbs<4> modulus =
      big::fromHex<4>("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");
};
using Fp = curves::Fp<FpParams>;
struct TowerParams {
  using F = Fp;
  static constexpr uint64_t XI = 9;  // xi = 9 + i
};
using Fp2 = curves::Fp2<Fp>;
using Fp6 = curves::Fp6<TowerParams>;
using Fp12 = curves::Fp12<TowerParams>;

inline constexpr Limbs<4> R_ORDER = big::fromHex<4>("30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001");

struct G1Params {
  using F = Fp;
  static const Fp& b();
};
struct G2Params {
  using F = Fp2;
  static const Fp2& b();
};
using G1 = Jacobian<G1Params>;
using G2 = Jacobian<G2Params>;
using G1Affine = Affine<Fp>;
using G2Affine = Affine<Fp2>;

const G1Affine& g1Generator();
const G2Affine& g2Generator();
bool inG2(const G2Affine& q);

using PairList = std::span<const std::pair<G1Affine, G2Affine>>;
Fp12 millerLoop(PairList pairs);
Fp12 finalExponentiation(const Fp12& f);
// The same by the plain hard-part exponent (test oracle).
Fp12 finalExponentiationByExponent(const Fp12& f);
bool pairingCheck(PairList pairs);

using Error = PointError;
using curves::errorText;

using Bytes = std::vector<uint8_t>;
using Output = results::Result<Bytes, Error>;

// Missing input bytes count as zero and extra bytes are ignored (128 bytes used).
Output add(std::span<const uint8_t> input);
// 96 bytes used likewise: a point and a 256-bit scalar.
Output scalarMul(std::span<const uint8_t> input);
// k * 192 bytes (k >= 0): 32 bytes, the last 1 when the product of pairings is one.
Output pairingCheck(std::span<const uint8_t> input);

}  // namespace curves::bn254
