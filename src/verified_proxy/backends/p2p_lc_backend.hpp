#pragma once
// The peer-to-peer light-client backend: a consensus node of its own (TCP,
// discovery v5, the status protocol) whose peers answer the four
// light-client requests in place of a beacon REST server. Each request
// borrows the best free peer of the node's pool for one exchange and gives
// it back whatever the outcome; the engine checks what comes back.

#include <cstdint>
#include <memory>
#include <optional>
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
  // The peers the node wants (at least 1; above maxPeers it is maxPeers):
  // a light client needs a handful, not a full node's count.
  int64_t peerTarget = 8;
  std::string bootstrapNodesFile;  // empty: none
  std::string nat = "any";         // as typed
  std::string listenAddress;       // TCP and UDP; empty: every address
  // A network name or directory; its metadata gives the bootstrap records
  // when the file gives none.
  std::string network = "mainnet";
};

inline constexpr std::string_view p2pAgentString = "sorvel-verified-proxy";
// The limit of one light-client exchange with a peer.
inline constexpr orvane::Duration p2pRequestTimeout = orvane::Duration(10LL * 1'000'000'000);

// How long a request waits for a first peer while the pool holds none (the
// node may still be dialling its bootstrap records), and for a peer's pace
// to allow it.
inline constexpr orvane::Duration p2pPeerWait = p2pRequestTimeout;
// Under a shorter call deadline (the beacon registry's), the wait ends
// this long before it, so that a request with no peer says so.
inline constexpr orvane::Duration kP2PPeerWaitMargin = orvane::Duration(1'000'000'000LL);
// The peers one request tries at most, each once.
inline constexpr int p2pRequestAttempts = 3;

// The light-client requests, each paced per peer under its quota.
enum class PacedRequest : uint8_t { Bootstrap = 0, UpdatesByRange = 1, Finality = 2, Optimistic = 3 };

// A request quota as consensus clients publish theirs: at most `tokens`
// per `window` and peer, a request costing one token (an updates-by-range
// request one per update asked), refilled evenly over the window.
struct RequestQuota {
  int64_t tokens = 1;
  orvane::Duration window;
};
// The quota this node keeps to with every peer: the strictest clients
// publish for the kind, its window widened by a margin for the time the
// request takes to reach the peer.
RequestQuota requestQuota(PacedRequest kind);

using RequestPace = beacon_chain::Peer::RequestPace;
// The earliest a request of `cost` tokens may go to the peer under the
// quota (the past when it may go now): a cell-rate algorithm with a burst
// of the whole quota, as the clients' own limiters run.
orvane::Moment paceDueAt(const RequestPace& pace, const RequestQuota& quota, int64_t cost);
// Counts a request of `cost` tokens sent at `now`.
void paceTake(RequestPace& pace, const RequestQuota& quota, int64_t cost, orvane::Moment now);
// The peer refused the kind at `now` (a rate limit, data it lacks): it is
// not asked again before a whole window has passed, after which its quota
// counts as full again.
void paceRefused(RequestPace& pace, const RequestQuota& quota, orvane::Moment now);

// The refusals in a row after which a peer is let go while another peer
// serves: with a back-off of one quota window per refusal that is minutes
// of refusals.
inline constexpr int64_t p2pRefusalsBeforeDrop = 100;

class P2PLightClientBackend {
 public:
  std::unique_ptr<beacon_chain::Eth2Node> network;
  orvane::Duration peerWait = p2pPeerWait;
  // The peer whose answer came last: the one the engine is checking when
  // it finds an answer false (its rounds run one at a time).
  std::optional<beacon_chain::PeerId> lastAnswerFrom;
};
using P2PLightClientBackendRef = std::shared_ptr<P2PLightClientBackend>;

// A peer-to-peer option whose text does not parse: the operator's to fix.
enum class P2POptionKind : uint8_t {
  Nat,            // `--p2p-nat`: "invalid p2p-nat: <reason>"
  ListenAddress,  // `--p2p-listen-address`: "invalid p2p-listen-address: <reason>"
};
struct P2POptionError {
  P2POptionKind option = P2POptionKind::Nat;
  std::string reason;  // the option parser's message
  bool operator==(const P2POptionError&) const = default;
};
std::string toString(const P2POptionError& e);
inline void appendText(std::string& out, const P2POptionError& e) { out += toString(e); }

// The NAT setting of the `--p2p-nat` text.
results::Result<eth::net::NatConfig, P2POptionError> parseP2PNat(const std::string& text);

// The listen address of the `--p2p-listen-address` text, none when empty.
results::Result<std::optional<orvane::IpAddress>, P2POptionError> parseP2PListenAddress(const std::string& text);

// The node's settings as init hands them to the node builder.
beacon_chain::LightClientConf lightClientConfOf(const P2PBackendConf& conf, const eth::net::NatConfig& nat,
                                                std::vector<std::string> bootstrapNodes,
                                                std::optional<orvane::IpAddress> listenAddress = std::nullopt);

// Builds the node with a fresh key; opens nothing. Errors (BackendError):
// "invalid p2p-nat: <parser message>", "invalid p2p-listen-address:
// <parser message>", the node builder's text. Raises:
// BootstrapFileError for a bootstrap file that cannot be read, is not
// ".txt"/".enr", or yields no record ("no usable record in <file>: <the
// first refusal>"), after its ERROR line (the program then ends with
// status 1).
EngineResult<P2PLightClientBackendRef> init(const P2PBackendConf& conf);
// Opens the ports and starts discovery and dialling. Errors (BackendError):
// the message of a failure to start. Raises: NodeListenError when a port
// cannot be opened, after its FATAL line (the program then ends with
// status 1); CancelledError.
orvane::Future<EngineResult<void>> start(P2PLightClientBackendRef backend);
// Shuts the node down; cancelling the caller does not cut it short. Never
// fails.
orvane::Future<void> stop(P2PLightClientBackendRef backend);
// The four requests, each to the best free peer of the pool (the least
// recently asked among equals), another peer after a failed exchange, at
// most p2pRequestAttempts: (BackendFetchError, "Not enough peers in pool")
// when every pooled peer is busy, or none has come within the backend's
// peerWait; (UnavailableDataError, "every peer is rate limiting <kind>
// requests" or the peer's text) when each peer tried refused (a rate
// limit in any of the forms clients write it, or resource unavailable),
// which costs no peer and no backend score; else
// (BackendFetchError, the networking error's text) of the last exchange.
// An answer that fails verification is blamed on the peer that sent it
// (blameLastAnswer), which is dropped below the dial threshold.
BeaconApiBackendRef getBeaconApiBackend(const P2PLightClientBackendRef& backend);

// Lowers the score of the peer whose answer came last by an invalid
// request's; a peer so brought below the pool's limit leaves the pool and is
// disconnected. False when no answer came from a known peer.
bool blameLastAnswer(P2PLightClientBackend& backend, std::string_view reason);

}  // namespace verified_proxy
