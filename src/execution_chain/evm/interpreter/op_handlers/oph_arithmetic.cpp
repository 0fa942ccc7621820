/*
 * Adapts the shared operations of inline_ops to the handler signature, so that the work of an
 * instruction is defined there and the forwarding handlers hold only the opcode byte that selects
 * it. EXP stands apart because its price depends on the exponent, which has to be read from the
 * stack first.
 */
#include "execution_chain/evm/interpreter/op_handlers/oph_arithmetic.hpp"

#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/interpreter/inline_ops.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_helpers.hpp"
#include "execution_chain/evm/state.hpp"
#include "uint256/uint_mul.hpp"

namespace execution_chain::oph_arithmetic {

EvmResultVoid mulOp(Computation& c) { return inline_ops::runAsHandler<0x02>(c); }
EvmResultVoid divideOp(Computation& c) { return inline_ops::runAsHandler<0x04>(c); }
EvmResultVoid sdivOp(Computation& c) { return inline_ops::runAsHandler<0x05>(c); }

EvmResultVoid expOp(Computation& c) {
  EvmStack& s = *c.stack;
  const UInt256 base = s.peek(0);
  const UInt256 exponent = s.peek(1);
  // Charged before the stack changes, so a return for lack of gas leaves both operands in place.
  const GasInt gas = c.vmState->gasCosts[Op::Exp].d_handler()(exponent);
  if (auto r = oph_helpers::consumeGas(c, gas); r.isErr()) return r;
  // The exponent's slot doubles as the result slot. With 2 on top and 10 below, it becomes 1024,
  // and the drop then leaves it on top.
  inline_ops::raise(s.peek(1), base);
  s.drop(1);
  return EvmResultVoid::ok();
}

EvmResultVoid signExtendOp(Computation& c) { return inline_ops::runAsHandler<0x0B>(c); }
EvmResultVoid ltOp(Computation& c) { return inline_ops::runAsHandler<0x10>(c); }
EvmResultVoid sltOp(Computation& c) { return inline_ops::runAsHandler<0x12>(c); }
EvmResultVoid sgtOp(Computation& c) { return inline_ops::runAsHandler<0x13>(c); }
EvmResultVoid eqOp(Computation& c) { return inline_ops::runAsHandler<0x14>(c); }
EvmResultVoid isZeroOp(Computation& c) { return inline_ops::runAsHandler<0x15>(c); }
EvmResultVoid byteOp(Computation& c) { return inline_ops::runAsHandler<0x1A>(c); }
EvmResultVoid shlOp(Computation& c) { return inline_ops::runAsHandler<0x1B>(c); }
EvmResultVoid shrOp(Computation& c) { return inline_ops::runAsHandler<0x1C>(c); }
EvmResultVoid sarOp(Computation& c) { return inline_ops::runAsHandler<0x1D>(c); }
EvmResultVoid clzOp(Computation& c) { return inline_ops::runAsHandler<0x1E>(c); }

}  // namespace execution_chain::oph_arithmetic
