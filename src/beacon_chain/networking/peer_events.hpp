#pragma once
// Connection events and peer handshakes: the switch's connection reports
// drive each peer's state; the first connection runs the protocols'
// handshakes, a good status admits the peer into the pool, and a dropped
// peer is held in the seen table for its reason's period.
//
// Every asynchronous operation raises only CancelledError. Everything runs
// on the event-loop thread.

#include <cstdint>
#include <string_view>

#include "beacon_chain/networking/eth2_network.hpp"
#include "zeze2r/switch/connmanager.hpp"

namespace beacon_chain {

enum class DisconnectionReason : uint8_t {
  ClientShutDown = 1,
  IrrelevantNetwork = 2,
  FaultOrError = 3,
  // A peer let go for lack of use: one over the peer target, or one that
  // only refuses. It may come back after a short while.
  TooManyPeers = 129,
  PeerScoreLow = 237,
  CommunicationTimeout = 238,
};
std::string_view toString(DisconnectionReason r);
// How long this node keeps a peer it dropped for the reason out.
orvane::Duration seenPeriod(DisconnectionReason r);

// The seen period after a peer's last connection closed.
inline constexpr orvane::Duration SeenTableTimeReconnect = orvane::Duration(60LL * 1'000'000'000);

std::string_view toString(PeerStatus s);

Future<void> onConnEvent(Eth2Node* node, PeerId peerId, zeze2r::ConnEvent event);
// The handler node construction registers for both event kinds.
zeze2r::ConnEventHandler peerHook(Eth2Node& node);

Future<void> performProtocolHandshakes(PeerRef peer, bool incoming);
// Admits a peer whose status was accepted, or drops it.
Future<void> handlePeer(PeerRef peer);
// Looks the peer's node record up in the local discovery table.
void resolvePeer(Peer& peer);
Future<void> closeConnection(Eth2Node* node, PeerId peerId);
// The longest a goodbye may hold up the close that follows it.
inline constexpr orvane::Duration goodbyeTimeout = orvane::Duration(1'000'000'000LL);
// Sends the peer a goodbye with the reason's code, the whole exchange
// within goodbyeTimeout; whether it went out, answered or not, changes
// nothing (the peer is leaving). Raises: CancelledError.
Future<void> sendGoodbye(PeerRef peer, DisconnectionReason reason);
// Holds the peer off for the reason's period, says goodbye with its code
// and closes the connection.
Future<void> disconnect(PeerRef peer, DisconnectionReason reason);
// Whether a discovered address is worth dialing.
bool checkPeer(Eth2Node& node, const PeerAddr& peerAddr);
// Starts the drop of a peer whose score has fallen below 0.
void releasePeer(Peer& peer);
void onDeletePeer(Peer& peer);

}  // namespace beacon_chain
