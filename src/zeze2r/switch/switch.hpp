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
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/switch/connmanager.hpp"
#include "zeze2r/switch/dialer.hpp"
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

// The parts a switch is assembled from (the builder's work).
struct SwitchParts {
  PeerInfoRef peerInfo;
  ConnManagerRef connManager;
  std::vector<TransportRef> transports;  // in the order added
  UpgradeRef muxedUpgrade;               // handed to the transports; only kept here
  MultistreamSelectRef ms;
  DialerRef dialer;
  PeerStoreRef peerStore;
  NameResolverRef nameResolver;  // shared with the dialer; not called here
  RngRef rng;
};

class Switch : public HostView, public std::enable_shared_from_this<Switch> {
 public:
  static SwitchRef create(SwitchParts parts);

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

  bool isStarted() const { return started_; }
  // Upgrades of incoming connections under way, over every transport.
  size_t upgradesInProgress() const;
  // Refused incoming connections whose close has not finished.
  size_t refusedConnectionsClosing() const;

  // Services in the order of their setup; one added here is started and
  // stopped with the others but not set up.
  const std::vector<ServiceRef>& services() const { return services_; }
  void addService(ServiceRef service) { services_.push_back(std::move(service)); }
  // The protocol table's handler for `codec`, if one is mounted.
  results::Opt<LPProtocolRef> lookupProtocol(const std::string& codec) const;

  // The parts themselves, for the node's owner and its tests; protocols
  // and services see only the host's operations.
  const ConnManagerRef& connManager() const { return connManager_; }
  const DialerRef& dialer() const { return dialer_; }
  const MultistreamSelectRef& multistream() const { return ms_; }

  // HostView
  const PeerInfoRef& peerInfo() const override { return peerInfo_; }
  const PeerStoreRef& peerStore() const override { return peerStore_; }
  const RngRef& rng() const override { return rng_; }
  bool isStopping() const override { return stopping_; }
  void addAddressMapper(AddressMapper mapper) override;
  void removeAddressMapper(const AddressMapper& mapper) override;
  Future<void> updateAddresses() override;
  // As the host's: the matcher and codecs go to the protocol table.
  void mount(LPProtocolRef proto, Matcher matcher = nullptr) override;
  const std::vector<TransportRef>& transports() const override { return transports_; }
  void addTransport(TransportRef t) override;
  const UpgradeRef& muxedUpgrade() const override { return muxedUpgrade_; }
  using HostView::dial;
  Future<void> connect(PeerId peerId, std::vector<MultiAddress> addrs, bool forceDial, bool reuseConnection,
                       Direction dir) override;
  Future<ConnectionRef> dial(PeerId peerId, std::vector<std::string> protos) override;
  Future<ConnectionRef> dial(PeerId peerId, std::vector<MultiAddress> addrs, std::vector<std::string> protos,
                             bool forceDial) override;
  Future<std::optional<MultiAddress>> tryDial(PeerId peerId, std::vector<MultiAddress> addrs) override;
  Future<MuxerRef> dialAndUpgrade(PeerId peerId, std::vector<MultiAddress> addrs, Direction dir) override;
  Future<ConnectionRef> negotiateStream(ConnectionRef stream, std::vector<std::string> protos) override;
  Future<void> disconnect(PeerId peerId) override;
  void addConnEventHandler(const ConnEventHandler& h, ConnEventKind kind) override;
  void removeConnEventHandler(const ConnEventHandler& h, ConnEventKind kind) override;
  void addPeerEventHandler(const PeerEventHandler& h, PeerEventKind kind) override;
  void removePeerEventHandler(const PeerEventHandler& h, PeerEventKind kind) override;
  bool isConnected(const PeerId& peerId) const override;
  std::vector<PeerId> connectedPeers() const override;
  std::vector<PeerId> connectedPeers(Direction dir) const override;
  MuxerRef selectMuxer(const PeerId& peerId, Direction dir) const override;
  MuxerRef selectMuxer(const PeerId& peerId) const override;
  std::vector<MuxerRef> connectionsOf(const PeerId& peerId) const override;
  Future<MuxerRef> expectConnection(PeerId peerId, Direction dir) override;
  std::optional<int64_t> incomingSlotsLeft() const override;

 private:
  explicit Switch(SwitchParts parts);

  // One transport's accept loop; ends when the transport stops running, on
  // the switch's stop or on an accept failure. Never fails.
  static Future<void> accept(SwitchRef s, TransportRef transport);
  // Upgrades one admitted connection within its deadline, closing it on any
  // failure. Never fails.
  static Future<void> upgradeMonitor(SwitchRef s, TransportRef transport, ConnectionRef conn,
                                     Ref<orvane::AsyncSemaphore> upgrades);
  // Upgrade, store, identify, announce. Raises: UpgradeError, CancelledError.
  static Future<void> upgrader(SwitchRef s, TransportRef transport, ConnectionRef conn);

  PeerInfoRef peerInfo_;
  ConnManagerRef connManager_;
  std::vector<TransportRef> transports_;
  UpgradeRef muxedUpgrade_;
  MultistreamSelectRef ms_;
  DialerRef dialer_;
  PeerStoreRef peerStore_;
  NameResolverRef nameResolver_;
  RngRef rng_;
  std::vector<ServiceRef> services_;
  std::vector<Future<void>> acceptFuts_;
  std::vector<Future<void>> upgradeFuts_;
  std::vector<Future<void>> rejectedConnCloseFuts_;
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace zeze2r
