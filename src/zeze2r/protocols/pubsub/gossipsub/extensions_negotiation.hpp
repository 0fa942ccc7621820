#pragma once
// How two peers agree on extensions: each side sends its announcement
// once, in its first RPC; an extension is active towards a peer once both
// announcements are known. RPCs, heartbeats and peer departures are
// passed on to the configured extensions, and the router reaches the
// partial-message and preamble extensions through the forwarders below.

#include <string>
#include <vector>

#include "zeze2r/protocols/pubsub/gossipsub/extensions.hpp"

namespace zeze2r::pubsub {

PeerExtensions toPeerExtensions(const ControlExtensions& ce);
ControlExtensions makeControlExtensions(const ExtensionsState& s);
bool isControlSent(const ExtensionsState& s, const PeerId& peer);

// Our announcement is being sent to the peer.
void addPeer(ExtensionsState& s, const PeerId& peer);
// One received RPC, after its subscriptions were handled. A late or
// second announcement costs the peer 0.1 and is ignored.
void handleRPC(ExtensionsState& s, const PeerId& peer, const RPCMsg& rpc);
// Tells every extension the peer supports that negotiation is complete.
void onNegotiated(ExtensionsState& s, const PeerId& peer);
void heartbeat(ExtensionsState& s);
// The peer left: the extensions forget it, then so does the state, so a
// reconnecting peer negotiates afresh. The partial-message extension
// forgets it whether or not it announced that extension.
void removePeer(ExtensionsState& s, const PeerId& peer);

// ---- forwarders; each does nothing (false, for the queries) without the extension ----

bool peerRequestsPartial(const ExtensionsState& s, const PeerId& peer, const std::string& topic);
void preambleBroadcast(ExtensionsState& s, const RPCMsg& rpc, const std::vector<PeerId>& peers);
void preambleBroadcastIfNotReceiving(ExtensionsState& s, const RPCMsg& rpc, const std::vector<PeerId>& peers);
void preambleMsgReceived(ExtensionsState& s, const PeerId& peer, const MessageId& msgId, int64_t size);
bool preambleHandleIHave(ExtensionsState& s, const PeerId& peer, const MessageId& msgId);

}  // namespace zeze2r::pubsub
