#pragma once
// The EVMs of an OP-stack network. The L1 EVM reads the chain's contracts
// over state the L1 engine proves against its verified headers. The L2 EVM
// runs calls on L2 blocks under the L1 network's fork schedule at the L2
// block's timestamp, with the L2 chain id.

#include "execution_chain/evm/async_evm.hpp"
#include "verified_proxy/engine/engine.hpp"
#include "verified_proxy/op/op_chain_params.hpp"

namespace verified_proxy {

// The four state look-ups of the call driver answered by the engine's
// proved account, storage, code and block-hash look-ups; a failed look-up
// is none.
execution_chain::AsyncEvmStateBackend opProvedState(EngineRef engine);

// An EVM over `engine`'s proved state under the configuration of the L1
// network with chain id `l1ChainId`.
results::Result<execution_chain::AsyncEvm, std::string> newOpL1Evm(EngineRef engine, const UInt256& l1ChainId);

// An EVM under the L2 chain configuration of `params` (see opL2ChainConfig).
results::Result<execution_chain::AsyncEvm, std::string> newOpL2Evm(execution_chain::AsyncEvmStateBackend backend,
                                                                   const OpChainParams& params);

}  // namespace verified_proxy
