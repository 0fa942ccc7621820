#pragma once
// The WebSocket transport: multiaddresses ending in ws, wss or tls/ws. It
// listens through the WebSocket library's HTTP servers (one per listen
// address, plain or TLS), accepts from all of them through one dispatcher
// that bounds the handshakes in flight, and hands the finished sessions out
// through `accept` as WsStream connections; `dial` opens a client session
// over TCP or TLS. Each data message carries the bytes of one `write`; the
// layers above see a plain byte stream.
//
// `wss` listening needs a key and certificate: given at construction, or
// awaited at `start` from the automatic TLS service (`autotls`), which then
// holds `start` until its first certificate is installed. A secure listen
// address without either is served as plain "/ws".

#include <array>
#include <optional>
#include <vector>

#include "orvane/streams/tlsstream.hpp"
#include "orvane/sync.hpp"
#include "vesmar/ws_handshake.hpp"
#include "vesmar/ws_session.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/stream/connection.hpp"
#include "zeze2r/transports/certsource.hpp"
#include "zeze2r/transports/transport.hpp"

namespace zeze2r {

SVP_DECLARE_ERROR(WsTransportError, TransportError);

// The connection over one open WebSocket session.
class WsStream : public Connection {
 public:
  static constexpr const char* kClassName = "WsStream";

  vesmar::WSSessionRef session;  // shared with the transport, which watches its reader

  static Ref<WsStream> init(vesmar::WSSessionRef session, Direction dir, orvane::Duration timeout,
                            MultiAddress observedAddr, MultiAddress localAddr);

  void initStream() override;
  // At most one message's bytes. Raises: LPStreamEOFError (the session
  // closed or failed), LPStreamIncompleteError, LPStreamLimitError,
  // CancelledError.
  Future<int> readOnce(uint8_t* pbytes, int nbytes) override;
  // One binary message. Raises: as readOnce.
  Future<void> write(std::vector<uint8_t> msg) override;
  Future<void> closeImpl() override;
  ConnectionRef getWrapped() override { return nullptr; }

 private:
  WsStream() = default;
};
using WsStreamRef = Ref<WsStream>;

struct WsTransportSettings {
  orvane::TLSPrivateKeyRef tlsPrivateKey;                          // both or neither: the key and
  orvane::TLSCertificateRef tlsCertificate;                        // certificate chain of wss listeners
  AutotlsCertSourceRef autotls;                                    // source of both when they are not given
  orvane::EnumSet<orvane::TLSFlags> tlsFlags;                      // of the TLS client of `dial`
  orvane::EnumSet<orvane::ServerFlags> flags;                      // of the TLS listening sockets
  orvane::Duration headersTimeout = vesmar::HttpHeadersTimeout();  // a whole incoming handshake
  int concurrentAccepts = 200;                // handshakes at once, and connections waiting for `accept`
  std::vector<vesmar::ExtFactory> factories;  // extensions offered to incoming clients
  RngRef rng;                                 // the handshake keys and masks; must be present
};

class WsTransport;
using WsTransportRef = Ref<WsTransport>;

class WsTransport : public Transport {
 public:
  static const orvane::Duration DefaultAutotlsWaitTimeout;    // 3 s: each wait of an early `accept`
  static const orvane::Duration DefaultAcceptFailureBackoff;  // 100 ms

  std::vector<vesmar::HttpServerRef> httpservers;  // one per listen address, in order
  vesmar::WSServerRef wsserver;
  std::array<std::vector<WsStreamRef>, 2> connections;  // by Direction
  std::vector<Future<void>> connectionCleanupFuts;
  Future<void> acceptLoop;
  std::vector<Future<void>> handshakeFuts;
  Ref<orvane::AsyncQueue<ConnectionRef>> acceptResults;  // a null entry: accepting has ended
  Ref<orvane::AsyncSemaphore> acceptSem;
  orvane::TLSPrivateKeyRef tlsPrivateKey;
  orvane::TLSCertificateRef tlsCertificate;
  AutotlsCertSourceRef autotls;
  orvane::EnumSet<orvane::TLSFlags> tlsFlags;
  orvane::EnumSet<orvane::ServerFlags> flags;
  orvane::Duration headersTimeout;
  int concurrentAccepts = 1;
  std::vector<vesmar::ExtFactory> factories;
  RngRef rng;

  // concurrentAccepts must be positive and rng present.
  static WsTransportRef create(UpgradeRef upgrader, WsTransportSettings settings);

  // Raises: TransportStartError, WsTransportError, LPError, CancelledError.
  Future<void> start(std::vector<MultiAddress> addrs) override;
  // Never fails.
  Future<void> stop() override;
  // Raises: TransportClosedError, CancelledError.
  Future<ConnectionRef> accept() override;
  // Raises: TransportDialError, CancelledError.
  Future<ConnectionRef> dial(std::string hostname, MultiAddress address, std::optional<PeerId> peerId = std::nullopt,
                             Direction dir = Direction::Out) override;
  bool handles(const MultiAddress& address) const override;

  // Wraps a session; re-raises a failure to read its socket addresses
  // after closing the session.
  Future<ConnectionRef> connHandler(vesmar::WSSessionRef session, bool secure, Direction dir);
  // Gives one handshake slot back; never fails.
  void releaseAcceptSlot();
  // Wakes a waiting `accept` with the end marker; never fails.
  void notifyAcceptClosed();

 private:
  using Transport::Transport;
};

// The accept loop that `start` keeps in `acceptLoop`; never fails.
Future<void> wsAcceptDispatcher(WsTransportRef t);
// Upgrades one accepted stream into `acceptResults`; never fails.
Future<void> wsHandshakeWorker(WsTransportRef t, orvane::AsyncStream stream, vesmar::HttpServerRef server);
// Closes an accepted stream, shielded from cancellation; never fails.
Future<void> closeHttpStream(orvane::AsyncStream stream);

}  // namespace zeze2r
