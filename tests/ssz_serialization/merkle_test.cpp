/*
 * Checks SHA-256 pair hashing, Merkle roots and branch proofs against simple reference versions.
 * The helpers H and naiveRoot build trees node by node with the general digest function, and the
 * tests compare the optimised merkleizer, cached vectors, range roots and header roots with them.
 * Pair routines are tested on random blocks, and the SHA-extensions routine also runs over a
 * software model of its instructions on x86-64. Random inputs come from fixed seeds, so a failure
 * repeats.
 */
#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <bit>
#include <random>

#include "hashes/sha2.hpp"
#include "ssz_serialization/light_client.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/proofs.hpp"
#include "ssz_serialization/sha256_pair.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace ssz = ssz_serialization;
using ValidatorPubKeyAlias = ssz_serialization::ValidatorPubKey;
using ssz::Eth2Digest;

namespace {

Eth2Digest fromHex(std::string_view h) { return hashes::fromHex<256>(h); }
Eth2Digest refSha(std::span<const uint8_t> d) { return hashes::sha256::digest(d); }
// Parent of two nodes: the digest of their 64 joined bytes. It avoids the pair routines under
// test.
Eth2Digest H(const Eth2Digest& a, const Eth2Digest& b) {
  std::vector<uint8_t> buf(a.data.begin(), a.data.end());
  buf.insert(buf.end(), b.data.begin(), b.data.end());
  return refSha(buf);
}
// A chunk with v in its first 8 bytes and zeros after it. On a little-endian host this is also the
// SSZ chunk of a list length, and the tests use it for that.
Eth2Digest chunkOf(uint64_t v) {
  Eth2Digest d;
  std::memcpy(d.data.data(), &v, 8);
  return d;
}
// The naive root of chunks padded to 2^depth leaves.
Eth2Digest naiveRoot(std::vector<Eth2Digest> layer, int depth) {
  // New entries are zero chunks, which is the padding SSZ prescribes.
  layer.resize(size_t{1} << depth);
  while (layer.size() > 1) {
    std::vector<Eth2Digest> up;
    for (size_t i = 0; i < layer.size(); i += 2) up.push_back(H(layer[i], layer[i + 1]));
    layer = up;
  }
  return layer[0];
}

TEST(SszHashing, ZeroHashesAndLiterals) {
  // Entry i is the root of a tree of depth i whose leaves are zero chunks, so entry 0 is the zero
  // chunk itself.
  EXPECT_EQ(ssz::zeroHashes[0], Eth2Digest{});
  EXPECT_EQ(ssz::zeroHashes[1], fromHex("f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b"));
  for (int i = 1; i < 64; ++i) EXPECT_EQ(ssz::zeroHashes[i], H(ssz::zeroHashes[i - 1], ssz::zeroHashes[i - 1])) << i;
  // Empty roots: List[uint64, 2^40] (depth 38) and ByteList[32] (depth 0).
  Eth2Digest r;
  ssz::hashTreeRoot(ssz::List<uint64_t, 1099511627776>{}, r);
  EXPECT_EQ(r, fromHex("acff3e632bf8ff27b783ac48086a544d1e920512add91817790d355e09846cd0"));
  // The limit of 32 bytes is a single chunk, so the root is the hash of a zero chunk and a zero
  // length: the same 64 zero bytes as entry 1.
  EXPECT_EQ(ssz::hashTreeRoot(ssz::ByteList<32>{}), ssz::zeroHashes[1]);
  // Each header is one leaf, so 16 of them give depth 4 below the length.
  EXPECT_EQ(ssz::hashTreeRoot(ssz::List<ssz::BeaconBlockHeader, 16>{}), ssz::mixInLength(ssz::zeroHashes[4], 0));
  // Five fields are padded to 8 leaves, depth 3, and each default field has a zero chunk as its
  // root.
  EXPECT_EQ(ssz::hashTreeRoot(ssz::BeaconBlockHeader{}), ssz::zeroHashes[3]);
}

// Each pair routine against the reference digest. A routine this processor
// cannot run is skipped with the reason: asking for it would hand back the
// scalar routine, and the test would compare scalar with scalar.
class PairRoutine : public ::testing::TestWithParam<hashes::Sha2Implementation> {
 protected:
  // A skip in SetUp keeps the test body from running for this parameter.
  void SetUp() override {
    if (!hashes::sha256ImplementationAvailable(GetParam(), hashes::cpuFeatures()))
      GTEST_SKIP() << "this processor lacks the instructions of this SHA-256 pair routine";
  }
};

TEST_P(PairRoutine, AgreesWithSha256) {
  std::mt19937_64 rng(5);
  const ssz::Sha256PairFunc f = ssz::getSha256PairFunction(GetParam(), hashes::cpuFeatures());
  for (int rep = 0; rep < 200; ++rep) {
    uint8_t in[64];
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    Eth2Digest got;
    // The routine takes exactly 64 input bytes and writes 32.
    f(got.data.data(), in);
    ASSERT_EQ(got, refSha(in));
  }
}

INSTANTIATE_TEST_SUITE_P(Routines, PairRoutine,
                         ::testing::Values(hashes::Sha2Implementation::Ref, hashes::Sha2Implementation::X86Avx2,
                                           hashes::Sha2Implementation::X86ShaNi, hashes::Sha2Implementation::Default),
                         [](const ::testing::TestParamInfo<hashes::Sha2Implementation>& info) {
                           // The returned text becomes part of the test name, where googletest
                           // wants unique names of letters, digits and underscores.
                           switch (info.param) {
                             case hashes::Sha2Implementation::Ref: return std::string("Ref");
                             case hashes::Sha2Implementation::X86ShaNi: return std::string("X86ShaNi");
                             case hashes::Sha2Implementation::X86Avx2: return std::string("X86Avx2");
                             default: return std::string("Default");
                           }
                         });

TEST(SszHashing, DigestAgreesWithSha256) {
  std::mt19937_64 rng(5);
  for (int rep = 0; rep < 200; ++rep) {
    uint8_t in[64];
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    const Eth2Digest want = refSha(in);
    EXPECT_EQ(ssz::digest(in), want);
    // Splitting the 64 bytes as 20 + 44 must not change the digest.
    EXPECT_EQ(ssz::digest(std::span<const uint8_t>(in, 20), std::span<const uint8_t>(in + 20, 44)), want);
  }
  // Lengths other than 64, with 63 and 65 right beside it, must give the ordinary digest too.
  for (size_t n : {0, 1, 63, 65, 200}) {
    std::vector<uint8_t> d(n, 0x61);
    EXPECT_EQ(ssz::digest(d), refSha(d)) << n;
  }
  EXPECT_EQ(ssz::digest(std::vector<uint8_t>(64)), ssz::zeroHashes[1]);
}

// The merkleizer against a naive tree: every count from 0 to the limit, for
// chunk-at-a-time and bulk adds.
TEST(SszHashing, MerkleizerMatchesNaiveTrees) {
  std::vector<Eth2Digest> chunks;
  // Small distinct values: a swapped or lost chunk changes the root, and the upper bytes of each
  // chunk stay zero, which the shortened image below depends on.
  for (int i = 0; i < 16; ++i) chunks.push_back(chunkOf(0x1000 + static_cast<uint64_t>(i) * 77));
  for (size_t n = 0; n <= 16; ++n) {
    std::vector<Eth2Digest> cs(chunks.begin(), chunks.begin() + static_cast<ptrdiff_t>(n));
    // The template argument is one more than the depth: 5 stands for a tree of 16 leaves at depth
    // 4.
    ssz::SszMerkleizer2<5> m;
    for (const auto& c : cs) ssz::addChunk(m, c.data);
    Eth2Digest r1;
    ssz::getFinalHash(m, r1);
    // With n = 0 both sides give the root of an empty tree of depth 4.
    EXPECT_EQ(r1, naiveRoot(cs, 4)) << n;

    std::vector<uint8_t> all;
    // The chunks are joined to one byte string, then 5 zero bytes are cut from its end. For n = 2
    // the image is 59 bytes. The n == 0 case is separate because 32 * n - 5 would wrap around.
    for (const auto& c : cs) all.insert(all.end(), c.data.begin(), c.data.end());
    // A short last chunk is zero-padded (the chunks end in zero bytes).
    const std::span<const uint8_t> image = std::span<const uint8_t>(all).first(n == 0 ? 0 : 32 * n - 5);
    ssz::SszMerkleizer2<5> m2;
    ssz::addChunks(m2, image);
    Eth2Digest r2;
    ssz::getFinalHash(m2, r2);
    EXPECT_EQ(r2, r1) << n;
    // A closed merkleizer gives its root again.
    ssz::combineToTop(m2, r2);
    EXPECT_EQ(r2, r1) << n;
  }
  // One chunk at topIndex 3.
  ssz::SszMerkleizer2<4> m;
  // Eight leaves, one used: the chunk climbs three levels on the left with a zero subtree on its
  // right at each step.
  ssz::addChunk(m, chunks[0].data);
  Eth2Digest r;
  ssz::getFinalHash(m, r);
  EXPECT_EQ(r, H(H(H(chunks[0], ssz::zeroHashes[0]), ssz::zeroHashes[1]), ssz::zeroHashes[2]));
}

TEST(SszHashing, ListAndBitListRoots) {
  // ByteList[32] of 5 bytes: one chunk then the length.
  ssz::ByteList<32> bl;
  bl.data = {1, 2, 3, 4, 5};
  Eth2Digest c;
  std::memcpy(c.data.data(), bl.data.data(), 5);
  // The limit fits in one chunk, so the data tree has depth 0 and the root is the chunk hashed
  // with the length.
  EXPECT_EQ(ssz::hashTreeRoot(bl), H(c, chunkOf(5)));
  // Five uint64: chunk 0 holds values 0..3, chunk 1 value 4.
  ssz::List<uint64_t, 16> l;
  l.data = {1, 2, 3, 4, 5};
  Eth2Digest c0, c1;
  std::memcpy(c0.data.data(), l.data.data(), 32);
  std::memcpy(c1.data.data(), l.data.data() + 4, 8);
  // Sixteen 8-byte values need 4 chunks, so the depth is 2 whatever the current length is.
  EXPECT_EQ(ssz::hashTreeRoot(l), H(naiveRoot({c0, c1}, 2), chunkOf(5)));
  // A list at its limit fills the tree.
  ssz::List<ssz::BeaconBlockHeader, 4> full;
  full.data.resize(4);
  for (size_t i = 0; i < 4; ++i) full.data[i].slot = i;
  std::vector<Eth2Digest> roots;
  for (const auto& h : full.data) roots.push_back(ssz::hashTreeRoot(h));
  EXPECT_EQ(ssz::hashTreeRoot(full), H(naiveRoot(roots, 2), chunkOf(4)));
  // Bit lists: 1,0,1 -> 0x0D; 256 bits -> 33 bytes ending in 0x01.
  ssz::BitList<2048> bits;
  // 0x0D is 1101 in binary: bits 1, 0, 1 from the low end, then the terminator at bit 3.
  bits.bytes = {0x0D};
  Eth2Digest b3;
  // The terminator is cleared before hashing: 0x0D becomes 0x05, and the length 3 is mixed in
  // instead. 2048 bits make 8 chunks, hence depth 3.
  b3.data[0] = 0x05;
  EXPECT_EQ(ssz::hashTreeRoot(bits), H(naiveRoot({b3}, 3), chunkOf(3)));
  bits.bytes.assign(32, 0xA5);
  // After 256 data bits the terminator has a byte to itself, and that byte must not turn into a
  // non-zero second chunk.
  bits.bytes.push_back(1);
  Eth2Digest b256;
  std::memset(b256.data.data(), 0xA5, 32);
  EXPECT_EQ(ssz::hashTreeRoot(bits), H(naiveRoot({b256}, 3), chunkOf(256)));
  // Just the terminator, so a list of zero bits.
  bits.bytes = {1};
  EXPECT_EQ(ssz::hashTreeRoot(bits), ssz::mixInLength(ssz::zeroHashes[3], 0));
}

// The sync committee root fills the key cache; a second root hashes no key,
// and a changed key (through mitem) is picked up.
TEST(SszHashing, SyncCommitteeCache) {
  ssz::SyncCommittee sc;
  // i + 1 is cut to one byte, so keys 255 and 511 get the value 0. Direct writes to data are fine
  // here, before the first root is taken.
  for (size_t i = 0; i < 512; ++i) sc.pubkeys.data[i].data[i % 48] = static_cast<uint8_t>(i + 1);
  sc.aggregate_pubkey.data[0] = 7;
  std::vector<Eth2Digest> leaves;
  for (const auto& k : sc.pubkeys.data) leaves.push_back(ssz::hashTreeRoot(k));
  // The committee has two fields: the key vector, 512 leaves at depth 9, and the aggregate key.
  const Eth2Digest want = H(naiveRoot(leaves, 9), ssz::hashTreeRoot(sc.aggregate_pubkey));
  EXPECT_EQ(ssz::hashTreeRoot(sc), want);
  // The entry the test looks at to see that hashing has filled the cache.
  EXPECT_TRUE(ssz::isComputed(sc.pubkeys.hashes[1]));
  EXPECT_EQ(ssz::hashTreeRoot(sc), want);
  // The change goes through mitem and not through data, because the cached hashes above key 300
  // have to be computed again.
  sc.pubkeys.mitem(300).data[0] ^= 1;
  leaves[300] = ssz::hashTreeRoot(sc.pubkeys.data[300]);
  EXPECT_EQ(ssz::hashTreeRoot(sc), H(naiveRoot(leaves, 9), ssz::hashTreeRoot(sc.aggregate_pubkey)));
}

TEST(SszProofs, VerificationEdges) {
  const Eth2Digest leaf = chunkOf(1), sib0 = chunkOf(2), sib1 = chunkOf(3);
  // At depth 0 the leaf is the root, and the branch must be empty.
  EXPECT_TRUE(ssz::proofs::is_valid_merkle_branch(leaf, {}, 0, 0, leaf));
  EXPECT_FALSE(ssz::proofs::is_valid_merkle_branch(leaf, {}, 0, 0, sib0));
  // depth 2, index 1: H(branch[0], leaf) first, then H(value, branch[1]).
  const std::array<Eth2Digest, 2> br = {sib0, sib1};
  // Bit 0 of the index is set, so the leaf is the right child; bit 1 is clear, so the result is
  // the left child one level up.
  EXPECT_TRUE(ssz::proofs::is_valid_merkle_branch(leaf, br, 2, 1, H(H(sib0, leaf), sib1)));
  // The first digest alone would lead to this root, but a branch longer than the depth is refused.
  EXPECT_FALSE(ssz::proofs::is_valid_merkle_branch(leaf, br, 1, 1, H(sib0, leaf)));
  // The sibling at each step up: 54 has 55, 27 has 26, 13 has 12, 6 has 7 and 3 has 2.
  static_assert(ssz::branchIndices<54>() == std::array<uint64_t, 5>{55, 26, 12, 7, 2});
  static_assert(ssz::branchIndices<2945>() ==
                std::array<uint64_t, 11>{2944, 1473, 737, 369, 185, 93, 47, 22, 10, 4, 3});
  // 2945 = 2048 + 897, so it is node 897 at depth 11.
  static_assert(ssz::gindexDepth(2945) == 11 && ssz::gindexPosition(2945) == 897);
}

TEST(SszProofs, ExtractFromUnion) {
  // Sibling nodes that together prove 105 and 55, in falling order. The branches share the upper
  // nodes 12, 7 and 2.
  const std::array<uint64_t, 8> idx = {104, 54, 53, 27, 26, 12, 7, 2};
  std::array<Eth2Digest, 8> roots;
  for (size_t i = 0; i < 8; ++i) roots[i] = chunkOf(i);
  auto b105 = ssz::proofs::extract_branch<105>(roots, idx);
  ASSERT_TRUE(b105);
  // Positions in the union of 104, 53, 27, 12, 7 and 2, the siblings on the way up from 105.
  const std::array<size_t, 6> pos105 = {0, 2, 3, 5, 6, 7};
  for (size_t j = 0; j < 6; ++j) EXPECT_EQ(b105.value()[j], roots[pos105[j]]);
  auto b55 = ssz::proofs::extract_branch<55>(roots, idx);
  ASSERT_TRUE(b55);
  // The branch of 55 is 54, 26, 12, 7 and 2; position 0 is left out because 104 lies below 54's
  // subtree neighbour 53 and belongs to 105.
  const std::array<size_t, 5> pos55 = {1, 4, 5, 6, 7};
  for (size_t j = 0; j < 5; ++j) EXPECT_EQ(b55.value()[j], roots[pos55[j]]);

  const std::array<uint64_t, 6> body = {414, 413, 24, 13, 7, 2};
  std::array<Eth2Digest, 6> bodyRoots;
  for (size_t i = 0; i < 6; ++i) bodyRoots[i] = chunkOf(10 + i);
  // The union holds 413 at position 1, so its digest comes back as stored.
  EXPECT_EQ(ssz::proofs::extract_root(bodyRoots, body, 413).value(), bodyRoots[1]);
  std::array<Eth2Digest, 2> shortBranch;
  const std::array<uint64_t, 3> three = {24, 13, 7};
  using E = ssz::ProofError;
  // Drops the value and keeps the error, so that results with different value types fit in one
  // table.
  auto errOf = [](const auto& r) -> results::Result<void, E> {
    if (r) return results::ok();
    return results::err(r.error());
  };
  const struct {
    results::Result<void, E> got;
    E kind;
    const char* text;
  } cases[] = {
      {errOf(ssz::proofs::extract_root(bodyRoots, body, 415)), E::indexNotCovered, "Index not covered by union"},
      {errOf(ssz::proofs::extract_root(std::span(bodyRoots).first(5), body, 413)), E::rootsLengthMismatch,
       "Length mismatch for roots and indices"},
      {ssz::proofs::extract_branch(bodyRoots, body, three, shortBranch), E::branchLengthMismatch,
       "Length mismatch for branch and indices"},
      // Both lengths wrong: the roots are named first.
      {ssz::proofs::extract_branch(std::span(bodyRoots).first(5), body, three, shortBranch), E::rootsLengthMismatch,
       "Length mismatch for roots and indices"},
  };
  for (const auto& c : cases) {
    // ASSERT, because error() is read next and needs a result that holds one.
    ASSERT_TRUE(c.got.isErr()) << c.text;
    EXPECT_EQ(c.got.error(), c.kind) << c.text;
    EXPECT_EQ(results::textOf(c.got.error()), c.text);
  }
}

}  // namespace

#if defined(__x86_64__)
// The SHA-extensions pair routine cannot run here without them, so it is
// also built over a software model of the three instructions.
namespace ssz_serialization::pair_model {
namespace {
// The four 32-bit lanes of a vector; w[0] is the lowest.
struct V4 {
  uint32_t w[4];
};
V4 split(__m128i x) {
  V4 v;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v.w), x);
  return v;
}
__m128i join(const V4& v) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.w)); }
// S0 and S1 are the round functions and s0 and s1 the message-schedule functions of SHA-256. The
// small ones end in a shift, not a rotation.
uint32_t S0(uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
uint32_t S1(uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
uint32_t s0(uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
uint32_t s1(uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
// Models two SHA-256 rounds. src2 holds a, b, e, f and src1 holds c, d, g, h, with a and c in the
// top lane; wk gives round constant plus message word in its two low lanes.
__m128i rnds2(__m128i src1, __m128i src2, __m128i wk) {
  const V4 a1 = split(src1), a2 = split(src2), k = split(wk);
  uint32_t a = a2.w[3], b = a2.w[2], c = a1.w[3], d = a1.w[2];
  uint32_t e = a2.w[1], f = a2.w[0], g = a1.w[1], h = a1.w[0];
  for (int i = 0; i < 2; ++i) {
    const uint32_t t = ((e & f) ^ (~e & g)) + S1(e) + k.w[i] + h;
    // Both sums are taken before the shift below overwrites the variables they read.
    const uint32_t na = t + ((a & b) ^ (a & c) ^ (b & c)) + S0(a);
    h = g;
    g = f;
    f = e;
    e = t + d;
    d = c;
    c = b;
    b = a;
    a = na;
  }
  // Same lane order as src2. The old a, b, e, f are the new c, d, g, h, so the caller can swap the
  // two registers between calls.
  return join(V4{{f, e, b, a}});
}
// Adds to each of four words s0 of the word after it; the word after the fourth is the lowest lane
// of y.
__m128i msg1(__m128i x, __m128i y) {
  const V4 a = split(x), b = split(y);
  return join(V4{{a.w[0] + s0(a.w[1]), a.w[1] + s0(a.w[2]), a.w[2] + s0(a.w[3]), a.w[3] + s0(b.w[0])}});
}
__m128i msg2(__m128i x, __m128i y) {
  const V4 a = split(x), b = split(y);
  // The first two new words need the last two words of y. The other two need these results, so
  // they must be computed first.
  const uint32_t w16 = a.w[0] + s1(b.w[2]), w17 = a.w[1] + s1(b.w[3]);
  return join(V4{{w16, w17, a.w[2] + s1(w16), a.w[3] + s1(w17)}});
}
}  // namespace
// The included routine takes its name, target attribute and three instructions from these macros,
// so they have to be defined before the include.
#define SVP_PAIR_SHANI_FN pairModel
// Without the SHA extensions in the target list, the model needs no more than SSE4.1 and SSSE3
// from the processor.
#define SVP_PAIR_SHANI_ATTR __attribute__((target("sse4.1,ssse3")))
#define SVP_SHA256RNDS2 rnds2
#define SVP_SHA256MSG1 msg1
#define SVP_SHA256MSG2 msg2
#include "ssz_serialization/sha256_pair_shani.inc"
}  // namespace ssz_serialization::pair_model

TEST(SszHashing, ShaNiPairRoutineOverAModel) {
  std::mt19937_64 rng(9);
  for (int rep = 0; rep < 50; ++rep) {
    uint8_t in[64];
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    Eth2Digest got;
    ssz_serialization::pair_model::pairModel(got.data.data(), in);
    EXPECT_EQ(got, hashes::sha256::digest(in));
  }
}
#endif

TEST(SszHashing, MergedDataHash) {
  std::vector<uint64_t> five = {1, 2, 3, 4, 5};
  // Copies n bytes from byte offset from into a zeroed 64-byte block and hashes it: the expected
  // padding for short data. The range must lie within v, and n must not exceed 64.
  auto bytesOf = [](const std::vector<uint64_t>& v, size_t from, size_t n) {
    std::vector<uint8_t> b(64, 0);
    std::memcpy(b.data(), reinterpret_cast<const uint8_t*>(v.data()) + from, n);
    return hashes::sha256::digest(b);
  };
  EXPECT_EQ(ssz_serialization::mergedDataHash(five, 0), bytesOf(five, 0, 40));
  // The index counts 32-byte chunks, so 1 starts at byte 32, where 8 of the 40 bytes are left.
  EXPECT_EQ(ssz_serialization::mergedDataHash(five, 1), bytesOf(five, 32, 8));
  // Chunk 2 starts at byte 64, past the data, so a zero block is hashed.
  EXPECT_EQ(ssz_serialization::mergedDataHash(five, 2), ssz_serialization::zeroHashes[1]);
  std::vector<uint64_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ssz_serialization::mergedDataHash(eight, 0), bytesOf(eight, 0, 64));
}

// Header roots as the light-client core composes them (gloas has no
// independent implementation to compare with).
TEST(SszHashing, LightClientHeaderRoots) {
  namespace s = ssz_serialization;
  s::gloas::LightClientHeader g;
  g.beacon.slot = 5;
  g.execution_block_hash.data[3] = 9;
  std::vector<Eth2Digest> branch;
  for (size_t i = 0; i < 11; ++i) {
    g.execution_branch[i] = chunkOf(100 + i);
    branch.push_back(g.execution_branch[i]);
  }
  // Eleven digests are padded to 16 leaves, depth 4.
  const Eth2Digest X = naiveRoot(branch, 4);
  const Eth2Digest B = s::hashTreeRoot(g.beacon);
  // Three fields padded to four leaves: beacon root, block hash, branch root and a zero chunk.
  EXPECT_EQ(s::hashTreeRoot(g), H(H(B, g.execution_block_hash), H(X, Eth2Digest{})));
  // A gloas update round-trips through its fixed layout.
  s::gloas::LightClientUpdate u;
  u.attested_header = g;
  u.signature_slot = 77;
  // Sets the very last byte of the last key, so a copy of the key table that stops short shows up
  // in the comparison.
  u.next_sync_committee.pubkeys.data[511].data[47] = 1;
  const auto bytes = s::encode(u);
  EXPECT_EQ(bytes.size(), 26424u);
  EXPECT_EQ(s::decode<s::gloas::LightClientUpdate>(bytes), u);

  s::altair::LightClientHeader a;
  a.beacon = g.beacon;
  // A container with one field has the root of that field.
  EXPECT_EQ(s::hashTreeRoot(a), B);
  s::capella::LightClientHeader c;
  c.beacon = g.beacon;
  c.execution.extra_data.data = {1, 2, 3, 4, 5};
  std::vector<Eth2Digest> four;
  for (size_t i = 0; i < 4; ++i) {
    c.execution_branch[i] = chunkOf(7 + i);
    four.push_back(c.execution_branch[i]);
  }
  // Here the second leaf is the root of the whole payload header, with extra_data included, and
  // the four digests fill depth 2.
  EXPECT_EQ(s::hashTreeRoot(c), H(H(B, s::hashTreeRoot(c.execution)), H(naiveRoot(four, 2), Eth2Digest{})));
}

// Subtree roots over a chunk range: the node at layer topLayer that covers
// chunks a..b equals the naive subtree of those chunks.
TEST(SszHashing, RangeRoots) {
  namespace s = ssz_serialization;
  // 37 values are 296 bytes: nine full chunks and 8 bytes of a tenth.
  std::vector<uint64_t> vals(37);
  for (size_t i = 0; i < vals.size(); ++i) vals[i] = 0x0101010101010101ULL * (i + 1);
  // Height 5: 16 chunks (64 values); data covers chunks 0..9 (37 values).
  std::vector<uint8_t> image(16 * 32, 0);
  std::memcpy(image.data(), vals.data(), vals.size() * 8);
  std::vector<Eth2Digest> chunks(16);
  for (size_t i = 0; i < 16; ++i) std::memcpy(chunks[i].data.data(), image.data() + 32 * i, 32);
  for (int topLayer = 0; topLayer <= 4; ++topLayer) {
    // A node at topLayer covers 16 >> topLayer chunks: all 16 at layer 0, a single one at layer 4.
    const uint64_t width = uint64_t{16} >> topLayer;
    for (uint64_t a = 0; a < 16; a += width) {
      Eth2Digest got;
      // The range must match the node exactly, from a to a + width - 1. Ranges past chunk 9, such
      // as 12..15 at layer 2, must give zero subtrees.
      s::chunkedHashTreeRoot<5, uint64_t>(vals, a, a + width - 1, topLayer, got);
      std::vector<Eth2Digest> sub(chunks.begin() + static_cast<ptrdiff_t>(a),
                                  chunks.begin() + static_cast<ptrdiff_t>(a + width));
      EXPECT_EQ(got, naiveRoot(sub, 4 - topLayer)) << topLayer << " " << a;
    }
  }
  // Bit list of 308 bits at height 3: 38 data bytes, then a byte whose
  // only set bit (position 308) is the termination bit.
  std::vector<uint8_t> bits(38, 0x5C);
  bits[37] = 0x0F;
  bits.push_back(0x10);
  std::vector<uint8_t> bimage(4 * 32, 0);
  // The terminator byte is left out of the expected image, so the range root must not include it.
  std::memcpy(bimage.data(), bits.data(), 38);
  std::vector<Eth2Digest> bchunks(4);
  for (size_t i = 0; i < 4; ++i) std::memcpy(bchunks[i].data.data(), bimage.data() + 32 * i, 32);
  for (int topLayer = 0; topLayer <= 2; ++topLayer) {
    const uint64_t width = uint64_t{4} >> topLayer;
    for (uint64_t a = 0; a < 4; a += width) {
      Eth2Digest got;
      // The result is a node of the data tree alone, without the length mixed in. The 38 bytes
      // fill chunk 0 and part of chunk 1; chunks 2 and 3 are zero.
      s::bitListHashTreeRoot<3>(bits, a, a + width - 1, topLayer, got);
      std::vector<Eth2Digest> sub(bchunks.begin() + static_cast<ptrdiff_t>(a),
                                  bchunks.begin() + static_cast<ptrdiff_t>(a + width));
      EXPECT_EQ(got, naiveRoot(sub, 2 - topLayer)) << topLayer << " " << a;
    }
  }
}

TEST(SszHashing, BatchOfPairs) {
  std::mt19937_64 rng(21);
  // Counts on both sides of 8, an empty batch, and 17, which leaves one message after two groups
  // of 8.
  for (size_t n : {0, 1, 7, 8, 9, 17, 64}) {
    std::vector<std::array<uint8_t, 64>> msgs(n);
    for (auto& m : msgs)
      for (auto& b : m) b = static_cast<uint8_t>(rng());
    // Sized before the loop takes pointers into it, because a later growth could move the digests.
    std::vector<Eth2Digest> outs(n);
    std::vector<const uint8_t*> in;
    std::vector<uint8_t*> out;
    for (size_t i = 0; i < n; ++i) {
      in.push_back(msgs[i].data());
      out.push_back(outs[i].data.data());
    }
    ssz_serialization::sha256PairsBatch(in.data(), out.data(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(outs[i], hashes::sha256::digest(msgs[i])) << n << " " << i;
  }
}

// Cached vectors whose length is not a power of two: padding leaves are
// zero chunks; a second root after a change recomputes only that path.
TEST(SszHashing, CachedVectorPadding) {
  ssz_serialization::HashArray<5, Eth2Digest> v5;
  std::vector<Eth2Digest> leaves;
  for (size_t i = 0; i < 5; ++i) {
    v5.data[i] = chunkOf(i + 1);
    leaves.push_back(v5.data[i]);
  }
  // Five leaves are padded to eight, so the depth is 3.
  EXPECT_EQ(ssz_serialization::hashTreeRoot(v5), naiveRoot(leaves, 3));
  // The last used leaf, beside the padding, is changed after the first root has been taken.
  v5.mitem(4) = chunkOf(99);
  leaves[4] = chunkOf(99);
  EXPECT_EQ(ssz_serialization::hashTreeRoot(v5), naiveRoot(leaves, 3));
  ssz_serialization::HashArray<40, ValidatorPubKeyAlias> keys;
  std::vector<Eth2Digest> kl;
  for (size_t i = 0; i < 40; ++i) {
    keys.data[i].data[i] = static_cast<uint8_t>(i + 1);
    // A 48-byte key does not fit in one chunk, so the leaf is the root of the key and not the key
    // itself.
    kl.push_back(ssz_serialization::hashTreeRoot(keys.data[i]));
  }
  // Forty leaves are padded to 64, depth 6.
  EXPECT_EQ(ssz_serialization::hashTreeRoot(keys), naiveRoot(kl, 6));
}
