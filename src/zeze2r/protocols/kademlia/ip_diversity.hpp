#pragma once
// IP diversity caps on routing-table admission: peers sharing one IP, one
// IPv4 /24 or one IPv6 /64 are counted across the table and within the
// candidate's bucket, together with the peers whose admission probe is
// still pending. A candidate passes when one of its public IPs is under
// every cap that applies; a candidate without public IPs, or one already a
// member, is never held back. Reads the table and the address book only;
// nothing is cached, so one test walks the whole table.

#include <array>
#include <cstdint>
#include <vector>

#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peeraddrpolicy.hpp"
#include "zeze2r/protocols/kademlia/routing_table.hpp"
#include "zeze2r/protocols/kademlia/types.hpp"
#include "zeze2r/switch/peerstore.hpp"

namespace zeze2r::kademlia {

using Ipv4Address = std::array<uint8_t, 4>;
using Ipv6Address = std::array<uint8_t, 16>;

struct PeerIps {
  std::vector<Ipv4Address> ipv4s;  // without duplicates, in order of first appearance
  std::vector<Ipv6Address> ipv6s;
};

struct DiversityCap {
  int64_t table = 0;   // peers one group may hold in the whole table, the candidate included
  int64_t bucket = 0;  // the same within the candidate's bucket
};

struct DiversityCaps {
  DiversityCap perIp;
  DiversityCap perIpv4Subnet;
  DiversityCap perIpv6Subnet;
};

// A bucket limit of 0 or less stands for the table limit.
DiversityCap diversityCap(int64_t tableLimit, int64_t bucketLimit) noexcept;
DiversityCaps diversityCaps(const KadDHTLimits& limits) noexcept;

// The IPs of the public addresses (DNS names count as public but carry no IP).
PeerIps uniquePublicIps(const std::vector<MultiAddress>& addresses);

bool hasIpDiversity(const AddressBook& book, const RoutingTable& table, const PeerId& candidate,
                    const std::vector<MultiAddress>& addresses, const DiversityCaps& caps,
                    const std::vector<PeerId>& pending);

// The candidate's addresses that the policy accepts and that are dialable
// (unless the store allows undialable ones), or nothing when none is left
// or the candidate fails the caps.
std::vector<MultiAddress> admissibleAddrs(PeerStore& store, const AddressPolicy& policy, const RoutingTable& table,
                                          const PeerId& candidate, const std::vector<MultiAddress>& addrs,
                                          const DiversityCaps& caps, const std::vector<PeerId>& pending);

}  // namespace zeze2r::kademlia
