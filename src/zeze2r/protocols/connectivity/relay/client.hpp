#pragma once
// RelayClient: the relay object of a host that wants to be reachable
// through relays and to dial through them. It reserves slots on relays
// (`reserve`), turns a hop stream to a relay into a relayed connection to a
// destination (`dialPeerV1`, `dialPeerV2`), and accepts the circuits relays
// open towards it (STOP streams), handing each to `onNewConnection`. With
// `canHop` it also serves relay HOP requests (v1 and v2) as a Relay.
//
// Every message it reads is limited to 4096 bytes. Logs at TRACE under
// "zeze2r relay relay-client". Runs on the loop thread.

#include <functional>

#include "zeze2r/protocols/connectivity/relay/relay.hpp"
#include "zeze2r/switch/dial.hpp"

namespace zeze2r::relay {

SVP_DECLARE_ERROR(RelayClientError, LPError);
SVP_DECLARE_ERROR(ReservationError, RelayClientError);
SVP_DECLARE_ERROR(RelayDialError, DialFailedError);
SVP_DECLARE_ERROR(RelayV1DialError, RelayDialError);
SVP_DECLARE_ERROR(RelayV2DialError, RelayDialError);

inline constexpr int64_t RelayClientMsgSize = 4096;

// Takes over an accepted relayed stream with its duration (seconds) and
// data (bytes) limits, 0 for none; completes when the connection closed.
// Raises: CancelledError.
using RelayClientAddConn = std::function<Future<void>(ConnectionRef conn, uint32_t duration, uint64_t data)>;

struct Rsvp {
  uint64_t expire = 0;  // Unix seconds, as the relay sent it
  std::vector<MultiAddress> addrs;
  std::optional<Voucher> voucher;
  uint32_t limitDuration = 0;
  uint64_t limitData = 0;
  bool operator==(const Rsvp&) const = default;
};

struct RelayClientConfig {
  bool canHop = false;
  orvane::Duration reservationTTL = orvane::seconds(3600);
  uint32_t limitDuration = 120;
  uint64_t limitData = 131072;
  uint32_t heartbeatSleepTime = 1;
  int64_t maxCircuit = 128;
  int64_t maxCircuitPerPeer = 16;
  int64_t msgSize = 4096;
  bool circuitRelayV1 = false;
};

class RelayClient;
using RelayClientRef = Ref<RelayClient>;

class RelayClient : public Relay {
 public:
  RelayClientAddConn onNewConnection;  // installed by the relay transport
  // Set with onNewConnection: true when no further circuit can be taken,
  // so a STOP request is refused before it is answered.
  std::function<bool()> acceptFull;
  bool canHop = false;

  static RelayClientRef create(RelayClientConfig config = {});

  // Raises: ReservationError, DialFailedError, CancelledError.
  Future<Rsvp> reserve(PeerId peerId, std::vector<MultiAddress> addrs);
  // `conn` is negotiated to the v1 protocol; returns it. Raises:
  // RelayV1DialError, CancelledError.
  Future<ConnectionRef> dialPeerV1(ConnectionRef conn, PeerId dstPeerId, std::vector<MultiAddress> dstAddrs);
  // `conn` wraps a v2 HOP stream; returns it with the relay's limits set.
  // Raises: RelayV2DialError, CancelledError.
  Future<ConnectionRef> dialPeerV2(RelayConnectionRef conn, PeerId dstPeerId, std::vector<MultiAddress> dstAddrs);

  // The stream handler: by protocol to the v1, STOP or HOP handler, then
  // closes the stream. Raises: CancelledError.
  Future<void> handleStream(ConnectionRef conn, std::string proto);
  // Raises: LPStreamError kinds, CancelledError.
  Future<void> handleStreamV1(ConnectionRef conn);
  Future<void> handleStopStreamV2(ConnectionRef conn);
  // Raises: CancelledError.
  Future<void> handleStop(ConnectionRef conn, RelayMessage msg);
  // Raises: LPStreamError kinds, CancelledError.
  Future<void> handleRelayedConnect(ConnectionRef conn, StopMessage msg);

 private:
  RelayClient() = default;
  bool refusesCircuits() const { return !onNewConnection || (acceptFull && acceptFull()); }
};

// One STOP status answer; a write failure is only logged. Raises:
// CancelledError.
Future<void> sendStopError(ConnectionRef conn, StatusV2 code);

}  // namespace zeze2r::relay
