#pragma once
// The common base of the JSON-RPC servers: the router they answer with and
// the connection objects of their open sessions.

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "json_rpc/client.hpp"
#include "json_rpc/router.hpp"
#include "orvane/limits.hpp"
#include "orvane/rc.hpp"

namespace json_rpc {

// Connection objects compare by identity.
struct RpcConnectionRefHash {
  size_t operator()(const RpcConnectionRef& r) const noexcept { return std::hash<const void*>{}(r.get()); }
};

// What a server allows its clients; the defaults bound nothing. Set before
// the server's listeners are added (HTTP) or it is started (WebSocket).
struct ServerLimits {
  // Receiving one HTTP request, head and body (408 beyond); the opening
  // request of a WebSocket connection.
  orvane::Duration requestTimeout = orvane::InfiniteDuration;
  // Open connections per listener (-1: no limit).
  int64_t maxConnections = -1;
  // A silent WebSocket session is pinged after this, and closed (1001)
  // after as long again.
  orvane::Duration wsIdleTimeout = orvane::InfiniteDuration;
  // A WebSocket message must be whole this long after it began (1008).
  orvane::Duration wsMessageTimeout = orvane::InfiniteDuration;
  // Shared by the request bodies and messages held at once (none: no bound).
  orvane::ByteBudgetRef requestBudget;
  // A client that leaves a piece of an answer (or a notification) untaken
  // this long loses its connection, and what the answers pinned is freed.
  orvane::Duration writeTimeout = orvane::InfiniteDuration;
};

class RpcServer : public orvane::RcObject {
 public:
  RpcRouter router;
  ServerLimits limits;
  // The HTTP server never puts anything here.
  std::unordered_set<RpcConnectionRef, RpcConnectionRefHash> connections;

  // The calls being answered (an HTTP request, a WebSocket message), each
  // by its routing, for a stop that lets them finish and answers those
  // still open itself (finishInFlight).
  std::unordered_map<uint64_t, orvane::Future<std::string>> answering;
  uint64_t nextRequest = 0;
  // Set on the server's loop once a stop's grace period ended; read by the
  // threads serving its connections too.
  std::atomic<bool> shuttingDown{false};
  std::unordered_set<uint64_t> shutDown;  // calls whose routing the stop cancelled
};
using RpcServerRef = orvane::Ref<RpcServer>;

// After the listener stopped: lets the calls being answered finish for up
// to `grace`, then cancels the routing of each one still open, which its
// server answers with the JSON-RPC error -32000 "shutting down", and waits
// up to a second for those answers to leave. Never fails.
orvane::Future<void> finishInFlight(RpcServerRef server, orvane::Duration grace);

// The answer text for `data` on the server's router; fails only by
// cancellation.
inline orvane::Future<std::string> route(const RpcServer& server, std::string_view data) {
  return route(server.router, data);
}

}  // namespace json_rpc
