#pragma once
// Batch roots, the request side: the BatchRequest one pass fills, the loop
// order (the visiting plan built from the requested generalized indices),
// unions of Merkle branches, the reading of a loop-order entry relative to
// the node a step visits, and the prologue and epilogue every per-type step
// shares. The steps themselves and the workers are in batch_roots.hpp;
// this header is enough to declare the step of a type elsewhere.
//
// Loop-order entry (one signed 64-bit word): bits 63..8 the position of the
// index in `indices` (and of its root in `roots`), bit 7 set on the entry
// that opens the index's subtree, bits 6..0 the leading zero bits of the
// index (63 - its depth). Every index has an opening and a closing entry;
// the entries of the indices strictly inside its subtree stand between them.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "results/results.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/proofs.hpp"

namespace ssz_serialization {

namespace batch_detail {
[[noreturn, gnu::cold]] void raiseIndex(int64_t index, size_t size);
[[noreturn, gnu::cold]] void raiseOverflow(const char* what);
[[noreturn, gnu::cold]] void raiseInvalidIndex(GeneralizedIndex g);
[[noreturn, gnu::cold]] void raiseAssert(const char* condition);
}  // namespace batch_detail

// The request of one pass. Every access goes through the checked accessors:
// a position outside a sequence is an index defect.
struct BatchRequest {
  std::span<const GeneralizedIndex> indices;
  std::span<Eth2Digest> roots;
  std::span<const int64_t> loopOrder;
  // Scratch and result: a step asked for its value's own root leaves it here.
  Eth2Digest topRoot{};

  int64_t size() const noexcept { return int64_t(loopOrder.size()); }
  int64_t entry(int64_t i) const {
    if (i < 0 || i >= size()) batch_detail::raiseIndex(i, loopOrder.size());
    return loopOrder[size_t(i)];
  }
  GeneralizedIndex indexAtSlot(int64_t raw) const {
    if (raw < 0 || raw >= int64_t(indices.size())) batch_detail::raiseIndex(raw, indices.size());
    return indices[size_t(raw)];
  }
  Eth2Digest& root(int64_t raw) const {
    if (raw < 0 || raw >= int64_t(roots.size())) batch_detail::raiseIndex(raw, roots.size());
    return roots[size_t(raw)];
  }
  int64_t rawIndex(int64_t i) const { return entry(i) >> 8; }
};

// ---------------------------------------------------------------------------
// Loop orders.

namespace batch_detail {

constexpr int depthOf(GeneralizedIndex g) noexcept { return std::bit_width(g) - 1; }

// Paths (the bits below the top bit) in lexicographic order: an index
// before every index of its subtree, the left subtree before the right.
constexpr bool pathLess(GeneralizedIndex a, GeneralizedIndex b) noexcept {
  const int da = depthOf(a), db = depthOf(b), m = std::min(da, db);
  const GeneralizedIndex pa = a >> (da - m), pb = b >> (db - m);
  if (pa != pb) return pa < pb;
  return da < db;
}

constexpr bool isAncestorOrSelf(GeneralizedIndex a, GeneralizedIndex b) noexcept {
  const int da = depthOf(a), db = depthOf(b);
  return da <= db && (b >> (db - da)) == a;
}

constexpr int64_t loopEntry(size_t pos, GeneralizedIndex g, bool open) noexcept {
  return (int64_t(pos) << 8) | (open ? 0x80 : 0) | std::countl_zero(g);
}

}  // namespace batch_detail

// Writes the loop order of `indices` (2 entries each) into `out`; `scratch`
// holds at least 2 * indices.size() positions. Index 0 is refused.
constexpr void buildLoopOrder(std::span<const GeneralizedIndex> indices, std::span<int64_t> out,
                              std::span<size_t> scratch) {
  using namespace batch_detail;
  const size_t n = indices.size();
  if (out.size() != 2 * n || scratch.size() < 2 * n) raiseAssert("loopOrder.len == 2 * indices.len");
  for (GeneralizedIndex g : indices)
    if (g == 0) raiseInvalidIndex(g);
  auto order = scratch.first(n);
  auto stack = scratch.subspan(n, n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (pathLess(indices[a], indices[b])) return true;
    if (pathLess(indices[b], indices[a])) return false;
    return a < b;
  });
  size_t k = 0, sp = 0;
  for (size_t p : order) {
    while (sp > 0 && !isAncestorOrSelf(indices[stack[sp - 1]], indices[p])) {
      --sp;
      out[k++] = loopEntry(stack[sp], indices[stack[sp]], false);
    }
    out[k++] = loopEntry(p, indices[p], true);
    stack[sp++] = p;
  }
  while (sp > 0) {
    --sp;
    out[k++] = loopEntry(stack[sp], indices[stack[sp]], false);
  }
}

// The loop order of a constant index list, as a constant.
template <size_t N>
constexpr std::array<int64_t, 2 * N> loopOrderOf(const std::array<GeneralizedIndex, N>& indices) {
  static_assert(N > 0, "a batch asks for at least one index");
  std::array<int64_t, 2 * N> out{};
  std::array<size_t, 2 * N> scratch{};
  buildLoopOrder(indices, out, scratch);
  return out;
}

// The same for an index list known only at run time.
inline std::vector<int64_t> loopOrderOf(std::span<const GeneralizedIndex> indices) {
  std::vector<int64_t> out(2 * indices.size());
  std::vector<size_t> scratch(2 * indices.size());
  buildLoopOrder(indices, out, scratch);
  return out;
}

// Whether the constant list holds each index once.
template <size_t N>
constexpr bool distinctIndices(std::array<GeneralizedIndex, N> a) {
  std::sort(a.begin(), a.end());
  return std::adjacent_find(a.begin(), a.end()) == a.end();
}

namespace batch_detail {
template <size_t Total>
struct SortedSiblings {
  std::array<GeneralizedIndex, Total> values{};
  size_t count = 0;
};
template <size_t Total, size_t K>
constexpr SortedSiblings<Total> siblingsOf(const std::array<GeneralizedIndex, K>& leaves) {
  SortedSiblings<Total> s;
  size_t k = 0;
  for (GeneralizedIndex g : leaves)
    for (GeneralizedIndex x = g; x > 1; x >>= 1) s.values[k++] = x ^ 1;
  std::sort(s.values.begin(), s.values.end(), std::greater<>());
  s.count = size_t(std::unique(s.values.begin(), s.values.end()) - s.values.begin());
  return s;
}
}  // namespace batch_detail

// The union of the Merkle branches of the leaves G (the siblings from each
// leaf up to the children of the root), in descending order: the index list
// that serves all their branches in one pass.
template <GeneralizedIndex... G>
constexpr auto branchUnion() {
  static_assert(sizeof...(G) > 0 && ((G > 1) && ...), "a branch needs a leaf below the root");
  constexpr size_t total = (size_t(gindexDepth(G)) + ...);
  constexpr auto s = batch_detail::siblingsOf<total>(std::array<GeneralizedIndex, sizeof...(G)>{G...});
  std::array<GeneralizedIndex, s.count> out{};
  std::copy_n(s.values.begin(), s.count, out.begin());
  return out;
}

// ---------------------------------------------------------------------------
// Reading an entry relative to the node of a step.

// The entry at position i seen from the node at depth `atLayer` on its
// index's path. `ancestor` is the index's ancestor at that depth (the index
// itself when it is not deeper); `index` is the index relative to that
// ancestor (1 for the ancestor itself) and `depth` its depth below it.
struct LoopEntry {
  GeneralizedIndex ancestor;
  GeneralizedIndex index;
  int64_t depth;
  int64_t rawIndex;
  bool open;
};

inline LoopEntry indexAt(const BatchRequest& b, int64_t i, int64_t atLayer) {
  const int64_t info = b.entry(i);
  const int64_t raw = info >> 8;
  const GeneralizedIndex g = b.indexAtSlot(raw);
  const int64_t zeros = info & 0x7f;
  // The first entry of a plan always opens.
  const bool open = (info & 0x80) != 0 || i == 0;
  if (atLayer == 0) return {1, g, 63 - zeros, raw, open};
  int64_t s;
  if (__builtin_add_overflow(atLayer, zeros + 1, &s)) batch_detail::raiseOverflow("atLayer + zeros + 1");
  if (s > 63) return {g, 1, 0, raw, open};
  const int64_t d = 64 - s;
  const GeneralizedIndex low = g & ((GeneralizedIndex{1} << d) - 1);
  return {g >> d, (GeneralizedIndex{1} << d) | low, d, raw, open};
}

// ---------------------------------------------------------------------------
// The per-type step.

// SszMulti<T>::multi(x, batch, first, atLayer, needTopRoot): the step of
// type T (batch_roots.hpp gives the forms; other types declare theirs).
template <class T, class Enable = void>
struct SszMulti;

// The step of x's type. The count is the number of loop-order entries from
// `first` on that the step answered; none when an index below x cannot be
// reached (below a basic value, a packed chunk or a zero leaf).
template <class T>
results::Opt<int64_t> hash_tree_root_multi(const T& x, BatchRequest& batch, int64_t first, int64_t atLayer,
                                           bool needTopRoot) {
  return SszMulti<T>::multi(x, batch, first, atLayer, needTopRoot);
}

// The prologue and epilogue of every step. When the entry at `first` is x
// itself with nothing below it, x's root comes from its single-root form;
// when requests below x follow its opening entry, `below` answers them with
// needTopRoot set and x's closing entry takes the root they left in
// `topRoot`; otherwise `below(batch, first, atLayer, needTopRoot)` answers.
template <class T, class Below>
results::Opt<int64_t> multiStep(const T& x, BatchRequest& b, int64_t first, int64_t atLayer, bool needTopRoot,
                                Below&& below) {
  results::Opt<int64_t> res;
  const LoopEntry e = indexAt(b, first, atLayer);
  if (e.index != 1) {
    res = below(b, first, atLayer, needTopRoot);
  } else {
    int64_t next;
    if (__builtin_add_overflow(first, int64_t{1}, &next)) batch_detail::raiseOverflow("first + 1");
    const LoopEntry closing = indexAt(b, next, atLayer);
    if (closing.index == 1) {
      SszRoot<T>::root(x, b.root(closing.rawIndex));
      if (needTopRoot) b.topRoot = b.root(e.rawIndex);
      res = results::some(int64_t{2});
    } else {
      const results::Opt<int64_t> w = below(b, next, atLayer, true);
      if (!w) return results::none();
      if (*w <= 0) batch_detail::raiseAssert("0 < result.get");
      int64_t j;
      if (__builtin_add_overflow(next, *w, &j)) batch_detail::raiseOverflow("first + 1 + count");
      if (indexAt(b, j, atLayer).index != 1) batch_detail::raiseAssert("indexAt(i).index == 1.GeneralizedIndex");
      b.root(b.rawIndex(j)) = b.topRoot;
      res = results::some(*w + 2);
    }
  }
  if (res && !(0 < *res)) batch_detail::raiseAssert("0 < result.get");
  return res;
}

// The step of a one-chunk value: its root, and nothing below it.
template <class T>
struct SszBasicMulti {
  static results::Opt<int64_t> multi(const T& x, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    return multiStep(x, b, first, atLayer, need,
                     [](BatchRequest&, int64_t, int64_t, bool) -> results::Opt<int64_t> { return results::none(); });
  }
};

}  // namespace ssz_serialization
