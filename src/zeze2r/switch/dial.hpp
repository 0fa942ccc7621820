#pragma once
// Dial: how components ask the host for a connection to a peer and for
// protocol streams to it. The dialer implements it, and the switch forwards
// to its dialer; the base's operations are abstract and end the process.

#include <optional>
#include <string>
#include <vector>

#include "orvane/futures.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/stream/connection.hpp"
#include "zeze2r/transports/transport.hpp"

namespace zeze2r {

// Every failed dial or outgoing negotiation: the failing step, then the
// cause's message; the cause is the parent where there is one.
SVP_DECLARE_ERROR(DialFailedError, LPError);

class Dial : public orvane::RcObject {
 public:
  // Completes once the host holds a connection to the peer: at once with
  // `reuseConnection` and one stored. Raises: DialFailedError, CancelledError.
  virtual Future<void> connect(PeerId peerId, std::vector<MultiAddress> addrs, bool forceDial, bool reuseConnection,
                               Direction dir);
  // A stream on an existing connection, negotiated to one of `protos`.
  // Raises: DialFailedError, CancelledError.
  virtual Future<ConnectionRef> dial(PeerId peerId, std::vector<std::string> protos);
  // The same, connecting first through `addrs` when needed.
  // Raises: DialFailedError, CancelledError.
  virtual Future<ConnectionRef> dial(PeerId peerId, std::vector<MultiAddress> addrs, std::vector<std::string> protos,
                                     bool forceDial = false);
  virtual void addTransport(TransportRef transport);

 protected:
  Dial() = default;
};
using DialRef = Ref<Dial>;

// With a peer id, each address without its trailing p2p part (whatever peer
// it names); without one, the list unchanged.
std::vector<MultiAddress> normalizedDialAddrs(const std::optional<PeerId>& peerId,
                                              const std::vector<MultiAddress>& addrs);

}  // namespace zeze2r
