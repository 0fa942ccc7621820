// The hash-to-curve suite vectors (expand_message_xmd, BLS12381G2 RO/NU and
// the G1 map through the NU suite), read from the reference directory.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "curves/bls12_381.hpp"
#include "helpers.hpp"
#include "support/support.hpp"

using namespace curves::bls12_381;
using curvestest::bytesOf;
using curvestest::fp2FromPair;

namespace {

// Parsing throws on malformed JSON, so a damaged vector file fails the test that loads it instead
// of passing as an empty document.
nlohmann::json load(const std::string& name) {
  return nlohmann::json::parse(
      svptest::readTextFile(std::filesystem::path(SVP_REFERENCE_DIR) / "hash-to-curve" / "vectors" / name));
}

G2Affine g2FromJson(const nlohmann::json& p) {
  return {fp2FromPair(p["x"].get<std::string>()), fp2FromPair(p["y"].get<std::string>()), false};
}

TEST(HashToCurveVectors, ExpandMessageXmd) {
  for (const char* file : {"expand_message_xmd_SHA256_38.json", "expand_message_xmd_SHA256_256.json"}) {
    auto doc = load(file);
    auto dst = bytesOf(doc["DST"].get<std::string>());
    // With an empty list the loop below would run zero times and the test would pass without
    // checking anything.
    ASSERT_FALSE(doc["tests"].empty());
    for (const auto& t : doc["tests"]) {
      auto msg = bytesOf(t["msg"].get<std::string>());
      // The length is a hex string, so base 16 is needed: "0x80" gives 128. The output buffer is
      // sized from it before the call, which receives no other length.
      size_t len = std::stoul(t["len_in_bytes"].get<std::string>(), nullptr, 16);
      std::vector<uint8_t> out(len);
      ASSERT_TRUE(expandMessageXmd(msg, dst, out));
      EXPECT_EQ(svptest::toHex(out), t["uniform_bytes"].get<std::string>()) << file << " " << t["msg"];
    }
  }
}

TEST(HashToCurveVectors, G2RandomOracleSuite) {
  auto doc = load("BLS12381G2_XMD_SHA-256_SSWU_RO_.json");
  auto dst = bytesOf(doc["dst"].get<std::string>());
  ASSERT_FALSE(doc["vectors"].empty());
  for (const auto& v : doc["vectors"]) {
    auto msg = bytesOf(v["msg"].get<std::string>());
    // The stages are compared in order (field elements, the two mapped points, the final hash), so
    // the first mismatch shows which stage broke.
    Fp2 u[2];
    hashToFieldFp2(msg, dst, u);
    EXPECT_EQ(u[0], fp2FromPair(v["u"][0].get<std::string>()));
    EXPECT_EQ(u[1], fp2FromPair(v["u"][1].get<std::string>()));
    EXPECT_EQ(mapToCurveG2(u[0]), g2FromJson(v["Q0"]));
    EXPECT_EQ(mapToCurveG2(u[1]), g2FromJson(v["Q1"]));
    EXPECT_EQ(hashToG2(msg, dst), g2FromJson(v["P"])) << v["msg"];
  }
}

TEST(HashToCurveVectors, G2AndG1EncodeSuites) {
  auto doc = load("BLS12381G2_XMD_SHA-256_SSWU_NU_.json");
  for (const auto& v : doc["vectors"]) {
    // The input is the vector's own field element rather than its message, so only the map is
    // exercised here, not the hashing to the field.
    Fp2 u = fp2FromPair(v["u"][0].get<std::string>());
    EXPECT_EQ(mapFp2ToG2(u), g2FromJson(v["P"]));
  }
  auto d1 = load("BLS12381G1_XMD_SHA-256_SSWU_NU_.json");
  ASSERT_FALSE(d1["vectors"].empty());
  for (const auto& v : d1["vectors"]) {
    // A G1 field element is a single hex number, so it is parsed directly and not as a
    // comma-separated pair.
    Fp u = Fp::fromHex(v["u"][0].get<std::string>());
    G1Affine want{Fp::fromHex(v["P"]["x"].get<std::string>()), Fp::fromHex(v["P"]["y"].get<std::string>()), false};
    EXPECT_EQ(mapFpToG1(u), want);
  }
}

}  // namespace
