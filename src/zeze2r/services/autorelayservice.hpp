#pragma once
// Keeps circuit-relay reservations on up to `maxNumRelays` connected relay
// peers while it runs: renews each 30 s before it expires, puts a relay on
// a 5 s back-off when its task ends, and advertises the relayed addresses
// through an address mapper on the local peer info and the optional
// reservation callback.
//
// Every task it starts (main loop, reservation tasks, back-offs) is its
// own: `stop` cancels and awaits them all, so nothing outlives the service
// or sleeps on after the switch has gone. `setup` attaches the relay
// client to the switch when the builder has not done so.
//
// Loop thread only.

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "orvane/sync.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/protocols/connectivity/relay/client.hpp"
#include "zeze2r/switch/host_view.hpp"
#include "zeze2r/switch/peerinfo.hpp"

namespace zeze2r {

inline constexpr std::string_view RelayHopCodec = relay::RelayV2HopCodec;

using OnReservation = std::function<void(const std::vector<MultiAddress>&)>;

class AutoRelayService : public Service, public std::enable_shared_from_this<AutoRelayService> {
 public:
  bool running = false;
  orvane::Future<void> runner;
  relay::RelayClientRef client;
  int64_t maxNumRelays = 1;
  std::unordered_map<PeerId, orvane::Future<void>> relayPeers;
  std::unordered_map<PeerId, std::vector<MultiAddress>> relayAddresses;
  std::unordered_map<PeerId, orvane::Future<void>> backingOff;
  orvane::Ref<orvane::AsyncEvent> peerAvailable;
  OnReservation onReservation;
  AddressMapper addressMapper;
  RngRef rng;
  // Unix nanoseconds; the relay client's clock by default.
  std::function<int64_t()> utcNow = relay::systemUtcNanos;

  static std::shared_ptr<AutoRelayService> create(int64_t maxNumRelays, relay::RelayClientRef client,
                                                  OnReservation onReservation, RngRef rng);

  // Raises: ServiceSetupError (the relay client cannot be mounted).
  void setup(const HostViewRef& sw) override;
  orvane::Future<void> start(const HostViewRef& sw) override;
  orvane::Future<void> stop(const HostViewRef& sw) override;

  // Every relay's addresses, relay after relay.
  std::vector<MultiAddress> allRelayedAddrs() const;

 private:
  AutoRelayService() = default;
  orvane::Future<void> innerRun(HostViewRef sw);
  orvane::Future<void> reserveAndUpdate(PeerId relayPid, HostViewRef sw);
  orvane::Future<void> manageBackedOff(PeerId pid);
  void collectEnded();
  PeerEventHandler identifiedHandler, leftHandler;
};
using AutoRelayServiceRef = std::shared_ptr<AutoRelayService>;

// The reservation's addresses with "/p2p-circuit" appended to each, in order.
// Raises: MaError (an address that does not parse so).
std::vector<MultiAddress> relayedAddrsOf(const std::vector<MultiAddress>& reservationAddrs);

}  // namespace zeze2r
