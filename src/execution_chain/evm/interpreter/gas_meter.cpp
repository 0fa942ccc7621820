/*
 * Moves state gas between the two pools of a GasMeter, keeping stateGasUsed as a signed net total
 * that credits may take below zero.
 */
#include "execution_chain/evm/interpreter/gas_meter.hpp"

#include "results/errors.hpp"

namespace execution_chain {

namespace {
int64_t signedAmount(GasInt amount) {
  // Below 2^63 the cast cannot turn an amount negative.
  SVP_ASSERT(amount < (GasInt{1} << 63), "state gas amount out of range");
  return static_cast<int64_t>(amount);
}
}  // namespace

EvmResultVoid chargeStateGas(GasMeter& m, GasInt amount, std::string_view reason) {
  (void)reason;
  const int64_t signedAmt = signedAmount(amount);
  int64_t used;
  SVP_ASSERT(!__builtin_add_overflow(m.stateGasUsed, signedAmt, &used), "stateGasUsed overflow");
  if (m.stateGasLeft >= amount) {
    m.stateGasLeft -= amount;
  } else {
    // Both fields are below 2^64 and amount is not above their sum here.
    const GasInt fromExecution = amount - m.stateGasLeft;
    // Tested before the first write to the meter; the new total also waits in `used` until the
    // charge has succeeded.
    if (fromExecution > m.executionGasLeft) return EvmResultVoid::err(EvmErrorCode::OutOfGas);
    m.executionGasLeft -= fromExecution;
    m.stateGasSpilled += fromExecution;
    m.stateGasLeft = 0;
  }
  m.stateGasUsed = used;
  return EvmResultVoid::ok();
}

void creditStateGasRefund(GasMeter& m, GasInt amount) {
  const int64_t signedAmt = signedAmount(amount);
  int64_t used;
  SVP_ASSERT(!__builtin_sub_overflow(m.stateGasUsed, signedAmt, &used), "stateGasUsed overflow");
  // Capped at the outstanding spill, so stateGasSpilled cannot wrap: with 70 spilled, a credit of
  // 100 returns 70 to execution gas and 30 to the budget.
  const GasInt back = amount < m.stateGasSpilled ? amount : m.stateGasSpilled;
  m.executionGasLeft += back;
  m.stateGasSpilled -= back;
  m.stateGasLeft += amount - back;
  m.stateGasUsed = used;
}

}  // namespace execution_chain
