// Loop instances of Prague and Osaka.
#include "execution_chain/evm/loop/interpreter_loop_body.hpp"

namespace execution_chain {

SVP_EVM_LOOP_INSTANCES(FkPrague)
SVP_EVM_LOOP_INSTANCES(FkOsaka)

}  // namespace execution_chain
