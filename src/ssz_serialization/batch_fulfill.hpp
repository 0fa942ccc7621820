#pragma once
// The batch worker: answers, for one node whose subtree is a balanced tree
// of merkleizer height N over `count` chunks (2^(N-1) leaves, the leaves
// from `count` on zero chunks), every request of the pass that lies below
// the node. Requested chunks come from the chunk callback, requests inside
// a chunk go to the nested callback (the field's or element's own step),
// requested inner nodes and, with needTopRoot, the node's own root are
// merkleized from the chunks under them.
//
// The cached form (a cache-slot getter instead of NoCache) serves nodes
// whose inner digests a collection keeps: its range merkleizer goes through
// the cache, takes computed subtrees whole, and skips chunks whose root a
// computed ancestor makes unnecessary. Callbacks:
//   getTopRoot(chunk, depth, res)                       0 <= chunk < count
//   getNestedRoot(chunk, depth, batch, first, atLayer, needTopRoot) -> Opt
//   getCachedRootPtr(index, depth) -> Eth2Digest*       inner nodes that
//                                                       cover a used chunk
// `depth` is handed to every callback unchanged. Everything is on the
// caller's stack; nothing is allocated for fixed heights.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "results/results.hpp"
#include "ssz_serialization/batch_merkleizer.hpp"
#include "ssz_serialization/batch_request.hpp"
#include "ssz_serialization/merkleization.hpp"

namespace ssz_serialization {

// The getter of the uncached form.
struct NoCache {};

namespace batch_detail {

inline int64_t addChecked(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) raiseOverflow("batch position");
  return r;
}

// N > 0: the height is fixed; N == 0: `height` gives it at run time.
template <int N, class Top, class Nested, class Ptr>
class BatchWorker {
 public:
  static constexpr bool cached = !std::is_same_v<std::remove_cvref_t<Ptr>, NoCache>;

  BatchWorker(BatchRequest& b, int64_t first, int64_t atLayer, bool needTopRoot, int64_t count, Top& top,
              Nested& nested, Ptr& ptr, int64_t depth, int height)
      : b_(b),
        first_(first),
        atLayer_(atLayer),
        need_(needTopRoot),
        numChunks_(count),
        top_(top),
        nested_(nested),
        ptr_(ptr),
        depth_(depth),
        h_(height - 1),
        l_(height < 1 ? 0 : int64_t{1} << (height - 1)) {
    if (height < 1 || height > 63) raiseIndex(height, 64);
    if constexpr (N == 0) {
      levels_.resize(size_t(height));
      if constexpr (cached) m_.combinedChunks = std::span<MerkleLevel>(levels_);
      else m_ = RuntimeMerkleizer(height);
    }
    if constexpr (cached) m_.getCachedRootPtr = &ptrFn_;
  }

  results::Opt<int64_t> run() {
    const int64_t r = walk();
    if (r < 0) return results::none();
    return results::some(r);
  }

 private:
  static constexpr int64_t kNone = -1;

  struct Entry {
    bool below;
    bool open;
    GeneralizedIndex r;
    int64_t d;
    int64_t raw;
  };

  Entry at(int64_t i) const {
    const LoopEntry e = indexAt(b_, i, atLayer_);
    return {e.ancestor == prefix_ && e.index != 1, e.open, e.index, e.depth, e.rawIndex};
  }
  bool inPlan(int64_t i) const { return i < b_.size(); }
  // The chunk a request deeper than the chunks lies in.
  int64_t chunkOf(const Entry& e) const { return int64_t(e.r >> (e.d - h_)) - l_; }
  int64_t spanFirst(const Entry& e) const { return int64_t(e.r << (h_ - e.d)) - l_; }
  int64_t spanLast(const Entry& e) const {
    const int64_t s = h_ - e.d;
    return int64_t((e.r << s) | ((GeneralizedIndex{1} << s) - 1)) - l_;
  }
  int64_t chunkLayer() const { return addChecked(atLayer_, h_); }
  Eth2Digest* slot(GeneralizedIndex index) { return ptr_(index, depth_); }

  int64_t walk() {
    prefix_ = indexAt(b_, first_, atLayer_).ancestor;
    int64_t i = first_;
    for (;;) {
      if (!inPlan(i)) return i - first_;
      const Entry e = at(i);
      if (!e.below) return i - first_;
      if (h_ == 0) {
        // One chunk: the node is its chunk, every request lies inside it.
        if (numChunks_ <= 0) return kNone;
        const results::Opt<int64_t> n = nested_(int64_t{0}, depth_, b_, i, atLayer_, need_);
        if (!n) return kNone;
        i = addChecked(i, *n);
      } else if (need_) {
        openRange(0, l_ - 1, h_, GeneralizedIndex(l_));
        i = rangeWalk(i);
      } else if (e.d < h_) {
        openRange(spanFirst(e), spanLast(e), h_ - e.d, e.r << (h_ - e.d));
        i = rangeWalk(i);
      } else if (e.d == h_) {
        i = requestedChunk(i);
      } else {
        const int64_t c = chunkOf(e);
        if (c >= numChunks_) return kNone;
        const results::Opt<int64_t> n = nested_(c, depth_, b_, i, chunkLayer(), false);
        if (!n) return kNone;
        i = addChecked(i, *n);
      }
      if (i == kNone) return kNone;
    }
  }

  // A requested chunk met outside a range: its root from the chunk
  // callback, or from the nested step when requests lie inside it.
  int64_t requestedChunk(int64_t i) {
    for (;;) {
      if (!inPlan(i)) return i;
      const Entry e = at(i);
      if (!e.below || e.d < h_) return i;
      if (e.d == h_) {
        if (e.open) {
          ++i;
          continue;
        }
        const int64_t c = int64_t(e.r) - l_;
        if (c < numChunks_) top_(c, depth_, b_.root(e.raw));
        else b_.root(e.raw) = zeroDigest;
        return i + 1;
      }
      const int64_t c = chunkOf(e);
      if (c >= numChunks_) return kNone;
      const results::Opt<int64_t> n = nested_(c, depth_, b_, i, chunkLayer(), true);
      if (!n) return kNone;
      const int64_t j = addChecked(i, *n);
      b_.root(b_.rawIndex(j)) = b_.topRoot;
      return j + 1;
    }
  }

  // ---- ranges ----

  void openRange(int64_t firstChunk, int64_t lastChunk, int64_t topIndex, GeneralizedIndex firstChunkIndex) {
    m_.totalChunks = 0;
    m_.topIndex = int(topIndex);
    m_.internal = true;
    if constexpr (cached) {
      m_.firstChunkIndex = firstChunkIndex;
      m_.depth = depth_;
    }
    rangeLast_ = lastChunk;
    lastReal_ = std::min(lastChunk, numChunks_ - 1);
    cursor_ = firstChunk;
    lastOpened_ = 0;
  }

  void addChunkAtCursor() {
    checkRoomForChunk(m_);
    top_(cursor_, depth_, m_.nextSlot());
    commitChunk(m_);
    ++cursor_;
  }

  void push(const Eth2Digest& d) {
    checkRoomForChunk(m_);
    m_.nextSlot() = d;
    commitChunk(m_);
    ++cursor_;
  }

  // Adds the chunks from the cursor up to chunk t. The cached form takes
  // the largest aligned computed subtree at each position.
  void advance(int64_t t) {
    while (cursor_ <= t) {
      if constexpr (cached) {
        int64_t lvl = std::min<int64_t>(std::bit_width(uint64_t(t - cursor_ + 1)) - 1,
                                        cursor_ == 0 ? h_ : std::countr_zero(uint64_t(cursor_)));
        bool taken = false;
        for (; lvl > 0; --lvl) {
          const Eth2Digest* p = slot(GeneralizedIndex(cursor_ + l_) >> lvl);
          if (isComputed(*p)) {
            cursor_ += addNodeDirect(m_, lvl, *p);
            taken = true;
            break;
          }
        }
        if (taken) continue;
      }
      addChunkAtCursor();
    }
  }

  // Whether some ancestor of chunk node `index` inside the range is computed.
  bool ancestorComputed(GeneralizedIndex index) {
    for (int64_t k = 1; k <= m_.topIndex; ++k)
      if (isComputed(*slot(index >> k))) return true;
    return false;
  }

  Eth2Digest& levelNode(int64_t s) {
    auto& pair = m_.combinedChunks[size_t(s)];
    return ((m_.totalChunks >> s) & 1) ? pair[0] : pair[1];
  }

  int64_t rangeWalk(int64_t i) {
    for (;;) {
      if (!inPlan(i)) {
        advance(lastReal_);
        return finish(i);
      }
      if (lastReal_ < cursor_) return finish(i);
      const Entry e = at(i);
      if (!e.below) {
        if (!need_) return i;
        advance(lastReal_);
        return finish(i);
      }
      if (e.d > h_) {
        const int64_t c = chunkOf(e);
        if (c >= numChunks_) return kNone;
        if (c > rangeLast_) {
          advance(lastReal_);
          return finish(i);
        }
        if constexpr (cached) {
          const bool needed = !ancestorComputed(GeneralizedIndex(l_ + c));
          const bool requested = lastOpened_ == GeneralizedIndex(l_ + c);
          const results::Opt<int64_t> n = nested_(c, depth_, b_, i, chunkLayer(), requested || needed);
          if (!n) return kNone;
          i = addChecked(i, *n);
          if (requested) {
            b_.root(b_.rawIndex(i)) = b_.topRoot;
            ++i;
          }
          if (needed) {
            advance(c - 1);
            push(b_.topRoot);
          }
        } else {
          advance(c - 1);
          const results::Opt<int64_t> n = nested_(c, depth_, b_, i, chunkLayer(), true);
          if (!n) return kNone;
          push(b_.topRoot);
          i = addChecked(i, *n);
        }
        continue;
      }
      const int64_t s = h_ - e.d, m = spanFirst(e), l = spanLast(e);
      if (m > rangeLast_) {
        advance(lastReal_);
        return finish(i);
      }
      if (e.open) {
        if constexpr (cached) lastOpened_ = e.r;
        ++i;
        continue;
      }
      if (m >= numChunks_) {
        b_.root(e.raw) = zeroHashes.at(size_t(s));
        ++i;
        continue;
      }
      if constexpr (cached) {
        if (s == 0) {
          // A requested chunk: pushed only when no computed ancestor
          // stands for it.
          Eth2Digest& out = b_.root(e.raw);
          top_(m, depth_, out);
          if (!ancestorComputed(e.r)) {
            advance(m - 1);
            push(out);
          }
          ++i;
          continue;
        }
        advance(std::min(l, numChunks_ - 1));
        if (cursor_ == numChunks_ && numChunks_ <= l) return finish(i);
        b_.root(e.raw) = *slot(e.r);
      } else {
        advance(std::min(l, numChunks_ - 1));
        if (cursor_ == numChunks_) return finish(i);
        b_.root(e.raw) = levelNode(s);
      }
      ++i;
    }
  }

  // Every real chunk of the range is in: the nodes reaching into the
  // padding, and the range's root when the node's root is wanted.
  int64_t finish(int64_t i) {
    const uint64_t t = m_.totalChunks;
    for (;;) {
      if (!inPlan(i)) break;
      const Entry e = at(i);
      if (!e.below) break;
      if (e.d > h_) {
        if (chunkOf(e) > rangeLast_) break;
        return kNone;  // inside a padding chunk
      }
      const int64_t s = h_ - e.d, m = spanFirst(e);
      if (m > rangeLast_) break;
      if (e.open) {
        ++i;
        continue;
      }
      if (m >= numChunks_) {
        b_.root(e.raw) = zeroHashes.at(size_t(s));
        ++i;
        continue;
      }
      combineToTop(m_, m_.combinedChunks[size_t(m_.topIndex)][1]);
      if constexpr (cached) {
        b_.root(e.raw) = *slot(e.r);
      } else {
        auto& pair = m_.combinedChunks[size_t(s)];
        b_.root(e.raw) = s == std::countr_zero(t) ? pair[0] : pair[1];
      }
      ++i;
    }
    if (need_) combineToTop(m_, b_.topRoot);
    return i;
  }

  // The merkleizer's view of the getter.
  struct PtrFn {
    BatchWorker* w;
    Eth2Digest* operator()(uint64_t index, int64_t depth) const { return w->ptr_(index, depth); }
  };
  using Merk = std::conditional_t<
      cached,
      std::conditional_t<N == 0, RuntimeCachedMerkleizer<const PtrFn>, CachedMerkleizer<(N > 0 ? N : 1), const PtrFn>>,
      std::conditional_t<N == 0, RuntimeMerkleizer, SszMerkleizer2<(N > 0 ? N : 1)>>>;

  BatchRequest& b_;
  const int64_t first_, atLayer_;
  const bool need_;
  const int64_t numChunks_;
  Top& top_;
  Nested& nested_;
  Ptr& ptr_;
  const int64_t depth_;
  const int64_t h_;
  const int64_t l_;
  GeneralizedIndex prefix_ = 1;
  const PtrFn ptrFn_{this};
  std::vector<MerkleLevel> levels_;  // run-time heights only
  Merk m_ = makeMerk();
  int64_t rangeLast_ = 0, lastReal_ = 0, cursor_ = 0;
  GeneralizedIndex lastOpened_ = 0;

  static Merk makeMerk() {
    if constexpr (!cached && N == 0) return RuntimeMerkleizer(1);
    else return Merk{};
  }
};

}  // namespace batch_detail

// The worker for a node of merkleizer height N (N >= 1) over `count` chunks.
template <int N, class Top, class Nested, class Ptr = NoCache>
results::Opt<int64_t> fulfillImpl(BatchRequest& batch, int64_t first, int64_t atLayer, bool needTopRoot, int64_t count,
                                  Top&& getTopRoot, Nested&& getNestedRoot, Ptr&& getCachedRootPtr = {},
                                  int64_t depth = 0) {
  static_assert(N >= 1 && N <= 63);
  batch_detail::BatchWorker<N, std::remove_reference_t<Top>, std::remove_reference_t<Nested>,
                            std::remove_reference_t<Ptr>>
      w(batch, first, atLayer, needTopRoot, count, getTopRoot, getNestedRoot, getCachedRootPtr, depth, N);
  return w.run();
}

// The same with the height chosen at run time (1 to 63).
template <class Top, class Nested, class Ptr = NoCache>
results::Opt<int64_t> fulfillImplAtHeight(int height, BatchRequest& batch, int64_t first, int64_t atLayer,
                                          bool needTopRoot, int64_t count, Top&& getTopRoot, Nested&& getNestedRoot,
                                          Ptr&& getCachedRootPtr = {}, int64_t depth = 0) {
  batch_detail::BatchWorker<0, std::remove_reference_t<Top>, std::remove_reference_t<Nested>,
                            std::remove_reference_t<Ptr>>
      w(batch, first, atLayer, needTopRoot, count, getTopRoot, getNestedRoot, getCachedRootPtr, depth, height);
  return w.run();
}

// ---------------------------------------------------------------------------
// Progressive trees: the value's root is H(progressive root, mix-in chunk);
// the progressive root is stem 0 and stem d = H(root of data subtree d,
// stem d + 1), stem `afterDepth` being the zero chunk. Data subtree d holds
// the 4^d chunks from firstIdx(d) = (4^d - 1) / 3 on. The type's callbacks:
//   getTopRoot(chunk, depth, res)                    chunk 0: progressive
//                                                    root, 1: mix-in chunk
//   getTopProgressiveRoot(firstIdx, depth, atBottom, res)  subtree `depth`
//   getTopDataRoot(chunk, firstIdx, depth, atBottom, res)
//   getNestedDataRoot(chunk, firstIdx, depth, atBottom, batch, first,
//                     atLayer, needTopRoot) -> Opt
// and in the cached form the slots of the top node, of inner nodes of a
// data subtree and of the stem nodes:
//   getCachedTopRootPtr(index, depth), getCachedDataRootPtr(index, depth),
//   getCachedProgressiveRootPtr(depth).
// The stem depth travels in the workers' depth argument.

namespace batch_detail {

template <class PTop, class DTop, class DNested, class DataPtr, class ProgPtr>
class ProgressiveWalker {
 public:
  static constexpr bool cached = !std::is_same_v<std::remove_cvref_t<DataPtr>, NoCache>;

  ProgressiveWalker(int64_t totalUsedChunks, PTop& pTop, DTop& dTop, DNested& dNested, DataPtr& dataPtr,
                    ProgPtr& progPtr)
      : total_(totalUsedChunks), pTop_(pTop), dTop_(dTop), dNested_(dNested), dataPtr_(dataPtr), progPtr_(progPtr) {
    const auto [afterFirstIdx, afterDepth] = progressiveBottom(totalUsedChunks);
    afterFirstIdx_ = afterFirstIdx;
    afterDepth_ = afterDepth;
  }

  // The nested callback of the top node: stem 0 below chunk 0.
  results::Opt<int64_t> top(int64_t chunk, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    if (chunk == 1 || afterDepth_ == 0) return results::none();
    return stem(0, b, first, atLayer, need);
  }

 private:
  int64_t firstIdx(int64_t d) const { return afterFirstIdx_ >> (2 * (afterDepth_ - d)); }
  bool atBottom(int64_t d) const { return d == afterDepth_ - 1; }

  void stemRoot(int64_t d, Eth2Digest& res) {
    if (d >= afterDepth_) {
      res = zeroDigest;
    } else if constexpr (cached) {
      Eth2Digest* p = progPtr_(d);
      if (!isComputed(*p)) computeStem(d, *p);
      res = *p;
    } else {
      computeStem(d, res);
    }
  }
  void computeStem(int64_t d, Eth2Digest& res) {
    Eth2Digest next, sub;
    stemRoot(d + 1, next);
    pTop_(firstIdx(d), d, atBottom(d), sub);
    hashPair(res, sub, next);
  }

  results::Opt<int64_t> stem(int64_t d, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    auto topRoot = [this](int64_t chunk, int64_t depth, Eth2Digest& res) {
      if (chunk == 0) pTop_(firstIdx(depth), depth, atBottom(depth), res);
      else stemRoot(depth + 1, res);
    };
    auto nested = [this](int64_t chunk, int64_t depth, BatchRequest& b2, int64_t f, int64_t a,
                         bool n) -> results::Opt<int64_t> {
      if (chunk == 0) return data(depth, b2, f, a, n);
      if (depth == afterDepth_ - 1) return results::none();
      return stem(depth + 1, b2, f, a, n);
    };
    if constexpr (cached) {
      auto ptr = [this](uint64_t index, int64_t depth) {
        if (index != 1) raiseAssert("index == 1.GeneralizedIndex");
        return progPtr_(depth);
      };
      return fulfillImpl<2>(b, first, atLayer, need, 2, topRoot, nested, ptr, d);
    } else {
      return fulfillImpl<2>(b, first, atLayer, need, 2, topRoot, nested, NoCache{}, d);
    }
  }

  results::Opt<int64_t> data(int64_t d, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    const int64_t f = firstIdx(d);
    const int64_t used = std::min(total_, 4 * f + 1) - f;
    auto topRoot = [this](int64_t chunk, int64_t depth, Eth2Digest& res) {
      dTop_(chunk, firstIdx(depth), depth, atBottom(depth), res);
    };
    auto nested = [this](int64_t chunk, int64_t depth, BatchRequest& b2, int64_t f2, int64_t a, bool n) {
      return dNested_(chunk, firstIdx(depth), depth, atBottom(depth), b2, f2, a, n);
    };
    return fulfillImplAtHeight(int(2 * d + 1), b, first, atLayer, need, used, topRoot, nested, dataPtr_, d);
  }

  const int64_t total_;
  int64_t afterFirstIdx_ = 0, afterDepth_ = 0;
  PTop& pTop_;
  DTop& dTop_;
  DNested& dNested_;
  DataPtr& dataPtr_;
  ProgPtr& progPtr_;
};

}  // namespace batch_detail

// The walker over a progressive tree of `totalUsedChunks` chunks (elements,
// packed chunks or container positions).
template <class Top, class PTop, class DTop, class DNested>
results::Opt<int64_t> fulfillProgressiveImpl(BatchRequest& batch, int64_t first, int64_t atLayer, bool needTopRoot,
                                             int64_t totalUsedChunks, Top&& getTopRoot, PTop&& getTopProgressiveRoot,
                                             DTop&& getTopDataRoot, DNested&& getNestedDataRoot) {
  NoCache none;
  batch_detail::ProgressiveWalker<std::remove_reference_t<PTop>, std::remove_reference_t<DTop>,
                                  std::remove_reference_t<DNested>, NoCache, NoCache>
      w(totalUsedChunks, getTopProgressiveRoot, getTopDataRoot, getNestedDataRoot, none, none);
  auto nested = [&w](int64_t chunk, int64_t, BatchRequest& b, int64_t f, int64_t a, bool n) {
    return w.top(chunk, b, f, a, n);
  };
  return fulfillImpl<2>(batch, first, atLayer, needTopRoot, 2, getTopRoot, nested, NoCache{}, 0);
}

// The cached form, for lists that keep their nodes.
template <class Top, class PTop, class DTop, class DNested, class TopPtr, class DataPtr, class ProgPtr>
results::Opt<int64_t> fulfillProgressiveImpl(BatchRequest& batch, int64_t first, int64_t atLayer, bool needTopRoot,
                                             int64_t totalUsedChunks, Top&& getTopRoot, PTop&& getTopProgressiveRoot,
                                             DTop&& getTopDataRoot, DNested&& getNestedDataRoot,
                                             TopPtr&& getCachedTopRootPtr, DataPtr&& getCachedDataRootPtr,
                                             ProgPtr&& getCachedProgressiveRootPtr) {
  batch_detail::ProgressiveWalker<std::remove_reference_t<PTop>, std::remove_reference_t<DTop>,
                                  std::remove_reference_t<DNested>, std::remove_reference_t<DataPtr>,
                                  std::remove_reference_t<ProgPtr>>
      w(totalUsedChunks, getTopProgressiveRoot, getTopDataRoot, getNestedDataRoot, getCachedDataRootPtr,
        getCachedProgressiveRootPtr);
  auto nested = [&w](int64_t chunk, int64_t, BatchRequest& b, int64_t f, int64_t a, bool n) {
    return w.top(chunk, b, f, a, n);
  };
  return fulfillImpl<2>(batch, first, atLayer, needTopRoot, 2, getTopRoot, nested, getCachedTopRootPtr, 0);
}

}  // namespace ssz_serialization
