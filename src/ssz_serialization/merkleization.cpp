/*
 * Hashes one pair of 32-byte chunks straight from an array of 64-bit words, and builds the
 * messages of the merkleization failures before handing them to the results raisers.
 */
#include "ssz_serialization/merkleization.hpp"

#include <algorithm>
#include <string>

namespace ssz_serialization {

// Hashes chunks c and c + 1, zero-padded past the end of the data. Six words make 48 bytes: c = 0
// hashes them plus 16 zero bytes, while c = 2 starts at byte 64 and gets the zero-subtree hash.
Eth2Digest mergedDataHash(std::span<const uint64_t> data, int64_t c) {
  SVP_ASSERT(!data.empty(), "mergedDataHash of an empty array");
  uint64_t start;
  uint64_t imageLen;
  // The sign test comes first because a negative c would turn into a huge unsigned value. It also
  // skips the multiplication that sets start, so the code below relies on raiseDefect not
  // returning.
  if (c < 0 || __builtin_mul_overflow(static_cast<uint64_t>(c), uint64_t{32}, &start) ||
      __builtin_mul_overflow(static_cast<uint64_t>(data.size()), uint64_t{8}, &imageLen))
    results::raiseDefect("OverflowDefect", "mergedDataHash chunk offset");
  if (start >= imageLen) return zeroHashes[1];
  const size_t n = static_cast<size_t>(std::min<uint64_t>(imageLen - start, 64));
  // The words are hashed as they lie in memory, which matches SSZ's little-endian integers on a
  // little-endian host.
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data()) + start;
  Eth2Digest out;
  if (n == 64) {
    sha256Pair(out.data.data(), bytes);
  } else {
    alignas(16) uint8_t buf[64] = {};
    std::memcpy(buf, bytes, n);
    sha256Pair(out.data.data(), buf);
  }
  return out;
}

}  // namespace ssz_serialization

namespace ssz_serialization::merkle_detail {

void raiseLimit(uint64_t limit) {
  results::raiseAssertionDefect(
      "ssz_serialization/merkleization(367, 3) `merkleizer.totalChunks < merkleizer.limit.uint64` Adding chunks would "
      "exceed merklelizer limit " +
      std::to_string(limit));
}

void raiseBulkLimit(uint64_t limit) {
  results::raiseAssertionDefect(
      "ssz_serialization/merkleization(414, 3) `data.len <= merkleizer.limit * bytesPerChunk` Adding chunks would "
      "exceed merklelizer limit " +
      std::to_string(limit));
}

void raiseZeroHeight() { results::raiseAssertionDefect("Cannot add chunks to 0-length merkleizer"); }

void raiseFlatIndex() {
  results::raiseAssertionDefect("ssz_serialization/merkleization `1 <= vIdx` Only valid for flat Merkle tree indices");
}

void raiseChunkLayer() {
  results::raiseAssertionDefect("ssz_serialization/merkleization `layer < maxChunks.layer or layer == 0` ");
}

// The signed cast makes an empty container report "0 .. -1" instead of a wrapped unsigned bound.
void raiseIndex(uint64_t index, size_t size) {
  results::raiseDefect("IndexDefect", "index " + std::to_string(index) + " not in 0 .. " +
                                          std::to_string(static_cast<int64_t>(size) - 1));
}

void raiseCachedPtr(const char* condition) {
  results::raiseAssertionDefect(std::string("ssz_serialization/merkleization `") + condition + "` ");
}

void raiseAssert(const char* what) {
  results::raiseAssertionDefect(std::string("ssz_serialization/merkleization ") + what);
}

}  // namespace ssz_serialization::merkle_detail
