// Loop instances of Byzantium to Istanbul.
#include "execution_chain/evm/loop/interpreter_loop_body.hpp"

namespace execution_chain {

SVP_EVM_LOOP_INSTANCES(FkByzantium)
SVP_EVM_LOOP_INSTANCES(FkConstantinople)
SVP_EVM_LOOP_INSTANCES(FkPetersburg)
SVP_EVM_LOOP_INSTANCES(FkIstanbul)

}  // namespace execution_chain
