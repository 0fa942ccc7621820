#pragma once
// JSON-RPC transactions turned into execution transactions, so that the
// engine can recompute a block's transactions root and a transaction's hash.

#include <span>
#include <vector>

#include "eth/common/eth_types.hpp"
#include "verified_proxy/engine/engine.hpp"

namespace verified_proxy {

// The execution transaction of a JSON-RPC one; its type must be one the
// chain knows (0 to 6), else an error.
EngineResult<eth::Transaction> toTransaction(const web3::TransactionObject& tx);
// The list of a block; an entry that is only a hash, an empty entry or an
// unknown type fails the whole list.
EngineResult<std::vector<eth::Transaction>> toTransactions(std::span<const web3::TxOrHash> txs);
// Whether the transaction's fields hash to `txHash` (its own hash field
// plays no part). A transaction without an encoding never matches.
bool checkTxHash(const web3::TransactionObject& txObj, const Hash32& txHash);

}  // namespace verified_proxy
