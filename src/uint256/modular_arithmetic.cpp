#include "uint256/modular_arithmetic.hpp"

#include <bit>

#include "results/errors.hpp"

namespace uint256::detail {

constinit thread_local ModulusMemo tModulusMemo;

void prepareModulusMemo(ModulusMemo& memo) {
  SVP_ASSERT(memo.m.limbs[3] != 0, "mulmod: memo of a modulus below four words");
  size_t ones = 0;
  for (const uint64_t l : memo.m.limbs) ones += static_cast<size_t>(std::popcount(l));
  if (ones == 1) {
    memo.state = ModulusMemo::kUnsuited;
    return;
  }
  // Not a power of two, m does not divide 2^512: the quotient of 2^512 - 1
  // is that of 2^512, and below 2^320 as m > 2^192.
  const UInt512 q = divRem(UInt512::max(), widen<512>(memo.m)).quot;
  SVP_ASSERT((q.limbs[5] | q.limbs[6] | q.limbs[7]) == 0, "mulmod: Barrett factor above five words");
  memo.mu = truncate<StUint<320>>(q);
  memo.state = ModulusMemo::kReady;
}

UInt256 addmodReduced(const UInt256& y, const UInt256& x, const UInt256& m) {
  SVP_ASSERT(y < m, "addmod: reduced sum not below the modulus");
  SVP_ASSERT(x < m, "addmod: reduced 2^256 not below the modulus");
  const UInt256 d = m - x;
  return y >= d ? y - d : y + x;
}

}  // namespace uint256::detail
