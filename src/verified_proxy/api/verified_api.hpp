#pragma once
// The verified Ethereum API: the ExecutionApiFrontend interface over a data
// engine and the light-client engine whose readiness gates it. Every
// operation except eth_chainId and eth_syncing first checks that the light
// client is ready; every answer comes from data checked against the light
// client's headers, apart from the forwarded methods (eth_feeHistory,
// eth_sendRawTransaction). eth_call, eth_createAccessList
// and eth_estimateGas run the engine's EVM over proved state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "verified_proxy/engine/types.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"

namespace verified_proxy {

// The filters of all clients, and of one client: one that installs its
// whole share leaves every other client theirs.
inline constexpr size_t kMaxFilters = 4096;
inline constexpr size_t kMaxFiltersPerClient = 64;
// A filter nobody polled for this long goes first when the store (or its
// client's share) is full.
inline constexpr std::chrono::seconds kFilterIdleLimit{300};

struct FilterStoreItem {
  FilterOptions filter;
  results::Opt<uint64_t> blockMarker;  // toBlock of the last successful poll
  std::chrono::steady_clock::time_point lastUsed;
  std::string client;  // the key of the client that installed it; empty: none known
};

struct FilterStore {
  std::unordered_map<std::string, FilterStoreItem> items;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Fills `out` with random bytes; returns how many it gave.
  std::function<size_t(std::span<uint8_t> out)> randomBytes;
};
using FilterStoreRef = std::shared_ptr<FilterStore>;

struct VerifiedApiState;

// The API over `engine`, ready when `syncEngine`'s light client is. The
// filter store holds the installed filters of `engine`.
class VerifiedApi : public ExecutionApiFrontend {
 public:
  VerifiedApi(EngineRef engine, LightClientEngineRef syncEngine, FilterStoreRef filters = nullptr);
  ~VerifiedApi() override;

  EngineFuture<UInt256> eth_chainId() override;
  EngineFuture<uint64_t> eth_blockNumber() override;
  EngineFuture<SyncingStatus> eth_syncing() override;
  EngineFuture<UInt256> eth_getBalance(Address address, RtBlockIdentifier quantityTag) override;
  EngineFuture<Bytes32> eth_getStorageAt(Address address, UInt256 slot, RtBlockIdentifier quantityTag) override;
  EngineFuture<Quantity> eth_getTransactionCount(Address address, RtBlockIdentifier quantityTag) override;
  EngineFuture<Bytes> eth_getCode(Address address, RtBlockIdentifier quantityTag) override;
  EngineFuture<ProvedProofResponse> eth_getProof(Address address, std::vector<Bytes32> slots,
                                                 RtBlockIdentifier quantityTag) override;
  EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32 blockHash, bool fullTransactions) override;
  EngineFuture<BlockObjectRef> eth_getBlockByNumber(RtBlockIdentifier blockTag, bool fullTransactions) override;
  EngineFuture<CountOrNull> eth_getUncleCountByBlockHash(Hash32 blockHash) override;
  EngineFuture<CountOrNull> eth_getUncleCountByBlockNumber(RtBlockIdentifier blockTag) override;
  EngineFuture<CountOrNull> eth_getBlockTransactionCountByHash(Hash32 blockHash) override;
  EngineFuture<CountOrNull> eth_getBlockTransactionCountByNumber(RtBlockIdentifier blockTag) override;
  EngineFuture<TransactionObjectRef> eth_getTransactionByBlockHashAndIndex(Hash32 blockHash, Quantity index) override;
  EngineFuture<TransactionObjectRef> eth_getTransactionByBlockNumberAndIndex(RtBlockIdentifier blockTag,
                                                                             Quantity index) override;
  EngineFuture<TransactionObjectRef> eth_getTransactionByHash(Hash32 txHash) override;
  EngineFuture<Bytes> eth_call(TransactionArgs tx, RtBlockIdentifier blockTag, bool optimisticStateFetch) override;
  EngineFuture<AccessListResult> eth_createAccessList(TransactionArgs tx, RtBlockIdentifier blockTag,
                                                      bool optimisticStateFetch) override;
  EngineFuture<Quantity> eth_estimateGas(TransactionArgs tx, RtBlockIdentifier blockTag,
                                         bool optimisticStateFetch) override;
  EngineFuture<ReceiptList> eth_getBlockReceipts(RtBlockIdentifier blockTag) override;
  EngineFuture<ReceiptObjectRef> eth_getTransactionReceipt(Hash32 txHash) override;
  EngineFuture<std::vector<LogObject>> eth_getLogs(FilterOptions filterOptions) override;
  EngineFuture<std::string> eth_newFilter(FilterOptions filterOptions) override;
  EngineFuture<bool> eth_uninstallFilter(std::string filterId) override;
  EngineFuture<std::vector<LogObject>> eth_getFilterLogs(std::string filterId) override;
  EngineFuture<std::vector<LogObject>> eth_getFilterChanges(std::string filterId) override;
  EngineFuture<UInt256> eth_blobBaseFee() override;
  EngineFuture<Quantity> eth_gasPrice() override;
  EngineFuture<Quantity> eth_maxPriorityFeePerGas() override;
  EngineFuture<FeeHistoryResult> eth_feeHistory(Quantity blockCount, RtBlockIdentifier newestBlock,
                                                std::vector<double> rewardPercentiles) override;
  EngineFuture<Hash32> eth_sendRawTransaction(Bytes txBytes) override;
  // Beyond its share a client's new filter is refused with -32005 "too
  // many filters for this client (limit N)".
  EngineFuture<std::string> newFilterFor(std::string client, FilterOptions filterOptions) override;
  void dropClientFilters(const std::string& client) override;

 private:
  std::shared_ptr<VerifiedApiState> api_;  // shared with the queries in flight
};

ExecutionApiFrontendRef getExecutionApiFrontend(EngineRef engine, LightClientEngineRef syncEngine,
                                                FilterStoreRef filters = nullptr);

// "eth_syncing": false while the optimistic header is at most two slots
// behind the wall clock and the light client is ready (caught up, following
// the chain). Otherwise syncing, with the execution block number of the
// first anchor of this start and of the head "latest" resolves to (the
// highest block, the server's word, is the API's to add).
SyncingStatus syncingStatus(const LightClientEngine& lc);

}  // namespace verified_proxy
