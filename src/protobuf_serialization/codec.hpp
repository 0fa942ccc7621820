#pragma once
// Protobuf wire primitives: varints, field headers, length prefixes, values
// by wire kind, skipping and sizes. Reading runs on an input stream and
// raises the protobuf errors; writing appends to an output stream.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protobuf_serialization/errors.hpp"
#include "streams/inputs.hpp"
#include "streams/outputs.hpp"

namespace protobuf_serialization {

// Wire kinds: marker types that select an encoding.
struct puint32 {};  // unsigned varint, wire type 0
struct puint64 {};  // unsigned varint, wire type 0
struct pbool {};    // varint 0 or 1, wire type 0
struct pbytes {};   // length-delimited, wire type 2
struct pstring {};  // length-delimited UTF-8, wire type 2
struct fixed32 {};  // 4 bytes little-endian, wire type 5
struct fixed64 {};  // 8 bytes little-endian, wire type 1

enum WireType : uint8_t { Varint = 0, Fixed64 = 1, LengthDelim = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

template <class Kind>
constexpr uint8_t wireTypeOf() {
  if constexpr (std::is_same_v<Kind, pbytes> || std::is_same_v<Kind, pstring>) {
    return LengthDelim;
  } else if constexpr (std::is_same_v<Kind, fixed32>) {
    return Fixed32;
  } else if constexpr (std::is_same_v<Kind, fixed64>) {
    return Fixed64;
  } else {
    return Varint;
  }
}

// Field number × 8 + wire type.
struct FieldHeader {
  uint32_t value = 0;
  uint32_t number() const noexcept { return value >> 3; }
  uint8_t wireType() const noexcept { return static_cast<uint8_t>(value & 7); }
  static constexpr FieldHeader of(uint32_t number, uint8_t wireType) { return {(number << 3) | wireType}; }
};

// ---- reading ----
uint64_t readVarint(streams::InputStream& s);
namespace detail {
FieldHeader readHeaderSlow(streams::InputStream& s);
size_t readLengthSlow(streams::InputStream& s);
}  // namespace detail
// Headers and lengths mostly take one or two bytes that lie in the
// stream's current span: those are read here, in line; the rest (longer
// values, a span boundary, an error to raise) take the general path.
inline FieldHeader readHeader(streams::InputStream& s) {
  const uint8_t* p = s.spanStart();
  if (p != s.spanEnd() && *p < 0x80) {
    const uint8_t wt = *p & 7;
    if (wt != StartGroup && wt != EndGroup && wt < 6) {
      s.skipInSpan(1);
      return {*p};
    }
  }
  return detail::readHeaderSlow(s);
}
inline size_t readLength(streams::InputStream& s) {
  const uint8_t* p = s.spanStart();
  const auto have = s.spanEnd() - p;
  if (have >= 1 && p[0] < 0x80) {
    s.skipInSpan(1);
    return p[0];
  }
  if (have >= 2 && p[1] < 0x80) {
    s.skipInSpan(2);
    return (p[0] & 0x7Fu) | (static_cast<size_t>(p[1]) << 7);
  }
  return detail::readLengthSlow(s);
}
// Reads `len` bytes into `out`; false when the stream ends first. On a
// stream of unknown length `out` grows with the bytes that arrive, so a
// declared length is never allocated before its bytes are there.
bool readExactly(streams::InputStream& s, size_t len, std::vector<uint8_t>& out);
// The next `len` bytes of a length-delimited value, consumed: a view into
// the stream's current span when it holds them (a frame in memory), else
// read into `spill`, which the view then shows. A length beyond what the
// stream is known to hold raises "Missing bytes: " and the length; a read
// that comes up short raises `shortReadText` (the length appended when
// `withLength`).
std::span<const uint8_t> nextBytes(streams::InputStream& s, size_t len, std::vector<uint8_t>& spill,
                                   const char* shortReadText = "Missing bytes: ", bool withLength = true);
std::vector<uint8_t> readBytes(streams::InputStream& s);
std::string readString(streams::InputStream& s);
uint32_t readFixed32(streams::InputStream& s);
uint64_t readFixed64(streams::InputStream& s);
void skipBytes(streams::InputStream& s, size_t n);
// Skips one value of the header's wire type.
void skipValue(streams::InputStream& s, FieldHeader header);
bool isValidUtf8(std::span<const uint8_t> bytes) noexcept;

// ---- writing ----
void writeVarint(streams::OutputStream& s, uint64_t v);
inline void writeHeader(streams::OutputStream& s, uint32_t field, uint8_t wireType) {
  writeVarint(s, (static_cast<uint64_t>(field) << 3) | wireType);
}
void writeLengthDelimited(streams::OutputStream& s, std::span<const uint8_t> bytes);
void writeFixed32(streams::OutputStream& s, uint32_t v);
void writeFixed64(streams::OutputStream& s, uint64_t v);
// What `write` puts on a memory output, written into one buffer of `size`
// bytes (the exact size of the encoding) that becomes the result: no page
// to clear beyond it, no copy out. The output's own bookkeeping is kept per
// thread from one call to the next.
using WriteProc = void (*)(streams::OutputStream& s, const void* value);
std::vector<uint8_t> writeToBytes(size_t size, WriteProc write, const void* value);

// ---- sizes ----
constexpr size_t varintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
constexpr size_t headerLen(uint32_t field) { return varintLen(static_cast<uint64_t>(field) << 3); }
// One length-delimited field: header, length varint, bytes.
constexpr size_t computeSize(uint32_t field, size_t byteCount) {
  return headerLen(field) + varintLen(byteCount) + byteCount;
}

}  // namespace protobuf_serialization
