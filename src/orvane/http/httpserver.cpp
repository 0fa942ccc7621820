// The server object, its connections, the accept loop and the request cycle.
#include "orvane/http/httpserver.hpp"

#include "orvane/combinators.hpp"
#include "orvane/fds.hpp"
#include "orvane/loop.hpp"
#include "orvane/timer.hpp"

namespace orvane {

namespace {
const std::string kConnectionTracker = "httpserver.unsecure.connection";
// The stream transports' tracker: a handed-over socket becomes one here.
const std::string kTransportTracker = "stream.transport";

// Gives callers that are not coroutines a future that is already complete, so an operation with
// nothing to do can be awaited like one that has work.
Future<void> doneFuture() {
  auto f = newFuture<void>();
  complete(f);
  return f;
}
}  // namespace

const char* enumName(HttpServerError e) noexcept {
  switch (e) {
    case HttpServerError::InterruptError: return "InterruptError";
    case HttpServerError::TimeoutError: return "TimeoutError";
    case HttpServerError::ProtocolError: return "ProtocolError";
    case HttpServerError::DisconnectError: return "DisconnectError";
  }
  // Reached for a value outside the named kinds, such as one cast from an integer; the result is
  // then an empty string, not null.
  return "";
}

// ---------------------------------------------------------------------------
// Server object

namespace {
// Common to the listening and the detached server. The instance is left unset, so until
// newHttpServer fills it in or start() is called, state() reports the server as stopped.
HttpServerRef makeServer(const TransportAddress& address, HttpProcessCallback2 processCallback,
                         const HttpServerSettings& settings) {
  auto server = makeRef<HttpServer>();
  server->address = address;
  server->baseUri =
      settings.serverUri.hostname.empty() ? parseUri("http://" + toString(server->address) + "/") : settings.serverUri;
  server->maxConnections = settings.maxConnections;
  server->backlogSize = settings.backlogSize;
  server->serverIdent = settings.serverIdent;
  server->flags = settings.serverFlags;
  server->socketFlags = settings.socketFlags;
  server->headersTimeout = settings.headersTimeout;
  server->requestTimeout = settings.requestTimeout;
  server->writeTimeout = settings.writeTimeout;
  server->requestBudget = settings.requestBudget;
  server->remoteBudget = settings.remoteBudget;
  server->bufferSize = settings.bufferSize;
  server->maxHeadersSize = settings.maxHeadersSize;
  server->maxRequestBodySize = settings.maxRequestBodySize;
  server->processCallback = std::move(processCallback);
  server->createConnCallback = createConnection;
  // Completed at the end of closeServerImpl. state() takes a finished lifetime to mean closed, so
  // completing it earlier would make drop() and closeWait() return before the work is done.
  server->lifetime = newFuture<void>(ORVANE_SRCLOC("http.server.lifetime", "httpserver"));
  // Null entries are skipped because invokeProcessCallback calls the front handler without
  // checking it.
  for (const auto& m : settings.middlewares)
    if (m) server->middlewares.push_back(m->handler);
  return server;
}
}  // namespace

// A TransportOsError from creating the listener comes back as its code instead of being thrown.
// Accepting does not begin here; that takes a call to start().
results::Result<HttpServerRef, OSErrorCode> newHttpServer(const TransportAddress& address,
                                                          HttpProcessCallback2 processCallback,
                                                          const HttpServerSettings& settings) {
  StreamServerRef instance;
  try {
    instance = createStreamServer(address, {.flags = settings.socketFlags,
                                            .backlog = settings.backlogSize,
                                            .bufferSize = static_cast<int>(settings.bufferSize),
                                            .dualstack = settings.dualstack});
  } catch (const TransportOsError& e) {
    return results::err(e.code);
  }
  // The address is the one the listener reports, not the one requested: asking for port 0 lets the
  // system choose a port, and the base URI has to name the chosen one.
  auto server = makeServer(localAddress(instance), std::move(processCallback), settings);
  server->instance = instance;
  // Tied to the same condition under which the accept loop calls refusePending, so a server
  // without a cap holds no reserve.
  if (server->maxConnections > 0) keepReserveDescriptor(instance);
  return results::ok(server);
}

// Makes a server with no listener of its own: start() merely switches it to adopting, and its
// connections arrive through adopt().
HttpServerRef newDetachedHttpServer(const TransportAddress& address, HttpProcessCallback2 processCallback,
                                    const HttpServerSettings& settings) {
  return makeServer(address, std::move(processCallback), settings);
}

// The order of the checks matters. A finished lifetime outranks the rest, and a server without a
// listener is judged by its adopting flag, as it has no accept loop. An accept loop that ended by
// itself, for example on a socket error, reads as stopped, so start() may launch a new one.
HttpServerState state(const HttpServerRef& server) {
  if (server->lifetime.finished()) return HttpServerState::ServerClosed;
  if (!server->instance) return server->adopting ? HttpServerState::ServerRunning : HttpServerState::ServerStopped;
  if (!server->acceptLoop || server->acceptLoop.finished()) return HttpServerState::ServerStopped;
  return HttpServerState::ServerRunning;
}

Future<void> stop(const HttpServerRef& server) {
  // Cleared before state() is read: a detached server then counts as stopped, and the cancellation
  // below is not tried on an accept loop it never had. Connections already admitted carry on until
  // drop().
  server->adopting = false;
  if (state(server) == HttpServerState::ServerRunning) return cancelAndWait(server->acceptLoop);
  return doneFuture();
}

namespace {
void noteServed(const HttpServer& server) {
  // Callers change the table and the leaving count first and report afterwards. With 10 entries of
  // which 2 are leaving, the callback is told 8.
  if (server.onServedChange) server.onServedChange(server.connections.size() - server.leaving);
}

Future<void> dropImpl(HttpServerRef server) {
  std::vector<AnyFuture> pending;
  for (auto& [id, holder] : server->connections)
    if (holder->future && !holder->future.finished()) pending.emplace_back(cancelAndWait(holder->future));
  // Waits for the cancelled connection loops to end, shielded from cancellation of this coroutine,
  // so the table is not cleared while they are still closing their sockets.
  co_await noCancel(allFutures(pending));
  server->connections.clear();
  // The count covers flagged entries of the table, so it has to go to zero together with them; a
  // leftover value would make the unsigned size-minus-leaving subtraction wrap.
  server->leaving = 0;
  noteServed(*server);
}

Future<void> closeServerImpl(HttpServerRef server) {
  // Stopping comes first so that no new connection is admitted while drop() waits for the existing
  // ones. It also clears the adopting flag, after which adopt() closes what it is handed.
  co_await stop(server);
  co_await drop(server);
  if (server->instance) co_await closeWait(server->instance);
  complete(server->lifetime);
}

void removeConnection(const HttpServerRef& server, uint64_t id) {
  auto it = server->connections.find(id);
  // An id that is no longer in the table is ignored, so a removal after dropImpl has cleared it
  // changes nothing.
  if (it == server->connections.end()) return;
  // Read before the erase, which destroys the iterator's entry. Taking the entry and its mark away
  // together leaves the served count right: 10 entries with 2 leaving become 9 with 1, still 8
  // served.
  if (it->second->leaving) --server->leaving;
  server->connections.erase(it);
  noteServed(*server);
}
}  // namespace

// Cancels the connections but does not stop accepting; closeServerImpl calls stop() before it for
// that reason.
Future<void> drop(const HttpServerRef& server) {
  if (state(server) == HttpServerState::ServerClosed) return doneFuture();
  return dropImpl(server);
}

Future<void> closeWait(const HttpServerRef& server) {
  if (state(server) == HttpServerState::ServerClosed) return doneFuture();
  return closeServerImpl(server);
}

// Besides building the "remote_local" identifier, this serves the accept loop and adopt() as a
// test that both addresses of a socket can still be read.
results::Result<std::string, OSErrorCode> getId(const StreamTransportRef& transp) {
  try {
    return results::ok(toString(remoteAddress(transp)) + "_" + toString(localAddress(transp)));
  } catch (const TransportOsError& e) {
    return results::err(e.code);
  }
}

std::optional<TransportAddress> getRemoteAddress(const StreamTransportRef& transp) {
  if (!transp) return std::nullopt;
  auto r = remoteAddress2(transp);
  if (r.isErr()) return std::nullopt;
  return r.value();
}

// ---------------------------------------------------------------------------
// Connections

namespace {
Future<void> closeUnsecureConnection(HttpConnectionRef conn) {
  // Makes a repeated close harmless. A second call during the first one's wait returns at once,
  // without waiting for the streams to be closed.
  if (conn->state != HttpState::Alive) co_return;
  conn->state = HttpState::Closing;
  std::vector<AnyFuture> pending{orvane::closeWait(conn->mainReader), orvane::closeWait(conn->mainWriter),
                                 orvane::closeWait(conn->transp)};
  co_await noCancel(allFutures(pending));
  // Balances the trackCounter call in createConnection; the state check above keeps it from
  // running twice for one connection.
  untrackCounter(kConnectionTracker);
  conn->server = nullptr;
  conn->transp = nullptr;
  conn->mainReader = nullptr;
  conn->mainWriter = nullptr;
  conn->reader = nullptr;
  conn->writer = nullptr;
  // With the callback gone, a later closeWait() on this connection returns a finished future.
  conn->closeCb = nullptr;
  conn->buffer = {};
  conn->currentRawQuery.reset();
  conn->state = HttpState::Closed;
}
}  // namespace

// The default createConnCallback. Nothing here has to wait, but the callback's type returns a
// future, so the connection is handed back in one already completed.
Future<HttpConnectionRef> createConnection(HttpServerRef server, StreamTransportRef transp) {
  auto conn = makeRef<HttpConnection>();
  conn->server = server;
  conn->transp = transp;
  // Allocated once per connection at the full header limit, so memory for idle connections grows
  // with maxHeadersSize.
  conn->buffer.assign(static_cast<size_t>(server->maxHeadersSize), 0);
  conn->mainReader = newAsyncStreamReader(transp);
  conn->mainWriter = newAsyncStreamWriter(transp);
  conn->reader = conn->mainReader;
  conn->writer = conn->mainWriter;
  conn->closeCb = closeUnsecureConnection;
  conn->createMoment = Moment::now();
  conn->activity->writeTimeout = server->writeTimeout;
  trackCounter(kConnectionTracker);
  auto f = newFuture<HttpConnectionRef>(ORVANE_SRCLOC("createConnection", "httpserver"));
  complete(f, conn);
  return f;
}

Future<void> closeWait(const HttpConnectionRef& conn) {
  if (!conn->closeCb) return doneFuture();
  return conn->closeCb(conn);
}

// Differs from closeWait() in shutting the transport down first. Both steps are shielded, so a
// cancellation arriving midway does not leave the connection half closed.
Future<void> gracefulCloseWait(HttpConnectionRef conn) {
  if (conn->transp) {
    try {
      co_await noCancel(shutdownWait(conn->transp));
    } catch (const TransportError&) {
      // The peer may be gone already; closing follows either way.
    }
  }
  co_await noCancel(closeWait(conn));
}

// ---------------------------------------------------------------------------
// Requests within a cycle

namespace {
// The end of closing a request once nothing is left to wait for: its
// response let go, the request uncounted and emptied.
void finishClosing(const HttpRequestRef& request) {
  if (request->response) {
    const auto& r = *request->response;
    request->state = HttpState::Closing;
    // Others may still hold a reference to the response, as processRequest does for one the
    // handler returned. Clearing these pointers detaches it from a connection that may go on to
    // serve another request.
    r->connection = nullptr;
    r->writer = nullptr;
  }
  untrackCounter(kServerRequestTracker);
  request->bodyLease.release();
  // The lease goes back to the shared budget before the pointer and the amount are cleared below,
  // since both are needed to release it.
  if (request->remoteBudget && request->remoteLease != 0) request->remoteBudget->release(request->remoteLease);
  request->remoteBudget = nullptr;
  request->remoteLease = 0;
  request->remoteHeld = 0;
  request->response.reset();
  request->connection = nullptr;
  request->headers = {};
  request->query = {};
  request->postTable.reset();
  request->contentTypeData.reset();
  request->state = HttpState::Closed;
}

bool hasOpenBodyWriter(const HttpRequestRef& request) {
  if (!request->response) return false;
  const auto& r = *request->response;
  return r->flags.has(HttpResponseFlags::Stream) && r->writer;
}
}  // namespace

// Closes the request without suspending if it can. False means a streamed body's writer must be
// awaited first, and nothing has been changed. True for a request that is no longer Alive means
// there is nothing to start, not that another close has finished.
bool tryCloseSync(const HttpRequestRef& request) {
  if (request->state != HttpState::Alive) return true;
  if (hasOpenBodyWriter(request)) return false;
  finishClosing(request);
  return true;
}

namespace {
Future<void> closeRequestImpl(HttpRequestRef request) {
  if (hasOpenBodyWriter(request)) {
    // Set before the wait, so that a second close arriving meanwhile sees a request no longer
    // Alive and does not run finishClosing again.
    request->state = HttpState::Closing;
    co_await noCancel(orvane::closeWait((*request->response)->writer));
  }
  finishClosing(request);
}

// Used once per request cycle; the coroutine is started just for a response whose body writer is
// still open.
Future<void> closeRequestInCycle(HttpRequestRef request) {
  if (tryCloseSync(request)) return doneFuture();
  return closeRequestImpl(request);
}
}  // namespace

Future<void> closeWait(const HttpRequestRef& request) {
  if (request->state != HttpState::Alive) return doneFuture();
  return closeRequestImpl(request);
}

// ---------------------------------------------------------------------------
// Accept loop and processing

namespace {

// Calls the first middleware alone, or the process callback when there are none. The fence may
// hold an error, so handlers have to check it before using the request.
Future<HttpResponseRef> invokeProcessCallback(const HttpServerRef& server, RequestFence fence) {
  if (!server->middlewares.empty()) return server->middlewares.front()(std::move(fence));
  return server->processCallback(std::move(fence));
}

Future<ConnectionFence> getConnectionFence(HttpServerRef server, StreamTransportRef transp) {
  try {
    auto making = server->createConnCallback(server, transp);
    HttpConnectionRef conn = co_await making;
    co_return ConnectionFence(results::ok(conn));
  } catch (const CancelledError&) {
    // Cancellation becomes an InterruptError, for which processLoop skips the handler; a failed
    // connection becomes a DisconnectError, which the handler is told about.
    co_return ConnectionFence(results::err(HttpProcessError::init(HttpServerError::InterruptError)));
  } catch (const HttpConnectionError&) {
    co_return ConnectionFence(results::err(HttpProcessError::init(
        HttpServerError::DisconnectError, std::current_exception(), std::nullopt, HttpCode::Http400)));
  }
}

// Runs one request from reading to closing and tells processLoop what follows: KeepAlive for
// another cycle, Graceful for shutdown and close, Immediate for close alone.
Future<HttpProcessExitType> processRequest(HttpServerRef server, HttpConnectionRef connection) {
  auto reading = getRequestFence(server, connection);
  RequestFence fence = co_await reading;
  if (fence.isErr()) {
    auto kind = fence.error().kind;
    // Interrupts, and disconnects without NotifyDisconnect, end here with no call to the handler.
    // Other read errors go on to it as a failed fence, so that it can choose the answer.
    if (kind == HttpServerError::InterruptError) co_return HttpProcessExitType::Immediate;
    if (kind == HttpServerError::DisconnectError && !server->flags.has(HttpServerFlags::NotifyDisconnect))
      co_return HttpProcessExitType::Immediate;
  }
  HttpResponseRef response;
  // C++ does not allow co_await inside a catch handler, so the handlers set this flag and the
  // request is closed after them.
  bool abandoned = false;
  try {
    // The fence is passed as a copy, because the request in it is still needed below for the
    // default answer, the body check and the close.
    auto handling = invokeProcessCallback(server, fence);
    response = co_await handling;
  } catch (const CancelledError&) {
    abandoned = true;
  } catch (const CatchableError&) {
    // A handler may fail only by cancellation. One that fails otherwise (a
    // write to a client that went away, say) left its answer half-sent, so
    // the connection is closed at once rather than left open forever.
    abandoned = true;
  }
  if (abandoned) {
    if (fence.isOk()) co_await closeRequestInCycle(fence.value());
    co_return HttpProcessExitType::Immediate;
  }
  HttpProcessExitType exit = HttpProcessExitType::Graceful;
  if (fence.isOk() && response && response->state == HttpResponseState::Finished) {
    // Answered whole by the handler: nothing is left to send.
    if (response->flags.has(HttpResponseFlags::KeepAlive)) exit = HttpProcessExitType::KeepAlive;
  } else {
    // Taken for a failed fence, for a handler that returned no response, and for a response not
    // yet finished; the sender then decides how the connection ends.
    auto answering = sendDefaultResponse(connection, fence, response);
    exit = co_await answering;
  }
  // A body the handler did not read still sits in the connection: keeping
  // the connection would parse it as the next request.
  if (exit == HttpProcessExitType::KeepAlive && fence.isOk() && hasBody(*fence.value()) && !fence.value()->bodyRead)
    exit = HttpProcessExitType::Graceful;
  // Awaited before returning, so that the next cycle on a kept connection does not begin while
  // this request still has an open body writer.
  if (fence.isOk()) co_await closeRequestInCycle(fence.value());
  co_return exit;
}

// Runs for the whole life of an accepted connection. Its future is stored in the holder, which is
// how eviction and drop() cancel it.
Future<void> processLoop(HttpConnectionHolderRef holder) {
  HttpServerRef server = holder->server;
  StreamTransportRef transp = holder->transp;
  const uint64_t connectionId = holder->connectionId;
  auto making = getConnectionFence(server, transp);
  ConnectionFence fence = co_await making;
  if (fence.isErr()) {
    if (fence.error().kind != HttpServerError::InterruptError) {
      try {
        // The handler is told of the failure through an error fence. The call is shielded from
        // cancellation, and its response is discarded as there is no connection to send it on.
        co_await noCancel(invokeProcessCallback(server, RequestFence(results::err(fence.error()))));
      } catch (const CatchableError&) {
        // The handler's answer to a connection that never was is not used.
      }
    }
    removeConnection(server, connectionId);
    co_return;
  }
  HttpConnectionRef connection = fence.value();
  // Until this is set, evictLongestWaiting passes the holder over, because it ranks connections by
  // their activity record.
  holder->connection = connection;
  HttpProcessExitType exit = HttpProcessExitType::KeepAlive;
  while (exit == HttpProcessExitType::KeepAlive) {
    auto cycle = processRequest(server, connection);
    exit = co_await cycle;
  }
  // Shielded, because this is also reached after the loop was cancelled by an eviction or drop().
  // The table entry goes last, so it stays until the socket has been closed.
  if (exit == HttpProcessExitType::Graceful) co_await noCancel(gracefulCloseWait(connection));
  else co_await noCancel(closeWait(connection));
  removeConnection(server, connectionId);
}

// The connection that has waited on its client the longest is closed to
// make room; false when every connection is being served.
bool evictLongestWaiting(const HttpServerRef& server) {
  HttpConnectionHolder* oldest = nullptr;
  std::pair<int, Moment> oldestRank;
  const Moment now = Moment::now();
  for (auto& [id, holder] : server->connections) {
    // Skips entries already on their way out, those whose connection is not yet made, and those
    // with no running loop to cancel.
    if (holder->leaving || !holder->connection || !holder->future || holder->future.finished()) continue;
    const auto rank = evictionRank(*holder->connection->activity, now);
    if (!rank) continue;
    // The smallest rank wins. Pairs compare the number first and the moment second: (0, 12:05) is
    // chosen before (1, 12:00), and between two with equal numbers the earlier moment goes.
    if (oldest == nullptr || *rank < oldestRank) {
      oldest = holder.get();
      oldestRank = *rank;
    }
  }
  if (oldest == nullptr) return false;
  // Marked before the cancellation, so the connection stops counting as served at once and cannot
  // be picked twice. Its entry remains until processLoop removes it.
  oldest->leaving = true;
  ++server->leaving;
  cancelSoon(oldest->future);
  noteServed(*server);
  return true;
}

// The content-length must match the body: "Too many connections" is 20 bytes, so changing the text
// means changing the number.
constexpr std::string_view kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain\r\ncontent-length: 20\r\n"
    "connection: close\r\n\r\nToo many connections";

// A connection over the cap: the 503, then the close. What the client sent
// meanwhile is read and dropped for a moment, so that closing does not
// reset the connection before the answer is read.
Future<void> refuseLoop(HttpConnectionHolderRef holder) {
  HttpServerRef server = holder->server;
  StreamTransportRef transp = holder->transp;
  try {
    // Bounded so that a client that does not read cannot hold the refused connection open; a
    // timeout ends in the catch below and the transport is closed.
    co_await wait(write(transp, reinterpret_cast<const uint8_t*>(kRefusal.data()), static_cast<int>(kRefusal.size())),
                  seconds(2));
    co_await noCancel(shutdownWait(transp));
    // One deadline for the whole drain, not one per read: if the first read took 300 ms, the next
    // may wait 700 ms. A client sending steadily cannot prolong it.
    const Moment until = Moment::now() + seconds(1);
    std::array<uint8_t, 4096> sink{};
    for (;;) {
      const Duration left = until - Moment::now();
      if (left.isZero()) break;
      int n = co_await wait(readOnce(transp, sink.data(), static_cast<int>(sink.size())), left);
      // A read of zero bytes is the end of the stream: the client has finished sending.
      if (n == 0) break;
    }
  } catch (const CatchableError&) {
    // Gone, too slow or cancelled: closed all the same.
  }
  // The transport is closed directly because no HttpConnection was ever made for a refused client.
  co_await noCancel(closeWait(transp));
  removeConnection(server, holder->connectionId);
}

size_t servedConnections(const HttpServer& server) { return server.connections.size() - server.leaving; }

// Takes an accepted connection into the table: served, or refused when the
// server is at its cap and no connection can make room.
void admit(const HttpServerRef& server, StreamTransportRef transp) {
  auto holder = makeRef<HttpConnectionHolder>();
  holder->server = server;
  holder->transp = std::move(transp);
  holder->connectionId = ++server->connectionCounter;
  holder->acceptMoment = Moment::now();
  // Inserted before either loop is started, so that removeConnection finds the entry however soon
  // the loop ends.
  server->connections.emplace(holder->connectionId, holder);
  // The count already includes the newcomer: with a cap of 100 and 100 served it is 101, and
  // marking one as leaving brings it back to 100. The newcomer cannot evict itself, as its
  // connection and future are not set yet.
  if (server->maxConnections > 0 && servedConnections(*server) > static_cast<size_t>(server->maxConnections) &&
      !evictLongestWaiting(server)) {
    // A refused connection is not counted as served, yet keeps its place in the table so that
    // drop() can cancel and await it.
    holder->leaving = true;
    ++server->leaving;
    holder->future = refuseLoop(holder);
    noteServed(*server);
    return;
  }
  holder->future = processLoop(holder);
  noteServed(*server);
}

Future<void> acceptClientLoop(HttpServerRef server) {
  for (;;) {
    StreamTransportRef transp;
    bool retry = false;
    try {
      auto accepting = accept(server->instance);
      transp = co_await accepting;
    } catch (const TransportTooManyError&) {
      // The pause cannot be awaited inside a catch handler, so the flag carries the decision past
      // the try block.
      retry = true;
    } catch (const TransportAbortedError&) {
      retry = true;
    } catch (const TransportUseClosedError&) {
      // Returning finishes the accept loop's future, and state() then reports the server as
      // stopped; connections already admitted are not touched.
      co_return;
    } catch (const TransportOsError&) {
      co_return;
    } catch (const CancelledError&) {
      co_return;
    }
    if (retry) {
      // Out of descriptors: the listener stays readable; give the process a
      // moment to free some before accepting again. A listener with a cap
      // frees one of its own, or refuses the waiting client outright.
      if (server->maxConnections > 0 && !evictLongestWaiting(server)) refusePending(server->instance);
      try {
        co_await sleepAsync(milliseconds(10));
      } catch (const CancelledError&) {
        // stop() may cancel during the pause as well as during accept, and both have to end the
        // loop.
        co_return;
      }
      continue;
    }
    // A transport whose addresses cannot be read is already gone.
    if (getId(transp).isErr()) {
      co_await noCancel(closeWait(transp));
      continue;
    }
    admit(server, std::move(transp));
  }
}

}  // namespace

void start(const HttpServerRef& server) {
  // Does nothing for a server that is running or closed, so a second call cannot start a second
  // accept loop on the same listener.
  if (state(server) != HttpServerState::ServerStopped) return;
  if (server->instance) server->acceptLoop = acceptClientLoop(server);
  else server->adopting = true;
}

// Takes over the descriptor whatever the outcome: it is closed when the server is not running or
// registration fails, and otherwise belongs to the transport. The caller must not close it
// afterwards.
void adopt(const HttpServerRef& server, int fd) {
  if (state(server) != HttpServerState::ServerRunning) {
    (void)closeFd(fd);
    return;
  }
  if (auto r = register2(AsyncFD(fd)); !r) {
    (void)closeFd(fd);
    return;
  }
  auto transp = newStreamSocketTransport(AsyncFD(fd), static_cast<int>(server->bufferSize), server->adoptedFlags);
  trackCounter(kTransportTracker);
  // A socket whose addresses cannot be read is already gone.
  if (getId(transp).isErr()) {
    // From here the transport owns the descriptor, so it is closed through the transport and not
    // with closeFd. This function is no coroutine, so the close is started without being awaited.
    close(transp);
    return;
  }
  // Adopted sockets pass the same cap, eviction and refusal as accepted ones.
  admit(server, std::move(transp));
}

}  // namespace orvane
