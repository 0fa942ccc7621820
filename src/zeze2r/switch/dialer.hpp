#pragma once
// Dialer: the outgoing half of the host. It turns a peer id and addresses
// into a connection held as a stored muxer in the connection manager, with
// at most one attempt per peer at a time (a per-peer lock), and opens
// protocol streams on those connections, charging each to the outbound
// budget of the local handler of its protocol until it closes.
//
// A new connection takes an outgoing slot, then tries the addresses one
// after another under one deadline (now + dialTimeout), each with the first
// transport that handles it; the first upgraded connection is stored and
// identified (identify bounded by a fresh dialTimeout). Addresses of the
// DNS family are expanded and resolved with the name resolver, and skipped
// when there is none.
//
// Everything runs on the loop thread; the lock table changes only between
// waits.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/collectors.hpp"
#include "orvane/sync.hpp"
#include "orvane/time.hpp"
#include "zeze2r/nameresolving/nameresolver.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/switch/connmanager.hpp"
#include "zeze2r/switch/dial.hpp"
#include "zeze2r/switch/peerstore.hpp"

namespace zeze2r {

inline constexpr orvane::Duration DefaultDialTimeout{30LL * 1'000'000'000};

// One per peer with a dial in progress; `users` counts the holder and the
// waiters.
struct DialLock : orvane::RcObject {
  Ref<orvane::AsyncLock> lock = orvane::newAsyncLock();
  int64_t users = 0;
};
using DialLockRef = Ref<DialLock>;

struct DialerSettings {
  PeerId localPeerId;
  ConnManagerRef connManager;
  PeerStoreRef peerStore;
  MultistreamSelectRef ms;
  std::vector<TransportRef> transports;
  orvane::Duration dialTimeout = DefaultDialTimeout;
  NameResolverRef nameResolver{};  // nil: DNS addresses are skipped
};

class Dialer;
using DialerRef = Ref<Dialer>;

class Dialer : public Dial {
 public:
  PeerId localPeerId;
  ConnManagerRef connManager;
  std::unordered_map<PeerId, DialLockRef> dialLocks;  // only while someone waits or holds
  orvane::Duration dialTimeout = DefaultDialTimeout;
  std::vector<TransportRef> transports;  // in the order added
  PeerStoreRef peerStore;
  NameResolverRef nameResolver;
  MultistreamSelectRef ms;
  std::vector<Future<void>> ongoingReleaseOnClose;  // one per accounted stream still open

  static DialerRef create(DialerSettings settings);

  Future<void> connect(PeerId peerId, std::vector<MultiAddress> addrs, bool forceDial, bool reuseConnection,
                       Direction dir) override;
  Future<ConnectionRef> dial(PeerId peerId, std::vector<std::string> protos) override;
  Future<ConnectionRef> dial(PeerId peerId, std::vector<MultiAddress> addrs, std::vector<std::string> protos,
                             bool forceDial = false) override;
  void addTransport(TransportRef transport) override { transports.push_back(std::move(transport)); }

  // The muxer connecting the peer; refuses the local peer id. Raises:
  // DialFailedError, CancelledError.
  Future<MuxerRef> internalConnect(std::optional<PeerId> peerId, std::vector<MultiAddress> addrs, bool forceDial,
                                   bool reuseConnection, Direction dir);
  // Raises: CancelledError.
  Future<DialLockRef> acquireDialLock(PeerId peerId);
  // A lock not held is a defect.
  void releaseDialLock(const PeerId& peerId, const DialLockRef& dialLock);
  std::optional<MuxerRef> tryReusingConnection(const PeerId& peerId);
  // Whether the peer answers on `addrs`: the observed address of a probe
  // connection, which is closed again and never stored. Raises:
  // DialFailedError, CancelledError.
  Future<std::optional<MultiAddress>> tryDial(PeerId peerId, std::vector<MultiAddress> addrs);

  // Raises: DialFailedError, CancelledError.
  Future<MuxerRef> establishConnection(std::optional<PeerId> peerId, std::vector<MultiAddress> addrs, bool forceDial,
                                       bool reuseConnection, Direction dir);
  // The first muxer the addresses give before `deadline`, or nil. Raises:
  // CancelledError, MaError and TransportAddressError kinds, LPError kinds.
  Future<MuxerRef> dialAndUpgrade(std::optional<PeerId> peerId, std::vector<MultiAddress> addrs, Direction dir,
                                  orvane::Moment deadline);
  // One address: the muxer, or nil when it failed. Raises: CancelledError.
  Future<MuxerRef> dialAndUpgrade(std::optional<PeerId> peerId, std::string hostname, MultiAddress address,
                                  Direction dir, orvane::Moment deadline);
  // (address, peer id) pairs: a dnsaddr address's records, each with the
  // peer its p2p part names; empty when it cannot be resolved in time or
  // there is no resolver. Raises: CancelledError, MaError,
  // TransportAddressError.
  using ExpandedAddress = std::pair<MultiAddress, std::optional<PeerId>>;
  Future<std::vector<ExpandedAddress>> expandDnsAddr(std::optional<PeerId> peerId, MultiAddress address,
                                                     orvane::Moment deadline);
  // The addresses a DNS name stands for (the address itself otherwise);
  // empty when the deadline passes. Raises: CancelledError, MaError,
  // TransportAddressError.
  Future<std::vector<MultiAddress>> resolveWithDeadline(MultiAddress address, orvane::Moment deadline);
  // Stores the muxer, identifies the peer, announces it. Raises:
  // DialFailedError, CancelledError.
  Future<void> finishUpgrade(MuxerRef mux, Direction dir);
  // Selects one of `protos` on the stream and charges it to the local
  // handler's outbound budget. Raises: DialFailedError, MultiStreamError,
  // LPStreamError kinds, CancelledError.
  Future<ConnectionRef> negotiateStream(ConnectionRef stream, std::vector<std::string> protos);

 private:
  Dialer() = default;
};

struct DialerMetrics {
  std::shared_ptr<metrics::Counter> totalDialAttempts;
  std::shared_ptr<metrics::Counter> successfulDials;
  std::shared_ptr<metrics::Counter> failedDials;
  std::shared_ptr<metrics::Histogram> dialDurationMs;  // {result}
};
const DialerMetrics& dialerMetrics();

}  // namespace zeze2r
