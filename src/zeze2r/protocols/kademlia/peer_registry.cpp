/*
 * Keeps one map entry per peer, holding its last-seen and last-useful times and its table
 * memberships. A record exists only while lastSeen is set: upsert and touch set it, whereas
 * addMembership can make an entry without one, which get and markUseful treat as having no record.
 * removeMembership erases the whole entry once no membership is left, and isReplaceable judges a
 * peer by these times.
 */
#include "zeze2r/protocols/kademlia/peer_registry.hpp"

#include <algorithm>

namespace zeze2r::kademlia {

namespace {

// The writable lookup for markUseful. It uses find because operator[] would create the entry.
RegistryEntry* entryOf(PeerRegistry& registry, const Key& nodeId) {
  auto it = registry.entries.find(nodeId);
  return it == registry.entries.end() ? nullptr : &it->second;
}

// The peer's entry with its record seen at `now`, both made when missing.
RegistryEntry& recordOf(PeerRegistry& registry, const Key& nodeId, orvane::Moment now) {
  RegistryEntry& e = registry.entries[nodeId];
  e.lastSeen = now;
  return e;
}

}  // namespace

// The pointer survives the adding of other peers, as unordered_map does not move its elements, but
// not the removal of this one.
const RegistryEntry* entryOf(const PeerRegistry& registry, const Key& nodeId) {
  auto it = registry.entries.find(nodeId);
  return it == registry.entries.end() ? nullptr : &it->second;
}

// A linear search. The pointer leads into the entry's vector, so adding or removing a membership
// can invalidate it.
const Membership* membershipIn(const RegistryEntry& entry, const Key& tableId) {
  for (const auto& [table, m] : entry.tables)
    if (table == tableId) return &m;
  return nullptr;
}

orvane::Moment lastSeenOf(const PeerRegistry& registry, const Key& nodeId) {
  const RegistryEntry* e = entryOf(registry, nodeId);
  return e && e->lastSeen ? *e->lastSeen : orvane::Moment(0);
}

std::optional<PeerRecord> get(const PeerRegistry& registry, const Key& nodeId) {
  const RegistryEntry* e = entryOf(registry, nodeId);
  if (!e || !e->lastSeen) return std::nullopt;
  return PeerRecord{nodeId, *e->lastSeen, e->lastUsefulAt};
}

PeerRecord upsert(PeerRegistry& registry, const Key& nodeId, orvane::Moment now) {
  const RegistryEntry& e = recordOf(registry, nodeId, now);
  return PeerRecord{nodeId, now, e.lastUsefulAt};
}

void touch(PeerRegistry& registry, const Key& nodeId, orvane::Moment now) { (void)recordOf(registry, nodeId, now); }

// Leaves lastSeen unset on a new entry, so the peer counts as replaceable until upsert or touch is
// called.
void addMembership(PeerRegistry& registry, const Key& nodeId, const Key& tableId, orvane::Moment now) {
  RegistryEntry& e = registry.entries[nodeId];
  if (!membershipIn(e, tableId)) e.tables.emplace_back(tableId, Membership{now});
}

void removeMembership(PeerRegistry& registry, const Key& nodeId, const Key& tableId) {
  auto it = registry.entries.find(nodeId);
  if (it == registry.entries.end()) return;
  std::vector<std::pair<Key, Membership>>& tables = it->second.tables;
  const bool hadAny = !tables.empty();
  std::erase_if(tables, [&](const auto& t) { return t.first == tableId; });
  // With memberships in other tables left, the record stays.
  if (hadAny && !tables.empty()) return;
  // Reached when the last membership has just gone or there was none, so a peer that was only
  // touched loses its record here too.
  registry.entries.erase(it);
}

std::optional<Membership> membership(const PeerRegistry& registry, const Key& nodeId, const Key& tableId) {
  const RegistryEntry* e = entryOf(registry, nodeId);
  if (!e) return std::nullopt;
  const Membership* m = membershipIn(*e, tableId);
  if (!m) return std::nullopt;
  return *m;
}

// A useful time wins even when it is older than addedAt.
orvane::Moment lastActivity(const PeerRecord& record, const Membership& membership) {
  return record.lastUsefulAt ? *record.lastUsefulAt : membership.addedAt;
}

bool isReplaceable(const PeerRecord& record, const Membership& membership, orvane::Duration gracePeriod,
                   orvane::Moment now) {
  // Moment subtraction is never negative: an activity after now is zero.
  return (now - lastActivity(record, membership)) > gracePeriod;
}

// Reads the entry in place, without copying a record. With a grace period of 60 s and a last
// activity at 100 s, the peer is kept at 160 s, as exactly 60 is not more, and replaceable at 161
// s.
bool isReplaceable(const RegistryEntry* entry, const Key& tableId, orvane::Duration gracePeriod, orvane::Moment now) {
  if (!entry) return true;
  const Membership* m = membershipIn(*entry, tableId);
  if (!m || !entry->lastSeen) return true;
  const orvane::Moment last = entry->lastUsefulAt ? *entry->lastUsefulAt : m->addedAt;
  return (now - last) > gracePeriod;
}

bool isReplaceable(const PeerRegistry& registry, const Key& nodeId, const Key& tableId, orvane::Duration gracePeriod,
                   orvane::Moment now) {
  return isReplaceable(entryOf(registry, nodeId), tableId, gracePeriod, now);
}

void markUseful(PeerRegistry& registry, const Key& nodeId, orvane::Moment now) {
  RegistryEntry* e = entryOf(registry, nodeId);
  // An entry with memberships alone is left untouched, since setting lastSeen would create a
  // record.
  if (!e || !e->lastSeen) return;
  e->lastSeen = now;
  e->lastUsefulAt = now;
}

}  // namespace zeze2r::kademlia
