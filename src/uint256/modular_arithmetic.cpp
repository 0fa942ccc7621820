#include "uint256/modular_arithmetic.hpp"

#include "results/errors.hpp"

namespace uint256::detail {

UInt256 addmodReduced(const UInt256& y, const UInt256& x, const UInt256& m) {
  SVP_ASSERT(y < m, "addmod: reduced sum not below the modulus");
  SVP_ASSERT(x < m, "addmod: reduced 2^256 not below the modulus");
  const UInt256 d = m - x;
  return y >= d ? y - d : y + x;
}

}  // namespace uint256::detail
