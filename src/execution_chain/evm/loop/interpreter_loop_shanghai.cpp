// Loop instances of Shanghai and Cancun.
#include "execution_chain/evm/loop/interpreter_loop_body.hpp"

namespace execution_chain {

SVP_EVM_LOOP_INSTANCES(FkShanghai)
SVP_EVM_LOOP_INSTANCES(FkCancun)

}  // namespace execution_chain
