#pragma once
// The four light-client requests of the beacon REST API: bootstrap by block
// root, updates by period range, latest finality and optimistic update; and
// the genesis a server names, which tells the network it follows.
// Every answer is read under a size cap, decoded by its Content-Type (SSZ
// or JSON) and checked against the network's fork schedule before it is
// returned. Every failure is of the HttpError family; a 404 (nothing for
// that request yet) is a RestResponseError of status 404, as every status
// the request does not expect.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "beacon_chain/spec/forks_light_client.hpp"
#include "orvane/time.hpp"
#include "ravelo/client.hpp"

namespace beacon_chain {

inline constexpr std::string_view defaultLightClientAccept = "application/octet-stream,application/json;q=0.9";
inline constexpr int lightClientObjectCap = 131072;
inline constexpr int lightClientUpdatesCap = 16 * 1024 * 1024;
// A server that has not answered in full by then fails the request with
// RestCommunicationError, so one stalled server cannot hold a sync round.
inline const orvane::Duration lightClientRequestTimeout = orvane::seconds(30);

// ---- fork checks and SSZ bodies; each raises RestDecodingError ----

// The object's slot must lie in a fork of its own data fork and, when one
// is announced, in that very fork.
template <class T>
void checkForkConsistency(const T& obj, const RuntimeConfig& cfg, std::optional<ConsensusFork> announced);

// One SSZ object of the announced fork.
template <class T>
T decodeSszLightClientObject(std::span<const uint8_t> data, ConsensusFork fork, const RuntimeConfig& cfg);

// The chunked list: (u64 length, fork digest, SSZ payload) per update.
std::vector<ForkedLightClientUpdate> decodeSszLightClientObjects(std::span<const uint8_t> data,
                                                                 const RuntimeConfig& cfg,
                                                                 const ForkDigests& forkDigests);

// ---- plain requests: the response with its body unread ----
// Raises: CancelledError, RestDnsResolveError, RestCommunicationError.
orvane::Future<orvane::HttpClientResponseRef> getLightClientBootstrapPlain(ravelo::RestClientRef client,
                                                                           Eth2Digest blockRoot, std::string accept);
orvane::Future<orvane::HttpClientResponseRef> getLightClientUpdatesByRangePlain(ravelo::RestClientRef client,
                                                                                SyncCommitteePeriod startPeriod,
                                                                                uint64_t count, std::string accept);
orvane::Future<orvane::HttpClientResponseRef> getLightClientFinalityUpdatePlain(ravelo::RestClientRef client,
                                                                                std::string accept);
orvane::Future<orvane::HttpClientResponseRef> getLightClientOptimisticUpdatePlain(ravelo::RestClientRef client,
                                                                                  std::string accept);

// ---- typed requests; an empty accept value sends the default ----
// Raises: CancelledError and the HttpError family (RestError and its kinds,
// HttpReadError).
orvane::Future<ForkedLightClientBootstrap> getLightClientBootstrap(
    ravelo::RestClientRef client, Eth2Digest blockRoot, RuntimeConfig cfg, std::string accept = {},
    orvane::Duration timeout = lightClientRequestTimeout);
// The updates of `count` periods from `startPeriod`, and how to read them.
struct LightClientUpdatesByRangeSettings {
  SyncCommitteePeriod startPeriod = 0;
  uint64_t count = 0;
  RuntimeConfig cfg{};
  std::shared_ptr<const ForkDigests> forkDigests{};  // required: the list names each update's fork by digest
  std::string accept{};                              // empty: the default
  orvane::Duration timeout = lightClientRequestTimeout;
};
orvane::Future<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(
    ravelo::RestClientRef client, LightClientUpdatesByRangeSettings settings);
orvane::Future<ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate(
    ravelo::RestClientRef client, RuntimeConfig cfg, std::string accept = {},
    orvane::Duration timeout = lightClientRequestTimeout);
orvane::Future<ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate(
    ravelo::RestClientRef client, RuntimeConfig cfg, std::string accept = {},
    orvane::Duration timeout = lightClientRequestTimeout);

// ---- the server's genesis ----

// What /eth/v1/beacon/genesis names: together, the network the server
// follows.
struct RestGenesis {
  uint64_t genesisTime = 0;
  Eth2Digest genesisValidatorsRoot;
  Version genesisForkVersion;
  bool operator==(const RestGenesis&) const = default;
};
inline constexpr int genesisAnswerCap = 4096;

// The JSON answer's `data`; the fields a server leaves out or misspells
// raise RestDecodingError naming the field.
RestGenesis decodeGenesisAnswer(std::span<const uint8_t> body);

// Raises: CancelledError and the HttpError family, as the requests above: a
// server without the endpoint (one older than it) answers 404, a
// RestResponseError of that status.
orvane::Future<RestGenesis> getGenesis(ravelo::RestClientRef client,
                                       orvane::Duration timeout = lightClientRequestTimeout);

}  // namespace beacon_chain
