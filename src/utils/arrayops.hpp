#pragma once
// Bounded copies and slice assignment into byte arrays.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "results/errors.hpp"

namespace utils {

// Copies min(dst.size(), src.size()) bytes from the start of `src` to the
// start of `dst` (overlap allowed) and returns that count.
inline size_t copyFrom(std::span<uint8_t> dst, std::span<const uint8_t> src) noexcept {
  size_t n = std::min(dst.size(), src.size());
  if (n != 0) std::memmove(dst.data(), src.data(), n);
  return n;
}

namespace detail {
[[noreturn]] void raiseSliceLengthDefect(size_t sliceLen, size_t srcLen);
[[noreturn]] void raiseSliceIndexDefect(ptrdiff_t a, ptrdiff_t b, size_t len);
}  // namespace detail

// Replaces dst[a .. b] (inclusive) with `src`. REQUIRES: the slice lies in
// `dst` and b - a + 1 == src.size(); an empty source changes nothing.
inline void assignSlice(std::span<uint8_t> dst, ptrdiff_t a, ptrdiff_t b, std::span<const uint8_t> src) {
  ptrdiff_t sliceLen = b - a + 1;
  if (sliceLen < 0) sliceLen = 0;
  if (static_cast<size_t>(sliceLen) != src.size()) [[unlikely]]
    detail::raiseSliceLengthDefect(static_cast<size_t>(sliceLen), src.size());
  if (src.empty()) return;
  if (a < 0 || b >= static_cast<ptrdiff_t>(dst.size())) [[unlikely]]
    detail::raiseSliceIndexDefect(a, b, dst.size());
  std::memmove(dst.data() + a, src.data(), src.size());
}

}  // namespace utils
