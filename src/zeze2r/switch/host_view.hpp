#pragma once
// HostView: what protocols and services see of the node that runs them.
//
// Operations only: the local peer's record and peer store to read, its
// announced addresses, mounting a protocol, dialing, and the node's
// connections and their events. The switch is the host and keeps its parts
// (connection manager, dialer, accept loops, upgrades, protocol table,
// services) to itself, so a protocol built on a host cannot reach them.
//
// A service is a long-lived component attached to one host: `setup` wires
// it in once while the host is built, `start` runs when the host starts
// (beside its transports) and `stop` when it stops, one service after
// another.
//
// Everything runs on the loop thread.

#include <memory>
#include <optional>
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

  // ---- The node itself

  // The local peer's record: id, keys, addresses, protocols. Read it here;
  // its address mappers change through the operations below.
  virtual const PeerInfoRef& peerInfo() const = 0;
  // What the node knows of other peers (addresses, protocols, agents).
  virtual const PeerStoreRef& peerStore() const = 0;
  virtual const RngRef& rng() const = 0;
  // From the start of the host's stop.
  virtual bool isStopping() const = 0;
  // An address mapper rewrites the addresses the node announces; removing
  // drops every mapper equal to `mapper`. Neither recomputes the addresses.
  virtual void addAddressMapper(AddressMapper mapper) = 0;
  virtual void removeAddressMapper(const AddressMapper& mapper) = 0;
  // Recomputes the announced addresses through the mappers and tells the
  // peer info's observers. Raises: CancelledError.
  virtual Future<void> updateAddresses() = 0;

  // ---- Protocols and transports

  // Registers the protocol (and matcher) and announces its first codec.
  // Raises LPError ("Protocol has to define a handle method or proc",
  // "Protocol has to define a codec string", "Protocol needs to be started
  // when mounting to started Switch"); nothing changes then.
  virtual void mount(LPProtocolRef proto, Matcher matcher = nullptr) = 0;
  // In the order added.
  virtual const std::vector<TransportRef>& transports() const = 0;
  // To the host's and the dialer's lists; a running host neither starts it
  // nor accepts on it.
  virtual void addTransport(TransportRef t) = 0;
  // The upgrade the host's transports run, for a transport added later.
  virtual const UpgradeRef& muxedUpgrade() const = 0;

  // ---- Dialing (the dialer's operations, unchanged)

  // Raises: DialFailedError, CancelledError.
  virtual Future<void> connect(PeerId peerId, std::vector<MultiAddress> addrs, bool forceDial, bool reuseConnection,
                               Direction dir) = 0;
  // A stream on an existing connection. Raises: DialFailedError, CancelledError.
  virtual Future<ConnectionRef> dial(PeerId peerId, std::vector<std::string> protos) = 0;
  // A stream, connecting first when needed. Raises: DialFailedError,
  // CancelledError.
  virtual Future<ConnectionRef> dial(PeerId peerId, std::vector<MultiAddress> addrs, std::vector<std::string> protos,
                                     bool forceDial) = 0;
  Future<ConnectionRef> dial(PeerId peerId, std::string proto) {
    return dial(std::move(peerId), std::vector<std::string>{std::move(proto)});
  }
  Future<ConnectionRef> dial(PeerId peerId, std::vector<MultiAddress> addrs, std::vector<std::string> protos) {
    return dial(std::move(peerId), std::move(addrs), std::move(protos), false);
  }
  Future<ConnectionRef> dial(PeerId peerId, std::vector<MultiAddress> addrs, std::string proto) {
    return dial(std::move(peerId), std::move(addrs), std::vector<std::string>{std::move(proto)}, false);
  }
  // Whether the peer answers on `addrs`: the observed address of a probe
  // connection, which is closed again and never stored. Raises:
  // DialFailedError, CancelledError.
  virtual Future<std::optional<MultiAddress>> tryDial(PeerId peerId, std::vector<MultiAddress> addrs) = 0;
  // The first muxer the addresses give within the dial timeout, not
  // stored, or nil. Raises: CancelledError, MaError and
  // TransportAddressError kinds, LPError kinds.
  virtual Future<MuxerRef> dialAndUpgrade(PeerId peerId, std::vector<MultiAddress> addrs, Direction dir) = 0;
  // Selects one of `protos` on a stream the caller opened, within the
  // protocol's outbound stream budget: the stream, or it is reset. Raises:
  // DialFailedError, LPError kinds, CancelledError.
  virtual Future<ConnectionRef> negotiateStream(ConnectionRef stream, std::vector<std::string> protos) = 0;
  // Closes and forgets every connection of the peer. Raises: CancelledError.
  virtual Future<void> disconnect(PeerId peerId) = 0;

  // ---- Connections

  virtual void addConnEventHandler(const ConnEventHandler& h, ConnEventKind kind) = 0;
  virtual void removeConnEventHandler(const ConnEventHandler& h, ConnEventKind kind) = 0;
  virtual void addPeerEventHandler(const PeerEventHandler& h, PeerEventKind kind) = 0;
  virtual void removePeerEventHandler(const PeerEventHandler& h, PeerEventKind kind) = 0;
  virtual bool isConnected(const PeerId& peerId) const = 0;
  virtual std::vector<PeerId> connectedPeers() const = 0;
  virtual std::vector<PeerId> connectedPeers(Direction dir) const = 0;
  // One stored connection of the peer (the most recent in that
  // direction), or none.
  virtual MuxerRef selectMuxer(const PeerId& peerId, Direction dir) const = 0;
  virtual MuxerRef selectMuxer(const PeerId& peerId) const = 0;
  // Every stored connection of the peer.
  virtual std::vector<MuxerRef> connectionsOf(const PeerId& peerId) const = 0;
  // Completes with the peer's next stored connection in that direction.
  // Fails at once with AlreadyExpectingConnectionError when one is
  // already expected. Raises: CancelledError.
  virtual Future<MuxerRef> expectConnection(PeerId peerId, Direction dir) = 0;
  // The incoming connection slots left; none when they are unlimited.
  virtual std::optional<int64_t> incomingSlotsLeft() const = 0;

 protected:
  HostView() = default;
};

}  // namespace zeze2r
