#pragma once
// Relay: the circuit-relay protocol object of a host that serves other
// peers as a relay. It keeps the limits, the relay v2 reservations with
// their expiry (one heartbeat pass per `heartbeatSleepTime`), and the
// counters of circuits in progress; it forgets the reservation of a peer
// that leaves; it serves relay v2 HOP streams (reserve and connect) and
// relay v1 HOP requests.
//
// Counters are changed only between waits, so each admission check and the
// increments after it see one state; every raise is undone on every way
// out, cancellation included. Runs on the loop thread.
//
// Reservation expiry instants are read from `utcNow` (Unix nanoseconds, the
// system clock unless a test replaces it).

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "orvane/time.hpp"
#include "zeze2r/protocols/connectivity/relay/messages.hpp"
#include "zeze2r/protocols/connectivity/relay/rconn.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/switch/connmanager.hpp"
#include "zeze2r/switch/host_view.hpp"

namespace zeze2r::relay {

SVP_DECLARE_ERROR(RelayV2Error, LPError);
SVP_DECLARE_ERROR(SendStopError, RelayV2Error);

// The system clock as Unix nanoseconds.
int64_t systemUtcNanos();

class Relay;
using RelayRef = Ref<Relay>;

class Relay : public LPProtocol {
 public:
  std::weak_ptr<HostView> sw;
  std::unordered_map<PeerId, int64_t> peerCount;  // circuits in progress, as source or destination
  int64_t maxCircuit = 128;
  int64_t maxCircuitPerPeer = 16;
  int64_t msgSize = 4096;
  bool isCircuitRelayV1 = false;
  int64_t streamCount = 0;                   // v1 HOP requests in progress
  std::unordered_map<PeerId, int64_t> rsvp;  // holder to expiry, Unix nanoseconds
  Future<void> reservationLoop;
  orvane::Duration reservationTTL = orvane::seconds(3600);
  uint32_t heartbeatSleepTime = 1;
  Limit limit{120, 131072};
  std::function<int64_t()> utcNow = systemUtcNanos;

  // Records the switch and removes a leaving peer's reservation.
  virtual void setup(const HostViewRef& s);
  // Starts the expiry loop ("Starting relay twice" when running).
  Future<void> start() override;
  // Cancels the expiry loop and zeroes the gauge; the table stays.
  Future<void> stop() override;

  // One pass of the expiry loop: removes entries whose expiry is strictly
  // before now and sets the gauge.
  void expireReservations();

  // A stream on the v2 HOP protocol. Raises: LPStreamError kinds,
  // CancelledError.
  Future<void> handleHopStreamV2(ConnectionRef conn);
  // Raises: LPStreamError kinds, CancelledError.
  Future<void> handleReserve(ConnectionRef conn);
  // Raises: LPStreamError kinds, CancelledError.
  Future<void> handleConnect(ConnectionRef conn, HopMessage msg);
  // A v1 HOP request; answers are v1 statuses. Raises: CancelledError.
  Future<void> handleHop(ConnectionRef conn, RelayMessage msg);

  HostViewRef switchRef() const;

 protected:
  Relay() = default;
  PeerEventHandler peerLeft_;
};

// The expiry loop, paced by the monotonic clock. Raises: CancelledError.
Future<void> deletesReservation(RelayRef r);

}  // namespace zeze2r::relay
