// Loop instances of Frontier to Spurious Dragon.
#include "execution_chain/evm/loop/interpreter_loop_body.hpp"

namespace execution_chain {

SVP_EVM_LOOP_INSTANCES(FkFrontier)
SVP_EVM_LOOP_INSTANCES(FkHomestead)
SVP_EVM_LOOP_INSTANCES(FkTangerine)
SVP_EVM_LOOP_INSTANCES(FkSpurious)

}  // namespace execution_chain
