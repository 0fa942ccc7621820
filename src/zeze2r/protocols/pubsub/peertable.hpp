#pragma once
// Topic peer tables: topic -> the set of peers that play a role for it
// (flooding subscribers, mesh, fanout, ...). Set membership is by peer id:
// a second peer object with an id already present is the same member, and
// the first one inserted stays. Only removePeer drops a topic key, once its
// set is empty.

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "zeze2r/protocols/pubsub/pubsubpeer.hpp"

namespace zeze2r::pubsub {

struct PubSubPeerHash {
  size_t operator()(const PubSubPeerRef& p) const noexcept { return std::hash<PeerId>{}(p->peerId); }
};
struct PubSubPeerEq {
  bool operator()(const PubSubPeerRef& a, const PubSubPeerRef& b) const noexcept { return a->peerId == b->peerId; }
};
using PubSubPeerSet = std::unordered_set<PubSubPeerRef, PubSubPeerHash, PubSubPeerEq>;
using PeerTable = std::unordered_map<std::string, PubSubPeerSet>;

// True when the peer id was not yet in the topic's set.
bool addPeer(PeerTable& table, const std::string& topic, const PubSubPeerRef& peer);
void removePeer(PeerTable& table, const std::string& topic, const PubSubPeerRef& peer);
bool hasPeer(const PeerTable& table, const std::string& topic, const PubSubPeerRef& peer);
size_t peers(const PeerTable& table, const std::string& topic);
// Members whose send stream runs over an outbound connection.
size_t outboundPeers(const PeerTable& table, const std::string& topic);

}  // namespace zeze2r::pubsub
