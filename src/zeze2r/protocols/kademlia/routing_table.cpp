#include "zeze2r/protocols/kademlia/routing_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "strelko/log.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"

namespace zeze2r::kademlia {

namespace {

Distance placeSelf(const Key& selfId, const RoutingTableConfig& config) {
  if (!config.selfIdPreHashed) return positionFor(selfId, config.hasher);
  // A pre-hashed id is used as it stands, and must be a position.
  SVP_ASSERT(selfId.size() == IdLength, "`a.len == IdLength and b.len == IdLength` both keys must be 32 bytes");
  Distance d;
  std::copy(selfId.begin(), selfId.end(), d.begin());
  return d;
}

}  // namespace

RoutingTableRef newRoutingTable(Key selfId, Key localNodeId, RoutingTableConfigRef config, PeerRegistryRef registry) {
  auto t = std::make_shared<RoutingTable>();
  t->selfId = std::move(selfId);
  t->localNodeId = std::move(localNodeId);
  t->config = std::move(config);
  t->registry = std::move(registry);
  // A pre-hashed id of another length is left unplaced: it is refused
  // where it is first used, as before.
  if (!t->config->selfIdPreHashed || t->selfId.size() == IdLength)
    t->self = SelfPosition{placeSelf(t->selfId, *t->config), t->config->hasher, t->config->selfIdPreHashed, true,
                           lastBucketIndex(*t)};
  return t;
}

Distance selfPosition(const RoutingTable& rtable) {
  const RoutingTableConfig& c = *rtable.config;
  if (rtable.self.placed && rtable.self.hasher == c.hasher && rtable.self.preHashed == c.selfIdPreHashed)
    return rtable.self.position;
  return placeSelf(rtable.selfId, c);
}

Key selfHash(const RoutingTable& rtable) {
  const Distance d = selfPosition(rtable);
  return Key(d.begin(), d.end());
}

int64_t lastBucketIndex(const RoutingTable& rtable) noexcept {
  return std::min<int64_t>(std::max<int64_t>(rtable.config->maxBuckets, 1), 256) - 1;
}

namespace {

// XOR of two positions, 64 bits at a time.
Distance xorWords(const Distance& a, const Distance& b) noexcept {
  Distance d;
  for (size_t i = 0; i < IdLength; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    x ^= y;
    std::memcpy(d.data() + i, &x, 8);
  }
  return d;
}

// The one bucket index rule: the leading bits two positions share, capped
// at the table's last bucket.
int64_t indexBetween(const RoutingTable& rtable, const Distance& self, const Distance& position) noexcept {
  const Distance d = xorWords(self, position);
  int64_t shared = 256;
  for (size_t i = 0; i < d.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, d.data() + i, 8);
    w = __builtin_bswap64(w);
    if (w != 0) {
      shared = static_cast<int64_t>(i * 8 + std::countl_zero(w));
      break;
    }
  }
  return std::min(shared, lastBucketIndex(rtable));
}

orvane::Moment lastSeenOf(const RoutingTable& rtable, const Key& key) { return lastSeenOf(*rtable.registry, key); }

Distance positionOf(const RoutingTable& rtable, std::span<const uint8_t> key) {
  return positionFor(key, rtable.config->hasher);
}

int64_t indexOf(const RoutingTable& rtable, const Distance& position) {
  return indexBetween(rtable, selfPosition(rtable), position);
}

// Whether every member sits in the bucket the current configuration gives it.
bool layoutCurrent(const RoutingTable& rtable) noexcept {
  const RoutingTableConfig& c = *rtable.config;
  const SelfPosition& s = rtable.self;
  return s.placed && !s.mixedLayout && s.hasher == c.hasher && s.preHashed == c.selfIdPreHashed &&
         s.lastBucket == lastBucketIndex(rtable);
}

// peerIndexInBucket for a key whose position is known: positions sit side
// by side in the bucket, while each key lives in its own allocation, so a
// member's key is read only when its position matches.
std::optional<size_t> memberIndex(const Bucket& bucket, const Key& key, const Distance& position) {
  for (size_t i = 0; i < bucket.peers.size(); ++i)
    if (bucket.positions[i] == position && bucket.peers[i] == key) return i;
  return std::nullopt;
}

// Puts (key, position) in place of member `at`; the old member leaves the
// table's memberships.
void replaceAt(RoutingTable& rtable, Bucket& b, size_t at, const Key& key, const Distance& position) {
  Key old = std::move(b.peers[at]);
  b.peers[at] = key;
  b.positions[at] = position;
  removeMembership(*rtable.registry, old, rtable.selfId);
}

bool tryReplace(RoutingTable& rtable, Bucket& b, const Key& newNodeId, const Distance& position, bool probed) {
  if (static_cast<int64_t>(b.peers.size()) < rtable.config->replication) {
    SVP_TRACE("Skipping replace: bucket is not full", topics = "kad-dht rtable", ("newNodeId", shortLog(newNodeId)));
    return false;
  }
  const orvane::Moment now = orvane::Moment::now();
  auto c = replaceableCandidate(rtable, b, rtable.config->usefulnessGracePeriod);
  if (!c) {
    if (!probed || !canRotate(b, now)) {
      SVP_TRACE("Skipping replace: no peer past usefulness grace period", topics = "kad-dht rtable",
                ("newNodeId", shortLog(newNodeId)), ("probed", probed));
      return false;
    }
    b.lastRotation = now;
    kadMetrics().routingTableEvictions->inc(1, {"rotation"});
    c = static_cast<size_t>(rotationVictim(rtable, b));
  }
  replaceAt(rtable, b, *c, newNodeId, position);
  return true;
}

}  // namespace

int64_t bucketIndexFor(const RoutingTable& rtable, const Key& self, std::span<const uint8_t> key) {
  SVP_ASSERT(self.size() == IdLength, "`a.len == IdLength and b.len == IdLength` both keys must be 32 bytes");
  Distance s;
  std::copy(self.begin(), self.end(), s.begin());
  return indexBetween(rtable, s, positionOf(rtable, key));
}

int64_t bucketIndex(const RoutingTable& rtable, std::span<const uint8_t> key) {
  return indexOf(rtable, positionOf(rtable, key));
}

bool contains(const RoutingTable& rtable, const Key& key) {
  const Distance position = positionOf(rtable, key);
  const auto i = static_cast<size_t>(indexOf(rtable, position));
  return i < rtable.buckets.size() && memberIndex(rtable.buckets[i], key, position).has_value();
}

bool reinsertMember(RoutingTable& rtable, const Key& key) {
  if (!contains(rtable, key)) return false;
  // What insert does for a member, without placing the key a second time.
  if (rtable.detached)
    SVP_DEBUG("Cannot insert into detached routing table", topics = "kad-dht rtable", ("nodeId", shortLog(key)));
  else touch(*rtable.registry, key);
  return true;
}

void eraseMember(Bucket& bucket, size_t at) {
  SVP_ASSERT(at < bucket.peers.size() && bucket.positions.size() == bucket.peers.size(), "bucket member out of range");
  bucket.peers.erase(bucket.peers.begin() + static_cast<std::ptrdiff_t>(at));
  bucket.positions.erase(bucket.positions.begin() + static_cast<std::ptrdiff_t>(at));
}

std::optional<size_t> peerIndexInBucket(const Bucket& bucket, const Key& key) {
  for (size_t i = 0; i < bucket.peers.size(); ++i)
    if (bucket.peers[i] == key) return i;
  return std::nullopt;
}

std::vector<Key> allKeys(const RoutingTable& rtable) {
  std::vector<Key> out;
  for (const auto& b : rtable.buckets) out.insert(out.end(), b.peers.begin(), b.peers.end());
  return out;
}

bool insert(RoutingTable& rtable, const Key& key, bool probed) {
  if (rtable.detached) {
    SVP_DEBUG("Cannot insert into detached routing table", topics = "kad-dht rtable", ("nodeId", shortLog(key)));
    return false;
  }
  if (key == rtable.selfId || key == rtable.localNodeId) {
    SVP_DEBUG("Cannot insert self in routing table", topics = "kad-dht rtable", ("nodeId", shortLog(key)));
    return false;
  }
  const Distance position = positionOf(rtable, key);
  const auto i = static_cast<size_t>(indexOf(rtable, position));
  if (!layoutCurrent(rtable)) rtable.self.mixedLayout = true;
  if (rtable.buckets.size() < i + 1) rtable.buckets.resize(i + 1);
  // Changed in place: every branch that leaves early has left it as it was.
  Bucket& b = rtable.buckets[i];
  if (memberIndex(b, key, position)) {
    touch(*rtable.registry, key);
    return true;
  }
  const KadMetrics& m = kadMetrics();
  metrics::Counter* counter = nullptr;
  if (static_cast<int64_t>(b.peers.size()) < rtable.config->replication) {
    touch(*rtable.registry, key);
    b.peers.push_back(key);
    b.positions.push_back(position);
    counter = m.routingTableInsertions.get();
  } else if (!tryReplace(rtable, b, key, position, probed)) {
    SVP_DEBUG("Cannot insert, no replaceable peer in bucket", topics = "kad-dht rtable", ("bucket", i),
              ("nodeId", shortLog(key)));
    return false;
  } else {
    touch(*rtable.registry, key);
    counter = m.routingTableReplacements.get();
  }
  addMembership(*rtable.registry, key, rtable.selfId);
  counter->inc();
  updateRoutingTableMetrics(rtable);
  return true;
}

bool tryReplacePeer(RoutingTable& rtable, Bucket& bucket, const Key& newNodeId, bool probed) {
  const Distance position = positionOf(rtable, newNodeId);
  const auto i = static_cast<size_t>(indexOf(rtable, position));
  if (!tryReplace(rtable, bucket, newNodeId, position, probed)) return false;
  if (!layoutCurrent(rtable) || i >= rtable.buckets.size() || &rtable.buckets[i] != &bucket)
    rtable.self.mixedLayout = true;
  return true;
}

std::optional<size_t> replaceableCandidate(const RoutingTable& rtable, const Bucket& bucket,
                                           orvane::Duration gracePeriod) {
  const orvane::Moment now = orvane::Moment::now();
  // Every member's entry is read, and few are in cache: the keys are asked
  // for together, then the entries are found one step at a time for all
  // (bucket, first node, its key, search), so that the reads wait for memory
  // together rather than one after another.
  const auto& entries = rtable.registry->entries;
  const size_t n = bucket.peers.size();
  for (const Key& p : bucket.peers) __builtin_prefetch(p.data());
  std::vector<size_t> slot(n);
  for (size_t i = 0; i < n; ++i) {
    slot[i] = entries.bucket(bucket.peers[i]);
    if (auto first = entries.begin(slot[i]); first != entries.end(slot[i])) __builtin_prefetch(&*first);
  }
  for (size_t i = 0; i < n; ++i)
    if (auto first = entries.begin(slot[i]); first != entries.end(slot[i])) __builtin_prefetch(first->first.data());
  std::optional<size_t> best;
  orvane::Moment bestSeen;
  for (size_t i = 0; i < n; ++i) {
    const Key& p = bucket.peers[i];
    const RegistryEntry* entry = nullptr;
    for (auto it = entries.begin(slot[i]); it != entries.end(slot[i]); ++it)
      if (it->first == p) {
        entry = &it->second;
        break;
      }
    if (!isReplaceable(entry, rtable.selfId, gracePeriod, now)) continue;
    const orvane::Moment seen = entry && entry->lastSeen ? *entry->lastSeen : orvane::Moment(0);
    if (!best || seen < bestSeen) {
      best = i;
      bestSeen = seen;
    }
  }
  return best;
}

bool canRotate(const Bucket& bucket, orvane::Moment now) {
  return !bucket.lastRotation || now - *bucket.lastRotation >= BucketRotationInterval;
}

orvane::Moment joinedAt(const RoutingTable& rtable, const Key& key) {
  auto m = membership(*rtable.registry, key, rtable.selfId);
  return m ? m->addedAt : orvane::Moment(0);
}

int64_t rotationVictim(const RoutingTable& rtable, const Bucket& bucket) {
  const size_t n = bucket.peers.size();
  if (n == 0) return -1;
  std::vector<size_t> order(n);
  std::vector<orvane::Moment> joined(n);
  for (size_t i = 0; i < n; ++i) {
    order[i] = i;
    joined[i] = joinedAt(rtable, bucket.peers[i]);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return joined[a] < joined[b]; });
  size_t victim = order[n / 2];
  orvane::Moment oldest = lastSeenOf(rtable, bucket.peers[victim]);
  for (size_t k = n / 2 + 1; k < n; ++k) {
    const orvane::Moment seen = lastSeenOf(rtable, bucket.peers[order[k]]);
    if (seen < oldest) {
      oldest = seen;
      victim = order[k];
    }
  }
  return static_cast<int64_t>(victim);
}

bool isReplaceable(const RoutingTable& rtable, const PeerId& peerId, orvane::Duration gracePeriod, orvane::Moment now) {
  const Key key = toKey(peerId);
  const auto i = static_cast<size_t>(bucketIndex(rtable, key));
  if (i >= rtable.buckets.size() || !peerIndexInBucket(rtable.buckets[i], key)) return false;
  return isReplaceable(*rtable.registry, key, rtable.selfId, gracePeriod, now);
}

void markUseful(RoutingTable& rtable, const PeerId& peerId) { markUseful(rtable, toKey(peerId)); }

void markUseful(RoutingTable& rtable, const Key& key) {
  if (rtable.detached) return;
  markUseful(*rtable.registry, key, orvane::Moment::now());
}

std::vector<Key> findClosest(const RoutingTable& rtable, const Key& target, int64_t count) {
  SVP_ASSERT(count >= 0, "findClosest count must not be negative");
  const Distance targetPosition = positionOf(rtable, target);
  // `seq` is the bucket index (at most 255) above the member's place in its
  // bucket, so it also orders members as the table holds them.
  struct Entry {
    Distance d;
    uint32_t seq;
  };
  // The buckets fall into groups that are wholly ordered by distance to the
  // target: with h the target's own bucket index, first bucket h (members
  // that share more leading bits with the target than with the table's
  // position), then every deeper bucket together (their first bit apart
  // from the target is bit h), then buckets h-1, h-2 ... 0, each farther
  // than the one before. Only the groups up to the first that brings the
  // count are sorted: the rest cannot hold a closer member, and equal
  // distances only occur within a group.
  const size_t n = static_cast<size_t>(count);
  const size_t nb = rtable.buckets.size();
  std::vector<Entry> entries;
  auto add = [&](size_t i) {
    const Bucket& b = rtable.buckets[i];
    SVP_ASSERT(b.positions.size() == b.peers.size() && b.peers.size() < (size_t{1} << 24),
               "bucket positions out of step with its members");
    for (size_t j = 0; j < b.peers.size(); ++j)
      entries.push_back({xorWords(b.positions[j], targetPosition), static_cast<uint32_t>(i << 24 | j)});
  };
  if (n > 0) {
    size_t total = 0;
    // Each bucket's positions are an allocation of their own, seldom in
    // cache on a table that serves now and then: all are asked for before
    // the first is read, so that their reads wait for memory together.
    for (const auto& b : rtable.buckets) {
      total += b.peers.size();
      if (!b.positions.empty()) __builtin_prefetch(b.positions.data());
    }
    entries.reserve(total);
    if (!layoutCurrent(rtable)) {
      // Members placed under several layouts: every bucket is read.
      for (size_t i = 0; i < nb; ++i) add(i);
    } else {
      const auto home = static_cast<size_t>(indexOf(rtable, targetPosition));
      if (home < nb) add(home);
      if (entries.size() < n)
        for (size_t i = home + 1; i < nb; ++i) add(i);
      for (size_t i = std::min(home, nb); i-- > 0 && entries.size() < n;) add(i);
    }
  }
  // The collection index breaks ties, which gives a stable sort's order.
  auto closer = [](const Entry& a, const Entry& b) {
    const int c = cmp(a.d, b.d);
    return c != 0 ? c < 0 : a.seq < b.seq;
  };
  const size_t m = std::min(n, entries.size());
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(m), entries.end(), closer);
  auto member = [&](const Entry& e) -> const Key& { return rtable.buckets[e.seq >> 24].peers[e.seq & 0xFFFFFF]; };
  // The members' bytes are seldom in cache: all are asked for before the
  // first is copied, so that the reads wait for memory together.
  for (size_t i = 0; i < m; ++i) __builtin_prefetch(member(entries[i]).data());
  std::vector<Key> out;
  out.reserve(m);
  for (size_t i = 0; i < m; ++i) out.push_back(member(entries[i]));
  return out;
}

std::optional<Key> nearestToCenter(const RoutingTable& rtable, const std::vector<Key>& keys) {
  if (keys.empty()) return std::nullopt;
  const Distance self = selfPosition(rtable);
  size_t best = 0;
  Distance bestD = xorWords(self, positionOf(rtable, keys[0]));
  for (size_t i = 1; i < keys.size(); ++i) {
    const Distance d = xorWords(self, positionOf(rtable, keys[i]));
    if (cmp(d, bestD) < 0) {
      best = i;
      bestD = d;
    }
  }
  return keys[best];
}

std::optional<Key> refreshSelfTarget(const RoutingTable& rtable) {
  if (!rtable.config->selfIdPreHashed) return rtable.selfId;
  return nearestToCenter(rtable, allKeys(rtable));
}

void updateRoutingTableMetrics(const RoutingTable& rtable) {
  const KadMetrics& m = kadMetrics();
  size_t total = 0;
  for (size_t i = 0; i < rtable.buckets.size(); ++i) {
    const size_t n = rtable.buckets[i].peers.size();
    total += n;
    if (n > 0) m.routingTableBucketSize->set(static_cast<double>(n), {std::to_string(i)});
  }
  m.routingTablePeers->set(static_cast<double>(total));
  m.routingTableBuckets->set(static_cast<double>(rtable.buckets.size()));
}

}  // namespace zeze2r::kademlia
