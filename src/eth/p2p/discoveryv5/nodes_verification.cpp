#include "eth/p2p/discoveryv5/nodes_verification.hpp"

#include <unordered_set>

#include "eth/p2p/discoveryv5/routing_table.hpp"
#include "orvane/transports/ipnet.hpp"
#include "strelko/log.hpp"

namespace eth::discv5 {

namespace {

orvane::TransportAddress toTransport(const orvane::IpAddress& ip) {
  if (ip.family == orvane::AddressFamily::IPv4) return orvane::TransportAddress::ipv4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}, 0);
  return orvane::TransportAddress::ipv6(ip.bytes, 0);
}

bool unicast(const orvane::IpAddress& ip) {
  if (ip.family == orvane::AddressFamily::IPv4) {
    const bool zero = ip.bytes[0] == 0 && ip.bytes[1] == 0 && ip.bytes[2] == 0 && ip.bytes[3] == 0;
    return !zero && (ip.bytes[0] & 0xf0) != 0xe0;
  }
  return ip.bytes[0] != 0xff;
}

bool uniqueLocal(const orvane::IpAddress& ip) {
  return ip.family == orvane::AddressFamily::IPv6 && (ip.bytes[0] == 0xfc || ip.bytes[0] == 0xfd);
}

bool privateOrUnique(const orvane::TransportAddress& t, const orvane::IpAddress& ip) {
  return orvane::isSiteLocal(t) || uniqueLocal(ip);
}

}  // namespace

bool validIp(const orvane::IpAddress& sender, const orvane::IpAddress& address) {
  const orvane::TransportAddress a = toTransport(address), s = toTransport(sender);
  if (orvane::isGlobal(a) && unicast(address) && !orvane::isSiteLocal(a)) return true;
  if (orvane::isLoopback(a) && orvane::isLoopback(s)) return true;
  if (privateOrUnique(a, address) && privateOrUnique(s, sender)) return true;
  return false;
}

std::vector<DiscoveryNodeRef> verifyNodesRecords(const std::vector<Record>& enrs, const DiscoveryNode& src,
                                                 size_t limit,
                                                 const std::optional<std::vector<uint16_t>>& distances) {
  std::vector<DiscoveryNodeRef> out;
  struct KeyHash {
    size_t operator()(const DiscoveryNode* n) const { return hashNode(*n); }
  };
  struct KeyEq {
    bool operator()(const DiscoveryNode* a, const DiscoveryNode* b) const { return sameNode(a, b); }
  };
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
    if (seen.contains(n.get())) {
      SVP_TRACE("Duplicate node ids", topics = "nodes-verification", ("record", enr::toString(r)),
                ("id", shortLog(n->id)), ("sender", enr::toString(src.record)));
      continue;
    }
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
