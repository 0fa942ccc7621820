#pragma once
// The host object and its services.
//
// The switch owns the node's transports, its protocol table, connection
// manager, peer store, local peer info, dialer and services, and starts and
// stops them as one unit. Every transport gets one accept loop while the
// switch runs: it takes an incoming slot for each raw connection (or closes
// it and asks for a trim), and upgrades it in the background under one
// 30-second deadline, at most 32 upgrades per transport at a time. Outgoing
// connections and protocol streams are the dialer's work; the switch
// forwards to it.
//
// A service is a long-lived component attached to one switch: `setup`
// wires it in once while the switch is built, `start` runs when the switch
// starts (beside its transports) and `stop` when it stops, one service
// after another.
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
#include "zeze2r/switch/peerinfo.hpp"
#include "zeze2r/switch/peerstore.hpp"
#include "zeze2r/transports/transport.hpp"
#include "zeze2r/upgrademngrs/upgrade.hpp"

namespace zeze2r {

class Switch;
using SwitchRef = std::shared_ptr<Switch>;

// The only error a service's `setup` raises; the builder passes it on.
SVP_DECLARE_ERROR(ServiceSetupError, LPError);
// An incoming connection whose upgrade, storing, identify or announcement
// failed; the cause is the parent.
SVP_DECLARE_ERROR(UpgradeError, LPError);

class Service {
 public:
  virtual ~Service() = default;
  // Once, after the switch is assembled and before it starts. Raises:
  // ServiceSetupError.
  virtual void setup(const SwitchRef& sw) = 0;
  // Raises: CancelledError.
  virtual orvane::Future<void> start(const SwitchRef& sw) = 0;
  // Raises: CancelledError.
  virtual orvane::Future<void> stop(const SwitchRef& sw) = 0;
};
using ServiceRef = std::shared_ptr<Service>;

inline constexpr int64_t kUpgradeSlotsPerTransport = 32;
inline constexpr orvane::Duration kIncomingUpgradeTimeout{30LL * 1'000'000'000};
inline constexpr orvane::Duration kAcceptRetryPause{100LL * 1'000'000};
// Refused connections still closing beyond which the accept loop waits for one.
inline constexpr size_t kMaxRefusedClosing = 31;

class Switch : public std::enable_shared_from_this<Switch> {
 public:
  PeerInfoRef peerInfo;
  ConnManagerRef connManager;
  std::vector<TransportRef> transports;  // in the order added
  UpgradeRef muxedUpgrade;               // handed to the transports; only kept here
  MultistreamSelectRef ms;
  std::vector<Future<void>> acceptFuts;
  std::vector<Future<void>> upgradeFuts;
  std::vector<Future<void>> rejectedConnCloseFuts;
  DialerRef dialer;
  PeerStoreRef peerStore;
  NameResolverRef nameResolver;  // shared with the dialer; not called here
  bool started = false;
  bool stopping = false;
  std::vector<ServiceRef> services;  // in the order of their setup
  RngRef rng;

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
  // Registers the protocol (and matcher) and announces its first codec.
  // Raises LPError ("Protocol has to define a handle method or proc",
  // "Protocol has to define a codec string", "Protocol needs to be started
  // when mounting to started Switch"); nothing changes then.
  void mount(LPProtocolRef proto, Matcher matcher = nullptr);

  // The dialer's, unchanged. Raises: DialFailedError, CancelledError.
  Future<void> connect(PeerId peerId, std::vector<MultiAddress> addrs, bool forceDial, bool reuseConnection,
                       Direction dir) {
    return dialer->connect(std::move(peerId), std::move(addrs), forceDial, reuseConnection, dir);
  }
  Future<ConnectionRef> dial(PeerId peerId, std::vector<std::string> protos) {
    return dialer->dial(std::move(peerId), std::move(protos));
  }
  Future<ConnectionRef> dial(PeerId peerId, std::string proto) {
    return dial(std::move(peerId), std::vector<std::string>{std::move(proto)});
  }
  Future<ConnectionRef> dial(PeerId peerId, std::vector<MultiAddress> addrs, std::vector<std::string> protos,
                             bool forceDial = false) {
    return dialer->dial(std::move(peerId), std::move(addrs), std::move(protos), forceDial);
  }
  Future<ConnectionRef> dial(PeerId peerId, std::vector<MultiAddress> addrs, std::string proto) {
    return dial(std::move(peerId), std::move(addrs), std::vector<std::string>{std::move(proto)}, false);
  }
  // To both lists; a running switch neither starts it nor accepts on it.
  void addTransport(TransportRef t) {
    transports.push_back(t);
    dialer->addTransport(std::move(t));
  }
  // Closes and forgets every connection of the peer. Raises: CancelledError.
  Future<void> disconnect(PeerId peerId) { return connManager->dropPeer(std::move(peerId)); }

  void addConnEventHandler(const ConnEventHandler& h, ConnEventKind kind) { connManager->addConnEventHandler(h, kind); }
  void removeConnEventHandler(const ConnEventHandler& h, ConnEventKind kind) {
    connManager->removeConnEventHandler(h, kind);
  }
  void addPeerEventHandler(const PeerEventHandler& h, PeerEventKind kind) { connManager->addPeerEventHandler(h, kind); }
  bool isStarted() const { return started; }
  // Upgrades of incoming connections under way, over every transport.
  size_t upgradesInProgress() const;
  // Refused incoming connections whose close has not finished.
  size_t refusedConnectionsClosing() const;
  bool isConnected(const PeerId& peerId) const { return connManager->contains(peerId); }
  std::vector<PeerId> connectedPeers() const { return connManager->connectedPeers(); }
  std::vector<PeerId> connectedPeers(Direction dir) const { return connManager->connectedPeers(dir); }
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
