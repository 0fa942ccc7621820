// Loop instances of London to Shanghai.
#include "execution_chain/evm/interpreter_loop_body.hpp"

namespace execution_chain {

SVP_EVM_LOOP_INSTANCES(FkLondon)
SVP_EVM_LOOP_INSTANCES(FkParis)
SVP_EVM_LOOP_INSTANCES(FkShanghai)

}  // namespace execution_chain
