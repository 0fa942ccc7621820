#pragma once
// Upgrade: the base of connection upgraders, which secure a raw connection
// and multiplex it. The base operation is abstract.

#include <optional>

#include "zeze2r/muxers/muxer.hpp"
#include "zeze2r/stream/connection.hpp"

namespace zeze2r {

class Upgrade : public orvane::RcObject {
 public:
  // The connection secured and multiplexed. Raises: LPError kinds,
  // CancelledError.
  virtual Future<MuxerRef> upgrade(ConnectionRef conn, std::optional<PeerId> peerId);
};
using UpgradeRef = Ref<Upgrade>;

}  // namespace zeze2r
