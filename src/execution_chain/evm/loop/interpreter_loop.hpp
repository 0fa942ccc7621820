#pragma once
// The interpreter loop: runs one frame's bytecode from its saved program
// counter until the frame finishes, fails, or stops at a call or create
// opcode that prepared a child frame (the frame driver runs the child and
// calls the loop again on this frame).
//
// One loop, instantiated per fork and per tracing flag from the fork's
// instruction table (op_dispatcher.hpp). The instance without tracing
// carries no tracer test and no hook per instruction.

#include <cstdint>

#include "execution_chain/common/hardforks.hpp"
#include "execution_chain/evm/types/types.hpp"

namespace execution_chain {

// The tracer a VM state may carry (BaseVMState::tracer), told about every
// instruction a tracing instance runs. The loop calls opStarted before
// anything of the instruction happens (its result is kept in
// Computation::opIndex) and opEnded after it succeeded; a failed
// instruction gets no opEnded. For an instruction that suspends the frame
// the frame driver calls opEnded once the child and the continuation ran.
struct Tracer {
  virtual ~Tracer() = default;
  virtual int64_t opStarted(const Computation& c, Op op) = 0;
  virtual void opEnded(const Computation& c, Op op, int64_t opIndex) = 0;
  // A frame ended with an error (called by the frame driver).
  virtual void frameError(const Computation& c) = 0;
};

// REQUIRES: c.stack present, c.code.pc >= 0, c.continuation empty. A
// tracing instance reads the tracer from c.vmState (without one it runs as
// the instance without tracing). Returns 0x0001 when the frame finished or
// suspended (continuation set), else the failing instruction's result.
template <EVMFork F, bool Tracing>
EvmResultVoid runVM(Computation& c) noexcept;

// The instance of `fork`, with tracing when c.vmState carries a tracer. A
// fork without a loop instance fails the frame with EvmBug.
EvmResultVoid runVmFor(EVMFork fork, Computation& c) noexcept;

// Installs every loop instance in the frame driver. Call once at start-up,
// before the first transaction runs.
void registerLoopInstances() noexcept;

}  // namespace execution_chain
