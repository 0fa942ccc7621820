#include "verified_proxy/engine/evm.hpp"

#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/blocks.hpp"

namespace verified_proxy {

namespace {

using EngineWeak = std::weak_ptr<RpcVerificationEngine>;
template <class T>
using OptFuture = orvane::Future<results::Opt<T>>;

OptFuture<execution_chain::Account> evmAccount(EngineWeak weak, eth::Header header, Address address) {
  co_await orvane::raises<orvane::CancelledError>();
  auto engine = weak.lock();
  if (!engine) co_return results::none();
  auto fetching = getAccount(engine, address, header.number, header.stateRoot);
  engine.reset();
  auto account = co_await fetching;
  if (!account) co_return results::none();
  const Account& a = account.value();
  co_return results::some(execution_chain::Account{a.nonce, a.balance, a.storageRoot, a.codeHash});
}

OptFuture<std::vector<UInt256>> evmStorage(EngineWeak weak, eth::Header header, Address address,
                                           std::vector<UInt256> slotKeys) {
  co_await orvane::raises<orvane::CancelledError>();
  if (slotKeys.empty()) co_return results::some(std::vector<UInt256>{});
  auto engine = weak.lock();
  if (!engine) co_return results::none();
  const size_t count = slotKeys.size();
  auto fetching = getStorageAt(engine, address, std::move(slotKeys), header.number, header.stateRoot);
  engine.reset();
  auto values = co_await fetching;
  if (!values) {
    SVP_DEBUG("Storage slots fetch failed", topics = "vp_evm", ("address", eth::to0xHex(address.span())),
              ("count", count), ("errType", std::string(enumName(values.error().errType))),
              ("errMsg", values.error().errMsg));
    co_return results::none();
  }
  co_return results::some(std::move(values.value()));
}

OptFuture<std::vector<uint8_t>> evmCode(EngineWeak weak, eth::Header header, Address address) {
  co_await orvane::raises<orvane::CancelledError>();
  auto engine = weak.lock();
  if (!engine) co_return results::none();
  auto fetching = getCode(engine, address, header.number, header.stateRoot);
  engine.reset();
  auto code = co_await fetching;
  if (!code) co_return results::none();
  co_return results::some(std::move(code.value()));
}

OptFuture<Hash32> evmBlockHash(EngineWeak weak, eth::Header header, uint64_t number) {
  co_await orvane::raises<orvane::CancelledError>();
  auto engine = weak.lock();
  if (!engine) co_return results::none();
  auto fetching = getBlockHash(engine, std::move(header), number);
  engine.reset();
  auto hash = co_await fetching;
  if (!hash) co_return results::none();
  co_return results::some(hash.value());
}

}  // namespace

execution_chain::AsyncEvmStateBackend toAsyncEvmStateBackend(const EngineRef& engine) {
  EngineWeak weak = engine;
  return execution_chain::async_evm_backend::init(
      [weak](const eth::Header& h, const Address& a) { return evmAccount(weak, h, a); },
      [weak](const eth::Header& h, const Address& a, const std::vector<UInt256>& slots) {
        return evmStorage(weak, h, a, slots);
      },
      [weak](const eth::Header& h, const Address& a) { return evmCode(weak, h, a); },
      [weak](const eth::Header& h, uint64_t n) { return evmBlockHash(weak, h, n); });
}

}  // namespace verified_proxy
