// Batch roots: loop orders and index unions against the worked tables, the
// worker over a node of chunks with requests inside them (uncached, cached
// cold and cached partly filled) against a tree built here with plain
// SHA-256, the cached merkleizer, the cached collections' caches, and the
// fatal invariants.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "hashes/sha2.hpp"
#include "ssz_serialization/batch_indices.hpp"
#include "ssz_serialization/batch_roots.hpp"
#include "ssz_serialization/sha256_pair.hpp"

namespace ssz = ssz_serialization;
using ssz::Eth2Digest;
using ssz::GeneralizedIndex;

namespace {

Eth2Digest H(const Eth2Digest& a, const Eth2Digest& b) {
  std::vector<uint8_t> buf(a.data.begin(), a.data.end());
  buf.insert(buf.end(), b.data.begin(), b.data.end());
  return hashes::sha256::digest(buf);
}
Eth2Digest filled(uint8_t v) {
  Eth2Digest d;
  d.data.fill(v);
  return d;
}
Eth2Digest zeroH(int h) {
  Eth2Digest z{};
  for (int i = 0; i < h; ++i) z = H(z, z);
  return z;
}

// A record of two digests: a chunk with two leaves below it.
struct Leafy {
  Eth2Digest a, b;
  bool operator==(const Leafy&) const = default;
};
SVP_RECORD(Leafy, field("a", &Leafy::a), field("b", &Leafy::b));

struct Pair {
  uint64_t a = 0;
  uint64_t b = 0;
  bool operator==(const Pair&) const = default;
};
SVP_RECORD(Pair, field("a", &Pair::a), field("b", &Pair::b));

// ---------------------------------------------------------------------------
// Loop orders.

TEST(BatchLoopOrder, WorkedTablesAndStaticLists) {
  // Nested: 26 encloses 104 and 53, 27 encloses 54.
  static_assert(ssz::loopOrderOf(ssz::lcUpdateIndicesAltair) == std::array<int64_t, 16>{1982, 1854, 1468, 1340, 1211,
                                                                                        185, 57, 698, 570, 1083, 955,
                                                                                        442, 314, 827, 1725, 1597});
  static_assert(ssz::lcUpdateIndicesAltair == std::array<GeneralizedIndex, 8>{104, 54, 53, 27, 26, 12, 7, 2});
  // Adjacent pairs, in path order.
  static_assert(ssz::lcCurrentSyncCommitteeIndicesElectra == std::array<GeneralizedIndex, 6>{87, 42, 20, 11, 4, 3});
  static_assert(ssz::loopOrderOf(ssz::lcCurrentSyncCommitteeIndicesElectra) ==
                std::array<int64_t, 12>{1213, 1085, 699, 571, 442, 314, 185, 57, 956, 828, 1470, 1342});
  static_assert(ssz::loopOrderOf(ssz::lcExecutionIndicesCapellaBody) ==
                std::array<int64_t, 12>{1470, 1342, 699, 571, 439, 311, 183, 55, 956, 828, 1213, 1085});
  static_assert(ssz::lcUpdateIndicesElectra == std::array<GeneralizedIndex, 9>{168, 86, 85, 43, 42, 20, 11, 4, 3});
  static_assert(ssz::lcNextSyncCommitteeIndicesElectra == std::array<GeneralizedIndex, 6>{86, 42, 20, 11, 4, 3});
  static_assert(ssz::lcUpdateIndicesGloas == std::array<GeneralizedIndex, 17>{2947, 1472, 737, 734, 369, 366, 185, 182,
                                                                              93, 90, 47, 44, 23, 22, 10, 4, 3});
  static_assert(ssz::lcNextSyncCommitteeIndicesGloas ==
                std::array<GeneralizedIndex, 11>{2947, 1472, 737, 369, 185, 93, 47, 22, 10, 4, 3});
  static_assert(ssz::lcCurrentSyncCommitteeIndicesGloas ==
                std::array<GeneralizedIndex, 11>{2944, 1473, 737, 369, 185, 93, 47, 22, 10, 4, 3});
  static_assert(ssz::lcUpdateIndicesHeze == ssz::lcUpdateIndicesGloas);
  static_assert(ssz::executionBlockHashIndicesDeneb == std::array<GeneralizedIndex, 5>{45, 23, 10, 4, 3});
  static_assert(ssz::executionBlockHashIndicesCapella == std::array<GeneralizedIndex, 4>{29, 15, 6, 2});

  // The walk order of the electra update list: 4, 20, then 42 enclosing 168
  // and 85, 43 enclosing 86, 11, 3.
  const auto order = ssz::loopOrderOf(ssz::lcUpdateIndicesElectra);
  std::vector<std::pair<GeneralizedIndex, bool>> walk;
  for (int64_t e : order) walk.emplace_back(ssz::lcUpdateIndicesElectra[size_t(e >> 8)], (e & 0x80) != 0);
  const std::vector<std::pair<GeneralizedIndex, bool>> want = {
      {4, true},   {4, false}, {20, true}, {20, false}, {42, true},  {168, true}, {168, false}, {85, true}, {85, false},
      {42, false}, {43, true}, {86, true}, {86, false}, {43, false}, {11, true},  {11, false},  {3, true},  {3, false}};
  EXPECT_EQ(walk, want);
}

TEST(BatchLoopOrder, IndexRelativeToALayerAndTreeHeights) {
  const std::array<GeneralizedIndex, 1> g{104};
  const auto order = ssz::loopOrderOf(g);
  std::array<Eth2Digest, 1> roots{};
  ssz::BatchRequest b{g, roots, order, {}};
  // 104 is the left-left grandchild of node 26 (depth 4).
  const auto e = ssz::indexAt(b, 0, 4);
  EXPECT_EQ(e.ancestor, 26u);
  EXPECT_EQ(e.index, 4u);
  EXPECT_EQ(e.depth, 2);
  EXPECT_EQ(ssz::indexAt(b, 0, 6).index, 1u);  // the node itself
  EXPECT_EQ(ssz::indexAt(b, 0, 0).index, 104u);

  for (auto [n, h] : std::vector<std::pair<uint64_t, int>>{
           {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {8, 4}, {9, 5}, {17, 6}, {33, 7}, {uint64_t{1} << 40, 41}})
    EXPECT_EQ(ssz::binaryTreeHeight(n), h) << n;
}

// The root of a power-of-two run of chunks, with plain SHA-256.
Eth2Digest merkle(std::vector<Eth2Digest> v) {
  while (v.size() > 1) {
    std::vector<Eth2Digest> up;
    for (size_t i = 0; i < v.size(); i += 2) up.push_back(H(v[i], v[i + 1]));
    v = std::move(up);
  }
  return v.at(0);
}
// Four little-endian values to a chunk.
template <size_t N>
std::vector<Eth2Digest> packed(const std::array<uint64_t, N>& values) {
  std::vector<Eth2Digest> out(N / 4);
  for (size_t i = 0; i < N; ++i) std::memcpy(out[i / 4].data.data() + 8 * (i % 4), &values[i], 8);
  return out;
}

bool sszBatchParallel() { return ssz::sha256PairsBatchIsParallel(); }

// ---------------------------------------------------------------------------
// The worker over a node of chunks.

// A node of merkleizer height N over `count` Leafy items (leaves from count
// on are zero chunks), its full tree built with plain SHA-256. Below chunk c
// lie the item's two digests; nothing lies below them.
struct ChunkNode {
  int n;
  int64_t count;
  std::vector<Leafy> items;
  std::map<GeneralizedIndex, Eth2Digest> tree;  // every node with a root

  ChunkNode(int n_, int64_t count_, uint32_t seed) : n(n_), count(count_) {
    std::mt19937 rng(seed);
    const GeneralizedIndex l = GeneralizedIndex{1} << (n - 1);
    for (int64_t c = 0; c < count; ++c) {
      Leafy it;
      for (auto& x : it.a.data) x = uint8_t(rng());
      for (auto& x : it.b.data) x = uint8_t(rng());
      items.push_back(it);
      tree[2 * (l + c)] = it.a;
      tree[2 * (l + c) + 1] = it.b;
    }
    for (GeneralizedIndex c = 0; c < l; ++c)
      tree[l + c] = int64_t(c) < count ? H(items[c].a, items[c].b) : Eth2Digest{};
    for (GeneralizedIndex i = l - 1; i >= 1; --i) tree[i] = H(tree[2 * i], tree[2 * i + 1]);
  }
  // The node's root at g, or none when g lies below a zero chunk or a digest.
  std::optional<Eth2Digest> at(GeneralizedIndex g) const {
    auto it = tree.find(g);
    return it == tree.end() ? std::nullopt : std::optional(it->second);
  }
};

struct Calls {
  std::map<int64_t, int> top;  // chunk -> getTopRoot calls
  int nestedWithRoot = 0;      // nested steps asked for the item's root
};

// Runs the worker at the root of `node` (N from 1 to 5).
template <int N, class Ptr>
results::Opt<int64_t> runWorker(const ChunkNode& node, ssz::BatchRequest& b, bool need, Calls& calls, Ptr&& ptr) {
  auto top = [&](int64_t c, int64_t, Eth2Digest& res) {
    ++calls.top[c];
    ssz::hashTreeRoot(node.items.at(size_t(c)), res);
  };
  auto nested = [&](int64_t c, int64_t, ssz::BatchRequest& b2, int64_t f, int64_t a, bool n2) {
    if (n2) ++calls.nestedWithRoot;
    return ssz::hash_tree_root_multi(node.items.at(size_t(c)), b2, f, a, n2);
  };
  return ssz::fulfillImpl<N>(b, 0, 0, need, node.count, top, nested, ptr);
}
template <class Ptr>
results::Opt<int64_t> runWorkerN(const ChunkNode& node, ssz::BatchRequest& b, bool need, Calls& calls, Ptr&& ptr) {
  switch (node.n) {
    case 1: return runWorker<1>(node, b, need, calls, ptr);
    case 2: return runWorker<2>(node, b, need, calls, ptr);
    case 3: return runWorker<3>(node, b, need, calls, ptr);
    case 4: return runWorker<4>(node, b, need, calls, ptr);
    default: return runWorker<5>(node, b, need, calls, ptr);
  }
}

std::vector<GeneralizedIndex> randomSet(std::mt19937& rng, int maxDepth) {
  std::vector<GeneralizedIndex> out;
  const size_t n = 1 + rng() % 12;
  for (size_t tries = 0; out.size() < n && tries < 100; ++tries) {
    const int depth = 1 + int(rng() % uint32_t(maxDepth));
    GeneralizedIndex g = 1;
    for (int d = 0; d < depth; ++d) g = 2 * g + (rng() & 1);
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  }
  return out;
}

// Random request sets over nodes of every shape, each through the uncached
// worker, the cached worker over an empty cache and the cached worker over
// a cache partly filled (with true digests, a node's descendants computed
// whenever it is). Roots, topRoot and refusals match the tree; the cached
// form hashes each node at most once and stores what it forms.
TEST(BatchWorker, RandomRequestsAgainstAFullTree) {
  std::mt19937 rng(11);
  int answered = 0, refused = 0;
  for (int n = 1; n <= 5; ++n) {
    const int64_t l = int64_t{1} << (n - 1);
    for (int64_t count : {int64_t{0}, int64_t{1}, l / 2 + 1, l}) {
      if (count > l) continue;
      const ChunkNode node(n, count, uint32_t(rng()));
      for (int round = 0; round < 40; ++round) {
        const auto gs = randomSet(rng, n + 1);
        const bool need = rng() % 2;
        std::vector<std::optional<Eth2Digest>> want;
        bool reachable = true;
        for (auto g : gs) {
          want.push_back(node.at(g));
          reachable = reachable && want.back().has_value();
        }
        (reachable ? answered : refused)++;
        const auto order = ssz::loopOrderOf(gs);
        for (int form = 0; form < 3; ++form) {
          SCOPED_TRACE("N " + std::to_string(n) + " count " + std::to_string(count) + " form " + std::to_string(form) +
                       " need " + std::to_string(need) + " round " + std::to_string(round));
          std::vector<Eth2Digest> cache(size_t(std::max<int64_t>(l, 2)));
          for (auto& s : cache) s = ssz::uninitSentinel;  // not computed, other bytes set
          if (form == 2) {
            for (GeneralizedIndex i = GeneralizedIndex(l) - 1; i >= 1; --i) {
              const bool kids =
                  2 * i >= GeneralizedIndex(l) || (ssz::isComputed(cache[2 * i]) && ssz::isComputed(cache[2 * i + 1]));
              if (kids && rng() % 2) cache[i] = node.tree.at(i);
            }
          }
          const auto before = cache;
          std::vector<Eth2Digest> roots(gs.size());
          ssz::BatchRequest b{gs, roots, order, filled(0xee)};
          Calls calls;
          ssz::ScopedPairCounter counter;
          results::Opt<int64_t> r;
          if (form == 0) {
            r = runWorkerN(node, b, need, calls, ssz::NoCache{});
          } else {
            r = runWorkerN(node, b, need, calls, [&](uint64_t index, int64_t depth) {
              EXPECT_EQ(depth, 0);
              EXPECT_TRUE(index >= 1 && index < uint64_t(l)) << index;
              // Only nodes that cover a real chunk.
              EXPECT_LT(int64_t(index << (std::bit_width(uint64_t(l)) - std::bit_width(index))) - l, count) << index;
              return &cache.at(index);
            });
          }
          ASSERT_EQ(r.isSome(), reachable);
          if (!reachable) continue;
          EXPECT_EQ(*r, int64_t(order.size()));
          for (size_t k = 0; k < gs.size(); ++k) EXPECT_EQ(roots[k], *want[k]) << gs[k];
          if (need) {
            EXPECT_EQ(b.topRoot, node.tree.at(1));
          }
          if (need && form == 0) {
            for (auto [c, k] : calls.top) EXPECT_EQ(k, 1) << "chunk " << c << " computed once";
          }
          if (form > 0 && !sszBatchParallel()) {
            uint64_t formed = 0;
            for (GeneralizedIndex i = 1; i < GeneralizedIndex(l); ++i) {
              if (ssz::isComputed(cache[i])) {
                EXPECT_EQ(cache[i], node.tree.at(i)) << "slot " << i;
              }
              formed += ssz::isComputed(cache[i]) && !ssz::isComputed(before[i]);
            }
            uint64_t chunkRoots = uint64_t(calls.nestedWithRoot);
            for (auto [c, k] : calls.top) chunkRoots += uint64_t(k);
            // Every pair digest is a chunk root or a node stored into its
            // empty slot: none is hashed twice.
            EXPECT_EQ(counter.count(), chunkRoots + formed);
          }
        }
      }
    }
  }
  EXPECT_GT(answered, 80);
  EXPECT_GT(refused, 80);
}

TEST(BatchWorker, EdgeCasesOfTheWalk) {
  // No real chunk, with the node's root: chunks are zero chunks, inner
  // nodes zero subtrees, the root zeroHashes[H]; a request inside a chunk
  // is refused.
  const ChunkNode empty(4, 0, 1);
  const std::vector<GeneralizedIndex> zeros = {2, 5, 8, 15};
  const auto zo = ssz::loopOrderOf(zeros);
  std::vector<Eth2Digest> roots(zeros.size());
  ssz::BatchRequest b{zeros, roots, zo, {}};
  Calls calls;
  ASSERT_TRUE(runWorker<4>(empty, b, true, calls, ssz::NoCache{}));
  EXPECT_EQ(roots, (std::vector<Eth2Digest>{zeroH(2), zeroH(1), zeroH(0), zeroH(0)}));
  EXPECT_EQ(b.topRoot, zeroH(3));
  EXPECT_TRUE(calls.top.empty());
  const std::vector<GeneralizedIndex> inside = {16};
  const auto io = ssz::loopOrderOf(inside);
  std::vector<Eth2Digest> r1(1);
  ssz::BatchRequest b1{inside, r1, io, {}};
  EXPECT_FALSE(runWorker<4>(empty, b1, true, calls, ssz::NoCache{}));

  // Only chunk requests, no root: one chunk callback per requested chunk
  // and no digest beyond the chunk roots themselves.
  const ChunkNode node(4, 6, 2);
  const std::vector<GeneralizedIndex> chunks = {9, 12, 14};
  const auto co = ssz::loopOrderOf(chunks);
  std::vector<Eth2Digest> r2(3);
  ssz::BatchRequest b2{chunks, r2, co, {}};
  Calls c2;
  {
    ssz::ScopedPairCounter counter;
    ASSERT_TRUE(runWorker<4>(node, b2, false, c2, ssz::NoCache{}));
    if (!ssz::sha256PairsBatchIsParallel()) {
      EXPECT_EQ(counter.count(), 2u);  // the two real chunks' roots
    }
  }
  EXPECT_EQ(c2.top, (std::map<int64_t, int>{{1, 1}, {4, 1}}));
  EXPECT_EQ(r2, (std::vector<Eth2Digest>{*node.at(9), *node.at(12), Eth2Digest{}}));

  // A step entered at an entry that is not below its node consumes nothing
  // and leaves topRoot alone.
  const std::vector<GeneralizedIndex> sib = {2, 3};
  const auto so = ssz::loopOrderOf(sib);
  std::vector<Eth2Digest> r3(2);
  ssz::BatchRequest b3{sib, r3, so, filled(7)};
  auto top = [](int64_t, int64_t, Eth2Digest& res) { res = filled(1); };
  EXPECT_EQ(*ssz::fulfillImpl<3>(b3, 0, 1, true, 4, top, ssz::batch_detail::noNested), 0);
  EXPECT_EQ(b3.topRoot, filled(7));

  // A height chosen at run time gives what the fixed height gives.
  const ChunkNode five(5, 11, 3);
  const std::vector<GeneralizedIndex> mixed = {3, 17, 40, 41, 27};
  const auto mo = ssz::loopOrderOf(mixed);
  for (bool need : {false, true}) {
    std::vector<Eth2Digest> fixed(mixed.size()), runtime(mixed.size());
    ssz::BatchRequest bf{mixed, fixed, mo, {}}, br{mixed, runtime, mo, {}};
    Calls cf, cr;
    ASSERT_TRUE(runWorker<5>(five, bf, need, cf, ssz::NoCache{}));
    auto topR = [&](int64_t c, int64_t, Eth2Digest& res) { ssz::hashTreeRoot(five.items.at(size_t(c)), res); };
    auto nestedR = [&](int64_t c, int64_t, ssz::BatchRequest& bb, int64_t f, int64_t a, bool n2) {
      return ssz::hash_tree_root_multi(five.items.at(size_t(c)), bb, f, a, n2);
    };
    ASSERT_TRUE(ssz::fulfillImplAtHeight(5, br, 0, 0, need, 11, topR, nestedR));
    EXPECT_EQ(fixed, runtime);
    for (size_t k = 0; k < mixed.size(); ++k) EXPECT_EQ(fixed[k], *five.at(mixed[k]));
    if (need) {
      EXPECT_EQ(br.topRoot, five.tree.at(1));
    }
  }
}

// ---------------------------------------------------------------------------
// The steps of one-chunk values and vectors, and the prologue.

TEST(BatchSteps, SmallValuesAndTheirOwnRoots) {
  // A uint64 answers index 1 with its little-endian bytes.
  const auto r = ssz::hashTreeRoot<std::array<GeneralizedIndex, 1>{1}>(uint64_t{0x0807060504030201});
  ASSERT_TRUE(r);
  Eth2Digest want{};
  for (int i = 0; i < 8; ++i) want.data[size_t(i)] = uint8_t(i + 1);
  EXPECT_EQ((*r)[0], want);
  const auto below = ssz::hashTreeRoot<std::array<GeneralizedIndex, 1>{2}>(uint64_t{1});
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), ssz::ProofError::indexNotSupported);
  EXPECT_EQ(results::textOf(below.error()), "Generalized index not supported.");

  // A record requested with nested indices: the nested ones first, then the
  // record's own root from topRoot; the second form leaves it in `root` too.
  const Pair p{3, 4};
  Eth2Digest root;
  const auto nested = ssz::hashTreeRoot<std::array<GeneralizedIndex, 3>{1, 2, 3}>(p, root);
  ASSERT_TRUE(nested);
  const Eth2Digest a = ssz::hashTreeRoot(uint64_t{3}), bb = ssz::hashTreeRoot(uint64_t{4});
  EXPECT_EQ(*nested, (std::array<Eth2Digest, 3>{H(a, bb), a, bb}));
  EXPECT_EQ(root, H(a, bb));
  Eth2Digest untouched = filled(9);
  EXPECT_FALSE((ssz::hashTreeRoot<std::array<GeneralizedIndex, 1>{4}>(p, untouched)));
  EXPECT_EQ(untouched, filled(9));
}

// ---------------------------------------------------------------------------
// The cached merkleizer.

struct SlotLog {
  std::vector<Eth2Digest>* cache;
  std::vector<uint64_t> asked;
  Eth2Digest* operator()(uint64_t index, int64_t) {
    asked.push_back(index);
    return &cache->at(index);
  }
};

TEST(BatchMerkleizer, CachedCarriesCompletionAndWholeSubtrees) {
  std::vector<Eth2Digest> cache(8);
  SlotLog log{&cache, {}};
  Eth2Digest res;
  {
    // No chunk: the zero subtree, no slot asked.
    ssz::CachedMerkleizer<3, SlotLog> m;
    m.topIndex = 2;
    m.getCachedRootPtr = &log;
    m.firstChunkIndex = 4;
    ssz::combineToTop(m, res);
    EXPECT_EQ(res, zeroH(2));
    EXPECT_TRUE(log.asked.empty());
  }
  // Three chunks under slots 1..3: 2 formed by the carry, 3 and 1 by the
  // completion; the root is the plain one.
  const Eth2Digest c0 = filled(1), c1 = filled(2), c2 = filled(3);
  ssz::CachedMerkleizer<3, SlotLog> m;
  m.topIndex = 2;
  m.getCachedRootPtr = &log;
  m.firstChunkIndex = 4;
  for (const auto& c : {c0, c1, c2}) {
    m.nextSlot() = c;
    ssz::commitChunk(m);
  }
  ssz::combineToTop(m, res);
  EXPECT_EQ(log.asked, (std::vector<uint64_t>{2, 3, 1}));
  EXPECT_EQ(res, H(H(c0, c1), H(c2, Eth2Digest{})));
  EXPECT_EQ(cache[2], H(c0, c1));
  EXPECT_EQ(cache[3], H(c2, Eth2Digest{}));
  EXPECT_EQ(cache[1], res);

  // A computed slot is trusted as it is; a whole subtree is added at once.
  cache[1] = filled(0x55);
  ssz::CachedMerkleizer<3, SlotLog> w;
  w.topIndex = 2;
  w.getCachedRootPtr = &log;
  w.firstChunkIndex = 4;
  EXPECT_EQ(ssz::addNodeDirect(w, 1, filled(7)), 2);
  EXPECT_EQ(ssz::addNodeDirect(w, 1, filled(8)), 2);
  ssz::combineToTop(w, res);
  EXPECT_EQ(res, filled(0x55));
  // The worked two-chunk example: index 1 formed from the pair.
  std::vector<Eth2Digest> two(2);
  SlotLog log2{&two, {}};
  ssz::CachedMerkleizer<2, SlotLog> m2;
  m2.topIndex = 1;
  m2.getCachedRootPtr = &log2;
  m2.firstChunkIndex = 2;
  m2.nextSlot() = c0;
  ssz::commitChunk(m2);
  ssz::combineToTop(m2, res);
  EXPECT_EQ(res, H(c0, Eth2Digest{}));
  EXPECT_EQ(log2.asked, (std::vector<uint64_t>{1}));
}

// ---------------------------------------------------------------------------
// Cached collections.

using PairList = ssz::HashList<Pair, 1024, "test.Pair">;
using Lookahead = ssz::HashArray<64, uint64_t>;
using PtcWindow = ssz::HashArray<96, ssz::HashArray<512, uint64_t>>;

template <size_t K, class T>
std::array<Eth2Digest, K> batch(const T& x, const std::array<GeneralizedIndex, K>& gs, Eth2Digest* own = nullptr) {
  std::array<Eth2Digest, K> roots{};
  const auto order = ssz::loopOrderOf(std::span<const GeneralizedIndex>(gs));
  EXPECT_TRUE(ssz::hashTreeRootInto(x, gs, order, roots, own));
  return roots;
}

TEST(BatchCached, EmptyListsOwnRootsAndNestedArrays) {
  // An empty list: its constant root, the zero data root and length, and
  // its cache untouched.
  PairList empty;
  Eth2Digest own;
  const auto r = batch(empty, std::array<GeneralizedIndex, 4>{2, 3, 2048, 4}, &own);
  EXPECT_EQ(own, ssz::mixInLength(zeroH(10), 0));
  EXPECT_EQ(r[0], zeroH(10));
  EXPECT_EQ(r[1], Eth2Digest{});
  EXPECT_EQ(r[2], Eth2Digest{});
  EXPECT_EQ(r[3], zeroH(9));
  EXPECT_TRUE(empty.hashes.empty());
  EXPECT_FALSE((ssz::hashTreeRoot<std::array<GeneralizedIndex, 1>{6}>(empty)));

  // The own root of a list whose root slot is not computed is stored there.
  PairList l;
  for (uint64_t i = 0; i < 5; ++i) l.add(Pair{i, i * i});
  ASSERT_FALSE(ssz::isComputed(l.hashes[0]));
  const auto top = batch(l, std::array<GeneralizedIndex, 1>{1});
  EXPECT_TRUE(ssz::isComputed(l.hashes[0]));
  EXPECT_EQ(l.hashes[0], top[0]);
  PairList fresh = l;
  fresh.clearCache();
  EXPECT_EQ(top[0], ssz::hashTreeRoot(fresh));

  // 96 nested arrays in a tree of 128 leaves: the node over chunks 96-127
  // is a zero subtree, the one over 64-127 is formed and stored in slot 3,
  // and requests inside element 5 reach that element's own tree.
  PtcWindow w;
  for (size_t i = 0; i < 96; ++i) w.data[i].data[i] = i + 1;
  const auto pr = batch(w, std::array<GeneralizedIndex, 3>{7, 3, (128 + 5) * 2});
  EXPECT_EQ(pr[0], zeroH(5));
  std::vector<Eth2Digest> elems;
  for (size_t i = 64; i < 96; ++i) elems.push_back(merkle(packed(w.data[i].data)));
  EXPECT_EQ(pr[1], H(merkle(elems), zeroH(5)));
  EXPECT_TRUE(ssz::isComputed(w.hashes[3]));
  EXPECT_EQ(w.hashes[3], pr[1]);
  const auto chunks5 = packed(w.data[5].data);
  EXPECT_EQ(pr[2], merkle(std::vector<Eth2Digest>(chunks5.begin(), chunks5.begin() + 64)));

  // A vector of 64 values in 16 chunks: slot 5 is the node over chunks 4-7.
  Lookahead la;
  for (size_t i = 0; i < 64; ++i) la.data[i] = 1000 + i;
  const auto lr = batch(la, std::array<GeneralizedIndex, 1>{5}, &own);
  const auto lc = packed(la.data);
  EXPECT_EQ(lr[0], merkle(std::vector<Eth2Digest>(lc.begin() + 4, lc.begin() + 8)));
  EXPECT_EQ(la.hashes[5], lr[0]);
  EXPECT_EQ(own, merkle(lc));
}

// The cache is trusted: a computed slot holding a wrong digest is used as
// it is. Keeping caches true is the job of the decoders and mutators.
TEST(BatchCached, AComputedSlotIsTrustedAsItIs) {
  PairList l;
  for (uint64_t i = 0; i < 8; ++i) l.add(Pair{i, i});
  const Eth2Digest right = ssz::hashTreeRoot(l);
  const auto layer = l.indices[1];         // the data tree's first layer below its root
  l.hashes[size_t(layer)] = filled(0x42);  // node over chunks 0-511
  for (auto* s : {&l.hashes[0], &l.hashes[1]}) ssz::markNotComputed(*s);
  Eth2Digest own;
  const auto r = batch(l, std::array<GeneralizedIndex, 1>{4}, &own);
  EXPECT_EQ(r[0], filled(0x42));
  EXPECT_NE(own, right);
  EXPECT_EQ(own, ssz::mixInLength(H(filled(0x42), zeroH(9)), 8));
}

// The fatal invariants: none of them follows from outside input.
TEST(BatchDeathTest, BrokenInvariantsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a plan the walk does not consume",
       [] {
         const std::vector<GeneralizedIndex> gs = {1, 1};
         const auto order = ssz::loopOrderOf(gs);
         std::vector<Eth2Digest> roots(2);
         (void)ssz::hashTreeRootInto(uint64_t{1}, gs, order, roots);
       },
       "w.get == loopOrder.len"},
      {"a step that consumes nothing",
       [] {
         const std::array<GeneralizedIndex, 1> gs{2};
         const auto order = ssz::loopOrderOf(gs);
         std::array<Eth2Digest, 1> roots{};
         ssz::BatchRequest b{gs, roots, order, {}};
         (void)ssz::multiStep(Pair{}, b, 0, 0, false,
                              [](ssz::BatchRequest&, int64_t, int64_t, bool) { return results::some(int64_t{0}); });
       },
       "0 < result.get"},
      {"a field past the record",
       [] {
         Eth2Digest res;
         ssz::SszMulti<Pair>::topRoot(Pair{}, 2, res);
       },
       "Chunk not supported: 2"},
      {"a negative field",
       [] {
         std::array<GeneralizedIndex, 1> gs{2};
         const auto order = ssz::loopOrderOf(gs);
         std::array<Eth2Digest, 1> roots{};
         ssz::BatchRequest b{gs, roots, order, {}};
         (void)ssz::SszMulti<Pair>::nestedRoot(Pair{}, -1, b, 0, 1, false);
       },
       "Chunk not supported: -1"},
      {"a subtree not aligned to its size",
       [] {
         std::vector<Eth2Digest> cache(4);
         SlotLog log{&cache, {}};
         ssz::CachedMerkleizer<3, SlotLog> m;
         m.topIndex = 2;
         m.getCachedRootPtr = &log;
         m.nextSlot() = filled(1);
         ssz::commitChunk(m);
         ssz::addNodeDirect(m, 1, filled(2));
       },
       "merkleizer.totalChunks and \\(numSkippedChunks - 1\\)\\) == 0"},
      {"a subtree past the capacity",
       [] {
         std::vector<Eth2Digest> cache(2);
         SlotLog log{&cache, {}};
         ssz::CachedMerkleizer<2, SlotLog> m;
         m.topIndex = 1;
         m.getCachedRootPtr = &log;
         ssz::addNodeDirect(m, 1, filled(1));
         ssz::addNodeDirect(m, 1, filled(2));
       },
       "merkleizer.totalChunks \\+ numSkippedChunks <= merkleizer.limit.uint64"},
      {"a subtree above the top layer",
       [] {
         std::vector<Eth2Digest> cache(2);
         SlotLog log{&cache, {}};
         ssz::CachedMerkleizer<2, SlotLog> m;
         m.getCachedRootPtr = &log;
         ssz::addNodeDirect(m, 2, filled(1));
       },
       "merkleizer.totalChunks \\+ numSkippedChunks <= merkleizer.limit.uint64"},
      {"a layer outside every merkleizer",
       [] {
         ssz::CachedMerkleizer<2, SlotLog> m;
         ssz::addNodeDirect(m, 64, filled(1));
       },
       "IndexDefect"},
      {"a run-time merkleizer without levels",
       [] {
         ssz::RuntimeCachedMerkleizer<SlotLog> m;
         ssz::addNodeDirect(m, 0, filled(1));
       },
       "merkleizer.totalChunks \\+ numSkippedChunks <= merkleizer.limit.uint64"},
      {"a chunk past the cached merkleizer's capacity",
       [] {
         std::vector<Eth2Digest> cache(2);
         SlotLog log{&cache, {}};
         ssz::CachedMerkleizer<2, SlotLog> m;
         m.topIndex = 1;
         m.getCachedRootPtr = &log;
         for (int i = 0; i < 3; ++i) {
           ssz::checkRoomForChunk(m);
           m.nextSlot() = filled(1);
           ssz::commitChunk(m);
         }
       },
       "Adding chunks would exceed merklelizer limit 2"},
      {"a list root slot other than index 1",
       [] {
         PairList l;
         l.add(Pair{});
         ssz::SszMulti<PairList>::cachedTopRootPtr(l, 2);
       },
       "index == 1.GeneralizedIndex"},
      {"an array slot past the cache", [] { ssz::SszMulti<Lookahead>::cachedRootPtr(Lookahead{}, 16); },
       "index in 1.GeneralizedIndex ..< min"},
      {"a request index outside the plan",
       [] {
         const std::array<GeneralizedIndex, 1> gs{2};
         const auto order = ssz::loopOrderOf(gs);
         std::array<Eth2Digest, 1> roots{};
         ssz::BatchRequest b{gs, roots, order, {}};
         (void)ssz::indexAt(b, 2, 0);
       },
       "IndexDefect"},
  };
  for (const auto& c : cases) EXPECT_DEATH(c.run(), c.message) << c.what;
}

}  // namespace
