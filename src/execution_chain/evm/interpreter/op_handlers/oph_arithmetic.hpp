#pragma once
// Out-of-line arithmetic, comparison and bitwise handlers. Each works in
// place on the stack: a two-operand handler takes a = top and b = the word
// below, writes the result into b's place and drops the top; a one-operand
// handler replaces the top. Only EXP charges gas itself.

#include "execution_chain/evm/types/types.hpp"

namespace execution_chain::oph_arithmetic {

EvmResultVoid mulOp(Computation& c);
EvmResultVoid divideOp(Computation& c);
EvmResultVoid sdivOp(Computation& c);
EvmResultVoid expOp(Computation& c);
EvmResultVoid signExtendOp(Computation& c);
EvmResultVoid ltOp(Computation& c);
EvmResultVoid sltOp(Computation& c);
EvmResultVoid sgtOp(Computation& c);
EvmResultVoid eqOp(Computation& c);
EvmResultVoid isZeroOp(Computation& c);
EvmResultVoid byteOp(Computation& c);
EvmResultVoid shlOp(Computation& c);
EvmResultVoid shrOp(Computation& c);
EvmResultVoid sarOp(Computation& c);
EvmResultVoid clzOp(Computation& c);

}  // namespace execution_chain::oph_arithmetic
