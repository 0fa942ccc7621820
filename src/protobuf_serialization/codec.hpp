#pragma once
// Protobuf wire primitives: varints, field headers, length prefixes, values
// by wire kind, skipping and sizes. Reading runs on an input stream and
// raises the protobuf errors; writing appends to an output stream.

#include <concepts>
#include <cstdint>
#include <optional>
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

// A cursor over bytes in memory that the caller keeps alive: what the
// readers below need of an input stream, with no pages to fetch and no
// state behind a pointer, so that a record lying in a frame is read with
// its position held in registers. It reads as a memory input stream over
// the same bytes reads, with the same checks and texts: the rare paths
// (long varints, errors) run on such a stream over the bytes left.
class SpanInput {
 public:
  explicit SpanInput(std::span<const uint8_t> bytes) noexcept
      : start_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool readable() const noexcept { return p_ != end_; }
  const uint8_t* spanStart() const noexcept { return p_; }
  const uint8_t* spanEnd() const noexcept { return end_; }
  void skipInSpan(size_t n) noexcept { p_ += n; }
  int64_t pos() const noexcept { return p_ - start_; }
  std::optional<size_t> len() const noexcept { return static_cast<size_t>(end_ - p_); }
  uint8_t read() noexcept { return *p_++; }  // only when readable

  // `read` run on a memory input stream over the bytes left, which are
  // then consumed as far as it read.
  template <class Read>
  decltype(auto) viaStream(Read&& read) {
    auto s = streams::unsafeMemoryInput(std::span<const uint8_t>(p_, end_));
    struct Consumed {
      SpanInput& in;
      streams::InputStream& s;
      ~Consumed() {
        if (in.p_ != in.end_) in.p_ = s.spanStart();
      }
    } consumed{*this, s};
    return read(s);
  }

 private:
  const uint8_t* start_;
  const uint8_t* p_;
  const uint8_t* end_;
};

uint64_t readVarint(streams::InputStream& s);
namespace detail {
// Past the in-line paths below: longer values, the end of a span, errors.
uint64_t readVarintSlow(SpanInput& s);
FieldHeader readHeaderSlow(streams::InputStream& s);
FieldHeader readHeaderSlow(SpanInput& s);
size_t readLengthSlow(streams::InputStream& s);
size_t readLengthSlow(SpanInput& s);
std::span<const uint8_t> nextBytesSlow(streams::InputStream& s, size_t len, std::vector<uint8_t>& spill,
                                       const char* shortReadText, bool withLength);
// "Missing bytes: " and the length: more than the input is known to hold.
[[noreturn]] void raiseMissingBytes(size_t len);

// Headers mostly take one byte and lengths up to three that lie in the
// input's current span: those are read here, in line; the rest (longer
// values, a span boundary, an error to raise) take the general path.
template <class In>
[[gnu::always_inline]] inline bool headerInSpan(In& s, FieldHeader& h) noexcept {
  const uint8_t* p = s.spanStart();
  if (p != s.spanEnd() && *p < 0x80) {
    const uint8_t wt = *p & 7;
    if (wt != StartGroup && wt != EndGroup && wt < 6) {
      s.skipInSpan(1);
      h = {*p};
      return true;
    }
  }
  return false;
}
template <class In>
[[gnu::always_inline]] inline bool lengthInSpan(In& s, size_t& len) noexcept {
  const uint8_t* p = s.spanStart();
  const auto have = s.spanEnd() - p;
  if (have >= 1 && p[0] < 0x80) {
    s.skipInSpan(1);
    len = p[0];
    return true;
  }
  if (have >= 2 && p[1] < 0x80) {
    s.skipInSpan(2);
    len = (p[0] & 0x7Fu) | (static_cast<size_t>(p[1]) << 7);
    return true;
  }
  if (have >= 3 && p[2] < 0x80) {  // up to 2 MiB
    s.skipInSpan(3);
    len = (p[0] & 0x7Fu) | (static_cast<size_t>(p[1] & 0x7Fu) << 7) | (static_cast<size_t>(p[2]) << 14);
    return true;
  }
  return false;
}
template <class In>
[[gnu::always_inline]] inline bool bytesInSpan(In& s, size_t len, std::span<const uint8_t>& view) noexcept {
  if (static_cast<size_t>(s.spanEnd() - s.spanStart()) < len) return false;
  view = std::span<const uint8_t>(s.spanStart(), len);
  s.skipInSpan(len);
  return true;
}
}  // namespace detail

[[gnu::always_inline]] inline uint64_t readVarint(SpanInput& s) {
  if (s.readable() && *s.spanStart() < 0x80) {
    const uint8_t v = *s.spanStart();
    s.skipInSpan(1);
    return v;
  }
  return detail::readVarintSlow(s);
}
// The inputs the readers take.
template <class In>
concept ByteInput = std::same_as<In, streams::InputStream> || std::same_as<In, SpanInput>;

template <ByteInput In>
[[gnu::always_inline]] inline FieldHeader readHeader(In& s) {
  FieldHeader h;
  return detail::headerInSpan(s, h) ? h : detail::readHeaderSlow(s);
}
template <ByteInput In>
[[gnu::always_inline]] inline size_t readLength(In& s) {
  size_t len;
  return detail::lengthInSpan(s, len) ? len : detail::readLengthSlow(s);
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
[[gnu::always_inline]] inline std::span<const uint8_t> nextBytes(streams::InputStream& s, size_t len,
                                                                 std::vector<uint8_t>& spill,
                                                                 const char* shortReadText = "Missing bytes: ",
                                                                 bool withLength = true) {
  std::span<const uint8_t> view;
  return detail::bytesInSpan(s, len, view) ? view : detail::nextBytesSlow(s, len, spill, shortReadText, withLength);
}
// In memory the bytes are all there or the length is past the end (the
// error a memory input stream raises): `spill` is never used.
[[gnu::always_inline]] inline std::span<const uint8_t> nextBytes(SpanInput& s, size_t len,
                                                                 std::vector<uint8_t>& /*spill*/,
                                                                 const char* /*shortReadText*/ = nullptr,
                                                                 bool /*withLength*/ = true) {
  std::span<const uint8_t> view;
  if (!detail::bytesInSpan(s, len, view)) detail::raiseMissingBytes(len);
  return view;
}
std::vector<uint8_t> readBytes(streams::InputStream& s);
std::string readString(streams::InputStream& s);
uint32_t readFixed32(streams::InputStream& s);
uint64_t readFixed64(streams::InputStream& s);
void skipBytes(streams::InputStream& s, size_t n);
// Skips one value of the header's wire type.
void skipValue(streams::InputStream& s, FieldHeader header);
bool isValidUtf8(std::span<const uint8_t> bytes) noexcept;

// The same on bytes in memory.
inline std::vector<uint8_t> readBytes(SpanInput& s) {
  std::vector<uint8_t> spill;
  auto bytes = nextBytes(s, readLength(s), spill);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}
inline std::string readString(SpanInput& s) {
  std::vector<uint8_t> spill;
  auto bytes = nextBytes(s, readLength(s), spill);
  if (!isValidUtf8(bytes)) throw ProtobufValueError("String not valid UTF-8");
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
inline uint32_t readFixed32(SpanInput& s) {
  return s.viaStream([](streams::InputStream& m) { return readFixed32(m); });
}
inline uint64_t readFixed64(SpanInput& s) {
  return s.viaStream([](streams::InputStream& m) { return readFixed64(m); });
}
namespace detail {
// A value of a fixed or varint wire type; the `len` bytes of a delimited
// one whose length is read.
void skipValueSlow(SpanInput& s, FieldHeader header);
void skipBytesSlow(SpanInput& s, size_t len);
}  // namespace detail
[[gnu::always_inline]] inline void skipValue(SpanInput& s, FieldHeader header) {
  if (header.wireType() != LengthDelim) {
    detail::skipValueSlow(s, header);
    return;
  }
  const size_t len = readLength(s);
  if (static_cast<size_t>(s.spanEnd() - s.spanStart()) >= len) s.skipInSpan(len);
  else detail::skipBytesSlow(s, len);
}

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
