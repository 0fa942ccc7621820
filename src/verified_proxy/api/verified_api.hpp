#pragma once
// The verified Ethereum API: the table of served methods (one query and one
// row each, in verified_api.cpp) over a data engine and the light-client
// engine whose readiness gates it. The table refuses every method except
// eth_chainId and eth_syncing while the light client is not ready; every
// answer comes from data checked against the light
// client's headers, apart from the forwarded methods (eth_feeHistory,
// eth_sendRawTransaction). eth_call, eth_createAccessList
// and eth_estimateGas run the engine's EVM over proved state, changed by
// the caller's state override set where one is given.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "verified_proxy/api/filter_table.hpp"
#include "verified_proxy/engine/types.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"

namespace json_rpc {
struct RequestBatchRx;
}

namespace verified_proxy {

struct FilterStoreItem {
  FilterOptions filter;
  // The last block whose changes were answered: the verified head when the
  // filter was installed, then the end of each poll's range.
  uint64_t blockMarker = 0;
  // Whether a poll has answered: a fixed first block below the head at
  // install has its earlier blocks answered by the first poll.
  bool polled = false;
  // What the filter owns beyond the item itself: its addresses, topic
  // lists and block tags.
  size_t heapBytes() const {
    size_t n = heapBytesOf(filter.address.list) + heapBytesOf(filter.topics);
    for (const auto& position : filter.topics) n += heapBytesOf(position.list);
    for (const auto* end : {&filter.fromBlock, &filter.toBlock})
      if (*end) n += heapBytesOf((*end)->alias);
    return n;
  }
};

// The installed log filters, each held by the party (source host) of the
// client that made it (empty: none known) and ended with its session, if
// any; at most kFilterTableBytes of them in memory.
struct FilterStore {
  explicit FilterStore(size_t byteBudget = kFilterTableBytes) : items(byteBudget) {}
  FilterTable<FilterStoreItem> items;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Fills `out` with random bytes; returns how many it gave.
  std::function<size_t(std::span<uint8_t> out)> randomBytes;
};
using FilterStoreRef = std::shared_ptr<FilterStore>;

struct VerifiedApiState;
class PendingNoncesJournal;

// The API over `engine`, ready when `syncEngine`'s light client is. The
// filter store holds the installed filters of `engine`. With a journal, the
// transactions relayed for "pending" nonces are kept there, and what it
// kept of an earlier run is taken at once.
class VerifiedApi : public ExecutionApiFrontend {
 public:
  VerifiedApi(EngineRef engine, LightClientEngineRef syncEngine, FilterStoreRef filters = nullptr,
              std::shared_ptr<PendingNoncesJournal> relayed = nullptr);
  ~VerifiedApi() override;

  const VerifiedMethods& methods() const override { return methods_; }
  // Beyond its share a party's new filter is refused with -32005 "too
  // many filters for this client (limit N)"; a full table makes room as
  // FilterTable says.
  EngineFuture<std::string> newFilterFor(std::string party, std::string session, FilterOptions filterOptions) override;
  void dropClientFilters(const std::string& session) override;

  // Answers, on any thread, a decoded request that is one eth_call the call
  // memo holds for the head "latest" resolves to now, without overrides, as
  // the router answers it; none for any other request (for an HTTP server's
  // serving threads, json_rpc::AnswerHere). From the first call on, this
  // API keeps what it answers from as the head, the light client and the
  // memo change; once the API is gone the function answers nothing.
  std::function<std::optional<std::string>(const json_rpc::RequestBatchRx&)> callAnswerer();
  // The call outputs held for that (keys and outputs).
  size_t shelvedBytes() const;

 protected:
  // Serves the method `name` by `query` in place of this API's own, on the
  // same parameters and answer; a method of other parameter types or
  // another result is left as it is.
  template <class R, class... A>
  void replaceQuery(std::string_view name, typename TypedVerifiedMethod<R, A...>::Query query) {
    for (auto& m : methods_) {
      auto* t = dynamic_cast<const TypedVerifiedMethod<R, A...>*>(m.get());
      if (!t || t->name() != name) continue;
      m = t->rebound(std::move(query));
      return;
    }
  }

 private:
  std::shared_ptr<VerifiedApiState> api_;  // shared with the queries in flight
  VerifiedMethods methods_;
};

ExecutionApiFrontendRef getExecutionApiFrontend(EngineRef engine, LightClientEngineRef syncEngine,
                                                FilterStoreRef filters = nullptr,
                                                std::shared_ptr<PendingNoncesJournal> relayed = nullptr);

// "eth_syncing": false while the optimistic header is at most two slots
// behind the wall clock and the light client is ready (caught up, following
// the chain). Otherwise syncing, with the execution block number of the
// first anchor of this start and of the head "latest" resolves to (the
// highest block, the server's word, is the API's to add).
SyncingStatus syncingStatus(const LightClientEngine& lc);

}  // namespace verified_proxy
