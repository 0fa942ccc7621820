#pragma once
// JSON-RPC transactions turned into execution transactions, so that the
// engine can recompute a block's transactions root and a transaction's hash,
// and the transaction objects it answers rebuilt from verified transactions.

#include <span>
#include <vector>

#include "eth/common/eth_types.hpp"
#include "verified_proxy/engine/engine.hpp"

namespace verified_proxy {

// The execution transaction of a JSON-RPC one; its type must be one the
// chain knows (0 to 6, and deposits where `deposits` accepts them), else an
// error.
EngineResult<eth::Transaction> toTransaction(const web3::TransactionObject& tx, Deposits deposits);
// The list of a block; an entry that is only a hash, an empty entry or an
// unknown type fails the whole list.
EngineResult<std::vector<eth::Transaction>> toTransactions(std::span<const web3::TxOrHash> txs, Deposits deposits);
// Whether the transaction's fields hash to `txHash` (its own hash field
// plays no part). A transaction without an encoding never matches.
bool checkTxHash(const web3::TransactionObject& txObj, const Hash32& txHash, Deposits deposits);

// The address that signed `tx`; an error when the signature does not
// recover (or the type has no signing hash).
EngineResult<Address> recoverTxSender(const eth::Transaction& tx);

// What a transaction paid per gas in a block of base fee `baseFee`: its gas
// price, or for fee-market types the tip on top of the base fee, capped at
// the fee cap.
UInt256 effectiveGasPrice(const eth::Transaction& tx, const results::Opt<UInt256>& baseFee);

// Where a transaction stands in a verified block.
struct TxPlace {
  Hash32 blockHash;
  uint64_t blockNumber = 0;
  uint64_t blockTimestamp = 0;
  uint64_t index = 0;
  results::Opt<UInt256> baseFee;
};

// Rewrites `obj` from the verified transaction `tx` at `place`: the fields
// the transaction's encoding covers from `tx`, its hash computed, its
// sender recovered, its gas price the one it paid, and the block fields
// from `place`. Nothing the backend wrote in `obj` survives. A transaction
// whose sender does not recover is an error. A deposit's sender is the one
// it carries; it pays nothing per gas and has no nonce of its own (its
// receipt has the sender's).
EngineResult<void> bindTransaction(web3::TransactionObject& obj, const eth::Transaction& tx, const TxPlace& place);

}  // namespace verified_proxy
