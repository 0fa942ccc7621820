#pragma once
// An execution backend that serves nothing but its chain id (mainnet's,
// as every server the proxy keeps answers it, and as the proxy tests a
// server out of reach): every other call answers (BackendFetchError, "not
// served by this backend"). Test doubles derive from it and override the
// calls they serve.

#include "orvane/futures.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy::doubles {

template <class T>
EngineFuture<T> notServed() {
  auto f = orvane::newFuture<EngineResult<T>>();
  orvane::complete(
      f, EngineResult<T>(results::err(engineError(EngineError::BackendFetchError, "not served by this backend"))));
  return f;
}

struct UnservedBackend : ExecutionApiBackend {
  EngineFuture<UInt256> eth_chainId() override {
    auto f = orvane::newFuture<EngineResult<UInt256>>();
    orvane::complete(f, EngineResult<UInt256>(results::ok(UInt256(1))));
    return f;
  }
  EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32, bool) override { return notServed<BlockObjectRef>(); }
  EngineFuture<BlockObjectRef> eth_getBlockByNumber(RtBlockIdentifier, bool) override {
    return notServed<BlockObjectRef>();
  }
  EngineFuture<BlockObjectRef> eth_getUncleByBlockHashAndIndex(Hash32, Quantity) override {
    return notServed<BlockObjectRef>();
  }
  EngineFuture<ProofResponse> eth_getProof(Address, std::vector<Bytes32>, RtBlockIdentifier) override {
    return notServed<ProofResponse>();
  }
  EngineFuture<AccessListResult> eth_createAccessList(TransactionArgs, RtBlockIdentifier) override {
    return notServed<AccessListResult>();
  }
  EngineFuture<Bytes> eth_getCode(Address, RtBlockIdentifier) override { return notServed<Bytes>(); }
  EngineFuture<ReceiptList> eth_getBlockReceipts(RtBlockIdentifier) override { return notServed<ReceiptList>(); }
  EngineFuture<ReceiptObjectRef> eth_getTransactionReceipt(Hash32) override { return notServed<ReceiptObjectRef>(); }
  EngineFuture<TransactionObjectRef> eth_getTransactionByHash(Hash32) override {
    return notServed<TransactionObjectRef>();
  }
  EngineFuture<std::vector<LogObject>> eth_getLogs(FilterOptions) override {
    return notServed<std::vector<LogObject>>();
  }
  EngineFuture<FeeHistoryResult> eth_feeHistory(Quantity, RtBlockIdentifier, std::vector<double>) override {
    return notServed<FeeHistoryResult>();
  }
  EngineFuture<Hash32> eth_sendRawTransaction(Bytes) override { return notServed<Hash32>(); }
};

}  // namespace verified_proxy::doubles
