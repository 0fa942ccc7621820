#pragma once
// The beacon servers' start: the REST servers the light client asks, and
// its own peer-to-peer node.

#include <string>
#include <vector>

#include "orvane/futures.hpp"
#include "results/results.hpp"
#include "verified_proxy/backends/p2p_lc_backend.hpp"
#include "verified_proxy/cli/config.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"
#include "verified_proxy/start.hpp"

namespace verified_proxy {

// A REST client for each URL, registered with `lc` in order; each asks its
// server which network it follows before its first answer is used. Raises
// ProxyError when no URL gives one.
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

}  // namespace verified_proxy
