#pragma once
// The partial-message extension's bookkeeping: which peers asked for
// partial messages on which topic, the tracked (topic, group) pairs with
// their per-peer and global limits and eviction countdown, the parts
// metadata exchanged with each peer, and the heartbeat gossip of our own
// parts metadata. What the metadata means is the application's; it is
// compared only byte for byte.

#include <memory>
#include <string>
#include <vector>

#include "metrics/collectors.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extensions.hpp"

namespace zeze2r::pubsub {

struct PartialMessageMetrics {
  std::shared_ptr<metrics::Gauge> groups;           // "zeze2r_gossipsub_partial_message_groups"
  std::shared_ptr<metrics::Counter> groupsDropped;  // "..._groups_dropped"
};
const PartialMessageMetrics& partialMessageMetrics();

bool peerRequestsPartial(const PartialMessageExtension& ext, const PeerId& peer, const std::string& topic);
std::vector<PeerId> peersRequestingPartial(const PartialMessageExtension& ext, const std::string& topic);

// Records the partial-message options of one subscription entry.
void handleSubscribeRPC(PartialMessageExtension& ext, const PeerId& peer, const SubOpts& sub);
// Checks, records the parts metadata of, and hands on one extension RPC.
void handlePartialRPC(PartialMessageExtension& ext, const PeerId& peer, const PartialMessageExtensionRPC& rpc);

// The heartbeat's three steps, in this order.
void reduceHeartbeatsTillEviction(PartialMessageExtension& ext);
void trimToMaxGroups(PartialMessageExtension& ext);
void gossipPartsMetadata(PartialMessageExtension& ext);

// Widens what was sent to the peer by `newMetadata`; true when it changed
// and must be sent.
bool unionWithSentPartsMetadata(PartialMessageExtension& ext, PeerGroupState& peerState, const Bytes& newMetadata);

// Forgets everything the peer left behind: its group state, its
// creator marks (a group nobody else is in goes), counts and options.
void removePartialMessagePeer(PartialMessageExtension& ext, const PeerId& peer);

}  // namespace zeze2r::pubsub
