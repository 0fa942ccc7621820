// Client sessions, the connection pool, connections, requests and responses.
#include "orvane/http/httpclient.hpp"

#include "orvane/combinators.hpp"
#include "orvane/loop.hpp"
#include "orvane/streams/boundstream.hpp"
#include "orvane/streams/chunkstream.hpp"
#include "orvane/streams/inflatestream.hpp"
#include "orvane/timer.hpp"
#include "results/memory.hpp"
#include "results/try.hpp"
#include "utils/asciitext.hpp"
#include "utils/default_init.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace orvane {

namespace {

const std::string kConnectionTracker = "httpclient.connection";
const std::string kRequestTracker = "httpclient.request";
const std::string kResponseTracker = "httpclient.response";
// The whole response head has to fit in this many bytes. The buffer is allocated with the request,
// and a head that outgrows it ends the read with a limit error, which getResponse keeps apart from
// a connection the peer closed.
constexpr size_t kHeadersBufferSize = 8192;
constexpr std::string_view kHeadersMark = "\r\n\r\n";

using CS = HttpClientConnectionState;
using RS = HttpReqRespState;

Future<void> doneFuture() {
  auto f = newFuture<void>();
  complete(f);
  return f;
}

bool closedOrClosing(CS s) { return s == CS::Closed || s == CS::Closing; }
bool closedOrClosing(RS s) { return s == RS::Closed || s == RS::Closing; }

[[noreturn]] void assertionFailed(std::string message) { results::raiseAssertionDefect(message); }

}  // namespace

// The state's numeric value is the index, so the names must stand in the order of the enumerators;
// a state inserted in the enum needs its name at the same place here.
const char* enumName(HttpClientConnectionState s) noexcept {
  constexpr const char* names[] = {"Closed",
                                   "Closing",
                                   "Connecting",
                                   "Ready",
                                   "Acquired",
                                   "RequestHeadersSending",
                                   "RequestHeadersSent",
                                   "RequestBodySending",
                                   "RequestBodySent",
                                   "ResponseHeadersReceiving",
                                   "ResponseHeadersReceived",
                                   "ResponseBodyReceiving",
                                   "ResponseBodyReceived",
                                   "Error"};
  return names[static_cast<size_t>(s)];
}

const char* enumName(HttpReqRespState s) noexcept {
  constexpr const char* names[] = {"Closed", "Closing", "Ready", "Open", "Finished", "Error"};
  return names[static_cast<size_t>(s)];
}

// ---------------------------------------------------------------------------
// Addresses and connections

bool isLocalhostName(std::string_view hostname) {
  std::string name = toLowerAscii(std::string(hostname));
  // One trailing dot, the mark of a fully qualified name, is dropped first: "LOCALHOST." becomes
  // "localhost" and matches. "api.localhost" matches by its suffix, while "mylocalhost" does not,
  // because the suffix includes the dot.
  if (name.ends_with('.')) name.pop_back();
  return name == "localhost" || name.ends_with(".localhost");
}

results::Result<std::vector<TransportAddress>, HttpAddressErrorType> resolve(const HttpSessionRef& session,
                                                                             const HttpAddress& address) {
  // Addresses already stored in the HttpAddress are taken as they are, without a lookup and
  // without regard to the resolution flags.
  if (!address.addresses.empty()) return results::ok(address.addresses);
  const bool no4 = session->flags.has(HttpClientFlag::NoInet4Resolution);
  const bool no6 = session->flags.has(HttpClientFlag::NoInet6Resolution);
  // With lookups off for both families the hostname itself must be an IP address, so it is parsed
  // directly, and a real name ends in BadIpAddress.
  if (no4 && no6) {
    try {
      return results::ok(std::vector<TransportAddress>{initTAddress(address.hostname, address.port)});
    } catch (const TransportAddressError&) {
      return results::err(HttpAddressErrorType::BadIpAddress);
    }
  }
  Domain domain = no4 ? Domain::IPv6 : no6 ? Domain::IPv4 : Domain::Unspec;
  std::vector<TransportAddress> list;
  try {
    list = resolveTAddress(address.hostname, address.port, domain);
  } catch (const TransportAddressError&) {
    // A failed lookup is an error for ordinary names alone. For a localhost name the list stays
    // empty here and the loopback addresses below fill it.
    if (!isLocalhostName(address.hostname)) return results::err(HttpAddressErrorType::LookupFailed);
  }
  // A localhost name is this machine's loopback on both families, whatever
  // the hosts file names (it often has 127.0.0.1 alone), so that a server
  // listening on ::1 only is found; IPv6 first, as RFC 8305 prefers.
  if (isLocalhostName(address.hostname)) {
    std::vector<TransportAddress> loopback;
    if (!no6) loopback.push_back(initTAddress("::1", address.port));
    if (!no4) loopback.push_back(initTAddress("127.0.0.1", address.port));
    for (auto& ta : list)
      if (std::find(loopback.begin(), loopback.end(), ta) == loopback.end()) loopback.push_back(ta);
    list = std::move(loopback);
  }
  if (list.empty()) return results::err(HttpAddressErrorType::NoAddresses);
  return results::ok(std::move(list));
}

// Builds the connection object over streams that are already open; no handshake happens here. On
// an error the streams and the transport are left open and still belong to the caller, which is
// why handshake closes them itself in that case.
results::Result<HttpClientConnectionRef, std::string> newHttpClientConnection(const HttpSessionRef& session,
                                                                              const HttpAddress& address,
                                                                              const AsyncStream& stream,
                                                                              const StreamTransportRef& transp) {
  auto conn = makeRef<HttpClientConnection>();
  conn->transp = transp;
  if (address.scheme == HttpClientScheme::Secure) {
    EnumSet<TLSFlags> tlsFlags;
    if (session->flags.has(HttpClientFlag::NoVerifyHost)) tlsFlags.incl(TLSFlags::NoVerifyHost);
    if (session->flags.has(HttpClientFlag::NoVerifyServerName)) tlsFlags.incl(TLSFlags::NoVerifyServerName);
    try {
      conn->tls = newTLSClientAsyncStream(stream.reader, stream.writer, address.hostname,
                                          static_cast<int>(session->connectionBufferSize), TLSVersion::TLS12,
                                          TLSVersion::TLS12, tlsFlags);
    } catch (const TLSStreamError& e) {
      return results::err(e.message());
    }
    conn->kind = HttpClientScheme::Secure;
    // A secure connection has two pairs of streams: requests and responses go through the TLS
    // pair, and the raw pair beneath is kept so that closeWait can close it and hasStrayBytes can
    // look into its buffer.
    conn->treader = stream.reader;
    conn->twriter = stream.writer;
    conn->reader = conn->tls->reader;
    conn->writer = conn->tls->writer;
  } else {
    conn->kind = HttpClientScheme::NonSecure;
    conn->reader = stream.reader;
    conn->writer = stream.writer;
  }
  // Numbering and counting come after the last step that can fail, so a refused TLS setup uses up
  // no id and leaves the tracker unchanged. The counter is lowered once, at the end of closeWait.
  conn->id = ++session->counter;
  conn->state = CS::Connecting;
  conn->remoteHostname = address.id;
  trackCounter(kConnectionTracker);
  return results::ok(conn);
}

Future<void> closeWait(HttpClientConnectionRef connection) {
  // A second call returns at once, also while the first is still closing. The state is set to
  // Closing before anything is awaited, so two overlapping calls cannot both close the streams or
  // lower the counter twice.
  if (closedOrClosing(connection->state)) co_return;
  connection->state = CS::Closing;
  std::vector<AnyFuture> pending;
  auto addReader = [&](const AsyncStreamReaderRef& r) {
    if (r && !closed(*r)) pending.emplace_back(closeWait(r));
  };
  auto addWriter = [&](const AsyncStreamWriterRef& w) {
    if (w && !closed(*w)) pending.emplace_back(closeWait(w));
  };
  addReader(connection->reader);
  addWriter(connection->writer);
  // On a plain connection `reader` and `writer` are the raw streams themselves, and `treader` and
  // `twriter` stay unset; just a TLS connection has a second pair to close.
  if (connection->kind == HttpClientScheme::Secure) {
    addReader(connection->treader);
    addWriter(connection->twriter);
  }
  if (connection->transp) pending.emplace_back(closeWait(connection->transp));
  // The closings run side by side and cancelling the caller does not interrupt them, so the state
  // reaches Closed and the counter falls even when the request was given up.
  co_await noCancel(allFutures(pending));
  connection->state = CS::Closed;
  untrackCounter(kConnectionTracker);
}

Future<HttpClientConnectionRef> handshake(HttpSessionRef session, HttpAddress address, AsyncStream stream,
                                          StreamTransportRef transp) {
  auto made = newHttpClientConnection(session, address, stream, transp);
  if (made.isErr()) {
    // No connection object came to own the streams, so they are closed here before the error is
    // raised; otherwise nobody would close the socket.
    std::vector<AnyFuture> pending{closeWait(stream.reader), closeWait(stream.writer)};
    if (transp) pending.emplace_back(closeWait(transp));
    co_await noCancel(allFutures(pending));
    raiseHttpConnectionError(made.error());
  }
  HttpClientConnectionRef conn = made.value();
  if (conn->kind == HttpClientScheme::Secure) {
    // C++ does not allow co_await inside a catch handler. The error is therefore carried out of
    // the handlers, the connection is closed, and then the error is rethrown. The same shape
    // returns throughout the functions below.
    std::exception_ptr failure;
    try {
      co_await handshake(conn->tls);
    } catch (const AsyncStreamError& e) {
      // The stream's own error stays its parent: a caller tells by its
      // type what the handshake met (a server answering without TLS).
      failure = std::make_exception_ptr(HttpConnectionError(e.message(), std::current_exception()));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await noCancel(closeWait(conn));
      std::rethrow_exception(failure);
    }
  }
  // A plain connection arrives here without any exchange. Ready means that it may carry a request;
  // reuseOrConnect changes it to Acquired before it enters the pool, so no other request picks it
  // up in between.
  conn->state = CS::Ready;
  co_return conn;
}

namespace {

// RFC 8305's Connection Attempt Delay: the next address is tried once the
// attempts before it have had this long without a connection (or at once
// when they have all failed), the earlier left running.
const Duration kConnectionAttemptDelay = milliseconds(250);

// The connection to one socket address: TCP, then the handshake.
// Raises: HttpConnectionError (with what it met), CancelledError.
Future<HttpClientConnectionRef> connectTo(HttpSessionRef session, HttpAddress address, TransportAddress ta) {
  auto connecting = orvane::connect(ta, static_cast<int>(session->connectionBufferSize), TransportAddress{},
                                    session->socketFlags, session->dualstack);
  // An unset transport after the try block is the sign of failure. Cancellation is not caught here
  // and goes straight to the caller.
  StreamTransportRef transp;
  std::string failure;
  try {
    transp = co_await connecting;
  } catch (const TransportError& e) {
    failure = e.message();
  }
  if (!transp) raiseHttpConnectionError(failure);
  AsyncStream stream{newAsyncStreamReader(transp), newAsyncStreamWriter(transp)};
  auto shaking = handshake(session, address, stream, transp);
  HttpClientConnectionRef conn = co_await shaking;
  // Remembers which of the tried addresses answered. writeHead consults it when it decides whether
  // to ask for a compressed answer.
  conn->peer = ta;
  co_return conn;
}

// The message a failed attempt raised, and the error itself.
std::string attemptError(const Future<HttpClientConnectionRef>& attempt, std::exception_ptr& raised) {
  // Reading a failed future rethrows its error, which is how the error and its text are obtained.
  // connect calls this once every attempt has ended and none has won; for an attempt without an
  // error the text would be empty and `raised` left alone.
  try {
    (void)attempt.read();
  } catch (const results::CatchableError& e) {
    raised = std::current_exception();
    return e.message();
  }
  return {};
}

}  // namespace

Future<HttpClientConnectionRef> connect(HttpSessionRef session, HttpAddress address) {
  auto addresses = resolve(session, address);
  if (addresses.isErr()) raiseHttpConnectionError(toString(addresses.error()));
  // The addresses in their order, each begun a moment after the one before
  // (or as soon as those before have failed): one that drops its packets
  // holds the others back no longer than that. The first connection made
  // is used; the others are cancelled, or closed.
  const std::vector<TransportAddress> tried = addresses.value();
  std::vector<Future<HttpClientConnectionRef>> attempts;
  HttpClientConnectionRef won;
  std::exception_ptr cancelled;
  try {
    for (;;) {
      // One turn of the loop starts at most one attempt, and attempt i belongs to address i, which
      // the error text below relies on. Each wake-up without a winner begins the next address.
      // With three addresses, the first starts at 0 ms and, if it stays silent, the second at 250
      // ms; should the second fail at 300 ms, the third starts then, while the first is still
      // running.
      if (attempts.size() < tried.size()) attempts.push_back(connectTo(session, address, tried[attempts.size()]));
      std::vector<AnyFuture> waiting;
      for (const auto& a : attempts)
        if (!a.finished()) waiting.emplace_back(a);
      Future<void> delay;
      // The timer is wanted just while another address is left and something is running. If the
      // attempts so far have all failed, nothing is waited for and the next turn starts the next
      // address directly. Once the last address has begun, the wait is for the attempts alone.
      if (attempts.size() < tried.size() && !waiting.empty()) {
        delay = sleepAsync(kConnectionAttemptDelay);
        waiting.emplace_back(delay);
      }
      if (!waiting.empty()) {
        auto first = one(waiting);
        co_await first;
      }
      // An attempt ended before the timer did, so the timer is dropped; the next turn makes a
      // fresh one if it needs it.
      if (delay && !delay.finished()) cancelSoon(delay);
      bool pending = false;
      for (const auto& a : attempts) {
        // The attempts are looked at in address order, so when two have connected by the same
        // wake-up the earlier address wins. The scan goes on after a winner is found, and the
        // losing connection is closed further down.
        if (!a.finished()) pending = true;
        else if (a.completed() && !won) won = a.read();
      }
      if (won || (!pending && attempts.size() == tried.size())) break;
    }
  } catch (const CancelledError&) {
    // Cancellation is held back until the running attempts are stopped and the finished
    // connections closed; leaving at once would abandon open sockets.
    cancelled = std::current_exception();
  }
  std::vector<AnyFuture> running;
  for (const auto& a : attempts)
    if (!a.finished()) running.emplace_back(a);
  co_await noCancel(cancelAndWait(running));
  for (const auto& a : attempts) {
    // Closes each connection made besides the winner, including one that completed while it was
    // being cancelled. After a cancellation the winner goes too, since the caller will not receive
    // it.
    if (!a.completed() || (a.read() == won && !cancelled)) continue;
    co_await noCancel(closeWait(a.read()));
  }
  if (cancelled) std::rethrow_exception(cancelled);
  if (won) co_return won;
  // The failure names each address tried, with what it met, when the name
  // gave more than one.
  // Its parent is the attempt that met a server answering without TLS, or
  // with a certificate that is not trusted, if one did (that server will
  // not answer otherwise later), else the first failed.
  const auto answered = [](const std::exception_ptr& e) {
    return serverAnsweredWithoutTls(e) || certificateRefusal(e) != nullptr;
  };
  std::string errors;
  std::exception_ptr cause;
  for (size_t i = 0; i < attempts.size(); ++i) {
    std::exception_ptr raised;
    const std::string message = attemptError(attempts[i], raised);
    // The first failure becomes the parent and gives way once, to the first attempt whose server
    // answered. If address 1 times out and address 2 presents a refused certificate, the
    // certificate error is the parent; a later refused certificate no longer replaces it.
    if (!cause || (answered(raised) && !answered(cause))) cause = raised;
    if (message.empty()) continue;
    if (!errors.empty()) errors += "; ";
    if (tried.size() > 1) errors += toString(tried[i]) + ": ";
    errors += message;
  }
  if (errors.empty()) throw HttpConnectionError("Could not connect to remote host", cause);
  throw HttpConnectionError("Could not connect to remote host: " + errors, cause);
}

// ---------------------------------------------------------------------------
// Sessions and the pool

namespace {

// Bytes the connection received that no answer asked for: the rest of a
// body longer than announced, or an answer to nothing. Whatever comes next
// on such a connection would be taken for the next request's answer.
bool hasStrayBytes(const HttpClientConnection& c) {
  // Bytes may wait at three levels: in the transport's buffer, in the stream that requests read
  // from, and, with TLS, in the raw stream below it. An unset stream, such as `treader` on a plain
  // connection, is passed over.
  if (c.transp && c.transp->buffer.len() > 0) return true;
  for (const auto* r : {&c.reader, &c.treader})
    if (*r && (*r)->buffer && (*r)->buffer->backend.len() > 0) return true;
  return false;
}

// An idle connection's socket holds something no request asked for: bytes,
// its end, or an error (a reset). The transport reads only while someone
// waits, so what arrived after the last answer is still in the socket.
bool socketHasInput(const StreamTransport& t) {
  // Without a valid descriptor there is nothing to probe, and true makes the caller reject the
  // connection.
  if (t.fd == AsyncFD::Invalid) return true;
  uint8_t probe = 0;
  // MSG_PEEK leaves the byte in the socket and MSG_DONTWAIT returns at once, so the probe neither
  // changes the stream nor blocks the event loop.
  const ssize_t n = ::recv(toInt(t.fd), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  // One byte is data nobody asked for, and 0 is the peer's orderly end; both rule the connection
  // out. The quiet case comes back as -1 with EAGAIN or EWOULDBLOCK, and an interrupted probe is
  // counted as quiet too.
  if (n >= 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Whether an idle connection may carry another request at the moment `at`. Its age counts from the
// last `timestamp` and must be strictly below the idle timeout. The tests on memory come first and
// the one needing a system call last, so a busy or expired connection costs no call.
bool usable(const HttpSessionRef& session, const HttpClientConnectionRef& c, Moment at) {
  return c->state == CS::Ready && (at - c->timestamp) < session->idleTimeout && !hasStrayBytes(*c) &&
         !c->transp->state.has(TransportState::ReadEof) && !c->transp->state.has(TransportState::ReadError) &&
         !socketHasInput(*c->transp);
}

// Runs for as long as a reusing session lives, and every `idlePeriod` closes the idle connections
// that can no longer be used. closeSessionImpl ends it by cancelling it; a cancellation during the
// sleep finishes it normally instead of as an error.
Future<void> sessionWatcher(HttpSessionRef session) {
  for (;;) {
    bool cancelled = false;
    try {
      co_await sleepAsync(session->idlePeriod);
    } catch (const CancelledError&) {
      cancelled = true;
    }
    if (cancelled) co_return;
    Moment now = Moment::now();
    std::vector<HttpClientConnectionRef> idle;
    for (auto& [id, list] : session->connections) {
      std::vector<HttpClientConnectionRef> kept;
      for (auto& c : list) {
        if (!c) continue;
        // Just Ready connections are candidates. One in any other state belongs to a request or
        // response, or is being closed, and stays in the list however old it is.
        if (c->state == CS::Ready && !usable(session, c, now)) idle.push_back(c);
        else kept.push_back(c);
      }
      // The unusable connections leave the pool, and the count follows, before the first closing
      // is awaited. A request that runs during that wait therefore cannot pick one of them.
      list = std::move(kept);
    }
    if (idle.empty()) continue;
    session->connectionsCount -= static_cast<int64_t>(idle.size());
    std::vector<AnyFuture> pending;
    for (auto& c : idle) pending.emplace_back(closeWait(c));
    auto all = allFutures(pending);
    try {
      co_await all;
    } catch (const CancelledError&) {
      cancelled = true;
    }
    if (cancelled) {
      co_await noCancel(all);
      co_return;
    }
  }
}

Future<void> closeSessionImpl(HttpSessionRef session) {
  // The watcher is stopped first, because it rewrites the same lists that are walked below and
  // would close the same connections. It is unset for a session that does not reuse connections.
  if (session->watcherFut) co_await cancelAndWait(session->watcherFut);
  std::vector<AnyFuture> pending;
  for (auto& [id, list] : session->connections)
    for (auto& c : list)
      if (c) pending.emplace_back(closeWait(c));
  co_await noCancel(allFutures(pending));
}

}  // namespace

HttpSessionRef newHttpSession(HttpSessionSettings settings) {
  auto s = makeRef<HttpSession>();
  HttpClientFlags flags = settings.flags;
  // Reuse has to be asked for: without Http11Pipeline the session opens a connection for each
  // request. The one added flag also makes writeHead ask for a closing connection, makes
  // releaseConnection close instead of pool, and leaves the watcher unstarted.
  if (!flags.has(HttpClientFlag::Http11Pipeline)) flags.incl(HttpClientFlag::NewConnectionAlways);
  s->flags = flags;
  s->maxRedirections = settings.maxRedirections;
  s->connectTimeout = settings.connectTimeout;
  s->headersTimeout = settings.headersTimeout;
  s->connectionBufferSize = settings.connectionBufferSize;
  s->maxConnections = settings.maxConnections;
  s->idleTimeout = settings.idleTimeout;
  s->idlePeriod = settings.idlePeriod;
  s->socketFlags = settings.socketFlags;
  s->dualstack = settings.dualstack;
  if (settings.provider) {
    s->provider = std::move(settings.provider);
  } else {
    // The default source of connections. It gets the whole request, so it sees the flags as they
    // stand at that moment, including the DedicatedConnection that `send` adds for its second try.
    s->provider = [](HttpClientRequestRef request) {
      return reuseOrConnect(request->session, request->address, request->flags);
    };
  }
  // The watcher holds a reference to the session, and the session holds the watcher's future. A
  // session that has one therefore stays alive until closeWait stops the watcher.
  if (!flags.has(HttpClientFlag::NewConnectionAlways)) s->watcherFut = sessionWatcher(s);
  return s;
}

Future<void> closeWait(HttpSessionRef session) { return closeSessionImpl(std::move(session)); }

// Hands out an idle connection to the same address, or opens a new one. Either way the result is
// Acquired and listed in the pool, so it is hidden from other requests but still found when the
// session closes.
Future<HttpClientConnectionRef> reuseOrConnect(HttpSessionRef session, HttpAddress address,
                                               EnumSet<HttpClientRequestFlag> flags) {
  const Moment start = Moment::now();
  if (!session->flags.has(HttpClientFlag::NewConnectionAlways) &&
      !flags.has(HttpClientRequestFlag::DedicatedConnection)) {
    auto it = session->connections.find(address.id);
    if (it != session->connections.end()) {
      auto copy = it->second;
      for (auto& c : copy) {
        if (c && usable(session, c, start)) {
          c->timestamp = start;
          // releaseConnection cleared the flags when the connection went idle, so KeepAlive has to
          // be set anew or this use would be its last.
          c->flags.incl(HttpClientConnectionFlag::KeepAlive);
          c->state = CS::Acquired;
          // Marks that the connection has already served an exchange. Failures on it may mean just
          // that the server had closed it in the meantime, and writeHead, sendOnce and getResponse
          // look at this mark before they allow a second try.
          c->reused = true;
          co_return c;
        }
      }
    }
  }
  HttpClientConnectionRef conn;
  bool timedOut = false;
  try {
    // One limit covers the whole of connect: the attempts on all addresses and their TLS
    // handshakes together, not each address by itself.
    auto opening = wait(connect(session, address), session->connectTimeout);
    conn = co_await opening;
  } catch (const AsyncTimeoutError&) {
    timedOut = true;
  }
  if (timedOut) raiseHttpConnectionError("Connection timed out");
  conn->state = CS::Acquired;
  // The new connection joins the pool while it is in use. removeConnection later takes it out and
  // lowers the count that rises here.
  session->connections[address.id].push_back(conn);
  ++session->connectionsCount;
  if (!flags.has(HttpClientRequestFlag::CloseConnection)) conn->flags.incl(HttpClientConnectionFlag::KeepAlive);
  conn->timestamp = start;
  const Moment end = Moment::now();
  // The time from the start of the search to the finished connection. The timestamp is then moved
  // to the end, so that idle time does not include the connecting.
  conn->duration = end - start;
  conn->timestamp = end;
  co_return conn;
}

Future<void> removeConnection(HttpSessionRef session, HttpClientConnectionRef connection, HttpAddress address) {
  auto it = session->connections.find(address.id);
  if (it != session->connections.end()) {
    auto& list = it->second;
    // Taken off the list before the closing is awaited, so no other request can find it meanwhile.
    // An address left without connections loses its entry, which keeps the map from growing with
    // every host visited.
    std::erase(list, connection);
    if (list.empty()) session->connections.erase(it);
  }
  // The count falls with each call, whether or not the list held the connection, so this has to
  // run once for a connection.
  --session->connectionsCount;
  co_await closeWait(connection);
}

// Decides between pooling and closing. The connection returns to the pool when the session reuses
// connections, KeepAlive survived the exchange, the answer was taken whole, and no extra bytes are
// buffered. Everything else, a connection in the Error state included, is removed and closed.
Future<void> releaseConnection(HttpSessionRef session, HttpClientConnectionRef connection, HttpAddress address) {
  const bool complete =
      connection->state == CS::ResponseBodyReceived ||
      (connection->state == CS::ResponseHeadersReceived && connection->flags.has(HttpClientConnectionFlag::NoBody));
  if (!session->flags.has(HttpClientFlag::NewConnectionAlways) &&
      connection->flags.has(HttpClientConnectionFlag::KeepAlive) && complete && !hasStrayBytes(*connection)) {
    connection->state = CS::Ready;
    // Clears what the last exchange left, such as NoBody and KeepAlive. A leftover NoBody would
    // make the next answer look complete before its body was read.
    connection->flags = {};
    return doneFuture();
  }
  return removeConnection(std::move(session), std::move(connection), std::move(address));
}

// ---------------------------------------------------------------------------
// Requests

HttpClientRequestRef newHttpClientRequest(HttpSessionRef session, HttpAddress ha, HttpClientRequestSettings settings) {
  auto r = makeRef<HttpClientRequest>();
  r->state = RS::Ready;
  r->session = std::move(session);
  r->meth = settings.meth;
  r->version = settings.version;
  r->flags = settings.flags;
  r->headers = HttpTable(settings.headers);
  r->address = std::move(ha);
  // A placeholder: writeHead replaces it with the framing that the finished headers call for.
  r->bodyFlag = HttpClientBodyFlag::Custom;
  // The body is copied into the request, so it outlives the caller's bytes and is still there when
  // `send` has to write it a second time.
  r->buffer.assign(settings.body.begin(), settings.body.end());
  r->headersBuffer.assign(kHeadersBufferSize, 0);
  r->written = std::move(settings.written);
  trackCounter(kRequestTracker);
  return r;
}

results::Result<HttpClientRequestRef, HttpAddressErrorType> newHttpClientRequest(HttpSessionRef session,
                                                                                 std::string_view url,
                                                                                 HttpClientRequestSettings settings) {
  auto address = getHttpAddress(url);
  if (address.isErr()) return results::err(address.error());
  return results::ok(newHttpClientRequest(std::move(session), std::move(address).value(), std::move(settings)));
}

void setError(const HttpClientRequestRef& request, std::exception_ptr error) {
  // The first error is kept: a request already failed, closing or closed is left as it is. The
  // connection gets the same treatment separately, and its Error state later makes
  // releaseConnection close it rather than pool it.
  if (!closedOrClosing(request->state) && request->state != RS::Error) {
    request->error = error;
    request->state = RS::Error;
  }
  const auto& c = request->connection;
  if (c && !closedOrClosing(c->state) && c->state != CS::Error) {
    c->state = CS::Error;
    c->error = error;
  }
}

Future<void> acquireConnection(HttpClientRequestRef request) {
  if (request->state != RS::Ready) assertionFailed(std::string("Request's state is ") + enumName(request->state));
  HttpClientConnectionRef conn;
  try {
    auto providing = request->session->provider(request);
    conn = co_await providing;
  } catch (const CancelledError&) {
    // The request has no connection yet, so this marks the request alone. The caller still
    // receives the CancelledError, while the stored error is the interruption.
    setError(request, std::make_exception_ptr(newHttpInterruptError()));
    throw;
  } catch (const HttpError&) {
    setError(request, std::current_exception());
    throw;
  }
  // The Request and Response flags say who still uses the connection. getResponse swaps the first
  // for the second, and whichever side releases last hands the connection back.
  conn->flags.incl(HttpClientConnectionFlag::Request);
  request->connection = conn;
  request->timestamp = Moment::now();
  conn->timestamp = request->timestamp;
}

Future<void> releaseConnection(HttpClientRequestRef request) {
  HttpClientConnectionRef conn = request->connection;
  HttpSessionRef session = request->session;
  if (!conn) co_return;
  // The references are dropped before anything is awaited, so a second release finds no connection
  // and does nothing. Clearing the session also means that redirect no longer works on this
  // request.
  request->connection = nullptr;
  request->session = nullptr;
  conn->flags.excl(HttpClientConnectionFlag::Request);
  // The response still uses the connection, so it is left open, and the response's own release
  // will return it.
  if (conn->flags.has(HttpClientConnectionFlag::Response)) co_return;
  co_await releaseConnection(session, conn, request->address);
}

namespace {

// A request body of known length up to this size may leave with its head.
constexpr size_t kBodyWithHeadLimit = 64 * 1024;

}  // namespace

// Tells whether a request that the server may already have acted on can be sent again. The listed
// methods are idempotent by the HTTP standard: doing them twice leaves the server as doing them
// once does. For anything else, POST among them, the caller must have said so with the Idempotent
// flag.
bool mayRepeat(const HttpClientRequest& request) noexcept {
  switch (request.meth) {
    case HttpMethod::MethodGet:
    case HttpMethod::MethodHead:
    case HttpMethod::MethodPut:
    case HttpMethod::MethodDelete:
    case HttpMethod::MethodOptions:
    case HttpMethod::MethodTrace: return true;
    default: return request.flags.has(HttpClientRequestFlag::Idempotent);
  }
}

namespace {

// Writes the request head; with `bodyWithHead`, a stored body whose
// Content-Length announces exactly its size is written with it, in one
// write, and the result says so.
Future<bool> writeHead(HttpClientRequestRef request, bool bodyWithHead) {
  HttpClientConnectionRef conn = request->connection;
  const bool closeConnection = request->session->flags.has(HttpClientFlag::NewConnectionAlways) ||
                               request->flags.has(HttpClientRequestFlag::CloseConnection);
  // An accept-encoding that the caller has set is kept. This has to come before buildRequestHead,
  // which turns the headers into the text that is sent.
  if (asksCompressedAnswers(conn->peer)) request->headers.hasKeyOrPut("accept-encoding", "gzip");
  RequestHead head = buildRequestHead(request->meth, request->version, request->address, request->headers,
                                      request->buffer.size(), closeConnection, conn->remoteHostname);
  request->bodyFlag = head.bodyFlag;
  // The body may share the head's write just when its length is announced, it is not empty and it
  // is no larger than 64 KiB: 65536 bytes still go along, 65537 do not.
  bodyWithHead = bodyWithHead && head.bodyFlag == HttpClientBodyFlag::Sized && !request->buffer.empty() &&
                 request->buffer.size() <= kBodyWithHeadLimit;
  if (bodyWithHead) {
    auto length = vesmar::parseContentLength(request->headers.getString("content-length"));
    // A caller may have set a different Content-Length. Five stored bytes under "Content-Length:
    // 5" travel with the head; under "Content-Length: 8" the head goes alone, and the bounded
    // writer then holds the body to 8.
    bodyWithHead = length && length.value() == request->buffer.size();
  }
  if (bodyWithHead) head.text.append(reinterpret_cast<const char*>(request->buffer.data()), request->buffer.size());
  conn->state = CS::RequestHeadersSending;
  // Set before the write begins, because a write that fails may still have delivered some bytes.
  // True therefore means that the server may have seen something, not that it has the whole
  // request.
  if (request->written) *request->written = true;
  try {
    auto writing =
        write(conn->writer, reinterpret_cast<const uint8_t*>(head.text.data()), static_cast<int>(head.text.size()));
    co_await writing;
  } catch (const CancelledError&) {
    setError(request, std::make_exception_ptr(newHttpInterruptError()));
    throw;
  } catch (const AsyncStreamError& e) {
    auto error = newHttpWriteError(std::string("Could not send request headers: ") + e.message());
    // A head that could not be written on a reused connection allows one more try, whatever the
    // method. getResponse is stricter, since by then the server may have read the whole request.
    request->staleConnection = conn->reused;
    setError(request, std::make_exception_ptr(error));
    throw error;
  }
  conn->state = CS::RequestHeadersSent;
  co_return bodyWithHead;
}

// `open`; with `bodyWithHead` a small stored body may go with the head, and
// then no body writer is returned: the request is ready for `finish`.
Future<HttpBodyWriterRef> openRequest(HttpClientRequestRef request, bool bodyWithHead) {
  if (request->state != RS::Ready) assertionFailed(std::string("Request's state is ") + enumName(request->state));
  co_await acquireConnection(request);
  std::exception_ptr failure;
  bool bodySent = false;
  try {
    bodySent = co_await writeHead(request, bodyWithHead);
  } catch (...) {
    // The error is kept so that the duration and the connection's timestamp can be recorded before
    // it goes on to the caller. writeHead has by then marked the request for the failures it
    // knows.
    failure = std::current_exception();
  }
  HttpClientConnectionRef conn = request->connection;
  if (failure) {
    request->duration = Moment::now() - request->timestamp;
    conn->timestamp = Moment::now();
    std::rethrow_exception(failure);
  }
  if (bodySent) {
    // These are the states the ordinary path ends in as well, so `finish` accepts the request in
    // the same way. The empty writer tells sendOnce that no body is left to send.
    request->state = RS::Open;
    conn->state = CS::RequestBodySending;
    co_return HttpBodyWriterRef{};
  }
  AsyncStreamWriterRef layer;
  switch (request->bodyFlag) {
    case HttpClientBodyFlag::Chunked: layer = newChunkedStreamWriter(conn->writer); break;
    case HttpClientBodyFlag::Sized: {
      auto length = vesmar::parseContentLength(request->headers.getString("content-length"));
      if (!length) {
        // The caller's Content-Length cannot frame a body.
        auto error = HttpInvalidUsageError("Invalid Content-Length header value");
        setError(request, std::make_exception_ptr(error));
        throw error;
      }
      // The writer is bound to exactly the announced length, so the body cannot run over into what
      // the server would take for the next request.
      layer = newBoundedStreamWriter(conn->writer, length.value(), BoundCmp::Equal);
      break;
    }
    case HttpClientBodyFlag::NoBody: layer = newBoundedStreamWriter(conn->writer, 0, BoundCmp::Equal); break;
    case HttpClientBodyFlag::Custom: {
      // The body goes out unframed through a stream of its own. A body writer closes every layer
      // it holds, so putting the connection's writer in the list directly would close that along
      // with the body.
      auto child = makeRef<AsyncStreamWriter>();
      init(child, conn->writer);
      layer = child;
      break;
    }
  }
  request->writer = newHttpBodyWriter({layer});
  request->state = RS::Open;
  conn->state = CS::RequestBodySending;
  co_return request->writer;
}

}  // namespace

Future<void> sendHeaders(HttpClientRequestRef request) { co_await writeHead(request, false); }

Future<HttpBodyWriterRef> open(HttpClientRequestRef request) { return openRequest(std::move(request), false); }

namespace {

// One complete try: connection, head, body and the head of the answer. The stored body is left in
// place, because `send` may need to call this a second time.
Future<HttpClientResponseRef> sendOnce(HttpClientRequestRef request) {
  auto opening = openRequest(request, true);
  HttpBodyWriterRef writer = co_await opening;
  if (!writer) {
    auto finishing = finish(request);
    co_return co_await finishing;
  }
  std::exception_ptr failure;
  try {
    if (!request->buffer.empty()) {
      auto writing = writeAll(AsyncStreamWriterRef(writer), request->buffer.data(), request->buffer.size());
      co_await writing;
    }
    // A chunked body ends with its last chunk, so the server sees it whole.
    if (request->bodyFlag == HttpClientBodyFlag::Chunked) {
      // Finishing writes the closing chunk even when the stored body is empty. A sized body needs
      // no such mark, as its length was announced.
      auto ending = orvane::finish(AsyncStreamWriterRef(writer));
      co_await ending;
    }
  } catch (const CancelledError&) {
    setError(request, std::make_exception_ptr(newHttpInterruptError()));
    failure = std::current_exception();
  } catch (const AsyncStreamError& e) {
    auto error = newHttpWriteError(std::string("Could not send request body: ") + e.message());
    // As with the head, a body that could not be written on a reused connection lets `send` try
    // again. On a fresh connection the failure is final.
    request->staleConnection = request->connection && request->connection->reused;
    setError(request, std::make_exception_ptr(error));
    failure = std::make_exception_ptr(error);
  }
  // The body writer is closed on failure too, and before `finish`, which asserts that it is
  // closed.
  co_await noCancel(closeWait(writer));
  if (failure) std::rethrow_exception(failure);
  auto finishing = finish(request);
  HttpClientResponseRef response = co_await finishing;
  co_return response;
}

// Takes the failed connection from the request and closes it.
Future<void> dropStaleConnection(HttpClientRequestRef request) {
  HttpClientConnectionRef conn = request->connection;
  if (!conn) co_return;
  // The connection is removed directly instead of through releaseConnection, which would also
  // clear the request's session, and the second try needs that session.
  request->connection = nullptr;
  conn->flags.excl(HttpClientConnectionFlag::Request);
  co_await removeConnection(request->session, conn, request->address);
}

}  // namespace

Future<HttpClientResponseRef> send(HttpClientRequestRef request) {
  if (request->state != RS::Ready) assertionFailed(std::string("Request's state is ") + enumName(request->state));
  try {
    auto sending = sendOnce(request);
    HttpClientResponseRef response = co_await sending;
    // The stored body is given up once an answer has arrived. Until then it is kept for the second
    // try.
    request->buffer.clear();
    co_return response;
  } catch (const HttpTransportError&) {
    // Just failures marked stale go on to the second try. It starts below, outside the handler,
    // since co_await is not allowed inside one.
    if (!request->staleConnection) throw;
  }
  // A server may close a kept-alive connection right after its last answer;
  // a request that then could not be written, or one that may reach the
  // server twice, goes once more on a new one.
  co_await noCancel(dropStaleConnection(request));
  request->staleConnection = false;
  // The failed try left the request in the Error state. Its error is cleared and the state set
  // back to Ready, which openRequest and acquireConnection both assert.
  request->error = nullptr;
  request->state = RS::Ready;
  const auto flags = request->flags;
  // The pool may hold more connections that the server has closed, so the second try is made to
  // open a new one. As that one is not marked reused, a further failure is not stale and ends the
  // matter.
  request->flags.incl(HttpClientRequestFlag::DedicatedConnection);
  std::exception_ptr failure;
  HttpClientResponseRef response;
  try {
    auto sending = sendOnce(request);
    response = co_await sending;
  } catch (...) {
    failure = std::current_exception();
  }
  // Puts the caller's flags back on success and on failure, so the forced new connection is not
  // inherited by a request that redirect makes from this one.
  request->flags = flags;
  if (failure) std::rethrow_exception(failure);
  request->buffer.clear();
  co_return response;
}

Future<HttpClientResponseRef> finish(HttpClientRequestRef request) {
  HttpClientConnectionRef conn = request->connection;
  if (!conn) assertionFailed("Request missing connection instance");
  // A closed connection can come about while the program runs, for instance when the session
  // closes, so it is raised as an error. The checks after it are about calls made in the wrong
  // order and are assertions.
  if (closedOrClosing(conn->state)) {
    auto error = newHttpUseClosedError();
    setError(request, std::make_exception_ptr(error));
    throw error;
  }
  if (request->state != RS::Open) assertionFailed(std::string("Request's state is ") + enumName(request->state));
  if (conn->state != CS::RequestBodySending)
    assertionFailed(std::string("Connection's state is ") + enumName(conn->state));
  // With an open body writer the end of the body might not have gone out yet, and the server would
  // go on waiting for it. The writer is unset when the body went with the head.
  if (request->writer && !closed(*request->writer))
    assertionFailed("Body writer instance must be closed before finish(request) call");
  request->state = RS::Finished;
  conn->state = CS::RequestBodySent;
  // Covers the time from getting the connection to having sent the body; waiting for the answer is
  // counted in the response.
  request->duration = Moment::now() - request->timestamp;
  conn->timestamp = Moment::now();
  auto reading = getResponse(request);
  HttpClientResponseRef response = co_await reading;
  co_return response;
}

Future<void> closeWait(HttpClientRequestRef request) {
  if (closedOrClosing(request->state)) co_return;
  request->state = RS::Closing;
  std::vector<AnyFuture> pending;
  if (request->writer && !closed(*request->writer)) pending.emplace_back(closeWait(request->writer));
  request->writer = nullptr;
  // After an answer has arrived the connection belongs to the response, and this finds nothing to
  // release. Otherwise the exchange was broken off, the connection is in no reusable state, and it
  // is closed.
  pending.emplace_back(releaseConnection(request));
  co_await noCancel(allFutures(pending));
  request->session = nullptr;
  request->error = nullptr;
  request->headersBuffer = {};
  request->state = RS::Closed;
  untrackCounter(kRequestTracker);
}

results::Result<HttpClientRequestRef, RedirectError> redirect(const HttpClientRequestRef& request,
                                                              std::string_view uri) {
  // A request loses its session when it is closed or its connection released, so redirect has to
  // be called before closeWait.
  if (!request->session) return results::err(RedirectError{RedirectErrorKind::RequestClosed, {}});
  // With a limit of 2, the original request has count 0 and its successors 1 and 2; a redirect
  // from the one with count 2 would make 3 and is refused.
  if (request->redirectCount + 1 > request->session->maxRedirections)
    return results::err(RedirectError{RedirectErrorKind::TooMany, {}});
  auto target = redirectTarget(request->address, request->headers, uri);
  SVP_TRY(target);
  auto next = newHttpClientRequest(
      request->session, std::move(target.value().address),
      {.meth = request->meth, .version = request->version, .flags = request->flags, .body = request->buffer});
  // The headers that redirectTarget worked out for the new address replace the table. The old
  // request is left untouched, and both it and the new one have to be closed by the caller.
  next->headers = std::move(target.value().headers);
  next->redirectCount = request->redirectCount + 1;
  return results::ok(next);
}

// ---------------------------------------------------------------------------
// Responses

std::string_view errorText(ResponseHeadError e) noexcept {
  switch (e) {
    case ResponseHeadError::Malformed: return "Invalid headers received";
    case ResponseHeadError::TooManyContentType: return "Invalid headers received, too many `Content-Type`";
    case ResponseHeadError::TooManyContentLength: return "Invalid headers received, too many `Content-Length`";
    case ResponseHeadError::TooManyTransferEncoding: return "Invalid headers received, too many `Transfer-Encoding`";
    case ResponseHeadError::BadContentLength: return "Invalid headers received, invalid `Content-Length`";
    case ResponseHeadError::BadContentEncoding: return "Invalid `Content-Encoding` in headers";
    case ResponseHeadError::BadTransferEncoding: return "Invalid `Transfer-Encoding` in headers";
    case ResponseHeadError::BadContentType: return "Invalid headers received, invalid `Content-Type`";
  }
  return "";
}

// Builds the text for a refused head. For an unreadable coding it adds what the server sent, which
// means parsing the same bytes again, because checkHead returns just the kind of error. Those two
// kinds arise after a successful parse, so the second one succeeds as well.
std::string headRefusalText(ResponseHeadError e, std::span<const uint8_t> bytes) {
  std::string text(errorText(e));
  const char* field = e == ResponseHeadError::BadContentEncoding    ? "content-encoding"
                      : e == ResponseHeadError::BadTransferEncoding ? "transfer-encoding"
                                                                    : nullptr;
  if (field == nullptr) return text;
  // The coding the server named, so that its operator can tell which.
  auto head = vesmar::parseResponse(bytes);
  HttpTable headers;
  for (const auto& h : head.hdrs) headers.add(vesmar::toString(bytes, h.name), vesmar::toString(bytes, h.value));
  text += ": ";
  // The value comes from the server and can be nearly as long as the head, so it is shortened
  // before it enters the message.
  text += utils::elideMiddle(headers.getString(field), 32);
  return text;
}

// Turns the raw head into a response object or names the first thing wrong with it. No connection,
// state or counter is touched, so a refused head leaves nothing to undo; getResponse fills in the
// rest.
results::Result<HttpClientResponseRef, ResponseHeadError> checkHead(std::span<const uint8_t> bytes) {
  using enum ResponseHeadError;
  auto head = vesmar::parseResponse(bytes);
  auto fail = [](ResponseHeadError e) { return results::err(e); };
  if (head.failed()) return fail(Malformed);
  auto response = makeRef<HttpClientResponse>();
  for (const auto& h : head.hdrs)
    response->headers.add(vesmar::toString(bytes, h.name), vesmar::toString(bytes, h.value));
  auto& headers = response->headers;
  // Repeated fields are refused before any value is read. Two lengths or two lists of transfer
  // codings could disagree about where the body ends, and choosing one might leave the rest of the
  // stream misread.
  if (headers.count("content-type") > 1) return fail(TooManyContentType);
  if (headers.count("content-length") > 1) return fail(TooManyContentLength);
  if (headers.count("transfer-encoding") > 1) return fail(TooManyTransferEncoding);
  // A length that is not a plain decimal leaves the end of the body unknown.
  if (headers.contains("content-length")) {
    auto length = vesmar::parseContentLength(headers.getString("content-length"));
    if (!length) return fail(BadContentLength);
    response->contentLength = length.value();
  }
  auto ce = getContentEncodings(headers.getList("content-encoding"));
  if (ce.isErr()) return fail(BadContentEncoding);
  auto te = getTransferEncodings(headers.getList("transfer-encoding"));
  if (te.isErr()) return fail(BadTransferEncoding);
  if (headers.contains("content-type")) {
    auto ct = getContentType(headers.getList("content-type"));
    if (ct.isErr()) return fail(BadContentType);
    response->contentType = std::move(ct).value();
  }
  response->contentEncodings = std::move(ce).value();
  response->transferEncodings = std::move(te).value();
  // Codings are listed in the order they were applied, so the last is the outermost: "gzip,
  // chunked" gives Chunked as the transfer encoding. The full lists are kept because
  // contentDecoder needs them all.
  response->contentEncoding =
      response->contentEncodings.empty() ? ContentEncodingFlags::Identity : response->contentEncodings.back();
  response->transferEncoding =
      response->transferEncodings.empty() ? TransferEncodingFlags::Identity : response->transferEncodings.back();
  response->status = head.code;
  response->version = head.version;
  response->reason = vesmar::toString(bytes, head.rsn);
  return results::ok(response);
}

Future<HttpClientResponseRef> getResponse(HttpClientRequestRef request) {
  const Moment started = Moment::now();
  HttpClientConnectionRef conn = request->connection;
  conn->timestamp = started;
  int res = 0;
  std::exception_ptr failure;
  try {
    std::vector<uint8_t> mark(kHeadersMark.begin(), kHeadersMark.end());
    // One time limit covers the whole head, so a server that sends it a byte at a time cannot
    // extend the wait. Without the closing blank line the read ends when the buffer is full.
    auto reading = wait(readUntil(conn->reader, request->headersBuffer.data(),
                                  static_cast<int>(request->headersBuffer.size()), std::move(mark)),
                        request->session->headersTimeout);
    res = co_await reading;
  } catch (const CancelledError&) {
    setError(request, std::make_exception_ptr(newHttpInterruptError()));
    throw;
  } catch (const AsyncTimeoutError&) {
    failure = std::make_exception_ptr(newHttpReadError("Reading response headers timed out"));
  } catch (const AsyncStreamError& e) {
    // The peer ended or reset the connection instead of answering (a head
    // over the limit is an answer, not a closed connection). It may have
    // read the request whole first: only one that may reach it twice goes
    // again.
    request->staleConnection =
        conn->reused && dynamic_cast<const AsyncStreamLimitError*>(&e) == nullptr && mayRepeat(*request);
    // Just the error text is made here; setError below marks both the request and the connection,
    // so the connection will not be pooled.
    failure = std::make_exception_ptr(newHttpReadError(std::string("Could not read response headers: ") + e.message()));
  }
  if (failure) {
    setError(request, failure);
    std::rethrow_exception(failure);
  }
  // Only the `res` bytes just read are looked at; what follows them in the buffer is no part of
  // this head.
  std::span<const uint8_t> bytes(request->headersBuffer.data(), static_cast<size_t>(res));
  auto checked = checkHead(bytes);
  if (checked.isErr()) {
    auto error = HttpProtocolError(HttpCode::Http400, headRefusalText(checked.error(), bytes));
    setError(request, std::make_exception_ptr(error));
    throw error;
  }
  HttpClientResponseRef response = checked.value();
  const auto& headers = response->headers;

  bool keepAlive;
  // An HTTP/1.1 connection stays open unless the answer says "close", in any letter case. An
  // HTTP/1.0 answer ends it, even one with a keep-alive header, as its major version is below 2.
  if (response->version == vesmar::HttpVersion11)
    keepAlive = toLowerAscii(headers.getString("connection")).find("close") == std::string::npos;
  else keepAlive = response->version.major >= 2;

  // Both framings announced: the coding wins for this answer, but such an
  // answer may be an attempt to split the stream, so the connection ends here.
  if (!response->transferEncodings.empty() && headers.contains("content-length")) keepAlive = false;

  const int64_t status = response->status;
  const uint64_t announced = response->contentLength;
  // In these cases no body follows, whatever the headers say. An answer to HEAD announces the
  // length that GET would send, and waiting for those bytes would hang; after a successful CONNECT
  // the bytes belong to the tunnel.
  if (request->meth == HttpMethod::MethodHead || (status >= 100 && status <= 199) || status == 204 || status == 304 ||
      (request->meth == HttpMethod::MethodConnect && status >= 200 && status <= 299)) {
    response->bodyFlag = HttpClientBodyFlag::NoBody;
    // The announced length is kept for the caller to read, although the body reader will be bound
    // to zero bytes.
    response->contentLength = announced;
  } else if (response->transferEncodings.empty()) {
    if (headers.contains("content-length")) {
      response->bodyFlag = HttpClientBodyFlag::Sized;
      response->contentLength = announced;
    } else {
      // Neither a length nor a coding: the body lasts until the peer closes. bodyEndedExactly is
      // false for such a body, so the connection is not reused.
      response->bodyFlag = HttpClientBodyFlag::Custom;
      response->contentLength = 0;
    }
  } else if (response->transferEncodings.back() == TransferEncodingFlags::Chunked) {
    // Chunked frames the body just when it is the outermost coding. "gzip, chunked" comes here,
    // while "chunked, gzip" falls to the branch below and is read until the peer closes.
    response->bodyFlag = HttpClientBodyFlag::Chunked;
    response->contentLength = 0;
  } else {
    response->bodyFlag = HttpClientBodyFlag::Custom;
    response->contentLength = 0;
  }

  // From here the connection belongs to the response. With the request's reference gone, the
  // request can be closed straight away without disturbing the body still to be read.
  request->connection = nullptr;
  // KeepAlive is taken away here but not granted, so a connection opened for a request with
  // CloseConnection stays without it even if the server would keep it open.
  if (!keepAlive) conn->flags.excl(HttpClientConnectionFlag::KeepAlive);
  conn->flags.excl(HttpClientConnectionFlag::Request);
  conn->flags.incl(HttpClientConnectionFlag::Response);
  if (response->bodyFlag == HttpClientBodyFlag::NoBody) conn->flags.incl(HttpClientConnectionFlag::NoBody);
  else conn->flags.excl(HttpClientConnectionFlag::NoBody);
  conn->state = CS::ResponseHeadersReceived;

  response->state = RS::Open;
  response->requestMethod = request->meth;
  response->address = request->address;
  response->connection = conn;
  response->session = request->session;
  response->timestamp = started;
  conn->timestamp = started;
  trackCounter(kResponseTracker);
  co_return response;
}

void setError(const HttpClientResponseRef& response, std::exception_ptr error) {
  // Follows the same rule as for requests: the first error is kept, and a response or connection
  // that is failed, closing or closed is not changed.
  if (!closedOrClosing(response->state) && response->state != RS::Error) {
    response->error = error;
    response->state = RS::Error;
  }
  const auto& c = response->connection;
  if (c && !closedOrClosing(c->state) && c->state != CS::Error) {
    c->state = CS::Error;
    c->error = error;
  }
}

namespace {

// contentDecoder compares these names with "gzip" and "deflate" and passes them to the inflating
// reader, so their spelling matters beyond the error text.
const char* codingName(ContentEncodingFlags c) noexcept {
  switch (c) {
    case ContentEncodingFlags::Identity: return "identity";
    case ContentEncodingFlags::Br: return "br";
    case ContentEncodingFlags::Compress: return "compress";
    case ContentEncodingFlags::Deflate: return "deflate";
    case ContentEncodingFlags::Gzip: return "gzip";
  }
  return "?";
}

const char* codingName(TransferEncodingFlags c) noexcept {
  switch (c) {
    case TransferEncodingFlags::Identity: return "identity";
    case TransferEncodingFlags::Chunked: return "chunked";
    case TransferEncodingFlags::Compress: return "compress";
    case TransferEncodingFlags::Deflate: return "deflate";
    case TransferEncodingFlags::Gzip: return "gzip";
  }
  return "?";
}

Future<int> refuseBody(AsyncStreamReaderRef r, std::string message) {
  // The error is stored in the reader as well as raised, so the stream itself is marked as failed.
  r->state = AsyncStreamState::Error;
  r->error = std::make_exception_ptr(InflateStreamError(std::move(message)));
  std::rethrow_exception(r->error);
  // Not reached, but co_return is what makes this function a coroutine. The error therefore
  // arrives through the returned future, as that of any failed read does, and not from the call
  // itself.
  co_return 0;
}

// What undoes the body's codings over `framing`: none for a body sent as
// it is, the inflating layer for one coded gzip or deflate, and for any
// other a layer whose first read fails naming the codings. One coding at
// most is undone: a body coded twice could make each inflation feed the
// next without ever yielding a byte.
AsyncStreamReaderRef contentDecoder(const HttpClientResponse& response, const AsyncStreamReaderRef& framing,
                                    int bufferSize) {
  if (response.bodyFlag == HttpClientBodyFlag::NoBody) return nullptr;
  std::vector<std::string> codings;
  // Chunked is left out because the framing layer undoes it. The remaining transfer codings and
  // the content codings count together: "Transfer-Encoding: gzip, chunked" alone leaves one and is
  // inflated, and with "Content-Encoding: gzip" added there are two and the body is refused.
  for (auto t : response.transferEncodings)
    if (t != TransferEncodingFlags::Chunked) codings.emplace_back(codingName(t));
  for (auto c : response.contentEncodings) codings.emplace_back(codingName(c));
  if (codings.empty()) return nullptr;
  if (codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "deflate"))
    return newInflateStreamReader(framing, codings[0], bufferSize);
  std::string named;
  for (const auto& c : codings) named += (named.empty() ? "" : ", ") + c;
  // The refusal is put off to the first read, so the status and headers of such an answer can
  // still be used, and consumeBody can still discard its body, since it asks for no decoding.
  auto refusing = makeRef<AsyncStreamReader>();
  refusing->rsource = framing;
  refusing->tsource = framing->tsource;
  const std::string message = "a body coded " + named + ", which this client does not decode (gzip or deflate alone)";
  init(refusing,
       initSimpleVtbl([message](AsyncStreamReaderRef r, uint8_t*, int) { return refuseBody(r, message); }, bufferSize));
  return refusing;
}

// The body reader; with `decoded`, its codings undone. A reader already
// made is handed out again as it is.
HttpBodyReaderRef bodyReader(const HttpClientResponseRef& response, bool decoded) {
  const auto& conn = response->connection;
  if (!conn) assertionFailed("Response missing connection instance");
  if (closedOrClosing(conn->state)) {
    auto error = newHttpUseClosedError();
    setError(response, std::make_exception_ptr(error));
    throw error;
  }
  if (response->state != RS::Open) assertionFailed(std::string("Response's state is ") + enumName(response->state));
  // The second state is allowed because a repeated call finds the connection already receiving; it
  // gets the reader made by the first call, whatever `decoded` says this time.
  if (conn->state != CS::ResponseHeadersReceived && conn->state != CS::ResponseBodyReceiving)
    assertionFailed(std::string("Connection state is ") + enumName(conn->state));
  if (response->reader) return response->reader;
  // The session may be unset on a response, and then a 4096-byte buffer is used.
  const int bufferSize = static_cast<int>(response->session ? response->session->connectionBufferSize : 4096);
  AsyncStreamReaderRef layer;
  switch (response->bodyFlag) {
    case HttpClientBodyFlag::Chunked: layer = newChunkedStreamReader(conn->reader, bufferSize); break;
    case HttpClientBodyFlag::Sized:
      layer = newBoundedStreamReader(conn->reader, response->contentLength, BoundCmp::Equal, bufferSize);
      break;
    case HttpClientBodyFlag::NoBody:
      layer = newBoundedStreamReader(conn->reader, 0, BoundCmp::Equal, bufferSize);
      break;
    case HttpClientBodyFlag::Custom: {
      // As with the request's writer, a stream of its own stands before the connection's reader,
      // because closing the body reader closes every layer in its list.
      auto child = makeRef<AsyncStreamReader>();
      init(child, conn->reader);
      layer = child;
      break;
    }
  }
  auto decoder = decoded ? contentDecoder(*response, layer, bufferSize) : nullptr;
  // The decoder comes first, where reads enter, and the framing layer last. bodyEndedExactly takes
  // the last layer, so this order has to be kept.
  if (decoder) response->reader = newHttpBodyReader({decoder, layer});
  else response->reader = newHttpBodyReader({layer});
  conn->state = CS::ResponseBodyReceiving;
  return response->reader;
}

}  // namespace

HttpBodyReaderRef getBodyReader(const HttpClientResponseRef& response) { return bodyReader(response, true); }

namespace {

// Whether the body's layer took exactly the body from the connection: all
// of a sized body, or a chunked body up to its last chunk. A body read only
// in part, or one that lasts until the peer closes, leaves nothing to reuse.
bool bodyEndedExactly(const HttpClientResponse& response) {
  if (response.bodyFlag == HttpClientBodyFlag::NoBody) return true;
  if (!response.reader || response.reader->streams.empty()) return false;
  // The framing layer is the last: an inflating one may sit on it.
  const AsyncStreamReader* layer = response.reader->streams.back().get();
  switch (response.bodyFlag) {
    case HttpClientBodyFlag::Sized: {
      const auto* bounded = dynamic_cast<const BoundedStreamReader*>(layer);
      // With a Content-Length of 100 and 60 bytes read this is false, and the other 40 would be
      // taken for the start of the next answer. The offset is that of the framing layer, so it
      // counts bytes before inflating.
      return bounded && bounded->boundSize && bounded->offset == *bounded->boundSize;
    }
    case HttpClientBodyFlag::Chunked: {
      const auto* chunked = dynamic_cast<const ChunkedStreamReader*>(layer);
      // Having received all the data is not enough: the closing chunk must have been read too, or
      // its bytes would still be in the connection.
      return chunked && chunked->lastChunkRead;
    }
    case HttpClientBodyFlag::NoBody:
    case HttpClientBodyFlag::Custom: break;
  }
  return false;
}

}  // namespace

Future<void> finish(HttpClientResponseRef response) {
  // Returns quietly when the response is already finished, failed or closed, so a second call
  // changes nothing.
  if (response->state != RS::Open) co_return;
  const auto& conn = response->connection;
  if (!conn) assertionFailed("Response missing connection instance");
  if (closedOrClosing(conn->state)) {
    auto error = newHttpUseClosedError();
    setError(response, std::make_exception_ptr(error));
    throw error;
  }
  if (conn->state != CS::ResponseBodyReceiving)
    assertionFailed(std::string("Connection state is ") + enumName(conn->state));
  if (response->reader && !closed(*response->reader))
    assertionFailed("Body reader instance must be closed before finish(response) call");
  // Only a body read to its exact end leaves the connection where the next
  // answer begins.
  if (!bodyEndedExactly(*response)) conn->flags.excl(HttpClientConnectionFlag::KeepAlive);
  // This is the state in which releaseConnection takes an exchange with a body for complete. The
  // connection itself returns to the pool later, when the response is closed.
  conn->state = CS::ResponseBodyReceived;
  response->state = RS::Finished;
  response->duration = Moment::now() - response->timestamp;
  conn->timestamp = Moment::now();
}

namespace {

// Reads (or discards) the body, then closes the reader and finishes.
// With `decoded` false the body's bytes are taken as they came, codings
// and all.
template <class T, class Op>
Future<T> drainBody(HttpClientResponseRef response, const char* what, Op op, bool decoded = true) {
  HttpBodyReaderRef reader = bodyReader(response, decoded);
  std::exception_ptr failure;
  bool cancelled = false;
  T result{};
  try {
    auto reading = op(AsyncStreamReaderRef(reader));
    result = co_await take(reading);
  } catch (const CancelledError&) {
    cancelled = true;
    failure = std::current_exception();
  } catch (const AsyncStreamError& e) {
    // The stream's error stays as the parent: a body cut short is told by
    // its kind.
    failure = std::make_exception_ptr(HttpReadError(std::string(what) + e.message(), std::current_exception()));
  }
  // The reader is closed whether or not the reading worked, and before `finish`, which asserts it.
  co_await noCancel(closeWait(reader));
  if (failure) {
    response->reader = nullptr;
    // The caller of a cancelled read gets the CancelledError itself, while the response stores an
    // interruption. Either way the connection is marked failed and will be closed.
    setError(response, cancelled ? std::make_exception_ptr(newHttpInterruptError()) : failure);
    std::rethrow_exception(failure);
  }
  // finish looks at the closed reader's layer to tell whether the body ended
  // exactly; the reader is forgotten after that.
  std::exception_ptr finishFailure;
  try {
    co_await finish(response);
  } catch (...) {
    finishFailure = std::current_exception();
  }
  response->reader = nullptr;
  if (finishFailure) std::rethrow_exception(finishFailure);
  co_return result;
}

}  // namespace

namespace {

constexpr size_t kMaxReadPiece = size_t(1) << 30;  // a read's length is an int

// At most `cap` bytes of a body, and whether more followed them.
template <class Bytes>
struct CappedBodyOf {
  Bytes bytes;
  bool longer = false;
  bool noRoom = false;  // the budget gave no room to grow
};
using CappedBody = CappedBodyOf<std::vector<uint8_t>>;
// The decoders read the body in place: its buffer grows without zeroing
// what the next read overwrites.
using CappedUninitBody = CappedBodyOf<utils::UninitBytes>;

// Reads through readOnce in pieces, so memory grows with the bytes that
// arrive rather than with what the server announced, and never beyond
// `cap`; bytes read ahead with the head (the rest of a TLS record) come
// first. With `probe`, one byte past a full `cap` tells whether the body
// went on.
// The budget a growing body buffer takes its room from (none: unbounded),
// and how long it may wait for room.
struct BodyRoom {
  // Not owned. The lease has to outlive the read, which asks it for room each time the buffer
  // grows.
  BudgetLease* lease = nullptr;
  Moment deadline = kNever;
};

// Yields at most `cap` bytes, growing the buffer by doubling. With a cap of 200000 its sizes are
// 65536, 131072 and 200000. A body that stays within the first size asks nothing of the budget.
template <class Body = CappedBody>
Future<Body> readBody(AsyncStreamReaderRef r, uint64_t cap, bool probe, BodyRoom room = {}) {
  Body body;
  auto& out = body.bytes;
  out.resize(static_cast<size_t>(std::min<uint64_t>(cap, 65536)));
  size_t got = 0;
  while (got < cap) {
    const size_t piece = std::min(out.size() - got, kMaxReadPiece);
    auto reading = readOnce(r, out.data() + got, static_cast<int>(piece));
    int k = co_await reading;
    // Zero bytes means the end of the body. The piece asked for is not empty, since a full buffer
    // below the cap has grown before the next turn.
    if (k == 0) break;
    got += static_cast<size_t>(k);
    if (got == out.size() && out.size() < cap) {
      // Doubled in 64 bits and then cut to the cap, so the product does not wrap where size_t is
      // narrower.
      const size_t next = static_cast<size_t>(std::min<uint64_t>(uint64_t(out.size()) * 2, cap));
      if (room.lease) {
        // Both buffers live while the bytes move.
        auto covering = cover(room.lease, static_cast<int64_t>(out.size() + next), room.deadline);
        if (co_await covering != CoverOutcome::covered) {
          // Running out of budget is reported in the result and not thrown, so the caller can tell
          // it from a broken read.
          body.bytes = {};
          body.noRoom = true;
          co_return body;
        }
      }
      // The host may refuse the memory (an address-space limit): this
      // body's failure, as a broken read is.
      if (!results::allocated([&] { out.resize(next); }))
        throw AsyncStreamError("no memory for a body of " + std::to_string(next) + " bytes");
      if (room.lease) room.lease->keepOnly(static_cast<int64_t>(next));
    }
  }
  out.resize(got);
  if (probe && got == cap) {
    // With a cap of 100, a body of 100 bytes ends here and `longer` stays false; one of 101 gives
    // up its last byte and sets it. The probed byte is not part of the result.
    uint8_t next = 0;
    auto reading = readOnce(r, &next, 1);
    body.longer = co_await reading != 0;
  }
  co_return body;
}

Future<uint64_t> skipBody(AsyncStreamReaderRef r) {
  // The same buffer is overwritten with every read, so discarding a body of any size takes 4096
  // bytes.
  std::vector<uint8_t> scratch(4096);
  uint64_t skipped = 0;
  for (;;) {
    auto reading = readOnce(r, scratch.data(), static_cast<int>(scratch.size()));
    int k = co_await reading;
    if (k == 0) break;
    skipped += static_cast<uint64_t>(k);
  }
  co_return skipped;
}

bool announcedOver(const HttpClientResponse& response, uint64_t cap) {
  // Just a sized body tells its length beforehand; for the others the cap is found out by reading.
  // A length equal to the cap is allowed.
  return response.bodyFlag == HttpClientBodyFlag::Sized && response.contentLength > cap;
}

constexpr std::string_view kBodyOverLimit = "Response body exceeds the limit";

}  // namespace

Future<std::vector<uint8_t>> getBodyBytes(HttpClientResponseRef response, uint64_t nbytes) {
  // A given `nbytes` cuts the body: a longer one is returned up to that size without an error, and
  // its connection is not reused. Zero means the default limit, and going past that one is an
  // error.
  if (nbytes != 0) {
    auto reading = drainBody<CappedBody>(std::move(response), "Could not read response, reason: ",
                                         [nbytes](AsyncStreamReaderRef r) { return readBody(r, nbytes, false); });
    co_return std::move((co_await take(reading)).bytes);
  }
  // A body that announces too much is refused before any of it is read.
  if (announcedOver(*response, kDefaultMaxResponseBodySize))
    throw newHttpReadError("Could not read response, reason: " + std::string(kBodyOverLimit));
  auto reading = drainBody<CappedBody>(
      std::move(response), "Could not read response, reason: ", [](AsyncStreamReaderRef r) -> Future<CappedBody> {
        auto body = co_await readBody(r, kDefaultMaxResponseBodySize, true);
        // Thrown as a stream error from inside the reading, so that drainBody closes the reader,
        // marks the response and turns it into an HttpReadError like any other failed read.
        if (body.longer) throw AsyncStreamError(std::string(kBodyOverLimit));
        co_return body;
      });
  co_return std::move((co_await take(reading)).bytes);
}

// Differs from getBodyBytes in that a body over the cap is an expected outcome: the result is
// empty, the response does not fail, and no part of the body is returned.
Future<std::optional<std::vector<uint8_t>>> getBodyBytesWithin(HttpClientResponseRef response, uint64_t cap) {
  // Left unread, the body keeps its connection from being reused.
  if (announcedOver(*response, cap)) co_return std::nullopt;
  auto reading = drainBody<CappedBody>(std::move(response), "Could not read response, reason: ",
                                       [cap](AsyncStreamReaderRef r) { return readBody(r, cap, true); });
  CappedBody body = co_await take(reading);
  if (body.longer) co_return std::nullopt;
  co_return std::move(body.bytes);
}

Future<BudgetedBody> getBodyBytesBudgeted(HttpClientResponseRef response, uint64_t cap, BudgetLease* lease,
                                          Moment deadline) {
  BudgetedBody result;
  if (announcedOver(*response, cap)) {
    // Nothing was read and no reader made, so the connection is left in ResponseHeadersReceived
    // and is closed when the response is.
    result.refused = BodyRefusal::overCap;
    co_return result;
  }
  auto reading = drainBody<CappedUninitBody>(
      std::move(response), "Could not read response, reason: ", [cap, lease, deadline](AsyncStreamReaderRef r) {
        return readBody<CappedUninitBody>(r, cap, true, BodyRoom{lease, deadline});
      });
  CappedUninitBody body = co_await take(reading);
  // When the budget refused, the reading stopped early and `longer` was not determined, so this is
  // looked at first. In both refusals `bytes` stays empty.
  if (body.noRoom) result.refused = BodyRefusal::noRoom;
  else if (body.longer) result.refused = BodyRefusal::overCap;
  else result.bytes = std::move(body.bytes);
  co_return result;
}

Future<uint64_t> consumeBody(HttpClientResponseRef response) {
  // Discarded bytes are not inflated: a body nobody reads costs no more
  // than its bytes on the wire.
  return drainBody<uint64_t>(
      std::move(response), "Could not consume response, reason: ", [](AsyncStreamReaderRef r) { return skipBody(r); },
      false);
}

Future<void> releaseConnection(HttpClientResponseRef response) {
  HttpClientConnectionRef conn = response->connection;
  HttpSessionRef session = response->session;
  if (!conn) co_return;
  // The mirror of the request's release: the references go first, so a second call does nothing,
  // and if the Request flag is still set the connection is left to the request.
  response->connection = nullptr;
  response->session = nullptr;
  conn->flags.excl(HttpClientConnectionFlag::Response);
  if (conn->flags.has(HttpClientConnectionFlag::Request)) co_return;
  co_await releaseConnection(session, conn, response->address);
}

Future<void> closeWait(HttpClientResponseRef response) {
  if (closedOrClosing(response->state)) co_return;
  // A response without a connection has nothing to wait for and goes straight to Closed.
  if (response->connection) {
    response->state = RS::Closing;
    std::vector<AnyFuture> pending;
    if (response->reader && !closed(*response->reader)) pending.emplace_back(closeWait(response->reader));
    response->reader = nullptr;
    // If the body was read to its end and finished, this can return the connection to the pool. A
    // response closed with its body unread or half read has its connection closed.
    pending.emplace_back(releaseConnection(response));
    co_await noCancel(allFutures(pending));
  }
  response->session = nullptr;
  response->error = nullptr;
  response->state = RS::Closed;
  untrackCounter(kResponseTracker);
}

// Sends the request, hands the response to `read` and closes both. The response is closed when
// `read` has ended, so `read` must take from it whatever is needed later.
Future<void> sendAndRead(HttpClientRequestRef request, std::function<Future<void>(HttpClientResponseRef)> read) {
  HttpClientResponseRef response;
  std::exception_ptr failure;
  try {
    response = co_await send(request);
  } catch (const results::CatchableError&) {
    failure = std::current_exception();
  }
  // The request can be closed before the body is read, because getResponse has already moved the
  // connection to the response. If sending failed there is no response, and this closing releases
  // the connection.
  co_await noCancel(closeWait(request));
  if (failure) std::rethrow_exception(failure);
  try {
    co_await read(response);
  } catch (const results::CatchableError&) {
    failure = std::current_exception();
  }
  // Runs after a failed read too, and the error is rethrown once the response is closed.
  co_await noCancel(closeWait(response));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvane
