#pragma once
// UTF-8 validation of WebSocket text: Hoehrmann's table automaton, with a
// word-at-a-time skip over ASCII between characters. No dependencies, so
// the fuzz build can take it alone.

#include <cstdint>
#include <span>
#include <string_view>

namespace vesmar {

// Well-formed UTF-8 (RFC 3629); true for an empty range.
bool validateUTF8(std::span<const uint8_t> text) noexcept;
inline bool validateUTF8(std::string_view text) noexcept {
  return validateUTF8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace vesmar
