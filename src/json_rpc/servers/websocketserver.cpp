#include "json_rpc/servers/websocketserver.hpp"

#include <deque>

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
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

Future<void> closeUnread(vesmar::WSSessionRef session) {
  co_await orvane::noCancel(vesmar::close(session, vesmar::StatusPolicyViolation, "notifications not read"));
}

// Notifications written to the session in batches by one writer at a time,
// so that a block's many notifications to one session leave in a few
// writes rather than one each.
constexpr size_t kBatchBytes = size_t{256} << 10;

}  // namespace

struct NotificationQueue {
  RpcWebSocketServerRef server;
  vesmar::WSSessionRef session;
  std::string key;
  std::deque<std::string> texts;
  size_t bytes = 0;  // queued and with the writer
  bool writing = false;
  bool closing = false;

  NotificationQueue(RpcWebSocketServerRef s, vesmar::WSSessionRef ws, std::string k)
      : server(std::move(s)), session(std::move(ws)), key(std::move(k)) {
    server->notificationQueues.insert(this);
  }
  ~NotificationQueue() {
    release(bytes);
    server->notificationQueues.erase(this);
  }
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  void release(size_t n) {
    bytes -= n;
    server->queuedNotificationBytes -= n;
  }
  // The session no longer keeps up: what waits is dropped and it is closed,
  // with the reason in its Close frame and in the log.
  void fallBehind(std::string_view bound) {
    if (closing) return;
    closing = true;
    size_t dropped = 0;
    for (const auto& t : texts) dropped += t.size() + kNotificationOverhead;
    texts.clear();
    SVP_WARN("Closing a session too far behind on its notifications", topics = "jsonrpc server ws", ("session", key),
             ("queued_bytes", bytes), ("bound", bound));
    release(dropped);
    orvane::asyncSpawn(closeUnread(session));
  }
};

namespace {

Future<void> writeNotifications(std::shared_ptr<NotificationQueue> q) {
  // A turn of the loop first: what the rest of a fan-out queues meanwhile
  // leaves in the same write.
  co_await orvane::noCancel(orvane::sleepAsync(orvane::ZeroDuration));
  while (!q->texts.empty() && !q->closing) {
    std::vector<std::string> batch;
    size_t bytes = 0;
    while (!q->texts.empty() && bytes < kBatchBytes) {
      bytes += q->texts.front().size() + kNotificationOverhead;
      batch.push_back(std::move(q->texts.front()));
      q->texts.pop_front();
    }
    bool failed = false;
    try {
      auto sending = vesmar::sendBatch(q->session, std::move(batch), vesmar::Opcode::Text);
      co_await sending;
    } catch (const orvane::CancelledError&) {
      failed = true;
    } catch (const std::exception& e) {
      SVP_TRACE("Notifications not sent", topics = "jsonrpc server ws", ("err", std::string_view(e.what())));
      failed = true;
    }
    q->release(bytes);
    if (failed) {
      // The session is closing: nothing more reaches it.
      q->closing = true;
      size_t rest = 0;
      for (const auto& t : q->texts) rest += t.size() + kNotificationOverhead;
      q->texts.clear();
      q->release(rest);
    }
  }
  q->writing = false;
}

// Queues `text` for the session, or closes the session when that would take
// it, or all sessions together, past their bound.
bool queueNotification(const std::shared_ptr<NotificationQueue>& q, std::string text) {
  if (q->closing || q->session->readyState != vesmar::ReadyState::Open) return false;
  RpcWebSocketServer& server = *q->server;
  const size_t n = text.size() + kNotificationOverhead;
  if (q->bytes + n > server.notificationLimits.perSession) {
    q->fallBehind("per session");
    return false;
  }
  while (server.queuedNotificationBytes + n > server.notificationLimits.total) {
    NotificationQueue* largest = q.get();
    for (NotificationQueue* other : server.notificationQueues)
      if (!other->closing && other->bytes > largest->bytes) largest = other;
    largest->fallBehind("all sessions");
    if (largest == q.get()) return false;
  }
  q->bytes += n;
  server.queuedNotificationBytes += n;
  q->texts.push_back(std::move(text));
  if (!q->writing) {
    q->writing = true;
    orvane::asyncSpawn(writeNotifications(q));
  }
  return true;
}

// A session is a client of its own, of the party of its source host.
RpcCallerRef sessionCaller(const RpcWebSocketServerRef& server, vesmar::WSSessionRef session,
                           const std::optional<orvane::TransportAddress>& peer) {
  auto caller = std::make_shared<RpcCaller>();
  caller->key = "ws#" + std::to_string(++server->sessionsServed);
  caller->party = partyOf(peer);
  auto queue = std::make_shared<NotificationQueue>(server, std::move(session), caller->key);
  caller->notify = [queue](std::string text) { return queueNotification(queue, std::move(text)); };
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
        auto answering =
            vesmar::sendResponse(request, vesmar::HttpCode::Http503, {}, std::vector<uint8_t>(text.begin(), text.end()),
                                 vesmar::HttpVersion11, {});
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
