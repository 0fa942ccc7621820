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
#include <unordered_map>

#include "verified_proxy/engine/types.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"

namespace verified_proxy {

// The filters of all clients, and of one party (a source host, whatever
// connections it opens): no party may hold more than its share, and a
// party new to a full table still gets a filter (see filterToEvict).
inline constexpr size_t kMaxFilters = 4096;
inline constexpr size_t kMaxFiltersPerClient = 64;
// A filter nobody polled for this long goes first when the store (or its
// party's share) is full.
inline constexpr std::chrono::seconds kFilterIdleLimit{300};

struct FilterStoreItem {
  FilterOptions filter;
  // The last block whose changes were answered: the verified head when the
  // filter was installed, then the end of each poll's range.
  uint64_t blockMarker = 0;
  // Whether a poll has answered: a fixed first block below the head at
  // install has its earlier blocks answered by the first poll.
  bool polled = false;
  std::chrono::steady_clock::time_point lastUsed;
  std::string party;    // the source of the client that installed it; empty: none known
  std::string session;  // the session it ends with; empty: none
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

  const VerifiedMethods& methods() const override { return methods_; }
  // Beyond its share a party's new filter is refused with -32005 "too
  // many filters for this client (limit N)".
  EngineFuture<std::string> newFilterFor(std::string party, std::string session, FilterOptions filterOptions) override;
  void dropClientFilters(const std::string& session) override;

  // Answers, on any thread, the request text of one eth_call that the call
  // memo holds for the head "latest" resolves to now, without overrides, as
  // the router answers it; none for any other text (for an HTTP server's
  // serving threads, json_rpc::AnswerHere). From the first call on, this
  // API keeps what it answers from as the head, the light client and the
  // memo change; once the API is gone the function answers nothing.
  std::function<std::optional<std::string>(std::string_view)> callAnswerer();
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

// The filter of a full table that makes room for one more of `party`:
// the one idle longest, when it has been idle past the limit; else the
// least recently used filter of the party that holds the most, when that
// party holds more than `party` would with one more (so a crowd of equal
// parties makes room for a new one, and no party's share is taken to
// give another more). None (items.end()): the new filter is refused.
// `Map` maps identifiers to items with `party` and `lastUsed`.
template <class Map>
typename Map::iterator filterToEvict(Map& items, const std::string& party, std::chrono::steady_clock::time_point now) {
  auto idlest = items.end();
  std::unordered_map<std::string_view, size_t> held;
  for (auto it = items.begin(); it != items.end(); ++it) {
    ++held[it->second.party];
    if (idlest == items.end() || it->second.lastUsed < idlest->second.lastUsed) idlest = it;
  }
  if (idlest == items.end() || now - idlest->second.lastUsed >= kFilterIdleLimit) return idlest;
  std::string_view largest;
  size_t most = 0;
  for (const auto& [p, n] : held)
    if (n > most || (n == most && p < largest)) largest = p, most = n;
  const size_t own = held.contains(party) ? held[party] : 0;
  if (most <= own + 1) return items.end();
  auto victim = items.end();
  for (auto it = items.begin(); it != items.end(); ++it)
    if (it->second.party == largest && (victim == items.end() || it->second.lastUsed < victim->second.lastUsed))
      victim = it;
  return victim;
}

ExecutionApiFrontendRef getExecutionApiFrontend(EngineRef engine, LightClientEngineRef syncEngine,
                                                FilterStoreRef filters = nullptr);

// "eth_syncing": false while the optimistic header is at most two slots
// behind the wall clock and the light client is ready (caught up, following
// the chain). Otherwise syncing, with the execution block number of the
// first anchor of this start and of the head "latest" resolves to (the
// highest block, the server's word, is the API's to add).
SyncingStatus syncingStatus(const LightClientEngine& lc);

}  // namespace verified_proxy
