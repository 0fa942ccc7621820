// The precompile vector files: every valid case must give the expected output
// and every fail-* case must be refused (never an output, never a crash).

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "curves/bn254.hpp"
#include "curves/eip2537.hpp"
#include "curves/kzg.hpp"
#include "support/support.hpp"

using namespace curves;

namespace {

using Op = std::function<results::Result<std::vector<uint8_t>, std::string>(std::span<const uint8_t>)>;

// Gives operations with different error types one signature: the output bytes are moved through,
// and an error becomes its text by way of the given function. Both callables are captured by copy,
// so the returned Op does not depend on the arguments staying alive.
template <class F, class T>
Op wrap(F f, T text) {
  return [f, text](std::span<const uint8_t> in) -> results::Result<std::vector<uint8_t>, std::string> {
    auto r = f(in);
    if (r) return results::ok(std::move(r).value());
    return results::err(std::string(text(r.error())));
  };
}

struct VectorFile {
  std::string dir, file;
  Op op;
};

// The file name alone decides what is expected: in "fail-add_G1_bls.json" every case must be
// refused, in "add_G1_bls.json" every case must succeed. A file therefore cannot mix the two
// kinds.
void runFile(const VectorFile& vf) {
  auto path = svptest::testdataDir() / "precompiles" / vf.dir / vf.file;
  auto doc = nlohmann::json::parse(svptest::readTextFile(path));
  ASSERT_FALSE(doc.empty()) << path;
  bool failFile = vf.file.starts_with("fail-");
  for (const auto& c : doc) {
    auto input = svptest::fromHex(c["Input"].get<std::string>());
    auto r = vf.op(input);
    std::string name = c["Name"].get<std::string>();
    // Only the refusal is checked; the error text is not compared with anything in the file.
    if (failFile) {
      EXPECT_TRUE(r.isErr()) << vf.file << " " << name;
    } else {
      // This must be an ASSERT, because the next line dereferences the result. The first refused
      // case thus ends the run of its file. The error is read only when the assertion fails, since
      // the streamed message is not evaluated otherwise.
      ASSERT_TRUE(r.isOk()) << vf.file << " " << name << ": " << r.error();
      EXPECT_EQ(svptest::toHex(*r), c["Expected"].get<std::string>()) << vf.file << " " << name;
    }
  }
}

class PrecompileVectors : public ::testing::TestWithParam<VectorFile> {};

TEST_P(PrecompileVectors, File) { runFile(GetParam()); }

// Builds the parameter list while tests are being registered, before any of them runs. Each row is
// tried under its plain name and again with "fail-" in front, so a new operation needs one row for
// both files.
std::vector<VectorFile> files() {
  auto t2537 = eip2537::errorText;
  auto tbn = bn254::errorText;
  Op bnPair = wrap([](std::span<const uint8_t> in) { return bn254::pairingCheck(in); }, tbn);
  // The BLS multiplication files run through the MSM functions, since one multiplication is an MSM
  // over a single point and scalar.
  std::vector<std::tuple<std::string, std::string, Op>> table = {
      {"eip-2537", "add_G1_bls.json", wrap(eip2537::g1Add, t2537)},
      {"eip-2537", "add_G2_bls.json", wrap(eip2537::g2Add, t2537)},
      {"eip-2537", "mul_G1_bls.json", wrap(eip2537::g1Msm, t2537)},
      {"eip-2537", "mul_G2_bls.json", wrap(eip2537::g2Msm, t2537)},
      {"eip-2537", "msm_G1_bls.json", wrap(eip2537::g1Msm, t2537)},
      {"eip-2537", "msm_G2_bls.json", wrap(eip2537::g2Msm, t2537)},
      {"eip-2537", "pairing_check_bls.json", wrap(eip2537::pairingCheck, t2537)},
      {"eip-2537", "map_fp_to_G1_bls.json", wrap(eip2537::mapFpToG1, t2537)},
      {"eip-2537", "map_fp2_to_G2_bls.json", wrap(eip2537::mapFp2ToG2, t2537)},
      {"geth-format", "blsG1Add.json", wrap(eip2537::g1Add, t2537)},
      {"geth-format", "blsG2Add.json", wrap(eip2537::g2Add, t2537)},
      {"geth-format", "blsG1Mul.json", wrap(eip2537::g1Msm, t2537)},
      {"geth-format", "blsG2Mul.json", wrap(eip2537::g2Msm, t2537)},
      {"geth-format", "blsG1MultiExp.json", wrap(eip2537::g1Msm, t2537)},
      {"geth-format", "blsG2MultiExp.json", wrap(eip2537::g2Msm, t2537)},
      {"geth-format", "blsPairing.json", wrap(eip2537::pairingCheck, t2537)},
      {"geth-format", "blsMapG1.json", wrap(eip2537::mapFpToG1, t2537)},
      {"geth-format", "blsMapG2.json", wrap(eip2537::mapFp2ToG2, t2537)},
      {"geth-format", "bn256Add.json", wrap(bn254::add, tbn)},
      {"geth-format", "bn256ScalarMul.json", wrap(bn254::scalarMul, tbn)},
      {"geth-format", "bn256Pairing.json", bnPair},
      {"geth-format", "pointEvaluation.json", wrap(kzg::pointEvaluation, kzg::errorText)},
  };
  std::vector<VectorFile> v;
  for (auto& [dir, file, op] : table) {
    for (std::string name : {file, "fail-" + file}) {
      // A name with no file on disk adds no test, so a row does not need a fail- counterpart.
      if (std::filesystem::exists(svptest::testdataDir() / "precompiles" / dir / name)) v.push_back({dir, name, op});
    }
  }
  return v;
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, and the names must
// be unique. "eip-2537" with "add_G1_bls.json" becomes "eip_2537_add_G1_bls_json".
std::string fileName(const ::testing::TestParamInfo<VectorFile>& info) {
  std::string s = std::string(info.param.dir) + "_" + info.param.file;
  for (char& c : s)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(All, PrecompileVectors, ::testing::ValuesIn(files()), fileName);

}  // namespace

namespace {

std::vector<uint8_t> pointEvaluationInput() {
  auto doc = nlohmann::json::parse(
      svptest::readTextFile(svptest::testdataDir() / "precompiles" / "geth-format" / "pointEvaluation.json"));
  return svptest::fromHex(doc[0]["Input"].get<std::string>());
}

TEST(KzgPointEvaluation, RefusesEachKindOfBadInput) {
  auto good = pointEvaluationInput();
  // Each bad input below is a copy of this one with a single change, so the baseline must pass for
  // an error to be attributable to that change.
  ASSERT_TRUE(kzg::pointEvaluation(good).isOk());
  auto shorter = std::vector<uint8_t>(good.begin(), good.end() - 1);
  EXPECT_EQ(kzg::pointEvaluation(shorter).error(), kzg::Error::invalidLength);
  auto longer = good;
  longer.push_back(0);
  EXPECT_EQ(kzg::pointEvaluation(longer).error(), kzg::Error::invalidLength);
  // Byte 0 is the version byte of the versioned hash, which leads the input.
  auto version2 = good;
  version2[0] = 0x02;
  EXPECT_EQ(kzg::pointEvaluation(version2).error(), kzg::Error::versionedHash);
  auto zModulus = good;
  // This is the order of the BLS12-381 scalar field. The evaluation point z fills bytes 32 to 63
  // and must be below the order, so z equal to it is the smallest value refused.
  auto r = svptest::fromHex("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");
  std::copy(r.begin(), r.end(), zModulus.begin() + 32);
  EXPECT_EQ(kzg::pointEvaluation(zModulus).error(), kzg::Error::badArgs);
  auto wrongY = good;
  // Byte 95 is the lowest byte of the big-endian y in bytes 64 to 95. The input still parses, so
  // the refusal comes from the proof check.
  wrongY[95] ^= 1;
  EXPECT_EQ(kzg::pointEvaluation(wrongY).error(), kzg::Error::verifyFailed);
  auto badProof = good;
  badProof[144] &= 0x7f;  // compression flag cleared
  EXPECT_EQ(kzg::pointEvaluation(badProof).error(), kzg::Error::badArgs);
}

// The zero polynomial commits to the point at infinity, and its quotient is zero for any z, so the
// same infinity proof opens it to y = 0 everywhere.
TEST(KzgPointEvaluation, ZeroPolynomialOpensToZeroEverywhere) {
  std::vector<uint8_t> in(192, 0);
  in[96] = 0xc0;   // commitment: point at infinity
  in[144] = 0xc0;  // proof: point at infinity
  // The hash is taken after the commitment is written, because it must match those 48 bytes.
  auto vh = kzg::versionedHash(std::span<const uint8_t, 48>(in.data() + 96, 48));
  std::copy(vh.begin(), vh.end(), in.begin());
  for (uint8_t zb : {0, 1, 0x42}) {
    // Byte 63 is the lowest byte of z, so the loop tries z = 0, 1 and 66.
    in[63] = zb;
    auto out = kzg::pointEvaluation(in);
    ASSERT_TRUE(out.isOk());
    // A successful call returns two 32-byte words: 0x1000, the 4096 field elements of a blob, and
    // then the scalar field order.
    EXPECT_EQ(svptest::toHex(*out),
              "0000000000000000000000000000000000000000000000000000000000001000"
              "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");
  }
  in[95] = 1;  // y = 1 does not open the zero polynomial
  EXPECT_EQ(kzg::pointEvaluation(in).error(), kzg::Error::verifyFailed);
}

}  // namespace
