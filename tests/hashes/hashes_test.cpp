// Behaviour of the hash contexts beyond the vectors: splits, padding edges,
// wiping, the HMAC key rule and the routine choices.

#include <gtest/gtest.h>

#include <random>

#include "hashes/blake2.hpp"
#include "hashes/hmac.hpp"
#include "hashes/keccak.hpp"
#include "hashes/ripemd.hpp"
#include "hashes/sha.hpp"
#include "hashes/sha2.hpp"
#include "support/support.hpp"

using namespace hashes;

namespace {

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 151 + 3);
  return v;
}

// The same input in pieces of every listed size gives the one-shot digest.
template <class Ctx>
void checkSplits(size_t block) {
  const auto data = pattern(3 * block + 7);
  for (size_t total : {size_t{0}, block - 1, block, block + 1, 2 * block, data.size()}) {
    std::span<const uint8_t> in(data.data(), total);
    const auto expected = Ctx::digest(in);
    for (size_t piece : {size_t{1}, size_t{7}, block - 1, block, block + 1}) {
      Ctx ctx;
      ctx.init();
      for (size_t p = 0; p < total; p += piece) ctx.update(in.subspan(p, std::min(piece, total - p)));
      ASSERT_EQ(ctx.finish(), expected) << typeid(Ctx).name() << " total " << total << " piece " << piece;
      ctx.clear();
    }
  }
}

}  // namespace

TEST(HashSplits, EveryHashGivesTheSameDigestForAnySplit) {
  checkSplits<sha1>(64);
  checkSplits<ripemd160>(64);
  checkSplits<blake2_512>(128);
  checkSplits<blake2_256>(64);
  checkSplits<keccak224>(144);
  checkSplits<keccak256>(136);
  checkSplits<keccak384>(104);
  checkSplits<keccak512>(72);
  checkSplits<sha3_256>(136);
  checkSplits<sha256>(64);
  checkSplits<sha512>(128);
  // The generic one-shot form.
  const auto in = pattern(77);
  EXPECT_EQ(digest<sha256>(in), sha256::digest(in));
  EXPECT_EQ(digest<keccak256>(in), keccak256::digest(in));
}

TEST(Keccak, EmptyDigestsAndPadByteSharingTheLastRateByte) {
  EXPECT_EQ(toString(keccak256::digest(std::string_view())),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(toString(sha3_256::digest(std::string_view())),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  // Input of rate - 1 bytes: pad byte and 0x80 fall into one byte.
  keccak256 k;
  k.init();
  k.update(std::vector<uint8_t>(135, 0));
  std::array<uint8_t, 200> expected{};
  expected[135] = 0x81;
  keccakTransform(expected);
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 32, k.finish().data.begin()));
  sha3_256 s;
  s.init();
  s.update(std::vector<uint8_t>(135, 0));
  expected.fill(0);
  expected[135] = 0x86;
  keccakTransform(expected);
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 32, s.finish().data.begin()));
}

TEST(Keccak, ShakeSqueezesAcrossBlocksInAnyPieces) {
  const auto msg = pattern(50);
  std::vector<uint8_t> whole(300);
  shake128::digest(msg, whole);
  for (size_t piece : {size_t{1}, size_t{17}, size_t{167}, size_t{168}, size_t{169}}) {
    shake128 ctx;
    ctx.init();
    ctx.update(msg);
    ctx.xof();
    std::vector<uint8_t> out(300);
    for (size_t p = 0; p < out.size(); p += piece)
      ctx.output(std::span(out).subspan(p, std::min(piece, out.size() - p)));
    EXPECT_EQ(out, whole) << piece;
  }
  // The empty message's SHAKE128 output starts with the published bytes.
  std::array<uint8_t, 16> empty{};
  shake128::digest({}, empty);
  EXPECT_EQ(svptest::toHex(std::vector<uint8_t>(empty.begin(), empty.end())), "7f9c2ba4e88f827d616045507605853e");
}

TEST(Keccak, BothPermutationRoutinesAgree) {
  if (!keccakImplementationAvailable(KeccakImplementation::X86Bmi)) GTEST_SKIP() << "no BMI1/BMI2";
  std::mt19937_64 rng(3);
  for (int k = 0; k < 50; ++k) {
    std::array<uint8_t, 200> a;
    for (auto& b : a) b = static_cast<uint8_t>(rng());
    auto b = a;
    detail::keccakTransformWith(a, KeccakImplementation::Generic);
    detail::keccakTransformWith(b, KeccakImplementation::X86Bmi);
    ASSERT_EQ(a, b);
  }
}

TEST(Padding, Sha1AndRipemdBothPaddingPaths) {
  // 55 bytes fit the length in the last block, 56..63 need another.
  for (size_t n : {55, 56, 63, 64}) {
    const auto in = pattern(n);
    sha1 a;
    a.init();
    for (uint8_t b : in) a.update(std::span<const uint8_t>(&b, 1));
    EXPECT_EQ(a.finish(), sha1::digest(in)) << n;
    ripemd160 r;
    r.init();
    r.update(std::span<const uint8_t>(in).first(n / 2));
    r.update(std::span<const uint8_t>(in).subspan(n / 2));
    EXPECT_EQ(r.finish(), ripemd160::digest(in)) << n;
  }
  EXPECT_EQ(toString(sha1::digest(std::string_view("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(toString(ripemd160::digest(std::string_view())), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
}

TEST(Blake2, ExactlyOneBlockCompressesOnceWithTheFinalFlag) {
  const auto in = pattern(128);
  blake2_512 ctx;
  ctx.init();
  ctx.update(in);
  EXPECT_EQ(ctx.c, 128);  // still buffered: the last block waits for finish
  EXPECT_EQ(ctx.t[0], 0u);
  const auto d = ctx.finish();
  EXPECT_EQ(ctx.t[0], 128u);
  EXPECT_EQ(d, blake2_512::digest(in));
  blake2_256 s;
  s.init();
  s.update(pattern(64));
  EXPECT_EQ(s.c, 64);
  EXPECT_EQ(s.t[0], 0u);
}

TEST(Hmac, KeyOfOneBlockIsUsedAsIsAndLongerKeysAreHashed) {
  const auto msg = pattern(40);
  const auto key64 = pattern(64);
  const auto key65 = pattern(65);
  // A 65-byte key acts as its SHA-256 digest.
  const auto hashed = sha256::digest(key65);
  EXPECT_EQ(hmac_sha256::mac(key65, msg), hmac_sha256::mac(hashed.data, msg));
  // A 64-byte key is not hashed: it differs from the hashed-key MAC.
  EXPECT_NE(hmac_sha256::mac(key64, msg), hmac_sha256::mac(sha256::digest(key64).data, msg));
  // Padding the key with zeros to the block size changes nothing.
  auto padded = pattern(20);
  const auto base = hmac_sha256::mac(padded, msg);
  padded.resize(64, 0);
  EXPECT_EQ(hmac_sha256::mac(padded, msg), base);
  hmac_sha256 h;
  h.init(key64);
  h.update(msg);
  (void)h.finish();
  h.clear();
  const auto* raw = reinterpret_cast<const uint8_t*>(&h);
  EXPECT_TRUE(std::all_of(raw, raw + sizeof h, [](uint8_t b) { return b == 0; }));
}

TEST(Wiping, ClearZeroesEveryContext) {
  auto allZero = [](const auto& ctx) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&ctx);
    return std::all_of(raw, raw + sizeof ctx, [](uint8_t b) { return b == 0; });
  };
  const auto in = pattern(100);
  keccak256 k;
  k.init();
  k.update(in);
  (void)k.finish();
  k.clear();
  EXPECT_TRUE(allZero(k));
  sha1 s;
  s.init();
  s.update(in);
  (void)s.finish();
  s.clear();
  EXPECT_TRUE(allZero(s));
  ripemd160 r;
  r.init();
  r.update(in);
  (void)r.finish();
  r.clear();
  EXPECT_TRUE(allZero(r));
  blake2_512 b;
  b.init();
  b.update(in);
  (void)b.finish();
  b.clear();
  EXPECT_TRUE(allZero(b));
}

// The ARM64 capability word maps to the feature set the same way on every
// host: ArmNeon always, each capability bit to its own member, nothing else.
TEST(CpuFeatures, HwcapWordMapsToArmMembers) {
  using hashes::CpuFeature;
  struct Row {
    uint64_t hwcap;
    std::vector<CpuFeature> members;  // besides ArmNeon
  };
  const std::vector<Row> rows = {
      {0, {}},
      {1ULL << 3, {CpuFeature::ArmAes}},
      {1ULL << 5, {CpuFeature::ArmSha1}},
      {1ULL << 6, {CpuFeature::ArmSha2}},
      {1ULL << 7, {CpuFeature::ArmCrc32}},
      {1ULL << 21, {CpuFeature::ArmSha512}},
      // Bits the set does not track change nothing.
      {(1ULL << 0) | (1ULL << 1) | (1ULL << 4) | (1ULL << 8) | (1ULL << 20) | (1ULL << 63), {}},
      {~0ULL,
       {CpuFeature::ArmAes, CpuFeature::ArmSha1, CpuFeature::ArmSha2, CpuFeature::ArmCrc32, CpuFeature::ArmSha512}},
  };
  for (const auto& r : rows) {
    hashes::CpuFeatureSet want;
    want.incl(CpuFeature::ArmNeon);
    for (auto m : r.members) want.incl(m);
    EXPECT_EQ(hashes::cpuFeaturesFromHwcap(r.hwcap).bits, want.bits) << std::hex << r.hwcap;
  }
  // The positions of the members in the 16-bit word.
  EXPECT_EQ(hashes::cpuFeaturesFromHwcap(~0ULL).bits,
            (1U << 1) | (1U << 5) | (1U << 6) | (1U << 7) | (1U << 8) | (1U << 9));
}
