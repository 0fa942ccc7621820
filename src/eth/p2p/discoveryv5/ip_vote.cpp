/*
 * Keeps the latest dated address vote of each voter, drops expired ones when a majority is asked
 * for, and counts the rest twice, by full address and by IP alone, to find a winner.
 */
#include "eth/p2p/discoveryv5/ip_vote.hpp"

#include "eth/net/utils.hpp"
#include "eth/p2p/discoveryv5/sessions.hpp"
#include "utils/key_hash.hpp"

namespace eth::discv5 {

namespace {

orvane::Moment nowOf(const IpVote& v) { return v.clock ? v.clock() : orvane::Moment::now(); }

struct AddressHash {
  size_t operator()(const Address& a) const noexcept { return net::IpAddressHash{}(a.ip) * 31 + a.port; }
};

// The key with the largest count when that count reaches the threshold;
// ties go to the first such key met.
template <class K, class M>
std::optional<K> largest(const M& counts, uint32_t threshold) {
  const K* best = nullptr;
  uint32_t n = 0;
  for (const auto& [k, c] : counts)
    if (best == nullptr || c > n) {
      best = &k;
      n = c;
    }
  // The null test covers an empty map, which a threshold of 0 would otherwise let through to the
  // dereference below.
  if (best == nullptr || n < threshold) return std::nullopt;
  return *best;
}

}  // namespace

IpVote initIpVote(uint32_t threshold, Clock clock) {
  IpVote v;
  v.threshold = threshold;
  v.clock = std::move(clock);
  return v;
}

void insert(IpVote& v, const NodeId& voter, const Address& address) {
  // A repeated vote replaces the voter's earlier one and restarts its lifetime, so one node cannot
  // raise a count twice.
  v.votes[voter] = {address, nowOf(v) + IpVoteTimeout};
}

std::pair<std::optional<orvane::IpAddress>, std::optional<uint16_t>> majority(IpVote& v) {
  const orvane::Moment now = nowOf(v);
  std::unordered_map<orvane::IpAddress, uint32_t, net::IpAddressHash> ipCount;
  std::unordered_map<Address, uint32_t, AddressHash> addrCount;
  std::erase_if(v.votes, [&](const auto& e) { return e.second.second < now; });
  for (const auto& [_, vote] : v.votes) {
    ++ipCount[vote.first.ip];
    ++addrCount[vote.first];
  }
  // With a threshold of 10, six votes for one port and five for another on the same IP give only
  // the IP, 11 votes, without a port.
  if (auto a = largest<Address>(addrCount, v.threshold)) return {a->ip, a->port};
  if (auto ip = largest<orvane::IpAddress>(ipCount, v.threshold)) return {*ip, std::nullopt};
  return {std::nullopt, std::nullopt};
}

}  // namespace eth::discv5
