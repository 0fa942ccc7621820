#pragma once
// JSON-RPC 2.0 over HTTP/1.1: every request on a listener is one request
// text, answered by the router as the body of a "200 OK" of known length.
// Authentication hooks run first and may answer a request themselves.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json_rpc/server.hpp"
#include "orvane/http/httpserver.hpp"

namespace json_rpc {

// None lets the request go on; a response answers it instead of the router.
// The future may fail with any catchable error.
using HttpAuthHook = std::function<orvane::Future<std::optional<orvane::HttpResponseRef>>(orvane::HttpRequestRef)>;

// Answers a request where it was read and decoded, without the router: the
// whole answer text, or none to route the request as any other. It is
// asked on the serving threads, several at once, and must be safe for
// that; it must answer only what the router would answer at that moment.
using AnswerHere = std::function<std::optional<std::string>(const RequestBatchRx& request)>;

inline constexpr std::string_view kRpcHttpServerIdent = "kru-json-rpc";

class RpcHttpServer : public RpcServer {
 public:
  std::vector<orvane::HttpServerRef> httpServers;
  std::vector<HttpAuthHook> authHooks;
  // The flags of listeners added from now on. Without Http11Pipeline every
  // connection serves one request; with it a client that asks to keep the
  // connection sends its next request on the same one.
  orvane::EnumSet<orvane::HttpServerFlags> serverFlags;
  // Threads that serve the listeners' connections beside this loop, which
  // routes every request (serving_threads.hpp); 0: this loop serves them
  // too. Set before start; the hooks must then be safe to run on any
  // thread, each request's on the thread serving its connection.
  size_t servingThreads = 0;
  // With serving threads, asked first for each request decoded, until the
  // server stops (set before start). Unused without them.
  AnswerHere answerHere;
  std::shared_ptr<class ServingThreads> threads;
};
using RpcHttpServerRef = orvane::Ref<RpcHttpServer>;

// The answer of a request the stop ended: 503 with this JSON-RPC error.
inline constexpr std::string_view kShuttingDownAnswer =
    R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"shutting down"},"id":null})";

// The server with its own copy of `router`, without listeners.
RpcHttpServerRef newRpcHttpServer(const RpcRouter& router = {}, std::vector<HttpAuthHook> authHooks = {});
// Adds a listener per address; raises only when none could be added, then
// the error of the last address. Raises: RpcBindError.
RpcHttpServerRef newRpcHttpServer(const std::vector<orvane::TransportAddress>& addresses, const RpcRouter& router = {},
                                  std::vector<HttpAuthHook> authHooks = {});

// Raises: RpcBindError ("Unable to create server: " and the reason).
void addHttpServer(const RpcHttpServerRef& server, const orvane::TransportAddress& address);
void addHttpServers(const RpcHttpServerRef& server, const std::vector<orvane::TransportAddress>& addresses);

void start(const RpcHttpServerRef& server);
orvane::Future<void> stop(RpcHttpServerRef server);
orvane::Future<void> closeWait(RpcHttpServerRef server);
// finishInFlight (server.hpp) answers each request still open at a stop
// with 503 and kShuttingDownAnswer; so is any request the server sees from
// then on (one that comes on a kept connection before its body is read),
// and the connection ends with that answer.

// The request callback every listener is given.
orvane::HttpProcessCallback2 processClientRpc(RpcHttpServerRef server);
// Answers one request through the router; fails only by cancellation.
orvane::Future<orvane::HttpResponseRef> serveHTTP(RpcHttpServerRef server, orvane::HttpRequestRef request);

// Tests only: each routing a server's loop starts from now on first calls
// `raise`, which throws what the routing is to fail with (nullptr: none).
// No request can make a routing fail; the tests of how a server answers
// its own failures do.
void failRoutingsForTesting(void (*raise)());

}  // namespace json_rpc
