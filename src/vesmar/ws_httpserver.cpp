// The small HTTP/1.1 server that carries the opening request of WebSocket
// connections: one request head per connection, GET only.

#include <cstdint>

#include "orvane/combinators.hpp"
#include "results/exception_text.hpp"
#include "strelko/log.hpp"
#include "vesmar/ws_handshake.hpp"

namespace vesmar {

using namespace orvane;

namespace {

std::string addressText(const TransportAddress& a) { return toString(a); }

// The stream pair of an accepted connection, or the error raised making it.
results::Result<AsyncStream, std::exception_ptr> openAsyncStream(const HttpServer& server,
                                                                 const StreamTransportRef& t) {
  // Errors come back as a value so that both callers can await the closing of the transport
  // outside a handler. On an error the transport still belongs to the caller.
  try {
    AsyncStream plain{newAsyncStreamReader(t), newAsyncStreamWriter(t)};
    if (!server.secure) return results::ok(plain);
    auto tls = newTLSServerAsyncStream(plain.reader, plain.writer, server.tlsPrivateKey, server.tlsCertificate,
                                       {.bufferSize = 33178,
                                        .minVersion = server.minVersion,
                                        .maxVersion = server.maxVersion,
                                        .flags = server.tlsFlags});
    return results::ok(AsyncStream{AsyncStreamReaderRef(tls->reader), AsyncStreamWriterRef(tls->writer)});
  } catch (const results::CatchableError&) {
    return results::err(std::current_exception());
  }
}

// Connections on their way out stay in the map until their streams are closed, but no longer count
// against the cap: 10 entries with 2 leaving are 8 served. This relies on `leaving` matching the
// number of flagged entries.
size_t servedConnections(const HttpServer& server) { return server.connections.size() - server.leaving; }

// The connection that has waited on its client the longest is closed to
// make room; false when every connection is being served.
bool evictLongestWaiting(HttpServer& server) {
  HttpServer::Connection* oldest = nullptr;
  std::pair<int, orvane::Moment> oldestRank;
  const orvane::Moment now = orvane::Moment::now();
  for (auto& [id, c] : server.connections) {
    // Skips entries already on their way out, those whose task is not assigned yet, and those
    // whose task has ended: cancelling them would free no place.
    if (c->leaving || !c->task || c->task.finished()) continue;
    const auto rank = orvane::evictionRank(*c->activity, now);
    if (!rank) continue;
    // The lowest rank wins; the integer is compared first and the moment only breaks ties.
    if (oldest == nullptr || *rank < oldestRank) {
      oldest = c.get();
      oldestRank = *rank;
    }
  }
  if (oldest == nullptr) return false;
  // Flagged and counted before the cancellation takes effect, so the place is free at once and a
  // second eviction cannot pick the same connection.
  oldest->leaving = true;
  ++server.leaving;
  cancelSoon(oldest->task);
  return true;
}

void removeConnection(HttpServer& server, uint64_t id) {
  auto it = server.connections.find(id);
  if (it == server.connections.end()) return;
  // The counter must drop together with the flagged entry, or servedConnections() would come out
  // too low. An id no longer in the map changes nothing.
  if (it->second->leaving) --server.leaving;
  server.connections.erase(it);
}

// Over the cap: the opening request is read (briefly), so that closing
// does not reset the connection before the client reads the 503.
Future<void> refuse(AsyncStream stream) {
  try {
    // A client that sends no full head within a second still gets its 503. With the bound inside
    // sendError, a refusal takes about three seconds at most before the streams are closed.
    auto reading = wait(readHttpHeader(stream.reader), seconds(1));
    co_await reading;
  } catch (const results::CatchableError&) {
  }
  co_await sendError(stream.writer, HttpCode::Http503, HttpVersion11);
}

Future<void> handleConnCb(StreamServerRef streamServer, StreamTransportRef transport, uint64_t id,
                          Ref<HttpServer::Connection> entry) {
  // The callback data is a raw pointer; the reference made from it keeps the server alive across
  // the waits below.
  HttpServerRef server(static_cast<HttpServer*>(streamServer->udata));
  auto opened = openAsyncStream(*server, transport);
  if (opened.isErr()) {
    SVP_DEBUG("Failed to open streams", topics = "tavrin http-server", ("err", results::exceptionText(opened.error())));
    co_await noCancel(orvane::closeWait(transport));
    removeConnection(*server, id);
    co_return;
  }
  AsyncStream stream = opened.value();
  // Set by the accept callback when no place could be found. Such a connection never reaches the
  // handler.
  if (entry->leaving) {
    co_await noCancel(refuse(stream));
  } else {
    try {
      HttpRequest request = co_await readHttpRequest(stream, server->headersTimeout);
      // Comes only after the whole head has arrived. A client that is slow to send its request is
      // therefore still open to eviction.
      entry->activity->serve();
      request.activity = entry->activity;
      if (server->handler) co_await server->handler(std::move(request));
    } catch (const results::CatchableError& e) {
      SVP_DEBUG("Exception in HttpHandler", topics = "tavrin http-server", ("exc", std::string(e.what())));
    }
  }
  // Closing comes before removal, so the entry stays visible to drop() while the streams are still
  // open. noCancel lets an evicted connection finish closing too.
  co_await noCancel(vesmar::closeWait(stream));
  removeConnection(*server, id);
}

HttpServerRef createImpl(const TransportAddress& address, HttpServerRef hs, EnumSet<ServerFlags> flags) {
  StreamCallback2 cb = [](StreamServerRef s, StreamTransportRef t) {
    HttpServer* server = static_cast<HttpServer*>(s->udata);
    const uint64_t id = ++server->connectionCounter;
    auto entry = makeRef<HttpServer::Connection>();
    entry->activity->writeTimeout = server->writeTimeout;
    // Over the cap, a connection is refused unless one can be closed for it.
    entry->leaving = server->maxConnections > 0 &&
                     servedConnections(*server) >= static_cast<size_t>(server->maxConnections) &&
                     !evictLongestWaiting(*server);
    // Suppose the cap is 2 and two are served. After an eviction the newcomer makes 3 entries with
    // 1 leaving, so 2 are served. With nobody to evict, the newcomer itself is counted as leaving,
    // and the result is again 2.
    if (entry->leaving) ++server->leaving;
    // The entry goes in before the serving starts, as handleConnCb may run to its end and remove
    // it right away. The local reference keeps it valid for the task assignment below.
    server->connections.emplace(id, entry);
    auto serving = handleConnCb(std::move(s), std::move(t), id, entry);
    entry->task = serving;
    return serving;
  };
  // The stream server holds only a raw pointer to `hs`, so the HttpServer must outlive its
  // callbacks.
  hs->server = createStreamServer(address, {.cbproc = cb,
                                            .flags = flags,
                                            .backlog = INT32_MAX,  // the largest the system takes
                                            .bufferSize = 4096,
                                            .udata = hs.get()});
  return hs;
}

}  // namespace

HttpServerRef HttpServer::create(const TransportAddress& address, HttpAsyncCallback handler, EnumSet<ServerFlags> flags,
                                 Duration headersTimeout) {
  auto hs = makeRef<HttpServer>();
  hs->handler = std::move(handler);
  hs->headersTimeout = headersTimeout;
  createImpl(address, hs, flags);
  SVP_TRACE("Created HTTP Server", topics = "jsonrpc server ws", ("host", addressText(hs->server->local)));
  return hs;
}

HttpServerRef HttpServer::create(const TransportAddress& address, TlsSettings tls, HttpAsyncCallback handler,
                                 EnumSet<ServerFlags> flags, Duration headersTimeout) {
  auto hs = makeRef<HttpServer>();
  hs->handler = std::move(handler);
  hs->headersTimeout = headersTimeout;
  hs->secure = true;
  hs->tlsFlags = tls.flags;
  hs->tlsPrivateKey = tls.privateKey;
  hs->tlsCertificate = tls.certificate;
  hs->minVersion = tls.minVersion;
  hs->maxVersion = tls.maxVersion;
  createImpl(address, hs, flags);
  SVP_TRACE("Created TLS HTTP Server", topics = "jsonrpc server ws", ("host", addressText(hs->server->local)));
  return hs;
}

void HttpServer::start() {
  // The callback style needs a handler, while acceptStream() refuses a server that has one; a
  // server is used in one way or the other.
  SVP_ASSERT(static_cast<bool>(handler), "an HTTP server without a request callback cannot be started");
  if (maxConnections > 0) {
    // Out of descriptors: make room, or tell the waiting client at once.
    keepReserveDescriptor(server);
    // A counted reference in this callback would make the server keep itself alive through its own
    // stream server.
    HttpServer* raw = this;
    server->onExhausted = [raw] {
      // Evicting comes first; a pending client is turned away only when no connection can be given
      // up.
      if (!evictLongestWaiting(*raw)) refusePending(raw->server);
    };
  }
  orvane::start(server);
}
void HttpServer::stop() { orvane::stop(server); }

Future<void> HttpServer::closeWait() {
  // Cleared before closing, since the callback holds a raw pointer to this object.
  server->onExhausted = nullptr;
  return orvane::closeWait(server);
}

namespace {
Future<void> dropConnections(HttpServerRef hs) {
  // The tasks are copied out first: each one erases its own entry as it ends, which would break a
  // walk over the map during the wait.
  std::vector<AnyFuture> serving;
  for (const auto& [id, c] : hs->connections)
    if (c->task) serving.emplace_back(c->task);
  co_await noCancel(cancelAndWait(serving));
  // Map and counter are reset together, as the count of served connections is their difference.
  hs->connections.clear();
  hs->leaving = 0;
}
}  // namespace

Future<void> HttpServer::drop() { return dropConnections(HttpServerRef(this)); }

Future<AsyncStream> acceptStream(HttpServerRef server) {
  // Connections accepted this way are not entered in the connection map, so neither the cap nor
  // drop() covers them; the caller owns the stream.
  if (server->handler) throw HttpError("Callback already registered - cannot mix callback and accepts styles!");
  SVP_TRACE("Awaiting new request", topics = "tavrin http-server");
  StreamTransportRef transport = co_await accept(server->server);
  auto opened = openAsyncStream(*server, transport);
  if (opened.isErr()) {
    co_await noCancel(orvane::closeWait(transport));
    throw HttpError(results::exceptionText(opened.error()));
  }
  SVP_TRACE("Got new request", topics = "tavrin http-server", ("isTls", server->secure));
  co_return opened.value();
}

Future<HttpRequest> readHttpRequest(AsyncStream stream, Duration headersTimeout) {
  // Used for log lines only; if the address cannot be read, the default value is logged and the
  // request goes on.
  TransportAddress remote;
  if (stream.reader && stream.reader->tsource) {
    auto r = remoteAddress2(stream.reader->tsource);
    if (r.isOk()) remote = r.value();
  }
  const std::string remoteAddr = toString(remote);
  SVP_TRACE("Received connection", topics = "tavrin http-server", ("remoteAddr", remoteAddr));
  std::vector<uint8_t> head;
  bool timedOut = false;
  try {
    head = co_await wait(readHttpHeader(stream.reader), headersTimeout);
  } catch (const AsyncTimeoutError&) {
    timedOut = true;
  }
  // The answer is sent here, outside the handler, because co_await is not allowed inside one. Each
  // refusal below also answers first and throws second, since handleConnCb closes the stream once
  // it catches the error.
  if (timedOut) {
    SVP_TRACE("Timeout expired while receiving headers", topics = "tavrin http-server", ("remoteAddr", remoteAddr));
    // Nothing has been parsed yet, so the version is fixed; the 405 and 413 answers use the
    // client's own.
    co_await sendError(stream.writer, HttpCode::Http408, HttpVersion11);
    throw HttpError("Didn't read headers in time!");
  }
  HttpRequestHeader parsed = parseRequest(std::move(head));
  if (parsed.failed()) {
    SVP_TRACE("Malformed header received", topics = "tavrin http-server", ("remoteAddr", remoteAddr));
    co_await sendError(stream.writer, HttpCode::Http400, HttpVersion11);
    throw HttpError("Malformed header received");
  }
  if (parsed.meth != HttpMethod::MethodGet) {
    SVP_TRACE("GET method is only allowed", topics = "tavrin http-server", ("remoteAddr", remoteAddr));
    co_await sendError(stream.writer, HttpCode::Http405, parsed.version);
    throw HttpError("405 Method Not Allowed");
  }
  const int64_t length = contentLength(parsed);
  // A negative length is refused along with one above the limit; a length equal to the limit
  // passes.
  if (length < 0 || length > kRequestLengthLimit) {
    SVP_TRACE("Invalid header length", topics = "tavrin http-server", ("remoteAddr", remoteAddr));
    co_await sendError(stream.writer, HttpCode::Http413, parsed.version);
    throw HttpError("413 Request Entity Too Large");
  }
  SVP_TRACE("Received valid HTTP request", topics = "tavrin http-server", ("address", remoteAddr));
  // The method is not copied: the default is already GET, and anything else was turned away above.
  HttpRequest request;
  request.headers = toHttpTable(parsed);
  request.stream = stream;
  request.uri = parseUri(uri(parsed));
  co_return request;
}

}  // namespace vesmar
