/*
 * Explicitly instantiates both 256-bit products and the pow overload taking a 256-bit exponent.
 */
#include "uint256/uint_mul.hpp"

namespace uint256 {

template UInt256 prod<256>(const UInt256&, const UInt256&) noexcept;
template UInt512 fullProd<256>(const UInt256&, const UInt256&) noexcept;
template UInt256 pow<256>(UInt256, UInt256) noexcept;

}  // namespace uint256
