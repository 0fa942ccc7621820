#pragma once
// Checks and gas moves shared by the out-of-line opcode handlers.

#include "execution_chain/evm/run_watch.hpp"
#include "execution_chain/evm/types/types.hpp"

namespace execution_chain::oph_helpers {

// StaticContext inside a static call.
inline EvmResultVoid checkInStaticContext(const Computation& c) noexcept {
  if (c.msg->flags.contains(MsgFlag::Static)) return EvmResultVoid::err(EvmErrorCode::StaticContext);
  return EvmResultVoid::ok();
}

// OutOfGas (nothing taken) when the frame has less than `gas` left, or when
// the run is past its wall-clock bound (RunWatch).
inline EvmResultVoid consumeGas(Computation& c, GasInt gas) noexcept {
  if (c.gasMeter.executionGasLeft < gas || RunWatch::spend(static_cast<uint64_t>(gas)))
    return EvmResultVoid::err(EvmErrorCode::OutOfGas);
  c.gasMeter.executionGasLeft -= gas;
  c.gasMeter.executionGasUsed += gas;
  return EvmResultVoid::ok();
}

// Folds a finished child's gas into its caller: a child that burns its gas
// leaves its remainder counted as used, any other gives it back. From
// Amsterdam the state gas is returned and, for a successful child, merged.
void foldChildGas(Computation& caller, const Computation& child, bool amsterdam);

// A successful child's logs, transient storage and refunds go to its caller.
void mergeChild(Computation& caller, Computation& child);

// Grows memory to cover [pos, pos + len) rounded up to words (nothing for len 0).
void growMemory(Computation& c, GasNatural pos, GasNatural len);

}  // namespace execution_chain::oph_helpers
