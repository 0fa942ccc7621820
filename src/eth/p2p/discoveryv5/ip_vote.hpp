#pragma once
// The votes on this node's external address: one per answering node, each
// living five minutes, and the address that at least `threshold` live votes
// agree on (the full address first, else the IP alone).

#include <optional>
#include <unordered_map>
#include <utility>

#include "eth/p2p/discoveryv5/node.hpp"
#include "eth/p2p/discoveryv5/routing_table.hpp"

namespace eth::discv5 {

inline const orvane::Duration IpVoteTimeout = orvane::minutes(5);

struct IpVote {
  std::unordered_map<NodeId, std::pair<Address, orvane::Moment>, NodeIdHash> votes;
  uint32_t threshold = 10;
  Clock clock;
};

IpVote initIpVote(uint32_t threshold, Clock clock = {});
void insert(IpVote& v, const NodeId& voter, const Address& address);
std::pair<std::optional<orvane::IpAddress>, std::optional<uint16_t>> majority(IpVote& v);

}  // namespace eth::discv5
