#pragma once
// What the DHT knows of each routing-table member beside its position:
// when it was last seen and last useful, and since when it belongs to each
// table. One registry may serve several tables (memberships are per table
// `selfId`); a record lives while its peer is a member of some table.
// Event-loop only; nothing here suspends.

#include <memory>
#include <optional>
#include <unordered_map>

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

struct PeerRegistry {
  std::unordered_map<Key, PeerRecord, KeyHash> peers;
  std::unordered_map<Key, std::unordered_map<Key, Membership, KeyHash>, KeyHash> tablesByPeer;
};
using PeerRegistryRef = std::shared_ptr<PeerRegistry>;

std::optional<PeerRecord> get(const PeerRegistry& registry, const Key& nodeId);
// Creates the record or moves its lastSeen to `now`; a copy of the result.
PeerRecord upsert(PeerRegistry& registry, const Key& nodeId, orvane::Moment now = orvane::Moment::now());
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
// Sets lastSeen and lastUsefulAt of an existing record; creates none.
void markUseful(PeerRegistry& registry, const Key& nodeId, orvane::Moment now);

}  // namespace zeze2r::kademlia
