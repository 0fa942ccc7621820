#pragma once
// Unsigned LEB128 varints: 7 bits per byte, least significant group first,
// bit 7 set on every byte but the last. Never raises.

#include <array>
#include <concepts>
#include <cstdint>
#include <span>

namespace utils {

// An encoding in a fixed record: data[0 .. len-1].
template <class T>
struct Leb128Buf {
  std::array<uint8_t, (sizeof(T) * 8 + 6) / 7> data{};
  int8_t len = 0;

  std::span<const uint8_t> bytes() const& noexcept { return {data.data(), static_cast<size_t>(len)}; }
  std::span<const uint8_t> bytes() const&& = delete;  // would outlive the record
};

// The outcome of a decode: len > 0 is the number of bytes the value took;
// 0 means the input ended inside the varint (wait for more, or truncation);
// kOverflow: the value needs more than 64 bits; kOverlong: the tenth byte
// has its continuation bit set.
struct Leb128Result {
  uint64_t value = 0;
  int8_t len = 0;
  bool operator==(const Leb128Result&) const = default;
};

struct Leb128 {
  static constexpr int8_t kOverflow = -10;
  static constexpr int8_t kOverlong = -11;

  template <class T>
  requires(std::same_as<T, uint64_t> || std::same_as<T, uint32_t>) static constexpr Leb128Buf<T> toBytes(T v) noexcept {
    Leb128Buf<T> buf;
    int8_t n = 0;
    while (v >= 0x80) {
      buf.data[static_cast<size_t>(n++)] = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    buf.data[static_cast<size_t>(n++)] = static_cast<uint8_t>(v);
    buf.len = n;
    return buf;
  }

  // Writes the encoding of `v` at `out`, which has room for it (at most
  // 10 bytes); returns the end of what it wrote.
  template <class T>
  requires(std::same_as<T, uint64_t> || std::same_as<T, uint32_t>) static constexpr uint8_t* put(uint8_t* out,
                                                                                                 T v) noexcept {
    while (v >= 0x80) {
      *out++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *out++ = static_cast<uint8_t>(v);
    return out;
  }

  static constexpr Leb128Result fromBytes(std::span<const uint8_t> bytes) noexcept {
    uint64_t value = 0;
    size_t n = bytes.size() < 10 ? bytes.size() : 10;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = bytes[i];
      if (i == 9) {
        if ((b & 0x7E) != 0) return {0, kOverflow};
        if ((b & 0x80) != 0) return {0, kOverlong};
        return {value | (uint64_t{b} << 63), 10};
      }
      value |= uint64_t{static_cast<uint8_t>(b & 0x7F)} << (7 * i);
      if ((b & 0x80) == 0) return {value, static_cast<int8_t>(i + 1)};
    }
    return {0, 0};
  }
};

}  // namespace utils
