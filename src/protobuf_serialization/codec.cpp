#include "protobuf_serialization/codec.hpp"

#include <algorithm>
#include <cstring>

namespace protobuf_serialization {

namespace {
[[noreturn]] void cannotReadVarint() { throw ProtobufValueError("Cannot read varint from stream"); }

// A varint of at most `MaxBytes` bytes whose last byte is at most `LastMax`
// (the bits that still fit T). Headers and lengths mostly take one byte,
// which is read straight from the span.
template <class T, int MaxBytes, uint8_t LastMax, class In>
[[gnu::always_inline]] inline T readVarintOf(In& s) {
  if (s.spanStart() != s.spanEnd() && *s.spanStart() < 0x80) {
    const T v = *s.spanStart();
    s.skipInSpan(1);
    return v;
  }
  T v = 0;
  if (s.spanEnd() - s.spanStart() >= MaxBytes) {
    // All the bytes it may take are in the span: no check per byte, and
    // unrolled, so a length of a few bytes is a few steps in a row.
    const uint8_t* p = s.spanStart();
#pragma GCC unroll 10
    for (int i = 0; i < MaxBytes; ++i) {
      const uint8_t b = p[i];
      if (i == MaxBytes - 1 && b > LastMax) cannotReadVarint();
      v |= static_cast<T>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        s.skipInSpan(static_cast<size_t>(i) + 1);
        return v;
      }
    }
    cannotReadVarint();
  }
  for (int i = 0; i < MaxBytes; ++i) {
    if (!s.readable()) cannotReadVarint();
    uint8_t b = s.read();
    if (i == MaxBytes - 1 && b > LastMax) cannotReadVarint();
    v |= static_cast<T>(b & 0x7F) << (7 * i);
    if (b < 0x80) return v;
  }
  cannotReadVarint();
}

// A varint of at most 5 bytes that fits 32 bits.
template <class In>
[[gnu::always_inline]] inline uint32_t readVarint32(In& s) {
  return readVarintOf<uint32_t, 5, 0x0F>(s);
}

template <class In>
[[gnu::always_inline]] inline FieldHeader headerOf(In& s) {
  FieldHeader h{readVarint32(s)};
  uint8_t wt = h.wireType();
  if (wt == StartGroup || wt == EndGroup) throw ProtobufGroupError("Unsupported wire type " + std::to_string(wt));
  if (wt == 6 || wt == 7) throw ProtobufValueError("Invalid wire type " + std::to_string(wt));
  return h;
}

template <class In>
[[gnu::always_inline]] inline size_t lengthOf(In& s) {
  uint32_t len = readVarint32(s);
  if (len >= 0x80000000u) throw ProtobufValueError("Invalid length");
  return len;
}
}  // namespace

uint64_t readVarint(streams::InputStream& s) { return readVarintOf<uint64_t, 10, 1>(s); }
uint64_t detail::readVarintSlow(SpanInput& s) { return readVarintOf<uint64_t, 10, 1>(s); }
FieldHeader detail::readHeaderSlow(streams::InputStream& s) { return headerOf(s); }
FieldHeader detail::readHeaderSlow(SpanInput& s) { return headerOf(s); }
size_t detail::readLengthSlow(streams::InputStream& s) { return lengthOf(s); }
size_t detail::readLengthSlow(SpanInput& s) { return lengthOf(s); }

bool readExactly(streams::InputStream& s, size_t len, std::vector<uint8_t>& out) {
  out.clear();
  if (len == 0) return true;
  if (s.len()) {
    out.resize(len);
    return s.readIntoEx(out) == len;
  }
  // A stream of unknown length: the declared length is only the peer's word,
  // so memory grows with the bytes that really arrive, a step at a time.
  constexpr size_t step = 64 * 1024;
  while (out.size() < len) {
    const size_t at = out.size();
    const size_t want = std::min(step, len - at);
    out.resize(at + want);
    const size_t got = s.readIntoEx(std::span<uint8_t>(out).subspan(at, want));
    if (got != want) {
      out.resize(at + got);
      return false;
    }
  }
  return true;
}

void detail::raiseMissingBytes(size_t len) { throw ProtobufValueError("Missing bytes: " + std::to_string(len)); }

std::span<const uint8_t> detail::nextBytesSlow(streams::InputStream& s, size_t len, std::vector<uint8_t>& spill,
                                               const char* shortReadText, bool withLength) {
  auto left = s.len();
  if (left && *left < len) raiseMissingBytes(len);
  if (!readExactly(s, len, spill))
    throw ProtobufValueError(withLength ? shortReadText + std::to_string(len) : std::string(shortReadText));
  return spill;
}

std::vector<uint8_t> readBytes(streams::InputStream& s) {
  std::vector<uint8_t> spill;
  auto bytes = nextBytes(s, readLength(s), spill);
  if (bytes.data() == spill.data()) return spill;
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool isValidUtf8(std::span<const uint8_t> b) noexcept {
  size_t i = 0;
  while (i < b.size()) {
    // Runs of ASCII, the whole of most texts, eight bytes at a time.
    uint64_t word;
    if (b.size() - i >= sizeof(word)) {
      std::memcpy(&word, b.data() + i, sizeof(word));
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof(word);
        continue;
      }
    } else if (b.size() >= sizeof(word) && i > 0) {
      // The ASCII tail of a text, as the word that ends it (overlapping
      // bytes already checked, which were ASCII or whole sequences).
      std::memcpy(&word, b.data() + b.size() - sizeof(word), sizeof(word));
      if ((word & 0x8080808080808080ULL) == 0) return true;
    }
    uint8_t c = b[i];
    size_t follow = 0;
    if (c < 0x80) {
      follow = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      follow = 2;
    } else if (c >= 0xF0 && c <= 0xF7) {
      follow = 3;
    } else {
      return false;
    }
    if (b.size() - i - 1 < follow) return false;
    for (size_t k = 1; k <= follow; ++k) {
      if (b[i + k] < 0x80 || b[i + k] > 0xBF) return false;
    }
    i += follow + 1;
  }
  return true;
}

std::string readString(streams::InputStream& s) {
  std::vector<uint8_t> spill;
  auto bytes = nextBytes(s, readLength(s), spill);
  if (!isValidUtf8(bytes)) throw ProtobufValueError("String not valid UTF-8");
  return std::string(bytes.begin(), bytes.end());
}

uint32_t readFixed32(streams::InputStream& s) {
  uint8_t b[4];
  if (s.readIntoEx(b) != 4) throw ProtobufValueError("Not enough bytes");
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

uint64_t readFixed64(streams::InputStream& s) {
  uint64_t lo = readFixed32(s);
  uint64_t hi = readFixed32(s);
  return lo | hi << 32;
}

void skipBytes(streams::InputStream& s, size_t n) {
  // A span at a time: skipping a large unknown field costs no loop per byte.
  while (n > 0) {
    if (!s.readable()) throw ProtobufValueError("Not enough bytes");
    const size_t run = std::min(n, static_cast<size_t>(s.spanEnd() - s.spanStart()));
    s.skipInSpan(run);
    n -= run;
  }
}

void detail::skipValueSlow(SpanInput& s, FieldHeader header) {
  s.viaStream([&](streams::InputStream& m) { skipValue(m, header); });
}

void detail::skipBytesSlow(SpanInput& s, size_t len) {
  s.viaStream([&](streams::InputStream& m) { skipBytes(m, len); });
}

void skipValue(streams::InputStream& s, FieldHeader header) {
  switch (header.wireType()) {
    case Varint: (void)readVarint(s); break;
    case Fixed64: skipBytes(s, 8); break;
    case Fixed32: skipBytes(s, 4); break;
    case LengthDelim: skipBytes(s, readLength(s)); break;
    default: break;  // rejected by readHeader
  }
}

void writeVarint(streams::OutputStream& s, uint64_t v) {
  while (v >= 0x80) {
    s.write(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  s.write(static_cast<uint8_t>(v));
}

void writeLengthDelimited(streams::OutputStream& s, std::span<const uint8_t> bytes) {
  writeVarint(s, bytes.size());
  s.write(bytes);
}

void writeFixed32(streams::OutputStream& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.write(static_cast<uint8_t>(v >> (8 * i)));
}

void writeFixed64(streams::OutputStream& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.write(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> writeToBytes(size_t size, WriteProc write, const void* value) {
  const size_t pageSize = std::max<size_t>(size, 16);
  thread_local streams::OutputStream scratch = streams::memoryOutput();
  thread_local bool busy = false;
  if (busy) {  // a writer that encodes on its own while it writes
    auto s = streams::memoryOutput(pageSize);
    write(s, value);
    return s.getOutputBytes();
  }
  busy = true;
  struct Done {
    ~Done() { busy = false; }
  } done;
  scratch.buffers().pageSize = pageSize;
  try {
    write(scratch, value);
  } catch (...) {
    scratch = streams::memoryOutput();  // nothing half-written is kept
    throw;
  }
  return scratch.getOutputBytes();
}

}  // namespace protobuf_serialization
