#pragma once
// Typed Ethereum JSON-RPC client calls: each writes its arguments as
// compact EthJson texts, sends the method through the JSON-RPC library's
// `call` with positional parameters and decodes the raw result
// (eth_api_results.hpp).
//
// Every call raises: CancelledError, JsonRpcError (the errors of `call`,
// or ResultDecodeError). Every call but eth_sendRawTransaction is a read,
// which may reach the server twice (json_rpc::CallRepeat); a transaction
// is sent once.

#include <string>
#include <vector>

#include "json_rpc/client.hpp"
#include "orvane/futures.hpp"
#include "web3/eth_api_results.hpp"

namespace web3 {

using json_rpc::RpcClientRef;

// The completion step of a call: waits for `pending` and decodes its
// result. Raises what `pending` raises, and ResultDecodeError.
template <class T>
orvane::Future<T> completeCall(orvane::Future<JsonString> pending);

orvane::Future<UInt256> eth_chainId(RpcClientRef client);
orvane::Future<BlockObjectRef> eth_getBlockByHash(RpcClientRef client, Hash32 data, bool fullTransactions);
orvane::Future<BlockObjectRef> eth_getBlockByNumber(RpcClientRef client, RtBlockIdentifier blockId,
                                                    bool fullTransactions);
// eth_getBlockByHash / eth_getBlockByNumber with full transactions, read
// for the transactions alone; null when the server has no such block.
orvane::Future<BlockTransactionsRef> blockTransactionsByHash(RpcClientRef client, Hash32 data);
orvane::Future<BlockTransactionsRef> blockTransactionsByNumber(RpcClientRef client, RtBlockIdentifier blockId);
// The uncle at `index` of the block `blockHash`: a block object of the
// uncle's header, without transactions; null when there is no such uncle.
orvane::Future<BlockObjectRef> eth_getUncleByBlockHashAndIndex(RpcClientRef client, Hash32 blockHash, Quantity index);
orvane::Future<ProofResponse> eth_getProof(RpcClientRef client, Address address, std::vector<Bytes32> slots,
                                           RtBlockIdentifier blockId);
orvane::Future<AccessListResult> eth_createAccessList(RpcClientRef client, TransactionArgs args,
                                                      RtBlockIdentifier blockId);
orvane::Future<Bytes> eth_getCode(RpcClientRef client, Address data, RtBlockIdentifier blockId);
orvane::Future<TransactionObjectRef> eth_getTransactionByHash(RpcClientRef client, Hash32 data);
orvane::Future<ReceiptObjectRef> eth_getTransactionReceipt(RpcClientRef client, Hash32 data);
orvane::Future<ReceiptListOpt> eth_getBlockReceipts(RpcClientRef client, RtBlockIdentifier blockId);
// eth_getBlockReceipts read for what the block's receipts root covers.
orvane::Future<ReceiptContentsOpt> blockReceiptContents(RpcClientRef client, RtBlockIdentifier blockId);
orvane::Future<std::vector<LogObject>> eth_getLogs(RpcClientRef client, FilterOptions filterOptions);
orvane::Future<Hash32> eth_sendRawTransaction(RpcClientRef client, Bytes data);

}  // namespace web3
