// Loop instances of Berlin to Paris.
#include "execution_chain/evm/loop/interpreter_loop_body.hpp"

namespace execution_chain {

SVP_EVM_LOOP_INSTANCES(FkBerlin)
SVP_EVM_LOOP_INSTANCES(FkLondon)
SVP_EVM_LOOP_INSTANCES(FkParis)

}  // namespace execution_chain
