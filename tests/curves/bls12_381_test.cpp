// Algebraic checks of the BLS12-381 layer: field and tower identities, group
// law, subgroup tests against the plain order test, pairing bilinearity and
// the fast final exponentiation against the plain one.

#include <gtest/gtest.h>

#include "curves/bls12_381.hpp"
#include "helpers.hpp"

using namespace curves::bls12_381;
using curvestest::randomFp;
using curvestest::randomScalar;

namespace {

Fp2 randomFp2(std::mt19937_64& rng) { return {randomFp(rng), randomFp(rng)}; }
// The pointer loops fill all six Fp2 coefficients, so the result is a dense, general element with
// no pairing structure.
Fp12 randomFp12(std::mt19937_64& rng) {
  Fp12 f;
  for (Fp6* c : {&f.c0, &f.c1})
    for (Fp2* e : {&c->c0, &c->c1, &c->c2}) *e = randomFp2(rng);
  return f;
}

TEST(Bls12381Field, ArithmeticIdentities) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < 50; ++i) {
    Fp a = randomFp(rng), b = randomFp(rng);
    EXPECT_EQ((a + b) - b, a);
    // The identity needs a non-zero b. The fixed seed makes each run draw the same values.
    EXPECT_EQ(a * b * b.inv(), a);
    EXPECT_EQ((a + b).sqr(), a.sqr() + (a * b).dbl() + b.sqr());
    Fp s;
    ASSERT_TRUE(a.sqr().sqrt(s));
    // A non-zero square has two roots, s and -s, and sqrt may return either, so both are accepted.
    EXPECT_TRUE(s == a || s == -a);
    Fp2 x = randomFp2(rng), y = randomFp2(rng);
    EXPECT_EQ(x * y * y.inv(), x);
    EXPECT_EQ(x.sqr(), x * x);
    Fp2 r;
    ASSERT_TRUE(x.sqr().sqrt(r));
    EXPECT_TRUE(r == x || r == -x);
  }
  // square roots of special shapes, and a non-square
  for (Fp2 v : {Fp2::zero(), Fp2::one(), -Fp2::one(), Fp2{Fp::zero(), Fp::one()}, Fp2{Fp::fromU64(4), Fp::zero()},
                Fp2{-Fp::fromU64(4), Fp::zero()}, Fp2{Fp::zero(), Fp::fromU64(2)}}) {
    // Each value here has a zero coordinate and a root that is easy to check by hand: -4 is
    // (2u)^2, and 2u is (1 + u)^2 = 1 + 2u - 1.
    Fp2 r;
    ASSERT_TRUE(v.sqrt(r));
    EXPECT_EQ(r.sqr(), v);
  }
  int nonSquares = 0;
  for (int i = 0; i < 20; ++i) {
    Fp2 v = randomFp2(rng), r;
    bool has = v.sqrt(r);
    EXPECT_EQ(has, v.isSquare());
    if (has) {
      EXPECT_EQ(r.sqr(), v);
    }
    nonSquares += !has;
  }
  // About half of all elements are squares. Without at least one non-square draw, the failing
  // result of sqrt would go untested.
  EXPECT_GT(nonSquares, 0);
  // p - 1 round trip through bytes; p itself is rejected
  std::array<uint8_t, 48> pb;
  (-Fp::one()).toBytes(pb);
  Fp back;
  ASSERT_TRUE(Fp::fromBytes(pb, back));
  EXPECT_EQ(back, -Fp::one());
  // The encoding is big-endian, so byte 47 is the lowest. Since p is odd, p - 1 ends in an even
  // byte and adding one cannot carry.
  pb[47] += 1;
  EXPECT_FALSE(Fp::fromBytes(pb, back));
}

TEST(Bls12381Field, TowerIdentities) {
  std::mt19937_64 rng(2);
  for (int i = 0; i < 5; ++i) {
    Fp12 a = randomFp12(rng), b = randomFp12(rng);
    EXPECT_EQ(a * b * b.inv(), a);
    EXPECT_EQ(a.sqr(), a * a);
    EXPECT_EQ((a * b).frobenius(), a.frobenius() * b.frobenius());
    Fp6 c = a.c0;
    EXPECT_EQ(c.sqr(), c * c);
    // frobenius is x -> x^p
    EXPECT_EQ(a.frobenius(), [&] {
      // Plain square-and-multiply from the top bit serves as the reference. For exponent 5 (binary
      // 101), r goes through a, a^2 and then a^4 * a = a^5.
      Fp12 r = Fp12::one();
      for (size_t k = curves::big::bitLength(Fp::MOD); k-- > 0;) {
        r = r.sqr();
        if (curves::big::bit(Fp::MOD, k)) r *= a;
      }
      return r;
    }());
    // sparse line products agree with full products
    Fp2 l0 = randomFp2(rng), l1 = randomFp2(rng), l2 = randomFp2(rng);
    // Counting the Fp2 coefficients 0 to 5 through c0 and then c1, the three values sit at
    // positions 0, 1 and 4.
    Fp12 m014{{l0, l1, Fp2::zero()}, {Fp2::zero(), l2, Fp2::zero()}};
    EXPECT_EQ(a.mul014(l0, l1, l2), a * m014);
    // Here the non-zero positions are 0, 3 and 4.
    Fp12 m034{{l0, Fp2::zero(), Fp2::zero()}, {l1, l2, Fp2::zero()}};
    EXPECT_EQ(a.mul034(l0, l1, l2), a * m034);
  }
}

TEST(Bls12381Group, GeneratorsAndLaw) {
  const auto& g1 = g1Generator();
  const auto& g2 = g2Generator();
  EXPECT_TRUE(G1::onCurve(g1));
  EXPECT_TRUE(G2::onCurve(g2));
  EXPECT_TRUE(inG1(g1) && inG1ByOrder(g1));
  EXPECT_TRUE(inG2(g2) && inG2ByOrder(g2));
  G1 p = G1::from(g1);
  // Adding a point to itself is a special case, because the chord slope becomes 0/0; the sum must
  // still equal the doubling.
  EXPECT_EQ(p.dbl(), p + p);
  EXPECT_EQ(p.mul(uint64_t{3}), p + p + p);
  // 4P + P is compared in affine form, where a point has just one pair of coordinates.
  EXPECT_EQ(p.mul(uint64_t{5}).toAffine(), p.dbl().dbl().addAffine(g1).toAffine());
  EXPECT_TRUE((p + p.neg()).isInfinity());
  EXPECT_TRUE(p.mul(R_ORDER).isInfinity());
  G2 q = G2::from(g2);
  // Three doublings give 8Q, and subtracting Q leaves 7Q.
  EXPECT_EQ(q.mul(uint64_t{7}), q.dbl().dbl().dbl() - q);
}

TEST(Bls12381Group, SubgroupChecksAgreeWithOrderCheck) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 6; ++i) {
    // map_to_curve without cofactor clearing lands outside the subgroups
    G1Affine a = mapToCurveG1(randomFp(rng));
    // With curve membership established first, a refusal below can only come from the subgroup
    // condition.
    ASSERT_TRUE(G1::onCurve(a));
    EXPECT_FALSE(inG1ByOrder(a));
    EXPECT_FALSE(inG1(a));
    // Clearing the cofactor moves the same point into the subgroup, so both checks are exercised
    // on accepting and refusing inputs.
    G1Affine ca = clearCofactorG1(G1::from(a)).toAffine();
    EXPECT_TRUE(inG1ByOrder(ca));
    EXPECT_TRUE(inG1(ca));
    G2Affine b = mapToCurveG2(randomFp2(rng));
    ASSERT_TRUE(G2::onCurve(b));
    EXPECT_FALSE(inG2ByOrder(b));
    EXPECT_FALSE(inG2(b));
    G2Affine cb = clearCofactorG2(G2::from(b)).toAffine();
    EXPECT_TRUE(inG2ByOrder(cb));
    EXPECT_TRUE(inG2(cb));
  }
}

TEST(Bls12381Encoding, CompressRoundTripAndFlags) {
  std::mt19937_64 rng(4);
  for (int i = 0; i < 10; ++i) {
    G1Affine p = G1::from(g1Generator()).mul(randomScalar<4>(rng)).toAffine();
    auto c = compressG1(p);
    auto d = decompressG1(c);
    // The result must hold a point before it is dereferenced, so this one stops the test.
    ASSERT_TRUE(d.isOk());
    EXPECT_EQ(*d, p);
    G2Affine q = G2::from(g2Generator()).mul(randomScalar<4>(rng)).toAffine();
    auto c2 = compressG2(q);
    auto d2 = decompressG2(c2);
    ASSERT_TRUE(d2.isOk());
    EXPECT_EQ(*d2, q);
    // the other sign gives the negated point
    c2[0] ^= 0x20;
    EXPECT_EQ(*decompressG2(c2), q.neg());
  }
  std::array<uint8_t, 48> inf{};
  // 0xc0 combines the compressed flag 0x80 with the infinity flag 0x40.
  inf[0] = 0xc0;
  EXPECT_TRUE(decompressG1(inf)->inf);
  inf[0] = 0xe0;  // infinity with the sign bit
  EXPECT_EQ(decompressG1(inf).error(), DecodeError::badEncoding);
  inf[0] = 0xc0;
  inf[47] = 1;  // infinity with a non-zero x
  EXPECT_EQ(decompressG1(inf).error(), DecodeError::badEncoding);
  auto g = compressG1(g1Generator());
  g[0] &= 0x7f;  // uncompressed flag
  EXPECT_EQ(decompressG1(g).error(), DecodeError::badEncoding);
  std::array<uint8_t, 48> big{};
  Fp::zero().toBytes(big);
  for (int k = 0; k < 48; ++k) big[k] = 0xff;
  // 0x9f is 0x80 plus 0x1f: compressed, neither infinity nor sign, and the top five bits of x all
  // set. The flags are thus valid and the range of x decides.
  big[0] = 0x9f;  // x >= p
  EXPECT_EQ(decompressG1(big).error(), DecodeError::notInField);
  // g still has its compressed flag cleared, so badLength here shows that the length is checked
  // before the flags.
  EXPECT_EQ(decompressG1(std::span(g).first(47)).error(), DecodeError::badLength);
}

TEST(Bls12381Pairing, BilinearAndNonDegenerate) {
  std::mt19937_64 rng(5);
  const auto& g1 = g1Generator();
  const auto& g2 = g2Generator();
  Fp12 e = pairing(g1, g2);
  // A map that sent everything to one would satisfy the bilinearity checks below, so this rules it
  // out.
  EXPECT_FALSE(e.isOne());
  // The cyclotomic shortcut agrees with sqr only inside the cyclotomic subgroup, where a finished
  // pairing value lies.
  EXPECT_EQ(e.cyclotomicSqr(), e.sqr());
  auto a = randomScalar<4>(rng, 200);
  auto b = randomScalar<4>(rng, 200);
  G1Affine ap = G1::from(g1).mul(a).toAffine();
  G2Affine bq = G2::from(g2).mul(b).toAffine();
  G2Affine aq = G2::from(g2).mul(a).toAffine();
  EXPECT_EQ(pairing(ap, g2), pairing(g1, aq));
  // Both sides equal e^(ab), as the right-hand point is a times bQ.
  EXPECT_EQ(pairing(ap, bq), pairing(g1, G2::from(bq).mul(a).toAffine()));
  // e(aP, Q) * e(-P, aQ) == 1 through the multi-pairing
  const std::pair<G1Affine, G2Affine> pairs[] = {{ap, g2}, {g1.neg(), aq}};
  EXPECT_TRUE(pairingCheck(pairs));
  // The product is now e^(a - b), which is one only when a and b agree modulo the group order.
  const std::pair<G1Affine, G2Affine> bad[] = {{ap, g2}, {g1.neg(), bq}};
  EXPECT_FALSE(pairingCheck(bad));
  // e(P, Q)^r == 1
  EXPECT_TRUE(e.cyclotomicPow(R_ORDER).isOne());
}

TEST(Bls12381Pairing, FastFinalExponentiationIsCubeOfPlainOne) {
  std::mt19937_64 rng(6);
  Fp12 f = millerLoop(std::vector<std::pair<G1Affine, G2Affine>>{{g1Generator(), g2Generator()}});
  Fp12 plain = finalExponentiationByExponent(f);
  // Cubing loses nothing for pairing checks: the group order is a prime other than 3, so the cube
  // is one exactly when the plain value is.
  EXPECT_EQ(finalExponentiation(f), plain * plain * plain);
  // A random element did not come from a Miller loop, so the cube relation is also checked on
  // general input.
  Fp12 r = randomFp12(rng);
  Fp12 pr = finalExponentiationByExponent(r);
  EXPECT_EQ(finalExponentiation(r), pr * pr * pr);
}

}  // namespace
