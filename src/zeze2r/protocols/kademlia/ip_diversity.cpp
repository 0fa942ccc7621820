#include "zeze2r/protocols/kademlia/ip_diversity.hpp"

#include <algorithm>
#include <cstring>

#include "zeze2r/wire.hpp"

namespace zeze2r::kademlia {

DiversityCap diversityCap(int64_t tableLimit, int64_t bucketLimit) noexcept {
  return {tableLimit, bucketLimit > 0 ? bucketLimit : tableLimit};
}

DiversityCaps diversityCaps(const KadDHTLimits& l) noexcept {
  return {diversityCap(l.maxPeersPerIp, l.maxPeersPerIpPerBucket),
          diversityCap(l.maxPeersPerIpv4Subnet, l.maxPeersPerIpv4SubnetPerBucket),
          diversityCap(l.maxPeersPerIpv6Subnet, l.maxPeersPerIpv6SubnetPerBucket)};
}

PeerIps uniquePublicIps(const std::vector<MultiAddress>& addresses) {
  PeerIps out;
  for (const auto& ma : addresses) {
    // Only an IP address can count; the public test is the dearer one.
    auto ip = getIp(ma);
    if (!ip || !isPublicMA(ma)) continue;
    if (ip->family == orvane::AddressFamily::IPv4) {
      Ipv4Address a;
      std::memcpy(a.data(), ip->bytes.data(), 4);
      if (std::find(out.ipv4s.begin(), out.ipv4s.end(), a) == out.ipv4s.end()) out.ipv4s.push_back(a);
    } else {
      Ipv6Address a = ip->bytes;
      if (std::find(out.ipv6s.begin(), out.ipv6s.end(), a) == out.ipv6s.end()) out.ipv6s.push_back(a);
    }
  }
  return out;
}

namespace {

struct DiversityPeer {
  PeerIps ips;
  bool sameBucket = false;
};

struct GroupCount {
  int64_t table = 0;
  int64_t bucket = 0;
};

// /24 for IPv4, /64 for IPv6.
template <size_t N>
bool sameSubnet(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b) noexcept {
  constexpr size_t prefix = N == 4 ? 3 : 8;
  return std::memcmp(a.data(), b.data(), prefix) == 0;
}

const std::vector<Ipv4Address>& ipsOf(const DiversityPeer& p, const Ipv4Address&) { return p.ips.ipv4s; }
const std::vector<Ipv6Address>& ipsOf(const DiversityPeer& p, const Ipv6Address&) { return p.ips.ipv6s; }

void countPeer(GroupCount& c, const DiversityPeer& p) noexcept {
  ++c.table;
  if (p.sameBucket) ++c.bucket;
}

bool within(const GroupCount& c, const DiversityCap& cap) noexcept {
  return c.table < cap.table && c.bucket < cap.bucket;
}

template <size_t N>
bool admitsIp(const std::array<uint8_t, N>& ip, const std::vector<DiversityPeer>& peers, const DiversityCap& ipCap,
              const DiversityCap& subnetCap) {
  GroupCount ipCount, subnetCount;
  for (const auto& p : peers) {
    const auto& theirs = ipsOf(p, ip);
    if (std::find(theirs.begin(), theirs.end(), ip) != theirs.end()) countPeer(ipCount, p);
    if (std::any_of(theirs.begin(), theirs.end(), [&](const auto& o) { return sameSubnet(o, ip); }))
      countPeer(subnetCount, p);
  }
  return within(ipCount, ipCap) && within(subnetCount, subnetCap);
}

DiversityPeer diversityPeer(const AddressBook& book, const PeerId& peer, bool sameBucket) {
  auto it = book.book.find(peer);
  std::vector<MultiAddress> addrs;
  if (it != book.book.end())
    for (const auto& e : it->second) addrs.push_back(e.address);
  return {uniquePublicIps(addrs), sameBucket};
}

std::vector<DiversityPeer> diversityPeers(const AddressBook& book, const RoutingTable& table, const PeerId& candidate,
                                          const std::vector<PeerId>& pending) {
  const int64_t candidateBucket = bucketIndex(table, candidate.data);
  std::vector<DiversityPeer> out;
  for (size_t i = 0; i < table.buckets.size(); ++i) {
    for (const auto& key : table.buckets[i].peers) {
      auto pid = toPeerId(key);
      if (!pid || pid.value() == candidate) continue;
      out.push_back(diversityPeer(book, pid.value(), static_cast<int64_t>(i) == candidateBucket));
    }
  }
  for (const auto& p : pending) {
    if (p == candidate) continue;
    const Key key = toKey(p);
    if (contains(table, key)) continue;
    out.push_back(diversityPeer(book, p, bucketIndex(table, key) == candidateBucket));
  }
  return out;
}

}  // namespace

bool hasIpDiversity(const AddressBook& book, const RoutingTable& table, const PeerId& candidate,
                    const std::vector<MultiAddress>& addresses, const DiversityCaps& caps,
                    const std::vector<PeerId>& pending) {
  // Without a public IP there is nothing to count: that test is cheaper
  // than placing the candidate in the table.
  const PeerIps ips = uniquePublicIps(addresses);
  if (ips.ipv4s.empty() && ips.ipv6s.empty()) return true;
  if (contains(table, candidate.data)) return true;  // a peer id's bytes are its key
  const std::vector<DiversityPeer> peers = diversityPeers(book, table, candidate, pending);
  for (const auto& ip : ips.ipv4s)
    if (admitsIp(ip, peers, caps.perIp, caps.perIpv4Subnet)) return true;
  for (const auto& ip : ips.ipv6s)
    if (admitsIp(ip, peers, caps.perIp, caps.perIpv6Subnet)) return true;
  return false;
}

std::vector<MultiAddress> admissibleAddrs(PeerStore& store, const AddressPolicy& policy, const RoutingTable& table,
                                          const PeerId& candidate, const std::vector<MultiAddress>& addrs,
                                          const DiversityCaps& caps, const std::vector<PeerId>& pending) {
  std::vector<MultiAddress> filtered = dialableAddrs(addrs, policy, store.allowUndialableAddrs);
  if (filtered.empty()) return {};
  if (!hasIpDiversity(store.book<AddressBook>(), table, candidate, filtered, caps, pending)) return {};
  return filtered;
}

}  // namespace zeze2r::kademlia
