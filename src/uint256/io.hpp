#pragma once
// Text forms: lower-case hexadecimal or decimal without prefix or leading
// zeros, and the reader of both.

#include <cstddef>
#include <string>
#include <string_view>

#include "uint256/uintops.hpp"

namespace uint256 {

// radix 10 or 16 (anything else is a caller bug and a defect). Zero is "0".
template <size_t N>
std::string toString(const StUint<N>& a, unsigned radix = 10);

template <size_t N>
std::string toHex(const StUint<N>& a) {
  return toString(a, 16);
}

// Reads radix 10 or 16 text; digits past the width wrap modulo 2^N.
// - In radix 16 a leading "0x"/"0X" is skipped ("0b" is two digits there).
// - After each digit, runs of blanks and underscores are skipped ("1_000",
//   "ff ff"); a separator before the first digit is an error.
// - Empty text, or a lone "0x", reads as 0.
// Raises results::ValueError for:
// - a character that is not a digit of the radix: "[c] is not a hexadecimal
//   character" / "[c] is not a decimal character";
// - another radix's prefix ("0x" or "0b" in decimal text, "0o" in any):
//   "[0x] is not a decimal prefix" / "[0o] is not a hexadecimal prefix", the
//   prefix as written.
template <size_t N = 256>
StUint<N> parse(std::string_view text, unsigned radix = 10);

// The text form the rest of the system prints (decimal), found by ADL.
template <size_t N>
void appendText(std::string& out, const StUint<N>& a) {
  out += toString(a, 10);
}

extern template std::string toString<256>(const UInt256&, unsigned);
extern template std::string toString<512>(const UInt512&, unsigned);
extern template UInt256 parse<256>(std::string_view, unsigned);
extern template UInt512 parse<512>(std::string_view, unsigned);

}  // namespace uint256
