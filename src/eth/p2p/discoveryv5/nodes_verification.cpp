/*
 * Filters the records of an answer into nodes the caller may use. Each record becomes a node, then
 * passes a duplicate check, an address check against the sender and, if distances were asked for,
 * a distance check. Refused records use up the limit too, which bounds the work one answer can
 * cause; accepted nodes keep their input order.
 */
#include "eth/p2p/discoveryv5/nodes_verification.hpp"

#include <unordered_set>

#include "eth/p2p/discoveryv5/routing_table.hpp"
#include "orvane/transports/ipnet.hpp"
#include "strelko/log.hpp"

namespace eth::discv5 {

namespace {

bool privateOrUnique(const orvane::TransportAddress& t) { return orvane::isSiteLocal(t) || orvane::isUniqueLocal(t); }

}  // namespace

bool validIp(const orvane::IpAddress& sender, const orvane::IpAddress& address) {
  const orvane::TransportAddress a = orvane::initTAddress(address, 0), s = orvane::initTAddress(sender, 0);
  if (orvane::isGlobalUnicast(a)) return true;
  if (orvane::isLoopback(a) && orvane::isLoopback(s)) return true;
  if (privateOrUnique(a) && privateOrUnique(s)) return true;
  return false;
}

std::vector<DiscoveryNodeRef> verifyNodesRecords(const std::vector<Record>& enrs, const DiscoveryNode& src,
                                                 size_t limit, const std::optional<std::vector<uint16_t>>& distances) {
  std::vector<DiscoveryNodeRef> out;
  struct KeyHash {
    size_t operator()(const DiscoveryNode* n) const { return hashNode(*n); }
  };
  struct KeyEq {
    bool operator()(const DiscoveryNode* a, const DiscoveryNode* b) const { return sameNode(a, b); }
  };
  // Holds plain pointers to nodes that `out` owns; moving the shared pointer there leaves the node
  // in place.
  std::unordered_set<const DiscoveryNode*, KeyHash, KeyEq> seen;
  size_t count = 0;
  for (const Record& r : enrs) {
    if (count >= limit) {
      SVP_DEBUG("Too many ENRs", topics = "nodes-verification", ("enrs", enrs.size()), ("limit", limit),
                ("sender", enr::toString(src.record)));
      break;
    }
    ++count;
    DiscoveryNodeRef n = fromRecord(r);
    // Only accepted nodes are in `seen`, so a record refused below does not block a later one with
    // the same key.
    if (seen.contains(n.get())) {
      SVP_TRACE("Duplicate node ids", topics = "nodes-verification", ("record", enr::toString(r)),
                ("id", shortLog(n->id)), ("sender", enr::toString(src.record)));
      continue;
    }
    // `src` must have an address, since its ip is read here unconditionally.
    if (!n->address || !validIp(src.address->ip, n->address->ip)) {
      SVP_TRACE("Invalid ip-address", topics = "nodes-verification", ("record", enr::toString(r)),
                ("node", shortLog(n)), ("sender", enr::toString(src.record)));
      continue;
    }
    if (distances && std::find(distances->begin(), distances->end(), logDistance(n->id, src.id)) == distances->end()) {
      SVP_DEBUG("Incorrect distance", topics = "nodes-verification", ("record", enr::toString(r)),
                ("sender", enr::toString(src.record)));
      continue;
    }
    seen.insert(n.get());
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace eth::discv5
