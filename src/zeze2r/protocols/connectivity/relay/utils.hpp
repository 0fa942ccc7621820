#pragma once
// Helpers shared by the relay handlers: the v1 and v2 status answers and
// `bridge`, which pumps bytes both ways between the two halves of a
// circuit. Everything logs at TRACE under "zeze2r relay relay-utils".

#include "metrics/collectors.hpp"
#include "zeze2r/protocols/connectivity/relay/messages.hpp"
#include "zeze2r/stream/connection.hpp"

namespace zeze2r::relay {

// The size of each direction's buffer in `bridge`.
inline constexpr int BridgeBufferSize = 4096;

struct RelayMetrics {
  std::shared_ptr<metrics::Counter> reservationAttempts;  // zeze2r_relay_reservation_attempts {result}
  std::shared_ptr<metrics::Gauge> reservationsActive;     // zeze2r_relay_reservations_active
  std::shared_ptr<metrics::Counter> connections;          // zeze2r_relay_connections {result}
  std::shared_ptr<metrics::Gauge> circuitsActive;         // zeze2r_relay_circuits_active
  std::shared_ptr<metrics::Counter> bytes;                // zeze2r_relay_bytes {direction}
};
const RelayMetrics& relayMetrics();

// A v1 status reply in one length-prefixed write; a stream error is only
// logged. Raises: CancelledError.
Future<void> sendStatus(ConnectionRef stream, StatusV1 code);
// A HOP status reply; the write's own future. Raises: LPStreamError kinds,
// CancelledError.
Future<void> sendHopStatus(const ConnectionRef& stream, StatusV2 code);
// Copies both ways, 4096 bytes at a time per direction, until a side
// reports closed or a read or write fails; closes neither side. The byte
// totals go to zeze2r_relay_bytes ("in": src to dst, "out": dst to src)
// when it ends, not when it is cancelled. Raises: CancelledError.
Future<void> bridge(ConnectionRef srcStream, ConnectionRef dstStream);

// The peer id of the first connection down the wrapping chain that has one.
PeerId remotePeerOf(ConnectionRef conn);

}  // namespace zeze2r::relay
