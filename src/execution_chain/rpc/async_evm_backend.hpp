#pragma once
// The four state look-ups the call driver asks of the engine. Each returns a
// future of an optional answer: none means "could not be obtained" and ends
// the request. The only failure a future may carry is CancelledError.

#include <functional>
#include <memory>
#include <vector>

#include "eth/common/eth_types.hpp"
#include "orvane/futures.hpp"
#include "results/results.hpp"
#include "uint256/uint256.hpp"

namespace execution_chain {

// Of an account the driver uses only nonce and balance, and whether it is
// in the state at all; storage and code are fetched separately.
struct Account {
  uint64_t nonce = 0;
  uint256::UInt256 balance;
  eth::Hash32 storageRoot;
  eth::Hash32 codeHash;
  // False when the state proves no account at the address: the run then
  // sees none (no EIP-7702 refund for it, a new-account charge to create it).
  bool exists = true;
};

struct AsyncEvmStateBackendObj {
  std::function<orvane::Future<results::Opt<Account>>(const eth::Header&, const eth::Address&)> getAccount;
  // One value per requested slot, in request order.
  std::function<orvane::Future<results::Opt<std::vector<uint256::UInt256>>>(const eth::Header&, const eth::Address&,
                                                                            const std::vector<uint256::UInt256>&)>
      getStorage;
  std::function<orvane::Future<results::Opt<std::vector<uint8_t>>>(const eth::Header&, const eth::Address&)> getCode;
  std::function<orvane::Future<results::Opt<eth::Hash32>>(const eth::Header&, uint64_t)> getBlockHash;
  // Optional, each alone: the answer of the look-up above when it is
  // already proved and held, given without a future or a wait (none: not
  // held, ask the look-up). They must give what the look-up would answer.
  std::function<results::Opt<Account>(const eth::Header&, const eth::Address&)> heldAccount;
  std::function<results::Opt<uint256::UInt256>(const eth::Header&, const eth::Address&, const uint256::UInt256&)>
      heldSlot;
  std::function<results::Opt<std::vector<uint8_t>>(const eth::Header&, const eth::Address&)> heldCode;
};
using AsyncEvmStateBackend = std::shared_ptr<AsyncEvmStateBackendObj>;

namespace async_evm_backend {
inline AsyncEvmStateBackend init(decltype(AsyncEvmStateBackendObj::getAccount) getAccount,
                                 decltype(AsyncEvmStateBackendObj::getStorage) getStorage,
                                 decltype(AsyncEvmStateBackendObj::getCode) getCode,
                                 decltype(AsyncEvmStateBackendObj::getBlockHash) getBlockHash) {
  auto b = std::make_shared<AsyncEvmStateBackendObj>();
  b->getAccount = std::move(getAccount);
  b->getStorage = std::move(getStorage);
  b->getCode = std::move(getCode);
  b->getBlockHash = std::move(getBlockHash);
  return b;
}
}  // namespace async_evm_backend

}  // namespace execution_chain
