#include "uint256/endians2.hpp"

namespace uint256 {

// The widths in use, compiled once here so a mistake in the templates shows
// up in this library's own build.
template UInt256 fromBytesBE<256>(std::span<const uint8_t>) noexcept;
template std::array<uint8_t, 32> toBytesBE<256>(const UInt256&) noexcept;
template std::array<uint8_t, 32> toBytesLE<256>(const UInt256&) noexcept;
template UInt256 fromBytesLE<256>(std::span<const uint8_t, 32>) noexcept;

}  // namespace uint256
