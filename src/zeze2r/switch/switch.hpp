#pragma once
// The host object.
//
// The switch owns the node's transports, its protocol table, connection
// manager, peer store, local peer info, dialer and services, and starts and
// stops them as one unit. Every transport gets one accept loop while the
// switch runs: it takes an incoming slot for each raw connection (or closes
// it and asks for a trim), and upgrades it in the background under one
// 30-second deadline, at most 32 upgrades per transport at a time. Outgoing
// connections and protocol streams are the dialer's work; the switch
// forwards to it. Protocols and services see it as a `HostView` (host_view.hpp).
//
// Everything runs on the loop thread.

#include <memory>
#include <string>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/sync.hpp"
#include "zeze2r/switch/connmanager.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/switch/dialer.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/switch/host_view.hpp"
#include "zeze2r/switch/peerinfo.hpp"
#include "zeze2r/switch/peerstore.hpp"
#include "zeze2r/transports/transport.hpp"
#include "zeze2r/upgrademngrs/upgrade.hpp"

namespace zeze2r {

class Switch;
using SwitchRef = std::shared_ptr<Switch>;

// An incoming connection whose upgrade, storing, identify or announcement
// failed; the cause is the parent.
SVP_DECLARE_ERROR(UpgradeError, LPError);

inline constexpr int64_t kUpgradeSlotsPerTransport = 32;
inline constexpr orvane::Duration kIncomingUpgradeTimeout{30LL * 1'000'000'000};
inline constexpr orvane::Duration kAcceptRetryPause{100LL * 1'000'000};
// Refused connections still closing beyond which the accept loop waits for one.
inline constexpr size_t kMaxRefusedClosing = 31;

class Switch : public HostView, public std::enable_shared_from_this<Switch> {
 public:
  MultistreamSelectRef ms;
  std::vector<Future<void>> acceptFuts;
  std::vector<Future<void>> upgradeFuts;
  std::vector<Future<void>> rejectedConnCloseFuts;
  NameResolverRef nameResolver;  // shared with the dialer; not called here
  bool started = false;
  std::vector<ServiceRef> services;  // in the order of their setup

  // Starts services and transports together, then the accept loops, the
  // protocols and address pruning. When a service or transport fails to
  // start, everything is stopped again and the first failure (services
  // first, then transports, in order) is raised as LPError "starting
  // services and transports failed: <message>". Raises: LPError,
  // CancelledError.
  Future<void> start();
  // Accept loops, running upgrades, closes of refused connections, then
  // services one by one, protocols, connection manager, transports and
  // address pruning. Raises: CancelledError.
  Future<void> stop();
  // As the host's: the matcher and codecs go to the protocol table.
  void mount(LPProtocolRef proto, Matcher matcher = nullptr) override;

  bool isStarted() const { return started; }
  // Upgrades of incoming connections under way, over every transport.
  size_t upgradesInProgress() const;
  // Refused incoming connections whose close has not finished.
  size_t refusedConnectionsClosing() const;
};

// One transport's accept loop; ends when the transport stops running, on
// the switch's stop or on an accept failure. Never fails.
Future<void> accept(SwitchRef s, TransportRef transport);
// Upgrades one admitted connection within its deadline, closing it on any
// failure. Never fails.
Future<void> upgradeMonitor(SwitchRef s, TransportRef transport, ConnectionRef conn,
                            Ref<orvane::AsyncSemaphore> upgrades);
// Upgrade, store, identify, announce. Raises: UpgradeError, CancelledError.
Future<void> upgrader(SwitchRef s, TransportRef transport, ConnectionRef conn);

}  // namespace zeze2r
