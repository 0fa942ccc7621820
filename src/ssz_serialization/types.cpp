/*
 * Computes the sizes of cached Merkle trees, and marks or moves cached nodes when elements change
 * or a list changes length. Two layouts occur: a flat one where slot k has children 2k and 2k + 1,
 * and a layered one whose index table says where each layer starts. A progressive list keeps its
 * earlier subtrees flat and its last one layered, so its functions rest on those for single
 * caches.
 */
#include "ssz_serialization/types.hpp"

#include <algorithm>

namespace ssz_serialization {

namespace {

int64_t checkedAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) results::raiseDefect("OverflowDefect", "over- or underflow");
  return r;
}

[[noreturn]] void indexError(int64_t index, size_t size) {
  results::raiseDefect("IndexDefect", "index " + std::to_string(index) + " not in 0 .. " +
                                          std::to_string(static_cast<int64_t>(size) - 1));
}

Eth2Digest& slotAt(std::span<Eth2Digest> hashes, int64_t k) {
  if (k < 0 || static_cast<uint64_t>(k) >= hashes.size()) indexError(k, hashes.size());
  return hashes[size_t(k)];
}

// 4^s, for subtree sizes.
int64_t pow4(int64_t s) {
  if (s < 0 || s > 31) results::raiseDefect("OverflowDefect", "over- or underflow");
  return int64_t{1} << (2 * s);
}

// The layer table of a depth-d layered cache over c chunks; returns the slot count.
int64_t layerTable(std::span<int64_t> indices, int64_t d, int64_t c) {
  const int64_t layers = std::max<int64_t>(d, 1);
  if (static_cast<int64_t>(indices.size()) < layers + 1) indexError(layers, indices.size());
  // Layer 0 starts at slot 1, behind the root slot, once there is a chunk. For d = 3 and c = 5 the
  // layers hold 1, 2 and 3 nodes, the table is 1, 2, 4, 7 and the slot count is 7.
  indices[0] = nodesAtLayer(0, d, c);
  for (int64_t l = 0; l < layers; ++l) indices[size_t(l + 1)] = checkedAdd(indices[size_t(l)], nodesAtLayer(l, d, c));
  return checkedAdd(1, cacheNodes(layers, c));
}

}  // namespace

int64_t nodesAtLayer(int64_t layer, int64_t depth, int64_t leaves) {
  const int64_t shift = depth - layer;
  if (shift < 0 || shift > 62 || leaves < 0) results::raiseDefect("OverflowDefect", "over- or underflow");
  const int64_t span = int64_t{1} << shift;
  return checkedAdd(leaves, span - 1) >> shift;
}

int64_t cacheNodes(int64_t depth, int64_t leaves) {
  int64_t n = 0;
  for (int64_t l = 0; l < depth; ++l) n = checkedAdd(n, nodesAtLayer(l, depth, leaves));
  return n;
}

std::pair<int64_t, int64_t> progressiveBottom(int64_t numChunks) {
  int64_t p = 0, k = 0;
  while (p < numChunks) {
    int64_t q;
    if (__builtin_mul_overflow(p, int64_t{4}, &q)) results::raiseDefect("OverflowDefect", "over- or underflow");
    // Capacity runs 1, 5, 21, and so on: 6 chunks give {21, 3}.
    p = checkedAdd(q, 1);
    ++k;
  }
  return {p, k};
}

void clearCache(std::span<Eth2Digest> hashes) noexcept {
  for (auto& h : hashes) markNotComputed(h);
}

void clearCachesArray(std::span<Eth2Digest> hashes, int64_t depth, int64_t chunk) {
  // Starts at the parent of the chunk pair, as chunks themselves are not cached: depth 3 and chunk
  // 5 mark slots 6, 3 and 1.
  int64_t k = checkedAdd(int64_t{1} << (depth - 1), chunk >> 1);
  markNotComputed(slotAt(hashes, k));
  while (k >= 2) {
    k >>= 1;
    markNotComputed(slotAt(hashes, k));
  }
}

void clearCachesList(std::span<Eth2Digest> hashes, std::span<const int64_t> indices, int64_t depth, int64_t chunk) {
  if (hashes.empty()) return;
  if (hashes.size() == 2) {
    markNotComputed(hashes[1]);
    markNotComputed(hashes[0]);
    return;
  }
  int64_t k = checkedAdd(int64_t{1} << (depth - 1), chunk >> 1);
  for (int64_t l = depth - 1; l >= 0; --l) {
    // k is numbered as in a flat tree, so k - 2^l is the position within layer l. With the table
    // 1, 2, 4, 7, chunk 4 marks slots 6, 3 and 1, then the root slot 0.
    const int64_t s = indices[size_t(l)] + (k - (int64_t{1} << l));
    if (s < indices[size_t(l + 1)]) {
      Eth2Digest& slot = slotAt(hashes, s);
      // A sentinel does not stop the walk, because a resize can place new slots under ancestors
      // that are still computed.
      if (!isComputed(slot) && slot != uninitSentinel) return;  // its ancestors are not computed either
      markNotComputed(slot);
    }
    k >>= 1;
  }
  markNotComputed(hashes[0]);
}

void resizeHashes(std::vector<Eth2Digest>& hashes, std::span<int64_t> indices, int64_t depth, int64_t chunks) {
  const int64_t layers = std::max<int64_t>(depth, 1);
  std::vector<int64_t> table(size_t(layers + 1));
  const int64_t n = layerTable(table, depth, chunks);
  // At one depth, equal slot counts mean equal layers, as with 5 and 6 chunks at depth 3, so the
  // nodes can stay.
  if (static_cast<int64_t>(hashes.size()) == n) return;
  std::vector<Eth2Digest> fresh(size_t(n), uninitSentinel);
  for (int64_t l = 0; l < layers; ++l) {
    const int64_t oldCount = indices[size_t(l + 1)] - indices[size_t(l)];
    const int64_t newCount = table[size_t(l + 1)] - table[size_t(l)];
    const int64_t keep = std::max<int64_t>(0, std::min(oldCount, newCount));
    if (keep > 0) std::copy_n(hashes.begin() + indices[size_t(l)], keep, fresh.begin() + table[size_t(l)]);
  }
  hashes.swap(fresh);
  std::copy(table.begin(), table.end(), indices.begin());
}

void clearCaches(SeqCache& c, int64_t perChunk, int64_t i) {
  markNotComputed(c.root);
  int64_t start = 0;
  const int64_t last = static_cast<int64_t>(c.hashes.size()) - 1;
  for (int64_t s = 0; s <= last; ++s) {
    const int64_t end = checkedAdd(start, perChunk * pow4(s));
    auto& h = c.hashes[size_t(s)];
    markNotComputed(slotAt(h, 0));
    if (i < end) {
      // With four elements to a chunk the subtrees cover elements 0 to 3, 4 to 19 and 20 to 83, so
      // element 25 is in chunk 1 of subtree 2.
      const int64_t chunk = (i - start) / perChunk;
      const int64_t d = std::max<int64_t>(1, 2 * s);
      if (s != last) clearCachesArray(h, d, chunk);
      else clearCachesList(h, c.indices, d, chunk);
      return;
    }
    start = end;
  }
}

void resizeHashes(SeqCache& c, int64_t perChunk, int64_t elements) {
  const int64_t chunks = (elements + perChunk - 1) / perChunk;
  const int64_t s = progressiveBottom(chunks).second;
  const int64_t old = static_cast<int64_t>(c.hashes.size());
  if (old != s) {
    markNotComputed(c.root);
    c.hashes.resize(size_t(s));
    c.indices.clear();
    for (int64_t t = 0; t + 1 < s; ++t) {
      const int64_t want = std::max<int64_t>(2, pow4(t));
      auto& h = c.hashes[size_t(t)];
      // A layered cache over a full subtree has the flat layout, 1 + 1 + 2 + 4 + 8 = 16 slots for
      // 16 chunks, so its nodes can stay. 15 chunks also take 16 slots, hence the clearing of the
      // last path below.
      if (static_cast<int64_t>(h.size()) == want) {
        markNotComputed(h[0]);
        // The old last subtree was layered: its right edge may still hold
        // nodes of the old length.
        if (s > old && old != 0 && t == old - 1) clearCachesArray(h, std::max<int64_t>(1, 2 * t), pow4(t) - 1);
      } else {
        h.assign(size_t(want), Eth2Digest{});
      }
    }
    if (s > 0) {
      // Emptied so that the call below sees a size mismatch and builds the last subtree anew; the
      // zeroed table makes it copy nothing.
      c.hashes[size_t(s - 1)].clear();
      c.indices.assign(size_t(std::max<int64_t>(2, 2 * (s - 1) + 1)), 0);
    }
  }
  if (s == 0) return;
  // The subtrees before the last hold (4^(s-1) - 1) / 3 chunks: for 6 chunks s is 3, five lie in
  // front and one is left, in a cache of depth 4.
  resizeHashes(c.hashes[size_t(s - 1)], c.indices, 2 * (s - 1), chunks - (pow4(s - 1) - 1) / 3);
}

}  // namespace ssz_serialization
