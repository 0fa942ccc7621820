#pragma once
// The execution servers' start: the regular, archive and private-tx lists
// of an engine, each server registered and brought up as a call would meet
// it, side by side, within one call's deadline.

#include <string>
#include <vector>

#include "orvane/futures.hpp"
#include "verified_proxy/backends/json_rpc_backend.hpp"
#include "verified_proxy/engine/engine.hpp"
#include "verified_proxy/start.hpp"

namespace verified_proxy {

// What the archive servers alone are asked, in place of the regular ones:
// every state proof.
inline constexpr BackendCapabilities kArchiveCapabilities{BackendCapability::GetProof};
// What they are asked: the proofs, and code, which the regular servers are
// asked too (it is checked by the proved code hash, whoever answers it) and
// which a full node lacks at a block whose state it has pruned.
inline constexpr BackendCapabilities kArchiveServedCapabilities{BackendCapability::GetProof,
                                                                BackendCapability::GetCode};
inline constexpr BackendCapabilities kPrivateTxCapabilities{BackendCapability::SendRawTransaction};

// The capability set of the regular execution backends.
BackendCapabilities executionCapabilitiesFor(bool hasArchive, bool hasPrivateTx);

// Registers a backend for each URL that makes a client, in order, and
// brings the servers up side by side: a WebSocket server connected, every
// server's chain checked, each within the engine's call deadline. Waits
// until one serves the chain or none is left to check, for at most that
// deadline; a server that has not answered by then, or failed to answer,
// is out of reach for the engine's calls until it answers. Raises
// ProxyError when no URL gives a client, or when every server is set aside
// (another chain, no eth_chainId, no JSON-RPC, no TLS or a certificate not
// trusted, no WebSocket) or refused the check for want of authorization
// (HTTP 401: an engine API port).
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

}  // namespace verified_proxy
