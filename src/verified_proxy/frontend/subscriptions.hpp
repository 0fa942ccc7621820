#pragma once
// What the proxy tells clients of new verified blocks: WebSocket
// subscriptions (`newHeads`, `logs`) and block filters polled over any
// transport, and the filter methods bound to the client that made them.
//
// The hub listens to the header store's head. For each head the light
// client moves to, it links the head to the heads announced before it by
// parent hashes, every header fetched by its verified hash; the blocks that
// left the chain have the logs announced of them announced again with
// `removed: true`, then each new block is announced in chain order: its
// header to `newHeads`, its hash to block filters, its logs (from receipts
// checked against the header's receipts root) to matching `logs`
// subscriptions. A block whose data cannot be verified is not announced.
// A session's subscriptions and filters end with it.
//
// A block's logs are held once, shared by every subscription told of them.
// A fan-out to many sessions hands the loop back every few milliseconds;
// what a session cannot take in time is bounded by its WebSocket server,
// which closes a session that falls too far behind.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "json_rpc/router.hpp"
#include "orvane/time.hpp"
#include "verified_proxy/api/filter_table.hpp"
#include "verified_proxy/engine/engine.hpp"
#include "verified_proxy/engine/header_store.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

// Subscriptions one WebSocket connection may hold.
inline constexpr size_t kMaxSubscriptionsPerConnection = 64;
// Block filters one party (a source host) may hold.
inline constexpr size_t kMaxBlockFiltersPerClient = 64;
// New block hashes kept for the block filters' next polls: a filter that
// falls further behind is told so on its next poll.
inline constexpr size_t kBlockFilterBacklog = 1024;
// A fan-out to many sessions hands the loop back once it has run this long,
// so that other clients' calls are served between its slices.
inline constexpr orvane::Duration kFanOutSlice{2'000'000};
// How many announced blocks a new head is linked back to: a branch change
// deeper than this announces the new head alone.
inline constexpr size_t kAnnouncedDepth = 64;

class SubscriptionHub : public HeadListener, public std::enable_shared_from_this<SubscriptionHub> {
 public:
  SubscriptionHub(EngineRef engine, ExecutionApiFrontendRef api);

  void onNewHead(const Hash32& hash) override;

  // The methods, for one caller (none: a router that knows no callers).
  // Raise: ApplicationError, ParamsMismatchError, CancelledError.
  orvane::Future<json_rpc::JsonString> subscribe(json_rpc::RequestParamsRx params);
  orvane::Future<json_rpc::JsonString> unsubscribe(json_rpc::RequestParamsRx params);
  orvane::Future<json_rpc::JsonString> newBlockFilter(json_rpc::RequestParamsRx params);
  orvane::Future<json_rpc::JsonString> newFilter(json_rpc::RequestParamsRx params);
  orvane::Future<json_rpc::JsonString> filterChanges(json_rpc::RequestParamsRx params);
  orvane::Future<json_rpc::JsonString> uninstallFilter(json_rpc::RequestParamsRx params);

  // What tests and benchmarks look at.
  size_t sessions() const noexcept { return sessions_.size(); }
  size_t blockFilters() const noexcept { return blockFilters_.size(); }
  bool idle() const noexcept { return !pumping_ && pending_.empty(); }
  // From a head's arrival to its newHeads notifications handed to the
  // sessions' writers, for the latest head announced.
  std::chrono::nanoseconds lastAnnounceLatency{0};
  // Fills `out` with random bytes; returns how many it gave.
  std::function<size_t(std::span<uint8_t> out)> randomBytes;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  orvane::Duration fanOutSlice = kFanOutSlice;

 private:
  struct Subscription;
  struct Session;
  struct BlockLogs;
  class MatchCache;
  using BlockLogsRef = std::shared_ptr<const BlockLogs>;
  struct BlockFilter {
    uint64_t next = 0;  // the sequence number of the first hash not answered yet
  };
  struct PendingHead {
    Hash32 hash;
    uint64_t seq = 0;
    std::chrono::steady_clock::time_point arrived;
  };
  struct Announced {
    Hash32 hash;
    uint64_t number = 0;
  };
  struct Fresh {
    Header header;
    Hash32 hash;
  };

  static orvane::Future<void> pump(std::shared_ptr<SubscriptionHub> self);
  orvane::Future<void> announceHead(PendingHead head);
  orvane::Future<void> announceBlock(Fresh block, PendingHead head);
  orvane::Future<void> announceRemoved(std::vector<Hash32> dropped);
  // Hands `tell` every subscription of every session, but those made after
  // head `seq` arrived, with the session's sink (none once it has ended);
  // `tell` answers false once the sink takes no more. The loop is handed
  // back once a slice has run its length.
  orvane::Future<void> fanOut(
      uint64_t seq, std::function<bool(const std::string& id, Subscription& sub, json_rpc::RpcCaller* sink)> tell);
  void pushBlockHash(const Hash32& hash);
  std::vector<std::string> sessionKeys() const;
  // The hub's record of a session's caller; none once it has ended.
  Session* sessionOf(const json_rpc::RpcCallerRef& caller);
  void endSession(const std::string& key);
  // A random id that `taken` does not have; none when the random source
  // fails or keeps giving taken ones.
  results::Opt<std::string> freshId(const std::function<bool(const std::string&)>& taken);

  EngineRef engine_;
  ExecutionApiFrontendRef api_;
  std::unordered_map<std::string, std::unique_ptr<Session>> sessions_;
  FilterTable<BlockFilter> blockFilters_;
  // The newest announced block hashes, oldest first, shared by every block
  // filter, and how many were ever announced (the sequence number of the
  // next one).
  std::deque<Hash32> blockHashes_;
  uint64_t blockHashesAnnounced_ = 0;
  std::deque<Announced> announced_;  // oldest first
  std::deque<PendingHead> pending_;
  uint64_t headSeq_ = 0;
  bool pumping_ = false;
};
using SubscriptionHubRef = std::shared_ptr<SubscriptionHub>;

// A hub listening to `engine`'s header store.
SubscriptionHubRef newSubscriptionHub(EngineRef engine, ExecutionApiFrontendRef api);

// Registers eth_subscribe, eth_unsubscribe, eth_newBlockFilter and
// eth_newPendingTransactionFilter, and eth_newFilter, eth_getFilterChanges
// and eth_uninstallFilter bound to their caller, over the rows of the
// engine's frontend.
void injectSubscriptions(json_rpc::RpcRouter& router, SubscriptionHubRef hub);

}  // namespace verified_proxy
