// Loop instances of Frontier to Tangerine Whistle.
#include "execution_chain/evm/interpreter_loop_body.hpp"

namespace execution_chain {

SVP_EVM_LOOP_INSTANCES(FkFrontier)
SVP_EVM_LOOP_INSTANCES(FkHomestead)
SVP_EVM_LOOP_INSTANCES(FkTangerine)

}  // namespace execution_chain
