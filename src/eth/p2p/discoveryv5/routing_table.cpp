/*
 * Keeps known nodes in a sorted run of buckets that together cover every id, and finds those
 * nearest to a target. addNode drives growth: it finds the bucket, refreshes or appends the node,
 * splits a full bucket where the split rule allows, and otherwise parks the node in the
 * replacement cache, from which replaceNode later promotes it. IP counts live in both the bucket
 * and the table and cover replacements too, so a node entering or leaving has to go through the
 * ipLimit helpers. init must run first, since lookups assert that some bucket covers the id.
 */
#include "eth/p2p/discoveryv5/routing_table.hpp"

#include <algorithm>

#include "eth/p2p/discoveryv5/messages.hpp"
#include "orvane/transports/ipnet.hpp"
#include "results/errors.hpp"
#include "utils/key_hash.hpp"

namespace eth::discv5 {

namespace {

orvane::Moment nowOf(const RoutingTable& t) { return t.clock ? t.clock() : orvane::Moment::now(); }

// Dereferences the address without a check. addNode refuses nodes that have none, so the nodes it
// stored can be passed here.
const orvane::IpAddress& ipOf(const DiscoveryNode& n) { return n.address->ip; }

// Counts the IP in the bucket and the table or in neither: when the table refuses, the bucket's
// count is taken back. Exempt addresses succeed uncounted, so ipLimitDec has to skip them by the
// same test.
bool ipLimitInc(RoutingTable& t, KBucket& b, const DiscoveryNode& n) {
  if (!ipCounted(ipOf(n))) return true;
  if (!net::inc(b.ipLimits, ipOf(n))) return false;
  if (!net::inc(t.ipLimits, ipOf(n))) {
    net::dec(b.ipLimits, ipOf(n));
    return false;
  }
  return true;
}

void ipLimitDec(RoutingTable& t, KBucket& b, const DiscoveryNode& n) {
  if (!ipCounted(ipOf(n))) return;
  net::dec(b.ipLimits, ipOf(n));
  net::dec(t.ipLimits, ipOf(n));
}

// Moves the count from the old IP to the new one. The new IP is counted first, so on failure the
// old count still stands and the caller can remove the old node in the normal way.
bool ipLimitUpdate(RoutingTable& t, KBucket& b, const DiscoveryNode& old, const DiscoveryNode& n) {
  if (ipOf(old) == ipOf(n)) return true;
  if (!ipLimitInc(t, b, n)) return false;
  ipLimitDec(t, b, old);
  return true;
}

KBucketRef newBucket(const NodeId& start, const NodeId& end, uint32_t limit) {
  auto b = std::make_shared<KBucket>();
  b->istart = start;
  b->iend = end;
  b->ipLimits.limit = limit;
  return b;
}

// Number of leading bits that all ids in the bucket share: the full range gives 0 and each half of
// it gives 1. A bucket of a single id has no differing bit, hence the assertion.
unsigned depth(const KBucket& b) {
  SVP_ASSERT(!(b.istart == b.iend), "Unable to calculate number of shared prefix bits");
  return uint256::countLeadingZeros(b.istart ^ b.iend);
}

// Puts two halves in the place of bucket p, which keeps the buckets sorted and without gaps, as
// bucketIndex needs. Only the IP counts of the new buckets are rebuilt; the table's count stays,
// because no node enters or leaves it.
void splitBucket(RoutingTable& t, size_t p) {
  const KBucket& b = *t.buckets[p];
  const NodeId m = midpoint(b);
  KBucketRef lower = newBucket(b.istart, m, b.ipLimits.limit);
  KBucketRef upper = newBucket(m + NodeId(1), b.iend, b.ipLimits.limit);
  auto place = [&](const DiscoveryNodeRef& n, bool replacement) {
    KBucket& half = n->id <= m ? *lower : *upper;
    (replacement ? half.replacementCache : half.nodes).push_back(n);
    if (ipCounted(ipOf(*n)))
      SVP_ASSERT(net::inc(half.ipLimits, ipOf(*n)),
                 "IpLimit increment should work as all buckets have the same limits");
  };
  for (const auto& n : b.nodes) place(n, false);
  for (const auto& n : b.replacementCache) place(n, true);
  // This assignment may free the old bucket, so b must not be used after it.
  t.buckets[p] = lower;
  t.buckets.insert(t.buckets.begin() + static_cast<ptrdiff_t>(p) + 1, upper);
}

// Caches a candidate for a full bucket, newest at the back. For a node already cached the higher
// seqNum wins, and the status is ReplacementAdded even when the cached record is the newer one and
// nothing changes.
NodeStatus addReplacement(RoutingTable& t, KBucket& b, const DiscoveryNodeRef& n) {
  auto& cache = b.replacementCache;
  for (size_t i = 0; i < cache.size(); ++i) {
    if (!sameNode(cache[i], n)) continue;
    if (cache[i]->record.seqNum > n->record.seqNum) return NodeStatus::ReplacementAdded;
    if (cache[i]->record.seqNum == n->record.seqNum) {
      DiscoveryNodeRef e = cache[i];
      cache.erase(cache.begin() + static_cast<ptrdiff_t>(i));
      cache.push_back(e);
      return NodeStatus::ReplacementAdded;
    }
    // When the newer record's IP is over a limit, the cached entry goes too, so its outdated
    // address is not kept.
    if (!ipLimitUpdate(t, b, *cache[i], *n)) {
      removeReplacement(t, b, i);
      return NodeStatus::IpLimitReached;
    }
    cache.erase(cache.begin() + static_cast<ptrdiff_t>(i));
    cache.push_back(n);
    return NodeStatus::ReplacementAdded;
  }
  // Counted before the eviction below, so a refused candidate does not cost the oldest entry its
  // place.
  if (!ipLimitInc(t, b, *n)) return NodeStatus::IpLimitReached;
  if (cache.size() >= REPLACEMENT_CACHE_SIZE) removeReplacement(t, b, 0);
  cache.push_back(n);
  SVP_ASSERT(cache.size() <= REPLACEMENT_CACHE_SIZE, "k.replacementCache.len <= REPLACEMENT_CACHE_SIZE");
  return NodeStatus::ReplacementAdded;
}

// Binary search for the first bucket whose iend is not below id. With buckets 0..3 and 4..7, id 4
// passes over the first because 3 < 4, and the result is index 1.
size_t bucketIndex(const RoutingTable& t, const NodeId& id) {
  auto it = std::lower_bound(t.buckets.begin(), t.buckets.end(), id,
                             [](const KBucketRef& b, const NodeId& v) { return b->iend < v; });
  SVP_ASSERT(it != t.buckets.end() && (*it)->istart <= id, "Routing table should always cover the full id space");
  return static_cast<size_t>(it - t.buckets.begin());
}

}  // namespace

size_t NodeIdHash::operator()(const NodeId& id) const noexcept {
  return static_cast<size_t>(utils::hashOf(toBytes(id)));
}

std::shared_ptr<metrics::Gauge> routingTableNodesGauge() {
  // Created on the first call and shared by all tables in the process, so its value is not the
  // size of one table.
  static std::shared_ptr<metrics::Gauge> g =
      metrics::newGauge("routing_table_nodes", "Discovery routing table nodes", {"state"});
  return g;
}

bool ipCounted(const orvane::IpAddress& ip) noexcept {
  const orvane::TransportAddress a = orvane::initTAddress(ip, 0);
  return !orvane::isLoopback(a) && !orvane::isSiteLocal(a) && !orvane::isLinkLocal(a) && !orvane::isUniqueLocal(a);
}

void init(RoutingTable& t, const NodeId& localId, int bitsPerHop, TableIpLimits limits, orvane::HmacDrbgContext rng,
          Clock clock) {
  SVP_ASSERT(bitsPerHop >= 1, "bitsPerHop must be at least 1");
  t.localId = localId;
  // A single bucket spans the whole id space: zero minus one wraps round to the highest id.
  t.buckets = {newBucket(NodeId{}, NodeId{} - NodeId(1), limits.bucketIpLimit)};
  t.bitsPerHop = bitsPerHop;
  t.ipLimits = net::IpLimits{limits.tableIpLimit, {}};
  t.rng = std::move(rng);
  t.bannedNodes.clear();
  t.clock = std::move(clock);
}

NodeId distance(const NodeId& a, const NodeId& b) noexcept { return a ^ b; }

// Position of the highest differing bit, counted from 1. Ids that differ only in the lowest bit
// give 1, ids that differ in the top bit give 256.
uint16_t logDistance(const NodeId& a, const NodeId& b) noexcept {
  if (a == b) return 0;
  return static_cast<uint16_t>(256 - uint256::countLeadingZeros(a ^ b));
}

// For d from 1 to 256 this flips bit d - 1, so the result has logDistance d from id. With d = 3
// the mask is 4.
NodeId idAtDistance(const NodeId& id, uint16_t d) noexcept { return id ^ (NodeId(1) << (d - 1)); }

// Halves the width instead of the sum of both ends, which could overflow. For 0..7 the result is
// 3, so a split gives 0..3 and 4..7.
NodeId midpoint(const KBucket& k) noexcept { return k.istart + ((k.iend - k.istart) >> 1); }

bool inRange(const KBucket& k, const NodeId& id) noexcept { return k.istart <= id && id <= k.iend; }

size_t len(const RoutingTable& t) noexcept {
  size_t n = 0;
  for (const auto& b : t.buckets) n += b->nodes.size();
  return n;
}

KBucketRef bucketForNode(const RoutingTable& t, const NodeId& id) { return t.buckets[bucketIndex(t, id)]; }

NodeStatus addNode(RoutingTable& t, const DiscoveryNodeRef& n) {
  if (!n->address) return NodeStatus::NoAddress;
  if (n->id == t.localId) return NodeStatus::LocalNode;
  if (isBanned(t, n->id)) return NodeStatus::Banned;
  // Each split sends control back here, because the node's bucket, and the room in it, may now be
  // different.
  for (;;) {
    const size_t p = bucketIndex(t, n->id);
    KBucket& b = *t.buckets[p];
    for (size_t i = 0; i < b.nodes.size(); ++i) {
      if (!sameNode(b.nodes[i], n)) continue;
      const DiscoveryNodeRef stored = b.nodes[i];
      if (stored->record.seqNum >= n->record.seqNum) return NodeStatus::Existing;
      if (!ipLimitUpdate(t, b, *stored, *n)) {
        // The node is dropped altogether, and a replacement may take its slot. The failed update
        // changed no counts, so the old IP is still there to be released.
        replaceNode(t, stored);
        return NodeStatus::IpLimitReached;
      }
      // The seen gauge already counts this node. Without the copy, the next setJustSeen would
      // count it a second time.
      n->seen = stored->seen;
      b.nodes[i] = n;
      return NodeStatus::Existing;
    }
    if (b.nodes.size() < BUCKET_SIZE) {
      if (!ipLimitInc(t, b, *n)) return NodeStatus::IpLimitReached;
      b.nodes.push_back(n);
      routingTableNodesGauge()->inc(1);
      return NodeStatus::Added;
    }
    const unsigned d = depth(b);
    // Buckets that cover the local id may always split. Others stop at a depth that is a multiple
    // of bitsPerHop: with 5, they split at depths 1 to 4 and turn to the replacement cache at
    // depth 5.
    if (inRange(b, t.localId) || d % static_cast<unsigned>(t.bitsPerHop) != 0) {
      splitBucket(t, p);
      continue;
    }
    return addReplacement(t, b, n);
  }
}

void removeReplacement(RoutingTable& t, KBucket& b, size_t i) {
  ipLimitDec(t, b, *b.replacementCache[i]);
  b.replacementCache.erase(b.replacementCache.begin() + static_cast<ptrdiff_t>(i));
}

// Removes the stored node that matches n and promotes the newest replacement, if there is one.
// Does nothing when n is not in its bucket.
void replaceNode(RoutingTable& t, const DiscoveryNodeRef& n) {
  KBucket& b = *bucketForNode(t, n->id);
  for (size_t i = 0; i < b.nodes.size(); ++i) {
    if (!sameNode(b.nodes[i], n)) continue;
    const DiscoveryNodeRef removed = b.nodes[i];
    b.nodes.erase(b.nodes.begin() + static_cast<ptrdiff_t>(i));
    routingTableNodesGauge()->dec(1);
    if (removed->seen) routingTableNodesGauge()->dec(1, {"seen"});
    // Releases the stored node's IP, not n's, since n may carry another address than the one
    // counted.
    ipLimitDec(t, b, *removed);
    if (!b.replacementCache.empty()) {
      // No IP is counted here: that happened when the candidate entered the cache.
      b.nodes.push_back(b.replacementCache.back());
      b.replacementCache.pop_back();
      routingTableNodesGauge()->inc(1);
    }
    return;
  }
}

DiscoveryNodeRef getNode(const RoutingTable& t, const NodeId& id) {
  for (const auto& n : bucketForNode(t, id)->nodes)
    if (n->id == id) return n;
  return nullptr;
}

void setJustSeen(RoutingTable& t, const DiscoveryNodeRef& n) {
  KBucket& b = *bucketForNode(t, n->id);
  for (size_t i = 0; i < b.nodes.size(); ++i) {
    if (!sameNode(b.nodes[i], n)) continue;
    // Moves the node to the front and shifts those before it back by one: with i = 2, A B C D
    // becomes C A B D.
    std::rotate(b.nodes.begin(), b.nodes.begin() + static_cast<ptrdiff_t>(i),
                b.nodes.begin() + static_cast<ptrdiff_t>(i) + 1);
    if (!b.nodes[0]->seen) {
      b.nodes[0]->seen = true;
      routingTableNodesGauge()->inc(1, {"seen"});
    }
    return;
  }
}

std::vector<DiscoveryNodeRef> neighbours(const RoutingTable& t, const NodeId& target, size_t k, bool seenOnly,
                                         const NodeFilter& filter) {
  // Walks the buckets by the distance of their midpoints, collects up to 2k accepted nodes, then
  // sorts them and keeps k. Midpoint order only approximates node order, so the surplus lets
  // nearer nodes from a later bucket displace farther ones. With k = 16 the walk stops at 32
  // nodes.
  std::vector<std::pair<NodeId, const KBucket*>> order;
  order.reserve(t.buckets.size());
  for (const auto& b : t.buckets) order.emplace_back(midpoint(*b) ^ target, b.get());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<NodeId, DiscoveryNodeRef>> taken;
  std::vector<std::pair<NodeId, DiscoveryNodeRef>> inBucket;
  for (const auto& [_, b] : order) {
    inBucket.clear();
    for (const auto& n : b->nodes) inBucket.emplace_back(n->id ^ target, n);
    std::sort(inBucket.begin(), inBucket.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& e : inBucket) {
      if (seenOnly && !e.second->seen) continue;
      if (filter && !filter(e.second->id)) continue;
      taken.push_back(std::move(e));
      if (taken.size() >= 2 * k) break;
    }
    if (taken.size() >= 2 * k) break;
  }
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DiscoveryNodeRef> out;
  for (size_t i = 0; i < taken.size() && i < k; ++i) out.push_back(std::move(taken[i].second));
  return out;
}

// Nodes at log distance d agree with the target in bit d - 1 and above, so they sort before all
// others. For d = 3 their XOR with the target is below 4, and for the rest it is 4 or more. The
// erase therefore only trims the tail.
std::vector<DiscoveryNodeRef> neighboursAtDistance(const RoutingTable& t, uint16_t d, size_t k, bool seenOnly) {
  std::vector<DiscoveryNodeRef> out = neighbours(t, idAtDistance(t.localId, d), k, seenOnly);
  std::erase_if(out, [&](const DiscoveryNodeRef& n) { return logDistance(n->id, t.localId) != d; });
  return out;
}

std::vector<DiscoveryNodeRef> neighboursAtDistances(const RoutingTable& t, const std::vector<uint16_t>& distances,
                                                    size_t k, bool seenOnly) {
  // k caps the total and not each distance, so earlier distances are served first and later ones
  // may get nothing.
  std::vector<DiscoveryNodeRef> out;
  for (uint16_t d : distances) {
    for (auto& n : neighboursAtDistance(t, d, k, seenOnly)) {
      if (out.size() >= k) return out;
      out.push_back(std::move(n));
    }
    if (out.size() >= k) return out;
  }
  return out;
}

// Shuffles pointers to the buckets, leaving the table's own order alone, and takes the last node
// of the first bucket that has one. setJustSeen moves nodes to the front, so the back holds one
// long unseen or newly added.
DiscoveryNodeRef nodeToRevalidate(RoutingTable& t) {
  std::vector<KBucket*> order;
  for (const auto& b : t.buckets) order.push_back(b.get());
  for (size_t i = order.size(); i-- > 1;) std::swap(order[i], order[randomBelow(t.rng, i + 1)]);
  for (KBucket* b : order)
    if (!b->nodes.empty()) return b->nodes.back();
  return nullptr;
}

bool isBanned(const RoutingTable& t, const NodeId& id) {
  auto it = t.bannedNodes.find(id);
  return it != t.bannedNodes.end() && nowOf(t) < it->second;
}

void banNode(RoutingTable& t, const NodeId& id, orvane::Duration period) {
  const orvane::Moment now = nowOf(t);
  const orvane::Moment end = now + period;
  auto it = t.bannedNodes.find(id);
  // An active ban can be extended but not shortened. With now at 50 and an end at 100, a period of
  // 20 changes nothing and one of 80 moves the end to 130. The node was removed when the ban
  // began, so there is nothing else to do.
  if (it != t.bannedNodes.end() && it->second > now) {
    if (it->second < end) it->second = end;
    return;
  }
  t.bannedNodes[id] = end;
  KBucket& b = *bucketForNode(t, id);
  for (size_t i = 0; i < b.replacementCache.size(); ++i) {
    if (b.replacementCache[i]->id == id) {
      removeReplacement(t, b, i);
      break;
    }
  }
  if (DiscoveryNodeRef n = getNode(t, id)) replaceNode(t, n);
}

// Only shrinks the map: isBanned already ignores these entries, with the same boundary.
void cleanupExpiredBans(RoutingTable& t) {
  const orvane::Moment now = nowOf(t);
  std::erase_if(t.bannedNodes, [&](const auto& e) { return e.second <= now; });
}

}  // namespace eth::discv5
