#pragma once
// RelayTransport: dials peers through circuit relays and hands out the
// circuits relays opened towards this host. It owns no socket and listens
// on nothing.
//
// Outgoing: an address "<relay address>/p2p/<relay>/p2p-circuit" with the
// destination's peer id; the relay is dialled through the switch on the v2
// HOP protocol (v1 when the relay speaks only that) and the relay client
// asks it for the circuit. Incoming: the relay client's accepted circuits,
// each wrapped with its limits, wait in a queue for `accept`.
//
// The queue holds at most `AcceptQueueSize` circuits (the per-peer circuit
// limit of a relay): while it is full the client refuses further STOP
// requests (v1 StopRelayRefused, v2 ConnectionFailed) before answering, so
// a relay cannot make this host hold circuits nobody accepts.

#include "orvane/sync.hpp"
#include "zeze2r/protocols/connectivity/relay/client.hpp"
#include "zeze2r/transports/transport.hpp"

namespace zeze2r::relay {

inline constexpr intptr_t AcceptQueueSize = 16;

class RelayTransport;
using RelayTransportRef = Ref<RelayTransport>;

class RelayTransport : public Transport {
 public:
  RelayClientRef client;
  Ref<orvane::AsyncQueue<ConnectionRef>> queue;
  bool selfRunning = false;

  static RelayTransportRef create(RelayClientRef client, UpgradeRef upgrader);

  // Installs the client's new-connection handler ("Relay transport already
  // running" when started). Raises: CancelledError.
  Future<void> start(std::vector<MultiAddress> addrs) override;
  // Clears the handler and closes every queued circuit. Never fails.
  Future<void> stop() override;
  // The oldest queued circuit. Raises: CancelledError.
  Future<ConnectionRef> accept() override;
  // Raises: TransportDialError "Caught error in dial: ...", CancelledError.
  Future<ConnectionRef> dial(std::string hostname, MultiAddress address, std::optional<PeerId> peerId = std::nullopt,
                             Direction dir = Direction::Out) override;
  // A full circuit address ending in the destination's /p2p/ part. Raises:
  // RelayDialError kinds, CancelledError.
  Future<ConnectionRef> dialCircuit(MultiAddress address);
  // True for an address of at least two parts whose last is /p2p-circuit.
  bool handles(const MultiAddress& address) const override;

 private:
  using Transport::Transport;
};

}  // namespace zeze2r::relay
