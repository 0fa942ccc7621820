/*
 * Keeps the failure table behind the probe backoff. recordFailure writes a count, a deadline and
 * an address digest, backedOff reads all three, and clearFailures makes the next failure count as
 * a first one again. An expired record keeps its count until it is pruned or cleared, so a later
 * failure continues the doubling instead of restarting at base.
 */
#include "zeze2r/protocols/kademlia/probe_backoff.hpp"

#include <algorithm>

namespace zeze2r::kademlia {

orvane::Duration probeBackoff(int64_t count, orvane::Duration base, orvane::Duration max) {
  orvane::Duration d = base;
  for (int64_t i = 1; i < count; ++i) {
    // Testing before doubling ends the loop early for a huge count. With base 10 s, max 60 s and
    // count 5, d runs 20, 40, 80, stops here, and 60 is returned.
    if (d >= max) break;
    d = d + d;
  }
  return std::min(d, max);
}

int64_t probeAddrsDigest(const std::vector<MultiAddress>& addresses) {
  uint64_t sum = 0;
  for (const auto& a : addresses) sum += static_cast<uint64_t>(std::hash<MultiAddress>()(a));
  return static_cast<int64_t>(sum);
}

bool backedOff(const ProbeFailures& table, const PeerId& peer, const std::vector<MultiAddress>& addresses) {
  auto it = table.find(peer);
  if (it == table.end() || it->second.count <= 0) return false;
  if (orvane::Moment::now() >= it->second.until) return false;
  return probeAddrsDigest(addresses) == it->second.addrs;
}

void pruneFailures(ProbeFailures& table, orvane::Moment now, int64_t limit) {
  if (static_cast<int64_t>(table.size()) < limit) return;
  std::erase_if(table, [&](const auto& e) { return e.second.until <= now; });
  // The extra one is the slot for the record about to be added: 10 left at a limit of 10 drop one.
  const int64_t excess = static_cast<int64_t>(table.size()) - limit + 1;
  if (excess <= 0) return;
  std::vector<std::pair<PeerId, orvane::Moment>> left;
  left.reserve(table.size());
  for (const auto& [peer, f] : table) left.emplace_back(peer, f.until);
  std::stable_sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (int64_t i = 0; i < excess; ++i) table.erase(left[static_cast<size_t>(i)].first);
}

void recordFailure(ProbeFailures& table, const PeerId& peer, const std::vector<MultiAddress>& addresses,
                   orvane::Duration base, orvane::Duration max, int64_t limit) {
  const orvane::Moment now = orvane::Moment::now();
  auto it = table.find(peer);
  const int64_t count = (it == table.end() ? 0 : it->second.count) + 1;
  // A repeat failure overwrites its own entry and needs no room. count is already read, as pruning
  // may invalidate `it`.
  if (count == 1) pruneFailures(table, now, limit);
  table.insert_or_assign(peer, ProbeFailure{count, now + probeBackoff(count, base, max), probeAddrsDigest(addresses)});
}

void clearFailures(ProbeFailures& table, const PeerId& peer) {
  // Called for every answer a lookup gets: an empty table hashes no id.
  if (!table.empty()) table.erase(peer);
}

}  // namespace zeze2r::kademlia
