#pragma once
// A verified API of canned values and errors for the frontend tests: it
// answers a few methods and records the arguments it was called with.

#include <string>

#include "verified_proxy/engine/types.hpp"

namespace verified_proxy::stub {

struct Calls {
  int balance = 0;
  Address balanceAddress;
  RtBlockIdentifier balanceBlock;
  bool lastOptimistic = false;
  RtBlockIdentifier lastCallBlock;
  int calls = 0;
};

inline Hash32 filled32(uint8_t b) {
  Hash32 h;
  h.data.fill(b);
  return h;
}

template <class T>
EngineFuture<T> ready(EngineResult<T> r) {
  auto f = orvane::newFuture<EngineResult<T>>();
  orvane::complete(f, std::move(r));
  return f;
}

inline ExecutionApiFrontend api(std::shared_ptr<Calls> calls) {
  ExecutionApiFrontend a;
  a.eth_chainId = [] { return ready<UInt256>(results::ok(UInt256(1))); };
  a.eth_blockNumber = [] { return ready<uint64_t>(results::ok(uint64_t{0x10})); };
  a.eth_syncing = [] { return ready<SyncingStatus>(results::ok(SyncingStatus{})); };
  a.eth_getBalance = [calls](Address address, RtBlockIdentifier block) {
    ++calls->balance;
    calls->balanceAddress = address;
    calls->balanceBlock = block;
    return ready<UInt256>(results::ok(UInt256(1000)));
  };
  a.eth_getCode = [](Address, RtBlockIdentifier) { return ready<Bytes>(results::ok(Bytes{})); };
  a.eth_getBlockByNumber = [](RtBlockIdentifier, bool) {
    auto b = std::make_shared<web3::BlockObject>();
    b->number = Quantity{16};
    b->hash = filled32(0x11);
    b->parentHash = filled32(0x22);
    b->gasLimit = Quantity{30000000};
    b->timestamp = Quantity{1700000000};
    b->baseFeePerGas = results::ok(UInt256(7));
    return ready<BlockObjectRef>(results::ok(std::move(b)));
  };
  a.eth_getBlockByHash = [](Hash32, bool) { return ready<BlockObjectRef>(results::ok(BlockObjectRef{})); };
  a.eth_getLogs = [](FilterOptions) {
    LogObject l;
    l.address.data.fill(0xaa);
    l.blockNumber = results::ok(Quantity{16});
    l.blockHash = results::ok(filled32(0x11));
    l.transactionHash = results::ok(filled32(0x99));
    l.transactionIndex = results::ok(Quantity{0});
    l.logIndex = results::ok(Quantity{0});
    l.data = {1};
    return ready<std::vector<LogObject>>(results::ok(std::vector<LogObject>{l}));
  };
  a.eth_getFilterLogs = [](std::string) {
    return ready<std::vector<LogObject>>(
        results::err(ErrorTuple{EngineError::FrontendError, "Filter doesn't exist", -1}));
  };
  a.eth_call = [calls](TransactionArgs, RtBlockIdentifier blockTag, bool optimistic) {
    ++calls->calls;
    calls->lastCallBlock = blockTag;
    calls->lastOptimistic = optimistic;
    return ready<Bytes>(results::ok(Bytes{0xde, 0xad}));
  };
  a.eth_sendRawTransaction = [](Bytes) { return ready<Hash32>(results::ok(filled32(0xab))); };
  // GCC 12 sees the empty list inside the absent value as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  a.eth_getBlockReceipts = [](RtBlockIdentifier) {
    EngineResult<ReceiptList> none = results::ok(results::none());
    return ready<ReceiptList>(std::move(none));
  };
#pragma GCC diagnostic pop
  a.eth_uninstallFilter = [](std::string) { return ready<bool>(results::ok(false)); };
  a.eth_getTransactionByHash = [](Hash32) {
    return ready<TransactionObjectRef>(
        results::err(ErrorTuple{EngineError::BackendFetchError, "backend unreachable", 2}));
  };
  // Errors that carry the error object to answer with.
  a.eth_estimateGas = [](TransactionArgs, RtBlockIdentifier, bool) {
    ErrorTuple e{EngineError::FrontendError, "execution reverted: no"};
    e.rpcError = results::some(RpcErrorObject{3, "execution reverted: no", R"("0x08c379a0")"});
    return ready<Quantity>(results::err(std::move(e)));
  };
  a.eth_getTransactionReceipt = [](Hash32) {
    ErrorTuple e{EngineError::BackendDecodingError, "(the server's object as text)", 1};
    e.rpcError = results::some(RpcErrorObject{-32005, "limit exceeded", ""});
    return ready<ReceiptObjectRef>(results::err(std::move(e)));
  };
  a.eth_getBlockTransactionCountByHash = [](Hash32) {
    ErrorTuple e{EngineError::BackendDecodingError, "(the server's object as text)", 1};
    e.rpcError = results::some(RpcErrorObject{-32602, "invalid params", R"({"limit":[1,2]})"});
    return ready<Quantity>(results::err(std::move(e)));
  };
  return a;
}

}  // namespace verified_proxy::stub
