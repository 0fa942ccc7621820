#pragma once
// The peer-to-peer transport for "/quic-v1" addresses, over the QUIC
// engine layer. A QUIC connection is already encrypted, authenticated by
// TLS with the peer certificate and multiplexed, so `upgrade` only settles
// the remote peer id and wraps the session in a QuicMuxer.

#include <memory>
#include <optional>
#include <vector>

#include "quic_engine/endpoint.hpp"
#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/muxers/muxer.hpp"
#include "zeze2r/stream/connection.hpp"
#include "zeze2r/transports/transport.hpp"
#include "zeze2r/upgrademngrs/upgrade.hpp"

namespace zeze2r {

SVP_DECLARE_ERROR(QuicTransportError, TransportError);
SVP_DECLARE_ERROR(QuicTransportAcceptStopped, QuicTransportError);
SVP_DECLARE_ERROR(QuicTransportDialError, TransportDialError);

class QuicSession;

// One stream of a QUIC session, as the peer stack's connection.
class QuicStream : public Connection {
 public:
  static constexpr const char* kClassName = "QuicStream";
  quic_engine::StreamRef stream;

  Future<int> readOnce(uint8_t* pbytes, int nbytes) override;
  Future<void> write(std::vector<uint8_t> msg) override;
  Future<void> closeImpl() override;
  Future<void> resetImpl() override;
  ConnectionRef getWrapped() override { return nullptr; }

 private:
  friend class QuicSession;
  std::vector<uint8_t> pending_;    // read from the engine, not yet handed out
  QuicSession* session_ = nullptr;  // until this stream or its session closes
  void leaveSession() noexcept;
};

// One QUIC connection, as the peer stack's connection.
class QuicSession : public Connection {
 public:
  static constexpr const char* kClassName = "QuicSession";
  quic_engine::QuicConnectionRef connection;
  orvane::Duration inTimeout, outTimeout;

  Future<int> readOnce(uint8_t*, int) override;
  Future<void> write(std::vector<uint8_t>) override;
  Future<void> closeImpl() override;
  ConnectionRef getWrapped() override { return nullptr; }
  // A stream towards the peer. Raises LPStreamError kinds.
  Ref<QuicStream> newStream();
  // The next stream the peer opened. Raises LPStreamEOFError once the
  // connection has ended, CancelledError.
  Future<ConnectionRef> acceptStream();
  Ref<QuicStream> wrapStream(quic_engine::StreamRef s, Direction dir);
  size_t openStreams() const noexcept { return streams_.size(); }
  ~QuicSession() override;

 private:
  friend class QuicStream;
  // The streams not yet closed or reset; the session closes them first.
  std::vector<Ref<QuicStream>> streams_;
  static Future<void> closeBody(Ref<QuicSession> self);
};
using QuicSessionRef = Ref<QuicSession>;

class QuicMuxer : public Muxer {
 public:
  QuicSessionRef session;
  Future<ConnectionRef> newStream(std::string name = "", bool lazy = false) override;
  Future<void> close() override;
  Future<void> handle() override;
};

// The upgrader a QUIC transport carries: the protocol table its peer
// streams are negotiated with and, when set, the connection manager that
// must report a stream's peer ready (up to 5 seconds) before the stream is
// handled. It has no secure managers: TLS already secured the connection.
class QuicUpgrade : public Upgrade {
 public:
  PeerReadinessRef connManager;  // nil: streams are handled without waiting
  QuicUpgrade(MultistreamSelectRef ms, PeerReadinessRef connManager)
      : Upgrade(std::move(ms), {}), connManager(std::move(connManager)) {}
};
using QuicUpgradeRef = Ref<QuicUpgrade>;

class QuicTransport;
using QuicTransportRef = Ref<QuicTransport>;

class QuicTransport : public Transport {
 public:
  // `upgrader` must be a QuicUpgrade.
  static QuicTransportRef create(UpgradeRef upgrader, PrivateKey privateKey, RngRef rng,
                                 orvane::Duration inTimeout = DefaultConnectionTimeout,
                                 orvane::Duration outTimeout = DefaultConnectionTimeout);

  Future<void> start(std::vector<MultiAddress> addrs) override;
  Future<void> stop() override;
  Future<ConnectionRef> accept() override;
  Future<ConnectionRef> dial(std::string hostname, MultiAddress address, std::optional<PeerId> peerId = std::nullopt,
                             Direction dir = Direction::Out) override;
  Future<MuxerRef> upgrade(ConnectionRef conn, std::optional<PeerId> peerId) override;
  bool handles(const MultiAddress& address) const override;

  const std::vector<quic_engine::QuicEndpointRef>& listeners() const noexcept { return listeners_; }
  size_t liveSessions() const noexcept { return connections_.size(); }

 private:
  explicit QuicTransport(UpgradeRef upgrader) : Transport(std::move(upgrader)) {}
  std::vector<quic_engine::QuicEndpointRef> listeners_;
  std::vector<Future<quic_engine::QuicConnectionRef>> acceptFuts_;
  quic_engine::QuicEndpointRef dialEndpoint4_, dialEndpoint6_;
  PrivateKey privateKey_;
  RngRef rng_;
  std::vector<QuicSessionRef> connections_;
  orvane::Duration inTimeout_, outTimeout_;

  std::shared_ptr<const quic_engine::TLSConfig> makeConfig();
  QuicSessionRef wrapConnection(quic_engine::QuicConnectionRef c, Direction dir);
  static Future<void> startImpl(QuicTransportRef self, std::vector<MultiAddress> addrs);
  static Future<void> stopImpl(QuicTransportRef self);
  static Future<ConnectionRef> acceptImpl(QuicTransportRef self);
  static Future<ConnectionRef> dialImpl(QuicTransportRef self, MultiAddress address, std::optional<PeerId> peerId,
                                        Direction dir);
  // The one listener of the address's family, or none when there is no
  // listener or more than one of that family. Raises TransportOsError.
  quic_engine::QuicEndpointRef listenerEndpointFor(const orvane::TransportAddress& address) const;
  // Datagrams of 64 random bytes to `target` at random pauses of 10 to 200
  // ms, until cancelled or a send fails.
  static Future<void> holePunch(QuicTransportRef self, quic_engine::QuicEndpointRef ep,
                                orvane::TransportAddress target);
  static Future<void> handleStream(QuicTransportRef self, ConnectionRef stream);
};

// The "/ip4|ip6/<address>/udp/<port>/quic-v1" form of a socket address.
MultiAddress toQuicMultiAddress(const orvane::TransportAddress& address);

}  // namespace zeze2r
