#pragma once
// Multihash: the hash function's multicodec, the digest length and the
// digest, each length as an LP varint. Fallible operations return a result
// whose error is one of the short fixed texts below.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "results/results.hpp"
#include "zeze2r/multicodec.hpp"
#include "zeze2r/vbuffer.hpp"

namespace zeze2r {

template <class T>
using MhResult = results::Result<T, std::string>;

inline constexpr const char* kErrIncorrectHashName = "Incorrect hash name";
inline constexpr const char* kErrHashNotSupported = "Hash not supported";
inline constexpr const char* kErrIncorrectDigestSize = "Incorrect digest size";
inline constexpr const char* kErrMultiHashDecoding = "Decoding error from bytes";

// One hash function: `size` 0 means as long as the input (identity).
struct MHash {
  MultiCodec mcodec;
  int size = 0;
  // Writes the first min(out.size(), size) digest bytes of `in`.
  void (*coder)(std::span<const uint8_t> in, std::span<uint8_t> out) = nullptr;
};

// The entry of a code, or null when it names no supported function.
const MHash* findHash(MultiCodec code) noexcept;
// Every supported function, ascending by code.
std::span<const MHash> multiHashFunctions() noexcept;

struct MultiHash {
  VBuffer data;  // the whole encoded multihash, offset 0
  MultiCodec mcodec;
  int64_t size = 0;  // digest length
  int64_t dpos = 0;  // index of the first digest byte in data

  // The multihash of `input` with the function of that name.
  static MhResult<MultiHash> digest(std::string_view hashName, std::span<const uint8_t> input);
  // Wraps an existing digest.
  static MhResult<MultiHash> init(MultiCodec code, std::span<const uint8_t> digestBytes);
  // Parses a multihash at the start of `bytes` into `mh`; the bytes it took.
  static MhResult<int64_t> decode(std::span<const uint8_t> bytes, MultiHash& mh);
  // The same into a fresh value; bytes after it are ignored.
  static MhResult<MultiHash> init(std::span<const uint8_t> bytes);
  // True exactly when decode would succeed; allocates nothing.
  static bool validate(std::span<const uint8_t> bytes) noexcept;
  // The bytes the multihash at the start of `bytes` takes, or -1 when
  // validate would fail.
  static int64_t validLength(std::span<const uint8_t> bytes) noexcept;

  std::span<const uint8_t> bytes() const noexcept { return data.buffer; }
  std::span<const uint8_t> digestBytes() const noexcept {
    return bytes().subspan(static_cast<size_t>(dpos), static_cast<size_t>(size));
  }
  bool operator==(const MultiHash&) const = default;
};

// writeArray of the multihash's bytes.
void write(VBuffer& vb, const MultiHash& mh);

}  // namespace zeze2r
