#pragma once
// The state callbacks of the engine's EVM: every account, storage slot,
// code and old block hash a call reads is proved against the verified
// header of the block it runs on before the EVM sees it. A failed proof is
// "could not be proved now" to the EVM: the run ends with an error, no
// backend score changes.

#include "execution_chain/evm/async_evm_backend.hpp"
#include "verified_proxy/engine/engine.hpp"

namespace verified_proxy {

// The callbacks hold the engine weakly, so the engine may own the EVM that
// holds them; once the engine is gone every callback answers none.
execution_chain::AsyncEvmStateBackend toAsyncEvmStateBackend(const EngineRef& engine);

}  // namespace verified_proxy
