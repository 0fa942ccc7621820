#pragma once
// The proxy's start-up sequence and main loop: the engine and its light
// client, the light-client database, the backends (start_execution,
// start_beacon) and the frontends, then the light client's rounds
// (lc_rounds) until the task is cancelled, when everything started is
// stopped, the last started first.

#include <memory>
#include <string>
#include <vector>

#include "beacon_chain/light_client/light_client_db.hpp"
#include "orvane/futures.hpp"
#include "verified_proxy/cli/config.hpp"
#include "verified_proxy/data_dir.hpp"
#include "verified_proxy/engine/pending_nonces_db.hpp"
#include "verified_proxy/frontend/json_rpc_frontend.hpp"
#include "verified_proxy/frontend/subscriptions.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"
#include "verified_proxy/start.hpp"
#include "verified_proxy/start_beacon.hpp"
#include "verified_proxy/start_execution.hpp"

namespace verified_proxy {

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
