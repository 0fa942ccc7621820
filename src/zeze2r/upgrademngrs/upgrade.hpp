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
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/muxers/muxer.hpp"
#include "zeze2r/secure/secure.hpp"
#include "zeze2r/stream/connection.hpp"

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

// Connections whose upgrade failed, by direction.
metrics::Counter& failedUpgradesIncoming();
metrics::Counter& failedUpgradesOutgoing();

}  // namespace zeze2r
