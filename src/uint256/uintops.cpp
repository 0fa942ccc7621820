#include "uint256/uintops.hpp"

namespace uint256 {

// The layout the EVM and the byte forms rely on: limbs only, no padding.
static_assert(sizeof(UInt256) == 32);
static_assert(sizeof(UInt512) == 64);
static_assert(sizeof(Int256) == 32);
static_assert(std::is_trivially_copyable_v<UInt256>);

template struct StUint<256>;
template struct StUint<512>;
template struct StInt<256>;

}  // namespace uint256
