#include "zeze2r/protocols/kademlia/peer_registry.hpp"

namespace zeze2r::kademlia {

std::optional<PeerRecord> get(const PeerRegistry& registry, const Key& nodeId) {
  auto it = registry.peers.find(nodeId);
  if (it == registry.peers.end()) return std::nullopt;
  return it->second;
}

PeerRecord upsert(PeerRegistry& registry, const Key& nodeId, orvane::Moment now) {
  auto [it, inserted] = registry.peers.try_emplace(nodeId, PeerRecord{nodeId, now, std::nullopt});
  if (!inserted) it->second.lastSeen = now;
  return it->second;
}

void addMembership(PeerRegistry& registry, const Key& nodeId, const Key& tableId, orvane::Moment now) {
  registry.tablesByPeer[nodeId].try_emplace(tableId, Membership{now});
}

void removeMembership(PeerRegistry& registry, const Key& nodeId, const Key& tableId) {
  auto it = registry.tablesByPeer.find(nodeId);
  if (it != registry.tablesByPeer.end()) {
    it->second.erase(tableId);
    if (!it->second.empty()) return;
    registry.tablesByPeer.erase(it);
  }
  registry.peers.erase(nodeId);
}

std::optional<Membership> membership(const PeerRegistry& registry, const Key& nodeId, const Key& tableId) {
  auto it = registry.tablesByPeer.find(nodeId);
  if (it == registry.tablesByPeer.end()) return std::nullopt;
  auto m = it->second.find(tableId);
  if (m == it->second.end()) return std::nullopt;
  return m->second;
}

orvane::Moment lastActivity(const PeerRecord& record, const Membership& membership) {
  return record.lastUsefulAt ? *record.lastUsefulAt : membership.addedAt;
}

bool isReplaceable(const PeerRecord& record, const Membership& membership, orvane::Duration gracePeriod,
                   orvane::Moment now) {
  // Moment subtraction is never negative: an activity after now is zero.
  return (now - lastActivity(record, membership)) > gracePeriod;
}

bool isReplaceable(const PeerRegistry& registry, const Key& nodeId, const Key& tableId, orvane::Duration gracePeriod,
                   orvane::Moment now) {
  auto m = membership(registry, nodeId, tableId);
  if (!m) return true;
  auto it = registry.peers.find(nodeId);
  if (it == registry.peers.end()) return true;
  return isReplaceable(it->second, *m, gracePeriod, now);
}

void markUseful(PeerRegistry& registry, const Key& nodeId, orvane::Moment now) {
  auto it = registry.peers.find(nodeId);
  if (it == registry.peers.end()) return;
  it->second.lastSeen = now;
  it->second.lastUsefulAt = now;
}

}  // namespace zeze2r::kademlia
