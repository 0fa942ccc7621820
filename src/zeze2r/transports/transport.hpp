#pragma once
// Transport: the base of every way the peer-to-peer host reaches peers. It
// turns listen addresses into listeners and delivers the raw connections
// arriving on them (`accept`), dials a peer's address (`dial`), and hands
// each raw connection to its upgrader (`upgrade`). `accept` and `dial` are
// abstract in the base; `handles` refuses relayed (p2p-circuit) addresses.

#include <optional>
#include <string>
#include <vector>

#include "orvane/sync.hpp"
#include "orvane/transports/stream.hpp"
#include "results/results.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/reachability.hpp"
#include "zeze2r/upgrademngrs/upgrade.hpp"
#include "zeze2r/utils/future.hpp"

namespace zeze2r {

SVP_DECLARE_ERROR(TransportError, LPError);
SVP_DECLARE_ERROR(TransportClosedError, TransportError);
SVP_DECLARE_ERROR(TransportStartError, TransportError);
SVP_DECLARE_ERROR(TransportDialError, TransportError);

// "Transport closed, no more connections!" with the given parent.
TransportClosedError newTransportClosedError(std::exception_ptr parent = nullptr);

class Transport;
using TransportRef = Ref<Transport>;

class Transport : public orvane::RcObject {
 public:
  std::vector<MultiAddress> addrs;  // after start: the addresses really bound
  bool running = false;
  UpgradeRef upgrader;
  NetworkReachability networkReachability = NetworkReachability::Unknown;
  Ref<orvane::AsyncEvent> onRunning = orvane::newAsyncEvent();
  Ref<orvane::AsyncEvent> onStop = orvane::newAsyncEvent();

  // Records the addresses and marks the transport running. Raises:
  // LPError, TransportError kinds, CancelledError.
  virtual Future<void> start(std::vector<MultiAddress> addrs);
  // Never fails.
  virtual Future<void> stop();
  // The next incoming raw connection, or none. Raises: TransportError
  // kinds, CancelledError.
  virtual Future<ConnectionRef> accept();
  // Raises: TransportError kinds, CancelledError.
  virtual Future<ConnectionRef> dial(std::string hostname, MultiAddress address,
                                     std::optional<PeerId> peerId = std::nullopt, Direction dir = Direction::Out);
  // upgrader->upgrade(conn, peerId). Raises: LPError kinds, CancelledError.
  virtual Future<MuxerRef> upgrade(ConnectionRef conn, std::optional<PeerId> peerId);
  virtual bool handles(const MultiAddress& address) const;

 protected:
  explicit Transport(UpgradeRef upgrader) : upgrader(std::move(upgrader)) {}
  Future<void> transportStart(std::vector<MultiAddress> addrs);
  Future<void> transportStop();
  bool transportHandles(const MultiAddress& address) const;
};

// The socket addresses of `addrs`, or the first failure's text
// ("unsupported address: ...", "cannot use non-wire address: ...",
// "no addr was provided.").
results::Result<std::vector<orvane::TransportAddress>, std::string> toTransportAddress(
    const Transport& transport, const std::vector<MultiAddress>& addrs);

// Waits, shielded from cancellation, until the socket is closed. Never
// fails.
Future<void> closeQuietly(orvane::StreamTransportRef socket);

// The addresses' text forms joined by ", " between "@[" and "]".
std::string toString(const std::vector<MultiAddress>& addrs);

}  // namespace zeze2r
