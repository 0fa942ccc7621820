// Keccak/SHA-3/SHAKE, SHA-1, RIPEMD-160, BLAKE2, HMAC-SHA256 and
// HKDF-SHA256 against the official vectors of python3-cryptography-vectors.

#include <gtest/gtest.h>

#include "hashes/blake2.hpp"
#include "hashes/hkdf.hpp"
#include "hashes/hmac.hpp"
#include "hashes/keccak.hpp"
#include "hashes/ripemd.hpp"
#include "hashes/sha.hpp"
#include "hashes/vector_file.hpp"
#include "support/support.hpp"

using namespace hashes;
using hashtest::hexBytes;
using hashtest::readVectorFile;

namespace {

// "Len" is in bits; "Len = 0" comes with "Msg = 00".
std::vector<uint8_t> message(const hashtest::Record& r) {
  auto msg = hexBytes(r.at("Msg"));
  // Len = 16 keeps two bytes; Len = 0 cuts off the one placeholder byte and leaves an empty
  // message.
  msg.resize(std::stoul(r.at("Len")) / 8);
  return msg;
}

// Compares the one-shot digest of each record that has both Msg and MD; other records, such as
// file headers, are skipped. minRecords is a floor on the records compared, so a file that yields
// too few fails. The comparison is on text, so MD must be written in the letter case toString
// uses.
template <class Ctx>
void checkDigestFile(const char* file, size_t minRecords = 5) {
  const auto records = readVectorFile(file);
  size_t n = 0;
  for (const auto& r : records) {
    if (!r.count("Msg") || !r.count("MD")) continue;
    EXPECT_EQ(toString(Ctx::digest(message(r))), r.at("MD")) << file << " Len=" << r.at("Len");
    ++n;
  }
  EXPECT_GE(n, minRecords) << file;
}

// Checks a chain in which each digest is the input of the next. The Seed record only sets md; each
// MD record then runs 1000 digests on from where the previous one stopped, so 100 records make
// 100,000 digests and their order matters.
template <class Ctx>
void checkSha3Monte(const char* file) {
  const auto records = readVectorFile(file);
  std::vector<uint8_t> md;
  size_t n = 0;
  for (const auto& r : records) {
    if (r.count("Seed")) {
      md = hexBytes(r.at("Seed"));
      continue;
    }
    if (!r.count("MD")) continue;
    for (int i = 0; i < 1000; ++i) {
      const auto d = Ctx::digest(md);
      // md is also the input, so it is replaced only after the digest is complete.
      md.assign(d.data.begin(), d.data.end());
    }
    // Stops at the first mismatch, because all later records continue from this md.
    ASSERT_EQ(svptest::toHex(md), r.at("MD")) << file << " COUNT=" << r.at("COUNT");
    ++n;
  }
  EXPECT_EQ(n, 100u) << file;
}

template <class Ctx>
void checkShakeFile(const char* file, size_t minRecords = 5) {
  const auto records = readVectorFile(file);
  size_t n = 0;
  for (const auto& r : records) {
    if (!r.count("Msg") || !r.count("Output")) continue;
    // Without a Len field the whole Msg is taken as it stands.
    std::vector<uint8_t> msg = r.count("Len") ? message(r) : hexBytes(r.at("Msg"));
    const auto expected = hexBytes(r.at("Output"));
    // SHAKE has no fixed output length, so the expected text decides how many bytes are squeezed
    // out.
    std::vector<uint8_t> out(expected.size());
    Ctx::digest(msg, out);
    EXPECT_EQ(svptest::toHex(out), r.at("Output")) << file;
    ++n;
  }
  EXPECT_GE(n, minRecords) << file;
}

}  // namespace

// The numbers are minimums rather than exact counts; SHA3-512, with the smallest rate, has the
// lower one. Only SHA3-256 also runs the chained check.
TEST(Sha3Vectors, ShortLongAndMonte) {
  checkDigestFile<sha3_224>("hashes/SHA3/SHA3_224ShortMsg.rsp", 100);
  checkDigestFile<sha3_224>("hashes/SHA3/SHA3_224LongMsg.rsp", 100);
  checkDigestFile<sha3_256>("hashes/SHA3/SHA3_256ShortMsg.rsp", 100);
  checkDigestFile<sha3_256>("hashes/SHA3/SHA3_256LongMsg.rsp", 100);
  checkDigestFile<sha3_384>("hashes/SHA3/SHA3_384ShortMsg.rsp", 100);
  checkDigestFile<sha3_384>("hashes/SHA3/SHA3_384LongMsg.rsp", 100);
  checkDigestFile<sha3_512>("hashes/SHA3/SHA3_512ShortMsg.rsp", 70);
  checkDigestFile<sha3_512>("hashes/SHA3/SHA3_512LongMsg.rsp", 70);
  checkSha3Monte<sha3_256>("hashes/SHA3/SHA3_256Monte.rsp");
}

TEST(ShakeVectors, ShortLongAndVariableOutput) {
  checkShakeFile<shake128>("hashes/SHAKE/SHAKE128ShortMsg.rsp", 100);
  checkShakeFile<shake128>("hashes/SHAKE/SHAKE128LongMsg.rsp", 100);
  checkShakeFile<shake128>("hashes/SHAKE/SHAKE128VariableOut.rsp", 100);
  checkShakeFile<shake256>("hashes/SHAKE/SHAKE256ShortMsg.rsp", 100);
  checkShakeFile<shake256>("hashes/SHAKE/SHAKE256LongMsg.rsp", 100);
  checkShakeFile<shake256>("hashes/SHAKE/SHAKE256VariableOut.rsp", 100);
}

TEST(Sha1Vectors, ShortAndLongMessages) {
  checkDigestFile<sha1>("hashes/SHA1/SHA1ShortMsg.rsp", 60);
  checkDigestFile<sha1>("hashes/SHA1/SHA1LongMsg.rsp", 60);
}

TEST(Ripemd160Vectors, Published) { checkDigestFile<ripemd160>("hashes/ripemd160/ripevectors.txt", 7); }

TEST(Blake2Vectors, Published) {
  checkDigestFile<blake2_512>("hashes/blake2/blake2b.txt", 5);
  checkDigestFile<blake2_256>("hashes/blake2/blake2s.txt", 5);
}

TEST(HmacVectors, Rfc4231Sha256) {
  const auto records = readVectorFile("HMAC/rfc-4231-sha256.txt");
  size_t n = 0;
  for (const auto& r : records) {
    if (!r.count("Key") || !r.count("Msg") || !r.count("MD")) continue;
    const auto key = hexBytes(r.at("Key"));
    const auto msg = hexBytes(r.at("Msg"));
    // The key size is printed because it selects the path: a key above 64 bytes is hashed first, a
    // shorter one is padded with zeros.
    EXPECT_EQ(toString(hmac_sha256::mac(key, msg)), r.at("MD")) << "key bytes " << key.size();
    // Incremental, byte by byte.
    hmac_sha256 h;
    h.init(key);
    // The span covers the loop's own copy of the byte, which is gone after the iteration, so
    // update must absorb it before returning.
    for (uint8_t b : msg) h.update(std::span<const uint8_t>(&b, 1));
    EXPECT_EQ(toString(h.finish()), r.at("MD"));
    h.clear();
    ++n;
  }
  EXPECT_GE(n, 5u);
}

TEST(HkdfVectors, Rfc5869Sha256) {
  const auto records = readVectorFile("KDF/rfc-5869-HKDF-SHA256.txt");
  size_t n = 0;
  // A blank line may split one case in two: gather fields until OKM.
  hashtest::Record r;
  for (const auto& part : records) {
    // Later parts add to the fields gathered so far. The clear at the end of a finished case keeps
    // its salt or info from leaking into the next one.
    for (const auto& [k, v] : part) r[k] = v;
    if (!r.count("IKM") || !r.count("OKM")) continue;
    const auto ikm = hexBytes(r.at("IKM"));
    const auto salt = hexBytes(r.at("salt"));
    const auto info = hexBytes(r.at("info"));
    // Checking PRK on its own tells a fault in the extract step from one in the expand step.
    EXPECT_EQ(toString(hkdfExtract(salt, ikm)), r.at("PRK"));
    // L is in bytes. An L of 42 takes all 32 bytes of T(1) and the first 10 of T(2), so the
    // chaining between blocks is covered too.
    std::vector<uint8_t> okm(std::stoul(r.at("L")));
    hkdf(salt, ikm, info, okm);
    EXPECT_EQ(svptest::toHex(okm), r.at("OKM")) << "COUNT=" << r.at("COUNT");
    // The discovery derivation takes only T(1), the first 32 bytes.
    std::array<uint8_t, 32> first{};
    hkdf(salt, ikm, info, first);
    // Reads 32 bytes from okm, so each case needs an L of at least 32.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), okm.begin()));
    r.clear();
    ++n;
  }
  EXPECT_EQ(n, 3u);
}
