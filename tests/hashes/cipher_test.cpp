// AES building blocks, CTR and GCM behaviour beyond the vectors: the
// bitsliced S-box over all inputs, both GHASH routines, splits, counter
// wrap-around, tag truncation and the refusal of forged messages.

#include <gtest/gtest.h>

#include <random>

#include "hashes/bcmode.hpp"
#include "hashes/rijndael.hpp"
#include "hashes/rijndael_x86.hpp"
#include "support/support.hpp"

using namespace hashes;

namespace {

// Checks the AES routines against each other and the S-box against its mathematical definition,
// then builds up to GHASH, CTR and GCM. The AesImpl suite runs its tests once per routine; in the
// piecewise tests a single call on the bitsliced routine supplies the expected output. Random data
// comes from engines with fixed seeds, so a failure repeats with the same bytes. Forgery tests
// prefill the output with a marker byte to see whether a refused message wrote anything.
std::vector<uint8_t> randomBytesOf(size_t n, std::mt19937_64& rng) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The S-box from its definition: inverse in GF(2^8), then the affine map.
uint8_t referenceSbox(uint8_t x) {
  // Shift-and-add multiplication: `a` is doubled each round and added to the product by XOR
  // wherever `b` has a bit set.
  auto mul = [](uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
      if (b & 1) p ^= a;
      // The top bit must be read before the shift, because the cast drops it.
      const bool hi = a & 0x80;
      a = static_cast<uint8_t>(a << 1);
      // Reduces by x^8 + x^4 + x^3 + x + 1, whose low byte is 0x1b: doubling 0x80 leaves 0 after
      // the shift and 0x1b after this step.
      if (hi) a ^= 0x1b;
      b >>= 1;
    }
    return p;
  };
  // Zero has no inverse and keeps 0 here, so its S-box value is 0x63. For other inputs the search
  // finds exactly one match.
  uint8_t inv = 0;
  for (int c = 1; c < 256 && x != 0; ++c)
    if (mul(x, static_cast<uint8_t>(c)) == 1) inv = static_cast<uint8_t>(c);
  auto rotl8 = [](uint8_t v, int s) { return static_cast<uint8_t>((v << s) | (v >> (8 - s))); };
  // For x = 1 the inverse is 1, the rotations add 2, 4, 8 and 16 to make 0x1f, and XOR with 0x63
  // gives 0x7c.
  return static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
}

class AesImpl : public ::testing::TestWithParam<AesImplementation> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may use GetParam() without
    // asking again.
    if (!aesImplementationAvailable(GetParam())) GTEST_SKIP() << "this processor lacks AES-NI";
  }
};

// Becomes the suffix of the test names, which must be unique; the two-way choice suffices for the
// two values registered below.
std::string implName(const ::testing::TestParamInfo<AesImplementation>& info) {
  return info.param == AesImplementation::X86AesNi ? "X86AesNi" : "Bitsliced";
}

const std::array<uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<uint8_t, 12> kIv = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

}  // namespace

TEST(Aes, BitslicedSboxMatchesTheDefinitionOnAllInputs) {
  // 256 inputs in four passes of 64 byte positions.
  for (int base = 0; base < 256; base += 64) {
    uint64_t q[8] = {};
    for (int pos = 0; pos < 64; ++pos) {
      const int v = base + pos;
      // Word q[bit] collects that bit of all 64 bytes, one byte per bit position. With base 64 and
      // pos 3 the value is 67 (0x43), so bit 3 is set in q[0], q[1] and q[6].
      for (int bit = 0; bit < 8; ++bit) q[bit] |= static_cast<uint64_t>((v >> bit) & 1) << pos;
    }
    aes_ct64::bitsliceSbox(q);
    for (int pos = 0; pos < 64; ++pos) {
      int out = 0;
      for (int bit = 0; bit < 8; ++bit) out |= static_cast<int>((q[bit] >> pos) & 1) << bit;
      ASSERT_EQ(out, referenceSbox(static_cast<uint8_t>(base + pos))) << base + pos;
    }
  }
}

TEST(Aes, InterleaveAndOrthoAreInverses) {
  std::mt19937_64 rng(4);
  for (int k = 0; k < 20; ++k) {
    uint32_t w[4], back[4];
    for (auto& x : w) x = static_cast<uint32_t>(rng());
    uint64_t q[8] = {};
    aes_ct64::interleaveIn(q[0], q[4], w);
    aes_ct64::ortho(q);
    // The second call undoes the first, so interleaveOut sees the words interleaveIn produced.
    aes_ct64::ortho(q);
    aes_ct64::interleaveOut(back, q[0], q[4]);
    EXPECT_TRUE(std::equal(w, w + 4, back));
  }
}

TEST(Aes, BothRoutinesAgreeOnRandomKeysAndBlocks) {
  if (!aesImplementationAvailable(AesImplementation::X86AesNi)) GTEST_SKIP() << "no AES-NI";
  std::mt19937_64 rng(5);
  for (int k = 0; k < 200; ++k) {
    const auto key = randomBytesOf(16, rng);
    const auto block = randomBytesOf(16, rng);
    RijndaelContext a, b;
    // The key length is known only at run time in a vector, so the fixed-size span is built from
    // pointer and length.
    a.init(std::span<const uint8_t, 16>(key.data(), 16), AesImplementation::Bitsliced);
    b.init(std::span<const uint8_t, 16>(key.data(), 16), AesImplementation::X86AesNi);
    std::array<uint8_t, 16> oa{}, ob{};
    a.encrypt(block, oa);
    b.encrypt(block, ob);
    ASSERT_EQ(oa, ob);
  }
}

TEST(Ghash, CarrylessRoutineMatchesThePortableOne) {
#if defined(__x86_64__)
  if (!aesImplementationAvailable(AesImplementation::X86AesNi)) GTEST_SKIP() << "no AES-NI/PCLMULQDQ";
  std::mt19937_64 rng(6);
  // The power table below has room for eight 16-byte entries; the counts fall below, on and just
  // past multiples of eight.
  for (size_t blocks : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{17}, size_t{40}}) {
    const auto data = randomBytesOf(16 * blocks, rng);
    Block16 h, y1, y2;
    for (auto& b : h) b = static_cast<uint8_t>(rng());
    for (auto& b : y1) b = static_cast<uint8_t>(rng());
    // Copied before ghash changes y1, so both routines start from the same random state, not from
    // zero.
    y2 = y1;
    ghash(y1, h, data);
    alignas(16) std::array<uint8_t, 128> powers{};
    rijndael_x86::ghashPowers(powers.data(), h.data());
    rijndael_x86::ghashBlocks(powers.data(), y2.data(), data.data(), blocks);
    ASSERT_EQ(y1, y2) << blocks;
  }
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

TEST(Ghash, Bmul64AndRev64) {
  EXPECT_EQ(rev64(1), 0x8000000000000000ULL);
  // The two end bits swap places, so this value is its own reversal.
  EXPECT_EQ(rev64(0x8000000000000001ULL), 0x8000000000000001ULL);
  EXPECT_EQ(bmul64(0b11, 0b11), 0b101u);  // (x + 1)^2 = x^2 + 1
  EXPECT_EQ(bmul64(0xFFFFFFFFFFFFFFFFULL, 1), 0xFFFFFFFFFFFFFFFFULL);
}

TEST(Ctr, Inc128WrapsAroundAtTheTop) {
  Block16 b;
  b.fill(0xFF);
  inc128(b);
  EXPECT_EQ(b, Block16{});
  // The last byte is the lowest: 0xFF there becomes 0 and carries into byte 14.
  Block16 c{};
  c[15] = 0xFF;
  inc128(c);
  EXPECT_EQ(c[15], 0);
  EXPECT_EQ(c[14], 1);
}

TEST_P(AesImpl, CtrPiecesGiveTheSameStreamAsOneCall) {
  std::mt19937_64 rng(7);
  const auto data = randomBytesOf(200, rng);
  std::array<uint8_t, 16> iv;
  iv.fill(0xFF);  // the counter wraps to zero after the first block
  // With 0xFE in front the carry stops at this byte: the second counter is 0xFF followed by
  // fifteen zeros.
  iv[0] = 0xFE;
  std::vector<uint8_t> whole(data.size());
  Ctr ref;
  ref.init(kKey, iv, AesImplementation::Bitsliced);
  ref.encrypt(data, whole);
  // Sizes off the 16-byte grid end calls inside a block, so the context must carry unused
  // keystream over. A piece of 130 stops two bytes into the ninth block.
  for (size_t piece : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{130}}) {
    Ctr ctr;
    ctr.init(kKey, iv, GetParam());
    std::vector<uint8_t> out(data.size());
    for (size_t p = 0; p < data.size(); p += piece) {
      const size_t n = std::min(piece, data.size() - p);
      ctr.encrypt(std::span(data).subspan(p, n), std::span(out).subspan(p, n));
    }
    EXPECT_EQ(out, whole) << piece;
    // Decryption in place restores the plaintext.
    Ctr back;
    // A fresh context is needed, as the counter of `ctr` has already moved past the data.
    back.init(kKey, iv, GetParam());
    back.decrypt(out, out);
    EXPECT_EQ(out, data);
  }
  // All-FF counter: after one block the counter wraps to all zero.
  Ctr wrap;
  std::array<uint8_t, 16> ff;
  ff.fill(0xFF);
  wrap.init(kKey, ff, GetParam());
  std::vector<uint8_t> z(16, 0);
  wrap.encrypt(z, z);
  EXPECT_EQ(wrap.counter, Block16{});
}

TEST_P(AesImpl, GcmPiecesGiveTheSameCiphertextAndTag) {
  std::mt19937_64 rng(8);
  for (size_t len :
       {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{127}, size_t{128}, size_t{129}, size_t{300}}) {
    const auto pt = randomBytesOf(len, rng);
    // The length of the additional data varies with the message: 127 gives 16 bytes, 300 gives 4,
    // and 0 gives none.
    const auto aad = randomBytesOf(len % 37, rng);
    std::vector<uint8_t> whole(len);
    std::array<uint8_t, 16> wholeTag{};
    Gcm ref;
    ref.init(kKey, kIv, aad, AesImplementation::Bitsliced);
    ref.encrypt(pt, whole);
    ref.getTag(wholeTag);
    for (size_t piece : {size_t{1}, size_t{5}, size_t{16}, size_t{17}, size_t{129}}) {
      Gcm g;
      g.init(kKey, kIv, aad, GetParam());
      std::vector<uint8_t> out(len);
      // For an empty message the loop does not run, and the tag is taken straight after init.
      for (size_t p = 0; p < len; p += piece) {
        const size_t n = std::min(piece, len - p);
        g.encrypt(std::span(pt).subspan(p, n), std::span(out).subspan(p, n));
      }
      std::array<uint8_t, 16> tag{};
      g.getTag(tag);
      ASSERT_EQ(out, whole) << len << "/" << piece;
      ASSERT_EQ(tag, wholeTag) << len << "/" << piece;
    }
    // Opening gives the plaintext back.
    std::vector<uint8_t> back(len);
    Gcm o;
    o.init(kKey, kIv, aad, GetParam());
    // The tag came from the bitsliced routine, so accepting it also checks the tested routine
    // against that one.
    ASSERT_TRUE(o.open(whole, wholeTag, back));
    EXPECT_EQ(back, pt);
  }
}

TEST_P(AesImpl, GcmRefusesForgeriesWithoutReleasingPlaintext) {
  std::mt19937_64 rng(9);
  const auto pt = randomBytesOf(100, rng);
  const auto aad = randomBytesOf(20, rng);
  std::vector<uint8_t> ct(pt.size());
  std::array<uint8_t, 16> tag{};
  gcmSeal(kKey, kIv, aad, pt, ct, tag);
  auto untouched = [](const std::vector<uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0xEE; });
  };
  auto tryOpen = [&](std::span<const uint8_t> c, std::span<const uint8_t> t, std::span<const uint8_t> a) {
    // The marker fills the whole output, so untouched() notices a write of any other value. Each
    // attempt gets its own context and buffer.
    std::vector<uint8_t> out(c.size(), 0xEE);
    Gcm g;
    g.init(kKey, kIv, a, GetParam());
    const bool ok = g.open(c, t, out);
    g.clear();
    return std::make_pair(ok, out);
  };
  {
    auto [ok, out] = tryOpen(ct, tag, aad);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, pt);
  }
  // The first, a middle and the last byte of the 100; the last lies in the final partial block of
  // four.
  for (size_t i : {size_t{0}, size_t{50}, size_t{99}}) {
    auto bad = ct;
    bad[i] ^= 0x01;
    auto [ok, out] = tryOpen(bad, tag, aad);
    EXPECT_FALSE(ok) << i;
    EXPECT_TRUE(untouched(out));
  }
  auto badTag = tag;
  // Changing only the top bit of the last byte catches a comparison that stops early.
  badTag[15] ^= 0x80;
  EXPECT_FALSE(tryOpen(ct, badTag, aad).first);
  auto badAad = aad;
  badAad[0] ^= 1;
  EXPECT_FALSE(tryOpen(ct, tag, badAad).first);
  // A truncated tag is refused, whatever its bytes.
  EXPECT_FALSE(tryOpen(ct, std::span<const uint8_t>(tag).first(12), aad).first);
  // An empty tag needs its own case: a comparison over zero bytes would find no difference.
  EXPECT_FALSE(tryOpen(ct, std::span<const uint8_t>(), aad).first);
  // One-shot form.
  std::vector<uint8_t> out(ct.size(), 0xEE);
  // The refused call must leave the marker in place; the same buffer then takes the plaintext of
  // the accepted one.
  EXPECT_FALSE(gcmOpen(kKey, kIv, aad, ct, badTag, out));
  EXPECT_TRUE(untouched(out));
  EXPECT_TRUE(gcmOpen(kKey, kIv, aad, ct, tag, out));
  EXPECT_EQ(out, pt);
}

TEST_P(AesImpl, GetTagIntoAShortSpanWritesTheFirstBytes) {
  Gcm g;
  g.init(kKey, kIv, {}, GetParam());
  std::array<uint8_t, 16> full{};
  g.getTag(full);
  std::array<uint8_t, 12> shortTag{};
  // The second request must give the same tag, so the first may not disturb the state it is
  // computed from.
  g.getTag(shortTag);
  EXPECT_TRUE(std::equal(shortTag.begin(), shortTag.end(), full.begin()));
  g.clear();
  // Reads the object's raw bytes, padding included, while it is still alive; a single nonzero byte
  // left by clear() fails the test.
  const auto* raw = reinterpret_cast<const uint8_t*>(&g);
  EXPECT_TRUE(std::all_of(raw, raw + sizeof g, [](uint8_t b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Routines, AesImpl,
                         ::testing::Values(AesImplementation::Bitsliced, AesImplementation::X86AesNi), implName);

TEST(ConstantTimeEquality, ComparesWholeSpans) {
  const std::array<uint8_t, 3> a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4};
  EXPECT_TRUE(ctEqual(a, b));
  EXPECT_FALSE(ctEqual(a, c));
  // The two bytes match the start of `a`, so only the length check can refuse them.
  EXPECT_FALSE(ctEqual(a, std::span<const uint8_t>(b).first(2)));
}
