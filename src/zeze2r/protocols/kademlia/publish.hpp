#pragma once
// Announcing the node as a provider of a key: one ADD_PROVIDER per peer
// under the RPC slot bound, sent in batches of `alpha` over candidates
// closest first. Without `providerRejection` the first `replication`
// candidates are sent to and no answer is read; with it, batches go out
// until `replication` peers accepted, a peer that takes the request but
// does not answer counting as accepting, and a batch that every peer
// rejected counted as a spillover round. Event-loop only.

#include <string>
#include <vector>

#include "orvane/futures.hpp"
#include "results/results.hpp"
#include "zeze2r/protocols/kademlia/kademlia.hpp"

namespace zeze2r::kademlia {

using AddProviderResult = results::Result<AddProviderStatus, std::string>;

// Raises: CancelledError.
orvane::Future<AddProviderResult> dispatchAddProvider(KadDHTRef kad, PeerId peer, Key key);
// One request per peer, started in list order; their futures, not waited for.
std::vector<orvane::Future<AddProviderResult>> sendBatch(const KadDHTRef& kad, const std::vector<PeerId>& peers,
                                                         const Key& key);
// Raises: CancelledError.
orvane::Future<void> storeProviderAt(KadDHTRef kad, std::vector<PeerId> peers, Key key);

}  // namespace zeze2r::kademlia
