// The cached collections: the layout of their caches after resizes and
// changes, what a root costs through them (counted pair digests), their
// roots after random changes against the uncached roots, the worked roots
// of progressive lists, and the fatal invariants of the cached roots.

#include <gtest/gtest.h>

#include <random>

#include "hashes/sha2.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/sha256_pair.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace ssz = ssz_serialization;
using ssz::Eth2Digest;

namespace {

// A composite element: one digest per element root.
struct Pair {
  uint64_t a = 0;
  uint64_t b = 0;
  bool operator==(const Pair&) const = default;
};
SVP_RECORD(Pair, field("a", &Pair::a), field("b", &Pair::b));

using PairList8 = ssz::HashList<Pair, 8, "test.Pair">;        // depth 3
using PairList1024 = ssz::HashList<Pair, 1024, "test.Pair">;  // depth 10
using GweiList = ssz::HashList<uint64_t, 1099511627776, "base.Gwei">;
using PairSeq = ssz::HashSeq<Pair, "HashSeq[test.Pair]">;
using GweiSeq = ssz::HashSeq<uint64_t, "HashSeq[base.Gwei]">;

Eth2Digest fromHex(std::string_view h) { return hashes::fromHex<256>(h); }
Eth2Digest H(const Eth2Digest& a, const Eth2Digest& b) {
  std::vector<uint8_t> buf(a.data.begin(), a.data.end());
  buf.insert(buf.end(), b.data.begin(), b.data.end());
  return hashes::sha256::digest(buf);
}
Eth2Digest chunk(std::initializer_list<uint64_t> values) {
  Eth2Digest d;
  size_t i = 0;
  for (uint64_t v : values) std::memcpy(d.data.data() + 8 * i++, &v, 8);
  return d;
}
bool computed(const Eth2Digest& d) { return ssz::isComputed(d); }

template <class L>
void fill(L& l, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<typename decltype(l.data)::value_type, Pair>) l.add(Pair{i + 1, 7 * i + 3});
    else l.add(i * 1000003 + 17);
  }
}

TEST(SszTreeSizes, ProgressiveBottomAndLayerCounts) {
  const std::vector<std::tuple<int64_t, int64_t, int64_t>> bottom = {
      {0, 0, 0}, {1, 1, 1}, {2, 5, 2}, {5, 5, 2}, {6, 21, 3}, {21, 21, 3}, {22, 85, 4}, {86, 341, 5}};
  for (auto [chunks, cap, k] : bottom) EXPECT_EQ(ssz::progressiveBottom(chunks), std::make_pair(cap, k)) << chunks;
  EXPECT_EQ(ssz::nodesAtLayer(2, 3, 6), 3);  // ceil(6 / 2)
  EXPECT_EQ(ssz::nodesAtLayer(0, 3, 6), 1);
  EXPECT_EQ(ssz::cacheNodes(3, 6), 6);  // 1 + 2 + 3
  EXPECT_EQ(ssz::totalChunkCount<uint64_t>(5), 2);
  EXPECT_EQ(ssz::totalChunkCount<Pair>(5), 5);
}

TEST(SszCachedList, EmptyRootsNeedNoCache) {
  const Eth2Digest emptyGwei = fromHex("acff3e632bf8ff27b783ac48086a544d1e920512add91817790d355e09846cd0");
  GweiList never;
  EXPECT_TRUE(never.hashes.empty());
  EXPECT_EQ(ssz::hashTreeRoot(never), emptyGwei);
  EXPECT_TRUE(never.hashes.empty());
  GweiList resized;
  resized.add(5);
  resized.data.clear();
  resized.resizeCache();
  ASSERT_EQ(resized.hashes.size(), 1u);
  EXPECT_EQ(ssz::hashTreeRoot(resized), emptyGwei);

  PairSeq seq;
  EXPECT_EQ(ssz::hashTreeRoot(seq), ssz::zeroHashes[1]);
  EXPECT_EQ(ssz::hashTreeRoot(seq), fromHex("f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b"));
  EXPECT_FALSE(computed(seq.cache.root));
}

TEST(SszCachedList, GrowingFromFiveToSixChunksKeepsTheTableAndInvalidatesOnePath) {
  PairList8 l;
  fill(l, 5);
  ssz::hashTreeRoot(l);
  ASSERT_EQ(l.hashes.size(), 7u);
  l.add(Pair{99, 99});
  EXPECT_EQ(l.hashes.size(), 7u);
  EXPECT_EQ((std::vector<int64_t>(l.indices.begin(), l.indices.end())), (std::vector<int64_t>{1, 2, 4, 7}));
  // Slot 6 is the node over chunks 4 and 5; 3 and 1 above it; 0 the root.
  for (size_t k = 0; k < 7; ++k) EXPECT_EQ(computed(l.hashes[k]), k == 2 || k == 4 || k == 5) << "slot " << k;
  // Invalidating the same element again stops at once: it writes nothing.
  const auto before = l.hashes;
  l.mitem(5);
  EXPECT_EQ(l.hashes, before);
}

TEST(SszCachedSeq, OpeningAndClosingTheThirdSubtree) {
  PairSeq s;
  s.add(Pair{1, 1});
  ASSERT_EQ(s.cache.hashes.size(), 1u);
  EXPECT_EQ(s.cache.hashes[0].size(), 2u);
  EXPECT_EQ(s.cache.indices, (std::vector<int64_t>{1, 2}));
  fill(s, 4);
  ssz::hashTreeRoot(s);
  ASSERT_EQ(s.cache.hashes.size(), 2u);
  ASSERT_EQ(s.cache.hashes[1].size(), 4u);

  s.add(Pair{6, 6});  // element 5 opens subtree 2
  EXPECT_FALSE(computed(s.cache.root));
  ASSERT_EQ(s.cache.hashes.size(), 3u);
  EXPECT_FALSE(computed(s.cache.hashes[0][0]));
  EXPECT_TRUE(computed(s.cache.hashes[0][1]));
  const auto& sub1 = s.cache.hashes[1];
  EXPECT_FALSE(computed(sub1[0]));
  EXPECT_FALSE(computed(sub1[1]));
  EXPECT_TRUE(computed(sub1[2]));
  EXPECT_FALSE(computed(sub1[3]));
  EXPECT_EQ(s.cache.hashes[2].size(), 5u);
  EXPECT_EQ(s.cache.indices, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  for (size_t k = 1; k < 5; ++k) EXPECT_EQ(s.cache.hashes[2][k], ssz::uninitSentinel) << k;

  // Back to five: subtree 2 goes, subtree 1 becomes a layered cache of sentinels.
  s.data.pop_back();
  s.resizeCache();
  ASSERT_EQ(s.cache.hashes.size(), 2u);
  for (size_t k = 0; k < s.cache.hashes[1].size(); ++k) EXPECT_EQ(s.cache.hashes[1][k], ssz::uninitSentinel) << k;
  EXPECT_EQ(ssz::hashTreeRoot(s), ssz::hashTreeRoot(ssz::PList<Pair, "p">{s.data}));
}

// Digest counts of a root through the caches, worked out per case.
TEST(SszCachedCosts, SecondRootIsFreeAndOneChangeCostsOnePath) {
  if (ssz::sha256PairsBatchIsParallel()) GTEST_SKIP() << "the eight-lane batch hasher is not counted";
  PairList1024 l;
  fill(l, 1000);
  ssz::ScopedPairCounter counter;
  const Eth2Digest cold = ssz::hashTreeRoot(l);
  EXPECT_GT(counter.count(), 1000u);
  counter.reset();
  EXPECT_EQ(ssz::hashTreeRoot(l), cold);
  EXPECT_EQ(counter.count(), 0u);
  // One element: 2 element roots under its bottom node, the bottom node,
  // 9 nodes above it up to node 1 (depth 10), and the length mix-in.
  l.mitem(345).a = 77;
  counter.reset();
  const Eth2Digest changed = ssz::hashTreeRoot(l);
  EXPECT_EQ(counter.count(), 2u + 1 + 9 + 1);
  EXPECT_EQ(changed, ssz::hashTreeRoot(ssz::List<Pair, 1024>{l.data}));

  // Decoding the same bytes again keeps everything but the last element's
  // path: the same 13 digests.
  const auto bytes = ssz::encode(l);
  ssz::readSszValue(bytes, l);
  counter.reset();
  EXPECT_EQ(ssz::hashTreeRoot(l), changed);
  EXPECT_EQ(counter.count(), 13u);

  // A progressive list after one change: the element's path in its subtree
  // (subtree 3 holds elements 21 to 84, depth 6: 2 roots, the bottom node,
  // 5 nodes above), then chain nodes 3, 2, 1, 0 and the mix-in.
  PairSeq s;
  fill(s, 80);
  ssz::hashTreeRoot(s);
  counter.reset();
  ssz::hashTreeRoot(s);
  EXPECT_EQ(counter.count(), 0u);
  s.mitem(40).b = 1;
  counter.reset();
  const Eth2Digest seqRoot = ssz::hashTreeRoot(s);
  EXPECT_EQ(counter.count(), 2u + 1 + 5 + 4 + 1);
  EXPECT_EQ(seqRoot, ssz::hashTreeRoot(ssz::PList<Pair, "p">{s.data}));
}

// Random sequences of changes: the cached roots equal the roots computed
// from the data alone (the plain list and progressive list code).
TEST(SszCachedRoots, RandomChangeSequencesMatchUncachedRoots) {
  std::mt19937_64 rng(53);
  GweiList gl;
  PairList1024 pl;
  GweiSeq gs;
  PairSeq ps;
  for (int step = 0; step < 400; ++step) {
    const int op = int(rng() % 6);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    if (op <= 1) {
      gl.add(rng());
      pl.add(Pair{rng(), rng()});
      gs.add(rng() % 4);  // small values: packed chunks that begin with zero bytes
      ps.add(Pair{rng(), 0});
    } else if (op == 2 && !gl.data.empty()) {
      gl.mitem(pick(gl.size())) ^= 1;
      pl.set(pick(pl.size()), Pair{rng(), rng()});
      gs.mitem(pick(gs.size())) += 1;
      ps.mitem(pick(ps.size())).a += 1;
    } else if (op == 3) {
      // Shrink or grow by a random amount, then fix the caches up.
      // As a decode does: the new elements' paths and the last common one.
      const size_t n = pick(gl.size() + 30);
      auto resize = [&](auto& l, size_t len, auto value) {
        const size_t old = l.data.size();
        l.data.resize(len, value);
        l.resizeCache();
        for (size_t i = old; i < len; ++i) l.invalidate(i);
        const size_t edge = std::min(old, len);
        l.invalidate(edge == 0 ? 0 : edge - 1);
      };
      resize(gl, n, uint64_t{5});
      resize(pl, std::min<size_t>(n, 1024), Pair{5, 5});
      resize(gs, n, uint64_t{5});
      resize(ps, n, Pair{5, 5});
    } else if (op == 4) {
      gl.clearCache();
    }
    if (step % 7 == 0 || op == 5) {
      ASSERT_EQ(ssz::hashTreeRoot(gl), ssz::hashTreeRoot(ssz::List<uint64_t, 1099511627776>{gl.data})) << step;
      ASSERT_EQ(ssz::hashTreeRoot(pl), ssz::hashTreeRoot(ssz::List<Pair, 1024>{pl.data})) << step;
      ASSERT_EQ(ssz::hashTreeRoot(gs), ssz::hashTreeRoot(ssz::PList<uint64_t, "g">{gs.data})) << step;
      ASSERT_EQ(ssz::hashTreeRoot(ps), ssz::hashTreeRoot(ssz::PList<Pair, "p">{ps.data})) << step;
    }
  }
}

// The worked roots of progressive lists and bit lists.
TEST(SszProgressive, WorkedRoots) {
  const Eth2Digest Z{};
  auto root4 = [&](const Eth2Digest& c) { return H(H(c, Z), H(Z, Z)); };
  // Five uint64 values: chunk 0 holds 1 to 4, chunk 1 holds 5.
  const Eth2Digest c0 = chunk({1, 2, 3, 4}), c1 = chunk({5});
  const Eth2Digest R5 = H(c0, H(root4(c1), Z));
  EXPECT_EQ(ssz::hashTreeRoot(ssz::PList<uint64_t, "x">{{1, 2, 3, 4, 5}}), H(R5, chunk({5})));
  // 256 bits: one chunk, the 33rd byte (termination only) not hashed.
  ssz::BitSeq b256;
  b256.bytes.assign(32, 0xff);
  b256.bytes.push_back(0x01);
  Eth2Digest ones;
  ones.data.fill(0xff);
  EXPECT_EQ(ssz::hashTreeRoot(b256), H(H(ones, Z), chunk({256})));
  // 257 bits: bit 256 alone in the second subtree.
  ssz::BitSeq b257 = b256;
  b257.bytes.back() = 0x03;
  EXPECT_EQ(ssz::hashTreeRoot(b257), H(H(ones, H(root4(chunk({1})), Z)), chunk({257})));
  EXPECT_EQ(ssz::hashTreeRoot(ssz::BitSeq{{0x01}}), ssz::zeroHashes[1]);
}

// Broken invariants of the cached roots are fatal; none is reachable from
// decoded input.
TEST(SszCachedRootsDeathTest, FatalInvariants) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"flat node 0",
       [] {
         std::vector<Eth2Digest> cache(4);
         std::vector<uint64_t> data(8);
         ssz::hashTreeRootCachedPtrArray<uint64_t>(data, 2, 0, cache);
       },
       "Only valid for flat Merkle tree indices"},
      {"layered node 0",
       [] {
         std::vector<Eth2Digest> cache(4);
         std::vector<int64_t> table = {1, 2, 3};
         std::vector<uint64_t> data(8);
         ssz::hashTreeRootCachedPtrList<uint64_t>(data, 4, 0, cache, table);
       },
       "Only valid for flat Merkle tree indices"},
      {"layered chunk layer",
       [] {
         PairList8 l;
         fill(l, 3);
         ssz::hashTreeRootCachedPtrList<Pair>(l.data, 8, 9, l.hashes, l.indices);
       },
       "layer < maxChunks.layer or layer == 0"},
      {"cachedPtrList index 0",
       [] {
         PairList8 l;
         fill(l, 3);
         ssz::cachedPtrList(l.hashes, l.indices, 8, 0);
       },
       "index >= 1.GeneralizedIndex"},
      {"cachedPtrList chunk layer",
       [] {
         PairList8 l;
         fill(l, 3);
         ssz::cachedPtrList(l.hashes, l.indices, 8, 8);
       },
       "layer < maxChunks.layer or layer == 0"},
      {"cachedPtrList padding node",
       [] {
         PairList8 l;
         fill(l, 3);
         ssz::cachedPtrList(l.hashes, l.indices, 8, 7);
       },
       "layerIdx in 1 ..< min"},
      {"HashList element past the end",
       [] {
         PairList8 l;
         fill(l, 3);
         l.mitem(3);
       },
       "HashList index out of range"},
      {"HashSeq element past the end",
       [] {
         PairSeq s;
         fill(s, 3);
         s.mitem(3);
       },
       "HashSeq index out of range"},
      {"non-empty HashList without a cache",
       [] {
         PairList8 l;
         l.data.resize(2);
         ssz::hashTreeRoot(l);
       },
       "IndexDefect"},
      {"merkleizer limit",
       [] {
         ssz::SszMerkleizer2<2> m;
         const uint8_t c[32] = {};
         for (int i = 0; i < 3; ++i) ssz::addChunk(m, c);
       },
       "Adding chunks would exceed merklelizer limit 2"},
      {"bulk add over the limit",
       [] {
         ssz::SszMerkleizer2<2> m;
         const std::vector<uint8_t> data(65);
         ssz::addChunks(m, data);
       },
       "Adding chunks would exceed merklelizer limit 2"},
  };
  for (const auto& c : cases) EXPECT_DEATH(c.run(), c.message) << c.what;
}

}  // namespace
