#pragma once
// A verified API of canned values and errors for the frontend tests: it
// answers a few methods and records the arguments it was called with.

#include <memory>
#include <string>

#include "verified_proxy/engine/types.hpp"

namespace verified_proxy::stub {

struct Calls {
  int balance = 0;
  Address balanceAddress;
  RtBlockIdentifier balanceBlock;
  bool lastOptimistic = false;
  web3::StateOverrideSet lastOverrides;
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

template <class T>
EngineFuture<T> unserved() {
  return ready<T>(results::err(ErrorTuple{EngineError::FrontendError, "not served by the stub", -1}));
}

// Every method answers "not served by the stub"; a double overrides the
// ones it serves.
struct Unserved : ExecutionApiFrontend {
  EngineFuture<UInt256> eth_chainId() override { return unserved<UInt256>(); }
  EngineFuture<uint64_t> eth_blockNumber() override { return unserved<uint64_t>(); }
  EngineFuture<SyncingStatus> eth_syncing() override { return unserved<SyncingStatus>(); }
  EngineFuture<UInt256> eth_getBalance(Address, RtBlockIdentifier) override { return unserved<UInt256>(); }
  EngineFuture<Bytes32> eth_getStorageAt(Address, UInt256, RtBlockIdentifier) override { return unserved<Bytes32>(); }
  EngineFuture<Quantity> eth_getTransactionCount(Address, RtBlockIdentifier) override { return unserved<Quantity>(); }
  EngineFuture<Bytes> eth_getCode(Address, RtBlockIdentifier) override { return unserved<Bytes>(); }
  EngineFuture<ProvedProofResponse> eth_getProof(Address, std::vector<web3::StorageKey>, RtBlockIdentifier) override {
    return unserved<ProvedProofResponse>();
  }
  EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32, bool) override { return unserved<BlockObjectRef>(); }
  EngineFuture<BlockObjectRef> eth_getBlockByNumber(RtBlockIdentifier, bool) override {
    return unserved<BlockObjectRef>();
  }
  EngineFuture<CountOrNull> eth_getUncleCountByBlockHash(Hash32) override { return unserved<CountOrNull>(); }
  EngineFuture<CountOrNull> eth_getUncleCountByBlockNumber(RtBlockIdentifier) override {
    return unserved<CountOrNull>();
  }
  EngineFuture<CountOrNull> eth_getBlockTransactionCountByHash(Hash32) override { return unserved<CountOrNull>(); }
  EngineFuture<CountOrNull> eth_getBlockTransactionCountByNumber(RtBlockIdentifier) override {
    return unserved<CountOrNull>();
  }
  EngineFuture<TransactionObjectRef> eth_getTransactionByBlockHashAndIndex(Hash32, Quantity) override {
    return unserved<TransactionObjectRef>();
  }
  EngineFuture<TransactionObjectRef> eth_getTransactionByBlockNumberAndIndex(RtBlockIdentifier, Quantity) override {
    return unserved<TransactionObjectRef>();
  }
  EngineFuture<TransactionObjectRef> eth_getTransactionByHash(Hash32) override {
    return unserved<TransactionObjectRef>();
  }
  EngineFuture<Bytes> eth_call(TransactionArgs, RtBlockIdentifier, web3::StateOverrideSet, bool) override {
    return unserved<Bytes>();
  }
  EngineFuture<AccessListResult> eth_createAccessList(TransactionArgs, RtBlockIdentifier, web3::StateOverrideSet,
                                                      bool) override {
    return unserved<AccessListResult>();
  }
  EngineFuture<Quantity> eth_estimateGas(TransactionArgs, RtBlockIdentifier, web3::StateOverrideSet, bool) override {
    return unserved<Quantity>();
  }
  EngineFuture<ReceiptList> eth_getBlockReceipts(RtBlockIdentifier) override { return unserved<ReceiptList>(); }
  EngineFuture<ReceiptObjectRef> eth_getTransactionReceipt(Hash32) override { return unserved<ReceiptObjectRef>(); }
  EngineFuture<std::vector<LogObject>> eth_getLogs(FilterOptions) override {
    return unserved<std::vector<LogObject>>();
  }
  EngineFuture<std::string> eth_newFilter(FilterOptions) override { return unserved<std::string>(); }
  EngineFuture<bool> eth_uninstallFilter(std::string) override { return unserved<bool>(); }
  EngineFuture<std::vector<LogObject>> eth_getFilterLogs(std::string) override {
    return unserved<std::vector<LogObject>>();
  }
  EngineFuture<std::vector<LogObject>> eth_getFilterChanges(std::string) override {
    return unserved<std::vector<LogObject>>();
  }
  EngineFuture<UInt256> eth_blobBaseFee() override { return unserved<UInt256>(); }
  EngineFuture<Quantity> eth_gasPrice() override { return unserved<Quantity>(); }
  EngineFuture<Quantity> eth_maxPriorityFeePerGas() override { return unserved<Quantity>(); }
  EngineFuture<FeeHistoryResult> eth_feeHistory(Quantity, RtBlockIdentifier, std::vector<double>) override {
    return unserved<FeeHistoryResult>();
  }
  EngineFuture<Hash32> eth_sendRawTransaction(Bytes) override { return unserved<Hash32>(); }
};

struct Api : Unserved {
  std::shared_ptr<Calls> calls;
  explicit Api(std::shared_ptr<Calls> calls) : calls(std::move(calls)) {}

  EngineFuture<UInt256> eth_chainId() override { return ready<UInt256>(results::ok(UInt256(1))); }
  EngineFuture<uint64_t> eth_blockNumber() override { return ready<uint64_t>(results::ok(uint64_t{0x10})); }
  EngineFuture<SyncingStatus> eth_syncing() override { return ready<SyncingStatus>(results::ok(SyncingStatus{})); }
  EngineFuture<UInt256> eth_getBalance(Address address, RtBlockIdentifier block) override {
    ++calls->balance;
    calls->balanceAddress = address;
    calls->balanceBlock = block;
    return ready<UInt256>(results::ok(UInt256(1000)));
  }
  EngineFuture<Bytes> eth_getCode(Address, RtBlockIdentifier) override { return ready<Bytes>(results::ok(Bytes{})); }
  EngineFuture<BlockObjectRef> eth_getBlockByNumber(RtBlockIdentifier, bool) override {
    auto b = std::make_shared<web3::BlockObject>();
    b->number = Quantity{16};
    b->hash = filled32(0x11);
    b->parentHash = filled32(0x22);
    b->gasLimit = Quantity{30000000};
    b->timestamp = Quantity{1700000000};
    b->baseFeePerGas = results::ok(UInt256(7));
    return ready<BlockObjectRef>(results::ok(std::move(b)));
  }
  EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32, bool) override {
    return ready<BlockObjectRef>(results::ok(BlockObjectRef{}));
  }
  EngineFuture<std::vector<LogObject>> eth_getLogs(FilterOptions) override {
    LogObject l;
    l.address.data.fill(0xaa);
    l.blockNumber = results::ok(Quantity{16});
    l.blockHash = results::ok(filled32(0x11));
    l.transactionHash = results::ok(filled32(0x99));
    l.transactionIndex = results::ok(Quantity{0});
    l.logIndex = results::ok(Quantity{0});
    l.data = {1};
    return ready<std::vector<LogObject>>(results::ok(std::vector<LogObject>{l}));
  }
  EngineFuture<std::vector<LogObject>> eth_getFilterLogs(std::string) override {
    return ready<std::vector<LogObject>>(
        results::err(ErrorTuple{EngineError::FrontendError, "Filter doesn't exist", -1}));
  }
  EngineFuture<Bytes> eth_call(TransactionArgs, RtBlockIdentifier blockTag, web3::StateOverrideSet overrides,
                               bool optimistic) override {
    ++calls->calls;
    calls->lastCallBlock = blockTag;
    calls->lastOverrides = std::move(overrides);
    calls->lastOptimistic = optimistic;
    return ready<Bytes>(results::ok(Bytes{0xde, 0xad}));
  }
  EngineFuture<Hash32> eth_sendRawTransaction(Bytes) override { return ready<Hash32>(results::ok(filled32(0xab))); }
  // GCC 12 sees the empty list inside the absent value as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  EngineFuture<ReceiptList> eth_getBlockReceipts(RtBlockIdentifier) override {
    EngineResult<ReceiptList> none = results::ok(results::none());
    return ready<ReceiptList>(std::move(none));
  }
#pragma GCC diagnostic pop
  EngineFuture<bool> eth_uninstallFilter(std::string) override { return ready<bool>(results::ok(false)); }
  EngineFuture<TransactionObjectRef> eth_getTransactionByHash(Hash32) override {
    return ready<TransactionObjectRef>(
        results::err(ErrorTuple{EngineError::BackendFetchError, "backend unreachable", 2}));
  }
  // Errors that carry the error object to answer with.
  EngineFuture<Quantity> eth_estimateGas(TransactionArgs, RtBlockIdentifier, web3::StateOverrideSet, bool) override {
    ErrorTuple e{EngineError::FrontendError, "execution reverted: no"};
    e.rpcError = results::some(RpcErrorObject{3, "execution reverted: no", R"("0x08c379a0")"});
    return ready<Quantity>(results::err(std::move(e)));
  }
  EngineFuture<ReceiptObjectRef> eth_getTransactionReceipt(Hash32) override {
    ErrorTuple e{EngineError::BackendDecodingError, "(the server's object as text)", 1};
    e.rpcError = results::some(RpcErrorObject{-32005, "limit exceeded", ""});
    return ready<ReceiptObjectRef>(results::err(std::move(e)));
  }
  EngineFuture<CountOrNull> eth_getBlockTransactionCountByHash(Hash32) override {
    ErrorTuple e{EngineError::BackendDecodingError, "(the server's object as text)", 1};
    e.rpcError = results::some(RpcErrorObject{-32602, "invalid params", R"({"limit":[1,2]})"});
    return ready<CountOrNull>(results::err(std::move(e)));
  }
};

inline ExecutionApiFrontendRef api(std::shared_ptr<Calls> calls) { return std::make_shared<Api>(std::move(calls)); }

}  // namespace verified_proxy::stub
