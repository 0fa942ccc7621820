#pragma once
// Unsigned LEB128 varints of the peer-to-peer wire formats, in two flavours:
// LP (values below 2^63, at most 9 bytes) and PB (the protobuf flavour, any
// 64-bit value, at most 10 bytes). Both decoders refuse encodings longer
// than the shortest one; encoders always write the shortest.

#include <cstdint>
#include <span>
#include <vector>

#include "results/results.hpp"

namespace zeze2r {

enum class VarintError : uint8_t { Failure, ValueTooLarge, Truncated, NotShortest, BufferTooSmall };
const char* enumName(VarintError e) noexcept;

using VarintResult = results::Result<void, VarintError>;

// The shortest encoded length of `value`: 1 to 10.
constexpr int vsizeof(uint64_t value) noexcept {
  int n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

namespace detail {
VarintResult getUVarint(std::span<const uint8_t> input, int& outlen, uint64_t& value, uint64_t limit) noexcept;
VarintResult putUVarint(std::span<uint8_t> output, int& outlen, uint64_t value, uint64_t limit) noexcept;
}  // namespace detail

// The flavours. `getUVarint` decodes one varint from the start of `input`,
// setting `outlen` to its length and `value` only on success; `putUVarint`
// sets `outlen` to the encoded length (also on BufferTooSmall) and writes it.
struct LP {
  static constexpr uint64_t kMaxValue = (uint64_t{1} << 63) - 1;
  static VarintResult getUVarint(std::span<const uint8_t> input, int& outlen, uint64_t& value) noexcept {
    return detail::getUVarint(input, outlen, value, kMaxValue);
  }
  static VarintResult putUVarint(std::span<uint8_t> output, int& outlen, uint64_t value) noexcept {
    return detail::putUVarint(output, outlen, value, kMaxValue);
  }
};

struct PB {
  static constexpr uint64_t kMaxValue = ~uint64_t{0};
  static VarintResult getUVarint(std::span<const uint8_t> input, int& outlen, uint64_t& value) noexcept {
    return detail::getUVarint(input, outlen, value, kMaxValue);
  }
  static VarintResult putUVarint(std::span<uint8_t> output, int& outlen, uint64_t value) noexcept {
    return detail::putUVarint(output, outlen, value, kMaxValue);
  }
  // The encoding of a signed integer's unsigned bit pattern.
  static results::Result<std::vector<uint8_t>, VarintError> encodeVarint(int64_t value);
};

}  // namespace zeze2r
