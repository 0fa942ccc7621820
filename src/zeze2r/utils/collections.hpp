#pragma once
// List helpers used with peer lists.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zeze2r {

// Consecutive slices of `size` elements, the last one shorter; none for a
// size of 0 or less.
template <class T>
std::vector<std::vector<T>> toChunks(const std::vector<T>& list, int64_t size) {
  std::vector<std::vector<T>> out;
  if (size <= 0) return out;
  for (size_t i = 0; i < list.size(); i += static_cast<size_t>(size)) {
    const size_t end = std::min(list.size(), i + static_cast<size_t>(size));
    out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i), list.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

}  // namespace zeze2r
