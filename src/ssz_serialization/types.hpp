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
[[noreturn, gnu::cold, gnu::noinline]] void raiseSizeMismatch(const char* typeName, size_t actual,
                                                              size_t element);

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

// List[T, N] with its elements.
template <class T, size_t N>
struct List {
  static constexpr size_t limit = N;
  std::vector<T> data;
  bool operator==(const List&) const = default;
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
template <size_t N, class T>
struct HashArray {
  static constexpr size_t length = N;
  static constexpr size_t maxChunks = std::bit_ceil(N);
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
    for (size_t k = maxChunks / 2 + (i >> 1); k >= 1; k >>= 1) std::memset(hashes[k].data.data(), 0, 8);
    return data[i];
  }
};

inline bool isComputed(const Eth2Digest& d) noexcept {
  uint64_t w;
  std::memcpy(&w, d.data.data(), 8);
  return w != 0;
}

}  // namespace ssz_serialization
