#pragma once
// Two-dimensional gas: state gas is drawn first from the frame's state-gas
// budget and, when that is exhausted, from its execution gas. A credit
// first repays what charges took from execution gas, then refills the
// budget. Neither touches `executionGasUsed` or the refund counter.

#include <string_view>

#include "execution_chain/evm/types/types.hpp"

namespace execution_chain {

// OutOfGas (the meter unchanged) when budget and execution gas together are
// below `amount`. `reason` describes the charge. REQUIRES: amount < 2^63.
EvmResultVoid chargeStateGas(GasMeter& gasMeter, GasInt amount, std::string_view reason);

// REQUIRES: amount < 2^63.
void creditStateGasRefund(GasMeter& gasMeter, GasInt amount);

}  // namespace execution_chain
