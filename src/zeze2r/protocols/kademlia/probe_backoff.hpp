#pragma once
// Per-peer backoff after failed probes: consecutive failures, until when
// the peer is held back, and a digest of the address list that failed. A
// peer offered again with another address list is not held back. The table
// is bounded: a new peer's first failure in a full table first drops the
// expired records, then those whose backoff ends soonest. Event-loop only.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "orvane/time.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"

namespace zeze2r::kademlia {

struct ProbeFailure {
  int64_t count = 0;
  orvane::Moment until;
  int64_t addrs = 0;  // probeAddrsDigest of the failed attempt's addresses
  bool operator==(const ProbeFailure&) const = default;
};

using ProbeFailures = std::unordered_map<PeerId, ProbeFailure>;

// min(base × 2^(count−1), max), without overflow for any count.
orvane::Duration probeBackoff(int64_t count, orvane::Duration base, orvane::Duration max);
// Order-independent: the wrapping sum of the addresses' hashes.
int64_t probeAddrsDigest(const std::vector<MultiAddress>& addresses);
bool backedOff(const ProbeFailures& table, const PeerId& peer, const std::vector<MultiAddress>& addresses);
// Makes room for one new record when the table holds `limit` or more.
void pruneFailures(ProbeFailures& table, orvane::Moment now, int64_t limit);
void recordFailure(ProbeFailures& table, const PeerId& peer, const std::vector<MultiAddress>& addresses,
                   orvane::Duration base, orvane::Duration max, int64_t limit);
void clearFailures(ProbeFailures& table, const PeerId& peer);

}  // namespace zeze2r::kademlia
