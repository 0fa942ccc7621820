#pragma once
// A peer to dial: its identity and its addresses in the order built. The
// unit of work of the node's connect queue.

#include <vector>

#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"

namespace beacon_chain {

struct PeerAddr {
  zeze2r::PeerId peerId;
  std::vector<zeze2r::MultiAddress> addrs;
};

}  // namespace beacon_chain
