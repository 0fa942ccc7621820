#pragma once
// The proxy's start-up sequence and main loop: the engine and its light
// client, the light-client database, the backends and the frontends, then
// one light-client sync round per slot until the task is cancelled, when
// everything started is stopped in order.

#include <memory>
#include <string>
#include <vector>

#include "beacon_chain/light_client/light_client_db.hpp"
#include "orvane/futures.hpp"
#include "results/errors.hpp"
#include "verified_proxy/backends/json_rpc_backend.hpp"
#include "verified_proxy/backends/p2p_lc_backend.hpp"
#include "verified_proxy/cli/config.hpp"
#include "verified_proxy/data_dir.hpp"
#include "verified_proxy/engine/pending_nonces_db.hpp"
#include "verified_proxy/frontend/json_rpc_frontend.hpp"
#include "verified_proxy/frontend/subscriptions.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"

namespace verified_proxy {

// Every start-up failure; the program ends with status 1 after logging it.
SVP_DECLARE_ERROR(ProxyError, results::CatchableError);

inline constexpr BackendCapabilities kArchiveCapabilities{BackendCapability::GetProof};
inline constexpr BackendCapabilities kPrivateTxCapabilities{BackendCapability::SendRawTransaction};

// The capability set of the regular execution backends.
BackendCapabilities executionCapabilitiesFor(bool hasArchive, bool hasPrivateTx);

// The L1 network a configured name selects, and its chain id.
struct NetworkChoice {
  std::string l1NetworkName;
  UInt256 chainId;
};
NetworkChoice chooseNetwork(const results::Opt<std::string>& eth2Network);

// Registers a backend for each URL that makes a client, in order, and
// brings the servers up side by side: a WebSocket server connected, every
// server's chain checked, each within the engine's call deadline. Waits
// until one serves the chain or none is left to check, for at most that
// deadline; a server that has not answered by then, or failed to answer,
// is out of reach for the engine's calls until it answers. Raises
// ProxyError when no URL gives a client, or when every server is set aside
// (another chain, no eth_chainId, no JSON-RPC, no TLS, no WebSocket).
orvane::Future<std::vector<JsonRpcClientRef>> startExecutionBackends(EngineRef engine, std::vector<std::string> urls,
                                                                     BackendCapabilities caps);
orvane::Future<std::vector<JsonRpcClientRef>> startPrivateTxBackends(EngineRef engine, std::vector<std::string> urls);
// The execution URL lists of one engine, started together: private-tx and
// archive URLs (either may be empty) and the regular ones, registered under
// `executionCaps`.
struct ExecutionGroups {
  std::vector<std::string> privateTxUrls;
  std::vector<std::string> archiveUrls;
  std::vector<std::string> executionApiUrls;
  BackendCapabilities executionCaps;
};
struct ExecutionClients {
  std::vector<JsonRpcClientRef> privateTx, archive, execution;
};
// The three lists as startPrivateTxBackends and startExecutionBackends
// start each, registered in that order (private-tx, archive, regular), with
// one wait for them all: no list waits for another's servers. Raises the
// ProxyError of the first list, in that order, that cannot start.
orvane::Future<ExecutionClients> startExecutionGroups(EngineRef engine, ExecutionGroups lists);
std::vector<BeaconApiRestClientRef> startBeaconBackends(LightClientEngine& lc, const std::vector<std::string>& urls);
// The peer-to-peer backend's settings from the engine and the
// configuration, with the engine's genesis block root: a built-in network's
// from the table, a network directory's from its genesis state, which fails
// (BackendError) when the state does not give one.
EngineResult<P2PBackendConf> p2pBackendConf(const LightClientEngine& lc, const VerifiedProxyConf& config);
// The peer-to-peer backend, started and registered under the four beacon
// capabilities; none (logged) when it could not be created or started.
// Raises: BootstrapFileError, NodeListenError (after their log lines; the
// program then ends with status 1), CancelledError (a node cut short in its
// start is stopped first).
orvane::Future<results::Opt<P2PLightClientBackendRef>> startP2PBeaconBackend(LightClientEngineRef lc,
                                                                             VerifiedProxyConf config);
// The listen URLs one option gave.
struct FrontendListen {
  std::string_view option;  // "--listen-url"
  std::vector<std::string> urls;
};
// Binds a listener for every URL of every option of `listens`, option after
// option; none accepts a connection before startFrontends. The listeners of
// each option, in its URLs' order. A URL that cannot be listened on is
// logged with its option and, when another listen URL of this proxy holds
// its address, that one; once every URL has been tried, the listeners
// bound are closed and ProxyError "Couldn't start any frontends for
// verified proxy: " followed by each failure (the option, the URL and why)
// is raised. An option without URLs is such a failure.
orvane::Future<std::vector<std::vector<JsonRpcServerRef>>> bindFrontends(std::vector<FrontendListen> listens,
                                                                         FrontendLimits limits);
// A server URL of the configuration (execution, archive, private-tx,
// beacon, L2 execution) that reaches one of the listeners `bound` for
// `listens` (the same address and port, or a loopback URL of a listener on
// every address): the proxy would ask itself and wait a deadline on every
// read. Raises ProxyError "<option>=<url> is where this proxy listens
// (<listen option>=<url>, <address>): it would ask itself; give the server's
// own URL", URLs as logged.
void refuseOwnListenUrls(const VerifiedProxyConf& config, const std::vector<FrontendListen>& listens,
                         const std::vector<std::vector<JsonRpcServerRef>>& bound);
// Serves the API of `frontend` on listeners bound by bindFrontends for
// `option`. Raises ProxyError naming the option and URL of one that cannot
// start accepting; the caller stops them all.
void startFrontends(const std::vector<JsonRpcServerRef>& servers, std::string_view option,
                    const ExecutionApiFrontendRef& frontend, const FrontendLimits& limits,
                    const SubscriptionHubRef& hub, bool callsHere);
// The listeners' limits the configuration gives, for `listeners` listen
// URLs in all: the connection cap is lowered so that they all fit the
// open-file limit `openFiles` with descriptors to spare.
FrontendLimits frontendLimits(const VerifiedProxyConf& conf, size_t listeners, uint64_t openFiles);
// The soft limit on open files of this process.
uint64_t openFileLimit();

// The light-client database of the data directory, and the checkpoint
// storage over it installed in `lc`; the relayed nonces of `lc`'s chain
// are kept in the same file.
struct LightClientDatabase {
  eth::SqStoreRef db;
  std::shared_ptr<beacon_chain::LightClientDB> lcDb;
  PendingNoncesDBRef relayed;
  DataDirLock lock;  // held until the database is closed
};
// Creates `dir` and its parents with mode 0700. Errors: CreateFailed.
DataDirResult<void> createDataDir(const std::string& dir);
LightClientDatabase setupLightClientDatabase(LightClientEngine& lc, const std::string& dataDir,
                                             const std::string& l1NetworkName);
void closeLightClientDatabase(LightClientDatabase& d);

// The launch line's view of the configuration and command line: every URL
// reduced to scheme, host and port.
VerifiedProxyConf redactedConfig(const VerifiedProxyConf& conf);
std::vector<std::string> redactedArgs(const std::vector<std::string>& args);

// Declares, in the process-wide registry (after metrics::initMetrics), the
// metrics the program holds from start-up on beside the runtime's: the
// build-information gauge and the validator-monitor metrics, which the proxy
// never updates. Once per process; later calls do nothing.
void declareStartupMetrics();

// The start-up sequence and the main loop; ends only by ProxyError (or the
// peer-to-peer node's start errors) or cancellation, in every case after
// stopping what it had started.
orvane::Future<void> run(VerifiedProxyConf config, std::vector<std::string> cmdParams);

}  // namespace verified_proxy
