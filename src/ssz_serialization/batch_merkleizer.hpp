#pragma once
// The chunk merkleizer of cached collections: the incremental merkleizer of
// merkleization.hpp whose parents go through a node cache. Before it hashes
// two nodes into their parent it asks the cache for the parent's slot,
// hashes only when the slot is not computed, and takes the parent from the
// slot; a whole cached subtree can be added at once (addNodeDirect).
//
// The cache is trusted: a computed slot is used as it is, never checked
// against its children. Slot pointers are borrowed for one call and kept
// nowhere.

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <type_traits>

#include "ssz_serialization/merkleization.hpp"

namespace ssz_serialization {

namespace batch_detail {
[[noreturn, gnu::cold]] void raiseIndex(int64_t index, size_t size);
[[noreturn, gnu::cold]] void raiseAssert(const char* condition);
}  // namespace batch_detail

using MerkleLevel = std::array<Eth2Digest, 2>;

// `Pairs` is std::array<MerkleLevel, N> for a fixed height N, or a span of
// levels the caller provides for a height known at run time. `GetPtr` maps
// (index, depth) to the cache slot of node `index` (relative to the node the
// merkleizer works under); chunk k has index firstChunkIndex + k.
template <class Pairs, class GetPtr>
struct SszCachedMerkleizer {
  Pairs combinedChunks{};
  uint64_t totalChunks = 0;
  int64_t topIndex = 0;
  bool internal = true;
  GetPtr* getCachedRootPtr = nullptr;
  uint64_t firstChunkIndex = 0;
  int64_t depth = 0;

  int64_t height() const noexcept { return int64_t(combinedChunks.size()); }
  uint64_t limitChunks() const noexcept {
    return combinedChunks.size() == 0 ? 0 : uint64_t{1} << (combinedChunks.size() - 1);
  }
  // Level L's pair; a level outside the pair array is an index defect.
  MerkleLevel& level(int64_t l) {
    if (l < 0 || l >= height()) batch_detail::raiseIndex(l, combinedChunks.size());
    return combinedChunks[size_t(l)];
  }
  Eth2Digest& nextSlot() noexcept { return combinedChunks[0][totalChunks & 1]; }
  Eth2Digest* slot(uint64_t index) { return (*getCachedRootPtr)(index, depth); }
};

template <int N, class GetPtr>
using CachedMerkleizer = SszCachedMerkleizer<std::array<MerkleLevel, N>, GetPtr>;
template <class GetPtr>
using RuntimeCachedMerkleizer = SszCachedMerkleizer<std::span<MerkleLevel>, GetPtr>;

// res := the parent of a and b, through the slot of `index`.
template <class P, class G>
void mergeBranchesCached(SszCachedMerkleizer<P, G>& m, const Eth2Digest& a, const Eth2Digest& b, Eth2Digest& res,
                         uint64_t index) {
  Eth2Digest* p = m.slot(index);
  if (!isComputed(*p)) hashPair(*p, a, b);
  res = *p;
}

// The carry after the right element of level `start` was filled and before
// totalChunks counts it.
template <class P, class G>
void combineChunks(SszCachedMerkleizer<P, G>& m, int start) {
  const uint64_t g = m.firstChunkIndex + m.totalChunks;
  for (int64_t l = start; l < m.topIndex; ++l) {
    MerkleLevel& cur = m.level(l);
    Eth2Digest* p = m.slot(g >> (l + 1));
    if (!isComputed(*p)) hashPair(*p, cur[0], cur[1]);
    MerkleLevel& up = m.level(l + 1);
    if ((m.totalChunks >> (l + 1)) & 1) {
      up[1] = *p;
    } else {
      up[0] = *p;
      return;
    }
  }
}

template <class P, class G>
void checkRoomForChunk(const SszCachedMerkleizer<P, G>& m) {
  if (m.totalChunks >= m.limitChunks()) merkle_detail::raiseLimit(m.limitChunks());
}

// Counts a chunk the caller wrote into nextSlot().
template <class P, class G>
void commitChunk(SszCachedMerkleizer<P, G>& m) {
  if (m.totalChunks & 1) combineChunks(m, 0);
  ++m.totalChunks;
}

// Adds the root of a complete subtree of 2^layerIdx chunks; returns the
// number of chunks it stands for.
template <class P, class G>
int64_t addNodeDirect(SszCachedMerkleizer<P, G>& m, int64_t layerIdx, const Eth2Digest& hash) {
  if (layerIdx < 0 || layerIdx > 63) batch_detail::raiseIndex(layerIdx, m.combinedChunks.size());
  const uint64_t numSkippedChunks = uint64_t{1} << layerIdx;
  if ((m.totalChunks & (numSkippedChunks - 1)) != 0)
    batch_detail::raiseAssert("(merkleizer.totalChunks and (numSkippedChunks - 1)) == 0");
  if (m.totalChunks + numSkippedChunks > m.limitChunks())
    batch_detail::raiseAssert("merkleizer.totalChunks + numSkippedChunks <= merkleizer.limit.uint64");
  if ((m.totalChunks >> layerIdx) & 1) {
    m.level(layerIdx)[1] = hash;
    combineChunks(m, int(layerIdx));
  } else {
    m.level(layerIdx)[0] = hash;
  }
  m.totalChunks += numSkippedChunks;
  return int64_t(numSkippedChunks);
}

// Completes the tree with zero subtrees and writes the root; every node on
// the path from the last chunk to the root goes through its slot.
template <class P, class G>
void combineToTop(SszCachedMerkleizer<P, G>& m, Eth2Digest& res) {
  const int64_t top = m.topIndex;
  const uint64_t c = m.totalChunks;
  if (top < 0 || top >= m.height()) batch_detail::raiseIndex(top, m.combinedChunks.size());
  if (c == 0) {
    m.level(top)[0] = zeroHashes.at(size_t(top));
    m.totalChunks = uint64_t{1} << top;
    res = m.level(top)[0];
    return;
  }
  if (c > uint64_t{1} << top) batch_detail::raiseAssert("merkleizer.totalChunks == 1'u64 shl topHashIdx");
  const int b = std::countr_zero(c);
  const int h = std::bit_width(c - 1);
  const uint64_t last = m.firstChunkIndex + c - 1;
  // The parent at level l + 1 of a and b: the right element below the top,
  // the root's slot at the top.
  auto produce = [&](int64_t l, const Eth2Digest& a, const Eth2Digest& bb) {
    Eth2Digest& dst = l + 1 < top ? m.level(l + 1)[1] : m.level(top)[0];
    mergeBranchesCached(m, a, bb, dst, last >> (l + 1));
  };
  if (b != h) {
    m.level(b)[1] = zeroHashes.at(size_t(b));
    produce(b, m.level(b)[0], m.level(b)[1]);
    for (int64_t l = b + 1; l < top; ++l) {
      if ((c >> l) & 1) produce(l, m.level(l)[0], m.level(l)[1]);
      else produce(l, m.level(l)[1], zeroHashes.at(size_t(l)));
    }
  } else if (b < top) {
    produce(b, m.level(b)[0], zeroHashes.at(size_t(b)));
    for (int64_t l = b + 1; l < top; ++l) produce(l, m.level(l)[1], zeroHashes.at(size_t(l)));
  } else if (m.totalChunks != uint64_t{1} << top) {
    batch_detail::raiseAssert("merkleizer.totalChunks == 1'u64 shl topHashIdx");
  }
  m.totalChunks = uint64_t{1} << top;
  res = m.level(top)[0];
}

}  // namespace ssz_serialization
