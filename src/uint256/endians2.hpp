#pragma once
// Byte forms: big-endian (the EVM's and RLP's) and little-endian (SSZ's).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "uint256/uintops.hpp"

namespace uint256 {

namespace detail {

constexpr uint64_t loadBE64(const uint8_t* p, size_t len) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace detail

// Reads a big-endian number. From N/8 bytes or more only the first N/8 are
// read; shorter input is right-aligned (the low-order bytes of the value).
// Empty input gives 0.
template <size_t N = 256>
constexpr StUint<N> fromBytesBE(std::span<const uint8_t> bytes) noexcept {
  constexpr size_t width = N / 8;
  const size_t len = bytes.size() < width ? bytes.size() : width;
  const uint8_t* p = bytes.data();
  StUint<N> r;
  size_t end = len;
  size_t limb = 0;
  while (end >= 8) {
    r.limbs[limb++] = detail::loadBE64(p + end - 8, 8);
    end -= 8;
  }
  if (end != 0) r.limbs[limb] = detail::loadBE64(p, end);
  return r;
}

// Always N/8 bytes, most significant first.
template <size_t N>
constexpr std::array<uint8_t, N / 8> toBytesBE(const StUint<N>& a) noexcept {
  std::array<uint8_t, N / 8> out{};
  for (size_t i = 0; i < StUint<N>::numLimbs; ++i) {
    const uint64_t l = a.limbs[StUint<N>::numLimbs - 1 - i];
    for (size_t k = 0; k < 8; ++k) out[8 * i + k] = static_cast<uint8_t>(l >> (56 - 8 * k));
  }
  return out;
}

// Least significant byte first.
template <size_t N>
constexpr std::array<uint8_t, N / 8> toBytesLE(const StUint<N>& a) noexcept {
  std::array<uint8_t, N / 8> out{};
  for (size_t i = 0; i < StUint<N>::numLimbs; ++i) {
    for (size_t k = 0; k < 8; ++k) out[8 * i + k] = static_cast<uint8_t>(a.limbs[i] >> (8 * k));
  }
  return out;
}

template <size_t N = 256>
constexpr StUint<N> fromBytesLE(std::span<const uint8_t, N / 8> bytes) noexcept {
  StUint<N> r;
  for (size_t i = 0; i < StUint<N>::numLimbs; ++i) {
    uint64_t v = 0;
    for (size_t k = 8; k-- > 0;) v = (v << 8) | bytes[8 * i + k];
    r.limbs[i] = v;
  }
  return r;
}

}  // namespace uint256
