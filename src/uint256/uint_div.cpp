/*
 * Turns a zero divisor into a defect.
 */
#include "uint256/uint_div.hpp"

#include "results/errors.hpp"

namespace uint256::detail {

// Must not return: divRemBySize would go on to read limbs[n - 1] with n = 0.
void raiseDivByZero() { results::raiseDefect("DivByZeroDefect", "You attempted to divide by zero"); }

}  // namespace uint256::detail
