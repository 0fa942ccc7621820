#pragma once
// Typed Ethereum JSON-RPC client calls: each writes its arguments as
// compact EthJson texts, sends the method through the JSON-RPC library's
// `call` with positional parameters and decodes the raw result leniently
// (unknown and null members skipped, nothing required, trailing commas,
// comments, leading fractions and "+" signs accepted). A result that does
// not decode fails with ResultDecodeError, whose message is the reader's
// text for an input named "result".
//
// Every call raises: CancelledError, JsonRpcError (the errors of `call`,
// or ResultDecodeError).

#include <string>
#include <vector>

#include "json_rpc/client.hpp"
#include "orvane/futures.hpp"
#include "serialization/errors.hpp"
#include "web3/conversions.hpp"
#include "web3/eth_api_types.hpp"

namespace web3 {

using json_rpc::JsonString;
using json_rpc::RpcClientRef;

// Receipts of a block: absent for null; a null entry holds no receipt.
using ReceiptListOpt = Opt<std::vector<ReceiptObjectRef>>;

// The EthJson text of one parameter.
template <class T>
JsonString paramText(const T& value) {
  return JsonString{encodeEth(value)};
}

// Decodes a raw result into T. Raises: ResultDecodeError.
template <class T>
T decodeResult(const JsonString& raw) {
  try {
    return decodeEth<T>(raw.text);
  } catch (const serialization::SerializationError& e) {
    throw json_rpc::ResultDecodeError(e.formatMsg("result"), raw, std::current_exception());
  }
}
// A null entry is a receipt the server lacks, kept as an empty reference.
template <>
ReceiptListOpt decodeResult<ReceiptListOpt>(const JsonString& raw);

// The completion step of a call: waits for `pending` and decodes its
// result. Raises what `pending` raises, and ResultDecodeError.
template <class T>
orvane::Future<T> completeCall(orvane::Future<JsonString> pending);

orvane::Future<UInt256> eth_chainId(RpcClientRef client);
orvane::Future<BlockObjectRef> eth_getBlockByHash(RpcClientRef client, Hash32 data, bool fullTransactions);
orvane::Future<BlockObjectRef> eth_getBlockByNumber(RpcClientRef client, RtBlockIdentifier blockId,
                                                    bool fullTransactions);
orvane::Future<ProofResponse> eth_getProof(RpcClientRef client, Address address, std::vector<Bytes32> slots,
                                           RtBlockIdentifier blockId);
orvane::Future<AccessListResult> eth_createAccessList(RpcClientRef client, TransactionArgs args,
                                                      RtBlockIdentifier blockId);
orvane::Future<Bytes> eth_getCode(RpcClientRef client, Address data, RtBlockIdentifier blockId);
orvane::Future<TransactionObjectRef> eth_getTransactionByHash(RpcClientRef client, Hash32 data);
orvane::Future<ReceiptObjectRef> eth_getTransactionReceipt(RpcClientRef client, Hash32 data);
orvane::Future<ReceiptListOpt> eth_getBlockReceipts(RpcClientRef client, RtBlockIdentifier blockId);
orvane::Future<std::vector<LogObject>> eth_getLogs(RpcClientRef client, FilterOptions filterOptions);
orvane::Future<Hash32> eth_sendRawTransaction(RpcClientRef client, Bytes data);

}  // namespace web3
