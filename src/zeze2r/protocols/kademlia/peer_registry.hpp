#pragma once
// What the DHT knows of each routing-table member beside its position:
// when it was last seen and last useful, and since when it belongs to each
// table. One registry may serve several tables (memberships are per table
// `selfId`); a record lives while its peer is a member of some table.
// Event-loop only; nothing here suspends.

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane/time.hpp"
#include "zeze2r/protocols/kademlia/types.hpp"

namespace zeze2r::kademlia {

struct PeerRecord {
  Key nodeId;
  orvane::Moment lastSeen;
  std::optional<orvane::Moment> lastUsefulAt;
  bool operator==(const PeerRecord&) const = default;
};

struct Membership {
  orvane::Moment addedAt;
  bool operator==(const Membership&) const = default;
};

// One peer's record and memberships in a single node: a full bucket's
// replacement check asks about every member, and their entries are seldom
// in cache.
struct RegistryEntry {
  std::optional<orvane::Moment> lastSeen;  // set while the peer has a record
  std::optional<orvane::Moment> lastUsefulAt;
  std::vector<std::pair<Key, Membership>> tables;  // by table `selfId`, in order of joining
};

// KeyHash's values from a call that is not noexcept: the table then keeps
// each node's hash, so a find passes over a bucket's other peers without
// reading and hashing their keys.
struct RegistryKeyHash {
  size_t operator()(const Key& k) const { return KeyHash()(k); }
};

struct PeerRegistry {
  std::unordered_map<Key, RegistryEntry, RegistryKeyHash> entries;
};
using PeerRegistryRef = std::shared_ptr<PeerRegistry>;

// The peer's entry, or null.
const RegistryEntry* entryOf(const PeerRegistry& registry, const Key& nodeId);
// The entry's membership of the table, or null.
const Membership* membershipIn(const RegistryEntry& entry, const Key& tableId);
// The record's lastSeen, or Moment(0) without a record.
orvane::Moment lastSeenOf(const PeerRegistry& registry, const Key& nodeId);

std::optional<PeerRecord> get(const PeerRegistry& registry, const Key& nodeId);
// Creates the record or moves its lastSeen to `now`; a copy of the result.
PeerRecord upsert(PeerRegistry& registry, const Key& nodeId, orvane::Moment now = orvane::Moment::now());
// upsert without the copy.
void touch(PeerRegistry& registry, const Key& nodeId, orvane::Moment now = orvane::Moment::now());
// Keeps an existing membership's first addedAt.
void addMembership(PeerRegistry& registry, const Key& nodeId, const Key& tableId,
                   orvane::Moment now = orvane::Moment::now());
// Drops the peer's record with its last membership (or when it has none).
void removeMembership(PeerRegistry& registry, const Key& nodeId, const Key& tableId);
std::optional<Membership> membership(const PeerRegistry& registry, const Key& nodeId, const Key& tableId);
// lastUsefulAt when set, else addedAt.
orvane::Moment lastActivity(const PeerRecord& record, const Membership& membership);
// More than `gracePeriod` since the last activity (an activity after `now`
// counts as now).
bool isReplaceable(const PeerRecord& record, const Membership& membership, orvane::Duration gracePeriod,
                   orvane::Moment now);
// True too without a membership in the table or without a record.
bool isReplaceable(const PeerRegistry& registry, const Key& nodeId, const Key& tableId, orvane::Duration gracePeriod,
                   orvane::Moment now);
// The same for a peer's entry (null: no entry).
bool isReplaceable(const RegistryEntry* entry, const Key& tableId, orvane::Duration gracePeriod, orvane::Moment now);
// Sets lastSeen and lastUsefulAt of an existing record; creates none.
void markUseful(PeerRegistry& registry, const Key& nodeId, orvane::Moment now);

}  // namespace zeze2r::kademlia
