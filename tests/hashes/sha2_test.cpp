// SHA-2: NIST CAVP vectors for every variant and every SHA-256 routine this
// processor can run, padding boundaries, splits, and misuse.

#include <gtest/gtest.h>

#include <random>

#include <openssl/evp.h>
#include "hashes/sha2.hpp"
#include "hashes/sha2_ref.hpp"
#include "hashes/vector_file.hpp"
#include "support/support.hpp"

using namespace hashes;
using hashtest::hexBytes;
using hashtest::readVectorFile;

namespace {

// Checks the SHA-2 contexts and the block compression beneath them against CAVP files, a reference
// compressor, OpenSSL and their own one-shot results. Tests on Sha256Impl repeat for each SHA-256
// routine: the parameter goes through digestWith into init, which fixes the routine for that
// context, and SetUp skips those the processor cannot run. The SHA-512 family uses the default
// choice. The remaining tests cover the life cycle, where init must come before update and finish
// and clear returns the context to an unusable, zeroed state.
template <class Ctx>
std::string hexOf(const MDigest<Ctx::digestSize * 8>& d) {
  return toString(d);
}

// Hashes with an explicit routine choice.
template <class Ctx>
auto digestWith(Sha2Implementation impl, std::span<const uint8_t> data) {
  Ctx ctx;
  ctx.init(impl, cpuFeatures());
  ctx.update(data);
  // The digest is taken out as a value first, since clear wipes the context.
  auto d = ctx.finish();
  ctx.clear();
  return d;
}

template <class Ctx>
void checkMsgFile(const char* file, Sha2Implementation impl) {
  const auto records = readVectorFile(file);
  // A fatal failure here returns only from this helper, so the calling test still goes on to its
  // next file.
  ASSERT_GT(records.size(), 10u) << file;
  for (const auto& r : records) {
    if (!r.count("Msg") || !r.count("MD")) continue;
    auto msg = hexBytes(r.at("Msg"));
    msg.resize(std::stoul(r.at("Len")) / 8);  // "Len = 0" comes with "Msg = 00"
    EXPECT_EQ(toString(digestWith<Ctx>(impl, msg)), r.at("MD")) << file << " Len=" << r.at("Len");
  }
}

class Sha256Impl : public ::testing::TestWithParam<Sha2Implementation> {
 protected:
  void SetUp() override {
    if (!sha256ImplementationAvailable(GetParam(), cpuFeatures()))
      GTEST_SKIP() << "this processor lacks the instructions of this SHA-256 routine";
  }
};

// Names become part of the test names and must differ from each other; Default is reached through
// the default branch.
std::string implName(const ::testing::TestParamInfo<Sha2Implementation>& info) {
  switch (info.param) {
    case Sha2Implementation::Ref: return "Ref";
    case Sha2Implementation::X86ShaNi: return "X86ShaNi";
    case Sha2Implementation::X86Avx2: return "X86Avx2";
    default: return "Default";
  }
}

}  // namespace

TEST_P(Sha256Impl, CavpShortAndLongMessages) {
  checkMsgFile<sha256>("hashes/SHA2/SHA256ShortMsg.rsp", GetParam());
  checkMsgFile<sha256>("hashes/SHA2/SHA256LongMsg.rsp", GetParam());
  // SHA-224 uses the SHA-256 compression with another initial state and a shorter result, so the
  // same routine parameter applies to it.
  checkMsgFile<sha224>("hashes/SHA2/SHA224ShortMsg.rsp", GetParam());
  checkMsgFile<sha224>("hashes/SHA2/SHA224LongMsg.rsp", GetParam());
}

TEST_P(Sha256Impl, CavpMonteCarlo) {
  const auto records = readVectorFile("hashes/SHA2/SHA256Monte.rsp");
  ASSERT_FALSE(records.empty());
  std::vector<uint8_t> seed;
  size_t checked = 0;
  for (const auto& r : records) {
    if (r.count("Seed")) {
      seed = hexBytes(r.at("Seed"));
      continue;
    }
    if (!r.count("MD")) continue;
    // A sliding window of the last three digests, all equal to the seed at the start of each
    // record. The message is their concatenation, oldest first: 3 * 32 = 96 bytes, which padding
    // extends to two blocks.
    std::array<std::vector<uint8_t>, 3> md = {seed, seed, seed};
    std::vector<uint8_t> m(96);
    // Counting starts at 3 because the three seeds take places 0 to 2; that leaves 1000 digests
    // per record.
    for (int i = 3; i < 1003; ++i) {
      std::copy(md[0].begin(), md[0].end(), m.begin());
      std::copy(md[1].begin(), md[1].end(), m.begin() + 32);
      std::copy(md[2].begin(), md[2].end(), m.begin() + 64);
      auto d = digestWith<sha256>(GetParam(), m);
      // Shifts the window by one. The order matters: each slot is moved out before it is refilled,
      // and the newest digest goes last.
      md[0] = std::move(md[1]);
      md[1] = std::move(md[2]);
      md[2].assign(d.data.begin(), d.data.end());
    }
    // The last digest seeds the next record, so a mismatch below ends the test instead of
    // spreading to all later records.
    seed = md[2];
    ASSERT_EQ(svptest::toHex(seed), r.at("MD")) << "COUNT=" << r.at("COUNT");
    ++checked;
  }
  EXPECT_EQ(checked, 100u);
}

// Every routine agrees with the reference on random multi-block inputs, and
// the compression entry point works on whole blocks straight from memory.
TEST_P(Sha256Impl, AgreesWithReferenceOnRandomBlocks) {
  std::mt19937_64 rng(7);
  const Sha256CompressFunc f = getSha256CompressFunction(GetParam(), cpuFeatures());
  for (int blocks = 0; blocks <= 9; ++blocks) {
    // The three extra bytes belong to no whole block and must not affect the state. With blocks =
    // 0 only they are present, and the result must match the reference's for no blocks at all.
    std::vector<uint8_t> data(64 * blocks + 3);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Both states start from the SHA-256 initial value, so any difference afterwards comes from
    // the compression alone.
    std::array<uint32_t, 8> s1 = detail::Sha2Traits<256, uint32_t>::iv, s2 = s1;
    f(s1, data, blocks);
    sha2_ref::sha256Compress(s2, data, blocks);
    EXPECT_EQ(s1, s2) << blocks;
  }
}

INSTANTIATE_TEST_SUITE_P(Routines, Sha256Impl,
                         ::testing::Values(Sha2Implementation::Ref, Sha2Implementation::X86Avx2,
                                           Sha2Implementation::X86ShaNi, Sha2Implementation::Default),
                         implName);

TEST(Sha512Family, CavpShortAndLongMessages) {
  checkMsgFile<sha384>("hashes/SHA2/SHA384ShortMsg.rsp", Sha2Implementation::Default);
  checkMsgFile<sha384>("hashes/SHA2/SHA384LongMsg.rsp", Sha2Implementation::Default);
  checkMsgFile<sha512>("hashes/SHA2/SHA512ShortMsg.rsp", Sha2Implementation::Default);
  checkMsgFile<sha512>("hashes/SHA2/SHA512LongMsg.rsp", Sha2Implementation::Default);
  checkMsgFile<sha512_224>("hashes/SHA2/SHA512_224ShortMsg.rsp", Sha2Implementation::Default);
  checkMsgFile<sha512_224>("hashes/SHA2/SHA512_224LongMsg.rsp", Sha2Implementation::Default);
  checkMsgFile<sha512_256>("hashes/SHA2/SHA512_256ShortMsg.rsp", Sha2Implementation::Default);
  checkMsgFile<sha512_256>("hashes/SHA2/SHA512_256LongMsg.rsp", Sha2Implementation::Default);
}

TEST(Sha2, EmptyInputAndEmptyUpdate) {
  EXPECT_EQ(toString(sha256::digest(std::string_view())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(toString(sha512::digest(std::string_view())),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  // An empty update changes nothing, not even the length.
  sha256 ctx;
  ctx.init();
  // A default span has a null data pointer as well as size zero.
  ctx.update(std::span<const uint8_t>());
  EXPECT_EQ(ctx.length, 0u);
  EXPECT_EQ(ctx.finish(), sha256::digest(std::string_view()));
}

// Any split of the input across update calls gives the one-shot digest.
template <class Ctx>
void checkSplits() {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  const size_t B = Ctx::blockSize;
  // The totals sit around the block edges. For 64-byte blocks, B - 9 = 55 leaves just enough room
  // for the 0x80 byte and the 8-byte length, while 56 needs another block. With 128-byte blocks
  // the length field takes 16 bytes, so both values already need a second block; that edge,
  // 111/112, is crossed in EveryLengthAgreesWithOpenSsl.
  for (size_t total : {size_t{0}, B - 9, B - 8, B - 1, B, B + 1, 2 * B + 5, data.size()}) {
    std::span<const uint8_t> in(data.data(), total);
    const auto expected = Ctx::digest(in);
    for (size_t piece : {size_t{1}, B - 1, B, B + 1, 2 * B + 1}) {
      Ctx ctx;
      ctx.init();
      // The last piece is cut to what remains. A total of 0 makes no update call, so finish
      // directly after init is covered as well.
      for (size_t p = 0; p < total; p += piece) ctx.update(in.subspan(p, std::min(piece, total - p)));
      EXPECT_EQ(ctx.finish(), expected) << "total " << total << " piece " << piece;
    }
    // 63 + 1 style: one short head then the rest.
    Ctx ctx;
    ctx.init();
    // When total is below B the head takes everything and the second update is empty.
    const size_t head = std::min(total, B - 1);
    ctx.update(in.first(head));
    ctx.update(in.subspan(head));
    EXPECT_EQ(ctx.finish(), expected);
  }
}

TEST(Sha2, AnySplitGivesTheSameDigest) {
  checkSplits<sha224>();
  checkSplits<sha256>();
  checkSplits<sha384>();
  checkSplits<sha512>();
  checkSplits<sha512_256>();
}

TEST(Sha2, ClearWipesAndFinishTruncates) {
  sha256 ctx;
  ctx.init();
  ctx.update(std::string_view("abc"));
  // finish fills the span it is given: 12 bytes here, which must equal the first 12 of the full
  // 32.
  std::array<uint8_t, 12> shortOut{};
  ctx.finish(shortOut);
  const auto full = sha256::digest(std::string_view("abc"));
  EXPECT_TRUE(std::equal(shortOut.begin(), shortOut.end(), full.data.begin()));
  ctx.clear();
  // Looks at the whole object, including any padding and the routine pointer, so a field added to
  // the context must be wiped by clear too.
  const auto* raw = reinterpret_cast<const uint8_t*>(&ctx);
  EXPECT_TRUE(std::all_of(raw, raw + sizeof ctx, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(ctx.compressFunc, nullptr);
}

// Each block runs in a child process, so the abort does not end the test run. The first context
// was cleared and the second never initialised; both must be stopped by the check on compressFunc.
// The second pattern is a regular expression, hence the escaped parentheses.
TEST(Sha2Death, UseAfterClearIsADefect) {
  EXPECT_DEATH(
      {
        sha256 ctx;
        ctx.init();
        ctx.clear();
        ctx.update(std::string_view("x"));
      },
      "Context should be initialized first!");
  EXPECT_DEATH(
      {
        sha512 ctx;
        (void)ctx.finish();
      },
      "`not \\(isNil\\(ctx.compressFunc\\)\\)` Context should be initialized first!");
}

// 100 bytes hold one whole block and 36 bytes more, while two blocks need 128.
TEST(Sha2Death, CompressingPastTheDataIsADefect) {
  std::array<uint8_t, 100> data{};
  std::array<uint32_t, 8> st{};
  EXPECT_DEATH(sha2_ref::sha256Compress(st, data, 2), "IndexDefect");
}

TEST(Sha2, DefaultSlotResolvesOnce) {
  std::array<uint32_t, 8> st = detail::Sha2Traits<256, uint32_t>::iv;
  std::array<uint8_t, 64> block{};
  // The call goes through the default slot, so the slot is read only afterwards, when it must hold
  // the routine chosen for this processor.
  sha256Compress(st, block, 1);
  EXPECT_EQ(default_sha256_compress_func.load(), getSha256CompressFunction(Sha2Implementation::Default, cpuFeatures()));
}

TEST(Sha2, DigestTextAndFromHex) {
  MDigest<256> zero;
  EXPECT_EQ(toString(zero), std::string(64, '0'));
  std::array<MDigest<256>, 2> two{};
  std::string text;
  appendText(text, two);
  // Two digests of 64 digits, two brackets and the two characters of the separator: 128 + 2 + 2.
  EXPECT_EQ(text.size(), 132u);
  EXPECT_EQ(text, "[" + std::string(64, '0') + ", " + std::string(64, '0') + "]");
  // The prefix is dropped and digits fill from the left. The odd last digit becomes the high half
  // of its byte, so abc gives ab, c0 and then zeros.
  const auto d = fromHex<256>("0xabc");
  EXPECT_EQ(d.data[0], 0xab);
  EXPECT_EQ(d.data[1], 0xc0);
  EXPECT_EQ(d.data[2], 0x00);
}

// Every length across the one- and two-block padding paths (55/56 for
// SHA-256, 111/112 for SHA-512) against OpenSSL as an independent oracle.
TEST(Sha2, EveryLengthAgreesWithOpenSsl) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 17);
  auto oracle = [](const EVP_MD* md, std::span<const uint8_t> in) {
    // The buffer takes its size from the algorithm, so all of it is digest and can be turned into
    // hex whole.
    std::vector<uint8_t> out(EVP_MD_get_size(md));
    unsigned len = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &len, md, nullptr);
    return svptest::toHex(out);
  };
  for (size_t n = 0; n <= data.size(); ++n) {
    std::span<const uint8_t> in(data.data(), n);
    ASSERT_EQ(toString(sha224::digest(in)), oracle(EVP_sha224(), in)) << n;
    ASSERT_EQ(toString(sha256::digest(in)), oracle(EVP_sha256(), in)) << n;
    ASSERT_EQ(toString(sha384::digest(in)), oracle(EVP_sha384(), in)) << n;
    ASSERT_EQ(toString(sha512::digest(in)), oracle(EVP_sha512(), in)) << n;
    ASSERT_EQ(toString(sha512_256::digest(in)), oracle(EVP_sha512_256(), in)) << n;
    // The default may resolve to a faster routine, so the reference one is compared separately at
    // every length.
    ASSERT_EQ(toString(digestWith<sha256>(Sha2Implementation::Ref, in)), oracle(EVP_sha256(), in)) << n;
  }
}
