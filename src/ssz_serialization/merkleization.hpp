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
#include <vector>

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
constexpr int binaryTreeHeight(uint64_t n) noexcept { return n == 0 ? 0 : std::bit_width(std::bit_ceil(n)); }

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
  static constexpr int height() noexcept { return N; }
};

// The same merkleizer with its height chosen at run time (progressive
// subtrees, lists whose height is computed): h pairs, made for each use.
// Height 0 takes no chunks.
struct RuntimeMerkleizer {
  std::vector<std::array<Eth2Digest, 2>> combinedChunks;
  uint64_t totalChunks = 0;
  int topIndex = 0;
  bool internal = true;
  uint64_t limit = 0;

  explicit RuntimeMerkleizer(int h)
      : combinedChunks(size_t(h)), topIndex(h - 1), limit(h == 0 ? 0 : uint64_t{1} << (h - 1)) {}
  Eth2Digest& nextSlot() noexcept { return combinedChunks[0][totalChunks & 1]; }
  int height() const noexcept { return int(combinedChunks.size()); }
};

namespace merkle_detail {
[[noreturn, gnu::cold]] void raiseLimit(uint64_t limit);
[[noreturn, gnu::cold]] void raiseAssert(const char* what);
[[noreturn, gnu::cold]] void raiseBulkLimit(uint64_t limit);
[[noreturn, gnu::cold]] void raiseZeroHeight();
}  // namespace merkle_detail

// The carry step after a chunk was written into its slot (the count t not
// yet incremented): hashes the completed pair and continues upward while
// the new node is a right child.
template <class M>
void combineChunks(M& m, int start) {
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
template <class M>
void commitChunk(M& m) {
  if (m.totalChunks & 1) combineChunks(m, 0);
  ++m.totalChunks;
}

template <class M>
void checkRoomForChunk(const M& m) {
  if (m.height() == 0) merkle_detail::raiseZeroHeight();
  if (m.totalChunks >= m.limit) merkle_detail::raiseLimit(m.limit);
}

template <class M>
void addChunk(M& m, std::span<const uint8_t> data) {
  if (data.empty() || data.size() > bytesPerChunk)
    merkle_detail::raiseAssert("0 < data.len and\ndata.len <= bytesPerChunk");
  checkRoomForChunk(m);
  Eth2Digest& slot = m.nextSlot();
  std::memcpy(slot.data.data(), data.data(), data.size());
  if (data.size() < 32) std::memset(slot.data.data() + data.size(), 0, 32 - data.size());
  commitChunk(m);
}

// A whole byte image as consecutive chunks, pairs hashed in place.
template <class M>
void addChunks(M& m, std::span<const uint8_t> data) {
  if (m.totalChunks != 0) merkle_detail::raiseAssert("`merkleizer.totalChunks == 0`");
  if (data.size() / bytesPerChunk > m.limit ||
      (data.size() / bytesPerChunk == m.limit && data.size() % bytesPerChunk != 0))
    merkle_detail::raiseBulkLimit(m.limit);
  if (data.empty()) return;
  size_t p = 0;
  if (m.height() >= 2) {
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
template <class M>
void combineToTop(M& m, Eth2Digest& res) {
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

template <class M>
void getFinalHash(M& m, Eth2Digest& res) {
  if (m.totalChunks == 0) res = zeroHashes.at(size_t(m.topIndex));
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

namespace merkle_detail {

// Chunks a..b (inclusive) of `elems` into a merkleizer whose topIndex is
// set; the node at topIndex is written to `out`. Basic elements are packed
// (little-endian bytes); composite elements give one chunk each, their
// root, computed straight into the merkleizer's chunk slot.
template <class M, class T>
void chunkedRootInto(M& m, std::span<const T> elems, uint64_t a, uint64_t b, Eth2Digest& out) {
  constexpr uint64_t per = std::is_integral_v<T> ? bytesPerChunk / sizeof(T) : 1;
  uint64_t first;
  if (__builtin_mul_overflow(a, per, &first)) results::raiseDefect("OverflowDefect", "chunk range");
  if (first >= elems.size()) {
    out = zeroHashes.at(size_t(m.topIndex));
    return;
  }
  // (b - a + 1) chunks of elements, saturated: the data bounds the count.
  uint64_t want;
  if (b < a) want = 0;
  else if (b - a >= UINT64_MAX / per) want = UINT64_MAX;
  else want = (b - a + 1) * per;
  const uint64_t count = std::min<uint64_t>(elems.size() - first, want);
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    addChunks(m, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(elems.data() + first), count * sizeof(T)));
  } else {
    for (uint64_t i = first; i < first + count; ++i) {
      checkRoomForChunk(m);
      if constexpr (std::is_same_v<T, Eth2Digest>) m.nextSlot() = elems[i];
      else SszRoot<T>::root(elems[i], m.nextSlot());
      commitChunk(m);
    }
  }
  getFinalHash(m, out);
}

// The same over a bit list's image (termination bit included), with the
// termination bit removed.
template <class M>
void bitListRootInto(M& m, std::span<const uint8_t> x, uint64_t a, uint64_t b, Eth2Digest& out) {
  if (x.empty()) results::raiseDefect("IndexDefect", "bit list without bytes");
  const uint8_t v = x.back();
  size_t L;
  uint8_t w;
  if (v == 1) {
    if (x.size() == 1) {
      out = zeroHashes.at(size_t(m.topIndex));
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

inline void checkTopLayer(int height, int topLayer) {
  SVP_ASSERT(topLayer >= 0 && topLayer < height, "topLayer outside the tree");
}

}  // namespace merkle_detail

// The root of the aligned subtree whose top lies `topLayer` levels below the
// root of a height-N tree, over chunks a..b (inclusive) clipped to the data.
// Plain roots pass a = 0, b = 2^N - 1 and topLayer 0.
template <int N, class T>
void chunkedHashTreeRoot(std::span<const T> elems, uint64_t a, uint64_t b, int topLayer, Eth2Digest& out) {
  merkle_detail::checkTopLayer(N, topLayer);
  SszMerkleizer2<N> m;
  m.topIndex = N - 1 - topLayer;
  merkle_detail::chunkedRootInto(m, elems, a, b, out);
}

template <int N>
void bitListHashTreeRoot(std::span<const uint8_t> x, uint64_t a, uint64_t b, int topLayer, Eth2Digest& out) {
  merkle_detail::checkTopLayer(N, topLayer);
  SszMerkleizer2<N> m;
  m.topIndex = N - 1 - topLayer;
  merkle_detail::bitListRootInto(m, x, a, b, out);
}

// The run-time-height forms: a merkleizer of `height` levels made per call.
template <class T>
void chunkedHashTreeRoot(int height, std::span<const T> elems, uint64_t a, uint64_t b, int topLayer, Eth2Digest& out) {
  merkle_detail::checkTopLayer(height, topLayer);
  RuntimeMerkleizer m(height);
  m.topIndex = height - 1 - topLayer;
  merkle_detail::chunkedRootInto(m, elems, a, b, out);
}

inline void bitListHashTreeRoot(int height, std::span<const uint8_t> x, uint64_t a, uint64_t b, int topLayer,
                                Eth2Digest& out) {
  merkle_detail::checkTopLayer(height, topLayer);
  RuntimeMerkleizer m(height);
  m.topIndex = height - 1 - topLayer;
  merkle_detail::bitListRootInto(m, x, a, b, out);
}

// ---------------------------------------------------------------------------
// Progressive lists: subtrees of 1, 4, 16, ... chunks, each the left child
// of a chain whose last right child is the zero chunk.

// The progressive root R of the chunks of `x` (no length mixed in).
template <class T>
void progressiveChunkedHashTreeRoot(std::span<const T> x, Eth2Digest& res) {
  constexpr uint64_t per = std::is_integral_v<T> ? bytesPerChunk / sizeof(T) : 1;
  res = zeroDigest;
  const int64_t count = int64_t((x.size() + per - 1) / per);
  const auto [capacity, subtrees] = progressiveBottom(count);
  if (subtrees == 0) return;
  int h = int(2 * subtrees - 1);
  uint64_t q = uint64_t(capacity);
  while (h >= 1) {
    const uint64_t first = q / 4;
    const uint64_t lo = first * per, hi = std::min<uint64_t>(q * per, x.size());
    Eth2Digest r;
    chunkedHashTreeRoot<T>(h, x.subspan(lo, hi - lo), 0, ~uint64_t{0}, 0, r);
    hashPair(res, r, res);
    h -= 2;
    q = first;
  }
}

// The progressive root R of a bit list's bits (no bit count mixed in).
inline void progressiveBitListHashTreeRoot(std::span<const uint8_t> x, Eth2Digest& res) {
  res = zeroDigest;
  const uint64_t bits = bitseqs::bitsLen(x);
  const auto [capacity, subtrees] = progressiveBottom(int64_t((bits + 255) / 256));
  if (subtrees == 0) return;
  const bool partial = bits % 256 != 0;
  const uint64_t taken = partial ? x.size() : x.size() - 1;  // bytes up to the last data byte
  int h = int(2 * subtrees - 1);
  uint64_t q = uint64_t(capacity);
  bool largest = true;
  while (h >= 1) {
    const uint64_t first = q / 4;
    const uint64_t lo = std::min<uint64_t>(32 * first, taken), hi = std::min<uint64_t>(32 * q, taken);
    Eth2Digest r;
    if (largest && partial) bitListHashTreeRoot(h, x.subspan(lo, hi - lo), 0, ~uint64_t{0}, 0, r);
    else chunkedHashTreeRoot<uint8_t>(h, x.subspan(lo, hi - lo), 0, ~uint64_t{0}, 0, r);
    hashPair(res, r, res);
    largest = false;
    h -= 2;
    q = first;
  }
}

// hash_tree_root of a progressive list: R mixed with the element count.
template <class T>
void hashTreeRootAux(std::span<const T> x, Eth2Digest& out) {
  if (x.empty()) {
    out = zeroHashes[1];
    return;
  }
  Eth2Digest r;
  progressiveChunkedHashTreeRoot(x, r);
  mixInLength(out, r, x.size());
}

// One-chunk values: their bytes, zero-padded.
inline void singleChunk(Eth2Digest& out, const void* p, size_t n) noexcept {
  std::memcpy(out.data.data(), p, n);
  if (n < 32) std::memset(out.data.data() + n, 0, 32 - n);
}

template <class T>
requires(std::is_integral_v<T>) struct SszRoot<T> {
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
    packedRoot < H<1 ? 1 : H>(v.data, r);
    mixInLength(out, r, v.data.size());
  }
};

template <class T, size_t N, FixedString Name>
struct SszRoot<List<T, N, Name>> {
  static constexpr uint64_t maxChunks = std::is_integral_v<T> ? (N * sizeof(T) + 31) / 32 : N;
  static constexpr int H = binaryTreeHeight(maxChunks) < 1 ? 1 : binaryTreeHeight(maxChunks);
  static void root(const List<T, N, Name>& v, Eth2Digest& out) {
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

// Progressive lists and the progressive bit list.
template <class T, FixedString Name>
struct SszRoot<PList<T, Name>> {
  static void root(const PList<T, Name>& v, Eth2Digest& out) { hashTreeRootAux<T>(v.data, out); }
};

template <>
struct SszRoot<BitSeq> {
  static void root(const BitSeq& v, Eth2Digest& out) {
    const size_t bits = bitseqs::bitsLen(v.bytes);
    if (bits == 0) {
      out = zeroHashes[1];
      return;
    }
    Eth2Digest r;
    progressiveBitListHashTreeRoot(v.bytes, r);
    mixInLength(out, r, bits);
  }
};

// ---------------------------------------------------------------------------
// Cached roots: a node whose slot is computed is returned at once; a missing
// one is computed from its children (through the cache) and stored.

namespace merkle_detail {
[[noreturn, gnu::cold]] void raiseFlatIndex();
[[noreturn, gnu::cold]] void raiseChunkLayer();
[[noreturn, gnu::cold]] void raiseIndex(uint64_t index, size_t size);
[[noreturn, gnu::cold]] void raiseCachedPtr(const char* condition);

inline Eth2Digest& slotAt(std::span<Eth2Digest> cache, uint64_t k) {
  if (k >= cache.size()) raiseIndex(k, cache.size());
  return cache[k];
}

// Chunk j of a run of composite or digest elements.
template <class T>
void elementChunk(std::span<const T> data, uint64_t j, Eth2Digest& out) {
  if constexpr (std::is_same_v<T, Eth2Digest>) out = data[j];
  else SszRoot<T>::root(data[j], out);
}

// Fills a node whose children are chunks i and i + 1 (i = 2 vIdx - maxChunks),
// or a one-chunk tree's single chunk.
template <class T>
void fillBottom(std::span<const T> data, uint64_t maxChunks, uint64_t vIdx, Eth2Digest& slot) {
  if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) == 8, "packed cached collections hold uint64 values");
    if (maxChunks == 1) {
      slot = zeroDigest;
      if (!data.empty()) std::memcpy(slot.data.data(), data.data(), std::min<size_t>(8 * data.size(), 32));
    } else if (data.empty()) {
      slot = zeroHashes[1];
    } else {
      slot = mergedDataHash(std::span<const uint64_t>(data.data(), data.size()), int64_t(2 * vIdx - maxChunks));
    }
  } else {
    if (maxChunks == 1) {
      if (data.empty()) slot = zeroDigest;
      else elementChunk(data, 0, slot);
      return;
    }
    const uint64_t i = 2 * vIdx - maxChunks;
    if (i >= data.size()) {
      slot = zeroHashes[1];
    } else if constexpr (std::is_same_v<T, Eth2Digest>) {
      hashPair(slot, data[i], i + 1 < data.size() ? data[i + 1] : zeroDigest);
    } else {
      alignas(16) Eth2Digest pair[2];
      elementChunk(data, i, pair[0]);
      if (i + 1 < data.size()) elementChunk(data, i + 1, pair[1]);
      else pair[1] = zeroDigest;
      hashPair(slot, pair[0], pair[1]);
    }
  }
}

}  // namespace merkle_detail

// Node vIdx of a flat cache (slot k's children at 2k and 2k + 1) over
// `data`, a tree of maxChunks leaves.
template <class T>
const Eth2Digest& hashTreeRootCachedPtrArray(std::span<const T> data, uint64_t maxChunks, uint64_t vIdx,
                                             std::span<Eth2Digest> cache) {
  if (vIdx < 1) merkle_detail::raiseFlatIndex();
  Eth2Digest& slot = merkle_detail::slotAt(cache, vIdx);
  if (isComputed(slot)) return slot;
  if (maxChunks != 1 && 2 * vIdx < maxChunks) {
    const Eth2Digest& l = hashTreeRootCachedPtrArray(data, maxChunks, 2 * vIdx, cache);
    const Eth2Digest& r = hashTreeRootCachedPtrArray(data, maxChunks, 2 * vIdx + 1, cache);
    hashPair(slot, l, r);
  } else {
    merkle_detail::fillBottom(data, maxChunks, vIdx, slot);
  }
  return slot;
}

// Node vIdx of a layered cache: the stored slot, or the zero-subtree digest
// of a node that covers only padding (never stored).
template <class T>
const Eth2Digest& hashTreeRootCachedPtrList(std::span<const T> data, uint64_t maxChunks, uint64_t vIdx,
                                            std::span<Eth2Digest> cache, std::span<const int64_t> table) {
  if (vIdx < 1) merkle_detail::raiseFlatIndex();
  const int layer = std::bit_width(vIdx) - 1;
  const uint64_t p = vIdx - (uint64_t{1} << layer);
  const int depth = std::countr_zero(maxChunks);
  if (size_t(layer) >= table.size()) merkle_detail::raiseIndex(uint64_t(layer), table.size());
  const uint64_t k = uint64_t(table[size_t(layer)]) + p;
  if (!(layer < depth || layer == 0)) merkle_detail::raiseChunkLayer();
  if (k >= uint64_t(table[size_t(layer) + 1])) return zeroHashes.at(size_t(depth - layer));
  Eth2Digest& slot = merkle_detail::slotAt(cache, k);
  if (isComputed(slot)) return slot;
  if (maxChunks != 1 && 2 * vIdx < maxChunks) {
    const Eth2Digest& l = hashTreeRootCachedPtrList(data, maxChunks, 2 * vIdx, cache, table);
    const Eth2Digest& r = hashTreeRootCachedPtrList(data, maxChunks, 2 * vIdx + 1, cache, table);
    hashPair(slot, l, r);
  } else {
    merkle_detail::fillBottom(data, maxChunks, vIdx, slot);
  }
  return slot;
}

// The cache slot of node gIdx of a layered cache, computed or not, for
// readers that fill it themselves.
inline Eth2Digest& cachedPtrList(std::span<Eth2Digest> hashes, std::span<const int64_t> indices, uint64_t maxChunks,
                                 uint64_t gIdx) {
  if (gIdx < 1) merkle_detail::raiseCachedPtr("index >= 1.GeneralizedIndex");
  const int layer = std::bit_width(gIdx) - 1;
  const uint64_t p = gIdx - (uint64_t{1} << layer);
  if (size_t(layer) >= indices.size()) merkle_detail::raiseIndex(uint64_t(layer), indices.size());
  const uint64_t slot = uint64_t(indices[size_t(layer)]) + p;
  if (!(layer < std::countr_zero(maxChunks) || layer == 0))
    merkle_detail::raiseCachedPtr("layer < maxChunks.layer or layer == 0");
  if (!(size_t(layer) + 1 < indices.size())) merkle_detail::raiseCachedPtr("layer + 1 < indices.len");
  if (!(slot >= 1 && slot < std::min<uint64_t>(uint64_t(indices[size_t(layer) + 1]), hashes.size())))
    merkle_detail::raiseCachedPtr("layerIdx in 1 ..< min(indices[layer + 1], hashes.len)");
  return hashes[slot];
}

// The cached vectors. Chunk j is element j (digests), the root of element
// j (keys, containers, inner cached vectors through their own cache), or
// four packed uint64 values.
template <size_t N, class T, bool C>
struct SszRoot<HashArray<N, T, C>> {
  using A = HashArray<N, T, C>;
  static constexpr size_t maxChunks = A::maxChunks;

  static void root(const A& a, Eth2Digest& out) {
    if constexpr (!std::is_integral_v<T> && maxChunks >= 2) {
      if (!isComputed(a.hashes[1]) && sha256PairsBatchIsParallel()) fillLayers(a);
    }
    out = hashTreeRootCachedPtrArray<T>(a.data, maxChunks, 1, a.hashes);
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

// A bounded cached list: slot 0 holds the root with the length mixed in;
// an empty list has its type's constant root and leaves the cache alone.
template <class T, uint64_t N, FixedString E, bool B>
struct SszRoot<HashList<T, N, E, B>> {
  using L = HashList<T, N, E, B>;
  static const Eth2Digest& emptyRoot() {
    static const Eth2Digest r = emptyListRoot(int(L::depth));
    return r;
  }
  static void root(const L& l, Eth2Digest& out) {
    if (l.data.empty()) {
      out = emptyRoot();
      return;
    }
    Eth2Digest& top = merkle_detail::slotAt(l.hashes, 0);
    if (!isComputed(top)) {
      const Eth2Digest& content = hashTreeRootCachedPtrList<T>(l.data, L::maxChunks, 1, l.hashes, l.indices);
      mixInLength(top, content, l.data.size());
    }
    out = top;
  }
};

// A cached progressive list: `root` holds the root with the length mixed
// in; slot 0 of subtree s's cache the chain node H(root of s, chain node
// s + 1).
template <class T, FixedString Name, bool B>
struct SszRoot<HashSeq<T, Name, B>> {
  using S = HashSeq<T, Name, B>;
  static constexpr uint64_t per = uint64_t(S::perChunk);

  // vIdx 0: chain node s; any other vIdx: the root of subtree s.
  static const Eth2Digest& cachedPtr(const S& a, size_t s, uint64_t vIdx) {
    if (s >= a.cache.hashes.size()) merkle_detail::raiseIndex(s, a.cache.hashes.size());
    auto& h = a.cache.hashes[s];
    if (vIdx == 0) {
      Eth2Digest& slot = merkle_detail::slotAt(h, 0);
      if (isComputed(slot)) return slot;
      const Eth2Digest& r = cachedPtr(a, s, 1);
      const Eth2Digest& n = s + 1 < a.cache.hashes.size() ? cachedPtr(a, s + 1, 0) : zeroDigest;
      hashPair(slot, r, n);
      return slot;
    }
    const uint64_t sub = uint64_t{1} << (2 * s);
    const uint64_t lo = per * ((sub - 1) / 3), hi = std::min<uint64_t>(per * ((4 * sub - 1) / 3), a.data.size());
    const std::span<const T> run(a.data.data() + lo, hi - lo);
    if (s + 1 < a.cache.hashes.size()) return hashTreeRootCachedPtrArray<T>(run, sub, 1, h);
    return hashTreeRootCachedPtrList<T>(run, sub, 1, h, a.cache.indices);
  }

  static void root(const S& a, Eth2Digest& out) {
    if (a.data.empty()) {
      out = zeroHashes[1];
      return;
    }
    if (!isComputed(a.cache.root)) mixInLength(a.cache.root, cachedPtr(a, 0, 0), a.data.size());
    out = a.cache.root;
  }
};

// Progressive containers: a record with an `activeFields` bit vector. Its
// fields sit at the positions of the vector's set bits, in order; the
// other positions are zero chunks. The root is H(progressive root of the
// position chunks, the vector as one chunk).
template <class T>
concept ProgressiveRecord = serialization::Record<T> && requires {
  T::activeFields;
};

template <class T>
constexpr size_t progressivePositions() {
  size_t n = 0;
  for (size_t i = 0; i < T::activeFields.size() * 8; ++i)
    if ((T::activeFields[i / 8] >> (i % 8)) & 1) n = i + 1;
  return n;
}

template <ProgressiveRecord T>
void progressiveMerkleizeFields(const T& v, Eth2Digest& res) {
  constexpr size_t N = progressivePositions<T>();
  std::array<Eth2Digest, N> chunks{};
  size_t pos = 0;
  serialization::forEachField(v, [&](const auto&, const auto& f) {
    while (!((T::activeFields[pos / 8] >> (pos % 8)) & 1)) ++pos;
    SszRoot<std::remove_cvref_t<decltype(f)>>::root(f, chunks[pos]);
    ++pos;
  });
  progressiveChunkedHashTreeRoot<Eth2Digest>(chunks, res);
}

template <ProgressiveRecord T>
void mixInActiveFields(const Eth2Digest& root, Eth2Digest& res) {
  Eth2Digest bits{};
  std::copy(T::activeFields.begin(), T::activeFields.end(), bits.data.begin());
  hashPair(res, root, bits);
}

template <ProgressiveRecord T>
struct SszRoot<T> {
  static void root(const T& v, Eth2Digest& out) {
    Eth2Digest r;
    progressiveMerkleizeFields(v, r);
    mixInActiveFields<T>(r, out);
  }
};

// Containers: every field root goes straight into the next chunk slot.
template <serialization::Record T>
requires(!ProgressiveRecord<T>) struct SszRoot<T> {
  static constexpr size_t F = serialization::fieldCount<T>;
  static constexpr int H = binaryTreeHeight(F);
  static void root(const T& v, Eth2Digest& out) {
    if constexpr (F == 1) {
      serialization::forEachField(
          v, [&](const auto&, const auto& f) { SszRoot<std::remove_cvref_t<decltype(f)>>::root(f, out); });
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
  hashTreeRoot(v, out);
  return out;
}

}  // namespace ssz_serialization
