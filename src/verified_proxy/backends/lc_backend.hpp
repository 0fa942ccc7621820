#pragma once
// The beacon REST light-client backend: one beacon-node REST endpoint
// offering the four light-client requests to the verification engine. The
// requests decode and check the data; this layer turns every outcome into
// an EngineResult: a 404 into an UnavailableDataError, every other failure
// into a BackendFetchError.

#include <memory>
#include <string>
#include <vector>

#include "beacon_chain/spec/eth2_apis/rest_light_client_calls.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

using beacon_chain::ForkedLightClientBootstrap;
using beacon_chain::ForkedLightClientFinalityUpdate;
using beacon_chain::ForkedLightClientOptimisticUpdate;
using beacon_chain::ForkedLightClientUpdate;

// The engine's view of one beacon server: four requests whose futures fail
// only by cancellation. The REST client below implements it.
class BeaconApiBackend {
 public:
  virtual ~BeaconApiBackend() = default;

  virtual EngineFuture<ForkedLightClientBootstrap> getLightClientBootstrap(beacon_chain::Eth2Digest blockRoot) = 0;
  virtual EngineFuture<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(
      beacon_chain::SyncCommitteePeriod startPeriod, uint64_t count) = 0;
  virtual EngineFuture<ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate() = 0;
  virtual EngineFuture<ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate() = 0;
  // The backend's last answer failed verification. A backend that knows a
  // finer source than itself (the peer of a network that sent it) blames
  // that source and returns true: the registry then keeps its scores.
  virtual bool blameLastAnswer(const ErrorTuple&) { return false; }
  // The server as log lines name it; empty for a source without a URL.
  virtual std::string logName() const { return {}; }
};
using BeaconApiBackendRef = std::shared_ptr<BeaconApiBackend>;

class BeaconApiRestClient : public orvane::RcObject {
 public:
  beacon_chain::RuntimeConfig cfg;
  std::shared_ptr<const beacon_chain::ForkDigests> forkDigests;
  ravelo::RestClientRef client;
  std::string url;
  // How long one request may take in all (the REST requests' own limit).
  orvane::Duration requestTimeout = beacon_chain::lightClientRequestTimeout;
};
using BeaconApiRestClientRef = orvane::Ref<BeaconApiRestClient>;

BeaconApiRestClientRef init(const beacon_chain::RuntimeConfig& cfg,
                            std::shared_ptr<const beacon_chain::ForkDigests> forkDigests, std::string url);
// Error: (BackendError, "Unable to resolve remote hostname", -1).
EngineResult<void> start(const BeaconApiRestClientRef& backend);
BeaconApiBackendRef getBeaconApiBackend(const BeaconApiRestClientRef& backend);
orvane::Future<void> stop(BeaconApiRestClientRef backend);

}  // namespace verified_proxy
