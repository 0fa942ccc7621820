#include "zeze2r/transports/wstransport.hpp"

#include <netinet/in.h>

#include <algorithm>

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "vesmar/ws_http.hpp"
#include "zeze2r/wire.hpp"

namespace zeze2r {

using orvane::AsyncStream;
using vesmar::HttpServerRef;
using vesmar::WSSessionRef;

const orvane::Duration WsTransport::DefaultAutotlsWaitTimeout = orvane::seconds(3);
const orvane::Duration WsTransport::DefaultAcceptFailureBackoff = orvane::milliseconds(100);

namespace {

constexpr int64_t kFrameSize = 1048576;
constexpr const char* kTopic = "zeze2r wstransport";

std::string messageOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const results::CatchableError& c) {
    return c.message();
  } catch (const std::exception& x) {
    return x.what();
  }
}

// Every way the session can end becomes the end of the stream, apart from
// incomplete data, a read limit and cancellation.
std::exception_ptr toWsStreamError(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const orvane::CancelledError&) {
    return e;
  } catch (const orvane::AsyncStreamIncompleteError&) {
    return std::make_exception_ptr(newLPStreamIncompleteError());
  } catch (const orvane::AsyncStreamLimitError&) {
    return std::make_exception_ptr(newLPStreamLimitError());
  } catch (const results::CatchableError&) {
    return std::make_exception_ptr(newLPStreamEOFError());
  }
}

// The session's close, shielded from cancellation; it fails only by
// cancellation, so nothing is left to log.
Future<void> closeSessionQuietly(WSSessionRef session) { return orvane::noCancel(vesmar::close(session)); }

results::Result<MultiAddress, std::string> wsAddress(const orvane::TransportAddress& a, const char* suffix) {
  auto ma = MultiAddress::init(a, IPPROTO_TCP);
  SVP_TRY(ma);
  auto s = MultiAddress::init(std::string_view(suffix));
  SVP_TRY(s);
  return results::ok(ma.value() & s.value());
}

// Logs a failed accept of one server; true when that server is closed.
bool logAcceptFailure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const orvane::TransportUseClosedError& x) {
    SVP_DEBUG("Server was closed", topics = kTopic, ("description", x.message()));
    return true;
  } catch (const orvane::TransportTooManyError& x) {
    SVP_DEBUG("Too many files opened", topics = kTopic, ("description", x.message()));
  } catch (const orvane::TransportAbortedError& x) {
    SVP_DEBUG("Connection aborted", topics = kTopic, ("description", x.message()));
  } catch (const orvane::TransportOsError& x) {
    SVP_DEBUG("OS Error", topics = kTopic, ("description", x.message()));
  } catch (const results::CatchableError& x) {
    SVP_INFO("Unexpected error accepting websocket stream", topics = kTopic, ("description", x.message()));
  }
  return false;
}

void logWorkerFailure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const vesmar::WebSocketError& x) {
    SVP_DEBUG("Websocket Error", topics = kTopic, ("description", x.message()));
  } catch (const vesmar::HttpError& x) {
    SVP_DEBUG("Http Error", topics = kTopic, ("description", x.message()));
  } catch (const orvane::AsyncStreamError& x) {
    SVP_DEBUG("AsyncStream Error", topics = kTopic, ("description", x.message()));
  } catch (const orvane::AsyncTimeoutError& x) {
    SVP_DEBUG("Timed out", topics = kTopic, ("description", x.message()));
  } catch (const results::CatchableError& x) {
    SVP_DEBUG("Unexpected error accepting websocket connection", topics = kTopic, ("description", x.message()));
  }
}

// Until the session's reader has finished, whoever closed it.
Future<void> cleanupConnection(WsTransportRef t, WsStreamRef conn, Direction dir) {
  co_await orvane::raises<>();
  co_await orvane::noCancel(orvane::join(conn->session->stream.reader));
  std::erase(t->connections[static_cast<size_t>(dir)], conn);
  SVP_TRACE("Cleaned up client", topics = kTopic);
}

Future<ConnectionRef> handshake(WsTransportRef t, AsyncStream stream, HttpServerRef server) {
  vesmar::HttpRequest req = co_await vesmar::readHttpRequest(stream, server->headersTimeout);
  WSSessionRef session = co_await vesmar::handleRequest(t->wsserver, std::move(req));
  ConnectionRef conn = co_await t->connHandler(session, server->secure, Direction::In);
  co_return conn;
}

}  // namespace

// --- WsStream

WsStreamRef WsStream::init(WSSessionRef session, Direction dir, orvane::Duration timeout, MultiAddress observedAddr,
                           MultiAddress localAddr) {
  WsStreamRef s(new WsStream());
  s->session = std::move(session);
  s->dir = dir;
  s->timeout = timeout;
  s->observedAddr = std::move(observedAddr);
  s->localAddr = std::move(localAddr);
  s->initStream();
  return s;
}

void WsStream::initStream() {
  if (objName.empty()) objName = kClassName;
  connectionInitStream();
}

Future<int> WsStream::readOnce(uint8_t* pbytes, int nbytes) {
  return [](WsStreamRef s, uint8_t* pbytes, int nbytes) -> Future<int> {
    int res = 0;
    std::exception_ptr error;
    try {
      res = co_await vesmar::recv(s->session, pbytes, nbytes);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) std::rethrow_exception(toWsStreamError(error));
    if (res == 0 && s->session->readyState == vesmar::ReadyState::Closed) throw newLPStreamEOFError();
    s->activity = true;
    streamMetrics().networkBytes->inc(res, {"in"});
    co_return res;
  }(WsStreamRef(this), pbytes, nbytes);
}

Future<void> WsStream::write(std::vector<uint8_t> msg) {
  return [](WsStreamRef s, std::vector<uint8_t> msg) -> Future<void> {
    const size_t n = msg.size();
    std::exception_ptr error;
    try {
      co_await vesmar::send(s->session, std::move(msg), vesmar::Opcode::Binary);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) std::rethrow_exception(toWsStreamError(error));
    s->activity = true;
    streamMetrics().networkBytes->inc(static_cast<double>(n), {"out"});
  }(WsStreamRef(this), std::move(msg));
}

Future<void> WsStream::closeImpl() {
  return [](WsStreamRef s) -> Future<void> {
    co_await orvane::raises<>();
    co_await closeSessionQuietly(s->session);
    co_await orvane::noCancel(s->connectionCloseImpl());
  }(WsStreamRef(this));
}

// --- WsTransport

WsTransportRef WsTransport::create(UpgradeRef upgrader, WsTransportSettings settings) {
  SVP_ASSERT(settings.concurrentAccepts > 0, "concurrentAccepts must be positive");
  SVP_ASSERT(settings.rng != nullptr, "Rng is nil");
  WsTransportRef t(new WsTransport(std::move(upgrader)));
  t->tlsPrivateKey = std::move(settings.tlsPrivateKey);
  t->tlsCertificate = std::move(settings.tlsCertificate);
  t->autotls = std::move(settings.autotls);
  t->tlsFlags = settings.tlsFlags;
  t->flags = settings.flags;
  t->headersTimeout = settings.headersTimeout;
  t->concurrentAccepts = settings.concurrentAccepts;
  t->factories = std::move(settings.factories);
  t->rng = std::move(settings.rng);
  return t;
}

bool WsTransport::handles(const MultiAddress& address) const {
  return transportHandles(address) && protocols(address).isOk() && match(patterns::WebSockets, address);
}

Future<void> WsTransport::start(std::vector<MultiAddress> a) {
  return [](WsTransportRef t, std::vector<MultiAddress> addrs) -> Future<void> {
    SVP_TRACE("Starting WS transport", topics = kTopic);
    if (t->running) {
      SVP_WARN("WS transport already running", topics = kTopic);
      co_return;
    }
    auto addrsTa = toTransportAddress(*t, addrs);
    if (!addrsTa) throw TransportStartError(addrsTa.error());
    if ((!t->tlsPrivateKey || !t->tlsCertificate) && t->autotls) {
      if (!co_await orvane::withTimeout(t->autotls->running->wait(), DefaultAutotlsWaitTimeout)) {
        SVP_ERROR("Unable to upgrade, autotls not running", topics = kTopic);
        co_await t->stop();
        co_return;
      }
      SVP_TRACE("Waiting for autotls certificate", topics = kTopic);
      std::exception_ptr failure;
      try {
        AutotlsCertRef cert = co_await t->autotls->getCertWhenReady();
        t->tlsCertificate = cert->cert;
        t->tlsPrivateKey = cert->privkey;
      } catch (const AutoTLSError& e) {
        failure = std::make_exception_ptr(LPError(e.message(), std::current_exception()));
      } catch (const orvane::TLSStreamProtocolError& e) {
        failure = std::make_exception_ptr(LPError(e.message(), std::current_exception()));
      }
      if (failure) std::rethrow_exception(failure);
    }
    t->wsserver = orvane::makeRef<vesmar::WSServer>();
    t->wsserver->protocols = {""};
    t->wsserver->factories = t->factories;
    t->wsserver->rng = vesmar::bearSslRng(t->rng->drbg);
    t->wsserver->frameSize = kFrameSize;
    std::vector<MultiAddress> resolved = addrs;
    for (size_t i = 0; i < addrs.size(); ++i) {
      const MultiAddress& ma = addrs[i];
      bool secure = match(patterns::WSS, ma);
      if (secure && (!t->tlsPrivateKey || !t->tlsCertificate)) {
        SVP_WARN("Trying to listen on a WSS address without setting certificate or autotls!", topics = kTopic);
        secure = false;
      }
      HttpServerRef server;
      try {
        if (secure) {
          vesmar::HttpServer::TlsSettings tls{
              t->tlsPrivateKey, t->tlsCertificate, {}, orvane::TLSVersion::TLS12, orvane::TLSVersion::TLS12};
          server = vesmar::HttpServer::create(addrsTa.value()[i], std::move(tls), {}, t->flags, t->headersTimeout);
        } else {
          server = vesmar::HttpServer::create(addrsTa.value()[i], {}, {}, t->headersTimeout);
        }
      } catch (const results::CatchableError& e) {
        throw WsTransportError("error in WsTransport start: " + e.message(), std::current_exception());
      }
      t->httpservers.push_back(server);
      const char* suffix = !secure ? "/ws" : contains(ma, mc::tls).get(false) ? "/tls/ws" : "/wss";
      auto bound = wsAddress(server->localAddress(), suffix);
      if (!bound) results::raiseDefect("Defect", "a bound TCP socket has an address: " + bound.error());
      resolved[i] = bound.value();
    }
    t->acceptSem = orvane::newAsyncSemaphore(t->concurrentAccepts);
    t->acceptResults = orvane::newAsyncQueue<ConnectionRef>(t->concurrentAccepts);
    t->handshakeFuts.clear();
    co_await t->transportStart(std::move(resolved));
    t->acceptLoop = wsAcceptDispatcher(t);
    SVP_TRACE("Listening on", topics = kTopic, ("addresses", toString(t->addrs)));
  }(WsTransportRef(this), std::move(a));
}

Future<ConnectionRef> WsTransport::accept() {
  return [](WsTransportRef t) -> Future<ConnectionRef> {
    co_await orvane::raises<TransportClosedError, orvane::CancelledError>();
    SVP_TRACE("WsTransport accept", topics = kTopic);
    // A start that waits for its certificate is given three waits.
    for (int retries = 0; !t->running && retries <= 2; ++retries)
      co_await orvane::sleepAsync(DefaultAutotlsWaitTimeout);
    if (!t->running || !t->acceptResults) throw newTransportClosedError();
    ConnectionRef conn = co_await t->acceptResults->popFirst();
    if (!conn) throw newTransportClosedError();
    co_return conn;
  }(WsTransportRef(this));
}

Future<ConnectionRef> WsTransport::dial(std::string hostname, MultiAddress address, std::optional<PeerId>, Direction) {
  return [](WsTransportRef t, std::string hostname, MultiAddress address) -> Future<ConnectionRef> {
    co_await orvane::raises<TransportDialError, orvane::CancelledError>();
    SVP_TRACE("Dialing remote peer", topics = kTopic, ("address", toString(address)));
    WSSessionRef session;
    std::exception_ptr failure;
    bool cancelled = false;
    try {
      const bool secure = match(patterns::WSS, address);
      auto ta = initTAddress(address);
      if (!ta) throw TransportDialError(ta.error());
      SVP_DEBUG("creating websocket", topics = kTopic, ("address", orvane::toString(ta.value())), ("secure", secure),
                ("hostName", hostname));
      vesmar::ConnectSettings cs;
      cs.flags = t->tlsFlags;
      cs.version = 13;
      cs.frameSize = kFrameSize;
      session = co_await vesmar::connect(ta.value(), "", hostname, secure, std::move(cs), t->rng->drbg);
      ConnectionRef conn = co_await t->connHandler(session, secure, Direction::Out);
      co_return conn;
    } catch (const orvane::CancelledError&) {
      cancelled = true;
      failure = std::current_exception();
    } catch (const results::CatchableError&) {
      failure = std::current_exception();
    }
    if (session) co_await closeSessionQuietly(session);
    if (cancelled) std::rethrow_exception(failure);
    throw TransportDialError("error in WsTransport dial: " + messageOf(failure), failure);
  }(WsTransportRef(this), std::move(hostname), std::move(address));
}

Future<ConnectionRef> WsTransport::connHandler(WSSessionRef session, bool secure, Direction dir) {
  return [](WsTransportRef t, WSSessionRef session, bool secure, Direction dir) -> Future<ConnectionRef> {
    const char* suffix = secure ? "/wss" : "/ws";
    std::exception_ptr failure;
    MultiAddress observed, local;
    try {
      const orvane::StreamTransportRef& socket = session->stream.reader->tsource;
      auto o = wsAddress(orvane::remoteAddress(socket), suffix);
      auto l = wsAddress(orvane::localAddress(socket), suffix);
      if (!o) throw MaError(o.error());
      if (!l) throw MaError(l.error());
      observed = o.value();
      local = l.value();
    } catch (const results::CatchableError& e) {
      SVP_TRACE("Failed to create observedAddr or listenAddr", topics = kTopic, ("description", e.message()));
      failure = std::current_exception();
    }
    if (failure) {
      if (!orvane::closed(*session->stream.reader)) co_await closeSessionQuietly(session);
      std::rethrow_exception(failure);
    }
    WsStreamRef conn = WsStream::init(session, dir, orvane::minutes(10), observed, local);
    t->connections[static_cast<size_t>(dir)].push_back(conn);
    trackFut(t->connectionCleanupFuts, cleanupConnection(t, conn, dir));
    co_return ConnectionRef(conn.get());
  }(WsTransportRef(this), std::move(session), secure, dir);
}

void WsTransport::releaseAcceptSlot() {
  try {
    acceptSem->release();
  } catch (const orvane::AsyncSemaphoreError& e) {
    SVP_TRACE("Error releasing WS accept semaphore", topics = kTopic, ("description", e.message()));
  }
}

void WsTransport::notifyAcceptClosed() {
  if (!acceptResults) return;
  try {
    acceptResults->addLastNoWait(ConnectionRef());
  } catch (const orvane::AsyncQueueFullError&) {
    SVP_TRACE("Queue is full", topics = kTopic);
  }
}

Future<void> closeHttpStream(AsyncStream stream) {
  // closeWait is shielded and never fails.
  return orvane::noCancel(vesmar::closeWait(std::move(stream)));
}

Future<void> wsHandshakeWorker(WsTransportRef t, AsyncStream stream, HttpServerRef server) {
  co_await orvane::raises<>();
  ConnectionRef conn;
  bool handedOff = false;
  std::exception_ptr failure, cancelled;
  try {
    conn = co_await orvane::wait(handshake(t, stream, server), t->headersTimeout);
    co_await t->acceptResults->addLast(conn);
    handedOff = true;
  } catch (const orvane::CancelledError&) {
    cancelled = std::current_exception();
  } catch (const results::CatchableError&) {
    failure = std::current_exception();
  }
  if (failure) logWorkerFailure(failure);
  if (!handedOff) {
    // A connection made but never queued is closed with its session.
    if (conn) co_await orvane::noCancel(conn->close());
    co_await closeHttpStream(stream);
  }
  t->releaseAcceptSlot();
  if (cancelled) std::rethrow_exception(cancelled);
}

Future<void> wsAcceptDispatcher(WsTransportRef t) {
  co_await orvane::raises<>();
  std::vector<HttpServerRef> acceptServers = t->httpservers;
  std::vector<Future<AsyncStream>> acceptFuts;
  for (const auto& s : acceptServers) acceptFuts.push_back(vesmar::acceptStream(s));
  if (acceptFuts.empty()) {
    t->notifyAcceptClosed();
    co_return;
  }
  bool notifyOnClose = false;
  while (t->running) {
    std::erase_if(t->handshakeFuts, [](const Future<void>& f) { return f.finished(); });
    bool acquired = false;
    bool leave = false;
    std::exception_ptr unexpected;
    try {
      co_await t->acceptSem->acquire();
      acquired = true;
      Future<AsyncStream> finished = co_await orvane::one(acceptFuts);
      const size_t index =
          static_cast<size_t>(std::find(acceptFuts.begin(), acceptFuts.end(), finished) - acceptFuts.begin());
      SVP_ASSERT(index < acceptFuts.size(), "accept futures should not be empty");
      HttpServerRef server = acceptServers[index];
      if (finished.completed()) {
        acceptFuts[index] = vesmar::acceptStream(server);
        t->handshakeFuts.push_back(wsHandshakeWorker(t, finished.value(), server));
        acquired = false;  // the worker gives it back
        continue;
      }
      // A failed accept; a cancelled one counts as failed too, so the loop
      // never spins on an entry that stays cancelled.
      const bool serverClosed = logAcceptFailure(
          finished.failed()
              ? finished.error()
              : std::make_exception_ptr(orvane::CancelledError("accept cancelled: Future operation cancelled!")));
      t->releaseAcceptSlot();
      acquired = false;
      if (serverClosed) {
        acceptFuts.erase(acceptFuts.begin() + static_cast<ptrdiff_t>(index));
        acceptServers.erase(acceptServers.begin() + static_cast<ptrdiff_t>(index));
        if (acceptFuts.empty()) {
          t->running = false;
          notifyOnClose = true;
          leave = true;
        }
      } else if (t->running) {
        co_await orvane::sleepAsync(WsTransport::DefaultAcceptFailureBackoff);
        if (t->running) acceptFuts[index] = vesmar::acceptStream(server);
      }
    } catch (const orvane::CancelledError&) {
      leave = true;
    } catch (const results::CatchableError&) {
      unexpected = std::current_exception();
    }
    if (acquired) t->releaseAcceptSlot();
    if (unexpected) {
      if (!t->running) break;
      SVP_INFO("Unexpected error in websocket accept dispatcher", topics = kTopic,
               ("description", messageOf(unexpected)));
    }
    if (leave) break;
  }
  for (auto& f : acceptFuts) {
    if (!f.finished()) co_await orvane::noCancel(orvane::cancelAndWait(f));
    if (f.completed()) co_await closeHttpStream(f.value());
  }
  if (notifyOnClose) {
    std::vector<orvane::AnyFuture> toWait;
    for (const auto& h : t->handshakeFuts)
      if (!h.finished()) toWait.emplace_back(h);
    if (!toWait.empty()) co_await orvane::noCancel(orvane::cancelAndWait(toWait));
    t->notifyAcceptClosed();
  }
}

Future<void> WsTransport::stop() {
  return [](WsTransportRef t) -> Future<void> {
    co_await orvane::raises<>();
    t->running = false;
    SVP_TRACE("Stopping WS transport", topics = kTopic);
    try {
      co_await orvane::noCancel(t->transportStop());
      std::vector<orvane::AnyFuture> toWait;
      if (t->acceptLoop) toWait.emplace_back(orvane::cancelAndWait(t->acceptLoop));
      for (const auto& h : t->handshakeFuts) toWait.emplace_back(orvane::cancelAndWait(h));
      for (const auto& s : t->httpservers) {
        s->stop();
        toWait.emplace_back(s->closeWait());
      }
      co_await orvane::noCancel(orvane::allFutures(toWait));
      std::vector<orvane::AnyFuture> closes;
      for (const auto& list : t->connections)
        for (const auto& c : list) closes.emplace_back(c->close());
      co_await orvane::noCancel(orvane::allFutures(closes));
      std::erase_if(t->connectionCleanupFuts, [](const Future<void>& f) { return f.finished(); });
      co_await orvane::noCancel(orvane::allFutures(
          std::vector<orvane::AnyFuture>(t->connectionCleanupFuts.begin(), t->connectionCleanupFuts.end())));
      t->httpservers.clear();
      t->handshakeFuts.clear();
      t->connectionCleanupFuts.clear();
      t->acceptLoop = Future<void>();
      SVP_TRACE("Transport stopped", topics = kTopic);
    } catch (const results::CatchableError& e) {
      SVP_TRACE("Error shutting down ws transport", topics = kTopic, ("description", e.message()));
    }
    t->notifyAcceptClosed();
  }(WsTransportRef(this));
}

}  // namespace zeze2r
