#pragma once
// Raw addresses of spans, for calls into C libraries.

#include <ranges>

namespace utils {

// The address of the first element, or nullptr for an empty range.
template <std::ranges::contiguous_range R>
constexpr auto baseAddr(R&& r) noexcept {
  return std::ranges::empty(r) ? nullptr : std::ranges::data(r);
}

}  // namespace utils
