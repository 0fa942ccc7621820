#pragma once
// HostView: what protocols and services see of the node that runs them.
//
// The parts of the node they share (local peer info, connection manager,
// peer store, dialer, transports, the upgrade handed to the transports, the
// random generator and the stopping flag), the dialer's operations, and
// mounting a protocol. The switch is the host; it keeps its accept loops,
// upgrades, protocol table and services to itself, so a protocol built on a
// host cannot reach them.
//
// A service is a long-lived component attached to one host: `setup` wires
// it in once while the host is built, `start` runs when the host starts
// (beside its transports) and `stop` when it stops, one service after
// another.
//
// Everything runs on the loop thread.

#include <memory>
#include <string>
#include <vector>

#include "orvane/futures.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/switch/connmanager.hpp"
#include "zeze2r/switch/dialer.hpp"
#include "zeze2r/switch/peerinfo.hpp"
#include "zeze2r/switch/peerstore.hpp"
#include "zeze2r/transports/transport.hpp"
#include "zeze2r/upgrademngrs/upgrade.hpp"

namespace zeze2r {

class HostView;
using HostViewRef = std::shared_ptr<HostView>;

// The only error a service's `setup` raises; the builder passes it on.
SVP_DECLARE_ERROR(ServiceSetupError, LPError);

class Service {
 public:
  virtual ~Service() = default;
  // Once, after the host is assembled and before it starts. Raises:
  // ServiceSetupError.
  virtual void setup(const HostViewRef& host) = 0;
  // Raises: CancelledError.
  virtual orvane::Future<void> start(const HostViewRef& host) = 0;
  // Raises: CancelledError.
  virtual orvane::Future<void> stop(const HostViewRef& host) = 0;
};
using ServiceRef = std::shared_ptr<Service>;

class HostView {
 public:
  virtual ~HostView() = default;

  PeerInfoRef peerInfo;
  ConnManagerRef connManager;
  std::vector<TransportRef> transports;  // in the order added
  UpgradeRef muxedUpgrade;               // handed to the transports; only kept here
  DialerRef dialer;
  PeerStoreRef peerStore;
  RngRef rng;
  bool stopping = false;  // from the start of the host's stop

  // Registers the protocol (and matcher) and announces its first codec.
  // Raises LPError ("Protocol has to define a handle method or proc",
  // "Protocol has to define a codec string", "Protocol needs to be started
  // when mounting to started Switch"); nothing changes then.
  virtual void mount(LPProtocolRef proto, Matcher matcher = nullptr) = 0;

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
  // To both lists; a running host neither starts it nor accepts on it.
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
  bool isConnected(const PeerId& peerId) const { return connManager->contains(peerId); }
  std::vector<PeerId> connectedPeers() const { return connManager->connectedPeers(); }
  std::vector<PeerId> connectedPeers(Direction dir) const { return connManager->connectedPeers(dir); }

 protected:
  HostView() = default;
};

}  // namespace zeze2r
