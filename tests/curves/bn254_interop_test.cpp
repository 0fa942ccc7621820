// BN254 against @noble/curves: pairing checks, additions and scalar
// multiplications in the EIP-196/197 encodings; and the edge cases of those
// encodings.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "curves/bn254.hpp"
#include "support/support.hpp"

using namespace curves;

namespace {

TEST(Bn254Interop, AgreesWithNoble) {
  auto r = svptest::runNode("curves_bn254.mjs", {"99"}, "", 120);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["pairing"].size(), 8u);
  ASSERT_EQ(doc["arith"].size(), 8u);
  int valid = 0;
  for (const auto& c : doc["pairing"]) {
    auto out = bn254::pairingCheck(svptest::fromHex(c["input"].get<std::string>()));
    ASSERT_TRUE(out.isOk());
    bool ok = (*out)[31] == 1;
    EXPECT_EQ(ok, c["valid"].get<bool>());
    valid += ok;
  }
  EXPECT_GT(valid, 0);
  for (const auto& c : doc["arith"]) {
    EXPECT_EQ(svptest::toHex(*bn254::add(svptest::fromHex(c["add"].get<std::string>()))), c["sum"]);
    EXPECT_EQ(svptest::toHex(*bn254::scalarMul(svptest::fromHex(c["mul"].get<std::string>()))), c["product"]);
  }
}

TEST(Bn254Encoding, EdgeCases) {
  std::vector<uint8_t> zeros(128, 0);
  EXPECT_EQ(svptest::toHex(*bn254::add(zeros)), std::string(128, '0'));
  EXPECT_EQ(svptest::toHex(*bn254::add({})), std::string(128, '0'));
  // x = p, y = 0
  auto bad = svptest::fromHex("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");
  bad.resize(128, 0);
  EXPECT_EQ(bn254::add(bad).error(), bn254::Error::invalidFieldElement);
  // (1, 3) is not on the curve
  std::vector<uint8_t> off(64, 0);
  off[31] = 1;
  off[63] = 3;
  EXPECT_EQ(bn254::add(off).error(), bn254::Error::notOnCurve);
  // generator times the group order and times zero
  std::vector<uint8_t> mul(96, 0);
  mul[31] = 1;
  mul[63] = 2;
  auto order = svptest::fromHex("30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001");
  std::copy(order.begin(), order.end(), mul.begin() + 64);
  EXPECT_EQ(svptest::toHex(*bn254::scalarMul(mul)), std::string(128, '0'));
  std::fill(mul.begin() + 64, mul.end(), 0);
  EXPECT_EQ(svptest::toHex(*bn254::scalarMul(mul)), std::string(128, '0'));
  // empty pairing input is true; a partial pair is a length error
  auto empty = bn254::pairingCheck(std::span<const uint8_t>());
  EXPECT_EQ((*empty)[31], 1);
  EXPECT_EQ(bn254::pairingCheck(std::vector<uint8_t>(191, 0)).error(), bn254::Error::invalidLength);
  // G1 infinity with a valid G2 point is one
  std::vector<uint8_t> pair(192, 0);
  const auto& g2 = bn254::g2Generator();
  g2.x.c1.toBytes(std::span(pair).subspan(64, 32));
  g2.x.c0.toBytes(std::span(pair).subspan(96, 32));
  g2.y.c1.toBytes(std::span(pair).subspan(128, 32));
  g2.y.c0.toBytes(std::span(pair).subspan(160, 32));
  EXPECT_EQ((*bn254::pairingCheck(pair))[31], 1);
  // a twist point outside the order-r subgroup: (x, y) for x = 1 + i scaled until on the twist
  bn254::Fp2 x{bn254::Fp::one(), bn254::Fp::one()};
  bn254::Fp2 y;
  while (!(x.sqr() * x + bn254::G2Params::b()).sqrt(y)) x = x + bn254::Fp2::one();
  bn254::G2Affine q{x, y, false};
  ASSERT_FALSE(bn254::inG2(q));
  pair[31] = 1;
  pair[63] = 2;
  q.x.c1.toBytes(std::span(pair).subspan(64, 32));
  q.x.c0.toBytes(std::span(pair).subspan(96, 32));
  q.y.c1.toBytes(std::span(pair).subspan(128, 32));
  q.y.c0.toBytes(std::span(pair).subspan(160, 32));
  EXPECT_EQ(bn254::pairingCheck(pair).error(), bn254::Error::notInSubgroup);
}

TEST(Bn254Pairing, Bilinear) {
  using namespace bn254;
  Limbs<4> a{0x1234567, 0x89abcdef, 0, 0};
  G1Affine ap = G1::from(g1Generator()).mul(a).toAffine();
  G2Affine aq = G2::from(g2Generator()).mul(a).toAffine();
  const std::pair<G1Affine, G2Affine> pairs[] = {{ap, g2Generator()}, {g1Generator().neg(), aq}};
  EXPECT_TRUE(bn254::pairingCheck(pairs));
  const std::pair<G1Affine, G2Affine> bad[] = {{ap, g2Generator()}, {g1Generator(), aq}};
  EXPECT_FALSE(bn254::pairingCheck(bad));
  bn254::Fp12 f = bn254::millerLoop(std::span(pairs, 1));
  EXPECT_EQ(finalExponentiation(f), finalExponentiationByExponent(f));
}

}  // namespace
