/*
 * Settles which extensions are active with a peer and passes router events on to them. The two
 * halves of a negotiation may happen in either order: addPeer marks our announcement as sent,
 * handleRPC stores the peer's, and whichever comes second calls onNegotiated. Both work on the
 * maps in ExtensionsState, which removePeer clears for the departing peer.
 */
#include "zeze2r/protocols/pubsub/gossipsub/extensions_negotiation.hpp"

#include "zeze2r/protocols/pubsub/gossipsub/extension_partial_message.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extension_preamble.hpp"

namespace zeze2r::pubsub {

namespace {

constexpr double kAnnouncementPenalty = 0.1;

// Looks up with find, so asking adds no entry. A peer that announced nothing reads as supporting
// nothing.
PeerExtensions announced(const ExtensionsState& s, const PeerId& peer) {
  auto it = s.peerExtensions.find(peer);
  return it == s.peerExtensions.end() ? PeerExtensions{} : it->second;
}

}  // namespace

// The budget is a running total per peer. With a budget of 100 and 90 used, a ping of 20 bytes
// gets no pong, while a later one of 10 still fits.
void PingPongExtension::onHandleRPC(const PeerId& peer, const RPCMsg& rpc) {
  if (!rpc.pingpongExtension || !rpc.pingpongExtension->ping) return;
  const Bytes& ping = *rpc.pingpongExtension->ping;
  const int64_t n = static_cast<int64_t>(ping.size());
  int64_t& used = usedBudget[peer];
  if (used + n > config.peerBudgetBytes) return;
  used += n;
  config.sendPong(peer, ping);
}

PeerExtensions toPeerExtensions(const ControlExtensions& ce) {
  return PeerExtensions{ce.testExtension.value_or(false), ce.partialMessageExtension.value_or(false),
                        ce.pingpongExtension.value_or(false), ce.preambleExtension.value_or(false)};
}

ControlExtensions makeControlExtensions(const ExtensionsState& s) { return s.nodeExtensions; }

bool isControlSent(const ExtensionsState& s, const PeerId& peer) { return s.sentExtensions.contains(peer); }

void addPeer(ExtensionsState& s, const PeerId& peer) {
  // Checked before the insert below, so that a second call for the same peer does not report the
  // negotiation again.
  if (!s.sentExtensions.contains(peer) && s.peerExtensions.contains(peer)) onNegotiated(s, peer);
  s.sentExtensions.insert(peer);
}

void handleRPC(ExtensionsState& s, const PeerId& peer, const RPCMsg& rpc) {
  if (rpc.control && rpc.control->extensions) {
    if (s.receivedNonExtCtrlMsg.contains(peer) || s.peerExtensions.contains(peer)) {
      s.updatePeerBehaviorPenalty(peer, kAnnouncementPenalty);
    } else {
      s.peerExtensions[peer] = toPeerExtensions(*rpc.control->extensions);
      if (s.sentExtensions.contains(peer)) onNegotiated(s, peer);
    }
  } else if (s.lastNonExtCtrlPeer.data.empty() || !(s.lastNonExtCtrlPeer == peer)) {
    // lastNonExtCtrlPeer remembers the last peer marked, which spares the map write while one peer
    // sends several RPCs in a row.
    s.receivedNonExtCtrlMsg[peer] = true;
    s.lastNonExtCtrlPeer = peer;
  }
  // Runs after the announcement is stored, so an extension hears onNegotiated before it sees the
  // RPC that completed the negotiation.
  for (const auto& ext : s.extensions) ext->onHandleRPC(peer, rpc);
}

void onNegotiated(ExtensionsState& s, const PeerId& peer) {
  const PeerExtensions pe = announced(s, peer);
  for (const auto& ext : s.extensions)
    if (ext->isSupported(pe)) ext->onNegotiated(peer);
}

void heartbeat(ExtensionsState& s) {
  for (const auto& ext : s.extensions) ext->onHeartbeat();
}

void removePeer(ExtensionsState& s, const PeerId& peer) {
  // Read before the erases below, which would leave no flags to choose the extensions by.
  const PeerExtensions pe = announced(s, peer);
  for (const auto& ext : s.extensions) {
    if (ext->isSupported(pe)) ext->onRemovePeer(peer);
    else if (ext == s.partialMessageExtension)
      // Its options, counts and creator marks come from every peer's RPCs,
      // announced or not.
      removePartialMessagePeer(*s.partialMessageExtension, peer);
  }
  s.peerExtensions.erase(peer);
  s.sentExtensions.erase(peer);
  s.receivedNonExtCtrlMsg.erase(peer);
  // Were the name kept, a returning peer's first plain RPC would skip its mark, and a late
  // announcement would then pass as a first one.
  if (s.lastNonExtCtrlPeer == peer) s.lastNonExtCtrlPeer.data.clear();
}

bool peerRequestsPartial(const ExtensionsState& s, const PeerId& peer, const std::string& topic) {
  return s.partialMessageExtension && peerRequestsPartial(*s.partialMessageExtension, peer, topic);
}

void preambleBroadcast(ExtensionsState& s, const RPCMsg& rpc, const std::vector<PeerId>& peers) {
  if (s.preambleExtension) preambleBroadcast(*s.preambleExtension, rpc, peers);
}

void preambleBroadcastIfNotReceiving(ExtensionsState& s, const RPCMsg& rpc, const std::vector<PeerId>& peers) {
  if (s.preambleExtension) preambleBroadcastIfNotReceiving(*s.preambleExtension, rpc, peers);
}

void preambleMsgReceived(ExtensionsState& s, const PeerId& peer, const MessageId& msgId, int64_t size) {
  if (s.preambleExtension) preambleMsgReceived(*s.preambleExtension, peer, msgId, size);
}

bool preambleHandleIHave(ExtensionsState& s, const PeerId& peer, const MessageId& msgId) {
  return s.preambleExtension && handleIHave(*s.preambleExtension, peer, msgId);
}

}  // namespace zeze2r::pubsub
