#pragma once
// Beacon REST light-client backend: the four light-client requests of the
// standard beacon node API over HTTP, answered in JSON and decoded into the
// fork-tagged light-client objects.
//
//   GET /eth/v1/beacon/light_client/bootstrap/<block root>
//   GET /eth/v1/beacon/light_client/updates?start_period=<p>&count=<n>
//   GET /eth/v1/beacon/light_client/finality_update
//   GET /eth/v1/beacon/light_client/optimistic_update
//
// A request that cannot reach the server or gets a status other than 2xx is
// a BackendFetchError; an answer that does not decode is a
// BackendDecodingError. No request is sent before the first call.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "beacon_chain/spec/forks_light_client.hpp"
#include "orvane/http/httpclient.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

using BeaconRoot = ssz_serialization::Eth2Digest;

using beacon_chain::ForkedLightClientBootstrap;
using beacon_chain::ForkedLightClientFinalityUpdate;
using beacon_chain::ForkedLightClientOptimisticUpdate;
using beacon_chain::ForkedLightClientUpdate;

// One untrusted beacon server, as its four light-client requests.
struct BeaconApiBackend {
  std::function<EngineFuture<ForkedLightClientBootstrap>(BeaconRoot blockRoot)> getLightClientBootstrap;
  std::function<EngineFuture<std::vector<ForkedLightClientUpdate>>(uint64_t startPeriod, uint64_t count)>
      getLightClientUpdatesByRange;
  std::function<EngineFuture<ForkedLightClientFinalityUpdate>()> getLightClientFinalityUpdate;
  std::function<EngineFuture<ForkedLightClientOptimisticUpdate>()> getLightClientOptimisticUpdate;
};

struct BeaconApiRestClient {
  std::string url;  // as configured
  std::string base;  // without trailing "/"
  orvane::HttpSessionRef session;
};
using BeaconApiRestClientRef = std::shared_ptr<BeaconApiRestClient>;

inline constexpr std::string_view kBeaconUserAgent = "ravelo/0.0.3 (arm64/linux)";
// The largest answer read from a beacon server.
inline constexpr uint64_t kMaxBeaconResponseSize = uint64_t(64) * 1024 * 1024;

// Makes the client; nothing is resolved or sent. Fails with
// (BackendError, "Unable to resolve remote hostname") when no HTTP address
// can be made from the URL.
EngineResult<BeaconApiRestClientRef> initBeaconRestClient(const std::string& url);
BeaconApiBackend getBeaconApiBackend(const BeaconApiRestClientRef& client);
// Closes the client's connections; never fails.
orvane::Future<void> stop(BeaconApiRestClientRef client);

}  // namespace verified_proxy
