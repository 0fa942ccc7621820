#pragma once
// CALL, CALLCODE, DELEGATECALL and STATICCALL. A handler never runs the
// callee: it pops and checks the arguments, charges the call gas, and
// either fails the call softly (0 pushed, lent gas returned) or builds the
// child frame and leaves a continuation that folds the child's results
// back in once the frame driver has run it.

#include "execution_chain/evm/types/types.hpp"

namespace execution_chain::oph_call {

EvmResultVoid callOp(Computation& c);
EvmResultVoid callCodeOp(Computation& c);
EvmResultVoid delegateCallOp(Computation& c);
EvmResultVoid staticCallOp(Computation& c);

// Installs `msg`'s child frame (with `code`, none for a precompile) and the
// continuation in `caller`.
void execSubCall(Computation& caller, MessageRef msg, CodeBytesRef code, GasNatural memOutPos, GasNatural memOutLen,
                 bool newAccountCharged);

// The low 160 bits of a stack word.
Address wordToAddress(const UInt256& w) noexcept;

}  // namespace execution_chain::oph_call
