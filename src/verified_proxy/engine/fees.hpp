#pragma once
// Gas price and priority fee suggestions: medians over the transactions of
// the verified latest block; no backend is asked for an estimate.

#include <cstdint>
#include <vector>

#include "verified_proxy/engine/engine.hpp"

namespace verified_proxy {

// Sorts `prices` in place; the median, the middle pair's mean rounded down,
// 0 for none.
uint64_t median(std::vector<uint64_t>& prices);

EngineFuture<Quantity> suggestGasPrice(EngineRef engine);
EngineFuture<Quantity> suggestMaxPriorityGasPrice(EngineRef engine);

}  // namespace verified_proxy
