/*
 * Carries a peer from its first connection event to its removal. peerHook turns the switch's
 * events into onConnEvent calls, where the first connection starts the protocol handshakes and the
 * loss of the last one settles the peer's record. handlePeer puts the peer into the pool and marks
 * it Connected, while disconnect and releasePeer lead it out again. The steps share
 * connectionState, which keeps a disconnect from running twice, and the seen table, which
 * disconnect and the last lost connection write and checkPeer reads to hold back new dials.
 */
#include "beacon_chain/networking/peer_events.hpp"

#include <functional>

#include "beacon_chain/networking/eth2_protocol_dsl.hpp"

#include "eth/p2p/discoveryv5/protocol.hpp"
#include "strelko/log.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/switch/switch.hpp"

namespace beacon_chain {

std::string_view toString(DisconnectionReason r) {
  switch (r) {
    case DisconnectionReason::ClientShutDown: return "ClientShutDown";
    case DisconnectionReason::IrrelevantNetwork: return "IrrelevantNetwork";
    case DisconnectionReason::FaultOrError: return "FaultOrError";
    case DisconnectionReason::TooManyPeers: return "TooManyPeers";
    case DisconnectionReason::PeerScoreLow: return "PeerScoreLow";
    case DisconnectionReason::CommunicationTimeout: return "CommunicationTimeout";
  }
  // Reached by a value that no case names; the log lines then show an empty text.
  return "";
}

// How long disconnect keeps the peer in the seen table, and so how long checkPeer refuses to dial
// it. The times run from five minutes for CommunicationTimeout through an hour for PeerScoreLow to
// a day (86,400 seconds) for IrrelevantNetwork.
orvane::Duration seenPeriod(DisconnectionReason r) {
  switch (r) {
    case DisconnectionReason::ClientShutDown: return orvane::seconds(600);
    case DisconnectionReason::IrrelevantNetwork: return orvane::seconds(86'400);
    case DisconnectionReason::FaultOrError: return orvane::seconds(600);
    case DisconnectionReason::TooManyPeers: return SeenTableTimeReconnect;
    case DisconnectionReason::PeerScoreLow: return orvane::seconds(3'600);
    case DisconnectionReason::CommunicationTimeout: return orvane::seconds(300);
  }
  return orvane::seconds(600);
}

std::string_view toString(PeerStatus s) {
  switch (s) {
    case PeerStatus::Success: return "Success";
    case PeerStatus::DuplicateError: return "DuplicateError";
    case PeerStatus::NoSpaceError: return "NoSpaceError";
    case PeerStatus::LowScoreError: return "LowScoreError";
    case PeerStatus::DeadPeerError: return "DeadPeerError";
  }
  return "";
}

namespace {

std::string shortText(const PeerId& id) { return zeze2r::shortLog(id); }

Future<void> onConnected(Eth2Node* node, PeerRef peer, bool incoming) {
  const PeerId peerId = peer->peerId;
  peer->connections += 1;
  SVP_DEBUG("Peer connection upgraded", topics = "networking", ("peer", zeze2r::toString(peerId)),
            ("connections", peer->connections));
  // Further connections of the same peer are only counted. The first one alone moves the state and
  // runs the handshakes.
  if (peer->connections != 1) co_return;
  switch (peer->connectionState) {
    case ConnectionState::None: peer->connectionState = ConnectionState::Connecting; break;
    case ConnectionState::Disconnected:
      // A peer that left with a negative score is refused only while its seen entry lasts. Once
      // that has lapsed, it starts over below with a score of 0.
      if (peer->score < 0 && isSeen(*node, peerId)) {
        SVP_DEBUG("Got connection attempt from low score peer", topics = "networking", ("peer", shortText(peerId)),
                  ("peer_score", peer->score), ("score_low_limit", PeerScoreLowLimit),
                  ("score_high_limit", PeerScoreHighLimit));
        // Set before the await, so that an event arriving during the close finds the peer as
        // Disconnecting.
        peer->connectionState = ConnectionState::Disconnecting;
        co_await closeConnection(node, peerId);
        co_return;
      }
      peer->connectionState = ConnectionState::Connecting;
      peer->score = 0;
      break;
    case ConnectionState::Disconnecting:
      SVP_DEBUG("Got connection attempt from peer that we are disconnecting", topics = "networking",
                ("peer", shortText(peerId)));
      // The state stays Disconnecting; it becomes Disconnected when onDisconnected sees the last
      // connection go.
      co_await closeConnection(node, peerId);
      co_return;
    // The count says this is the first connection while the state says one is already up. As the
    // two disagree, the peer is disconnected instead of being given a second handshake.
    case ConnectionState::Connecting:
    case ConnectionState::Connected:
      SVP_WARN("Got connection attempt from peer which we already connected", topics = "networking",
               ("peer", shortText(peerId)));
      co_await disconnect(peer, DisconnectionReason::FaultOrError);
      co_return;
  }
  // Must be set before the handshakes, because handlePeer passes the direction to the pool.
  peer->direction = incoming ? PeerType::Incoming : PeerType::Outgoing;
  co_await performProtocolHandshakes(peer, incoming);
}

void onDisconnected(Eth2Node* node, Peer& peer) {
  peer.connections -= 1;
  SVP_DEBUG("Lost connection to peer", topics = "networking", ("peer", shortText(peer.peerId)),
            ("connections", peer.connections));
  // While another connection remains, the peer keeps its state and is not marked seen.
  if (peer.connections != 0) return;
  SVP_DEBUG("Peer disconnected", topics = "networking", ("peer", zeze2r::toString(peer.peerId)),
            ("connections", peer.connections));
  addSeen(*node, peer.peerId, SeenTableTimeReconnect);
  if (peer.disconnectedFut) {
    // The future is taken out of the peer before it is completed, so a later event can't complete
    // it again. The finished() test covers one that has already ended in some other way.
    Future<void> f = peer.disconnectedFut;
    peer.disconnectedFut = Future<void>();
    if (!f.finished()) orvane::complete(f);
  } else {
    SVP_DEBUG("Got new event while peer is already disconnected", topics = "networking",
              ("peer", shortText(peer.peerId)), ("peer_state", toString(peer.connectionState)));
  }
  peer.connectionState = ConnectionState::Disconnected;
  peer.disconnectedAt = orvane::Moment::now();
}

}  // namespace

// Event kinds other than these two are ignored, though the getPeer call comes first in any case.
Future<void> onConnEvent(Eth2Node* node, PeerId peerId, zeze2r::ConnEvent event) {
  PeerRef peer = getPeer(*node, peerId);
  if (event.kind == zeze2r::ConnEventKind::Connected) co_await onConnected(node, peer, event.incoming);
  else if (event.kind == zeze2r::ConnEventKind::Disconnected) onDisconnected(node, *peer);
}

zeze2r::ConnEventHandler peerHook(Eth2Node& node) {
  // The handler keeps a plain pointer, so the node must outlive every event that the switch may
  // still deliver.
  Eth2Node* n = &node;
  return zeze2r::makeConnEventHandler(
      [n](const PeerId& peerId, const zeze2r::ConnEvent& event) { return onConnEvent(n, peerId, event); });
}

Future<void> performProtocolHandshakes(PeerRef peer, bool incoming) {
  // The list is fixed once the node is built: the walk below never sees it change.
  const std::vector<ProtocolInfo> protocols = peer->network->registeredProtocols();
  for (ProtocolInfo p : protocols) {
    // Each handshake is awaited before the next one starts, in the order of registration. A
    // protocol without this callback is passed over.
    if (p->onPeerConnected) co_await p->onPeerConnected(peer, incoming);
    SVP_ASSERT(peer->network == nullptr || peer->network->registeredProtocols().size() == protocols.size(),
               "protocols changed during the handshakes");
  }
}

// Offers the peer to the pool and acts on the answer. Only Success changes its score and marks it
// Connected; a duplicate or dead peer is left as it is.
Future<void> handlePeer(PeerRef peer) {
  Eth2Node& node = *peer->network;
  const PeerStatus res = node.poolRef()->addPeerNoWait(peer, peer->direction);
  switch (res) {
    case PeerStatus::LowScoreError:
    case PeerStatus::NoSpaceError:
      SVP_DEBUG("Peer has low score or there no space in PeerPool", topics = "networking",
                ("peer", shortText(peer->peerId)), ("reason", toString(res)));
      // The reason also sets the waiting time: FaultOrError keeps the peer from being dialled for
      // 600 seconds.
      co_await disconnect(peer, DisconnectionReason::FaultOrError);
      break;
    case PeerStatus::DeadPeerError: break;
    case PeerStatus::DuplicateError:
      SVP_DEBUG("Peer is already present in PeerPool", topics = "networking", ("peer", shortText(peer->peerId)));
      break;
    case PeerStatus::Success:
      // Written only after the pool has taken the peer, so the pool is handed it with the score it
      // had before.
      peer->score = NewPeerScore;
      peer->connectionState = ConnectionState::Connected;
      resolvePeer(*peer);
      SVP_DEBUG("Peer successfully connected", topics = "networking", ("peer", shortText(peer->peerId)),
                ("connections", peer->connections));
      break;
  }
}

// Looks for the peer's node record in the discovery protocol's own table, using the node id
// derived from the peer's public key. Nothing is awaited, and whenever a step yields nothing the
// enr field stays as it was.
void resolvePeer(Peer& peer) {
  const orvane::Moment start = orvane::Moment::now();
  zeze2r::PublicKey key;
  // Only a secp256k1 identity has a discovery node id; other schemes are
  // refused before a peer gets here, and skip the lookup if one ever does.
  if (!zeze2r::extractPublicKey(peer.peerId, key) || key.scheme != zeze2r::PKScheme::Secp256k1) return;
  const eth::discv5::NodeId nodeId = eth::discv5::toNodeId(key.skkey);
  SVP_DEBUG("Peer's ENR recovery task started", topics = "networking",
            ("node_id", utils::toHex(eth::discv5::toBytes(nodeId))), ("peer", shortText(peer.peerId)));
  // The node may run without discovery, and then there is no table to ask.
  if (!peer.network || !peer.network->discoveryRef()) return;
  eth::discv5::DiscoveryNodeRef found = eth::discv5::getNode(*peer.network->discoveryRef(), nodeId);
  if (!found) return;
  peer.enr = found->record;
  networkingMetrics().successfulDiscoveries->inc();
  const orvane::Duration elapsed = orvane::Moment::now() - start;
  // A negative difference is counted as zero. Otherwise nanoseconds become seconds: 2,500,000
  // gives 0.0025.
  const double secs = elapsed < orvane::Duration(0) ? 0.0 : static_cast<double>(orvane::nanoseconds(elapsed)) / 1e9;
  networkingMetrics().resolveTime->observe(secs);
  SVP_DEBUG("Peer's ENR recovered", topics = "networking", ("delay", orvane::toString(elapsed)),
            ("peer", shortText(peer.peerId)));
}

// Closes the connection without a goodbye and touches neither the peer's state nor the seen table;
// onConnected uses it for peers it refuses. Errors are only logged, but a cancellation goes on to
// the caller.
Future<void> closeConnection(Eth2Node* node, PeerId peerId) {
  std::optional<std::string> error;
  try {
    co_await node->switchRef()->disconnect(peerId);
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const results::CatchableError& e) {
    error = e.message();
  }
  if (error)
    SVP_DEBUG("Unexpected error while disconnecting peer", topics = "networking", ("peer", shortText(peerId)),
              ("exc", *error));
}

namespace {
// Stands in as the response reader of a goodbye: it succeeds at once without touching the
// connection.
Future<NetRes<void>> nothingToRead(ConnectionRef) { co_return results::ok(); }
}  // namespace

Future<void> sendGoodbye(PeerRef peer, DisconnectionReason reason) {
  const uint64_t code = static_cast<uint64_t>(reason);
  std::vector<uint8_t> body(8);
  // The code goes out as an SSZ uint64, lowest byte first: a code of 3 becomes the byte 3 followed
  // by seven zero bytes.
  for (size_t i = 0; i < 8; ++i) body[i] = static_cast<uint8_t>(code >> (8 * i));
  // Nothing is read: a client answers a goodbye with nothing, or closes.
  std::function<Future<NetRes<void>>(ConnectionRef)> reader = &nothingToRead;
  // The peer is leaving: what the exchange would cost it is left aside.
  const int64_t score = peer->score;
  NetRes<void> sent = co_await doMakeEth2Request<void>(peer, std::string(goodbyeProtocolId), std::move(body),
                                                       std::move(reader), goodbyeTimeout);
  peer->score = score;
  // A lost goodbye is no error for the caller, since disconnect closes the connection either way.
  if (!sent)
    SVP_DEBUG("Goodbye not delivered", topics = "networking", ("peer", shortText(peer->peerId)),
              ("reason", toString(reason)), ("err", toString(sent.error())));
}

// Marks the peer, says goodbye if it is still connected, then closes the connection. It ends with
// the state at Disconnecting; onDisconnected makes the final step to Disconnected.
Future<void> disconnect(PeerRef peer, DisconnectionReason reason) {
  if (peer->connectionState == ConnectionState::Disconnecting || peer->connectionState == ConnectionState::Disconnected)
    co_return;
  // Set before the first await, so that a second call made during the goodbye returns at the test
  // above.
  peer->connectionState = ConnectionState::Disconnecting;
  Eth2Node* node = peer->network;
  // Entered before the goodbye, which may take up to goodbyeTimeout, so that checkPeer already
  // refuses the peer in the meantime. For PeerScoreLow the entry is made for 3,600 seconds.
  addSeen(*node, peer->peerId, seenPeriod(reason));
  SVP_DEBUG("Disconnecting peer", topics = "networking", ("peer", shortText(peer->peerId)),
            ("reason", toString(reason)), ("peer_score", peer->score));
  if (node->switchRef() && node->switchRef()->isConnected(peer->peerId)) co_await sendGoodbye(peer, reason);
  std::optional<std::string> error;
  try {
    co_await node->switchRef()->disconnect(peer->peerId);
  } catch (const orvane::CancelledError&) {
    // A cancellation is passed on, while other errors are kept as text and logged below.
    throw;
  } catch (const results::CatchableError& e) {
    error = e.message();
  }
  if (error)
    SVP_WARN("Unexpected error while disconnecting peer", topics = "networking", ("peer", shortText(peer->peerId)),
             ("reason", toString(reason)), ("exc", *error));
}

// True if the peer may be dialled: it is neither in the pool nor in the seen table. Without a pool
// only the seen table decides. The discovery loop asks before queueing and dialPeer asks again
// before connecting.
bool checkPeer(Eth2Node& node, const PeerAddr& peerAddr) {
  if (node.poolRef() && node.poolRef()->hasPeer(peerAddr.peerId)) {
    SVP_TRACE("Already connected", topics = "networking", ("peer", shortText(peerAddr.peerId)));
    return false;
  }
  if (isSeen(node, peerAddr.peerId)) {
    SVP_TRACE("Recently connected", topics = "networking", ("peer", shortText(peerAddr.peerId)));
    return false;
  }
  return true;
}

void releasePeer(Peer& peer) {
  if (peer.connectionState == ConnectionState::Disconnecting || peer.connectionState == ConnectionState::Disconnected)
    return;
  // The bound is zero, not PeerScoreLowLimit, which is only logged: a score of 0 keeps the peer,
  // -1 disconnects it.
  if (peer.score >= 0) return;
  SVP_DEBUG("Peer was disconnected due to low score", topics = "networking", ("peer", shortText(peer.peerId)),
            ("peer_score", peer.score), ("score_low_limit", PeerScoreLowLimit),
            ("score_high_limit", PeerScoreHighLimit));
  // This function is no coroutine, so the disconnect runs on its own after the return. The PeerRef
  // handed over gives it its own reference to the peer.
  orvane::asyncSpawn(disconnect(PeerRef(&peer), DisconnectionReason::PeerScoreLow));
}

// Leaving the pool does not by itself end the connection: a peer with a score of zero or more
// stays connected.
void onDeletePeer(Peer& peer) { releasePeer(peer); }

}  // namespace beacon_chain
