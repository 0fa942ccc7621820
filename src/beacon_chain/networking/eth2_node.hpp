#pragma once
// The consensus node's life: keeping itself supplied with peers (the
// discovery loop, the connect workers and their dials), the maintenance
// loops (metadata refresh, trimming of surplus peers), and its start and
// stop.
//
// Every asynchronous operation here raises only CancelledError. Everything
// runs on the event-loop thread; the loops and workers share the node's
// tables and its connect queue without locks and interleave only at their
// awaits.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "beacon_chain/networking/eth2_network.hpp"
#include "beacon_chain/networking/peer_events.hpp"
#include "eth/net/nat.hpp"
#include "results/results.hpp"
#include "ssz_serialization/types.hpp"

namespace beacon_chain {

// ---- construction ----

// What the node is built from: the light client's peer-to-peer settings.
struct LightClientConf {
  std::vector<std::string> bootstrapNodes;
  std::string bootstrapNodesFile;
  std::optional<orvane::IpAddress> listenAddress;
  bool tcpEnabled = true;
  orvane::Port tcpPort = 9000;
  bool quicEnabled = false;
  orvane::Port quicPort = 9001;
  orvane::Port udpPort = 9000;
  int64_t maxPeers = 160;
  // The peers the node wants (discovery dials up to it, trimming keeps to
  // it), at most maxPeers; none: maxPeers.
  std::optional<int64_t> peerTarget;
  std::optional<int64_t> hardMaxPeers;
  eth::net::NatConfig nat;
  bool enrAutoUpdate = false;
  std::string agentString = "sorvel-verified-proxy";
  bool discv5Enabled = true;
  std::vector<std::string> directPeers;
  std::optional<int64_t> bandwidthEstimate;
};

// The record fork id at an epoch, the one discovery announces (the next
// fork's version only from one epoch before it), and the next fork's
// digest (zero when none is scheduled).
struct NodeForkIds {
  ENRForkID forkId;
  ENRForkID discoveryForkId;
  ForkDigest nextForkDigest;
};
NodeForkIds nodeForkIds(const RuntimeConfig& cfg, const ForkDigests& forkDigests,
                        const Eth2Digest& genesisValidatorsRoot, Epoch epoch);

// Why the node could not be built. Each kind's text is the one a user
// reads at start-up.
enum class NodeBuildErrorKind : uint8_t {
  SwitchRefused,      // the switch builder refused the settings: its message
  PubsubNotMounted,   // "Cannot mount pubsub: <the switch's message>"
  InvalidDirectPeer,  // "Invalid direct peer" (the warning before it names the entry)
  MaxPeersTooLow,     // "maxPeers must be at least 1"
  MaxPeersTooHigh,    // "maxPeers must be at most <the largest whose hard limit fits>"
};
struct NodeBuildError {
  NodeBuildErrorKind kind;
  std::string detail;  // the switch's message for the first two kinds, else empty
};
std::string errorText(const NodeBuildError& e);

// The switch of the node: Noise, at most maxPeers connections, the agent,
// mplex and TCP (with TCP enabled), QUIC (with QUIC enabled). Errors:
// SwitchRefused.
results::Result<std::shared_ptr<zeze2r::Switch>, NodeBuildError> newBeaconSwitch(
    const LightClientConf& config, const zeze2r::PrivateKey& seckey, std::vector<zeze2r::MultiAddress> addresses,
    const orvane::HmacDrbgContext& rng);

// Builds the node; opens nothing. Errors: every NodeBuildErrorKind.
// Raises: BootstrapFileError (after its ERROR line).
results::Result<std::unique_ptr<Eth2Node>, NodeBuildError> createEth2Node(
    const orvane::HmacDrbgContext& rng, const LightClientConf& config, const zeze2r::KeyPair& netKeys,
    const RuntimeConfig& cfg, std::shared_ptr<const ForkDigests> forkDigests, GetBeaconTimeFn getBeaconTime,
    const Eth2Digest& genesisValidatorsRoot);

// Records the custody group count in the metadata (its sequence number
// raised) and in the discovery record's "cgc" field.
void loadCgcnetMetadataAndEnr(Eth2Node& node, uint8_t cgcnets, const ColumnMap& map);
// The same once Fulu is in force: at once when it is, else held in
// custodyAtFulu for applyCustodyAtFulu.
void loadCustodyAtFulu(Eth2Node& node, uint8_t cgcnets, const ColumnMap& map);
// Takes on the held custody when Fulu has come into force; each discovery
// cycle calls it.
void applyCustodyAtFulu(Eth2Node& node);

// ---- dialing ----

inline constexpr int connWorkerCount = 20;
inline constexpr orvane::Duration failedDialSeenPeriod = orvane::Duration(300LL * 1'000'000'000);
inline constexpr orvane::Duration discoveryCyclePause = orvane::Duration(5LL * 1'000'000'000);

// The wanted attestation and sync committee subnets: those whose gossip
// topics lack peers (low, then below the mesh's lower bound, then below
// its outgoing bound, else not high). Sets the three fan-out gauges.
std::pair<ssz_serialization::BitArray<64>, ssz_serialization::BitArray<4>> getLowSubnets(Eth2Node& node);

// The gossip topic of attestation subnet n, and of sync committee subnet n.
std::string attestationTopic(const ForkDigest& digest, uint64_t subnet);
std::string syncCommitteeTopic(const ForkDigest& digest, uint64_t subnet);

// Dials one address within the node's connect timeout; a failed or timed
// out dial holds the peer in the seen table for 5 minutes. Completes
// normally whatever the outcome. Raises: nothing.
Future<void> dialPeer(Eth2Node* node, PeerAddr peerAddr, int index);
// Queues the address for the connect workers; the peer counts as a
// pending dial until a worker is done with it. Waits while the queue is
// full. Raises: CancelledError.
Future<void> queueDial(Eth2Node* node, PeerAddr peerAddr);
// Takes addresses from the connect queue and dials them while the pool is
// below its hard maximum. Loops until cancelled. Raises: CancelledError.
Future<void> connectWorker(Eth2Node* node, int index);
// Cycles of subnet needs, a discovery query, the new peers queued and a
// 5-second pause. Loops until cancelled. Raises: CancelledError.
Future<void> runDiscoveryLoop(Eth2Node* node);

// ---- maintenance ----

inline constexpr orvane::Duration metadataLoopPause = orvane::Duration(5LL * 1'000'000'000);
inline constexpr orvane::Duration metadataMaxAge = orvane::Duration(1800LL * 1'000'000'000);
inline constexpr orvane::Duration metadataRequestTimeout = orvane::Duration(10LL * 1'000'000'000);
inline constexpr int64_t maxFailedMetadataRequests = 3;

// The peer's metadata: one chunk within `timeout`. Raises: CancelledError.
Future<NetRes<MetaData>> getMetadata_v3(PeerRef peer, orvane::Duration timeout);
// The same over metadata v2 (no custody count). Raises: CancelledError.
Future<NetRes<MetaData>> getMetadata_v2(PeerRef peer, orvane::Duration timeout);
// The request of the fork in force: v3 from Fulu, v2 before it. Raises:
// CancelledError.
Future<NetRes<MetaData>> getMetadataOfFork(PeerRef peer, orvane::Duration timeout);
// One metadata request: the answer is stored, a failure counted. Raises:
// CancelledError.
Future<void> updatePeerMetadata(Eth2Node* node, PeerId peerId);
// One pass of the metadata loop: requests for connected peers with no or
// old metadata, then the drop of peers whose requests keep failing.
// Raises: CancelledError.
Future<void> peerPingerPass(Eth2Node* node);
// Passes 5 s apart, until cancelled. Raises: CancelledError.
Future<void> peerPingerHeartbeat(Eth2Node* node);
// Trims one surplus peer at a time, about as many per second as there are
// surplus peers, until cancelled. Raises: CancelledError.
Future<void> peerTrimmerHeartbeat(Eth2Node* node);
// The pause after a trimming pass with this many surplus peers.
orvane::Duration trimmerPause(int64_t excessPeers) noexcept;

// -1, 0 or 1 by the scores alone: the trimming order.
int sortPerScore(const std::pair<PeerId, int64_t>& a, const std::pair<PeerId, int64_t>& b) noexcept;
// Starts the disconnection of up to `count` connected peers (not direct
// peers), the lowest ranked first by their subnets and their share of the
// gossip topics; nothing while too few peers have metadata.
void trimConnections(Eth2Node& node, int64_t count);

// ---- start and stop ----

inline constexpr orvane::Duration nodeStopTimeout = orvane::Duration(5LL * 1'000'000'000);

// Thrown by startListening when a socket cannot be bound, after its FATAL
// line: the program ends with status 1 through its orderly stop.
SVP_DECLARE_ERROR(NodeListenError, results::CatchableError);

// Opens discovery (when enabled) and starts the switch. Raises:
// NodeListenError, CancelledError (the switch's listeners closed again).
Future<void> startListening(Eth2Node* node);
// Launches the peer counter, the connect workers, discovery with its loop
// (and queues the bootstrap records of the node's fork that have a TCP
// address; without discovery every bootstrap record), the metadata and
// trimming loops.
// Raises: CancelledError.
Future<void> start(Eth2Node* node);
// Stops the switch, the loops, the workers and discovery, waiting at most
// 5 s; also completes on a node never started. Raises: CancelledError.
Future<void> stop(Eth2Node* node);
// The pool's peer counter: the gauge sbc_peers.
void onPeerCountChanged(Eth2Node& node);

}  // namespace beacon_chain
