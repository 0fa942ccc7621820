#pragma once
// Byte forms: big-endian (the EVM's and RLP's) and little-endian (SSZ's).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "uint256/uintops.hpp"

namespace uint256 {

namespace detail {

// The `len` (0 .. 8) bytes at p read as a big-endian number. A whole word is
// one load and a byte swap.
constexpr uint64_t loadBE64(const uint8_t* p, size_t len) noexcept {
  if (!std::is_constant_evaluated() && len == 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) v = (v << 8) | p[i];
  return v;
}

// The 8 bytes of v at p, most significant first.
constexpr void storeBE64(uint8_t* p, uint64_t v) noexcept {
  if (!std::is_constant_evaluated()) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
    return;
  }
  for (size_t k = 0; k < 8; ++k) p[k] = static_cast<uint8_t>(v >> (56 - 8 * k));
}

}  // namespace detail

// The N/8 big-endian bytes at p into `out`, one load and swap per limb,
// written straight into `out` (no temporary word).
template <size_t N>
constexpr void loadBytesBE(StUint<N>& out, const uint8_t* p) noexcept {
  SVP_UINT_UNROLL
  for (size_t i = 0; i < StUint<N>::numLimbs; ++i) out.limbs[i] = detail::loadBE64(p + N / 8 - 8 * (i + 1), 8);
}

// `a` as N/8 big-endian bytes at p, one swap and store per limb.
template <size_t N>
constexpr void storeBytesBE(uint8_t* p, const StUint<N>& a) noexcept {
  SVP_UINT_UNROLL
  for (size_t i = 0; i < StUint<N>::numLimbs; ++i) detail::storeBE64(p + 8 * i, a.limbs[StUint<N>::numLimbs - 1 - i]);
}

// Reads a big-endian number. From N/8 bytes or more only the first N/8 are
// read; shorter input is right-aligned (the low-order bytes of the value).
// Empty input gives 0.
template <size_t N = 256>
constexpr StUint<N> fromBytesBE(std::span<const uint8_t> bytes) noexcept {
  constexpr size_t width = N / 8;
  const size_t len = bytes.size() < width ? bytes.size() : width;
  const uint8_t* p = bytes.data();
  StUint<N> r;
  if (len == width) {
    loadBytesBE(r, p);
    return r;
  }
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
  storeBytesBE(out.data(), a);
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
