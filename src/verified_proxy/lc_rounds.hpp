#pragma once
// The light client's rounds: the anchor it starts from, said at the start,
// then one sync round a slot, when its update is due, for as long as the
// proxy runs.

#include <vector>

#include "orvane/futures.hpp"
#include "verified_proxy/backends/lc_backend.hpp"
#include "verified_proxy/cli/config.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"
#include "verified_proxy/op/op_anchor.hpp"
#include "verified_proxy/start.hpp"

namespace verified_proxy {

// The anchor the light client starts from, said once: a stored checkpoint
// (restored before this), or the given root; with both, the newer, said
// once the beacon servers can be asked (announceChosenAnchor). Raises
// ProxyError with neither: nothing could ever be verified.
void announceAnchor(const LightClientEngine& lc, const VerifiedProxyConf& config);
// With both a stored checkpoint and a trusted block root: the one the light
// client starts from, asked of the beacon servers, and said.
orvane::Future<void> announceChosenAnchor(LightClientEngineRef lc);

// One light-client round a slot, when its update is due, each followed by
// the L2 engine's anchoring when there is one (`op`, else none), until
// cancelled. A round that failed for want of a beacon server probes them
// through its wait. `beaconClients` are the REST servers, registered first
// and named in the failures they cause; with every one of them unusable
// (not a beacon REST server, no TLS) before a first good round, and no
// peer-to-peer node (`peerToPeer`), the proxy ends. Raises: ProxyError,
// CancelledError.
orvane::Future<void> syncRounds(LightClientEngineRef lc, std::vector<BeaconApiRestClientRef> beaconClients,
                                bool peerToPeer, OpStackEngineRef op);

}  // namespace verified_proxy
