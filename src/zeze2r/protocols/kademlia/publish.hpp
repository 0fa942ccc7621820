#pragma once
// Announcing the node as a provider of a key: one ADD_PROVIDER per peer
// under the RPC slot bound, sent in batches of `alpha` over candidates
// closest first. Without `providerRejection` the first `replication`
// candidates are sent to and no answer is read; with it, batches go out
// until `replication` peers accepted, a peer that takes the request but
// does not answer counting as accepting, and a batch that every peer
// rejected counted as a spillover round. Event-loop only.

#include <optional>
#include <string>
#include <vector>

#include "orvane/futures.hpp"
#include "results/results.hpp"
#include "zeze2r/protocols/kademlia/kademlia.hpp"

namespace zeze2r::kademlia {

// The peer's answer, or the stage at which the request failed (a switch
// already gone fails at waitStage).
using AddProviderResult = results::Result<AddProviderStatus, SendError>;

// Raises: CancelledError.
orvane::Future<AddProviderResult> dispatchAddProvider(KadDHTRef kad, PeerId peer, Key key);
// One request per peer, started in list order; their futures, not waited for.
std::vector<orvane::Future<AddProviderResult>> sendBatch(const KadDHTRef& kad, const std::vector<PeerId>& peers,
                                                         const Key& key);
// Raises: CancelledError.
orvane::Future<void> storeProviderAt(KadDHTRef kad, std::vector<PeerId> peers, Key key);

// Republishing by keyspace region: keys whose hashes share a prefix of
// `bits` bits share one lookup. The regions of one run start spread over
// the first half of `republishProvidedKeysInterval`.
struct Region {
  Key prefix;
  std::vector<Key> keys;
};
// The first `bits` bits of the key's hash (none for 0 or less).
Key regionPrefix(const Key& hash, int64_t bits);
// The prefix width: `republishRegionBits`, else one past the deepest bucket
// holding `replication` peers; none when no bucket is that full.
std::optional<int64_t> regionBits(const KadDHT& kad);
// Regions in order of first appearance, keys in their order; without a
// width every key is a region of its own.
std::vector<Region> groupRegions(const KadDHT& kad, const std::vector<Key>& keys);
// The start delay of region `index` of `count`.
orvane::Duration regionDelay(orvane::Duration interval, size_t count, size_t index);
// Raises: CancelledError.
orvane::Future<void> republishRegion(KadDHTRef kad, std::vector<Key> keys);
orvane::Future<void> republishRegionAfter(orvane::Duration delay, KadDHTRef kad, std::vector<Key> keys);
orvane::Future<void> republishProvidedKeys(KadDHTRef kad);
orvane::Future<void> manageRepublishProvidedKeys(KadDHTRef kad);

}  // namespace zeze2r::kademlia
