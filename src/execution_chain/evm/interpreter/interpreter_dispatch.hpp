#pragma once
// The frame driver: runs one transaction's tree of call frames without
// native recursion. A CALL or CREATE operation prepares a child frame and a
// continuation in its caller and returns; the driver switches to the child,
// runs it to its end, completes and releases it, then resumes the caller
// through the continuation. Each frame is set up once (save point, value
// transfer, new-account preparation), run (loop, precompile or
// continuation) one or more times, and completed once (code deposit,
// commit or rollback).

#include "execution_chain/common/hardforks.hpp"
#include "execution_chain/evm/types/types.hpp"

namespace execution_chain::interpreter_dispatch {

// An interpreter loop instance: runs (or goes on running) the frame's code
// until it stops or prepares a child.
using RunVMFn = EvmResultVoid (*)(Computation& c);

// Installs the loop instance of one rule set and tracing flag.
void registerRunVM(EVMFork fork, bool tracing, RunVMFn fn) noexcept;

// Runs the top frame `c` (depth 0, no error, no save point yet) and every
// frame below it; on return `c` is completed and released.
void execCallOrCreate(Computation& c);

// The three steps, exposed for the transaction layer and the tests.
void beforeExec(Computation& c);
void executeOpcodes(Computation& c);
void afterExec(Computation& c);

// The code deposit of a finished create frame; failure sets its error.
void writeContract(Computation& c);

}  // namespace execution_chain::interpreter_dispatch
