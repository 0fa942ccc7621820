#pragma once
// Halting and self-destruct handlers, hashing and logs, and the EIP-8024
// deep stack access (DUPN, SWAPN, EXCHANGE).

#include <string>

#include "execution_chain/evm/types/types.hpp"

namespace execution_chain::oph_sysops {

EvmResultVoid returnOp(Computation& c);
// Ends the frame as a revert; the error text carries a decoded reason.
EvmResultVoid revertOp(Computation& c);
EvmResultVoid selfDestructOp(Computation& c);
EvmResultVoid selfDestructEIP150Op(Computation& c);
EvmResultVoid selfDestructEIP161Op(Computation& c);
EvmResultVoid selfDestructEIP2929Op(Computation& c);
EvmResultVoid selfDestructEIP8037Op(Computation& c);
EvmResultVoid invalidOp(Computation& c);

// "execution reverted" with ": reason" when the output carries one.
std::string revertMessage(std::span<const uint8_t> output);

}  // namespace execution_chain::oph_sysops

namespace execution_chain::oph_hash {
EvmResultVoid sha3Op(Computation& c);
}  // namespace execution_chain::oph_hash

namespace execution_chain::oph_log {
EvmResultVoid log0Op(Computation& c);
EvmResultVoid log1Op(Computation& c);
EvmResultVoid log2Op(Computation& c);
EvmResultVoid log3Op(Computation& c);
EvmResultVoid log4Op(Computation& c);
}  // namespace execution_chain::oph_log

namespace execution_chain::oph_eip8024 {
EvmResultVoid dupNOp(Computation& c);
EvmResultVoid swapNOp(Computation& c);
EvmResultVoid exchangeOp(Computation& c);
}  // namespace execution_chain::oph_eip8024
