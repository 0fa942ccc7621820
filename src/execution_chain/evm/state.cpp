/*
 * Turns a block header into the state a call runs on: header values become the block context, the
 * ledger is opened over the given frame, and number and time select the fork.
 */
#include "execution_chain/evm/state.hpp"

#include <utility>

namespace execution_chain {

HardFork BaseVMState::determineFork() const {
  ForkDeterminationInfo info;
  info.number = blockNumber();
  info.time = results::ok(blockCtx.timestamp);
  return comRef->toHardFork(info);
}

BlockContext blockContextOf(const eth::Header& header) {
  BlockContext ctx;
  ctx.number = header.number;
  ctx.timestamp = header.timestamp;
  ctx.gasLimit = header.gasLimit;
  // Keeps the low 64 bits of the fee; an absent one counts as 0.
  ctx.baseFeePerGas = header.baseFeePerGas ? header.baseFeePerGas.value().limbs[0] : 0;
  ctx.prevRandao = header.mixHash;
  ctx.difficulty = header.difficulty;
  ctx.coinbase = header.coinbase;
  ctx.excessBlobGas = header.excessBlobGas ? header.excessBlobGas.value() : 0;
  ctx.parentHash = header.parentHash;
  ctx.slotNumber = header.slotNumber ? header.slotNumber.value() : 0;
  return ctx;
}

BaseVMStateRef setupVmState(CommonRef com, CoreDbTxRef txFrame, const eth::Header& header) {
  auto vmState = std::make_shared<BaseVMState>();
  vmState->blockCtx = blockContextOf(header);
  vmState->ledger = Ledger::init(std::move(txFrame), false, com->statelessProvider, false);
  // Moved only now, because the ledger line above still reads com.
  vmState->comRef = std::move(com);
  vmState->parent = header;
  // determineFork reads blockCtx and comRef, so both must be set; fork and gasCosts then follow
  // from its result.
  vmState->hardFork = vmState->determineFork();
  vmState->fork = toEVMFork(vmState->hardFork);
  vmState->gasCosts = forkToSchedule(vmState->fork);
  return vmState;
}

}  // namespace execution_chain
