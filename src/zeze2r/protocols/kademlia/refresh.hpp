#pragma once
// Keeping a routing table filled by lookups: a refresh run looks up the
// table's centre, then one target inside the range of each bucket that
// needs it (every non-empty bucket when forced, else the stale ones) all at
// once. The maintenance loop runs one unforced run of the main table every
// `bucketRefreshTime` (the first one interval after start, each bounded by
// one interval); the bootstrap runs one forced run at start, given up after
// `bootstrapTimeout`. The upkeep loop re-seeds a table that fell below its
// minimum size. Failing only by cancellation. Event-loop only.

#include <optional>
#include <vector>

#include "orvane/futures.hpp"
#include "zeze2r/protocols/kademlia/kademlia.hpp"

namespace zeze2r::kademlia {

// The table's own key, or for a pre-hashed table the known key closest to
// its id (its own members first, else the main table's); none without any.
std::optional<Key> centerTarget(const KadDHT& kad, const RoutingTable& rtable);
// A lookup target inside bucket `index`'s range: a random key for the
// first thirteen buckets when one is hit within 32 * 2^index draws, else a
// member's key; none for an empty bucket.
std::optional<Key> bucketTarget(KadDHT& kad, const RoutingTable& rtable, size_t index);
// True when a member has no registry record or was last seen more than
// `bucketStaleTime` ago.
bool bucketIsStale(const RoutingTable& rtable, const Bucket& bucket, orvane::Moment now);
// The targets of one run, bucket 0 first.
std::vector<Key> refreshTargets(KadDHT& kad, const RoutingTable& rtable, bool forceRefresh);

// Raises: CancelledError.
orvane::Future<void> refreshCenter(KadDHTRef kad, RoutingTableRef rtable);
orvane::Future<void> refreshTable(KadDHTRef kad, RoutingTableRef rtable, bool forceRefresh);
orvane::Future<void> bootstrap(KadDHTRef kad, bool forceRefresh);
orvane::Future<void> bootstrapWithTimeout(KadDHTRef kad);
orvane::Future<void> maintainBuckets(KadDHTRef kad);

// The peers of the whole table.
int64_t peerCount(const RoutingTable& rtable);
// The connected peers with their known addresses; those without any left out.
std::vector<PeerInfo> connectedPeerInfos(const KadDHT& kad);
// Below `minRoutingTableSize` peers (and bootstrapping on, not stopping):
// offers the connected peers and the bootstrap nodes again and forces a
// refresh run. Raises: CancelledError.
orvane::Future<void> fixLowPeers(KadDHTRef kad);
// fixLowPeers once per `fixLowPeersInterval`, the first one interval after
// start, each bounded by one interval. Raises: CancelledError.
orvane::Future<void> maintainMinPeers(KadDHTRef kad);

}  // namespace zeze2r::kademlia
