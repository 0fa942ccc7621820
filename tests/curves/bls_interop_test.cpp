// Differential tests of the BLS signature layer against @noble/curves: keys,
// messages and signatures made there (and tampered copies) must get the same
// verdict here, and random point encodings the same accept/reject decision.

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "curves/bls.hpp"
#include "support/support.hpp"

using namespace curves;
using nlohmann::json;

namespace {

const json& oracle() {
  static const json doc = [] {
    auto r = svptest::runNode("curves_bls.mjs", {"20261217"}, "", 180);
    if (r.exitCode != 0) ADD_FAILURE() << "oracle failed: " << r.err;
    return json::parse(r.out);
  }();
  return doc;
}

std::vector<uint8_t> hx(const json& j) { return svptest::fromHex(j.get<std::string>()); }

bls::PublicKeyBytes pkBytes(const json& j) {
  auto v = hx(j);
  bls::PublicKeyBytes out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

TEST(BlsInterop, SingleSignatures) {
  const auto& cases = oracle()["single"];
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    EXPECT_EQ(bls::verify(hx(c["pk"]), hx(c["msg"]), hx(c["sig"])), c["valid"].get<bool>()) << c.dump();
  }
}

TEST(BlsInterop, AggregatesOfRandomSubsets) {
  ASSERT_EQ(oracle()["aggregate"].size(), 12u);
  for (const auto& c : oracle()["aggregate"]) {
    std::vector<bls::PublicKeyBytes> pks;
    for (const auto& p : c["pks"]) pks.push_back(pkBytes(p));
    EXPECT_EQ(bls::fastAggregateVerify(pks, hx(c["msg"]), hx(c["sig"])), c["valid"].get<bool>()) << c.dump();
  }
}

TEST(BlsInterop, SyncCommitteeParticipation) {
  const auto& com = oracle()["committee"];
  std::vector<bls::PublicKeyBytes> raw;
  std::vector<bls::G1Affine> keys;
  for (const auto& p : com["pks"]) {
    raw.push_back(pkBytes(p));
    auto k = bls::loadPublicKey(raw.back());
    ASSERT_TRUE(k.isOk());
    keys.push_back(*k);
  }
  ASSERT_EQ(keys.size(), 512u);
  ASSERT_EQ(com["cases"].size(), 11u);
  auto agg = bls::loadPublicKey(hx(com["aggregate"]));
  ASSERT_TRUE(agg.isOk());
  EXPECT_EQ(bls::aggregate(keys), *agg);
  for (const auto& c : com["cases"]) {
    auto bits = hx(c["bits"]);
    auto sig = bls::loadSignature(hx(c["sig"]));
    ASSERT_TRUE(sig.isOk());
    bool want = c["valid"].get<bool>();
    EXPECT_EQ(bls::fastAggregateVerifyCommittee(keys, *agg, bits, hx(c["msg"]), *sig), want) << c["count"];
    // the plain list form over the participants agrees
    std::vector<bls::PublicKeyBytes> part;
    for (size_t i = 0; i < 512; ++i)
      if ((bits[i / 8] >> (i % 8)) & 1) part.push_back(raw[i]);
    EXPECT_EQ(bls::fastAggregateVerify(part, hx(c["msg"]), hx(c["sig"])), want) << c["count"];
  }
  // a wrong committee aggregate matters only when more than half take part
  auto wrongAgg = bls12_381::G1::from(*agg).dbl().toAffine();
  for (const auto& c : com["cases"]) {
    if (!c["valid"].get<bool>()) continue;
    auto sig = bls::loadSignature(hx(c["sig"]));
    bool usesAggregate = c["count"].get<int>() > 256;
    EXPECT_EQ(bls::fastAggregateVerifyCommittee(keys, wrongAgg, hx(c["bits"]), hx(c["msg"]), *sig), !usesAggregate)
        << c["count"];
  }
}

TEST(BlsInterop, DecompressionVerdicts) {
  ASSERT_EQ(oracle()["decode"]["g1"].size(), 40u);
  ASSERT_EQ(oracle()["decode"]["g2"].size(), 40u);
  std::set<bool> verdicts;
  for (const auto& c : oracle()["decode"]["g1"]) {
    EXPECT_EQ(bls::loadPublicKey(hx(c["enc"])).isOk(), c["valid"].get<bool>()) << c["enc"];
    verdicts.insert(c["valid"].get<bool>());
  }
  for (const auto& c : oracle()["decode"]["g2"]) {
    EXPECT_EQ(bls::loadSignature(hx(c["enc"])).isOk(), c["valid"].get<bool>()) << c["enc"];
    verdicts.insert(c["valid"].get<bool>());
  }
  EXPECT_EQ(verdicts, (std::set<bool>{false, true})) << "the oracle's encodings cover both verdicts";
}

TEST(BlsKeys, BadInputIsRejected) {
  // infinity key, wrong lengths, an infinity signature
  std::array<uint8_t, 48> inf{};
  inf[0] = 0xc0;
  EXPECT_FALSE(bls::loadPublicKey(inf).isOk());
  EXPECT_FALSE(bls::loadPublicKey(std::span(inf).first(47)).isOk());
  std::array<uint8_t, 96> sinf{};
  sinf[0] = 0xc0;
  EXPECT_TRUE(bls::loadSignature(sinf).isOk());
  auto g = bls12_381::compressG1(bls12_381::g1Generator());
  std::vector<uint8_t> msg{1, 2, 3};
  EXPECT_FALSE(bls::verify(g, msg, sinf));  // infinity signature with a real key
  EXPECT_FALSE(bls::verify(inf, msg, sinf));
  std::vector<bls::PublicKeyBytes> none;
  EXPECT_FALSE(bls::fastAggregateVerify(none, msg, sinf));
  // keys that cancel out sum to infinity: the infinity signature must not pass
  auto neg = bls12_381::compressG1(bls12_381::g1Generator().neg());
  std::vector<bls::PublicKeyBytes> cancel{g, neg};
  EXPECT_FALSE(bls::fastAggregateVerify(cancel, msg, sinf));
  // a signature outside G2 (on the curve) is refused
  auto offGroup = bls12_381::compressG2(bls12_381::mapToCurveG2(bls12_381::Fp2::one()));
  EXPECT_FALSE(bls::loadSignature(offGroup).isOk());
}

}  // namespace
