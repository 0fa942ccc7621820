// Loop instances of Spurious Dragon to Constantinople.
#include "execution_chain/evm/interpreter_loop_body.hpp"

namespace execution_chain {

SVP_EVM_LOOP_INSTANCES(FkSpurious)
SVP_EVM_LOOP_INSTANCES(FkByzantium)
SVP_EVM_LOOP_INSTANCES(FkConstantinople)

}  // namespace execution_chain
