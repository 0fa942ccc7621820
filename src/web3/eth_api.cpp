/*
 * Turns typed Ethereum calls into JSON-RPC requests and their raw answers back into typed values.
 * A wrapper fixes the method name, the argument order and the result type; send encodes the
 * arguments and starts the call, and completeCall awaits the answer and decodes it. The result
 * type alone selects the decoder, so two wrappers can send the same method and keep different
 * parts of its answer.
 */
#include "web3/eth_api.hpp"

#include "json_serialization/json.hpp"

namespace web3 {

// A coroutine that owns `pending` by value, so the future lives in its frame across the wait. If
// `pending` fails, the exception leaves at the co_await and nothing is decoded.
template <class T>
orvane::Future<T> completeCall(orvane::Future<JsonString> pending) {
  JsonString raw = co_await orvane::take(pending);
  co_return decodeResult<T>(std::move(raw));
}

namespace {

// Deliberately not a coroutine: `params` refer to the wrappers' own arguments, which are gone once
// the wrapper returns, so they must be turned into text before the first suspension.
template <class T, class... P>
orvane::Future<T> send(json_rpc::CallRepeat repeat, RpcClientRef client, std::string method, const P&... params) {
  // The comma fold appends left to right, so the positional order is the argument order; with no
  // arguments, as for eth_chainId, the list stays empty.
  json_rpc::RequestParamsTx tx;
  (tx.positional.push_back(paramText(params)), ...);
  return completeCall<T>(json_rpc::call(std::move(client), std::move(method), std::move(tx), 0, repeat));
}

// A read, which may reach the server twice.
template <class T, class... P>
orvane::Future<T> read(RpcClientRef client, std::string method, const P&... params) {
  return send<T>(json_rpc::CallRepeat::mayRepeat, std::move(client), std::move(method), params...);
}

}  // namespace

orvane::Future<UInt256> eth_chainId(RpcClientRef client) { return read<UInt256>(std::move(client), "eth_chainId"); }
orvane::Future<BlockObjectRef> eth_getBlockByHash(RpcClientRef client, Hash32 data, bool fullTransactions) {
  return read<BlockObjectRef>(std::move(client), "eth_getBlockByHash", data, fullTransactions);
}
orvane::Future<BlockObjectRef> eth_getBlockByNumber(RpcClientRef client, RtBlockIdentifier blockId,
                                                    bool fullTransactions) {
  return read<BlockObjectRef>(std::move(client), "eth_getBlockByNumber", blockId, fullTransactions);
}
// Full transactions are fixed to true, since false would ask the server for hashes alone.
orvane::Future<BlockTransactionsRef> blockTransactionsByHash(RpcClientRef client, Hash32 data) {
  return read<BlockTransactionsRef>(std::move(client), "eth_getBlockByHash", data, true);
}
orvane::Future<BlockTransactionsRef> blockTransactionsByNumber(RpcClientRef client, RtBlockIdentifier blockId) {
  return read<BlockTransactionsRef>(std::move(client), "eth_getBlockByNumber", blockId, true);
}
orvane::Future<BlockObjectRef> eth_getUncleByBlockHashAndIndex(RpcClientRef client, Hash32 blockHash, Quantity index) {
  return read<BlockObjectRef>(std::move(client), "eth_getUncleByBlockHashAndIndex", blockHash, index);
}
// `slots` is a single argument and so fills one position, however many keys it holds.
orvane::Future<ProofResponse> eth_getProof(RpcClientRef client, Address address, std::vector<Bytes32> slots,
                                           RtBlockIdentifier blockId) {
  return read<ProofResponse>(std::move(client), "eth_getProof", address, slots, blockId);
}
orvane::Future<AccessListResult> eth_createAccessList(RpcClientRef client, TransactionArgs args,
                                                      RtBlockIdentifier blockId) {
  return read<AccessListResult>(std::move(client), "eth_createAccessList", args, blockId);
}
orvane::Future<Bytes> eth_getCode(RpcClientRef client, Address data, RtBlockIdentifier blockId) {
  return read<Bytes>(std::move(client), "eth_getCode", data, blockId);
}
orvane::Future<TransactionObjectRef> eth_getTransactionByHash(RpcClientRef client, Hash32 data) {
  return read<TransactionObjectRef>(std::move(client), "eth_getTransactionByHash", data);
}
orvane::Future<ReceiptObjectRef> eth_getTransactionReceipt(RpcClientRef client, Hash32 data) {
  return read<ReceiptObjectRef>(std::move(client), "eth_getTransactionReceipt", data);
}
orvane::Future<ReceiptListOpt> eth_getBlockReceipts(RpcClientRef client, RtBlockIdentifier blockId) {
  return read<ReceiptListOpt>(std::move(client), "eth_getBlockReceipts", blockId);
}
orvane::Future<ReceiptContentsOpt> blockReceiptContents(RpcClientRef client, RtBlockIdentifier blockId) {
  return read<ReceiptContentsOpt>(std::move(client), "eth_getBlockReceipts", blockId);
}
orvane::Future<std::vector<LogObject>> eth_getLogs(RpcClientRef client, FilterOptions filterOptions) {
  return read<std::vector<LogObject>>(std::move(client), "eth_getLogs", filterOptions);
}
// Calls send directly because read would mark the submission as repeatable.
orvane::Future<Hash32> eth_sendRawTransaction(RpcClientRef client, Bytes data) {
  return send<Hash32>(json_rpc::CallRepeat::once, std::move(client), "eth_sendRawTransaction", data);
}

// The template's body is not in the header, so callers in other translation units link against
// these instantiations; a further result type used there needs its own line.
template orvane::Future<FeeHistoryResult> completeCall<FeeHistoryResult>(orvane::Future<JsonString>);
template orvane::Future<UInt256> completeCall<UInt256>(orvane::Future<JsonString>);
template orvane::Future<ProofResponse> completeCall<ProofResponse>(orvane::Future<JsonString>);

}  // namespace web3
