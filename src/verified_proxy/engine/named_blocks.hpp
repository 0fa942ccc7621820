#pragma once
// The block a server names: a transaction and its receipt read by hash are
// answered from the verified canonical block that holds them, the server's
// answer only naming where to look (a block hash and a number, neither
// trusted). One proof of that block serves both reads, with its receipts
// or without; a read whose server named a wrong block is asked once more.

#include "verified_proxy/engine/receipts.hpp"

namespace verified_proxy {

// The transaction object of `claimed` (a backend's answer whose fields hash
// to its own hash) taken from the verified canonical block that holds it;
// none while that block is not verified yet or the backend names none
// (pending). `idx` is the backend that answered.
EngineFuture<TransactionObjectRef> getVerifiedTransaction(EngineRef engine, TransactionObjectRef claimed, int64_t idx);

// The transaction of hash `txHash`: from a kept block on the light client's
// chain, else as a server answers it (checked to hash to `txHash`), taken
// from its verified block (getVerifiedTransaction); none when no server
// knows it, or its block is not verified yet.
EngineFuture<TransactionObjectRef> getTransactionByHash(EngineRef engine, Hash32 txHash);

// The receipt of a transaction: the receipt at the position of the
// transaction in the verified canonical block that holds it. The backend's
// receipt only names the block to look in; none when the backend knows no
// such transaction or its block is not verified yet.
EngineFuture<ReceiptObjectRef> getTransactionReceipt(EngineRef engine, Hash32 txHash);

}  // namespace verified_proxy
