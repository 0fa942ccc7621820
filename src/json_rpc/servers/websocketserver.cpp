#include "json_rpc/servers/websocketserver.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "vesmar/ws_extensions.hpp"
#include "vesmar/ws_frame.hpp"

namespace json_rpc {

using orvane::Future;

RpcWebSocketServerRef newRpcWebSocketServer(const orvane::TransportAddress& address,
                                            RpcWebSocketServerSettings settings) {
  auto s = orvane::makeRef<RpcWebSocketServer>();
  s->maxMessageSize = settings.maxMessageSize;
  s->authHooks = std::move(settings.authHooks);
  s->wsserver = orvane::makeRef<vesmar::WSServer>();
  s->wsserver->protocols = {""};
  if (settings.compression) s->wsserver->factories.push_back(vesmar::deflateFactory());
  s->wsserver->frameSize = 1048576;
  s->wsserver->masked = false;
  s->wsserver->rng = vesmar::bearSslRng(std::move(settings.rng));
  // The listener holds the handler and the server holds the listener: a
  // plain pointer breaks the cycle.
  RpcWebSocketServer* raw = s.get();
  try {
    s->server = vesmar::HttpServer::create(
        address, [raw](vesmar::HttpRequest r) { return handleRequest(RpcWebSocketServerRef(raw), std::move(r)); },
        settings.flags, orvane::seconds(120));
  } catch (const std::exception& e) {
    throw RpcBindError(std::string("Unable to create server: ") + e.what(), std::current_exception());
  }
  return s;
}

void start(const RpcWebSocketServerRef& server) {
  SVP_INFO("Starting JSON-RPC WebSocket server", topics = "jsonrpc server ws",
           ("address", orvane::toString(server->server->localAddress())));
  const ServerLimits& limits = server->limits;
  server->server->maxConnections = limits.maxConnections;
  server->server->writeTimeout = limits.writeTimeout;
  server->server->headersTimeout = orvane::shorter(server->server->headersTimeout, limits.requestTimeout);
  try {
    server->server->start();
  } catch (const orvane::TransportOsError& e) {
    throw RpcBindError(std::string("Unable to start server: ") + e.what(), std::current_exception());
  }
}

void stop(const RpcWebSocketServerRef& server) {
  try {
    server->server->stop();
  } catch (const orvane::TransportOsError& e) {
    SVP_WARN("Could not stop JSON-RPC WebSocket server", topics = "jsonrpc server ws",
             ("err", std::string_view(e.what())));
    return;
  }
  SVP_NOTICE("Stopped JSON-RPC WebSocket server", topics = "jsonrpc server ws",
             ("address", orvane::toString(server->server->localAddress())));
}

Future<void> closeWait(RpcWebSocketServerRef server) { co_await server->server->closeWait(); }

Future<void> drop(RpcWebSocketServerRef server) { co_await server->server->drop(); }

namespace {

// Sends one notification; a session that fails to take it is closing anyway.
Future<void> sendNotification(vesmar::WSSessionRef session, std::string text, std::shared_ptr<size_t> queued) {
  try {
    auto sending = vesmar::send(session, std::move(text), vesmar::Opcode::Text);
    co_await sending;
  } catch (const orvane::CancelledError&) {
  } catch (const std::exception& e) {
    SVP_TRACE("Notification not sent", topics = "jsonrpc server ws", ("err", std::string_view(e.what())));
  }
  --*queued;
}

Future<void> closeUnread(vesmar::WSSessionRef session) {
  co_await orvane::noCancel(vesmar::close(session, vesmar::StatusPolicyViolation, "notifications not read"));
}

// A session is a client of its own, of the party of its source host.
RpcCallerRef sessionCaller(const RpcWebSocketServerRef& server, vesmar::WSSessionRef session,
                           const std::optional<orvane::TransportAddress>& peer) {
  auto caller = std::make_shared<RpcCaller>();
  caller->key = "ws#" + std::to_string(++server->sessionsServed);
  caller->party = partyOf(peer);
  auto queued = std::make_shared<size_t>(0);
  const size_t limit = server->maxQueuedNotifications;
  caller->notify = [session, queued, limit](std::string text) {
    if (session->readyState != vesmar::ReadyState::Open) return false;
    if (*queued >= limit) {
      // A peer that stopped reading would pin its notifications here
      // without end: its session is closed instead.
      SVP_DEBUG("Closing a session whose notifications are not read", topics = "jsonrpc server ws");
      orvane::asyncSpawn(closeUnread(session));
      return false;
    }
    ++*queued;
    orvane::asyncSpawn(sendNotification(session, std::move(text), queued));
    return true;
  };
  return caller;
}

// The ids a message's calls are answered with (none for a notification).
std::vector<RequestId> callIds(const RequestBatchRx& batch) {
  std::vector<RequestId> ids;
  if (batch.kind == ReBatchKind::rbkSingle) {
    if (batch.single.id) ids.push_back(*batch.single.id);
  } else {
    for (const auto& call : batch.many)
      if (call.id) ids.push_back(*call.id);
  }
  return ids;
}

// The answer of a message whose calls the stop ended: each call's own
// -32000 "shutting down", in a batch when the message was one.
std::string shutDownAnswers(ReBatchKind kind, const std::vector<RequestId>& ids) {
  std::string out;
  for (const auto& id : ids) {
    ResponseTx resp;
    resp.kind = ResponseKind::rkError;
    resp.error = ResponseError{-32000, "shutting down", std::nullopt};
    resp.id = id;
    if (!out.empty()) out += ',';
    out += encodeResponse(resp);
  }
  if (kind == ReBatchKind::rbkMany && !ids.empty()) out = "[" + out + "]";
  return out;
}

using SessionRouter = std::function<Future<std::string>(RequestBatchRx)>;

// Sends a stop's answers on the session; one it cannot take is closing.
Future<void> sendShutDownAnswers(vesmar::WSSessionRef session, ReBatchKind kind, std::vector<RequestId> ids) {
  if (ids.empty()) co_return;
  try {
    auto sending = vesmar::send(session, shutDownAnswers(kind, ids),
                                session->binary ? vesmar::Opcode::Binary : vesmar::Opcode::Text);
    co_await sending;
  } catch (const orvane::CancelledError&) {
  } catch (const std::exception& e) {
    SVP_TRACE("Stop answer not sent", topics = "jsonrpc server ws", ("err", std::string_view(e.what())));
  }
}

// One message through the session's router, listed among the server's
// calls in flight; a message the stop ends, or that arrives after the
// stop's grace, is answered "shutting down" on the session, in the frame
// type the session reads, before it closes.
Future<std::string> answerUnlessStopped(RpcWebSocketServer* server, vesmar::WSSessionRef session,
                                        std::shared_ptr<const SessionRouter> inner, RequestBatchRx batch) {
  const ReBatchKind kind = batch.kind;
  std::vector<RequestId> ids = callIds(batch);
  const uint64_t id = server->nextRequest++;
  // Listed until its answer has left, so that the stop waits for it.
  struct Listed {
    RpcWebSocketServer* server;
    uint64_t id;
    ~Listed() {
      server->answering.erase(id);
      server->shutDown.erase(id);
    }
  } listed{server, id};
  if (server->shuttingDown) {
    server->answering.emplace(id, readyText({}));
    co_await sendShutDownAnswers(session, kind, std::move(ids));
    co_return std::string();
  }
  Future<std::string> routing = (*inner)(std::move(batch));
  server->answering.emplace(id, routing);
  std::string reply;
  bool stopped = false;
  try {
    reply = co_await routing;
  } catch (const orvane::CancelledError&) {
    if (!server->shutDown.contains(id)) throw;
    stopped = true;
  }
  if (stopped) co_await sendShutDownAnswers(session, kind, std::move(ids));
  co_return reply;
}

}  // namespace

Future<void> serveHTTP(RpcWebSocketServerRef server, vesmar::HttpRequest request) {
  const std::string uri = orvane::toString(request.uri);
  vesmar::WSSessionRef session;
  try {
    auto upgrading = vesmar::handleRequest(server->wsserver, request, 13, {});
    session = co_await upgrading;
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const vesmar::WebSocketError& e) {
    SVP_ERROR("WebSocket error:", topics = "jsonrpc server ws", ("address", uri), ("msg", e.message()));
    co_return;
  } catch (const std::exception& e) {
    SVP_DEBUG("Internal error while processing JSON-RPC call", topics = "jsonrpc server ws",
              ("msg", std::string_view(e.what())));
    co_return;
  }
  if (session->readyState != vesmar::ReadyState::Open) {
    SVP_ERROR("Failed to open websocket connection", topics = "jsonrpc server ws", ("address", uri));
    co_return;
  }
  SVP_TRACE("Websocket handshake completed", topics = "jsonrpc server ws");
  session->idleTimeout = server->limits.wsIdleTimeout;
  session->messageTimeout = server->limits.wsMessageTimeout;
  session->messageLease = orvane::BudgetLease(server->limits.requestBudget);
  // The method table as it is now: later registrations do not reach this
  // session. Its handlers know the session as their caller.
  std::optional<orvane::TransportAddress> peer;
  if (request.stream.reader && request.stream.reader->tsource) {
    auto remote = orvane::remoteAddress2(request.stream.reader->tsource);
    if (remote.isOk()) peer = remote.value();
  }
  auto caller = sessionCaller(server, session, peer);
  // Nothing the session's handlers set up outlives it, however it ends.
  struct EndCaller {
    RpcCallerRef caller;
    ~EndCaller() { caller->end(); }
  } ending{caller};
  RpcRouter router = server->router;
  router.caller = caller;
  auto conn = orvane::makeRef<RpcWebSocketClient>();
  conn->useRouter(std::move(router));
  conn->router = [raw = server.get(), session, inner = std::make_shared<const SessionRouter>(std::move(conn->router))](
                     RequestBatchRx batch) { return answerUnlessStopped(raw, session, inner, std::move(batch)); };
  conn->maxMessageSize = server->maxMessageSize;
  conn->activity = request.activity;
  RpcConnectionRef asConnection(conn);
  server->connections.insert(asConnection);
  conn->transport = session;
  conn->remote = uri;
  co_await processMessages(conn);
  server->connections.erase(asConnection);
}

Future<void> handleRequest(RpcWebSocketServerRef server, vesmar::HttpRequest request) {
  SVP_TRACE("Handling request:", topics = "jsonrpc server ws", ("uri", orvane::toString(request.uri)));
  for (const auto& hook : server->authHooks) {
    std::optional<std::string> failed;
    bool pass = false;
    try {
      auto asking = hook(request);
      pass = co_await asking;
    } catch (const orvane::CancelledError&) {
      throw;
    } catch (const std::exception& e) {
      failed = e.what();
      SVP_DEBUG("Internal error while processing JSON-RPC hook", topics = "jsonrpc server ws", ("msg", *failed));
    }
    if (failed) {
      try {
        const std::string text = "Internal error, processing JSON-RPC hook: " + *failed;
        auto answering = vesmar::sendResponse(request, vesmar::HttpCode::Http503, {},
                                              std::vector<uint8_t>(text.begin(), text.end()), vesmar::HttpVersion11, {});
        co_await answering;
      } catch (const orvane::CancelledError&) {
        throw;
      } catch (const std::exception& e) {
        SVP_DEBUG("Something error", topics = "jsonrpc server ws", ("msg", std::string_view(e.what())));
      }
      co_return;
    }
    if (!pass) co_return;
  }
  co_await serveHTTP(server, std::move(request));
}

}  // namespace json_rpc
