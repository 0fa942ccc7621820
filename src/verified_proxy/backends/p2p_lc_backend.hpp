#pragma once
// The peer-to-peer light-client backend: a consensus node of its own (TCP,
// discovery v5, the status protocol) whose peers answer the four
// light-client requests in place of a beacon REST server. Each request
// borrows the best free peer of the node's pool for one exchange and gives
// it back whatever the outcome; the engine checks what comes back.

#include <cstdint>
#include <memory>
#include <string>

#include "beacon_chain/networking/eth2_node.hpp"
#include "verified_proxy/backends/lc_backend.hpp"

namespace verified_proxy {

// What start-up fills in from the engine and the configuration.
struct P2PBackendConf {
  beacon_chain::RuntimeConfig cfg;
  std::shared_ptr<const beacon_chain::ForkDigests> forkDigests;
  beacon_chain::GetBeaconTimeFn getBeaconTime;
  beacon_chain::Eth2Digest genesisValidatorsRoot;
  beacon_chain::Eth2Digest genesisBlockRoot;
  uint16_t tcpPort = 9000;
  uint16_t udpPort = 9000;
  int64_t maxPeers = 160;
  std::string bootstrapNodesFile;  // empty: none
  std::string nat = "any";         // as typed
  // A network name or directory; its metadata gives the bootstrap records
  // when the file gives none.
  std::string network = "mainnet";
};

inline constexpr std::string_view p2pAgentString = "sorvel-verified-proxy";
// The limit of one light-client exchange with a peer.
inline constexpr orvane::Duration p2pRequestTimeout = orvane::Duration(10LL * 1'000'000'000);

class P2PLightClientBackend {
 public:
  std::unique_ptr<beacon_chain::Eth2Node> network;
};
using P2PLightClientBackendRef = std::shared_ptr<P2PLightClientBackend>;

// The NAT setting of the `--p2p-nat` text; errors: "invalid p2p-nat: " and
// the parser's message.
results::Result<eth::net::NatConfig, std::string> parseP2PNat(const std::string& text);

// The node's settings as init hands them to the node builder.
beacon_chain::LightClientConf lightClientConfOf(const P2PBackendConf& conf, const eth::net::NatConfig& nat,
                                                std::vector<std::string> bootstrapNodes);

// Builds the node with a fresh key; opens nothing. Errors (BackendError):
// "invalid p2p-nat: <parser message>", the node builder's text. Raises:
// BootstrapFileError for a bootstrap file that cannot be read or is not
// ".txt"/".enr", after its ERROR line (the program then ends with status 1).
EngineResult<P2PLightClientBackendRef> init(const P2PBackendConf& conf);
// Opens the ports and starts discovery and dialling. Errors (BackendError):
// the message of a failure to start. Raises: NodeListenError when a port
// cannot be opened, after its FATAL line (the program then ends with
// status 1); CancelledError.
orvane::Future<EngineResult<void>> start(P2PLightClientBackendRef backend);
// Shuts the node down; cancelling the caller does not cut it short. Never
// fails.
orvane::Future<void> stop(P2PLightClientBackendRef backend);
// The four requests, each to one peer of the pool: (BackendFetchError,
// "Not enough peers in pool") when none is free, else (BackendFetchError,
// the networking error's text) for a failed exchange.
BeaconApiBackendRef getBeaconApiBackend(const P2PLightClientBackendRef& backend);

}  // namespace verified_proxy
