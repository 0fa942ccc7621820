/*
 * Creates a UDP-backed endpoint, feeds incoming datagrams to a server or client engine context,
 * and runs accepting, dialing and shutdown as coroutines over the same socket. A listening
 * endpoint gets its server context at creation, while the client context appears on the first dial
 * and is reused by later ones. Both contexts borrow the descriptor owned by the transport, so
 * shutdown has to stop them before closing it. Connections from accept and dial are registered
 * with one manager, through which shutdown reaches them. The stopped flag gates all paths: once
 * set, datagrams are discarded and new accepts, dials and sends fail.
 */
#include "quic_engine/endpoint.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "orvane/transports/ipnet.hpp"
#include "quic_engine/errors.hpp"
#include "quic_engine/helpers.hpp"
#include "strelko/log.hpp"

namespace quic_engine {

using orvane::Future;
using orvane::TransportAddress;

void configureReceiveBuffer(int fd, const QuicSocketConfig& socketConfig) {
  // The option takes a 32-bit int, so the 64-bit setting is clamped instead of truncated:
  // 3000000000 becomes 2147483647, and a negative value becomes 0.
  int32_t requested = int32_t(std::clamp<int64_t>(socketConfig.receiveBufferBytes, 0, INT32_MAX));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &requested, sizeof(requested)) != 0) {
    orvane::raiseTransportOsError(orvane::osLastError());
  }
  // A successful setsockopt does not prove the size was granted, since Linux caps it silently.
  // Reading the value back is what reveals the cap, and a smaller buffer is only logged, not
  // treated as an error.
  int32_t effective = 0;
  socklen_t len = sizeof(effective);
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &effective, &len) != 0) {
    orvane::raiseTransportOsError(orvane::osLastError());
  }
  if (effective >= requested) {
    SVP_DEBUG("Configured UDP receive buffer", topics = "lsquic", ("requestedBytes", requested),
              ("effectiveBytes", effective));
  } else {
    SVP_WARN("UDP receive buffer is smaller than requested", topics = "lsquic", ("requestedBytes", requested),
             ("effectiveBytes", effective), ("hint", "raise net.core.rmem_max if Linux caps SO_RCVBUF"));
  }
}

QuicEndpointRef QuicEndpoint::create(std::shared_ptr<const TLSConfig> tlsConfig, const TransportAddress& address,
                                     QuicEndpointCapabilities capabilities, const QuicSocketConfig& socketConfig,
                                     const QuicEngineConfig& engineConfig) {
  if (capabilities.canListen && tlsConfig->certificate.empty()) {
    throw QuicConfigError("tlsConfig does not contain a certificate");
  }
  // Both roles are checked before any socket exists. The client context is not built until the
  // first dial, so without the second call a bad client configuration would surface only then.
  if (capabilities.canListen) validate(engineConfig, true);
  validate(engineConfig, false);
  if (address.family != orvane::AddressFamily::IPv4 && address.family != orvane::AddressFamily::IPv6) {
    throw QuicError("only IPv4/IPv6 address is supported");
  }
  QuicEndpointRef ep(new QuicEndpoint());
  ep->tlsConfig_ = std::move(tlsConfig);
  ep->caps_ = capabilities;
  ep->engineConfig_ = engineConfig;
  // The socket's callback holds the endpoint, so the endpoint lives as long
  // as its socket.
  QuicEndpointRef hold = ep;
  ep->udp_ = orvane::newDatagramTransport(
      [hold](orvane::DatagramTransportRef t, TransportAddress remote) -> Future<void> {
        hold->receive(t, remote);
        co_return;
      },
      address);
  try {
    // From here on the socket is open and its callback refers back to the endpoint, so each
    // failure must pass through the handler below to undo both.
    configureReceiveBuffer(orvane::toInt(ep->udp_->fd), socketConfig);
    if (capabilities.canListen) {
      ep->server_ = QuicContextRef(new QuicContext(true, ep->tlsConfig_, engineConfig));
      ep->server_->fd = orvane::toInt(ep->udp_->fd);
    }
  } catch (...) {
    // Nothing made here outlives the failure: the socket (and the callback's
    // hold on the endpoint) goes with it.
    if (ep->server_) ep->server_->stop();
    ep->server_ = nullptr;
    orvane::close(ep->udp_);
    ep->udp_->function = nullptr;
    throw;
  }
  return ep;
}

QuicEndpointRef QuicEndpoint::create(std::shared_ptr<const TLSConfig> tlsConfig, orvane::AddressFamily family,
                                     const QuicSocketConfig& socketConfig, const QuicEngineConfig& engineConfig) {
  TransportAddress any = family == orvane::AddressFamily::IPv6 ? orvane::TransportAddress::ipv6({}, 0)
                                                               : orvane::TransportAddress::ipv4({}, 0);
  // The conditional above yields an IPv4 wildcard for any family other than IPv6. Replacing it
  // with a default address keeps an unsupported family from quietly becoming IPv4 and leaves the
  // decision to the family check in the other overload.
  if (family != orvane::AddressFamily::IPv4 && family != orvane::AddressFamily::IPv6) any = TransportAddress();
  return create(std::move(tlsConfig), any, QuicEndpointCapabilities{false, true}, socketConfig, engineConfig);
}

TransportAddress QuicEndpoint::localAddress() const { return orvane::localAddress(udp_); }

QuicEndpoint::Routed QuicEndpoint::routeDatagram(std::span<const uint8_t> data, const TransportAddress& local,
                                                 const TransportAddress& remote) noexcept {
  Routed r;
  if (stopped_) return r;
  // A short-header packet does not carry the length of its connection ID, so the parser must be
  // told how many bytes to read. The server's length wins, then the client's, then the default.
  size_t scid = (server_ && server_->settings.scidLen != 0)   ? server_->settings.scidLen
                : (client_ && client_->settings.scidLen != 0) ? client_->settings.scidLen
                                                              : DefaultScidLen;
  // The two lookups dereference their context without a null test, so each may be called only when
  // the matching flag passed here is true.
  auto d = decideRoute(
      data, bool(client_), bool(server_), scid, [&](const CidKey& k) { return client_->ownsCid(k); },
      [&](const CidKey& k) { return server_->ownsCid(k); });
  switch (d.route) {
    case Route::OnlyClient:
    case Route::ClientByCid:
      if (d.route == Route::ClientByCid) {
        SVP_TRACE("Routing datagram to client context by connection ID", topics = "lsquic",
                  ("cid", shortLog(d.cid.get())));
      }
      client_->packetIn(data, local, remote);
      r.client = true;
      break;
    case Route::OnlyServer:
    case Route::ServerByCid:
      if (d.route == Route::ServerByCid) {
        SVP_TRACE("Routing datagram to server context by connection ID", topics = "lsquic",
                  ("cid", shortLog(d.cid.get())));
      }
      server_->packetIn(data, local, remote);
      r.server = true;
      break;
    // The first Initial of a new connection carries a destination ID invented by the peer, so no
    // context can own it yet. Only a server can turn it into a connection.
    case Route::ServerInitial:
      SVP_TRACE("Routing Initial packet with unknown connection ID to server context", topics = "lsquic",
                ("bytes", data.size()), ("local", shortLog(local)), ("remote", shortLog(remote)));
      server_->packetIn(data, local, remote);
      r.server = true;
      break;
    // Nothing in the packet tells which side it belongs to, and a stateless reset looks just like
    // this, so each context gets a chance to recognise it. Setting both flags makes receive run
    // both processing passes.
    case Route::BothShortHeader:
      SVP_TRACE("Routing short-header packet with unknown connection ID to both contexts", topics = "lsquic",
                ("bytes", data.size()), ("local", shortLog(local)), ("remote", shortLog(remote)));
      client_->packetIn(data, local, remote);
      server_->packetIn(data, local, remote);
      r.client = r.server = true;
      break;
    case Route::Drop:
      SVP_TRACE("Dropping packet with unknown connection ID", topics = "lsquic", ("bytes", data.size()),
                ("local", shortLog(local)), ("remote", shortLog(remote)));
      break;
  }
  return r;
}

// Handles the datagram the transport has already read, then drains what else is queued on the
// socket directly. Engine processing waits until the end, so 40 datagrams for the server cost one
// pass instead of 40.
void QuicEndpoint::receive(const orvane::DatagramTransportRef& udp, const TransportAddress& remote) noexcept {
  QuicEndpointRef self(this);
  Routed routed;
  TransportAddress local;
  try {
    local = orvane::localAddress(udp);
    auto data = orvane::peekMessage(udp);
    if (!data.empty()) routed = routeDatagram(data, local, remote);
  } catch (const orvane::TransportError& e) {
    SVP_WARN("Failed to read UDP datagram", topics = "lsquic", ("error", shortLog(e.message())));
    return;
  }
  // Allocated on first use and kept for later bursts. 65536 bytes exceeds the largest UDP payload,
  // so no datagram is cut short. Each read overwrites the previous one, so the span passed to
  // routing is valid only for that iteration.
  if (drainBuf_.empty()) drainBuf_.resize(65536);
  // The bound keeps a steady flood from holding the event loop: one callback handles at most 65
  // datagrams, the transport's own plus 64 here. Usually the non-blocking read ends the loop
  // earlier by failing on an empty queue.
  for (size_t i = 0; i < DrainReads; ++i) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = ::recvfrom(orvane::toInt(udp->fd), drainBuf_.data(), drainBuf_.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) break;
    // An empty datagram is legal in UDP and does not mean end of stream, so draining goes on,
    // though it uses up one of the reads.
    if (n == 0) continue;
    TransportAddress sender;
    SVP_ASSERT(from.ss_family == AF_INET || from.ss_family == AF_INET6, "invalid socket address family");
    // 16 and 28 are the sizes of the IPv4 and IPv6 socket address structures.
    orvane::fromSAddr(&from, from.ss_family == AF_INET ? 16 : 28, sender);
    // A dual-stack socket reports IPv4 peers in IPv6-mapped form. Unmapping gives the engines the
    // same plain IPv4 form that dialing uses for such a peer.
    if (orvane::isV4Mapped(sender)) sender = orvane::toIPv4(sender);
    auto r = routeDatagram(std::span<const uint8_t>(drainBuf_.data(), size_t(n)), local, sender);
    routed.client |= r.client;
    routed.server |= r.server;
  }
  if (routed.client && client_) client_->processWhenReady();
  if (routed.server && server_) server_->processWhenReady();
}

Future<QuicConnectionRef> QuicEndpoint::accept() {
  QuicEndpointRef self(this);
  if (!self->caps_.canListen) throw orvane::TransportError("endpoint is not listen-capable");
  for (;;) {
    if (self->stopped_ || !self->server_) throw orvane::TransportError("endpoint is stopped");
    // This reference keeps the context alive while the coroutine is suspended, because shutdown
    // clears the endpoint's own one.
    auto server = self->server_;
    auto next = server->accept();
    QuicConnectionRef c = co_await next;
    // Shutdown may have run during the wait, so the flag is tested again. A null connection is
    // reported as a stop too.
    if (self->stopped_ || !c) throw orvane::TransportError("endpoint is stopped");
    // A closed connection is still handed out if it has incoming streams, so the caller can get at
    // them. One with none is skipped and the wait starts again.
    if (c->isClosed() && !c->hasIncomingStreams()) {
      SVP_DEBUG("Dropping incoming connection that closed before acceptance", topics = "lsquic");
      continue;
    }
    self->manager_->addConnection(c);
    co_return c;
  }
}

Future<QuicConnectionRef> QuicEndpoint::dial(TransportAddress address,
                                             std::shared_ptr<CertificateVerifier> certVerifier) {
  QuicEndpointRef self(this);
  // Null is refused here because dialImpl receives null from the other overload, where it stands
  // for the configuration's verifier.
  if (!certVerifier) throw QuicError("certificate verifier is nil");
  auto f = dialImpl(self, address, certVerifier);
  QuicConnectionRef c = co_await f;
  co_return c;
}

Future<QuicConnectionRef> QuicEndpoint::dial(TransportAddress address) {
  QuicEndpointRef self(this);
  if (!self->tlsConfig_->certVerifier) {
    throw QuicError("certificate verifier is required; use dial(address, certVerifier)");
  }
  auto f = dialImpl(self, address, nullptr);
  QuicConnectionRef c = co_await f;
  co_return c;
}

Future<QuicConnectionRef> QuicEndpoint::dialImpl(QuicEndpointRef self, TransportAddress address,
                                                 std::shared_ptr<CertificateVerifier> verifier) {
  if (!self->caps_.canDial) throw QuicError("endpoint is not dial-capable");
  // A stopped endpoint's socket is closed: a new client context on it could
  // never send.
  if (self->stopped_) throw orvane::TransportError("endpoint is stopped");
  if (!self->client_) {
    // If construction throws, client_ stays null and the next dial tries again. Other standard
    // exceptions are rewrapped so that callers see QuicError.
    try {
      self->client_ = QuicContextRef(new QuicContext(false, self->tlsConfig_, self->engineConfig_));
    } catch (const QuicError&) {
      throw;
    } catch (const std::exception& e) {
      throw QuicError(e.what());
    }
    self->client_->fd = orvane::toInt(self->udp_->fd);
  }
  TransportAddress local = orvane::localAddress(self->udp_);
  // An IPv4 peer of a dual-stack socket keeps its IPv4 address: replies are
  // reported as IPv4, and the output path sends to its mapped form.
  auto conn = self->client_->dial(local, address, verifier);
  // Registered before the handshake finishes, so a stop in the meantime also reaches connections
  // that are still being set up.
  self->manager_->addConnection(conn);
  std::exception_ptr err;
  try {
    auto connected = conn->connectedFut;
    co_await connected;
  } catch (...) {
    err = std::current_exception();
  }
  // Reached on handshake failure and on cancellation of the wait alike. The connection is closed
  // and unregistered before the original exception goes on to the caller.
  if (err) {
    conn->close();
    self->manager_->removeConnection(conn.get());
    std::rethrow_exception(err);
  }
  co_return conn;
}

// The payload is taken by value so that the coroutine owns the bytes until the send completes.
Future<void> QuicEndpoint::sendDatagram(TransportAddress to, std::vector<uint8_t> payload) {
  QuicEndpointRef self(this);
  if (self->stopped_) throw orvane::TransportError("endpoint is stopped");
  auto sent = orvane::sendTo(self->udp_, to, payload);
  co_await sent;
}

Future<void> QuicEndpoint::stop() {
  // Repeated calls share one shutdown: later callers wait on the stored future, and the noCancel
  // wrapper keeps one caller's cancellation from ending it for the others.
  if (stopping_) return orvane::noCancel(stopping_);
  stopping_ = stopImpl(QuicEndpointRef(this));
  return orvane::noCancel(stopping_);
}

// The order matters. The flag goes up first so no new work starts, then waiting acceptors are
// woken and connections closed. Engines and socket stay up through the pause so closing packets
// can go out, although incoming datagrams are already dropped.
Future<void> QuicEndpoint::stopImpl(QuicEndpointRef self) {
  self->stopped_ = true;
  if (self->server_) self->server_->wakeAcceptors();
  self->manager_->stop();
  auto pause = orvane::sleepAsync(orvane::milliseconds(CloseWaitMs));
  co_await orvane::noCancel(pause);
  // The engines hold the bare descriptor number, which the system may hand to another file once
  // the socket is closed, so they stop first.
  if (self->client_) self->client_->stop();
  if (self->server_) self->server_->stop();
  auto closing = orvane::closeWait(self->udp_);
  co_await orvane::noCancel(closing);
  self->udp_->function = nullptr;  // the socket's hold on the endpoint
  self->client_ = nullptr;
  self->server_ = nullptr;
}

}  // namespace quic_engine
