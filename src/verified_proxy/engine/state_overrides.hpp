#pragma once
// A call's state as its caller changed it for one request: the state
// callbacks of the EVM, with the accounts, code and storage slots of a
// state override set answered from the set itself. What the set does not
// name is looked up (and proved) by the wrapped callbacks as before; what it
// names needs no proof, since the caller chose it.

#include <memory>

#include "execution_chain/rpc/async_evm_backend.hpp"
#include "web3/eth_api_types.hpp"

namespace verified_proxy {

using StateOverridesRef = std::shared_ptr<const web3::StateOverrideSet>;

// `inner` with `overrides` laid over it; `inner` itself when the set is
// empty. An account the set names exists; its balance and nonce are the
// set's where given. Its code is the set's "code" where given. A slot
// reads from "state" (0 where not named there) or from "stateDiff" (the
// proved value where not named there). An account is proved only where the
// set leaves one of its fields to the chain.
execution_chain::AsyncEvmStateBackend withStateOverrides(execution_chain::AsyncEvmStateBackend inner,
                                                         StateOverridesRef overrides);

}  // namespace verified_proxy
