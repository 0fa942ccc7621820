#pragma once
// MemoryTransport: connects two endpoints of one process without a socket.
// An accept registers the first listen address ("/memorytransport/<id>";
// "/memorytransport/*" becomes 20 random upper-case hex digits at start)
// with the process-wide manager; a dial of that address gets the Out end of
// a bridged pair while the pending accept gets the In end. One listener
// carries one connection: between two accepts, dials to the address fail.
// Nothing of the product creates one; tests of the stack run on it.

#include <optional>
#include <vector>

#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/transports/memorymanager.hpp"
#include "zeze2r/transports/transport.hpp"

namespace zeze2r {

class MemoryTransport;
using MemoryTransportRef = Ref<MemoryTransport>;

class MemoryTransport : public Transport {
 public:
  RngRef rng;                              // for the identifiers of "/memorytransport/*"
  std::vector<ConnectionRef> connections;  // every stream accepted or dialled
  std::optional<MemoryListener> listener;  // while an accept waits

  // `rng` must not be null.
  static MemoryTransportRef create(UpgradeRef upgrader, RngRef rng);

  Future<void> start(std::vector<MultiAddress> addrs) override;
  Future<void> stop() override;
  // Raises: MemoryTransportError ("Transport closed, no more connections!",
  // "Memory address already in use"), MemoryTransportAcceptStopped
  // "Listener closed", TransportClosedError (no listen address),
  // CancelledError.
  Future<ConnectionRef> accept() override;
  // Raises: MemoryTransportError "No memory listener found", CancelledError.
  Future<ConnectionRef> dial(std::string hostname, MultiAddress address, std::optional<PeerId> peerId = std::nullopt,
                             Direction dir = Direction::Out) override;
  bool handles(const MultiAddress& address) const override;

  // The address under which start records `address`.
  MultiAddress listenAddress(const MultiAddress& address);

 private:
  using Transport::Transport;
};

}  // namespace zeze2r
