#include "verified_proxy/engine/transactions.hpp"

#include "eth/common/eth_rlp.hpp"

namespace verified_proxy {

using results::err;
using results::ok;

EngineResult<eth::Transaction> toTransaction(const web3::TransactionObject& tx) {
  eth::Transaction t;
  const uint64_t type = tx.type ? web3::toU64(*tx.type) : 0;
  if (type > 6)
    return err(verificationError("unknown transaction type " + std::to_string(type)));
  t.txType = static_cast<eth::TxType>(type);
  t.chainId = tx.chainId ? *tx.chainId : UInt256{};
  t.nonce = web3::toU64(tx.nonce);
  t.gasPrice = tx.gasPrice;
  t.maxPriorityFeePerGas = tx.maxPriorityFeePerGas ? *tx.maxPriorityFeePerGas : UInt256{};
  t.maxFeePerGas = tx.maxFeePerGas ? *tx.maxFeePerGas : UInt256{};
  t.gasLimit = web3::toU64(tx.gas);
  t.to = tx.to;
  t.value = tx.value;
  t.payload = tx.input;
  if (tx.accessList) t.accessList = *tx.accessList;
  t.maxFeePerBlobGas = tx.maxFeePerBlobGas ? *tx.maxFeePerBlobGas : UInt256{};
  if (tx.blobVersionedHashes) t.versionedHashes.assign(tx.blobVersionedHashes->begin(), tx.blobVersionedHashes->end());
  if (tx.authorizationList) t.authorizationList = *tx.authorizationList;
  t.V = web3::toU64(tx.v);
  t.R = tx.r;
  t.S = tx.s;
  return ok(std::move(t));
}

EngineResult<std::vector<eth::Transaction>> toTransactions(std::span<const web3::TxOrHash> txs) {
  std::vector<eth::Transaction> out;
  out.reserve(txs.size());
  for (const auto& entry : txs) {
    if (entry.kind == web3::TxOrHashKind::tohHash)
      return err(verificationError("cannot construct a transaction trie using only txhashes"));
    if (!entry.tx) return err(verificationError("a transaction entry of the block is empty"));
    auto t = toTransaction(*entry.tx);
    if (!t) return err(t.error());
    if (!eth::isEncodableType(t->txType))
      return err(verificationError("transaction type " + std::to_string(static_cast<int>(t->txType)) +
                                   " has no encoding"));
    out.push_back(std::move(*t));
  }
  return ok(std::move(out));
}

bool checkTxHash(const web3::TransactionObject& txObj, const Hash32& txHash) {
  auto t = toTransaction(txObj);
  if (!t || !eth::isEncodableType(t->txType)) return false;
  auto h = eth::computeRlpHash(*t);
  return h && *h == txHash;
}

}  // namespace verified_proxy
