#pragma once
// The side of a relayed connection that asks for the direct upgrade: opens
// a hole-punch stream, announces its addresses, times the relayed round
// trip, sends Sync, waits half of it and dials the peer's addresses while
// waiting for the peer's own dials to arrive.
//
// Loop thread only; nothing is kept between calls.

#include <vector>

#include "orvane/time.hpp"
#include "zeze2r/protocols/connectivity/dcutr/core.hpp"
#include "zeze2r/switch/host_view.hpp"

namespace zeze2r::dcutr {

struct DcutrClient {
  orvane::Duration connectTimeout = orvane::seconds(15);
  int64_t maxDialableAddrs = 8;
  // Keeps the peer's loopback, private and other non-public candidates;
  // off by default, since the peer chooses what we dial.
  bool allowNonPublicCandidates = false;

  // Ends normally on a direct connection and when either side has no
  // hole-punchable address. Raises: DcutrError, CancelledError.
  orvane::Future<void> startSync(HostViewRef sw, PeerId remotePeerId, std::vector<MultiAddress> addrs) const;
};

// Half of a measured span, rounded toward zero.
inline orvane::Duration halfRtt(orvane::Duration span) { return orvane::nanoseconds(orvane::nanoseconds(span) / 2); }

// The addresses this host announces: the most observed ones, else the
// current addresses, else the listen addresses with the observed IP put in.
std::vector<MultiAddress> ourAnnouncedAddrs(const HostView& sw);

}  // namespace zeze2r::dcutr
