#pragma once
// The SSZ entries: SszReader/SszWriter over the byte streams, and the
// one-buffer forms `decode` and `encode`.

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "ssz_serialization/codec.hpp"
#include "streams/inputs.hpp"
#include "streams/outputs.hpp"

namespace ssz_serialization {

struct SszReader {
  streams::InputStream& stream;
};

struct SszWriter {
  streams::OutputStream& stream;
};

// Reads one T from the stream. A fixed-size T takes the next fixedSize
// bytes ("SSZ input of insufficient size" when fewer remain) and leaves the
// rest unread; a variable-size T takes every remaining byte.
template <class T>
void readValue(SszReader& r, T& val) {
  using C = SszCodec<T>;
  streams::InputStream& s = r.stream;
  size_t n;
  if constexpr (C::isFixed) {
    n = C::fixedSize;
    if (!s.readable(n)) raiseInsufficientInput();
  } else {
    const auto len = s.len();
    SVP_ASSERT(len.has_value(), "Can't obtain a value from a `none`");
    n = *len;
  }
  auto decode = [&](std::span<const uint8_t> bytes) {
    try {
      C::read(bytes, val);
    } catch (const SszError&) {
      clearCachesDeep(val);
      throw;
    }
  };
  if (s.getBestContiguousRunway() >= n) {
    const std::span<const uint8_t> view(s.spanStart(), n);
    s.skipInSpan(n);
    decode(view);
  } else {
    std::vector<uint8_t> buf(n);
    SVP_ASSERT(s.drainBuffersInto(buf.data(), n) == n, "drained fewer bytes than the stream promised");
    decode(buf);
  }
}

// The same into a value that was just value-initialised (nothing to reset).
template <class T>
void decodeIntoFresh(std::span<const uint8_t> bytes, T& result) {
  using C = SszCodec<T>;
  if constexpr (C::isFixed) {
    // A memory input holds the whole buffer in one run: decode in place.
    if (bytes.size() < C::fixedSize) raiseInsufficientInput();
    C::read(bytes.first(C::fixedSize), result);
  } else {
    C::read(bytes, result);
  }
}

// The same into an existing value, which is reset first (in place: a large
// fixed-size record is not built a second time as a temporary and copied).
template <class T>
void decodeInto(std::span<const uint8_t> bytes, T& result) {
  static_assert(std::is_nothrow_default_constructible_v<T>);
  std::destroy_at(&result);
  std::construct_at(&result);
  decodeIntoFresh(bytes, result);
}

// Decodes one complete buffer as a T (the typed decode entry). Raises the
// SszError family.
template <class T>
T decode(std::span<const uint8_t> bytes) {
  T result{};
  decodeIntoFresh(bytes, result);
  return result;
}

// Writes one value at the stream's position: one runway request of the
// exact size, then the bytes straight into it.
template <class T>
void writeValue(SszWriter& w, const T& value) {
  const size_t n = sszSize(value);
  w.stream.ensureRunway(n);
  uint8_t* end = SszCodec<T>::write(w.stream.runway(), value);
  SVP_ASSERT(static_cast<size_t>(end - w.stream.runway()) == n, "SSZ size and written bytes differ");
  w.stream.advance(n);
}

// Encodes a value into a fresh byte sequence.
template <class T>
std::vector<uint8_t> encode(const T& value) {
  std::vector<uint8_t> out(sszSize(value));
  uint8_t* end = SszCodec<T>::write(out.data(), value);
  SVP_ASSERT(static_cast<size_t>(end - out.data()) == out.size(), "SSZ size and written bytes differ");
  return out;
}

}  // namespace ssz_serialization
