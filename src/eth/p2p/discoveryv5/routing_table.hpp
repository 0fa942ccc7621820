#pragma once
// The Kademlia routing table over the 256-bit id space with XOR distance:
// buckets of contiguous id ranges holding up to 16 nodes (most recently seen
// first) and 8 replacement candidates, split on demand; per-IP limits per
// bucket and per table (loopback, private and link-local addresses exempt);
// and a ban list. A passive structure: nothing here waits or raises.
//
// Time comes from `clock` (the monotonic clock unless a test sets another).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "eth/net/utils.hpp"
#include "eth/p2p/discoveryv5/node.hpp"
#include "metrics/collectors.hpp"
#include "orvane/streams/hmacdrbg.hpp"
#include "orvane/time.hpp"

namespace eth::discv5 {

inline constexpr size_t BUCKET_SIZE = 16;
inline constexpr size_t REPLACEMENT_CACHE_SIZE = 8;

using Clock = std::function<orvane::Moment()>;

struct NodeIdHash {
  size_t operator()(const NodeId& id) const noexcept;
};

struct KBucket {
  NodeId istart, iend;
  std::vector<DiscoveryNodeRef> nodes;             // most recently seen first
  std::vector<DiscoveryNodeRef> replacementCache;  // oldest first
  net::IpLimits ipLimits;
};
using KBucketRef = std::shared_ptr<KBucket>;

struct TableIpLimits {
  uint32_t tableIpLimit = 10;
  uint32_t bucketIpLimit = 2;
};

enum class NodeStatus : uint8_t { Added, Existing, IpLimitReached, ReplacementAdded, Banned, LocalNode, NoAddress };

struct RoutingTable {
  NodeId localId;
  std::vector<KBucketRef> buckets;
  int bitsPerHop = 5;
  net::IpLimits ipLimits;
  orvane::HmacDrbgContext rng;
  std::unordered_map<NodeId, orvane::Moment, NodeIdHash> bannedNodes;
  Clock clock;
};

void init(RoutingTable& t, const NodeId& localId, int bitsPerHop, TableIpLimits limits, orvane::HmacDrbgContext rng,
          Clock clock = {});

NodeId distance(const NodeId& a, const NodeId& b) noexcept;
uint16_t logDistance(const NodeId& a, const NodeId& b) noexcept;
NodeId idAtDistance(const NodeId& id, uint16_t d) noexcept;
NodeId midpoint(const KBucket& k) noexcept;
bool inRange(const KBucket& k, const NodeId& id) noexcept;
size_t len(const RoutingTable& t) noexcept;
KBucketRef bucketForNode(const RoutingTable& t, const NodeId& id);

NodeStatus addNode(RoutingTable& t, const DiscoveryNodeRef& n);
void replaceNode(RoutingTable& t, const DiscoveryNodeRef& n);
void removeReplacement(RoutingTable& t, KBucket& b, size_t i);
DiscoveryNodeRef getNode(const RoutingTable& t, const NodeId& id);
void setJustSeen(RoutingTable& t, const DiscoveryNodeRef& n);

using NodeFilter = std::function<bool(const NodeId&)>;
std::vector<DiscoveryNodeRef> neighbours(const RoutingTable& t, const NodeId& target, size_t k = BUCKET_SIZE,
                                         bool seenOnly = false, const NodeFilter& filter = {});
std::vector<DiscoveryNodeRef> neighboursAtDistance(const RoutingTable& t, uint16_t d, size_t k = BUCKET_SIZE,
                                                   bool seenOnly = false);
std::vector<DiscoveryNodeRef> neighboursAtDistances(const RoutingTable& t, const std::vector<uint16_t>& distances,
                                                    size_t k = BUCKET_SIZE, bool seenOnly = false);
DiscoveryNodeRef nodeToRevalidate(RoutingTable& t);

void banNode(RoutingTable& t, const NodeId& id, orvane::Duration period);
bool isBanned(const RoutingTable& t, const NodeId& id);
void cleanupExpiredBans(RoutingTable& t);

// Whether an address counts against the IP limits (not loopback,
// site-local, link-local or IPv6 unique-local).
bool ipCounted(const orvane::IpAddress& ip) noexcept;

std::shared_ptr<metrics::Gauge> routingTableNodesGauge();

}  // namespace eth::discv5
