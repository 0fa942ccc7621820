/*
 * Builds an EVM from a preset's chain configuration, a fresh core database and a state backend,
 * then puts it into an L2 engine. The engine's current EVM is replaced only once the new one
 * exists, so an error leaves the engine as it was.
 */
#include "verified_proxy/op/op_evm.hpp"

#include "execution_chain/common/common.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "results/try.hpp"
#include "verified_proxy/engine/evm.hpp"

namespace verified_proxy {

using execution_chain::AsyncEvm;

results::Result<AsyncEvm, OpChainError> newOpL2Evm(execution_chain::AsyncEvmStateBackend backend,
                                                   const OpChainParams& params) {
  auto config = opL2ChainConfig(params);
  SVP_TRY(config);
  auto com = execution_chain::newCommonRef(execution_chain::newCoreDbRef(), std::move(config.value()));
  if (!com) return results::err(OpChainError{OpChainErrorKind::NoCommon, {}, {}, results::textOf(com.error())});
  // The static's initialiser runs the registration once per process, when the first EVM is built.
  static const bool loopsInstalled = (execution_chain::registerLoopInstances(), true);
  (void)loopsInstalled;
  auto evm = std::make_shared<execution_chain::AsyncEvmObj>();
  evm->com = std::move(com.value());
  evm->backend = std::move(backend);
  return results::ok(std::move(evm));
}

results::Result<void, OpChainError> installOpL2Evm(const EngineRef& opEngine, const OpChainParams& params) {
  auto evm = newOpL2Evm(toAsyncEvmStateBackend(opEngine), params);
  SVP_TRY(evm);
  // Must come before the assignment below, which drops the engine's reference to its old EVM.
  if (opEngine->evm) evm.value()->workers = opEngine->evm->workers;  // the engine's own, made with it
  opEngine->evm = std::move(evm.value());
  return results::ok();
}

}  // namespace verified_proxy
