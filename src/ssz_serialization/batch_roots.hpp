#pragma once
// Batch roots: the roots of many generalized indices of one SSZ value in a
// single pass. The step of each type (SszMulti<T>::multi) answers the
// requests inside its value; the forms follow the type descriptions the
// single-root code uses:
//   - one-chunk values (integers, booleans, digests, short byte and bit
//     vectors): their root; nothing below them;
//   - packed vectors of several chunks (keys, signatures, the logs bloom,
//     long bit vectors): the worker over their chunks; nothing below a chunk;
//   - vectors of digests or records: the worker over the element roots;
//   - records: the worker over the field roots, the field's own step below
//     a field;
//   - lists, byte lists, bit lists: a two-chunk top node (data root, length)
//     and below the data root the worker over the data tree;
//   - cached vectors and lists (HashArray, HashList): the cached worker,
//     which reads and fills their node caches.
//   - progressive lists and containers: the progressive walker over their
//     subtrees of 1, 4, 16, ... chunks, the cached lists (HashSeq) through
//     their caches.
//
// Entries: hashTreeRoot<Indices>(x) for a constant index list, and
// hashTreeRootInto for callers that give the output roots. A pass never
// fails on outside input: an index the value cannot reach gives "Generalized
// index not supported."; everything else amiss is a defect.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "results/results.hpp"
#include "serialization/record.hpp"
#include "ssz_serialization/batch_fulfill.hpp"
#include "ssz_serialization/batch_request.hpp"
#include "ssz_serialization/entries.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/types.hpp"

namespace ssz_serialization {

namespace batch_detail {
[[noreturn, gnu::cold]] void raiseChunkNotSupported(int64_t chunk);

// A packed chunk of `bytes`: bytes 32c .. 32c + 31, zero-padded; the zero
// chunk past the end.
inline void packedChunk(std::span<const uint8_t> bytes, int64_t c, Eth2Digest& out) {
  const uint64_t start = uint64_t(c) * 32;
  if (c < 0 || start >= bytes.size()) {
    out = zeroDigest;
    return;
  }
  singleChunk(out, bytes.data() + start, std::min<size_t>(32, bytes.size() - start));
}

template <class T>
std::span<const uint8_t> asBytes(std::span<const T> v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

inline void lengthChunk(uint64_t n, Eth2Digest& out) { singleChunk(out, &n, 8); }

inline results::Opt<int64_t> noNested(int64_t, int64_t, BatchRequest&, int64_t, int64_t, bool) {
  return results::none();
}

template <class T>
int64_t chunkCount(size_t elements) {
  const uint64_t per = uint64_t(elementsPerChunk<T>);
  uint64_t n;
  if (__builtin_add_overflow(uint64_t(elements), per - 1, &n)) raiseOverflow("element count");
  return int64_t(n / per);
}
}  // namespace batch_detail

// ---------------------------------------------------------------------------
// One-chunk values: the root, and nothing below it.

template <class T>
requires(std::is_integral_v<T>) struct SszMulti<T> : SszBasicMulti<T> {
};
template <>
struct SszMulti<Eth2Digest> : SszBasicMulti<Eth2Digest> {};
template <>
struct SszMulti<uint256::StUint<256>> : SszBasicMulti<uint256::StUint<256>> {};

// Byte and bit vectors: one chunk up to 32 bytes, else packed chunks.
template <class T, size_t Bytes>
struct SszPackedVectorMulti {
  static constexpr int64_t count = int64_t((Bytes + 31) / 32);
  static constexpr int N = binaryTreeHeight(uint64_t(count));
  static results::Opt<int64_t> multi(const T& x, std::span<const uint8_t, Bytes> bytes, BatchRequest& b, int64_t first,
                                     int64_t atLayer, bool need) {
    return multiStep(x, b, first, atLayer, need, [&](BatchRequest& b2, int64_t f, int64_t a, bool n) {
      auto top = [bytes](int64_t c, int64_t, Eth2Digest& res) { batch_detail::packedChunk(bytes, c, res); };
      return fulfillImpl<N>(b2, f, a, n, count, top, batch_detail::noNested);
    });
  }
};

template <size_t K>
struct SszMulti<FixedBytes<K>> {
  static results::Opt<int64_t> multi(const FixedBytes<K>& x, BatchRequest& b, int64_t first, int64_t atLayer,
                                     bool need) {
    if constexpr (K <= 32) return SszBasicMulti<FixedBytes<K>>::multi(x, b, first, atLayer, need);
    else return SszPackedVectorMulti<FixedBytes<K>, K>::multi(x, x.data, b, first, atLayer, need);
  }
};

template <size_t Bits>
struct SszMulti<BitArray<Bits>> {
  static constexpr size_t bytes = (Bits + 7) / 8;
  static results::Opt<int64_t> multi(const BitArray<Bits>& x, BatchRequest& b, int64_t first, int64_t atLayer,
                                     bool need) {
    if constexpr (bytes <= 32) return SszBasicMulti<BitArray<Bits>>::multi(x, b, first, atLayer, need);
    else return SszPackedVectorMulti<BitArray<Bits>, bytes>::multi(x, x.bytes, b, first, atLayer, need);
  }
};

// Vectors of elements: packed basic values, or one chunk per element (a
// digest, or the element's root) with the element's step below it.
template <class T, size_t K>
struct SszMulti<std::array<T, K>> {
  static results::Opt<int64_t> multi(const std::array<T, K>& x, BatchRequest& b, int64_t first, int64_t atLayer,
                                     bool need) {
    if constexpr (std::is_integral_v<T>) {
      constexpr size_t n = K * sizeof(T);
      if constexpr (n <= 32) {
        return SszBasicMulti<std::array<T, K>>::multi(x, b, first, atLayer, need);
      } else {
        const std::span<const uint8_t, n> bytes(reinterpret_cast<const uint8_t*>(x.data()), n);
        return SszPackedVectorMulti<std::array<T, K>, n>::multi(x, bytes, b, first, atLayer, need);
      }
    } else {
      return multiStep(x, b, first, atLayer, need, [&](BatchRequest& b2, int64_t f, int64_t a, bool n) {
        auto top = [&x](int64_t c, int64_t, Eth2Digest& res) {
          if (c < 0 || c >= int64_t(K)) batch_detail::raiseIndex(c, K);
          SszRoot<T>::root(x[size_t(c)], res);
        };
        auto nested = [&x](int64_t c, int64_t, BatchRequest& b3, int64_t f2, int64_t a2, bool n2) {
          if (c < 0 || c >= int64_t(K)) batch_detail::raiseIndex(c, K);
          return hash_tree_root_multi(x[size_t(c)], b3, f2, a2, n2);
        };
        return fulfillImpl<binaryTreeHeight(K)>(b2, f, a, n, int64_t(K), top, nested);
      });
    }
  }
};

// ---------------------------------------------------------------------------
// Records: leaf i is the root of field i; the leaves after the last field
// are zero chunks.

template <class T>
requires(serialization::Record<T> && !ProgressiveRecord<T>) struct SszMulti<T> {
  static constexpr int64_t count = int64_t(serialization::fieldCount<T>);
  static constexpr int N = binaryTreeHeight(uint64_t(count));

  // The root of field `chunk`.
  static void topRoot(const T& x, int64_t chunk, Eth2Digest& res) {
    visit(x, chunk, [&](const auto& f) { SszRoot<std::remove_cvref_t<decltype(f)>>::root(f, res); });
  }
  // The step of field `chunk`'s type on that field.
  static results::Opt<int64_t> nestedRoot(const T& x, int64_t chunk, BatchRequest& b, int64_t first, int64_t atLayer,
                                          bool need) {
    results::Opt<int64_t> out;
    visit(x, chunk, [&](const auto& f) { out = hash_tree_root_multi(f, b, first, atLayer, need); });
    return out;
  }

  static results::Opt<int64_t> multi(const T& x, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    return multiStep(x, b, first, atLayer, need, [&](BatchRequest& b2, int64_t f, int64_t a, bool n) {
      auto top = [&x](int64_t c, int64_t, Eth2Digest& res) { topRoot(x, c, res); };
      auto nested = [&x](int64_t c, int64_t, BatchRequest& b3, int64_t f2, int64_t a2, bool n2) {
        return nestedRoot(x, c, b3, f2, a2, n2);
      };
      return fulfillImpl<N>(b2, f, a, n, count, top, nested);
    });
  }

 private:
  template <class F>
  static void visit(const T& x, int64_t chunk, F&& f) {
    visitAt(x, chunk, f, std::make_index_sequence<size_t(count)>{});
  }
  template <class F, size_t... I>
  static void visitAt(const T& x, int64_t chunk, F& f, std::index_sequence<I...>) {
    static constexpr auto fields = serialization::fieldsOf<T>();
    const bool hit = ((chunk == int64_t(I) ? (f(std::get<I>(fields).of(x)), true) : false) || ...);
    if (!hit) batch_detail::raiseChunkNotSupported(chunk);
  }
};

// ---------------------------------------------------------------------------
// Lists without a cache: chunk 0 of the top node is the data root, chunk 1
// the length; the data tree has height H (its chunk limit is 2^(H-1)).

namespace batch_detail {

// `Leaves` gives the data tree: H, used(x), length(x), dataRoot(x, res),
// leaf(x, c, res) and nested(x, c, batch, first, atLayer, need).
template <class T, class Leaves>
struct ListMulti {
  static constexpr int H = Leaves::H;
  static results::Opt<int64_t> multi(const T& x, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    return multiStep(x, b, first, atLayer, need, [&](BatchRequest& b2, int64_t f, int64_t a, bool n) {
      auto top = [&x](int64_t c, int64_t, Eth2Digest& res) {
        if (c == 1) lengthChunk(Leaves::length(x), res);
        else Leaves::dataRoot(x, res);
      };
      auto nested = [&x](int64_t c, int64_t, BatchRequest& b3, int64_t f2, int64_t a2,
                         bool n2) -> results::Opt<int64_t> {
        if (c == 1) return results::none();
        auto leaf = [&x](int64_t j, int64_t, Eth2Digest& res) { Leaves::leaf(x, j, res); };
        auto below = [&x](int64_t j, int64_t, BatchRequest& b4, int64_t f3, int64_t a3, bool n3) {
          return Leaves::nested(x, j, b4, f3, a3, n3);
        };
        return fulfillImpl<H>(b3, f2, a2, n2, Leaves::used(x), leaf, below);
      };
      return fulfillImpl<2>(b2, f, a, n, 2, top, nested);
    });
  }
};

template <class E, size_t Limit>
struct ElementLeaves {
  static constexpr uint64_t maxChunks = std::is_integral_v<E> ? (Limit * sizeof(E) + 31) / 32 : Limit;
  static constexpr int H = binaryTreeHeight(maxChunks) < 1 ? 1 : binaryTreeHeight(maxChunks);
  using Data = std::span<const E>;
  static int64_t used(Data x) { return chunkCount<E>(x.size()); }
  static uint64_t length(Data x) { return x.size(); }
  static void dataRoot(Data x, Eth2Digest& res) {
    if (x.empty()) res = zeroHashes[H - 1];
    else chunkedHashTreeRoot<H, E>(x, 0, ~uint64_t{0} >> (64 - H), 0, res);
  }
  static void leaf(Data x, int64_t c, Eth2Digest& res) {
    if constexpr (std::is_integral_v<E>) {
      packedChunk(asBytes(x), c, res);
    } else {
      if (c < 0 || c >= int64_t(x.size())) raiseIndex(c, x.size());
      SszRoot<E>::root(x[size_t(c)], res);
    }
  }
  static results::Opt<int64_t> nested(Data x, int64_t c, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    if constexpr (std::is_integral_v<E>) {
      return results::none();
    } else {
      if (c < 0 || c >= int64_t(x.size())) raiseIndex(c, x.size());
      return hash_tree_root_multi(x[size_t(c)], b, first, atLayer, need);
    }
  }
};

template <class L, class E, size_t Limit>
struct ListLeaves : ElementLeaves<E, Limit> {
  using Base = ElementLeaves<E, Limit>;
  static std::span<const E> data(const L& l) { return l.data; }
  static int64_t used(const L& l) { return Base::used(data(l)); }
  static uint64_t length(const L& l) { return l.data.size(); }
  static void dataRoot(const L& l, Eth2Digest& res) { Base::dataRoot(data(l), res); }
  static void leaf(const L& l, int64_t c, Eth2Digest& res) { Base::leaf(data(l), c, res); }
  static results::Opt<int64_t> nested(const L& l, int64_t c, BatchRequest& b, int64_t f, int64_t a, bool n) {
    return Base::nested(data(l), c, b, f, a, n);
  }
};

template <size_t N>
struct BitListLeaves {
  static constexpr uint64_t maxChunks = (N + 255) / 256;
  static constexpr int H = binaryTreeHeight(maxChunks) < 1 ? 1 : binaryTreeHeight(maxChunks);
  static int64_t used(const BitList<N>& x) {
    uint64_t bits = bitseqs::bitsLen(x.bytes), n;
    if (__builtin_add_overflow(bits, uint64_t{255}, &n)) raiseOverflow("bit count");
    return int64_t(n / 256);
  }
  static uint64_t length(const BitList<N>& x) { return bitseqs::bitsLen(x.bytes); }
  static void dataRoot(const BitList<N>& x, Eth2Digest& res) {
    if (bitseqs::bitsLen(x.bytes) == 0) res = zeroHashes[H - 1];
    else bitListHashTreeRoot<H>(x.bytes, 0, ~uint64_t{0} >> (64 - H), 0, res);
  }
  static void leaf(const BitList<N>& x, int64_t c, Eth2Digest& res) {
    bitListHashTreeRoot<H>(x.bytes, uint64_t(c), uint64_t(c), H - 1, res);
  }
  static results::Opt<int64_t> nested(const BitList<N>&, int64_t, BatchRequest&, int64_t, int64_t, bool) {
    return results::none();
  }
};

}  // namespace batch_detail

template <class T, size_t N, FixedString Name>
struct SszMulti<List<T, N, Name>>
    : batch_detail::ListMulti<List<T, N, Name>, batch_detail::ListLeaves<List<T, N, Name>, T, N>> {};

template <size_t N>
struct SszMulti<ByteList<N>> : batch_detail::ListMulti<ByteList<N>, batch_detail::ListLeaves<ByteList<N>, uint8_t, N>> {
};

template <size_t N>
struct SszMulti<BitList<N>> : batch_detail::ListMulti<BitList<N>, batch_detail::BitListLeaves<N>> {};

// ---------------------------------------------------------------------------
// Cached collections. Chunks are always computed from the elements; the
// inner nodes come from, and go to, the node cache.

template <size_t N, class T, bool C>
struct SszMulti<HashArray<N, T, C>> {
  using A = HashArray<N, T, C>;
  static constexpr int64_t chunks = int64_t((N + A::perChunk - 1) / A::perChunk);
  static constexpr int H = binaryTreeHeight(uint64_t(chunks));

  static void topRoot(const A& x, int64_t chunk, Eth2Digest& res) {
    if (chunk < 0 || chunk >= chunks) batch_detail::raiseIndex(chunk, size_t(chunks));
    if constexpr (std::is_integral_v<T>) {
      batch_detail::packedChunk(batch_detail::asBytes(std::span<const T>(x.data)), chunk, res);
    } else {
      SszRoot<T>::root(x.data[size_t(chunk)], res);
    }
  }
  static Eth2Digest* cachedRootPtr(const A& x, uint64_t index) {
    constexpr uint64_t bound =
        std::min<uint64_t>(std::max<uint64_t>(A::maxChunks, 2), std::tuple_size_v<decltype(A::hashes)>);
    if (!(index >= 1 && index < bound))
      batch_detail::raiseAssert("index in 1.GeneralizedIndex ..< min(max(maxChunks, 2), hashes.len).GeneralizedIndex");
    return &x.hashes[size_t(index)];
  }

  static results::Opt<int64_t> multi(const A& x, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    return multiStep(x, b, first, atLayer, need, [&](BatchRequest& b2, int64_t f, int64_t a, bool n) {
      auto top = [&x](int64_t c, int64_t, Eth2Digest& res) { topRoot(x, c, res); };
      auto nested = [&x](int64_t c, int64_t, BatchRequest& b3, int64_t f2, int64_t a2,
                         bool n2) -> results::Opt<int64_t> {
        if constexpr (std::is_integral_v<T>) {
          return results::none();
        } else {
          if (c < 0 || c >= int64_t(N)) batch_detail::raiseIndex(c, N);
          return hash_tree_root_multi(x.data[size_t(c)], b3, f2, a2, n2);
        }
      };
      auto ptr = [&x](uint64_t index, int64_t) { return cachedRootPtr(x, index); };
      return fulfillImpl<H>(b2, f, a, n, chunks, top, nested, ptr);
    });
  }
};

template <class T, uint64_t N, FixedString E, bool B>
struct SszMulti<HashList<T, N, E, B>> {
  using L = HashList<T, N, E, B>;
  using Leaves = batch_detail::ElementLeaves<T, size_t(N)>;
  static constexpr int H = int(L::depth) + 1;

  // Chunk 0: the data root through the cache; chunk 1: the length.
  static void topRoot(const L& x, int64_t chunk, Eth2Digest& res) {
    if (chunk == 1) batch_detail::lengthChunk(x.data.size(), res);
    else res = hashTreeRootCachedPtrList<T>(x.data, L::maxChunks, 1, x.hashes, x.indices);
  }
  static Eth2Digest* cachedTopRootPtr(const L& x, uint64_t index) {
    if (index != 1) batch_detail::raiseAssert("index == 1.GeneralizedIndex");
    if (x.hashes.empty()) batch_detail::raiseAssert("0 < x.hashes.len");
    return &x.hashes[0];
  }
  static Eth2Digest* cachedDataRootPtr(const L& x, uint64_t index) {
    return &cachedPtrList(x.hashes, x.indices, L::maxChunks, index);
  }

  static results::Opt<int64_t> multi(const L& x, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    return multiStep(x, b, first, atLayer, need, [&](BatchRequest& b2, int64_t f, int64_t a, bool n) {
      const bool empty = x.data.empty();
      auto top = [&x](int64_t c, int64_t, Eth2Digest& res) { topRoot(x, c, res); };
      auto nested = [&x](int64_t c, int64_t, BatchRequest& b3, int64_t f2, int64_t a2,
                         bool n2) -> results::Opt<int64_t> {
        if (c == 1) return results::none();
        auto leaf = [&x](int64_t j, int64_t, Eth2Digest& res) { Leaves::leaf(x.data, j, res); };
        auto below = [&x](int64_t j, int64_t, BatchRequest& b4, int64_t f3, int64_t a3, bool n3) {
          return Leaves::nested(x.data, j, b4, f3, a3, n3);
        };
        auto ptr = [&x](uint64_t index, int64_t) { return cachedDataRootPtr(x, index); };
        return fulfillImpl<H>(b3, f2, a2, n2, Leaves::used(x.data), leaf, below, ptr);
      };
      auto ptr = [&x](uint64_t index, int64_t) { return cachedTopRootPtr(x, index); };
      // An empty list keeps its cache untouched: its root is the constant.
      const results::Opt<int64_t> r = fulfillImpl<2>(b2, f, a, n && !empty, 2, top, nested, ptr);
      if (r && n && empty) b2.topRoot = SszRoot<L>::emptyRoot();
      return r;
    });
  }
};

// ---------------------------------------------------------------------------
// Progressive lists and containers: the walker of batch_fulfill.hpp over
// subtrees of 1, 4, 16, ... chunks. Chunk 0 of the top node is the
// progressive root, chunk 1 the length or active-fields chunk.

namespace batch_detail {
[[noreturn, gnu::cold]] void raiseUnexpectedDepth();

constexpr int64_t firstIdxOf(int64_t d) { return ((int64_t{1} << (2 * d)) - 1) / 3; }

// The chunks of a progressive list of elements E (packed or composite).
template <class E>
struct SeqChunks {
  static int64_t used(std::span<const E> x) { return chunkCount<E>(x.size()); }
  static void dataRoot(std::span<const E> x, Eth2Digest& res) { progressiveChunkedHashTreeRoot<E>(x, res); }
  // The root of subtree `depth`, whose first chunk is `firstIdx`.
  static void subtree(std::span<const E> x, int64_t firstIdx, int64_t depth, Eth2Digest& res) {
    int64_t last;
    if (__builtin_mul_overflow(firstIdx, int64_t{4}, &last)) raiseOverflow("4 * firstIdx");
    chunkedHashTreeRoot<E>(int(2 * depth + 1), x, uint64_t(firstIdx), uint64_t(last), 0, res);
  }
  static void chunk(std::span<const E> x, int64_t c, int64_t firstIdx, int64_t depth, Eth2Digest& res) {
    const int64_t at = addChecked(firstIdx, c);
    chunkedHashTreeRoot<E>(int(2 * depth + 1), x, uint64_t(at), uint64_t(at), int(2 * depth), res);
  }
  static results::Opt<int64_t> nested(std::span<const E> x, int64_t c, int64_t firstIdx, BatchRequest& b, int64_t first,
                                      int64_t atLayer, bool need) {
    if constexpr (std::is_integral_v<E>) {
      return results::none();
    } else {
      const int64_t i = addChecked(firstIdx, c);
      if (i < 0 || i >= int64_t(x.size())) raiseIndex(i, x.size());
      return hash_tree_root_multi(x[size_t(i)], b, first, atLayer, need);
    }
  }
};

// A progressive list without a cache.
template <class L, class E>
struct SeqMulti {
  static results::Opt<int64_t> multi(const L& l, std::span<const E> x, BatchRequest& b, int64_t first, int64_t atLayer,
                                     bool need) {
    using C = SeqChunks<E>;
    return multiStep(l, b, first, atLayer, need, [&](BatchRequest& b2, int64_t f, int64_t a, bool n) {
      auto top = [x](int64_t c, int64_t, Eth2Digest& res) {
        if (c == 1) lengthChunk(x.size(), res);
        else C::dataRoot(x, res);
      };
      auto pTop = [x](int64_t fi, int64_t d, bool, Eth2Digest& res) { C::subtree(x, fi, d, res); };
      auto dTop = [x](int64_t c, int64_t fi, int64_t d, bool, Eth2Digest& res) { C::chunk(x, c, fi, d, res); };
      auto dNested = [x](int64_t c, int64_t fi, int64_t, bool, BatchRequest& b3, int64_t f2, int64_t a2, bool n2) {
        return C::nested(x, c, fi, b3, f2, a2, n2);
      };
      return fulfillProgressiveImpl(b2, f, a, n, C::used(x), top, pTop, dTop, dNested);
    });
  }
};
}  // namespace batch_detail

template <class T, FixedString Name>
struct SszMulti<PList<T, Name>> {
  static results::Opt<int64_t> multi(const PList<T, Name>& x, BatchRequest& b, int64_t first, int64_t atLayer,
                                     bool need) {
    return batch_detail::SeqMulti<PList<T, Name>, T>::multi(x, x.data, b, first, atLayer, need);
  }
};

// The progressive bit list: 256 bits a chunk, the termination bit kept out.
// The last subtree of a value whose bit count is no multiple of 256 goes
// through the bit-list merkleizer, which clears that bit; otherwise the
// bytes before the termination byte are plain packed bytes.
template <>
struct SszMulti<BitSeq> {
  static results::Opt<int64_t> multi(const BitSeq& x, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    const std::span<const uint8_t> bytes = x.bytes;
    const uint64_t bits = bitseqs::bitsLen(bytes);
    const bool partial = bits % 256 != 0;
    const std::span<const uint8_t> plain = bytes.first(partial || bytes.empty() ? bytes.size() : bytes.size() - 1);
    return multiStep(x, b, first, atLayer, need, [&](BatchRequest& b2, int64_t f, int64_t a, bool n) {
      auto top = [&](int64_t c, int64_t, Eth2Digest& res) {
        if (c == 1) batch_detail::lengthChunk(bits, res);
        else progressiveBitListHashTreeRoot(bytes, res);
      };
      auto pTop = [&](int64_t fi, int64_t d, bool bottom, Eth2Digest& res) {
        int64_t last;
        if (__builtin_mul_overflow(fi, int64_t{4}, &last)) batch_detail::raiseOverflow("4 * firstIdx");
        if (bottom && partial) bitListHashTreeRoot(int(2 * d + 1), bytes, uint64_t(fi), uint64_t(last), 0, res);
        else chunkedHashTreeRoot<uint8_t>(int(2 * d + 1), plain, uint64_t(fi), uint64_t(last), 0, res);
      };
      auto dTop = [&](int64_t c, int64_t fi, int64_t d, bool bottom, Eth2Digest& res) {
        const uint64_t at = uint64_t(batch_detail::addChecked(fi, c));
        if (bottom && partial) bitListHashTreeRoot(int(2 * d + 1), bytes, at, at, int(2 * d), res);
        else chunkedHashTreeRoot<uint8_t>(int(2 * d + 1), plain, at, at, int(2 * d), res);
      };
      auto dNested = [](int64_t, int64_t, int64_t, bool, BatchRequest&, int64_t, int64_t,
                        bool) -> results::Opt<int64_t> { return results::none(); };
      const int64_t chunks = int64_t((bits + 255) / 256);
      return fulfillProgressiveImpl(b2, f, a, n, chunks, top, pTop, dTop, dNested);
    });
  }
};

// A cached progressive list: the top root, the stem nodes and the subtree
// nodes come from, and go to, its caches. Subtree s keeps slot 0 for stem
// node s; the subtrees but the last are flat, the last is layered.
template <class T, FixedString Name, bool B>
struct SszMulti<HashSeq<T, Name, B>> {
  using S = HashSeq<T, Name, B>;
  using C = batch_detail::SeqChunks<T>;

  static std::vector<Eth2Digest>& cacheOf(const S& x, int64_t depth) {
    if (depth < 0 || depth >= int64_t(x.cache.hashes.size())) batch_detail::raiseIndex(depth, x.cache.hashes.size());
    return x.cache.hashes[size_t(depth)];
  }
  static Eth2Digest* dataRootPtr(const S& x, uint64_t index, int64_t depth) {
    auto& h = cacheOf(x, depth);
    const uint64_t chunks = uint64_t{1} << (2 * depth);
    if (depth + 1 < int64_t(x.cache.hashes.size())) {
      if (!(index >= 1 && index < std::min<uint64_t>(std::max<uint64_t>(chunks, 2), h.size())))
        batch_detail::raiseAssert(
            "index in 1.GeneralizedIndex ..< min(max(maxChunks, 2), hashes.len).GeneralizedIndex");
      return &h[size_t(index)];
    }
    return &cachedPtrList(h, x.cache.indices, chunks, index);
  }

  static results::Opt<int64_t> multi(const S& x, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    const std::span<const T> data = x.data;
    return multiStep(x, b, first, atLayer, need, [&](BatchRequest& b2, int64_t f, int64_t a, bool n) {
      auto top = [&](int64_t c, int64_t, Eth2Digest& res) {
        if (c == 1) batch_detail::lengthChunk(data.size(), res);
        else if (data.empty()) res = zeroDigest;
        else res = SszRoot<S>::cachedPtr(x, 0, 0);
      };
      auto pTop = [&](int64_t, int64_t d, bool, Eth2Digest& res) { res = SszRoot<S>::cachedPtr(x, size_t(d), 1); };
      auto dTop = [data](int64_t c, int64_t fi, int64_t d, bool, Eth2Digest& res) { C::chunk(data, c, fi, d, res); };
      auto dNested = [data](int64_t c, int64_t fi, int64_t, bool, BatchRequest& b3, int64_t f2, int64_t a2, bool n2) {
        return C::nested(data, c, fi, b3, f2, a2, n2);
      };
      auto topPtr = [&x](uint64_t index, int64_t) {
        if (index != 1) batch_detail::raiseAssert("index == 1.GeneralizedIndex");
        return &x.cache.root;
      };
      auto dataPtr = [&x](uint64_t index, int64_t depth) { return dataRootPtr(x, index, depth); };
      auto progPtr = [&x](int64_t depth) {
        auto& h = cacheOf(x, depth);
        if (h.empty()) batch_detail::raiseAssert("0 < hashes[depth].len");
        return &h[0];
      };
      // An empty list keeps its cache untouched: its root is the constant.
      const bool empty = data.empty();
      const results::Opt<int64_t> r = fulfillProgressiveImpl(b2, f, a, n && !empty, C::used(data), top, pTop, dTop,
                                                             dNested, topPtr, dataPtr, progPtr);
      if (r && n && empty) b2.topRoot = zeroHashes[1];
      return r;
    });
  }
};

// Progressive containers: position p holds the field of the p-th set bit of
// the active-fields vector, or nothing (a zero chunk, with nothing below).
template <ProgressiveRecord T>
struct SszMulti<T> {
  static constexpr int64_t positions = int64_t(progressivePositions<T>());
  static constexpr int64_t levels = [] {
    int64_t d = 0;
    while (batch_detail::firstIdxOf(d) < positions) ++d;
    return d;
  }();
  static constexpr size_t fieldCount = serialization::fieldCount<T>;

  static constexpr bool active(int64_t p) { return (T::activeFields[size_t(p / 8)] >> (p % 8)) & 1; }
  // The field index at each position, -1 for none.
  static constexpr auto fieldAt = [] {
    std::array<int64_t, size_t(positions)> out{};
    int64_t k = 0;
    for (int64_t p = 0; p < positions; ++p) out[size_t(p)] = active(p) ? k++ : -1;
    return out;
  }();

  static void checkDepth(int64_t depth) {
    if (depth < 0 || depth >= levels) batch_detail::raiseUnexpectedDepth();
  }
  // The position of chunk c of subtree `depth`, or -1 past the positions.
  static int64_t positionOf(int64_t c, int64_t depth) {
    if (c < 0 || c >= (int64_t{1} << (2 * depth))) return -1;
    const int64_t p = batch_detail::firstIdxOf(depth) + c;
    return p < positions ? p : -1;
  }
  static void positionRoot(const T& x, int64_t p, Eth2Digest& res) {
    if (p < 0 || fieldAt[size_t(p)] < 0) {
      res = zeroDigest;
      return;
    }
    visit(x, fieldAt[size_t(p)], [&](const auto& f) { SszRoot<std::remove_cvref_t<decltype(f)>>::root(f, res); });
  }

  static void topRoot(const T& x, int64_t chunk, Eth2Digest& res) {
    if (chunk == 1) {
      res = zeroDigest;
      std::copy(T::activeFields.begin(), T::activeFields.end(), res.data.begin());
    } else {
      progressiveMerkleizeFields(x, res);
    }
  }
  static void subtreeRoot(const T& x, int64_t depth, Eth2Digest& res) {
    checkDepth(depth);
    RuntimeMerkleizer m(int(2 * depth + 1));
    const int64_t f = batch_detail::firstIdxOf(depth);
    const int64_t last = std::min(f + (int64_t{1} << (2 * depth)) - 1, positions - 1);
    for (int64_t p = f; p <= last; ++p) {
      checkRoomForChunk(m);
      positionRoot(x, p, m.nextSlot());
      commitChunk(m);
    }
    getFinalHash(m, res);
  }
  static void dataRoot(const T& x, int64_t c, int64_t depth, Eth2Digest& res) {
    checkDepth(depth);
    positionRoot(x, positionOf(c, depth), res);
  }
  static results::Opt<int64_t> nestedRoot(const T& x, int64_t c, int64_t depth, BatchRequest& b, int64_t first,
                                          int64_t atLayer, bool need) {
    checkDepth(depth);
    const int64_t p = positionOf(c, depth);
    if (p < 0) return results::none();
    if (fieldAt[size_t(p)] < 0) return hash_tree_root_multi(zeroDigest, b, first, atLayer, need);
    results::Opt<int64_t> out;
    visit(x, fieldAt[size_t(p)], [&](const auto& f) { out = hash_tree_root_multi(f, b, first, atLayer, need); });
    return out;
  }

  static results::Opt<int64_t> multi(const T& x, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    return multiStep(x, b, first, atLayer, need, [&](BatchRequest& b2, int64_t f, int64_t a, bool n) {
      auto top = [&x](int64_t c, int64_t, Eth2Digest& res) { topRoot(x, c, res); };
      auto pTop = [&x](int64_t, int64_t d, bool, Eth2Digest& res) { subtreeRoot(x, d, res); };
      auto dTop = [&x](int64_t c, int64_t, int64_t d, bool, Eth2Digest& res) { dataRoot(x, c, d, res); };
      auto dNested = [&x](int64_t c, int64_t, int64_t d, bool, BatchRequest& b3, int64_t f2, int64_t a2, bool n2) {
        return nestedRoot(x, c, d, b3, f2, a2, n2);
      };
      return fulfillProgressiveImpl(b2, f, a, n, positions, top, pTop, dTop, dNested);
    });
  }

 private:
  template <class F>
  static void visit(const T& x, int64_t field, F&& f) {
    visitAt(x, field, f, std::make_index_sequence<fieldCount>{});
  }
  template <class F, size_t... I>
  static void visitAt(const T& x, int64_t field, F& f, std::index_sequence<I...>) {
    static constexpr auto fields = serialization::fieldsOf<T>();
    const bool hit = ((field == int64_t(I) ? (f(std::get<I>(fields).of(x)), true) : false) || ...);
    if (!hit) batch_detail::raiseChunkNotSupported(field);
  }
};

// ---------------------------------------------------------------------------
// Entries.

namespace batch_detail {
[[noreturn, gnu::cold]] void raiseConsumed(int64_t consumed, size_t planned);
}  // namespace batch_detail

// One pass over x: roots[k] receives the node at indices[k] and, when
// `ownRoot` is given, it receives x's root. False (and `ownRoot` untouched)
// when an index cannot be reached in x; a pass that does not consume the
// whole loop order is a defect. (`ownRoot` defaults to none: see its
// declaration in entries.hpp.)
template <class T>
bool hashTreeRootInto(const T& x, std::span<const GeneralizedIndex> indices, std::span<const int64_t> loopOrder,
                      std::span<Eth2Digest> roots, Eth2Digest* ownRoot) {
  if (roots.size() != indices.size() || loopOrder.size() != 2 * indices.size())
    batch_detail::raiseAssert("roots.len == indices.len and loopOrder.len == 2 * indices.len");
  BatchRequest b{indices, roots, loopOrder, Eth2Digest{}};
  const results::Opt<int64_t> w = hash_tree_root_multi(x, b, 0, 0, ownRoot != nullptr);
  if (!w) return false;
  if (*w != int64_t(loopOrder.size())) batch_detail::raiseConsumed(*w, loopOrder.size());
  if (ownRoot) *ownRoot = b.topRoot;
  return true;
}

// The same for a constant index list, whose loop order is a constant.
template <auto Indices, class T>
bool hashTreeRootInto(const T& x, std::span<Eth2Digest, Indices.size()> roots, Eth2Digest* ownRoot = nullptr) {
  static_assert(distinctIndices(Indices), "each index once");
  static constexpr auto order = loopOrderOf(Indices);
  return hashTreeRootInto(x, std::span<const GeneralizedIndex>(Indices), order, roots, ownRoot);
}

// The roots of the nodes at Indices, in the order of the list.
template <auto Indices, class T>
results::Result<std::array<Eth2Digest, Indices.size()>, ProofError> hashTreeRoot(const T& x) {
  std::array<Eth2Digest, Indices.size()> roots{};
  if (!hashTreeRootInto<Indices>(x, roots)) return results::err(ProofError::indexNotSupported);
  return results::ok(roots);
}

// The same, and x's own root into `root` (left alone on failure).
template <auto Indices, class T>
results::Result<std::array<Eth2Digest, Indices.size()>, ProofError> hashTreeRoot(const T& x, Eth2Digest& root) {
  std::array<Eth2Digest, Indices.size()> roots{};
  if (!hashTreeRootInto<Indices>(x, roots, &root)) return results::err(ProofError::indexNotSupported);
  return results::ok(roots);
}

}  // namespace ssz_serialization

namespace ssz_serialization::proofs {

// The Merkle branch of leaf g of a value (a beacon state), from one batch
// over exactly the branch's nodes; node caches are read and filled.
template <GeneralizedIndex g, class T>
results::Result<std::array<Eth2Digest, gindexDepth(g)>, ProofError> build_proof(const T& x) {
  static constexpr auto indices = branchIndices<g>();
  return hashTreeRoot<indices>(x);
}

}  // namespace ssz_serialization::proofs
