#pragma once
// hash_tree_root: zero-subtree roots, the chunk merkleizer, and the roots of
// basic values, vectors, lists, bit lists, containers (from their record
// description) and the cached key vector of a sync committee.
//
// SszRoot<T>::root(v, out) writes hash_tree_root(v) into `out`; `out` may be
// a merkleizer's own chunk slot, so nested roots land where they are used.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "serialization/record.hpp"
#include "ssz_serialization/bitseqs.hpp"
#include "ssz_serialization/digest.hpp"
#include "ssz_serialization/types.hpp"
#include "uint256/uintops.hpp"

namespace ssz_serialization {

// Entry i is the root of a perfect tree of depth i over zero chunks.
inline constexpr std::array<Eth2Digest, 64> zeroHashes = {{
#include "ssz_serialization/zero_hashes.inc"
}};
inline constexpr std::array<uint8_t, 64> zero64{};
inline constexpr Eth2Digest zeroDigest{};

// The bit length of the smallest power of two not below n (0 for 0).
constexpr int binaryTreeHeight(uint64_t n) noexcept {
  return n == 0 ? 0 : std::bit_width(std::bit_ceil(n));
}

// ---------------------------------------------------------------------------
// The chunk merkleizer of height N: at most 2^(N-1) chunks, one pair of
// digests per level. Created zero-filled with topIndex = N - 1.

template <int N>
struct SszMerkleizer2 {
  static_assert(N >= 1 && N <= 64);
  static constexpr uint64_t limit = uint64_t{1} << (N - 1);
  std::array<std::array<Eth2Digest, 2>, N> combinedChunks{};
  uint64_t totalChunks = 0;
  int topIndex = N - 1;
  bool internal = true;

  // The slot the next chunk goes to: left of pair 0 when the count is even.
  Eth2Digest& nextSlot() noexcept { return combinedChunks[0][totalChunks & 1]; }
};

namespace merkle_detail {
[[noreturn, gnu::cold]] void raiseLimit(uint64_t limit);
[[noreturn, gnu::cold]] void raiseAssert(const char* what);
}  // namespace merkle_detail

// The carry step after a chunk was written into its slot (the count t not
// yet incremented): hashes the completed pair and continues upward while
// the new node is a right child.
template <int N>
void combineChunks(SszMerkleizer2<N>& m, int start) {
  const uint64_t t = m.totalChunks;
  auto& p = m.combinedChunks;
  for (int i = start; i < m.topIndex; ++i) {
    if ((t >> (i + 1)) & 1) {
      hashPair(p[i + 1][1], p[i][0], p[i][1]);
    } else {
      hashPair(p[i + 1][0], p[i][0], p[i][1]);
      return;
    }
  }
}

// Counts a chunk that the caller wrote straight into nextSlot().
template <int N>
void commitChunk(SszMerkleizer2<N>& m) {
  if (m.totalChunks & 1) combineChunks(m, 0);
  ++m.totalChunks;
}

template <int N>
void addChunk(SszMerkleizer2<N>& m, std::span<const uint8_t> data) {
  if (data.empty() || data.size() > bytesPerChunk) merkle_detail::raiseAssert("0 < data.len and\ndata.len <= bytesPerChunk");
  if (m.totalChunks >= SszMerkleizer2<N>::limit) merkle_detail::raiseLimit(SszMerkleizer2<N>::limit);
  Eth2Digest& slot = m.nextSlot();
  std::memcpy(slot.data.data(), data.data(), data.size());
  if (data.size() < 32) std::memset(slot.data.data() + data.size(), 0, 32 - data.size());
  commitChunk(m);
}

// A whole byte image as consecutive chunks, pairs hashed in place.
template <int N>
void addChunks(SszMerkleizer2<N>& m, std::span<const uint8_t> data) {
  if (m.totalChunks != 0) merkle_detail::raiseAssert("`merkleizer.totalChunks == 0`");
  if (data.size() / bytesPerChunk > SszMerkleizer2<N>::limit ||
      (data.size() / bytesPerChunk == SszMerkleizer2<N>::limit && data.size() % bytesPerChunk != 0))
    merkle_detail::raiseLimit(SszMerkleizer2<N>::limit);
  size_t p = 0;
  if constexpr (N >= 2) {
    auto& c = m.combinedChunks;
    while (data.size() - p >= 64) {
      if (!m.internal) std::memcpy(c[0][0].data.data(), data.data() + p, 32);
      if ((m.totalChunks >> 1) & 1) {
        sha256Pair(c[1][1].data.data(), data.data() + p);
        combineChunks(m, 1);
      } else {
        sha256Pair(c[1][0].data.data(), data.data() + p);
      }
      m.totalChunks += 2;
      p += 64;
    }
  }
  if (data.size() - p > 32) {
    addChunk(m, data.subspan(p, 32));
    p += 32;
  }
  if (data.size() > p) addChunk(m, data.subspan(p));
}

// Closes the tree with zero subtrees up to topIndex and writes the root.
template <int N>
void combineToTop(SszMerkleizer2<N>& m, Eth2Digest& res) {
  auto& c = m.combinedChunks;
  const int top = m.topIndex;
  const uint64_t t = m.totalChunks;
  if (t == 0) {
    c[top][0] = zeroHashes[top];
  } else {
    const int k = std::countr_zero(t);
    if (std::has_single_bit(t)) {
      if (k == top) {
        if (t != uint64_t{1} << top) merkle_detail::raiseAssert("`merkleizer.totalChunks == 1'u64 shl topHashIdx`");
      } else if (k == top - 1) {
        hashPair(c[top][0], c[k][0], zeroHashes[k]);
      } else {
        hashPair(c[k + 1][1], c[k][0], zeroHashes[k]);
        for (int i = k + 1; i <= top - 2; ++i) hashPair(c[i + 1][1], c[i][1], zeroHashes[i]);
        hashPair(c[top][0], c[top - 1][1], zeroHashes[top - 1]);
      }
    } else {
      c[k][1] = zeroHashes[k];
      hashPair(c[k + 1][1], c[k][0], c[k][1]);
      for (int i = k + 1; i <= top - 1; ++i) {
        Eth2Digest& dst = i == top - 1 ? c[top][0] : c[i + 1][1];
        if ((t >> i) & 1) hashPair(dst, c[i][0], c[i][1]);
        else hashPair(dst, c[i][1], zeroHashes[i]);
      }
    }
  }
  m.totalChunks = uint64_t{1} << top;
  res = c[top][0];
}

template <int N>
void getFinalHash(SszMerkleizer2<N>& m, Eth2Digest& res) {
  if (m.totalChunks == 0) res = zeroHashes[m.topIndex];
  else combineToTop(m, res);
}

// SHA-256 of the root followed by the length as a little-endian chunk.
inline void mixInLength(Eth2Digest& out, const Eth2Digest& root, uint64_t length) {
  alignas(16) uint8_t buf[64] = {};
  std::memcpy(buf, root.data.data(), 32);
  std::memcpy(buf + 32, &length, 8);
  sha256Pair(out.data.data(), buf);
}
inline Eth2Digest mixInLength(const Eth2Digest& root, uint64_t length) {
  Eth2Digest out;
  mixInLength(out, root, length);
  return out;
}

// The parent of chunks c and c + 1 of the packed image of `data` (8 bytes
// little-endian per value), zero-padded past its end.
Eth2Digest mergedDataHash(std::span<const uint64_t> data, int64_t c);

// The root of a list of length 0 whose tree has depth `depth`.
inline Eth2Digest emptyListRoot(int depth) { return mixInLength(zeroHashes[depth], 0); }

// Merkleizes a packed byte image in a tree of height N.
template <int N>
void packedRoot(std::span<const uint8_t> bytes, Eth2Digest& out) {
  SszMerkleizer2<N> m;
  addChunks(m, bytes);
  getFinalHash(m, out);
}

// ---------------------------------------------------------------------------
// Roots per kind.

// Collects 64-byte messages and hashes them eight at a time.
class PairBatch {
 public:
  // The 64 bytes at `in` into `out`; `in` stays valid until flush().
  void add(const uint8_t* in, Eth2Digest& out) {
    in_[n_] = in;
    out_[n_] = out.data.data();
    if (++n_ == kLanes) flush();
  }
  // `len` bytes followed by zeros.
  void addPadded(const uint8_t* bytes, size_t len, Eth2Digest& out) {
    std::memcpy(stage_[n_], bytes, len);
    std::memset(stage_[n_] + len, 0, 64 - len);
    add(stage_[n_], out);
  }
  void flush() {
    sha256PairsBatch(in_, out_, n_);
    n_ = 0;
  }

 private:
  static constexpr size_t kLanes = 8;
  const uint8_t* in_[kLanes];
  uint8_t* out_[kLanes];
  alignas(32) uint8_t stage_[kLanes][64];
  size_t n_ = 0;
};

template <class T, class Enable = void>
struct SszRoot;

// The root of the aligned subtree whose top lies `topLayer` levels below the
// root of a height-N tree, over chunks a..b (inclusive) clipped to the data.
// Basic elements are packed (8 bytes little-endian for uint64); composite
// elements give one chunk each, their own root. Plain roots pass a = 0,
// b = 2^N - 1 and topLayer 0.
template <int N, class T>
void chunkedHashTreeRoot(std::span<const T> elems, uint64_t a, uint64_t b, int topLayer, Eth2Digest& out) {
  SVP_ASSERT(topLayer >= 0 && topLayer < N, "topLayer outside the tree");
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    constexpr uint64_t perChunk = bytesPerChunk / sizeof(T);
    uint64_t first;
    if (__builtin_mul_overflow(a, perChunk, &first)) results::raiseDefect("OverflowDefect", "chunk range");
    if (first >= elems.size()) {
      out = zeroHashes[N - 1 - topLayer];
      return;
    }
    // (b - a + 1) chunks of elements, saturated: the data bounds the count.
    uint64_t want;
    if (b < a) want = 0;
    else if (b - a >= UINT64_MAX / perChunk) want = UINT64_MAX;
    else want = (b - a + 1) * perChunk;
    const uint64_t count = std::min<uint64_t>(elems.size() - first, want);
    SszMerkleizer2<N> m;
    m.topIndex = N - 1 - topLayer;
    addChunks(m, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(elems.data() + first), count * sizeof(T)));
    getFinalHash(m, out);
  } else {
    SVP_ASSERT(a == 0 && topLayer == 0, "composite elements are merkleized whole");
    if (elems.empty()) {
      out = zeroHashes[N - 1];
      return;
    }
    SszMerkleizer2<N> m;
    const uint64_t last = std::min<uint64_t>(b, elems.size() - 1);
    for (uint64_t i = 0; i <= last; ++i) {
      if (m.totalChunks >= SszMerkleizer2<N>::limit) merkle_detail::raiseLimit(SszMerkleizer2<N>::limit);
      if constexpr (std::is_same_v<T, Eth2Digest>) m.nextSlot() = elems[i];
      else SszRoot<T>::root(elems[i], m.nextSlot());
      commitChunk(m);
    }
    getFinalHash(m, out);
  }
}

// The same over a bit list's image (termination bit included), with the
// termination bit removed.
template <int N>
void bitListHashTreeRoot(std::span<const uint8_t> x, uint64_t a, uint64_t b, int topLayer, Eth2Digest& out) {
  SVP_ASSERT(topLayer >= 0 && topLayer < N, "topLayer outside the tree");
  if (x.empty()) results::raiseDefect("IndexDefect", "bit list without bytes");
  SszMerkleizer2<N> m;
  m.topIndex = N - 1 - topLayer;
  const uint8_t v = x.back();
  size_t L;
  uint8_t w;
  if (v == 1) {
    if (x.size() == 1) {
      out = zeroHashes[m.topIndex];
      return;
    }
    L = x.size() - 1;
    w = x[x.size() - 2];
  } else {
    if (v == 0) results::raiseDefect("RangeDefect", "bit list without termination bit");
    L = x.size();
    w = static_cast<uint8_t>(v & ~(1U << (std::bit_width(v) - 1)));
  }
  const uint64_t cLast = (L + 31) / 32 - 1;
  for (uint64_t i = a; i < cLast && i <= b; ++i) addChunk(m, x.subspan(32 * i, 32));
  if (a <= cLast && cLast <= b) {
    uint8_t buf[32] = {};
    const size_t mlen = L % 32 == 0 ? 32 : L % 32;
    std::memcpy(buf, x.data() + 32 * cLast, mlen - 1);
    buf[mlen - 1] = w;
    addChunk(m, std::span<const uint8_t>(buf, mlen));
  }
  getFinalHash(m, out);
}

// One-chunk values: their bytes, zero-padded.
inline void singleChunk(Eth2Digest& out, const void* p, size_t n) noexcept {
  std::memcpy(out.data.data(), p, n);
  if (n < 32) std::memset(out.data.data() + n, 0, 32 - n);
}

template <class T>
  requires(std::is_integral_v<T>)
struct SszRoot<T> {
  static void root(const T& v, Eth2Digest& out) noexcept {
    if constexpr (std::is_same_v<T, bool>) {
      const uint8_t b = v ? 1 : 0;
      singleChunk(out, &b, 1);
    } else {
      singleChunk(out, &v, sizeof(T));
    }
  }
};

template <>
struct SszRoot<uint256::StUint<256>> {
  static void root(const uint256::StUint<256>& v, Eth2Digest& out) noexcept { singleChunk(out, v.limbs.data(), 32); }
};

template <>
struct SszRoot<Eth2Digest> {
  static void root(const Eth2Digest& v, Eth2Digest& out) noexcept { out = v; }
};

template <size_t N>
struct SszRoot<FixedBytes<N>> {
  static void root(const FixedBytes<N>& v, Eth2Digest& out) {
    if constexpr (N <= 32) singleChunk(out, v.data.data(), N);
    else packedRoot<binaryTreeHeight((N + 31) / 32)>(v.data, out);
  }
};

// The 48-byte key root: H(bytes 0..31, bytes 32..47 and 16 zeros).
inline void pubkeyRoot(const ValidatorPubKey& k, Eth2Digest& out) {
  alignas(16) uint8_t buf[64];
  std::memcpy(buf, k.data.data(), 48);
  std::memset(buf + 48, 0, 16);
  sha256Pair(out.data.data(), buf);
}
template <>
struct SszRoot<ValidatorPubKey> {
  static void root(const ValidatorPubKey& v, Eth2Digest& out) { pubkeyRoot(v, out); }
};

template <size_t N>
struct SszRoot<BitArray<N>> {
  static void root(const BitArray<N>& v, Eth2Digest& out) {
    constexpr size_t n = (N + 7) / 8;
    if constexpr (n <= 32) singleChunk(out, v.bytes.data(), n);
    else packedRoot<binaryTreeHeight((n + 31) / 32)>(v.bytes, out);
  }
};

// A vector of composite or digest elements: one chunk per element, each
// root written straight into its slot.
template <class T, size_t K>
struct SszRoot<std::array<T, K>> {
  static void root(const std::array<T, K>& v, Eth2Digest& out) {
    if constexpr (std::is_integral_v<T>) {
      packedRoot<binaryTreeHeight((K * sizeof(T) + 31) / 32)>(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), K * sizeof(T)), out);
    } else {
      constexpr int H = binaryTreeHeight(K);
      SszMerkleizer2<H> m;
      for (const auto& e : v) {
        SszRoot<T>::root(e, m.nextSlot());
        commitChunk(m);
      }
      getFinalHash(m, out);
    }
  }
};

template <size_t N>
struct SszRoot<ByteList<N>> {
  static constexpr int H = binaryTreeHeight((N + 31) / 32);
  static void root(const ByteList<N>& v, Eth2Digest& out) {
    if (v.data.empty()) {
      static const Eth2Digest empty = emptyListRoot(H - 1 < 0 ? 0 : H - 1);
      out = empty;
      return;
    }
    Eth2Digest r;
    packedRoot<H < 1 ? 1 : H>(v.data, r);
    mixInLength(out, r, v.data.size());
  }
};

template <class T, size_t N>
struct SszRoot<List<T, N>> {
  static constexpr uint64_t maxChunks = std::is_integral_v<T> ? (N * sizeof(T) + 31) / 32 : N;
  static constexpr int H = binaryTreeHeight(maxChunks) < 1 ? 1 : binaryTreeHeight(maxChunks);
  static void root(const List<T, N>& v, Eth2Digest& out) {
    if (v.data.empty()) {
      static const Eth2Digest empty = emptyListRoot(H - 1);
      out = empty;
      return;
    }
    SVP_ASSERT(v.data.size() <= N, "list longer than its limit");
    Eth2Digest r;
    chunkedHashTreeRoot<H, T>(v.data, 0, ~uint64_t{0} >> (64 - H), 0, r);
    mixInLength(out, r, v.data.size());
  }
};


template <size_t N>
struct SszRoot<BitList<N>> {
  static constexpr int H = binaryTreeHeight((N + 255) / 256) < 1 ? 1 : binaryTreeHeight((N + 255) / 256);
  static void root(const BitList<N>& v, Eth2Digest& out) {
    const size_t bits = bitseqs::bitsLen(v.bytes);
    if (bits == 0) {
      static const Eth2Digest empty = emptyListRoot(H - 1);
      out = empty;
      return;
    }
    SVP_ASSERT(bits <= N, "bit list longer than its limit");
    Eth2Digest r;
    bitListHashTreeRoot<H>(v.bytes, 0, ~uint64_t{0} >> (64 - H), 0, r);
    mixInLength(out, r, bits);
  }
};

// The cached vector of 512 keys (and any HashArray of keys or digests):
// a computed slot is returned at once, a missing one is filled from its
// children and kept.
template <size_t N, class T>
struct SszRoot<HashArray<N, T>> {
  using A = HashArray<N, T>;
  static constexpr size_t maxChunks = A::maxChunks;

  // Chunk i written into `out`.
  static void chunk(const A& a, size_t i, Eth2Digest& out) {
    if constexpr (std::is_same_v<T, Eth2Digest>) out = a.data[i];
    else SszRoot<T>::root(a.data[i], out);
  }

  static const Eth2Digest& node(const A& a, size_t vIdx) {
    Eth2Digest& slot = a.hashes[vIdx];
    if (isComputed(slot)) return slot;
    if constexpr (maxChunks == 1) {
      chunk(a, 0, slot);
    } else if (2 * vIdx < maxChunks) {
      const Eth2Digest& l = node(a, 2 * vIdx);
      const Eth2Digest& r = node(a, 2 * vIdx + 1);
      hashPair(slot, l, r);
    } else {
      const size_t i = 2 * vIdx - maxChunks;
      if (i >= N) {
        slot = zeroHashes[1];
      } else if constexpr (std::is_same_v<T, Eth2Digest>) {
        if (i + 1 < N) hashPair(slot, a.data[i], a.data[i + 1]);
        else hashPair(slot, a.data[i], zeroDigest);
      } else {
        alignas(16) Eth2Digest pair[2];
        chunk(a, i, pair[0]);
        if (i + 1 < N) chunk(a, i + 1, pair[1]);
        else pair[1] = zeroDigest;
        hashPair(slot, pair[0], pair[1]);
      }
    }
    return slot;
  }

  // Fills the cache of `a` (the cache is not part of the value).
  static void root(const A& a, Eth2Digest& out) {
    if constexpr (maxChunks >= 2) {
      if (!isComputed(a.hashes[1]) && sha256PairsBatchIsParallel()) fillLayers(a);
    }
    out = node(a, 1);
  }

  // The same slots as the recursion fills, layer by layer from the bottom,
  // so that the hashes of one layer go through the batch hasher together.
  static void fillLayers(const A& a) {
    PairBatch batch;
    constexpr size_t P = maxChunks;
    // Chunk roots of the elements under missing bottom nodes.
    std::array<Eth2Digest, std::is_same_v<T, Eth2Digest> ? 1 : N> leaves;
    if constexpr (!std::is_same_v<T, Eth2Digest>) {
      for (size_t k = P / 2; k < P; ++k) {
        if (isComputed(a.hashes[k])) continue;
        for (size_t i = 2 * k - P; i < 2 * k - P + 2 && i < N; ++i) {
          if constexpr (std::is_same_v<T, ValidatorPubKey>) batch.addPadded(a.data[i].data.data(), 48, leaves[i]);
          else SszRoot<T>::root(a.data[i], leaves[i]);
        }
      }
      batch.flush();
    }
    auto chunkPtr = [&](size_t i) -> const Eth2Digest& {
      if constexpr (std::is_same_v<T, Eth2Digest>) return a.data[i];
      else return leaves[i];
    };
    for (size_t k = P / 2; k < P; ++k) {
      Eth2Digest& slot = a.hashes[k];
      if (isComputed(slot)) continue;
      const size_t i = 2 * k - P;
      if (i >= N) slot = zeroHashes[1];
      else if (i + 1 < N) batch.add(chunkPtr(i).data.data(), slot);
      else batch.addPadded(chunkPtr(i).data.data(), 32, slot);
    }
    batch.flush();
    for (size_t start = P / 4; start >= 1; start /= 2) {
      for (size_t k = start; k < 2 * start; ++k) {
        if (!isComputed(a.hashes[k])) batch.add(a.hashes[2 * k].data.data(), a.hashes[k]);
      }
      batch.flush();
    }
  }
};

// Containers: every field root goes straight into the next chunk slot.
template <serialization::Record T>
struct SszRoot<T> {
  static constexpr size_t F = serialization::fieldCount<T>;
  static constexpr int H = binaryTreeHeight(F);
  static void root(const T& v, Eth2Digest& out) {
    if constexpr (F == 1) {
      serialization::forEachField(v, [&](const auto&, const auto& f) {
        SszRoot<std::remove_cvref_t<decltype(f)>>::root(f, out);
      });
    } else {
      SszMerkleizer2<H> m;
      serialization::forEachField(v, [&](const auto&, const auto& f) {
        SszRoot<std::remove_cvref_t<decltype(f)>>::root(f, m.nextSlot());
        commitChunk(m);
      });
      getFinalHash(m, out);
    }
  }
};

template <class T>
void hashTreeRoot(const T& v, Eth2Digest& out) {
  SszRoot<T>::root(v, out);
}
template <class T>
Eth2Digest hashTreeRoot(const T& v) {
  Eth2Digest out;
  SszRoot<T>::root(v, out);
  return out;
}

}  // namespace ssz_serialization
