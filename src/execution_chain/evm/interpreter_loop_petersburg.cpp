// Loop instances of Petersburg to Berlin.
#include "execution_chain/evm/interpreter_loop_body.hpp"

namespace execution_chain {

SVP_EVM_LOOP_INSTANCES(FkPetersburg)
SVP_EVM_LOOP_INSTANCES(FkIstanbul)
SVP_EVM_LOOP_INSTANCES(FkBerlin)

}  // namespace execution_chain
