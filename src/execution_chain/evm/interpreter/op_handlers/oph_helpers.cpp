/*
 * Moves a finished child's gas and effects into its caller, and grows memory by whole words.
 * foldChildGas serves every ending, mergeChild only a success.
 */
#include "execution_chain/evm/interpreter/op_handlers/oph_helpers.hpp"

#include <algorithm>

#include "execution_chain/evm/message.hpp"

namespace execution_chain::oph_helpers {

void foldChildGas(Computation& caller, const Computation& child, bool amsterdam) {
  GasMeter& gm = caller.gasMeter;
  const GasMeter& cg = child.gasMeter;
  if (child.error && child.error->burnsGas) {
    gm.executionGasUsed += cg.executionGasLeft;
  } else {
    gm.executionGasLeft += cg.executionGasLeft;
  }
  gm.executionGasUsed += cg.executionGasUsed;
  if (!amsterdam) return;
  gm.stateGasLeft += cg.stateGasLeft;
  // A failed child hands back its reservoir, but its state gas use and spill are dropped.
  if (child.error) return;
  gm.stateGasUsed += cg.stateGasUsed;
  gm.stateGasSpilled += cg.stateGasSpilled;
  // Spilled state gas was paid from execution gas: repay it from the
  // reservoir the child handed back, as far as that goes.
  const GasInt repay = std::min(gm.stateGasSpilled, gm.stateGasLeft);
  // With 50 spilled and 30 in the reservoir, 30 go back to execution gas and 20 stay spilled.
  gm.stateGasLeft -= repay;
  gm.stateGasSpilled -= repay;
  gm.executionGasLeft += repay;
}

void mergeChild(Computation& caller, Computation& child) {
  for (auto& log : child.logEntries) caller.logEntries.push_back(std::move(log));
  child.logEntries.clear();
  caller.transientStorage.merge(child.transientStorage);
  caller.gasMeter.refundCounter += child.gasMeter.refundCounter;
}

void growMemory(Computation& c, GasNatural pos, GasNatural len) {
  if (len <= 0) return;
  // Position 30 and length 5 end at 35, which rounds up to 64. Memory never shrinks here.
  const GasNatural end = (pos + len + 31) / 32 * 32;
  if (c.memory.length < end) memory::resize(c.memory, end);
}

}  // namespace execution_chain::oph_helpers
