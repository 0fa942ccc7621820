#pragma once
// Bit helpers.

#include <bit>
#include <cstdint>

namespace utils {

// Zero bits below the lowest set bit; 64 for 0.
constexpr int trailingZeros(uint64_t x) noexcept { return std::countr_zero(x); }

}  // namespace utils
