#pragma once
// The EVM of an OP-stack L2 engine: calls on L2 blocks run under the L1
// network's fork schedule at the L2 block's timestamp, with the L2 chain
// id, over state the L2 engine proves.

#include "execution_chain/rpc/async_evm.hpp"
#include "verified_proxy/engine/engine.hpp"
#include "verified_proxy/op/op_chain_params.hpp"

namespace verified_proxy {

// An EVM under the L2 chain configuration of `params` (see opL2ChainConfig).
// Errors: those of opL2ChainConfig, NoCommon.
results::Result<execution_chain::AsyncEvm, OpChainError> newOpL2Evm(execution_chain::AsyncEvmStateBackend backend,
                                                                    const OpChainParams& params);

// Gives the L2 engine its EVM, over the engine's own proved state.
results::Result<void, OpChainError> installOpL2Evm(const EngineRef& opEngine, const OpChainParams& params);

}  // namespace verified_proxy
