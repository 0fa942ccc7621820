#pragma once
// Upgrade: the base of connection upgraders, which secure a raw connection
// and multiplex it. It holds the node's multistream-select table and its
// secure channels in order of preference, and owns the shared step
// `secure`: negotiate a channel over the raw connection (proposing as the
// dialer, answering as the listener) and run its handshake. `upgrade`
// itself is abstract.

#include <optional>
#include <vector>

#include "metrics/collectors.hpp"
#include "orvane/time.hpp"
#include "zeze2r/muxers/muxer.hpp"
#include "zeze2r/secure/secure.hpp"
#include "zeze2r/stream/connection.hpp"
#include "zeze2r/stream/multistream.hpp"

namespace zeze2r {

SVP_DECLARE_ERROR(UpgradeFailedError, LPError);

class Upgrade : public orvane::RcObject {
 public:
  MultistreamSelectRef ms;
  std::vector<SecureRef> secureManagers;  // by preference; each named by its codec

  Upgrade() = default;
  Upgrade(MultistreamSelectRef ms, std::vector<SecureRef> secureManagers)
      : ms(std::move(ms)), secureManagers(std::move(secureManagers)) {}

  // The connection secured and multiplexed. Raises: LPError kinds,
  // CancelledError.
  virtual Future<MuxerRef> upgrade(ConnectionRef conn, std::optional<PeerId> peerId);
  // Negotiates a secure channel over `conn` and runs its handshake; with
  // `peerId` the remote side must prove it. Raises: UpgradeFailedError
  // ("No secure managers registered!", "Unable to negotiate a secure
  // channel!"), the negotiation's and the handshake's errors unchanged,
  // CancelledError.
  Future<SecureConnRef> secure(ConnectionRef conn, std::optional<PeerId> peerId);
};
using UpgradeRef = Ref<Upgrade>;

// What the stream handlers of an upgraded connection wait on before they
// serve a peer's stream: the connection manager, which reports a peer ready
// once its connection is recorded. Loop thread only.
class PeerReadiness {
 public:
  virtual ~PeerReadiness() = default;
  // True once the peer is ready; false on timeout (a timeout of 0 or less
  // waits without limit), on a closed manager or when the peer departs.
  // Raises: CancelledError.
  virtual orvane::Future<bool> waitForPeerReady(PeerId peerId, orvane::Duration timeout) = 0;
};
using PeerReadinessRef = std::shared_ptr<PeerReadiness>;

// Connections whose upgrade failed, by direction.
metrics::Counter& failedUpgradesIncoming();
metrics::Counter& failedUpgradesOutgoing();

}  // namespace zeze2r
