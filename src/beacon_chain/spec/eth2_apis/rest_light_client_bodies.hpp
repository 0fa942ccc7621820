#pragma once
// The SSZ bodies of the light-client answers and the fork check of every
// decoded object, giving the decoding error's text instead of raising: the
// requests raise it as RestDecodingError. Free of the asynchronous runtime,
// so the decoders can be fuzzed on their own.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "beacon_chain/spec/forks_light_client.hpp"
#include "results/results.hpp"

namespace beacon_chain::rest_bodies {

template <class T>
using Decoded = results::Result<T, std::string>;

// "Invalid data", "Inconsistent forks (kind: K, data: f)" or
// "Inconsistent forks (header: a, data: f)".
template <class T>
Decoded<void> forkConsistency(const T& obj, const RuntimeConfig& cfg, std::optional<ConsensusFork> announced);

// One object of the announced fork: "Unsupported fork: phase0",
// "Malformed data: <codec text>" or a fork-check text.
template <class T>
Decoded<T> sszObject(std::span<const uint8_t> data, ConsensusFork fork, const RuntimeConfig& cfg);

// The chunked list (u64 little-endian length, fork digest, payload per
// update), all or nothing.
Decoded<std::vector<ForkedLightClientUpdate>> sszUpdates(std::span<const uint8_t> data, const RuntimeConfig& cfg,
                                                         const ForkDigests& forkDigests);

}  // namespace beacon_chain::rest_bodies
