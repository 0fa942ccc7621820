#pragma once
// The beacon REST light-client backend: one beacon-node REST endpoint
// offering the four light-client requests to the verification engine. The
// requests decode and check the data; this layer turns every outcome into
// an EngineResult: a 404 into an UnavailableDataError, every other failure
// into a BackendFetchError.
//
// Before a server's first answer is used, the genesis it names is checked
// against the network the proxy follows: a server of another network fails
// every request with a BackendFetchError that says which network it follows
// and to check --network, until its genesis matches. A server without the
// genesis endpoint (an older one, answering 404) is used unchecked, as is
// one whose genesis answer cannot be read or names a zero root (no beacon
// chain has one): the light-client objects' own checks still hold.
//
// A request, the network check before it included, is bounded once, by
// the deadline of the call step that makes it (the light client's registry
// of beacon servers): the client keeps no timer of its own. Each failure
// names the request it met (ErrorTuple::request: the genesis check's path
// when that failed), as does a call cut short (requestCut), for the
// registry's line that says the server fails. A failure status's
// Retry-After is parsed into the failure (ErrorTuple::retryAfter); the wait
// it asks for is kept once, by the registry, which asks the server nothing
// before it ends. A server whose SSZ answers cannot be had or read is asked
// for JSON (acceptJson).

#include <chrono>
#include <functional>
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
  // What the backend was asking its server when a call of it was last cut
  // short (the call step's deadline passed); empty when it cannot tell.
  virtual std::string requestCut() const { return {}; }
  // The Date of the server's last answer: what it says the time is. None
  // for a source that names none.
  virtual results::Opt<ravelo::HeardDate> lastDate() const { return results::none(); }
};
using BeaconApiBackendRef = std::shared_ptr<BeaconApiBackend>;

// The network a beacon server must follow, by the genesis it names.
struct BeaconNetwork {
  std::string name;  // as --network names it
  beacon_chain::RestGenesis genesis;
};

// The known networks' name by genesis validators root: the built-in ones
// and a few others a beacon URL may point to by mistake; empty for another.
std::string_view knownNetworkName(const beacon_chain::Eth2Digest& genesisValidatorsRoot);

// Why a server of `named` genesis does not follow `network`: the network it
// follows (a known one by name, another by its root) and to check
// --network; none when it follows `network`.
results::Opt<std::string> networkMismatch(const BeaconNetwork& network, const beacon_chain::RestGenesis& named,
                                          std::string_view server);

class BeaconApiRestClient : public orvane::RcObject {
 public:
  beacon_chain::RuntimeConfig cfg;
  std::shared_ptr<const beacon_chain::ForkDigests> forkDigests;
  ravelo::RestClientRef client;
  std::string url;
  // What a call was asking when it was last cut short (requestCut).
  std::string cutAsking;
  // The server gave no SSZ answer that could be read (it refused the form
  // with 406 or 415, or a proxy in front dropped the header that names an
  // SSZ answer's fork): every request asks it for JSON alone.
  bool acceptJson = false;
  // What the server's genesis must match; none: not checked.
  results::Opt<BeaconNetwork> network;
  // The server's genesis matched, or the server cannot tell (see above).
  bool networkChecked = false;
  // Why the URL gives no beacon REST server to use, since its last answer
  // said so: another kind of server answered, or a plain-text one on a TLS
  // URL. Empty until then, and again once it answers as one.
  std::string unusable;
};
using BeaconApiRestClientRef = orvane::Ref<BeaconApiRestClient>;

BeaconApiRestClientRef init(const beacon_chain::RuntimeConfig& cfg,
                            std::shared_ptr<const beacon_chain::ForkDigests> forkDigests, std::string url);
// Makes the REST client; nothing is sent. Errors (BackendError, index -1):
// a URL with an endpoint path pasted into it (endpointPathText), no scheme
// or one other than http or https (invalidSchemeText), "Unable to resolve
// remote hostname" for any other URL that gives no address.
EngineResult<void> start(const BeaconApiRestClientRef& backend);
BeaconApiBackendRef getBeaconApiBackend(const BeaconApiRestClientRef& backend);
orvane::Future<void> stop(BeaconApiRestClientRef backend);

}  // namespace verified_proxy
