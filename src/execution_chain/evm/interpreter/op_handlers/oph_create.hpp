#pragma once
// CREATE and CREATE2. A handler charges the gas, checks the limits and
// prepares the init code and the new address; `execSubCreate` bumps the
// sender's nonce, checks for a collision, splits the gas and installs the
// creation frame and its continuation.

#include <optional>

#include "execution_chain/evm/types/types.hpp"

namespace execution_chain::oph_create {

EvmResultVoid createOp(Computation& c);
EvmResultVoid create2Op(Computation& c);

EvmResultVoid execSubCreate(Computation& caller, MessageRef msg, std::optional<Hash32> initCodeHash,
                            CodeBytesRef initCode);

// The CREATE2 address of `sender`, `salt` and the init code's hash.
Address create2Address(const Address& sender, const UInt256& salt, const Hash32& initCodeHash);

}  // namespace execution_chain::oph_create
