#pragma once
// Numeric helpers of the EVM core: two's-complement signs of 256-bit words,
// rounding byte counts to 32-byte words, the highest set bit, and reading
// zero-padded windows of a byte array as big-endian numbers.

#include <cstdint>
#include <span>
#include <vector>

#include "execution_chain/evm/types/types.hpp"
#include "results/errors.hpp"

namespace execution_chain::utils_numeric {

// x = -x modulo 2^256 (0 and 2^255 stay as they are).
constexpr void flipSign(UInt256& x) noexcept { x = ~x + UInt256{1}; }

// sign = bit 255 of x; a negative x is replaced by its absolute value.
constexpr void extractSign(UInt256& x, bool& sign) noexcept {
  sign = (x.limbs[3] >> 63) != 0;
  if (sign) flipSign(x);
}

// REQUIRES: 0 <= value; a value above 2^63 - 32 that is not a multiple of
// 32 is outside the domain (a defect).
constexpr GasNatural ceil32(GasNatural value) {
  const GasNatural rem = value & 31;
  if (rem == 0) return value;
  SVP_ASSERT(value >= 0 && value <= INT64_MAX - 31, "ceil32 out of range");
  return value - rem + 32;
}

constexpr GasNatural wordCount(GasNatural length) { return ceil32(length) / 32; }

// Index of the highest set bit, 0 .. 255. REQUIRES: value is not 0.
constexpr int log2(const UInt256& value) {
  for (int k = 3; k >= 0; --k) {
    const uint64_t limb = value.limbs[static_cast<size_t>(k)];
    if (limb != 0) return 64 * k + 63 - __builtin_clzll(limb);
  }
  results::raiseAssertionDefect("log2 of 0");
}

// A memory offset or length from the stack, values above 2^29 - 1 taken as
// 2^29 - 1 (which no frame can pay to reach).
constexpr GasNatural cleanMemRef(const UInt256& x) noexcept {
  constexpr uint64_t bound = 536870911;
  if ((x.limbs[1] | x.limbs[2] | x.limbs[3]) != 0 || x.limbs[0] > bound) return static_cast<GasNatural>(bound);
  return static_cast<GasNatural>(x.limbs[0]);
}

// The same with the bound 2^31 - 1.
constexpr GasNatural safeInt(const UInt256& x) noexcept {
  constexpr uint64_t bound = 2147483647;
  if ((x.limbs[1] | x.limbs[2] | x.limbs[3]) != 0 || x.limbs[0] > bound) return static_cast<GasNatural>(bound);
  return static_cast<GasNatural>(x.limbs[0]);
}

// x[first .. last] (at most 32 bytes, cut at the end of x) at the start of
// 32 zero bytes, read big-endian. REQUIRES: first >= 0.
UInt256 rangeToPaddedU256(std::span<const uint8_t> x, int64_t first, int64_t last);
// The same window (first clamped at 0), read as the big-endian number of the
// buffer's first `size` bytes (0 .. 32).
UInt256 rangeToPadded(std::span<const uint8_t> x, int64_t first, int64_t last, int64_t size);
// The `size` bytes from `first`, the part beyond the end of x read as zeros.
std::vector<uint8_t> rangeToPadded(std::span<const uint8_t> x, int64_t first, int64_t size);

}  // namespace execution_chain::utils_numeric
