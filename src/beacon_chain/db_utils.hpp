#pragma once
// Decoders of stored database values: snappy block format (phase0 and
// altair values) and snappy framing format (bellatrix and later), then SSZ
// read in place into the caller's value.
//
// Stored values come from disk and are not trusted for sizes: the length a
// value announces is held against the largest encoding of its type and
// against what its compressed bytes can expand to before anything is
// allocated, and every framed chunk's checksum is verified. A value that
// fails any of this, or does not decode, is logged once ("Unable to
// deserialize data, old database?") and read as absent.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ssz_serialization/codec.hpp"

namespace beacon_chain::db_utils {

// The largest SSZ block the network carries (the request chunk limit).
inline constexpr uint64_t maxBlockSize = 10 * 1024 * 1024;
// The size limit of one raw snappy value.
inline constexpr uint64_t maxSnappySize = 4294967295u;
// The greatest expansion of snappy data: a three-byte copy element gives
// 64 bytes.
inline constexpr uint64_t maxSnappyExpansion = 22;

// The framed stream decoded into `out` (exactly its announced length), or
// false when the stream is malformed, a checksum differs, or the announced
// length is above maxSize or above what the chunks can hold.
bool unframe(std::span<const uint8_t> data, uint64_t maxSize, std::vector<uint8_t>& out);
// The raw snappy value decoded into `out`, with the same bounds.
bool unsnap(std::span<const uint8_t> data, uint64_t maxSize, std::vector<uint8_t>& out);

// The WARN record of a stored value that does not decode.
void warnUndecodable(std::string_view err, std::string_view typ, size_t dataLen);

// The largest decoded size of a stored value of type T.
template <class T>
constexpr uint64_t maxStoredSize() {
  if constexpr (requires {
                  T::message;
                  T::signature;
                })
    return maxBlockSize;
  else return UINT64_MAX;
}

template <class T, class Read>
bool readDecoded(bool unpacked, const std::vector<uint8_t>& raw, size_t dataLen, std::string_view typ, Read&& read) {
  try {
    // A value that did not unpack reads as no bytes, which the SSZ reader
    // refuses as too short.
    read(unpacked ? std::span<const uint8_t>(raw) : std::span<const uint8_t>());
    return true;
  } catch (const ssz_serialization::SszError& e) {
    warnUndecodable(e.what(), typ, dataLen);
    return false;
  }
}

// Snappy block format, then SSZ into `output`.
template <class T>
bool decodeSnappySSZ(std::span<const uint8_t> data, T& output,
                     std::string_view typ = ssz_serialization::SszCodec<T>::name()) {
  std::vector<uint8_t> raw;
  const bool ok = unsnap(data, maxStoredSize<T>(), raw);
  return readDecoded<T>(ok, raw, data.size(), typ,
                        [&](std::span<const uint8_t> b) { ssz_serialization::readSszValue(b, output); });
}

// Snappy framing format, then SSZ into `output`.
template <class T>
bool decodeSZSSZ(std::span<const uint8_t> data, T& output,
                 std::string_view typ = ssz_serialization::SszCodec<T>::name()) {
  std::vector<uint8_t> raw;
  const bool ok = unframe(data, maxStoredSize<T>(), raw);
  return readDecoded<T>(ok, raw, data.size(), typ,
                        [&](std::span<const uint8_t> b) { ssz_serialization::readSszValue(b, output); });
}

// Uncompressed SSZ.
template <class T>
bool decodeSSZ(std::span<const uint8_t> data, T& output) {
  try {
    ssz_serialization::readSszValue(data, output);
    return true;
  } catch (const ssz_serialization::SszError& e) {
    warnUndecodable(e.what(), ssz_serialization::SszCodec<T>::name(), data.size());
    return false;
  }
}

}  // namespace beacon_chain::db_utils
