/*
 * Builds, starts and stops a JSON-RPC server that listens over either HTTP or WebSocket, chosen by
 * the scheme of its listen URL. init checks the URL, creates the one matching transport and copies
 * the limits into it; start and stop then branch on the kind stored there. The serving flag, set
 * once start succeeds, tells stop whether calls need draining or the transport only needs closing.
 * HTTP requests pass through a CORS hook, which either answers them itself or returns an empty
 * optional to let them go on.
 */
#include "verified_proxy/frontend/json_rpc_frontend.hpp"

#include <algorithm>
#include <limits>

#include "orvane/http/httptable.hpp"
#include "orvane/transports/common.hpp"
#include "utils/asciitext.hpp"
#include "utils/base10.hpp"
#include "verified_proxy/backends/url_checks.hpp"

namespace verified_proxy {

namespace {

// Wraps a message as a FrontendError for init, which reports bad input and caught transport errors
// as results.
EngineResult<JsonRpcServerRef> frontendError(std::string message) {
  return results::err(engineError(EngineError::FrontendError, std::move(message)));
}

// A signed decimal: optional sign, digits, underscores after a digit
// skipped; none for anything else or beyond the 64-bit range.
results::Opt<int64_t> parsePort(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  size_t digits = 0;
  // The negative range reaches one further than the positive one: 2^63 is accepted after a minus
  // sign, while the positive limit is 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '_' && digits > 0) {
      ++i;
      continue;
    }
    if (!utils::isDecimalDigit(c)) return results::none();
    if (!utils::Base10::pushDigit(magnitude, static_cast<unsigned>(c - '0')) || magnitude > limit)
      return results::none();
    ++digits;
    ++i;
  }
  // Rejects an empty text or a lone sign. "8_545" gives 8545, while "_8545" already failed in the
  // loop because no digit came before the underscore.
  if (digits == 0) return results::none();
  // A magnitude of 2^63 has no positive int64_t counterpart, so it maps straight to the minimum
  // instead of being cast and negated.
  if (negative)
    return results::ok(magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                        : -static_cast<int64_t>(magnitude));
  return results::ok(static_cast<int64_t>(magnitude));
}

}  // namespace

// Lowers a configured connection cap to a per-listener share of the file descriptors. A configured
// 0 means no cap was set, so the share is taken as it is; a zero openFiles or listeners skips the
// fitting. With 1000 configured and a share of 300, the result is 300; with 200 configured it
// stays 200.
int64_t fitConnectionCap(uint64_t configured, size_t listeners, uint64_t openFiles) {
  uint64_t cap = configured;
  if (openFiles > 0 && listeners > 0) {
    // With plenty of descriptors a fixed reserve is held back; with few, half of them are, since
    // subtracting the reserve could leave nothing or wrap below zero. At exactly twice the reserve
    // both formulas give the reserve divided by the listeners, so the share does not jump there.
    const uint64_t fit = openFiles > 2 * kSpareDescriptors ? (openFiles - kSpareDescriptors) / listeners
                                                           : std::max<uint64_t>(1, openFiles / (2 * listeners));
    if (cap == 0 || cap > fit) cap = fit;
  }
  if (cap == 0) return -1;
  // Clamping first keeps a huge configured value from turning negative in the cast, where it could
  // be mistaken for the -1 returned when there is no cap.
  return static_cast<int64_t>(std::min<uint64_t>(cap, static_cast<uint64_t>(INT64_MAX)));
}

EngineResult<JsonRpcServerRef> JsonRpcServer::init(const std::string& url, const FrontendLimits& limits) {
  // An empty origin list makes the hook accept every origin.
  std::vector<json_rpc::HttpAuthHook> hooks{httpCors({})};
  orvane::Uri uri = orvane::parseUri(url);
  std::string host = uri.hostname.empty() ? std::string(kDefaultListenHost) : uri.hostname;
  int64_t port = kDefaultListenPort;
  if (!uri.port.empty()) {
    auto parsed = parsePort(uri.port);
    if (parsed.isNone()) return frontendError("Could not parse the port number");
    port = parsed.get();
  }
  // parsePort takes any signed 64-bit value, so the range is enforced here, before the cast to
  // Port: "-1" and "65536" both parse and are refused at this point.
  if (port < 0 || port > 65535) return frontendError("Illegal port number!");
  auto ip = orvane::parseIpAddress(host);
  if (!ip) return frontendError(invalidListenHostText(uri));
  const orvane::TransportAddress address = orvane::initTAddress(ip.value(), static_cast<orvane::Port>(port));
  // Lowercased for the comparisons, so "HTTP" selects the same branch as "http"; the error text
  // below still quotes the scheme as written.
  std::string scheme = orvane::toLowerAscii(uri.scheme);
  if (scheme == "https" || scheme == "wss") {
    // Serving these as plaintext would hand clients a false sense of privacy.
    return frontendError("TLS listeners are not supported; put a TLS terminator in front");
  }
  if (scheme != "http" && scheme != "ws")
    return frontendError(invalidSchemeText(uri, url, uri.scheme, kListenUrlSchemes));
  auto server = std::make_shared<JsonRpcServer>();
  server->url = url;
  try {
    // kind and the matching server pointer are set together, because the other methods pick the
    // pointer to dereference from kind alone.
    if (scheme == "http") {
      server->kind = ClientKind::Http;
      server->httpServer = json_rpc::newRpcHttpServer({}, std::move(hooks));
      // Wallets and scripts send many small calls: a kept connection spares
      // each one a TCP handshake.
      server->httpServer->serverFlags = {orvane::HttpServerFlags::Http11Pipeline};
      server->httpServer->limits = limits.server;
      server->httpServer->servingThreads = limits.httpThreads;
      json_rpc::addHttpServers(server->httpServer, {address});
    } else {
      server->kind = ClientKind::WebSocket;
      server->wsServer = json_rpc::newRpcWebSocketServer(address);
      server->wsServer->router = {};
      server->wsServer->limits = limits.server;
      server->wsServer->notificationLimits = limits.notifications;
    }
    // Has to follow the transport setup: router() needs kind and its pointer, and the WebSocket
    // branch replaces its router, which would discard limits set earlier.
    server->router().limits = limits.router;
  } catch (const json_rpc::JsonRpcError& e) {
    return frontendError(e.message());
  }
  return results::ok(std::move(server));
}

// The reference points into the transport server, so it must not outlive this object.
json_rpc::RpcRouter& JsonRpcServer::router() {
  return kind == ClientKind::Http ? httpServer->router : wsServer->router;
}

// Reads the address from the transport rather than from url. The HTTP case relies on init having
// added one listener, since front() needs a non-empty list.
std::string JsonRpcServer::localAddress() const {
  if (kind == ClientKind::Http) return orvane::toString(httpServer->httpServers.front()->instance->local);
  return orvane::toString(wsServer->server->localAddress());
}

EngineResult<void> start(const JsonRpcServerRef& server) {
  try {
    if (server->kind == ClientKind::Http) {
      json_rpc::start(server->httpServer);
    } else {
      json_rpc::start(server->wsServer);
    }
  } catch (const json_rpc::JsonRpcError& e) {
    return results::err(engineError(EngineError::FrontendError, e.message()));
  }
  // Reached only when the transport started without throwing, so after a failed start stop() takes
  // the plain closing path.
  server->serving = true;
  return results::ok();
}

// Takes the reference by value so the coroutine keeps the server alive across its suspensions. The
// grace period applies only to a server that was started.
orvane::Future<void> stop(JsonRpcServerRef server, orvane::Duration grace) {
  if (!server->serving && server->kind == ClientKind::Http) {
    co_await json_rpc::closeWait(server->httpServer);
  } else if (!server->serving) {
    co_await json_rpc::closeWait(server->wsServer);
  } else if (server->kind == ClientKind::Http) {
    // The HTTP order is to stop first, then give calls in flight their grace, and close last;
    // closing earlier would cut off the calls being waited for.
    co_await json_rpc::stop(server->httpServer);
    auto finishing = json_rpc::finishInFlight(server->httpServer, grace);
    co_await finishing;
    auto closing = json_rpc::closeWait(server->httpServer);
    co_await closing;
  } else {
    json_rpc::stop(server->wsServer);
    co_await json_rpc::closeWait(server->wsServer);
    // Calls open on the sessions get their grace and then "shutting down";
    // the sessions still open end with the server, as the HTTP server's
    // kept connections do.
    auto finishing = json_rpc::finishInFlight(server->wsServer, grace);
    co_await finishing;
    co_await json_rpc::drop(server->wsServer);
  }
}

// ---- CORS --------------------------------------------------------------------------

namespace {

bool sameOrigin(const orvane::Uri& a, const orvane::Uri& b) {
  return a.hostname == b.hostname && a.scheme == b.scheme && a.port == b.port;
}

// An empty result lets the request go on, a response ends it here. Both arguments are held by
// value because the coroutine may outlive its caller's frame.
orvane::Future<std::optional<orvane::HttpResponseRef>> corsCheck(
    std::shared_ptr<const std::vector<orvane::Uri>> allowed, orvane::HttpRequestRef request) {
  std::vector<std::string> origins = request->headers.getList("Origin");
  const bool everyOriginAllowed = allowed->empty();
  if (origins.size() > 1) {
    auto answering =
        orvane::respond(request, vesmar::HttpCode::Http400, "Only a single Origin header must be specified");
    co_return co_await answering;
  }
  // Keeps the front() below valid whatever the calling hook has checked.
  if (origins.empty()) co_return std::nullopt;
  orvane::Uri origin = orvane::parseUri(origins.front());
  orvane::HttpResponseRef resp = orvane::getResponse(request);
  bool contained = false;
  for (const auto& entry : *allowed) contained = contained || sameOrigin(entry, origin);
  if (!everyOriginAllowed && !contained) {
    auto answering = orvane::respond(request, vesmar::HttpCode::Http403, "Origin not allowed");
    co_return co_await answering;
  }
  if (everyOriginAllowed) {
    orvane::addHeader(resp, "Access-Control-Allow-Origin", "*");
  } else {
    // The answer now depends on the caller's origin, so caches must not reuse it for another one.
    // The "*" answer is the same for everybody and needs no such mark.
    orvane::addHeader(resp, "Vary", "Origin");
    orvane::addHeader(resp, "Access-Control-Allow-Origin", origins.front());
  }
  std::vector<std::string> methods = request->headers.getList("Access-Control-Request-Method");
  // Only a preflight, an OPTIONS request naming the method it intends to use, is answered here.
  // Other requests go on with the origin headers already added to their response.
  if (request->meth != vesmar::HttpMethod::MethodOptions || methods.empty()) co_return std::nullopt;
  orvane::addHeader(resp, "Access-Control-Allow-Methods", "GET, POST");
  orvane::addHeader(resp, "Vary", "Access-Control-Request-Method");
  std::vector<std::string> requested = request->headers.getList("Access-Control-Request-Headers");
  if (!requested.empty()) {
    std::string joined;
    // Repeated header lines become one list: "content-type" and "x-id" give "content-type,x-id".
    // The requested names are granted as asked, with no filtering.
    for (const auto& h : requested) joined += (joined.empty() ? "" : ",") + h;
    orvane::addHeader(resp, "Access-Control-Allow-Headers", joined);
    orvane::addHeader(resp, "Vary", "Access-Control-Request-Headers");
  }
  auto answering = orvane::respond(request, vesmar::HttpCode::Http204, "");
  co_return co_await answering;
}

}  // namespace

json_rpc::HttpAuthHook httpCors(std::vector<orvane::Uri> allowedOrigins) {
  // The list is shared and immutable, so copies of the hook and checks still running can use it at
  // once without copying it.
  auto allowed = std::make_shared<const std::vector<orvane::Uri>>(std::move(allowedOrigins));
  return [allowed](orvane::HttpRequestRef request) {
    // A request without an Origin (no browser's) goes on as it is.
    if (!request->headers.contains("origin")) {
      auto on = orvane::newFuture<std::optional<orvane::HttpResponseRef>>();
      orvane::complete(on, std::optional<orvane::HttpResponseRef>());
      return on;
    }
    return corsCheck(allowed, std::move(request));
  };
}

}  // namespace verified_proxy
