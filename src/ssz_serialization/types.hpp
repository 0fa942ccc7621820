#pragma once
// The SSZ value kinds the codec and the roots share: digests, byte vectors,
// byte lists, bounded lists, bit vectors and the cached key vector, and the
// error types with which decoding rejects malformed input.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "hashes/sha2_common.hpp"
#include "results/errors.hpp"
#include "serialization/errors.hpp"

namespace ssz_serialization {

// The 32-byte digest of every chunk, node and root.
using Eth2Digest = hashes::MDigest<256>;

inline constexpr size_t bytesPerChunk = 32;

// ---------------------------------------------------------------------------
// Errors. Callers catch SszError (or serialization::SerializationError).

class SszError : public serialization::SerializationError {
 public:
  using SerializationError::SerializationError;
  const char* name() const noexcept override { return "SszError"; }
};

// "SSZ " + display name + ": " + reason.
class MalformedSszError : public SszError {
 public:
  using SszError::SszError;
  const char* name() const noexcept override { return "MalformedSszError"; }
};

// A list of fixed-size elements whose byte length is not a whole number of
// elements. The message stays empty; formatMsg gives the text.
class SszSizeMismatchError : public SszError {
 public:
  SszSizeMismatchError(const char* type, int64_t actual, int64_t element)
      : deserializedType(type), actualSszSize(actual), elementSize(element) {}
  const char* name() const noexcept override { return "SszSizeMismatchError"; }
  std::string formatMsg(std::string_view filename) const override;

  const char* deserializedType;
  int64_t actualSszSize;
  int64_t elementSize;
};

// The one raising path of every decoder: "SSZ <typeName>: <reason>".
[[noreturn, gnu::cold, gnu::noinline]] void reallyRaiseMalformedSszError(std::string_view typeName,
                                                                         std::string_view reason);
// "SSZ input of insufficient size": a stream held fewer bytes than a
// fixed-size value needs.
[[noreturn, gnu::cold, gnu::noinline]] void raiseInsufficientInput();
[[noreturn, gnu::cold, gnu::noinline]] void raiseSizeMismatch(const char* typeName, size_t actual, size_t element);

// The fixed reasons.
namespace reasons {
inline constexpr std::string_view incorrectSize = "incorrect size";
inline constexpr std::string_view invalidBool = "invalid boolean value";
inline constexpr std::string_view insufficientSize = "input of insufficient size";
inline constexpr std::string_view invalidFirstOffset = "object dynamic portion starts at invalid offset";
inline constexpr std::string_view offsetsNotMonotonic = "field offsets are not monotonically increasing";
inline constexpr std::string_view offsetPastEnd = "field offset points past the end of the input";
inline constexpr std::string_view exceedsLimit = "length exceeds list limit";
inline constexpr std::string_view elementOffsetPastEnd = "list element offset points past the end of the input";
inline constexpr std::string_view unalignedElementOffset = "unaligned list element offset";
inline constexpr std::string_view zeroLengthEncoding = "incorrect encoding of zero length";
inline constexpr std::string_view elementOffsetsDecreasing = "list element offsets are decreasing";
inline constexpr std::string_view invalidEmpty = "invalid empty value";
inline constexpr std::string_view missingTermination = "missing termination";
}  // namespace reasons

// ---------------------------------------------------------------------------
// Value kinds.

// A byte vector of N bytes (keys, signatures, addresses, the logs bloom).
template <size_t N>
struct FixedBytes {
  static constexpr size_t size = N;
  std::array<uint8_t, N> data{};
  bool operator==(const FixedBytes&) const = default;
};

using ValidatorPubKey = FixedBytes<48>;
using ValidatorSig = FixedBytes<96>;
using ExecutionAddress = FixedBytes<20>;
using BloomLogs = FixedBytes<256>;

// ByteList[N]: up to N bytes.
template <size_t N>
struct ByteList {
  static constexpr size_t limit = N;
  std::vector<uint8_t> data;
  bool operator==(const ByteList&) const = default;
};

// A string as a template argument: the display names of list instances.
template <size_t N>
struct FixedString {
  char chars[N]{};
  constexpr FixedString(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
  constexpr bool empty() const { return N <= 1; }
};

// List[T, N] with its elements. `Name` is the display name errors show;
// without one it is written out from the element's name and the limit.
template <class T, size_t N, FixedString Name = "">
struct List {
  static constexpr size_t limit = N;
  std::vector<T> data;
  bool operator==(const List&) const = default;
};

// An unbounded list, merkleized as a progressive list: the lists of the
// gloas and heze containers. `Name` is its display name ("seq[Deposit]",
// "AttestingIndices", ...).
template <class T, FixedString Name>
struct PList {
  std::vector<T> data;
  bool operator==(const PList&) const = default;
};

// BitArray[N]: bit i is bit (i mod 8) of byte (i div 8); no termination bit.
template <size_t N>
struct BitArray {
  static constexpr size_t bits = N;
  std::array<uint8_t, (N + 7) / 8> bytes{};
  bool operator==(const BitArray&) const = default;
};

// A vector of N elements with a flat cache of the digests of its Merkle
// tree: slot 1 is the root, slot k's children are 2k and 2k + 1, down to
// the parents of chunk pairs. A slot whose first eight bytes are zero is
// "not computed". The cache is never encoded and takes no part in equality.
//
// Elements of basic types pack several to a chunk (four uint64 values);
// `CompareOnDecode` makes a decode into an existing vector keep the cached
// paths of elements that did not change instead of marking every slot.
template <size_t N, class T, bool CompareOnDecode = false>
struct HashArray {
  static constexpr size_t length = N;
  static constexpr size_t perChunk = std::is_integral_v<T> ? bytesPerChunk / sizeof(T) : 1;
  static constexpr size_t maxChunks = std::bit_ceil((N + perChunk - 1) / perChunk);
  std::array<T, N> data{};
  mutable std::array<Eth2Digest, (maxChunks < 2 ? 2 : maxChunks)> hashes{};

  bool operator==(const HashArray& o) const { return data == o.data; }

  // Marks every cache slot not computed.
  void clearCache() const noexcept {
    for (auto& h : hashes) std::memset(h.data.data(), 0, 8);
  }
  // Element access for a change: invalidates the element's path first.
  T& mitem(size_t i) {
    SVP_ASSERT(i < N, "HashArray index out of range");
    invalidatePath(i);
    return data[i];
  }
  // Stores an element, invalidating its path first.
  void set(size_t i, const T& v) { mitem(i) = v; }
  // Marks the nodes above element i, up to the root (slot 1).
  void invalidatePath(size_t i) const noexcept {
    if constexpr (maxChunks == 1) {
      std::memset(hashes[1].data.data(), 0, 8);
    } else {
      for (size_t k = maxChunks / 2 + (i / perChunk >> 1); k >= 1; k >>= 1) std::memset(hashes[k].data.data(), 0, 8);
    }
  }
};

inline bool isComputed(const Eth2Digest& d) noexcept {
  uint64_t w;
  std::memcpy(&w, d.data.data(), 8);
  return w != 0;
}
inline void markNotComputed(Eth2Digest& d) noexcept { std::memset(d.data.data(), 0, 8); }

// A slot made by a resize and never computed: eight zero bytes, then 24
// bytes 0x01. It reads as not computed but says nothing of its ancestors.
inline constexpr Eth2Digest uninitSentinel = [] {
  Eth2Digest d;
  for (size_t i = 8; i < 32; ++i) d.data[i] = 0x01;
  return d;
}();

// ---------------------------------------------------------------------------
// Tree sizes. Signed 64-bit throughout; an overflow is a defect.

// ceil(leaves / 2^(depth - layer)): the stored nodes of a layer.
int64_t nodesAtLayer(int64_t layer, int64_t depth, int64_t leaves);
// The stored nodes of layers 0 .. depth - 1 (depth at least 1).
int64_t cacheNodes(int64_t depth, int64_t leaves);
// (capacity, subtrees): the fewest progressive subtrees of 1, 4, 16, ...
// chunks that hold `numChunks` chunks, and their total capacity.
std::pair<int64_t, int64_t> progressiveBottom(int64_t numChunks);

// Elements per chunk: four uint64 values, 32 bytes, one composite element.
template <class T>
inline constexpr int64_t elementsPerChunk = std::is_integral_v<T> ? int64_t(bytesPerChunk / sizeof(T)) : 1;
template <class T>
constexpr int64_t totalChunkCount(int64_t n) {
  return (n + elementsPerChunk<T> - 1) / elementsPerChunk<T>;
}

// ---------------------------------------------------------------------------
// Cache upkeep on the raw caches (element positions given as chunk indices).

// Marks every slot not computed.
void clearCache(std::span<Eth2Digest> hashes) noexcept;
// The path from chunk c to slot 1 of a flat cache of a depth-d tree.
void clearCachesArray(std::span<Eth2Digest> hashes, int64_t depth, int64_t chunk);
// The path from chunk c to slot 0 of a layered cache, stopping at the first
// slot that is already not computed (and not the sentinel).
void clearCachesList(std::span<Eth2Digest> hashes, std::span<const int64_t> indices, int64_t depth, int64_t chunk);
// Rebuilds a layered cache for `chunks` chunks, keeping surviving nodes by
// (layer, position); new slots hold the sentinel.
void resizeHashes(std::vector<Eth2Digest>& hashes, std::span<int64_t> indices, int64_t depth, int64_t chunks);

// The caches of a progressive list: the list root, one cache per subtree
// (flat for complete subtrees, layered for the last) and the last one's
// layer table.
struct SeqCache {
  Eth2Digest root;
  std::vector<std::vector<Eth2Digest>> hashes;
  std::vector<int64_t> indices;
};
// The root, the chain nodes up to element i's subtree, and i's path.
void clearCaches(SeqCache& c, int64_t perChunk, int64_t i);
// Brings the subtree caches in line with `elements` elements.
void resizeHashes(SeqCache& c, int64_t perChunk, int64_t elements);

// ---------------------------------------------------------------------------
// HashList[T, maxLen]: a bounded list with a layered cache of its Merkle
// nodes. hashes[0] is the root with the length mixed in; layer L of the
// data tree occupies hashes[indices[L] ..< indices[L + 1]] and stores only
// the nodes that cover data (later ones are zero subtrees). `Elem` is the
// element's qualified name ("base.Eth1Data") that the display names carry;
// `BlockDecode` makes a decode copy the data in one block and rebuild the
// cache instead of comparing element by element.
//
// Changes go through mitem, add, addDefault or set, which invalidate the
// changed paths; a plain element access must not be used to change data.
template <class T, uint64_t N, FixedString Elem, bool BlockDecode = false>
struct HashList {
  static constexpr uint64_t maxLen = N;
  static constexpr uint64_t maxChunks = std::bit_ceil(uint64_t(totalChunkCount<T>(int64_t(N))));
  static constexpr int64_t depth = std::countr_zero(maxChunks);
  static constexpr int64_t perChunk = elementsPerChunk<T>;

  std::vector<T> data;
  mutable std::vector<Eth2Digest> hashes;
  mutable std::array<int64_t, size_t(depth < 1 ? 2 : depth + 1)> indices{};

  bool operator==(const HashList& o) const { return data == o.data; }
  size_t size() const noexcept { return data.size(); }
  const T& operator[](size_t i) const { return data[i]; }

  void resizeCache() const { resizeHashes(hashes, indices, depth, totalChunkCount<T>(int64_t(data.size()))); }
  void invalidate(size_t i) const { clearCachesList(hashes, indices, depth < 1 ? 1 : depth, int64_t(i) / perChunk); }
  void clearCache() const noexcept { ssz_serialization::clearCache(hashes); }

  T& mitem(size_t i) {
    invalidate(i);
    SVP_ASSERT(i < data.size(), "HashList index out of range");
    return data[i];
  }
  void set(size_t i, const T& v) { mitem(i) = v; }
  // False when the list is full (nothing changes).
  bool add(const T& v) {
    if (data.size() >= N) return false;
    data.push_back(v);
    resizeCache();
    invalidate(data.size() - 1);
    return true;
  }
  // A new default element for the caller to fill, or nullptr when full.
  T* addDefault() {
    if (data.size() >= N) return nullptr;
    data.emplace_back();
    resizeCache();
    invalidate(data.size() - 1);
    return &data.back();
  }
};

// HashSeq[T]: an unbounded list merkleized progressively, with one node
// cache per subtree of 1, 4, 16, ... chunks and the cached list root.
// `Name` is its display name ("HashSeq[base.Gwei]").
template <class T, FixedString Name, bool BlockDecode = false>
struct HashSeq {
  static constexpr int64_t perChunk = elementsPerChunk<T>;
  std::vector<T> data;
  mutable SeqCache cache;

  bool operator==(const HashSeq& o) const { return data == o.data; }
  size_t size() const noexcept { return data.size(); }
  const T& operator[](size_t i) const { return data[i]; }

  void resizeCache() const { resizeHashes(cache, perChunk, int64_t(data.size())); }
  void invalidate(size_t i) const { clearCaches(cache, perChunk, int64_t(i)); }

  T& mitem(size_t i) {
    invalidate(i);
    SVP_ASSERT(i < data.size(), "HashSeq index out of range");
    return data[i];
  }
  void set(size_t i, const T& v) { mitem(i) = v; }
  bool add(const T& v) {
    data.push_back(v);
    resizeCache();
    invalidate(data.size() - 1);
    return true;
  }
};

// Gives a byte or uint64 list new storage of `n` elements without keeping
// or zeroing the old ones; false when n exceeds the limit. Decoders call it
// and then overwrite every element.
template <class T, size_t N, FixedString Name>
requires(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint64_t>) bool setLenUninitialized(List<T, N, Name>& l,
                                                                                             size_t n) {
  if (n > N) return false;
  if (n == l.data.size()) return true;
  std::vector<T> fresh;
  fresh.reserve(n);
  fresh.resize(n);
  l.data.swap(fresh);
  return true;
}

}  // namespace ssz_serialization
