/*
 * Keeps each peer at most once per topic, and treats an absent topic like an empty one: the
 * lookups use find and leave the table unchanged, insertion creates the key, and removal drops it
 * with the last member.
 */
#include "zeze2r/protocols/pubsub/peertable.hpp"

namespace zeze2r::pubsub {

bool addPeer(PeerTable& table, const std::string& topic, const PubSubPeerRef& peer) {
  return table[topic].insert(peer).second;
}

void removePeer(PeerTable& table, const std::string& topic, const PubSubPeerRef& peer) {
  auto it = table.find(topic);
  if (it == table.end()) return;
  // Matches by peer id, so another object for the same peer removes the member too.
  it->second.erase(peer);
  if (it->second.empty()) table.erase(it);
}

bool hasPeer(const PeerTable& table, const std::string& topic, const PubSubPeerRef& peer) {
  auto it = table.find(topic);
  return it != table.end() && it->second.count(peer) != 0;
}

size_t peers(const PeerTable& table, const std::string& topic) {
  auto it = table.find(topic);
  return it == table.end() ? 0 : it->second.size();
}

size_t outboundPeers(const PeerTable& table, const std::string& topic) {
  auto it = table.find(topic);
  if (it == table.end()) return 0;
  size_t n = 0;
  for (const auto& p : it->second)
    if (p->outbound()) ++n;
  return n;
}

}  // namespace zeze2r::pubsub
