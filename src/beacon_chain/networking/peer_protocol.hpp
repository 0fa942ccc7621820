#pragma once
// The status-sync protocol ("PeerSync"): its per-node and per-peer state,
// the node's own status, the check of a peer's status, the client family
// read from an agent string and the texts of goodbye reasons.

#include <cstdint>
#include <string>
#include <string_view>

#include "beacon_chain/networking/eth2_network.hpp"
#include "results/results.hpp"

namespace beacon_chain {

struct PeerSyncNetworkState {
  RuntimeConfig cfg;
  std::shared_ptr<const ForkDigests> forkDigests;
  Eth2Digest genesisBlockRoot;
  GetBeaconTimeFn getBeaconTime;
};

struct PeerSyncPeerState {
  orvane::Moment statusLastTime;
  orvane::Moment metadataLastTime;
  StatusMsgV2 statusMsg;
};

// The per-peer state initializer of "PeerSync": a zeroed state.
ProtocolState createPeerState(Peer& peer);

// A light client's status: genesis as head, nothing finalized, the digest
// of the wall epoch.
StatusMsgV2 getCurrentStatus(const PeerSyncNetworkState& state);

// Why a peer's status makes it irrelevant to us (it is disconnected).
enum class StatusCheckError : uint8_t {
  FinalizedAfterWallClock,  // its finalized epoch is past our wall epoch
  FinalizedAfterHead,       // its finalized epoch is past its head's, with another root
  HeadAfterWallClock,       // its head slot is past our wall slot
  ForkDigestMismatch,       // another fork digest than ours at the wall epoch
  DifferentFinality,        // nothing finalized, and a root other than our genesis block
};
std::string_view enumName(StatusCheckError e) noexcept;
// The text of the logs ("fork digests differ", ...).
std::string_view errorText(StatusCheckError e) noexcept;

// The first check a peer's status fails; ok when relevant.
results::Result<void, StatusCheckError> checkStatusMsg(const PeerSyncNetworkState& state, const StatusMsgV2& status);

// The status in log lines: its fields, roots as their first 4 bytes in hex.
std::string shortLog(const StatusMsgV2& status);

// The client family of an agent string (any letter case); Pending when empty.
Eth2Agent agentFromString(std::string_view agent);
// "pending", "unrecognized", "sorvel", ...: the log name and metric label.
std::string_view logName(Eth2Agent agent);
// The log text of a goodbye reason from a peer of this family.
std::string goodbyeReasonText(Eth2Agent agent, uint64_t code);

// ---- the exchanges ----

// The node's protocol state and a peer's; both exist once "PeerSync" is
// registered on the node.
PeerSyncNetworkState& peerSyncState(Eth2Node& node);
PeerSyncPeerState& peerSyncState(Peer& peer);

// Asks the peer for its status, sending ours: one chunk within 10 s.
// Raises: CancelledError.
Future<NetRes<StatusMsgV2>> statusV2(PeerRef peer, StatusMsgV2 status);
// The same over status v1, the answer in the v2 form (no earliest
// available slot). Raises: CancelledError.
Future<NetRes<StatusMsgV2>> statusV1(PeerRef peer, StatusMsgV2 status);
// The exchange of the fork in force: v2 from Fulu, v1 before it.
// Raises: CancelledError.
Future<NetRes<StatusMsgV2>> statusOfFork(PeerRef peer, StatusMsgV2 status);
// The protocol's handshake on a new peer: status out, the answer checked,
// the peer admitted or dropped. Raises: CancelledError.
Future<void> PeerSyncPeerConnected(PeerRef peer, bool incoming);
// False, after dropping the peer as irrelevant, when its status fails the
// check. Raises: CancelledError.
Future<bool> handleStatusV2(PeerRef peer, StatusMsgV2 theirStatus);
void setStatusV2Msg(Peer& peer, const StatusMsgV2& statusMsg);
// The incoming status: ours answered first, theirs judged after. Raises:
// the stream's write errors, CancelledError.
Future<void> statusV2UserHandler(PeerRef peer, StatusMsgV2 theirStatus, SingleChunkResponse<StatusMsgV2> response);
// The same for a status v1 request, answered in v1. Raises: as above.
Future<void> statusV1UserHandler(PeerRef peer, StatusMsg theirStatus, SingleChunkResponse<StatusMsg> response);
// Counts and logs a received goodbye; nothing is answered.
Future<void> goodbyeUserHandler(PeerRef peer, uint64_t reason);
// The peer's client family from the agent its identify reported.
void refreshRemoteAgent(Peer& peer);

// The mounters of the incoming protocols, run when "PeerSync" is
// registered on a node with a switch: every version a peer of any fork
// since phase 0 may ask.
void statusV1Mounter(Eth2Node& node);
void statusV2Mounter(Eth2Node& node);
void pingMounter(Eth2Node& node);
void getMetadataMounter(Eth2Node& node);
void getMetadata_v2Mounter(Eth2Node& node);
void getMetadata_v3Mounter(Eth2Node& node);
void goodbyeMounter(Eth2Node& node);

}  // namespace beacon_chain
