#pragma once
// The routing table: members in k-buckets by the number of leading bits
// their position shares with the table's self hash. A peer enters its
// bucket while there is room; into a full bucket only by replacing a member
// past its usefulness grace period or, at most once a minute per bucket and
// only for a peer whose liveness was just verified (`probed`), by rotating
// out the least recently seen member of the bucket's newer half. Member
// timestamps live in the shared PeerRegistry. Event-loop only; nothing
// here suspends, and no operation fails: refusals return false and log.
//
// Each bucket keeps its members' positions beside their keys, so that
// findClosest hashes only the target: one pass of XORs and a partial sort
// over the whole table.

#include <memory>
#include <optional>
#include <vector>

#include "orvane/time.hpp"
#include "zeze2r/protocols/kademlia/peer_registry.hpp"
#include "zeze2r/protocols/kademlia/types.hpp"

namespace zeze2r::kademlia {

inline constexpr orvane::Duration BucketRotationInterval{60'000'000'000};

struct RoutingTableConfig {
  int64_t replication = 20;  // k, at least 1
  XorDHasher hasher = NoneHasher;
  int64_t maxBuckets = 256;  // usable indices 0 .. min(max(maxBuckets, 1), 256) - 1
  bool selfIdPreHashed = false;
  orvane::Duration usefulnessGracePeriod;
  orvane::Duration bucketStaleTime;
};
using RoutingTableConfigRef = std::shared_ptr<RoutingTableConfig>;

// `peers` and `positions` change together: through insert, or eraseMember.
struct Bucket {
  std::vector<Key> peers;  // in order of entry; a replacement takes the old member's place
  std::optional<orvane::Moment> lastRotation;
  std::vector<Distance> positions;  // hashFor of each member, same order as `peers`
};

// Removes member `at`; later members move down one place.
void eraseMember(Bucket& bucket, size_t at);

// The table's own position, taken once by newRoutingTable, with the hasher
// and pre-hashed setting it was taken under: a table whose configuration
// names another since then is placed afresh on each use.
struct SelfPosition {
  Distance position{};
  XorDHasher hasher = NoneHasher;
  bool preHashed = false;
  bool placed = false;
  int64_t lastBucket = 255;  // lastBucketIndex when placed
  // Set once a member is placed under another configuration than this
  // one, or outside its own bucket: the buckets then follow no one layout,
  // and findClosest reads every bucket.
  bool mixedLayout = false;
};

struct RoutingTable {
  Key selfId;
  Key localNodeId;
  std::vector<Bucket> buckets;
  RoutingTableConfigRef config;
  PeerRegistryRef registry;
  bool detached = false;
  SelfPosition self;
};
using RoutingTableRef = std::shared_ptr<RoutingTable>;

// A table without buckets; `registry` may be shared with other tables.
RoutingTableRef newRoutingTable(Key selfId, Key localNodeId, RoutingTableConfigRef config, PeerRegistryRef registry);

Key selfHash(const RoutingTable& rtable);
// selfHash as a position; a pre-hashed self id must be 32 bytes.
Distance selfPosition(const RoutingTable& rtable);
// The deepest bucket a key can fall in: maxBuckets - 1, within 0 .. 255.
int64_t lastBucketIndex(const RoutingTable& rtable) noexcept;
int64_t bucketIndexFor(const RoutingTable& rtable, const Key& selfHash, std::span<const uint8_t> key);
int64_t bucketIndex(const RoutingTable& rtable, std::span<const uint8_t> key);
bool contains(const RoutingTable& rtable, const Key& key);
std::optional<size_t> peerIndexInBucket(const Bucket& bucket, const Key& key);
std::vector<Key> allKeys(const RoutingTable& rtable);

// True when the key is a member afterwards.
bool insert(RoutingTable& rtable, const Key& key, bool probed);
// For a member, what insert does (its record seen now); false, and nothing
// done, for any other key.
bool reinsertMember(RoutingTable& rtable, const Key& key);
// For a full bucket: true when `newNodeId` took a member's place in `bucket`.
bool tryReplacePeer(RoutingTable& rtable, Bucket& bucket, const Key& newNodeId, bool probed);
std::optional<size_t> replaceableCandidate(const RoutingTable& rtable, const Bucket& bucket,
                                           orvane::Duration gracePeriod);
bool canRotate(const Bucket& bucket, orvane::Moment now);
orvane::Moment joinedAt(const RoutingTable& rtable, const Key& key);
// Index in bucket.peers of the member a rotation replaces; -1 when empty.
int64_t rotationVictim(const RoutingTable& rtable, const Bucket& bucket);
bool isReplaceable(const RoutingTable& rtable, const PeerId& peerId, orvane::Duration gracePeriod, orvane::Moment now);
void markUseful(RoutingTable& rtable, const PeerId& peerId);
void markUseful(RoutingTable& rtable, const Key& key);
// The `count` members closest to `target`, closest first; equal distances
// keep table order (bucket 0 first). `count` must not be negative.
std::vector<Key> findClosest(const RoutingTable& rtable, const Key& target, int64_t count);
std::optional<Key> nearestToCenter(const RoutingTable& rtable, const std::vector<Key>& keys);
std::optional<Key> refreshSelfTarget(const RoutingTable& rtable);
void updateRoutingTableMetrics(const RoutingTable& rtable);

}  // namespace zeze2r::kademlia
