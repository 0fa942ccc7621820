#include "verified_proxy/op/op_evm.hpp"

#include "execution_chain/common/common.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/interpreter_loop.hpp"
#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/blocks.hpp"

namespace verified_proxy {

using execution_chain::AsyncEvm;

execution_chain::AsyncEvmStateBackend opProvedState(EngineRef engine) {
  return execution_chain::async_evm_backend::init(
      [engine](const eth::Header& h, const eth::Address& a) -> orvane::Future<results::Opt<execution_chain::Account>> {
        auto f = getAccount(engine, a, h.number, h.stateRoot);
        auto r = co_await f;
        if (!r) co_return results::none();
        const Account& acc = r.value();
        co_return results::some(execution_chain::Account{acc.nonce, acc.balance, acc.storageRoot, acc.codeHash});
      },
      [engine](const eth::Header& h, const eth::Address& a,
               const std::vector<UInt256>& slots) -> orvane::Future<results::Opt<std::vector<UInt256>>> {
        auto f = getStorageAt(engine, a, slots, h.number, h.stateRoot);
        auto r = co_await f;
        if (!r) co_return results::none();
        co_return results::some(std::move(r.value()));
      },
      [engine](const eth::Header& h, const eth::Address& a) -> orvane::Future<results::Opt<std::vector<uint8_t>>> {
        auto f = getCode(engine, a, h.number, h.stateRoot);
        auto r = co_await f;
        if (!r) co_return results::none();
        co_return results::some(std::move(r.value()));
      },
      [engine](const eth::Header& h, uint64_t n) -> orvane::Future<results::Opt<Hash32>> {
        auto f = getBlockHash(engine, h, n);
        auto r = co_await f;
        if (!r) co_return results::none();
        co_return results::some(r.value());
      });
}

results::Result<AsyncEvm, std::string> newOpL1Evm(EngineRef engine, const UInt256& l1ChainId) {
  return execution_chain::async_evm::init(opProvedState(std::move(engine)), l1ChainId);
}

results::Result<AsyncEvm, std::string> newOpL2Evm(execution_chain::AsyncEvmStateBackend backend,
                                                  const OpChainParams& params) {
  auto config = opL2ChainConfig(params);
  if (!config) return results::err(config.error());
  auto com = execution_chain::newCommonRef(execution_chain::newCoreDbRef(), std::move(config.value()));
  if (!com) return results::err(com.error());
  static const bool loopsInstalled = (execution_chain::registerLoopInstances(), true);
  (void)loopsInstalled;
  auto evm = std::make_shared<execution_chain::AsyncEvmObj>();
  evm->com = std::move(com.value());
  evm->backend = std::move(backend);
  return results::ok(std::move(evm));
}

}  // namespace verified_proxy
