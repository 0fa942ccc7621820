#pragma once
// Lenient hex reading and secure wiping shared by the hash library.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace hashes {

enum class HexFlags : uint8_t {
  SkipPrefix = 1,  // skip "0x", "0X" or a lone leading 'x'/'X'
};

// Decodes hex digits from `text` into `destination`, stopping at the first
// character that is not a hex digit or when the destination is full. A
// pending high nibble at the end is stored with a zero low half. Never fails;
// returns the number of destination bytes written. Bytes past that count
// are left as they were.
int hexToBytes(std::string_view text, std::span<uint8_t> destination, HexFlags flags) noexcept;

// Zeroes memory in a way the compiler may not remove.
void secureZero(void* p, size_t n) noexcept;

}  // namespace hashes
