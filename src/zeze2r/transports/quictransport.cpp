/*
 * Carries streams over QUIC: a connection becomes a QuicSession, and its streams become
 * QuicStreams. start binds one endpoint per address; accept and dial both end in wrapConnection,
 * which records the session in the transport, and upgrade then fixes the remote peer id and starts
 * a QuicMuxer. The muxer's loop accepts streams and hands them to handleStream for protocol
 * negotiation. A session owns its streams while they point back without owning it, so closing
 * either side unlinks them. stop closes the sessions before the endpoints they run on.
 */
#include "zeze2r/transports/quictransport.hpp"

#include <netinet/in.h>

#include <algorithm>

#include "orvane/combinators.hpp"
#include "orvane/on_cancel.hpp"
#include "quic_engine/errors.hpp"
#include "strelko/log.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/transports/tls/certificate.hpp"
#include "zeze2r/transports/tls/certificatechecks.hpp"
#include "zeze2r/upgrademngrs/muxedupgrade.hpp"
#include "zeze2r/wire.hpp"

namespace zeze2r {

using orvane::Future;

// ---- QuicStream ----

Future<int> QuicStream::readOnce(uint8_t* pbytes, int nbytes) {
  // Bytes are served from pending_, which is refilled from the engine only when empty. With a
  // chunk of 1000 bytes and nbytes 400, three calls return 400, 400 and 200 with a single engine
  // read. The local reference keeps the stream alive across the wait.
  Ref<QuicStream> self(this);
  if (self->pending_.empty()) {
    if (self->isEof) throw newLPStreamEOFError();
    std::vector<uint8_t> chunk;
    try {
      auto f = self->stream->read(65536);
      chunk = co_await f;
    } catch (const quic_engine::StreamResetError&) {
      // A reset by the peer gets its own error and marks the remote side closed; other stream
      // failures and connection failures are reported as a connection that went down, with the
      // cause attached.
      self->isClosedRemotely = true;
      throw newLPStreamResetError();
    } catch (const quic_engine::StreamError& e) {
      throw newLPStreamConnDownError(std::current_exception());
    } catch (const quic_engine::ConnectionError&) {
      throw newLPStreamConnDownError(std::current_exception());
    }
    // An empty chunk is the end of the stream: this call returns 0, and the next one raises the
    // EOF error without asking the engine.
    if (chunk.empty()) {
      self->isEof = true;
      co_return 0;
    }
    self->pending_ = std::move(chunk);
  }
  int n = std::min<int>(nbytes, int(self->pending_.size()));
  std::copy_n(self->pending_.begin(), n, pbytes);
  self->pending_.erase(self->pending_.begin(), self->pending_.begin() + n);
  // Set when buffered bytes are served; the end-of-stream return above leaves it alone.
  self->activity = true;
  co_return n;
}

Future<void> QuicStream::write(std::vector<uint8_t> msg) {
  Ref<QuicStream> self(this);
  // Checked once, before the wait for credit; a stream that ends during the wait is reported
  // through the engine's errors below.
  if (self->isClosed) throw newLPStreamClosedError();
  try {
    // Waits while the stream has no credit for more.
    auto w = self->stream->write(std::move(msg));
    co_await w;
  } catch (const quic_engine::StreamResetError&) {
    throw newLPStreamResetError();
  } catch (const quic_engine::StreamError&) {
    throw newLPStreamConnDownError(std::current_exception());
  } catch (const quic_engine::ConnectionError&) {
    throw newLPStreamConnDownError(std::current_exception());
  }
  self->activity = true;
  co_return;
}

// Drops the session's reference to this stream and the pointer back. session_ is written after the
// erase, so a reference other than the list's must exist during the call. A second call does
// nothing.
void QuicStream::leaveSession() noexcept {
  if (session_ == nullptr) return;
  std::erase_if(session_->streams_, [this](const Ref<QuicStream>& s) { return s.get() == this; });
  session_ = nullptr;
}

Future<void> QuicStream::closeImpl() {
  // A close ends only the sending direction, whereas resetImpl aborts the stream. Both leave the
  // session, so a later session close does not close the stream again.
  stream->closeWrite();
  leaveSession();
  return connectionCloseImpl();
}

Future<void> QuicStream::resetImpl() {
  stream->abort();
  leaveSession();
  return connectionCloseImpl();
}

// ---- QuicSession ----

Future<int> QuicSession::readOnce(uint8_t*, int) {
  // A session carries streams, not bytes of its own.
  throw LPStreamError("QuicSession has no byte stream");
  // Never reached, but it makes the function a coroutine, so the error arrives through the
  // returned future rather than at the call.
  co_return 0;
}

Future<void> QuicSession::write(std::vector<uint8_t>) {
  throw LPStreamError("QuicSession has no byte stream");
  co_return;
}

QuicSession::~QuicSession() {
  // Streams may be held elsewhere and outlive the session; without this, their leaveSession would
  // follow a dangling pointer.
  for (auto& st : streams_) st->session_ = nullptr;
}

Future<void> QuicSession::closeImpl() { return closeBody(QuicSessionRef(this)); }

// Closes the streams, then the connection, then the session's own base state. The self parameter
// keeps the session alive until the last step, even if the transport drops its reference when the
// connection closes.
Future<void> QuicSession::closeBody(QuicSessionRef self) {
  co_await orvane::raises<>();
  // Streams first, so none outlives its connection waiting for its idle
  // timer.
  auto open = std::move(self->streams_);
  self->streams_.clear();
  std::vector<orvane::AnyFuture> closes;
  for (auto& st : open) {
    // With the link cut, the stream's leaveSession returns at once and does not touch the
    // session's list.
    st->session_ = nullptr;
    closes.push_back(st->close());
  }
  // noCancel makes a cancelled close still wait for the streams before the connection goes down
  // under them.
  if (!closes.empty()) co_await orvane::noCancel(orvane::allFutures(closes));
  if (self->connection) self->connection->close();
  auto base = self->connectionCloseImpl();
  co_await base;
}

// Builds the stream for both directions and registers it in streams_. The peer id and addresses
// are copied now, so a stream wrapped before upgrade() sets the session's peerId would keep the
// old value.
Ref<QuicStream> QuicSession::wrapStream(quic_engine::StreamRef s, Direction d) {
  Ref<QuicStream> q(new QuicStream());
  q->stream = std::move(s);
  q->objName = QuicStream::kClassName;
  q->dir = d;
  q->peerId = peerId;
  q->observedAddr = observedAddr;
  q->localAddr = localAddr;
  q->transportDir = transportDir;
  q->timeout = d == Direction::In ? inTimeout : outTimeout;
  // The handler captures a plain pointer because a Ref stored inside the stream itself would form
  // a cycle and keep it alive forever. It takes a Ref only while running, so the reset cannot free
  // the stream midway.
  q->timeoutHandler = [w = q.get()]() -> Future<void> {
    Ref<QuicStream> held(w);
    SVP_TRACE("Idle timeout expired, resetting QuicStream", topics = "zeze2r quictransport");
    auto f = held->resetStream();
    co_await f;
  };
  q->initStream();
  q->session_ = this;
  streams_.push_back(q);
  return q;
}

Ref<QuicStream> QuicSession::newStream() {
  try {
    return wrapStream(connection->openStream(), Direction::Out);
  } catch (const quic_engine::ConnectionError&) {
    throw newLPStreamConnDownError(std::current_exception());
  }
}

Future<ConnectionRef> QuicSession::acceptStream() {
  QuicSessionRef self(this);
  quic_engine::StreamRef s;
  try {
    auto f = self->connection->acceptStream();
    s = co_await f;
  } catch (const quic_engine::ConnectionError&) {
    // The loss of the connection is reported as end of stream, which QuicMuxer::handle() takes as
    // the end of its accept loop.
    throw newLPStreamEOFError();
  }
  co_return ConnectionRef(self->wrapStream(s, Direction::In));
}

// ---- QuicMuxer ----

Future<ConnectionRef> QuicMuxer::newStream(std::string, bool) {
  Ref<QuicMuxer> self(this);
  co_return ConnectionRef(self->session->newStream());
}

Future<void> QuicMuxer::close() {
  Ref<QuicMuxer> self(this);
  auto f = self->session->close();
  co_await f;
}

// Runs for the life of the session: it starts a handler for each incoming stream without waiting
// for it, so a slow protocol does not hold up the next stream. A stream error from the accept or a
// cancellation ends the loop, and the session is then closed.
Future<void> QuicMuxer::handle() {
  Ref<QuicMuxer> self(this);
  std::vector<Future<void>> handlers;
  for (;;) {
    ConnectionRef s;
    try {
      auto f = self->session->acceptStream();
      s = co_await f;
    } catch (const LPStreamError&) {
      break;
    } catch (const orvane::CancelledError&) {
      break;
    }
    // Pruned at each accept, so the list follows the handlers still running rather than every
    // stream the session has ever carried.
    std::erase_if(handlers, [](const Future<void>& h) { return h.finished(); });
    if (self->streamHandler) handlers.push_back(self->streamHandler(s));
  }
  auto closing = self->session->close();
  // Cancellation is one of the ways out of the loop, so the close is shielded from it.
  co_await orvane::noCancel(closing);
}

// ---- QuicTransport ----

MultiAddress toQuicMultiAddress(const orvane::TransportAddress& address) {
  SVP_ASSERT(address.family == orvane::AddressFamily::IPv4 || address.family == orvane::AddressFamily::IPv6,
             "invalid socket address family");
  auto ip = MultiAddress::init(address, IPPROTO_UDP);
  auto quic = MultiAddress::init("/quic-v1");
  if (!ip || !quic) results::raiseAssertionDefect("Multiaddr Error");
  return ip.get() & quic.get();
}

QuicTransportRef QuicTransport::create(UpgradeRef upgrader, PrivateKey privateKey, RngRef rng,
                                       orvane::Duration inTimeout, orvane::Duration outTimeout) {
  SVP_ASSERT(rng != nullptr, "Rng is nil");
  // handleStream takes the protocol table and peer readiness from this type, so a wrong upgrader
  // is stopped here rather than at the first stream.
  SVP_ASSERT(dynamic_cast<QuicUpgrade*>(upgrader.get()) != nullptr, "QuicTransport: the upgrader is not a QuicUpgrade");
  QuicTransportRef t(new QuicTransport(std::move(upgrader)));
  t->privateKey_ = std::move(privateKey);
  t->rng_ = std::move(rng);
  t->inTimeout_ = inTimeout;
  t->outTimeout_ = outTimeout;
  return t;
}

bool QuicTransport::handles(const MultiAddress& address) const {
  return transportHandles(address) && match(patterns::QUIC_V1_IP, address);
}

// Each call generates a new certificate from the transport's private key. start() shares one
// configuration among its listeners, while each dial-only endpoint gets its own when it is
// created.
std::shared_ptr<const quic_engine::TLSConfig> QuicTransport::makeConfig() {
  auto pub = getPublicKey(privateKey_);
  SVP_ASSERT(pub.isOk(), "could not obtain public key");
  KeyPair kp{privateKey_, pub.get()};
  auto cert = generateX509(kp, kDefaultValidFrom, kDefaultValidTo, EncodingFormat::PEM);
  return quic_engine::TLSConfig::init(cert.certificate, cert.privateKey, {std::string(quic_engine::kP2pAlpn)},
                                      quic_engine::CustomCertificateVerifier::init(certificateVerifier));
}

QuicSessionRef QuicTransport::wrapConnection(quic_engine::QuicConnectionRef c, Direction d) {
  QuicSessionRef s(new QuicSession());
  s->objName = QuicSession::kClassName;
  s->dir = d;
  s->connection = c;
  s->observedAddr = toQuicMultiAddress(c->remote);
  s->localAddr = toQuicMultiAddress(c->local);
  s->inTimeout = inTimeout_;
  s->outTimeout = outTimeout_;
  s->initStream();
  s->transportDir = d;
  connections_.push_back(s);
  QuicTransport* t = this;
  auto previous = std::move(c->onClose);
  QuicSession* raw = s.get();
  // The session leaves connections_ when its connection closes. The callback holds a plain
  // pointer, used only for comparison, since a Ref would tie session, connection and callback into
  // a cycle. Any callback already installed still runs, before this one.
  c->onClose = [t, raw, previous]() {
    if (previous) previous();
    std::erase_if(t->connections_, [raw](const QuicSessionRef& x) { return x.get() == raw; });
    SVP_TRACE("Cleaned up client", topics = "zeze2r quictransport");
  };
  return s;
}

Future<void> QuicTransport::start(std::vector<MultiAddress> addrs) { return startImpl(QuicTransportRef(this), addrs); }

Future<void> QuicTransport::startImpl(QuicTransportRef self, std::vector<MultiAddress> addrs) {
  SVP_ASSERT(self->listeners_.empty(), "QuicTransport: start() already called");
  auto taddrs = toTransportAddress(*self, addrs);
  if (!taddrs) throw TransportStartError(taddrs.error());
  std::vector<MultiAddress> bound;
  // co_await is not allowed inside a catch handler, so the failure is kept here and the endpoints
  // already bound are stopped afterwards. If the second of three addresses fails, the first
  // endpoint is stopped and listeners_ is empty again.
  std::exception_ptr err;
  try {
    auto tls = self->makeConfig();
    for (auto& ta : taddrs.get()) {
      auto ep = quic_engine::QuicEndpoint::create(tls, ta, {true, true});
      self->listeners_.push_back(ep);
      // The endpoint's own address is recorded, since the requested one may carry port 0.
      bound.push_back(toQuicMultiAddress(ep->localAddress()));
    }
  } catch (const quic_engine::QuicConfigError& e) {
    results::raiseAssertionDefect(std::string("invalid quic setup: ") + e.message());
  } catch (const TLSCertificateError& e) {
    err = std::make_exception_ptr(
        QuicTransportError("tlscert error in quic start: " + e.message(), std::current_exception()));
  } catch (const quic_engine::QuicError& e) {
    err = std::make_exception_ptr(
        QuicTransportError("quicerror in quic start: " + e.message(), std::current_exception()));
  } catch (const orvane::TransportOsError& e) {
    err = std::make_exception_ptr(
        QuicTransportError("transport error in quic start: " + e.message(), std::current_exception()));
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    auto eps = std::move(self->listeners_);
    self->listeners_.clear();
    for (auto& ep : eps) {
      auto f = ep->stop();
      co_await orvane::noCancel(f);
    }
    std::rethrow_exception(err);
  }
  auto base = self->transportStart(bound);
  co_await base;
}

Future<void> QuicTransport::stop() { return stopImpl(QuicTransportRef(this)); }

Future<void> QuicTransport::stopImpl(QuicTransportRef self) {
  if (self->running) {
    auto base = self->transportStop();
    co_await orvane::noCancel(base);
  }
  // A copy, because closing a session can fire the onClose set in wrapConnection, which erases
  // from connections_ during the loop.
  auto sessions = self->connections_;
  for (auto& s : sessions) {
    auto f = s->close();
    co_await orvane::noCancel(f);
  }
  self->connections_.clear();
  // These endpoints are created on the first dial that needs them, so either may be null;
  // resetting the pointer lets a later dial create a new one.
  for (auto* dep : {&self->dialEndpoint4_, &self->dialEndpoint6_}) {
    if (*dep) {
      auto f = (*dep)->stop();
      co_await orvane::noCancel(f);
      *dep = nullptr;
    }
  }
  auto eps = std::move(self->listeners_);
  self->listeners_.clear();
  for (auto& ep : eps) {
    auto f = ep->stop();
    co_await orvane::noCancel(f);
  }
  // The futures belong to the listeners just stopped; with the list empty, the first accept after
  // a new start builds one for each new listener.
  self->acceptFuts_.clear();
}

Future<ConnectionRef> QuicTransport::accept() { return acceptImpl(QuicTransportRef(this)); }

Future<ConnectionRef> QuicTransport::acceptImpl(QuicTransportRef self) {
  if (!self->running) throw QuicTransportAcceptStopped("Quic transport stopped");
  SVP_ASSERT(!self->listeners_.empty(), "QuicTransport: call start() before calling accept()");
  // acceptFuts_[i] always belongs to listeners_[i]. The futures outlive a single call: one that
  // loses the race stays pending for the next accept(), so its connection is not lost.
  if (self->acceptFuts_.empty()) {
    for (auto& l : self->listeners_) self->acceptFuts_.push_back(l->accept());
  }
  // The race works on a copy because stop() may clear the member while this call waits.
  auto copy = self->acceptFuts_;
  Future<quic_engine::QuicConnectionRef> done;
  SVP_ON_CANCEL(
      {
        auto first = orvane::race(copy);
        done = co_await first;
      },
      for (auto& f
           : self->acceptFuts_) orvane::cancelSoon(f));
  // stop() may have run during the wait and emptied listeners_, which the loop below indexes.
  if (!self->running || self->listeners_.empty()) throw newTransportClosedError();
  for (size_t i = 0; i < self->acceptFuts_.size(); ++i) {
    // The finished slot is renewed before its result is read, so a failed accept is not met again
    // by the next call. With two listeners, if the second finishes, slot 1 gets a new future and
    // slot 0 keeps waiting.
    if (self->acceptFuts_[i].get() == done.get()) self->acceptFuts_[i] = self->listeners_[i]->accept();
  }
  quic_engine::QuicConnectionRef c;
  // done has already finished, so this only fetches its result. QUIC and OS failures become
  // QuicTransportError; the remaining transport errors are reported as a closed transport.
  try {
    c = co_await done;
  } catch (const quic_engine::QuicError& e) {
    SVP_DEBUG("Quic Error", topics = "zeze2r quictransport", ("description", e.message()));
    throw QuicTransportError("QUIC accept failed: " + e.message(), std::current_exception());
  } catch (const orvane::TransportOsError& e) {
    SVP_DEBUG("OS Error", topics = "zeze2r quictransport", ("description", e.message()));
    throw QuicTransportError("QUIC OS accept failed: " + e.message(), std::current_exception());
  } catch (const orvane::TransportError& e) {
    SVP_DEBUG("Transport Error", topics = "zeze2r quictransport", ("description", e.message()));
    throw newTransportClosedError(std::current_exception());
  }
  co_return ConnectionRef(self->wrapConnection(c, Direction::In));
}

Future<ConnectionRef> QuicTransport::dial(std::string, MultiAddress address, std::optional<PeerId> peerId,
                                          Direction dir) {
  return dialImpl(QuicTransportRef(this), address, peerId, dir);
}

// Returns a listener only when exactly one has the address's family. With two IPv4 listeners and
// one IPv6 listener, an IPv6 target gets its listener and an IPv4 target gets null. An ordinary
// dial then uses a dial-only endpoint, while an inbound-direction dial fails.
quic_engine::QuicEndpointRef QuicTransport::listenerEndpointFor(const orvane::TransportAddress& address) const {
  quic_engine::QuicEndpointRef found;
  for (auto& l : listeners_) {
    if (l->localAddress().family != address.family) continue;
    if (found) return nullptr;  // not unique
    found = l;
  }
  return found;
}

Future<void> QuicTransport::holePunch(QuicTransportRef self, quic_engine::QuicEndpointRef ep,
                                      orvane::TransportAddress target) {
  // There is no normal way out: sending goes on until the caller cancels or a call in the loop
  // raises.
  for (;;) {
    auto sent = ep->sendDatagram(target, generateBytes(self->rng_.get(), 64));
    co_await sent;
    // 2^32 mod 191 = 147: drawing from 147 on leaves a whole number of
    // periods of 191, so every pause from 10 to 200 ms is equally likely.
    uint32_t r = 0;
    do {
      // A draw of 146 is thrown away and repeated; 190 gives a pause of 200 ms and 191 wraps round
      // to 10 ms.
      r = generate<uint32_t>(self->rng_.get());
    } while (r < 147);
    auto pause = orvane::sleepAsync(orvane::milliseconds(int64_t(r % 191) + 10));
    co_await pause;
  }
}

Future<ConnectionRef> QuicTransport::dialImpl(QuicTransportRef self, MultiAddress address, std::optional<PeerId> peerId,
                                              Direction dir) {
  auto ta = initTAddress(address);
  if (!ta) {
    throw QuicTransportDialError("error in quic dial: invald address: " + ta.error(),
                                 std::make_exception_ptr(LPError(ta.error())));
  }
  quic_engine::QuicConnectionRef c;
  try {
    // For the In direction the datagrams must leave from the listening socket, so a missing or
    // ambiguous listener is an error here, with no fallback to a dial-only endpoint.
    if (dir == Direction::In) {
      auto listener = self->listenerEndpointFor(ta.get());
      if (!listener) throw QuicTransportDialError("error in QUIC hole punch: no unique listener for address family");
      auto punching = holePunch(self, listener, ta.get());
      co_await punching;
    }
    // Dialling from the listener makes the connection leave from the listening port.
    quic_engine::QuicEndpointRef ep = self->listenerEndpointFor(ta.get());
    if (!ep) {
      auto fam = ta.get().family;
      if (fam != orvane::AddressFamily::IPv4 && fam != orvane::AddressFamily::IPv6) {
        throw quic_engine::QuicError("client supports only IPv4/IPv6 address");
      }
      // slot is a reference to the member, so the endpoint created here is kept and reused by
      // later dials of the same family until stop().
      auto& slot = fam == orvane::AddressFamily::IPv4 ? self->dialEndpoint4_ : self->dialEndpoint6_;
      if (!slot) slot = quic_engine::QuicEndpoint::create(self->makeConfig(), fam);
      ep = slot;
    }
    // With an expected peer id, a verifier built for that id goes with the dial; otherwise the
    // endpoint's configured one applies and upgrade() can read the id from the certificate.
    Future<quic_engine::QuicConnectionRef> f =
        peerId ? ep->dial(ta.get(), std::make_shared<PeerIdCertificateVerifier>(*peerId)) : ep->dial(ta.get());
    c = co_await f;
  } catch (const quic_engine::QuicConfigError& e) {
    throw QuicTransportDialError("error in quic dial: invalid tls config:" + e.message(), std::current_exception());
  } catch (const TLSCertificateError& e) {
    throw QuicTransportDialError("error in quic dial: tls certificate error:" + e.message(), std::current_exception());
  } catch (const orvane::TransportOsError& e) {
    throw QuicTransportDialError("error in quic dial:" + e.message(), std::current_exception());
  } catch (const orvane::TransportError& e) {
    throw QuicTransportDialError("error in quic dial: " + e.message(), std::current_exception());
  } catch (const quic_engine::DialError& e) {
    throw QuicTransportDialError("error in quic dial:" + e.message(), std::current_exception());
  } catch (const quic_engine::QuicError& e) {
    throw QuicTransportDialError("error in quic dial:" + e.message(), std::current_exception());
  }
  co_return ConnectionRef(self->wrapConnection(c, Direction::Out));
}

Future<MuxerRef> QuicTransport::upgrade(ConnectionRef conn, std::optional<PeerId> peerId) {
  QuicTransportRef self(this);
  if (!conn) throw QuicTransportError("cannot create QUIC muxer from nil connection");
  auto* session = dynamic_cast<QuicSession*>(conn.get());
  SVP_ASSERT(session != nullptr, "QuicTransport: upgrade of a connection that is not a QuicSession");
  // A given id is stored without reading the certificate. Without one, the id is derived from the
  // peer's certificate, and a chain of zero or several certificates is refused.
  if (peerId) {
    session->peerId = *peerId;
  } else {
    const auto& chain = session->connection->certChain;
    if (chain.size() != 1) throw QuicTransportError("expected one certificate in connection");
    session->peerId = zeze2r::peerId(parse(chain[0]));
  }
  Ref<QuicMuxer> m(new QuicMuxer());
  m->connection = conn;
  m->session = QuicSessionRef(session);
  QuicTransport* t = self.get();
  m->streamHandler = [t](ConnectionRef s) { return handleStream(QuicTransportRef(t), s); };
  // handle() uses session and streamHandler, and its streams copy the session's peerId, so all
  // three are set before it starts.
  m->handler = m->handle();
  co_return MuxerRef(m);
}

Future<void> QuicTransport::handleStream(QuicTransportRef self, ConnectionRef stream) {
  co_await orvane::raises<>();
  SVP_TRACE("Starting stream handler", topics = "zeze2r quictransport");
  auto* upgrader = dynamic_cast<QuicUpgrade*>(self->upgrader.get());
  SVP_ASSERT(upgrader != nullptr, "QuicTransport: the upgrader is not a QuicUpgrade");
  MultistreamSelectRef ms = upgrader->ms;
  PeerReadinessRef connManager = upgrader->connManager;
  try {
    // Without a readiness tracker the stream is handled at once. With one, a wait that times out
    // skips negotiation, yet the stream still reaches the close at the end.
    bool ready = true;
    if (connManager) {
      Future<bool> r = connManager->waitForPeerReady(stream->peerId, PeerReadyTimeout);
      ready = co_await r;
      if (!ready) {
        SVP_DEBUG("Timed out waiting for peer ready before handling stream", topics = "zeze2r quictransport",
                  ("stream", stream->shortLog()));
      }
    }
    if (ready) {
      auto h = MultistreamSelect::handle(ms, stream);
      co_await h;
    }
  } catch (const orvane::CancelledError&) {
  } catch (const results::CatchableError& e) {
    SVP_TRACE("exception in stream handler", topics = "zeze2r quictransport", ("stream", stream->shortLog()),
              ("msg", e.message()));
  }
  auto closing = stream->closeWithEOF();
  co_await orvane::noCancel(closing);
  SVP_TRACE("Stream handler done", topics = "zeze2r quictransport", ("stream", stream->shortLog()));
}

}  // namespace zeze2r
