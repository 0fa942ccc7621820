#pragma once
// The iterative lookup: asks the peers closest to a target for closer
// peers, at most `alpha` requests in flight, keeping a bounded shortlist
// ordered by XOR distance. A request that outlives `timeout` is abandoned
// (its slot freed, its late answer ignored unless it reports the peer
// unreachable); a failed peer is asked again while its attempts stay
// within `retries`; undialable candidates are dropped. The core phase ends
// once the closest min(beta, replication) peers (at least one) answered;
// follow-up sweeps then ask the `replication` closest peers that have not
// answered, each peer in at most one sweep. Peers named in replies are
// offered to the routing table through admission probes. Generic over the
// request: the caller supplies the dispatch, a reply handler and an early
// exit test. Event-loop only.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane/futures.hpp"
#include "zeze2r/protocols/kademlia/kademlia.hpp"
#include "zeze2r/protocols/kademlia/rpc.hpp"

namespace zeze2r::kademlia {

enum class RespondedStatus : uint8_t { Failed = 0, Success = 1 };
enum class DispatchOutcome : uint8_t { Completed = 0, Errored = 1, Unreachable = 2 };

// Hashes and compares peer ids and raw id bytes alike, by their bytes: the
// shortlist is searched by a reply's id bytes before an id is made of them.
// The hash is std::hash<PeerId>'s, so the table iterates as one with it.
inline std::span<const uint8_t> idBytes(const PeerId& p) noexcept { return p.bytes(); }
inline std::span<const uint8_t> idBytes(std::span<const uint8_t> b) noexcept { return b; }

// The call is not noexcept: the table then keeps each node's hash, and a
// search passes over a bucket's other peers without hashing their ids.
struct PeerIdHash {
  using is_transparent = void;
  template <class K>
  size_t operator()(const K& k) const {
    const std::span<const uint8_t> b = idBytes(k);
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
struct PeerIdEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const std::span<const uint8_t> x = idBytes(a), y = idBytes(b);
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }
};

struct LookupState {
  KadDHTRef kad;
  RoutingTableRef rtable;
  Key target;
  Key targetPos;  // hashFor(target) with the table's hasher
  std::unordered_map<PeerId, Distance, PeerIdHash, PeerIdEqual> shortlist;
  // Asked about on every pass: their nodes keep each id's hash too.
  std::unordered_map<PeerId, RespondedStatus, PeerIdHash, PeerIdEqual> responded;  // missing: Failed
  std::unordered_map<PeerId, int64_t, PeerIdHash, PeerIdEqual> attempts;           // missing: 0
};
using LookupStateRef = std::shared_ptr<LookupState>;

// Sends one request to one peer; fails only by cancellation.
using DispatchProc = std::function<orvane::Future<RpcResult>(KadDHTRef, PeerId, Key)>;
// Sees each successful reply; must not fail.
using ReplyHandler = std::function<orvane::Future<void>(PeerId, std::optional<Message>, LookupStateRef)>;
// True stops new dispatches; the lookup ends once nothing is in flight.
using EarlyExit = std::function<bool(const LookupState&)>;

orvane::Future<void> noopReply(PeerId peer, std::optional<Message> msg, LookupStateRef state);
bool noEarlyExit(const LookupState& state);

// True when the peer has address-book entries or a connection.
bool isDialable(const KadDHT& kad, const PeerId& peer);
// The peer's probe-failure backoff still runs for its current addresses.
bool dialBackedOff(const KadDHT& kad, const PeerId& peer);

// A state seeded with the `replication` peers of `rtable` closest to the
// target, or of the DHT's own table when `rtable` yields none.
LookupStateRef initLookup(const KadDHTRef& kad, const Key& target, const RoutingTableRef& rtable);
// The eligible shortlist, closest first (stable on equal distances):
// neither the node itself, nor past `retries` attempts, nor backed off, nor
// (with `excludeResponded`) a peer that answered.
std::vector<std::pair<PeerId, Distance>> sortedShortlist(const LookupState& state, bool excludeResponded);
// The peer ids of the first max(limit, 0) entries of sortedShortlist.
std::vector<PeerId> selectCloserPeers(const LookupState& state, int64_t limit, bool excludeResponded = false);
// Orders (peer, distance) pairs nearest first, stable.
void closestFirst(std::vector<std::pair<PeerId, Distance>>& pairs);
// Adds the reply's closer peers that can be dialled while the shortlist
// has room, or in place of a farther one; the added peers with their
// advertised addresses.
std::vector<PeerInfo> updateShortlist(LookupState& state, const Message& msg);

// Raises: CancelledError.
orvane::Future<LookupStateRef> iterativeLookup(KadDHTRef kad, Key target, RoutingTableRef rtable, DispatchProc dispatch,
                                               ReplyHandler onReply, EarlyExit earlyExit);
orvane::Future<LookupStateRef> iterativeLookup(KadDHTRef kad, Key target, DispatchProc dispatch, ReplyHandler onReply,
                                               EarlyExit earlyExit);
// Waits for every future; when cancelled, cancels them, waits until all
// have settled and ends cancelled. Raises: CancelledError.
orvane::Future<void> waitAllOrCancel(std::vector<orvane::AnyFuture> futs);

// A FIND_NODE lookup: the `replication` closest peers found. Raises:
// CancelledError.
orvane::Future<std::vector<PeerId>> findNode(KadDHTRef kad, Key target, RoutingTableRef rtable);

}  // namespace zeze2r::kademlia
