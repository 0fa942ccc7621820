#pragma once
// FIND_NODE on both sides of the admission rule: serving FIND_NODE
// requests from the routing table, and the admission probes that let a
// learned peer into a routing table only after it answered a FIND_NODE for
// its own key. Probes run in the background, at most `maxConcurrentProbes`
// at once (a candidate without a free slot is dropped, not queued), one per
// routing table and peer; a peer whose last probe failed waits out its
// backoff unless it is offered with other addresses.

#include <functional>
#include <optional>
#include <vector>

#include "orvane/futures.hpp"
#include "zeze2r/protocols/kademlia/kademlia.hpp"
#include "zeze2r/switch/peerstore.hpp"

namespace zeze2r::kademlia {

using OnAdmit = std::function<void(const PeerId&)>;

// Offers peers to `table`; never suspends.
void admitPeers(KadDHT& kad, const RoutingTableRef& table, const std::vector<PeerInfo>& peers,
                OnAdmit onAdmit = nullptr);
void admitPeers(KadDHT& kad, const std::vector<PeerInfo>& peers);
// True when a probe for the peer runs because of this call.
bool scheduleAdmissionProbe(KadDHT& kad, const RoutingTableRef& table, const PeerId& peer,
                            const std::vector<MultiAddress>& addrs, OnAdmit onAdmit);
// The admission task; never fails.
orvane::Future<void> admitPeer(KadDHTRef kad, RoutingTableRef table, PeerId peer, std::vector<MultiAddress> addrs,
                               OnAdmit onAdmit);
// A FIND_NODE for the peer's own key, within the request time limit: true
// when answered with a FIND_NODE reply. Raises: CancelledError.
orvane::Future<bool> lookupCheck(KadDHTRef kad, PeerId peer, std::vector<MultiAddress> addrs);
void recordAddrs(HostView& sw, const PeerId& peer, const std::vector<MultiAddress>& addrs,
                 AddressConfidence confidence);
bool tryRefreshAdmitted(RoutingTable& table, const PeerId& peer);

// The table peers closest to `target` with addresses, neither the node nor
// the requester, at most `replication`, closest first.
std::vector<Peer> findClosestPeers(const KadDHT& kad, const Key& target, const PeerId& requester);
// findClosestPeers with the target itself in front when its addresses are
// known.
std::vector<Peer> findNodeCloserPeers(const KadDHT& kad, const Key& target, const PeerId& requester);
// Answers one FIND_NODE request on its stream; a request without a key is
// logged and the stream closed unanswered. Raises: CancelledError.
orvane::Future<void> handleFindNode(KadDHTRef kad, ConnectionRef conn, Message msg);

// A short text of a message for log lines.
std::string logForm(const Message& msg);

}  // namespace zeze2r::kademlia
