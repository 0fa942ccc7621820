/*
 * Serves JSON-RPC over HTTP listeners and shuts them down in steps. Each listener gets one
 * callback, which hands a request to answerRequest together with an OnLoop; that object supplies
 * the hooks, the stop flag and, through ListedRouting, the routing. A routing is entered in the
 * server's `answering` table before its future is handed out, so that finishInFlight can find and
 * cancel it. start serves the listeners added by then, on this loop or on serving threads.
 */
#include "json_rpc/servers/httpserver.hpp"

#include "json_rpc/servers/httpserver_parts.hpp"
#include "json_rpc/servers/serving_threads.hpp"

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "orvane/transports/ipaddress.hpp"
#include "results/exception_text.hpp"
#include "strelko/log.hpp"

namespace json_rpc {

using orvane::Future;
using orvane::HttpResponseRef;

namespace detail {

void (*routingFault)() = nullptr;

// Gives one line for a log, for example "(kind: K, code: 400, error: E, remote: none)" when the
// peer's address is unknown.
std::string describe(const orvane::HttpProcessError& e) {
  std::string s = "(kind: ";
  s += orvane::enumName(e.kind);
  s += ", code: ";
  s += std::to_string(vesmar::httpCodeNumber(e.code));
  s += ", error: ";
  s += results::exceptionText(e.exc);
  s += ", remote: ";
  s += e.remote ? orvane::toString(*e.remote) : std::string("none");
  s += ')';
  return s;
}

// Builds the settings from the server's limits and flags as they are at the call. A listener gets
// them when it is created, so a limit changed later reaches only listeners added after the change.
orvane::HttpServerSettings listenerSettings(const RpcHttpServer& server) {
  orvane::HttpServerSettings settings;
  settings.serverFlags = server.serverFlags;
  settings.socketFlags = {orvane::ServerFlags::ReuseAddr, orvane::ServerFlags::TcpNoDelay};
  settings.serverIdent = std::string(kRpcHttpServerIdent);
  settings.maxConnections = server.limits.maxConnections;
  settings.bufferSize = 100;
  settings.backlogSize = 4096;
  settings.headersTimeout = orvane::seconds(10);
  settings.requestTimeout = server.limits.requestTimeout;
  settings.writeTimeout = server.limits.writeTimeout;
  settings.maxHeadersSize = 8192;
  settings.maxRequestBodySize = kDefaultMaxMessageSize;
  settings.requestBudget = server.limits.requestBudget;
  return settings;
}

}  // namespace detail

RpcHttpServerRef newRpcHttpServer(const RpcRouter& router, std::vector<HttpAuthHook> authHooks) {
  auto s = orvane::makeRef<RpcHttpServer>();
  s->router = router;
  s->authHooks = std::move(authHooks);
  return s;
}

RpcHttpServerRef newRpcHttpServer(const std::vector<orvane::TransportAddress>& addresses, const RpcRouter& router,
                                  std::vector<HttpAuthHook> authHooks) {
  auto s = newRpcHttpServer(router, std::move(authHooks));
  addHttpServers(s, addresses);
  return s;
}

void addHttpServer(const RpcHttpServerRef& server, const orvane::TransportAddress& address) {
  const orvane::HttpServerSettings settings = detail::listenerSettings(*server);
  auto created = orvane::newHttpServer(address, processClientRpc(server), settings);
  // A listener is stored only once it was created, so the loops over `httpServers` need no check
  // for failed ones.
  if (created.isErr()) {
    SVP_ERROR("Failed to create server", topics = "jsonrpc server http", ("address", orvane::toString(address)),
              ("message", orvane::transportOsErrorMessage(created.error())));
    throw RpcBindError("Unable to create server: " + orvane::transportOsErrorMessage(created.error()));
  }
  server->httpServers.push_back(std::move(created.value()));
}

// With three addresses of which the second fails, the server ends up with two listeners and
// nothing is raised. The test is on the whole list, so a server that already had a listener gets
// no exception even when every new address fails; each failure is still logged.
void addHttpServers(const RpcHttpServerRef& server, const std::vector<orvane::TransportAddress>& addresses) {
  std::exception_ptr lastError;
  for (const auto& a : addresses) {
    try {
      addHttpServer(server, a);
    } catch (const JsonRpcError&) {
      lastError = std::current_exception();
    }
  }
  if (server->httpServers.empty() && lastError) std::rethrow_exception(lastError);
}

void start(const RpcHttpServerRef& server) {
  for (const auto& s : server->httpServers)
    SVP_INFO("Starting JSON-RPC HTTP server", topics = "jsonrpc server http", ("url", orvane::toString(s->baseUri)),
             ("servingThreads", server->servingThreads));
  if (server->servingThreads > 0) {
    // A repeated start keeps the threads already running, and a server without listeners gets
    // none.
    if (!server->threads && !server->httpServers.empty())
      server->threads = startServingThreads(*server, server->servingThreads);
    // The serving threads take over the listeners' connections, so the listeners are not started
    // on this loop as well.
    return;
  }
  for (const auto& s : server->httpServers) orvane::start(s);
}

Future<void> stop(RpcHttpServerRef server) {
  // The threads stop taking connections before the listeners are stopped one after another.
  if (server->threads) stopAccepting(*server->threads);
  for (const auto& s : server->httpServers) {
    co_await orvane::stop(s);
    SVP_INFO("Stopped JSON-RPC HTTP server", topics = "jsonrpc server http", ("url", orvane::toString(s->baseUri)));
  }
}

Future<void> closeWait(RpcHttpServerRef server) {
  if (server->threads) {
    auto closing = closeServingThreads(server->threads);
    co_await closing;
  }
  for (const auto& s : server->httpServers) co_await orvane::closeWait(s);
}

namespace detail {

// No owner is passed, so the decoded request borrows nothing from `raw`, which may be freed after
// the return.
void decodeSmallBody(const std::vector<uint8_t>& raw, size_t maxBatchCalls, RequestBody& out) {
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  decodeRequest(text, nullptr, maxBatchCalls, out.decoded);
  // Text and decoded form are counted together: 300 bytes of text that decode into 500 make 800.
  out.bytes = static_cast<int64_t>(text.size() + decodedBytes(out.decoded.request));
}

Future<RequestBody> decodeLargeBody(std::vector<uint8_t> raw, size_t maxBatchCalls) {
  RequestBody out;
  out.large.emplace();
  // The bytes move into shared storage before the view is taken. The decoded parameters borrow
  // from that storage, and passing it as owner keeps it alive after this coroutine ends.
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(raw));
  const std::string_view text(reinterpret_cast<const char*>(shared->data()), shared->size());
  auto decoding = decodeRequestInParts(text, shared, maxBatchCalls);
  out.decoded = co_await orvane::take(decoding);
  out.bytes = static_cast<int64_t>(text.size() + decodedBytes(out.decoded.request));
  co_return out;
}

Future<HttpResponseRef> shutDownAnswer(orvane::HttpRequestRef request) {
  HttpResponseRef resp = orvane::getResponse(request);
  resp->status = vesmar::HttpCode::Http503;
  // The server is going: the client is told to take its next request
  // elsewhere, and the connection ends with this answer (as it must where
  // the body was left unread).
  resp->flags.excl(orvane::HttpResponseFlags::KeepAlive);
  orvane::addHeader(resp, "Content-Type", "application/json");
  // The answer is a constant with static storage, so the pointer stays valid while the send is
  // suspended.
  const auto* bytes = reinterpret_cast<const uint8_t*>(kShuttingDownAnswer.data());
  co_await orvane::sendBody(resp, bytes, kShuttingDownAnswer.size());
  co_return resp;
}

RpcCallerRef httpCaller(const std::optional<orvane::TransportAddress>& peer) {
  auto caller = std::make_shared<RpcCaller>();
  caller->party = partyOf(peer);
  // Requests from the same party get separate caller objects but equal keys: party "P" gives
  // "http#P".
  caller->key = "http#" + caller->party;
  return caller;
}

// Asks the hooks in order; the first one that answers or fails decides, and those after it are not
// called. An empty result means that the request goes on to the router.
Future<std::optional<HttpResponseRef>> askHooks(const std::vector<HttpAuthHook>* hooks,
                                                orvane::HttpRequestRef request) {
  for (const auto& hook : *hooks) {
    std::exception_ptr failure;
    std::optional<HttpResponseRef> answer;
    try {
      auto asking = hook(request);
      answer = co_await asking;
    } catch (const orvane::CancelledError&) {
      // Cancellation must pass through; the handler below would turn it into an error response and
      // the request would carry on.
      throw;
    } catch (const std::exception& e) {
      SVP_ERROR("Internal error while processing JSON-RPC hook", topics = "jsonrpc server http",
                ("msg", std::string_view(e.what())));
      failure = std::current_exception();
    }
    if (failure) co_return orvane::defaultResponse(failure);
    if (answer) co_return answer;
  }
  co_return std::nullopt;
}

Future<std::string> ListedRouting::start(DecodedRequest&& decoded,
                                         const std::optional<orvane::TransportAddress>& peer) {
  // Raised before an id is taken or an entry made, so a routing that fails here leaves nothing for
  // finishInFlight to wait on.
  if (routingFault) routingFault();
  // The caller is set on a copy, so requests in progress at the same time don't overwrite each
  // other's. The copy shares the method table.
  RpcRouter router = server_->router;
  router.caller = httpCaller(peer);
  auto routing = route(std::move(router), std::move(decoded));
  id_ = server_->nextRequest++;
  // The table and the caller hold the same routing: cancelling it through the table ends the
  // future being awaited. Ids come from a counter, so an entry can't collide with one still open.
  server_->answering.emplace(id_, routing);
  listed_ = true;
  return routing;
}

}  // namespace detail

namespace {

// The server's own loop reads the request and routes it.
struct OnLoop {
  RpcHttpServerRef server;
  // Null for serveHTTP, which brings no hooks; otherwise it points into the server, which the
  // reference above keeps alive.
  const std::vector<HttpAuthHook>* hookList;

  const std::vector<HttpAuthHook>* hooks() const noexcept { return hookList; }
  // Relaxed order is enough, as this path runs on the loop that sets the flag.
  bool shuttingDown() const noexcept { return server->shuttingDown.load(std::memory_order_relaxed); }
  size_t maxBatchCalls() const noexcept { return server->router.limits.maxBatchCalls; }

  struct Call {
    detail::ListedRouting routing;
    explicit Call(const OnLoop& path) noexcept : routing(*path.server) {}
    // Nothing is answered ahead of the router on this path, so the server's own `answerHere` is
    // not consulted.
    static std::optional<std::string> answerHere(const DecodedRequest&) noexcept { return std::nullopt; }
    Future<std::string> ask(DecodedRequest&& decoded, const std::optional<orvane::TransportAddress>& peer) {
      return routing.start(std::move(decoded), peer);
    }
    static detail::Reply replyOf(std::string text) {
      detail::Reply r;
      r.text = std::move(text);
      return r;
    }
    bool endedByStop() const { return routing.endedByStop(); }
  };
};

}  // namespace

Future<HttpResponseRef> serveHTTP(RpcHttpServerRef server, orvane::HttpRequestRef request) {
  return detail::answerRequest(OnLoop{std::move(server), nullptr}, orvane::RequestFence(results::ok(request)));
}

void failRoutingsForTesting(void (*raise)()) { detail::routingFault = raise; }

orvane::HttpProcessCallback2 processClientRpc(RpcHttpServerRef server) {
  // The listeners hold the callback and the server holds the listeners: a
  // plain pointer breaks the cycle; the server outlives its listeners.
  RpcHttpServer* raw = server.get();
  return [raw](orvane::RequestFence fence) {
    // A counted reference is made for each request, so the server and its hook list last until
    // that request is answered.
    return detail::answerRequest(OnLoop{RpcHttpServerRef(raw), &raw->authHooks}, std::move(fence));
  };
}

}  // namespace json_rpc
