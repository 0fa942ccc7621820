#pragma once
// The verified Ethereum API: the ExecutionApiFrontend record over a data
// engine and the light-client engine whose readiness gates it. Every
// operation except eth_chainId and eth_syncing first checks that the light
// client is ready; every answer comes from data checked against the light
// client's headers, apart from the forwarded methods (eth_getProof,
// eth_feeHistory, eth_sendRawTransaction). eth_call, eth_createAccessList
// and eth_estimateGas run the engine's EVM over proved state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "verified_proxy/engine/types.hpp"
#include "verified_proxy/lc_sync.hpp"

namespace verified_proxy {

inline constexpr size_t kMaxFilters = 256;
// A filter nobody polled for this long goes first when the store is full.
inline constexpr std::chrono::seconds kFilterIdleLimit{300};

struct FilterStoreItem {
  FilterOptions filter;
  results::Opt<uint64_t> blockMarker;  // toBlock of the last successful poll
  std::chrono::steady_clock::time_point lastUsed;
};

struct FilterStore {
  std::unordered_map<std::string, FilterStoreItem> items;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Fills `out` with random bytes; returns how many it gave.
  std::function<size_t(std::span<uint8_t> out)> randomBytes;
};
using FilterStoreRef = std::shared_ptr<FilterStore>;

// The API over `engine`, ready when `syncEngine`'s light client is. The
// filter store holds the installed filters of `engine`.
ExecutionApiFrontend getExecutionApiFrontend(EngineRef engine, LightClientEngineRef syncEngine,
                                             FilterStoreRef filters = nullptr);

// "eth_syncing": false while the optimistic header is at most one slot
// behind the wall clock and the light client is ready.
SyncingStatus syncingStatus(const LightClientEngine& lc);

}  // namespace verified_proxy
