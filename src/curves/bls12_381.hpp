#pragma once
// BLS12-381: fields, groups, the optimal ate pairing, point encodings and
// hashing to G2. Public keys live in G1, signatures in G2.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "curves/field.hpp"
#include "curves/point.hpp"
#include "curves/tower.hpp"
#include "results/results.hpp"

namespace curves::bls12_381 {

struct FpParams {
  static constexpr size_t N = 6;
  static constexpr Limbs<6> modulus = big::fromHex<6>(
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab");
};
using Fp = curves::Fp<FpParams>;
struct TowerParams {
  using F = Fp;
  static constexpr uint64_t XI = 1;  // xi = 1 + i
};
using Fp2 = curves::Fp2<Fp>;
using Fp6 = curves::Fp6<TowerParams>;
using Fp12 = curves::Fp12<TowerParams>;

// Order of G1, G2 and GT.
inline constexpr Limbs<4> R_ORDER = big::fromHex<4>("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");
// |x| of the curve parameter x = -0xd201000000010000.
inline constexpr uint64_t X_ABS = 0xd201000000010000ULL;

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

// Group membership (the point is assumed on the curve).
bool inG1(const G1Affine& p);
bool inG2(const G2Affine& p);
// The same checks by multiplication with the group order (test oracle).
bool inG1ByOrder(const G1Affine& p);
bool inG2ByOrder(const G2Affine& p);

// The endomorphism psi = untwist-Frobenius-twist on the G2 curve.
G2 psi(const G2& p);
// Cofactor clearing of G2 with h_eff (Budroni-Pintore).
G2 clearCofactorG2(const G2& p);
// Cofactor clearing of G1 with h_eff = 1 - x.
G1 clearCofactorG1(const G1& p);

// Compressed encodings with the three flag bits (compression, infinity, sign).
// Decoding checks the flags, the field range and that the point is on the curve;
// subgroup membership is the caller's separate check.
enum class DecodeError {
  badLength,    // not 48 / 96 bytes
  badEncoding,  // compression flag clear, or inconsistent infinity/sign flags
  notInField,   // a coordinate >= p
  notOnCurve,   // no y for this x
};
results::Result<G1Affine, DecodeError> decompressG1(std::span<const uint8_t> in);
results::Result<G2Affine, DecodeError> decompressG2(std::span<const uint8_t> in);
std::array<uint8_t, 48> compressG1(const G1Affine& p);
std::array<uint8_t, 96> compressG2(const G2Affine& p);

// Pairing. A pair with a point at infinity contributes 1.
using PairList = std::span<const std::pair<G1Affine, G2Affine>>;
Fp12 millerLoop(PairList pairs);
Fp12 finalExponentiation(const Fp12& f);
// The final exponentiation by the plain hard-part exponent (test oracle).
Fp12 finalExponentiationByExponent(const Fp12& f);
Fp12 pairing(const G1Affine& p, const G2Affine& q);
// True when the product of e(P_i, Q_i) is one.
bool pairingCheck(PairList pairs);

// Hashing to curves, BLS12381G2_XMD:SHA-256_SSWU_RO_ and the maps of EIP-2537.
// expand_message_xmd with SHA-256 (a tag over 255 bytes is hashed down first);
// an output longer than 8160 bytes gives false.
bool expandMessageXmd(std::span<const uint8_t> msg, std::span<const uint8_t> dst, std::span<uint8_t> out);
void hashToFieldFp2(std::span<const uint8_t> msg, std::span<const uint8_t> dst, Fp2 out[2]);
// Simplified SWU onto the isogenous curve followed by the isogeny (no cofactor clearing).
G2Affine mapToCurveG2(const Fp2& u);
G1Affine mapToCurveG1(const Fp& u);
G2Affine hashToG2(std::span<const uint8_t> msg, std::span<const uint8_t> dst);
// map_to_curve then clear_cofactor: the EIP-2537 maps.
G1Affine mapFpToG1(const Fp& u);
G2Affine mapFp2ToG2(const Fp2& u);

}  // namespace curves::bls12_381
