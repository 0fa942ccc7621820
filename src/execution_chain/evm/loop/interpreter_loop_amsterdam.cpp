// Loop instances of Amsterdam and Bogota.
#include "execution_chain/evm/loop/interpreter_loop_body.hpp"

namespace execution_chain {

SVP_EVM_LOOP_INSTANCES(FkAmsterdam)
SVP_EVM_LOOP_INSTANCES(FkBogota)

}  // namespace execution_chain
