#pragma once
// The JSON-RPC frontend: one listener per listen URL, over plain HTTP or
// WebSocket, whose router serves the verified API's `eth_*` methods.
//
// Each row of the verified API's method table (ExecutionApiFrontend::methods)
// checks and decodes the request's parameters, runs its query, and writes
// the value as the method's EthJson result (api/method_rows.hpp). Errors
// carry the codes client libraries classify them by, a message that says
// what happened, and
// in `data` the engine's kind and text ("<EngineError kind> -> <message>"):
//   -32602 "invalid params: <reason>" for a wrong parameter count, a missing
//          or undecodable parameter (`data`: "Expected 2 JSON parameter(s)
//          but got 1", "Parameter [address] of type 'Address' could not be
//          decoded: ...") and any other request that cannot be served as
//          asked (FrontendError);
//   -32005 "limit exceeded: <reason>" for a request beyond one of the
//          proxy's bounds;
//   -32000 "verification failed: <reason>" for a server's answer that did
//          not verify (VerificationError, InvalidDataError);
//   -32000 "no execution server available: <reason>" when no server could
//          be reached or none answered usably (the Backend* kinds); when
//          none could be asked at all, the reason says of each server (by
//          its URL as logged) its last error or why it is set aside;
//   -32000 "<reason>" for data not available (yet) (UnavailableDataError).
// A query whose error carries an error object (an execution server's
// answer to the request, a reverted call, a limit) answers that object's
// code, message and data as they stand.

#include <memory>
#include <string>
#include <vector>

#include "json_rpc/servers/httpserver.hpp"
#include "json_rpc/servers/websocketserver.hpp"
#include "orvane/http/uri.hpp"
#include "verified_proxy/api/method_rows.hpp"
#include "verified_proxy/backends/json_rpc_backend.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

inline constexpr std::string_view kDefaultListenHost = "127.0.0.1";
inline constexpr int64_t kDefaultListenPort = 8545;
// The most serving threads an HTTP listener is given.
inline constexpr uint64_t kMaxHttpThreads = 64;

struct JsonRpcServer;
using JsonRpcServerRef = std::shared_ptr<JsonRpcServer>;

// What a listener allows its clients; the defaults bound nothing.
struct FrontendLimits {
  json_rpc::ServerLimits server;
  json_rpc::RouterLimits router;
  // What a WebSocket listener holds of its sessions' notifications.
  json_rpc::NotificationLimits notifications;
  // Threads serving an HTTP listener's connections beside the event loop
  // (0: none; json_rpc/servers/serving_threads.hpp).
  size_t httpThreads = 0;
};

// Descriptors kept free for what the proxy opens itself (backends, the
// database, accepting a connection only to refuse it) when every listener
// is full.
inline constexpr uint64_t kSpareDescriptors = 64;
// The per-listener connection cap for a configured one (0: none) so that
// `listeners` full listeners fit the open-file limit `openFiles` (0:
// unknown) with the spare descriptors left; -1 for no cap.
int64_t fitConnectionCap(uint64_t configured, size_t listeners, uint64_t openFiles);

struct JsonRpcServer {
  std::string url;  // as configured
  ClientKind kind = ClientKind::Http;
  json_rpc::RpcHttpServerRef httpServer;     // kind Http
  json_rpc::RpcWebSocketServerRef wsServer;  // kind WebSocket
  bool serving = false;                      // started

  // Binds the listener for `url`; it accepts nothing until `start`.
  // Errors are (FrontendError, <reason>): "Could not parse the port
  // number", "Illegal port number!", "Invalid listen address: <host> (the
  // URL needs an IP address, ...)" for a host that is no IP literal
  // (invalidListenHostText), "Invalid URL scheme: <scheme as written> (the
  // URL needs http:// or ws://)" (invalidSchemeText),
  // "TLS listeners are not supported; put a TLS terminator in front" for
  // https and wss, and "Unable to create server: <reason>".
  static EngineResult<JsonRpcServerRef> init(const std::string& url, const FrontendLimits& limits = {});

  json_rpc::RpcRouter& router();
  // The bound address ("127.0.0.1:8545"), port 0 resolved.
  std::string localAddress() const;
};

// Starts accepting: (FrontendError, <message>) when the listener cannot.
EngineResult<void> start(const JsonRpcServerRef& server);
// Stops accepting and waits until the listener and the connections it
// served are closed; never fails. The listener first lets the calls it is
// answering finish for up to `grace`, then answers those still open with
// the JSON-RPC error -32000 "shutting down" (HTTP: with 503; WebSocket: on
// the session, each call by its id, before the session closes). One never
// started is closed at once.
orvane::Future<void> stop(JsonRpcServerRef server, orvane::Duration grace = {});

// The CORS origin check of an HTTP listener; an empty list allows every
// origin (answered with "Access-Control-Allow-Origin: *").
json_rpc::HttpAuthHook httpCors(std::vector<orvane::Uri> allowedOrigins);

// Registers every row of `frontend`'s table, and the methods answered
// without its data (net_version, web3_sha3, ...), in the server's router.
void injectEngineFrontend(const JsonRpcServerRef& server, ExecutionApiFrontendRef frontend);
void injectEngineFrontend(json_rpc::RpcRouter& router, ExecutionApiFrontendRef frontend);

// The names of the served methods: the rows of `api`, then the methods
// answered without its data.
std::vector<std::string> servedMethods(const ExecutionApiFrontend& api);

}  // namespace verified_proxy
