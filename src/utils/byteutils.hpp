#pragma once
// Hex text and byte-string helpers.
//
// Output hex is lower case; input digits may be of either case. The strict
// decoders raise results::ValueError on malformed text (text from outside);
// a destination too small for toHex is the caller's bug (a defect).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Writes the 2*n lower-case hex characters of `src` at the start of `dst`;
// the rest of `dst` is untouched. REQUIRES: dst.size() >= 2 * src.size().
void toHex(std::span<char> dst, std::span<const uint8_t> src);

// Lower-case hex of `src`, no prefix.
std::string toHex(std::span<const uint8_t> src);

// Appends the lower-case hex of `src` to `out`, no prefix.
void appendHex(std::string& out, std::span<const uint8_t> src);

// Upper-case hex of `src`, no prefix.
std::string toUpperHex(std::span<const uint8_t> src);

// "0x" followed by the lower-case hex of `src`.
std::string to0xHex(std::span<const uint8_t> src);

// Decodes hex text with an optional "0x"/"0X" prefix. Raises ValueError
// "hex string must have even length" / "hex string contains invalid characters".
std::vector<uint8_t> hexToSeqByte(std::string_view text);

// Fills dst[fromIdx .. toIdx] from the first 2*(toIdx-fromIdx+1) digits after
// an optional prefix; returns the characters consumed (prefix included).
// Raises ValueError "hex string too short" / "... contains invalid characters".
// REQUIRES: 0 <= fromIdx <= toIdx + 1 and toIdx < dst.size().
size_t hexToByteArrayImpl(std::string_view text, std::span<uint8_t> dst, ptrdiff_t fromIdx, ptrdiff_t toIdx);

// Fills all of `dst`; characters after the needed ones are ignored.
void hexToByteArray(std::string_view text, std::span<uint8_t> dst);

// Fills all of `dst`; text longer than needed raises "hex string too long".
void hexToByteArrayStrict(std::string_view text, std::span<uint8_t> dst);

template <size_t N>
std::array<uint8_t, N> hexToByteArray(std::string_view text) {
  std::array<uint8_t, N> out{};
  hexToByteArray(text, out);
  return out;
}

// The bytes as a string of the same length (no encoding assumed).
std::string fromBytes(std::span<const uint8_t> bytes);
// The characters of `s` as bytes.
std::vector<uint8_t> toBytes(std::string_view s);

// Lexicographic order of byte strings; a proper prefix is less.
bool lessThan(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

inline std::span<const uint8_t> asBytes(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace utils
