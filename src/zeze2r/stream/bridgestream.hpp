#pragma once
// BridgeStream: one end of an in-memory connected pair (bridgedConnections):
// what one end writes the other reads, in write order. Closing either end
// closes both; there is no half-close.

#include <functional>
#include <utility>

#include "zeze2r/stream/bufferstream.hpp"

namespace zeze2r {

class BridgeStream : public BufferStream {
 public:
  // Delivers written bytes to the other end. Raises: LPStreamError kinds,
  // CancelledError.
  std::function<Future<void>(std::vector<uint8_t>)> writeHandler;
  // Closes the other end; never fails.
  std::function<Future<void>()> closeHandler;
  Ref<orvane::AsyncLock> writeLock;  // serialises write on this end

  // Completes when `msg` is queued at the other end. Raises:
  // LPStreamClosedError once the pair is closed, CancelledError.
  Future<void> write(std::vector<uint8_t> msg) override;
  Future<void> closeImpl() override;
  ConnectionRef getWrapped() override { return nullptr; }

 private:
  BridgeStream() = default;
  friend std::pair<Ref<BridgeStream>, Ref<BridgeStream>> bridgedConnections(Direction, Direction);
};
using BridgeStreamRef = Ref<BridgeStream>;

// A connected pair (A, B) with the given directions; both close handlers
// are installed.
std::pair<BridgeStreamRef, BridgeStreamRef> bridgedConnections(Direction dirA = Direction::In,
                                                               Direction dirB = Direction::Out);

}  // namespace zeze2r
