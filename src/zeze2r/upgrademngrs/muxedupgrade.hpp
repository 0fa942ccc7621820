#pragma once
// MuxedUpgrade: the upgrader of stream transports. It secures a raw
// connection (Upgrade::secure), then negotiates a multiplexer over the
// secured connection (proposing the providers in order when this side
// dialed, answering otherwise), builds it, installs the stream handler and
// starts its read loop. Any failure closes the connection it was given; a
// cancellation closes nothing.
//
// The stream handler runs for each stream the peer opens: when a readiness
// wait is configured it waits up to 5 seconds for the connection manager to
// report the peer ready, then runs the protocol table's per-stream loop, and
// always ends with closeWithEOF. One instance serves every connection of
// the node; it keeps no per-connection state.

#include <functional>
#include <optional>

#include "orvane/time.hpp"
#include "zeze2r/upgrademngrs/upgrade.hpp"

namespace zeze2r {

inline constexpr orvane::Duration PeerReadyTimeout{5LL * 1'000'000'000};

class MuxedUpgrade;
using MuxedUpgradeRef = Ref<MuxedUpgrade>;

class MuxedUpgrade : public Upgrade {
 public:
  std::vector<MuxerProvider> muxers;  // by preference
  std::function<Future<void>(ConnectionRef)> streamHandler;
  PeerReadinessRef connManager;  // streams wait for their peer to be ready; nil: no wait

  static MuxedUpgradeRef create(std::vector<MuxerProvider> muxers, std::vector<SecureRef> secureManagers,
                                MultistreamSelectRef ms, PeerReadinessRef connManager = nullptr);

  // Raises: UpgradeFailedError ("unable to secure connection, stopping
  // upgrade", "a muxer is required for outgoing connections", "Connection
  // closed or missing peer info, stopping upgrade"), secure's errors, the
  // negotiation's errors, CancelledError.
  Future<MuxerRef> upgrade(ConnectionRef conn, std::optional<PeerId> peerId) override;
  // The started muxer, or none when no multiplexer was agreed. Raises:
  // LPStreamError and MultiStreamError kinds, CancelledError.
  Future<std::optional<MuxerRef>> mux(ConnectionRef conn);
  // None for "" and "na", else the first provider with that codec.
  std::optional<MuxerProvider> getMuxerByCodec(const std::string& muxerName) const;

 private:
  MuxedUpgrade() = default;
};

}  // namespace zeze2r
