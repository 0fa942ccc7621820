#pragma once
// The asking side of AutoNAT v1: `dialMe` asks one peer to dial this host
// back at its advertised addresses and returns the address the peer
// reached it at. While it waits, an incoming connection from that peer that
// would exceed the per-peer limit is handed to its expectation rather than
// refused, so the dial-back is not lost; that connection is closed at the
// end. No time limit of its own: the caller bounds the call.

#include <vector>

#include "zeze2r/protocols/connectivity/autonat/types.hpp"
#include "zeze2r/switch/host_view.hpp"

namespace zeze2r::autonat {

class AutonatClient {
 public:
  virtual ~AutonatClient() = default;
  // Raises: AutonatUnreachableError (the peer could not dial back),
  // AutonatError (every other failure), CancelledError.
  virtual Future<MultiAddress> dialMe(HostViewRef sw, PeerId pid, std::vector<MultiAddress> addrs = {});
};
using AutonatClientRef = std::shared_ptr<AutonatClient>;

// Raises: LPStreamError, CancelledError.
Future<void> sendDial(ConnectionRef conn, PeerId pid, std::vector<MultiAddress> addrs);
// The answer part of a usable dial response; else raises AutonatError
// "Unexpected response".
AutonatDialResponse getResponseOrRaise(const AutonatMsg& msg);

}  // namespace zeze2r::autonat
