#pragma once
// Checks of the records a FINDNODE answer brought, one by one: at most
// `limit` are looked at; duplicates, implausible addresses and nodes at
// distances that were not asked for are dropped with a log line.

#include <optional>
#include <vector>

#include "eth/p2p/discoveryv5/node.hpp"

namespace eth::discv5 {

std::vector<DiscoveryNodeRef> verifyNodesRecords(const std::vector<Record>& enrs, const DiscoveryNode& src,
                                                 size_t limit, const std::optional<std::vector<uint16_t>>& distances);

// A public unicast address is believed from anyone, loopback only from
// loopback, a private address only from a private sender.
bool validIp(const orvane::IpAddress& sender, const orvane::IpAddress& address);

}  // namespace eth::discv5
