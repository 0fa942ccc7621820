// AES-128 (ECB known answers), CTR and GCM against the NIST and RFC vectors
// of python3-cryptography-vectors, for every implementation this
// processor can run.

#include <gtest/gtest.h>

#include "hashes/bcmode.hpp"
#include "hashes/rijndael.hpp"
#include "hashes/vector_file.hpp"
#include "support/support.hpp"

using namespace hashes;
using hashtest::hexBytes;
using hashtest::readVectorFile;

namespace {

// Runs each test body once per AES routine, with the routine as the test parameter, and compares
// ECB, CTR and GCM results with published vectors. SetUp skips the body where the processor cannot
// run the routine, so no context is ever initialised with it there. The file-driven tests take a
// record, turn its hex fields into bytes, drive a fresh context through init, the cipher call and
// clear, and count the record. The closing count checks make a test fail if filtering leaves too
// few records, rather than pass with nothing compared.
class AesImpl : public ::testing::TestWithParam<AesImplementation> {
 protected:
  void SetUp() override {
    if (!aesImplementationAvailable(GetParam()))
      GTEST_SKIP() << "this processor lacks the instructions of this AES routine";
  }
};

std::string implName(const ::testing::TestParamInfo<AesImplementation>& info) {
  // Every value but X86AesNi is named Bitsliced, which fits the two instantiated routines. A third
  // would need its own name here, since gtest rejects duplicate parameter names.
  return info.param == AesImplementation::X86AesNi ? "X86AesNi" : "Bitsliced";
}

// Gives a vector the compile-time length that the init calls are passed. The span points into v
// without copying, so callers keep key and iv in named locals.
template <size_t N>
std::span<const uint8_t, N> fixed(const std::vector<uint8_t>& v) {
  EXPECT_EQ(v.size(), N);
  return std::span<const uint8_t, N>(v.data(), N);
}

}  // namespace

TEST_P(AesImpl, EcbKnownAnswers) {
  size_t n = 0;
  for (const char* file :
       {"ciphers/AES/ECB/ECBGFSbox128.rsp", "ciphers/AES/ECB/ECBKeySbox128.rsp", "ciphers/AES/ECB/ECBVarKey128.rsp",
        "ciphers/AES/ECB/ECBVarTxt128.rsp", "ciphers/AES/ECB/ECBMMT128.rsp"}) {
    for (const auto& r : readVectorFile(file)) {
      if (r.count("_section") == 0 || r.at("_section") != "ENCRYPT" || !r.count("KEY")) continue;
      const auto key = hexBytes(r.at("KEY"));
      // Holds the plaintext first and the ciphertext after the loop, as each block is encrypted
      // onto itself. The length must be a multiple of 16, or the last subspan would run past the
      // end.
      auto data = hexBytes(r.at("PLAINTEXT"));
      RijndaelContext ctx;
      ctx.init(fixed<16>(key), GetParam());
      // In place, block by block (input and output the same buffer).
      for (size_t off = 0; off < data.size(); off += 16)
        ctx.encrypt(std::span(data).subspan(off, 16), std::span(data).subspan(off, 16));
      EXPECT_EQ(svptest::toHex(data), r.at("CIPHERTEXT")) << file << " COUNT=" << r.at("COUNT");
      ctx.clear();
      ++n;
    }
  }
  EXPECT_GT(n, 250u);
}

TEST_P(AesImpl, Fips197Example) {
  const auto key = hexBytes("000102030405060708090a0b0c0d0e0f");
  const auto pt = hexBytes("00112233445566778899aabbccddeeff");
  RijndaelContext ctx;
  ctx.init(fixed<16>(key), GetParam());
  std::array<uint8_t, 16> out{};
  ctx.encrypt(pt, out);
  EXPECT_EQ(svptest::toHex(std::vector<uint8_t>(out.begin(), out.end())), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST_P(AesImpl, CtrRfc3686AndSp80038a) {
  size_t n = 0;
  for (const auto& r : readVectorFile("ciphers/AES/CTR/aes-128-ctr.txt")) {
    if (!r.count("KEY")) continue;
    const auto key = hexBytes(r.at("KEY"));
    const auto iv = hexBytes(r.at("IV"));
    const auto pt = hexBytes(r.at("PLAINTEXT"));
    std::vector<uint8_t> out(pt.size());
    Ctr ctr;
    ctr.init(fixed<16>(key), fixed<16>(iv), GetParam());
    ctr.encrypt(pt, out);
    // The expected text is decoded and encoded again so that both sides have the same letter case.
    EXPECT_EQ(svptest::toHex(out), svptest::toHex(hexBytes(r.at("CIPHERTEXT"))));
    ctr.clear();
    ++n;
  }
  EXPECT_GE(n, 3u);
  // SP 800-38A F.5.1 (CTR-AES128.Encrypt).
  const auto key = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
  // The counter block ends in ff, so the second of the four blocks already needs a carry: fcfdfeff
  // becomes fcfdff00.
  const auto iv = hexBytes("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const auto pt = hexBytes(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  std::vector<uint8_t> out(pt.size());
  Ctr ctr;
  ctr.init(fixed<16>(key), fixed<16>(iv), GetParam());
  ctr.encrypt(pt, out);
  EXPECT_EQ(svptest::toHex(out),
            "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
            "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
}

TEST_P(AesImpl, GcmEncryptVectors) {
  size_t n = 0;
  for (const auto& r : readVectorFile("ciphers/AES/GCM/gcmEncryptExtIV128.rsp")) {
    // Only 96-bit IVs fit the 12-byte span given to init; records with other IV lengths are passed
    // over.
    if (!r.count("Key") || r.at("IVlen") != "96") continue;
    const auto key = hexBytes(r.at("Key"));
    const auto iv = hexBytes(r.at("IV"));
    const auto pt = hexBytes(r.at("PT"));
    const auto aad = hexBytes(r.at("AAD"));
    const auto tag = hexBytes(r.at("Tag"));
    std::vector<uint8_t> ct(pt.size());
    std::vector<uint8_t> gotTag(tag.size());
    Gcm g;
    g.init(fixed<16>(key), fixed<12>(iv), aad, GetParam());
    g.encrypt(pt, ct);
    g.getTag(gotTag);  // shorter tags are the tag's first bytes
    g.clear();
    ASSERT_EQ(svptest::toHex(ct), r.at("CT")) << "Count=" << r.at("Count") << " PTlen=" << r.at("PTlen");
    ASSERT_EQ(svptest::toHex(gotTag), r.at("Tag")) << "Count=" << r.at("Count") << " PTlen=" << r.at("PTlen");
    ++n;
  }
  EXPECT_GT(n, 1000u);
}

TEST_P(AesImpl, GcmDecryptVectorsReleaseOnlyAuthenticPlaintext) {
  size_t good = 0, bad = 0;
  for (const auto& r : readVectorFile("ciphers/AES/GCM/gcmDecrypt128.rsp")) {
    if (!r.count("Key") || r.at("IVlen") != "96" || r.at("Taglen") != "128") continue;
    const auto key = hexBytes(r.at("Key"));
    const auto iv = hexBytes(r.at("IV"));
    const auto ct = hexBytes(r.at("CT"));
    const auto aad = hexBytes(r.at("AAD"));
    const auto tag = hexBytes(r.at("Tag"));
    // The filler shows whether open wrote anything: after a rejected tag every byte must still be
    // 0xA5. A zero fill could not tell an untouched buffer from a wiped one.
    std::vector<uint8_t> pt(ct.size(), 0xA5);
    Gcm g;
    g.init(fixed<16>(key), fixed<12>(iv), aad, GetParam());
    const bool ok = g.open(ct, tag, pt);
    g.clear();
    if (r.count("FAIL")) {
      EXPECT_FALSE(ok) << "Count=" << r.at("Count");
      EXPECT_TRUE(std::all_of(pt.begin(), pt.end(), [](uint8_t b) { return b == 0xA5; }));
      ++bad;
    } else {
      ASSERT_TRUE(ok) << "Count=" << r.at("Count");
      EXPECT_EQ(svptest::toHex(pt), r.at("PT"));
      ++good;
    }
  }
  // Both kinds must occur, since an open that gave one fixed answer would satisfy a file holding
  // only the other checks' opposite.
  EXPECT_GT(good, 100u);
  EXPECT_GT(bad, 100u);
}

INSTANTIATE_TEST_SUITE_P(Routines, AesImpl,
                         ::testing::Values(AesImplementation::Bitsliced, AesImplementation::X86AesNi), implName);
