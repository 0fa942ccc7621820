#include "zeze2r/protocols/kademlia/refresh.hpp"

#include "orvane/combinators.hpp"
#include "orvane/heartbeat.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/kademlia/find.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"
#include "zeze2r/protocols/kademlia/lookup.hpp"
#include "zeze2r/utils/heartbeat_log.hpp"

namespace zeze2r::kademlia {

using orvane::CancelledError;
using orvane::Future;
using orvane::Moment;

namespace {

inline constexpr size_t MaxRandomTargetBucket = 12;

// Runs `run` for at most `limit`; an overrun is cancelled and waited for.
// True when it ended in time.
Future<bool> boundedRun(Future<void> run, orvane::Duration limit) {
  co_await orvane::raises<CancelledError>();
  const bool inTime = co_await orvane::withTimeout(run, limit);
  if (!inTime) co_await orvane::noCancel(orvane::cancelAndWait(run));
  co_return inTime;
}

Future<void> refreshRound(KadDHTRef kad, orvane::Duration interval) {
  co_await orvane::raises<CancelledError>();
  RoutingTableRef table = kad->routingTable();
  (void)co_await boundedRun(refreshTable(kad, table, false), interval);
}

Future<void> fixLowPeersRound(KadDHTRef kad) {
  co_await orvane::raises<CancelledError>();
  (void)co_await boundedRun(fixLowPeers(kad), kad->settings().fixLowPeersInterval);
}

}  // namespace

std::optional<Key> centerTarget(const KadDHT& kad, const RoutingTable& rtable) {
  if (auto own = refreshSelfTarget(rtable)) return own;
  return nearestToCenter(rtable, allKeys(*kad.routingTable()));
}

bool bucketIsStale(const RoutingTable& rtable, const Bucket& bucket, Moment now) {
  for (const Key& peer : bucket.peers) {
    auto record = get(*rtable.registry, peer);
    if (!record || now - record->lastSeen > rtable.config->bucketStaleTime) return true;
  }
  return false;
}

std::optional<Key> bucketTarget(KadDHT& kad, const RoutingTable& rtable, size_t index) {
  const Bucket& bucket = rtable.buckets.at(index);
  const size_t idx = std::min<size_t>(index, static_cast<size_t>(lastBucketIndex(rtable)));
  if (idx <= MaxRandomTargetBucket) {
    const size_t tries = size_t{32} << idx;
    for (size_t i = 0; i < tries; ++i) {
      Key candidate = generateBytes(kad.random(), IdLength);
      if (bucketIndex(rtable, candidate) == static_cast<int64_t>(idx)) return candidate;
    }
  }
  if (bucket.peers.empty()) return std::nullopt;
  return bucket.peers[randBelow(kad.random(), static_cast<uint32_t>(bucket.peers.size()))];
}

std::vector<Key> refreshTargets(KadDHT& kad, const RoutingTable& rtable, bool forceRefresh) {
  std::vector<Key> targets;
  for (size_t i = 0; i < rtable.buckets.size(); ++i) {
    const Bucket& bucket = rtable.buckets[i];
    if (bucket.peers.empty()) continue;
    if (!forceRefresh && !bucketIsStale(rtable, bucket, Moment::now())) continue;
    if (auto target = bucketTarget(kad, rtable, i)) targets.push_back(std::move(*target));
    else SVP_TRACE("No refresh target for bucket", topics = "kad-dht", ("bucket", static_cast<int64_t>(i)));
  }
  return targets;
}

Future<void> refreshCenter(KadDHTRef kad, RoutingTableRef rtable) {
  co_await orvane::raises<CancelledError>();
  std::optional<Key> target = centerTarget(*kad, *rtable);
  if (!target) {
    SVP_TRACE("No refresh target for table center", topics = "kad-dht", ("table", shortLog(rtable->selfId)));
    co_return;
  }
  (void)co_await findNode(kad, std::move(*target), rtable);
}

Future<void> refreshTable(KadDHTRef kad, RoutingTableRef rtable, bool forceRefresh) {
  co_await orvane::raises<CancelledError>();
  co_await refreshCenter(kad, rtable);
  std::vector<orvane::AnyFuture> lookups;
  for (Key& target : refreshTargets(*kad, *rtable, forceRefresh))
    lookups.push_back(findNode(kad, std::move(target), rtable));
  co_await waitAllOrCancel(std::move(lookups));
}

Future<void> bootstrap(KadDHTRef kad, bool forceRefresh) {
  co_await orvane::raises<CancelledError>();
  co_await refreshTable(kad, kad->routingTable(), forceRefresh);
  SVP_DEBUG("Bootstrap complete", topics = "kad-dht");
}

Future<void> bootstrapWithTimeout(KadDHTRef kad) {
  co_await orvane::raises<CancelledError>();
  if (!co_await boundedRun(bootstrap(kad, true), kad->settings().bootstrapTimeout))
    SVP_WARN("Bootstrap timed out", topics = "kad-dht", ("timeout", kad->settings().bootstrapTimeout));
}

Future<void> maintainBuckets(KadDHTRef kad) {
  KadDHT* raw = kad.get();
  const orvane::Duration interval = kad->settings().bucketRefreshTime;
  return orvane::heartbeat(
      "Refreshing buckets", interval, [raw, interval]() { return refreshRound(KadDHTRef(raw), interval); },
      logMissedHeartbeat<"kad-dht">, true);
}

int64_t peerCount(const RoutingTable& rtable) {
  int64_t n = 0;
  for (const Bucket& b : rtable.buckets) n += static_cast<int64_t>(b.peers.size());
  return n;
}

std::vector<PeerInfo> connectedPeerInfos(const KadDHT& kad) {
  std::vector<PeerInfo> out;
  auto sw = kad.switchRef();
  if (!sw) return out;
  for (const PeerId& peer : sw->connectedPeers()) {
    std::vector<MultiAddress> addrs = sw->peerStore()->book<AddressBook>()[peer];
    if (addrs.empty()) continue;
    PeerInfo& info = out.emplace_back();
    info.peerId = peer;
    info.addrs = std::move(addrs);
  }
  return out;
}

Future<void> fixLowPeers(KadDHTRef kad) {
  co_await orvane::raises<CancelledError>();
  if (kad->isStopping() || kad->settings().disableBootstrapping) co_return;
  const int64_t size = peerCount(*kad->routingTable());
  if (size >= kad->settings().minRoutingTableSize) co_return;
  SVP_DEBUG("Routing table below minimum, re-seeding", topics = "kad-dht", ("peers", size),
            ("minimum", kad->settings().minRoutingTableSize));
  kadMetrics().routingTableReseeds->inc();
  admitPeers(*kad, kad->routingTable(), connectedPeerInfos(*kad));
  seedBootstrapPeers(*kad);
  co_await refreshTable(kad, kad->routingTable(), true);
}

Future<void> maintainMinPeers(KadDHTRef kad) {
  KadDHT* raw = kad.get();
  return orvane::heartbeat(
      "Checking routing table size", kad->settings().fixLowPeersInterval,
      [raw]() { return fixLowPeersRound(KadDHTRef(raw)); }, logMissedHeartbeat<"kad-dht">, true);
}

}  // namespace zeze2r::kademlia
