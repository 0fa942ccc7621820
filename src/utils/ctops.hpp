#pragma once
// Constant-time comparison of byte strings (keys, MACs).

#include <cstddef>
#include <cstdint>
#include <span>

namespace utils {

// Selects the constant-time variant of isEqual.
struct CT {};

// True when `a` and `b` hold the same bytes. The running time depends only
// on the lengths, never on where the bytes differ. Spans of different
// lengths are unequal (a prefix never counts as equal). REQUIRES: neither
// span is empty.
bool isEqual(CT, std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

}  // namespace utils
