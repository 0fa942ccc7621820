#pragma once
// JSON-RPC 2.0 over WebSocket: each HTTP request on the listener passes the
// authentication hooks, is upgraded, and the session is then served for its
// whole life by a connection object of the WebSocket client's class, whose
// router answers through a copy of the server's router.

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "json_rpc/clients/websocketclient.hpp"
#include "json_rpc/server.hpp"
#include "orvane/streams/hmacdrbg.hpp"
#include "vesmar/ws_handshake.hpp"

namespace json_rpc {

// True lets the request go on; false ends its handling here (the hook has
// dealt with it). The future may fail with any catchable error.
using WsAuthHook = std::function<orvane::Future<bool>(vesmar::HttpRequest)>;

// The notifications held for sessions and not yet written. A session past
// its own bound reads too slowly to keep up (or not at all) and is closed;
// past the bound of all sessions together, the one holding the most is.
// Each notification counts its text and kNotificationOverhead.
struct NotificationLimits {
  size_t perSession = size_t{16} << 20;
  size_t total = size_t{256} << 20;
};
inline constexpr size_t kNotificationOverhead = 64;

struct NotificationQueue;

class RpcWebSocketServer : public RpcServer {
 public:
  vesmar::WSServerRef wsserver;
  int64_t maxMessageSize = kDefaultMaxMessageSize;
  vesmar::HttpServerRef server;
  std::vector<WsAuthHook> authHooks;
  NotificationLimits notificationLimits;
  // What the sessions' notification queues hold now, and the queues.
  size_t queuedNotificationBytes = 0;
  std::unordered_set<NotificationQueue*> notificationQueues;
  // Sessions opened so far: each session's caller key is its number.
  uint64_t sessionsServed = 0;
};
using RpcWebSocketServerRef = orvane::Ref<RpcWebSocketServer>;

// The settings of a new server, with the defaults.
struct RpcWebSocketServerSettings {
  bool compression = false;
  orvane::EnumSet<orvane::ServerFlags> flags = {orvane::ServerFlags::ReuseAddr, orvane::ServerFlags::TcpNoDelay};
  std::vector<WsAuthHook> authHooks{};
  orvane::HmacDrbgContext rng = orvane::newHmacDrbg();  // seeded from the system's entropy unless given
  int64_t maxMessageSize = kDefaultMaxMessageSize;      // what every accepted connection inherits
};

// The listening socket is bound here; connections are accepted after start.
// Raises: RpcBindError ("Unable to create server: " and the reason).
RpcWebSocketServerRef newRpcWebSocketServer(const orvane::TransportAddress& address,
                                            RpcWebSocketServerSettings settings = {});

// Raises: RpcBindError ("Unable to start server: " and the reason).
void start(const RpcWebSocketServerRef& server);
// Open sessions go on.
void stop(const RpcWebSocketServerRef& server);
// Releases the listening socket; open sessions go on until they end.
orvane::Future<void> closeWait(RpcWebSocketServerRef server);
// Ends the open sessions (each closed as its peer allows) and the
// connections still waiting for their upgrade.
orvane::Future<void> drop(RpcWebSocketServerRef server);

// The hooks, then the upgrade and the session; fails only by cancellation.
orvane::Future<void> handleRequest(RpcWebSocketServerRef server, vesmar::HttpRequest request);
orvane::Future<void> serveHTTP(RpcWebSocketServerRef server, vesmar::HttpRequest request);

}  // namespace json_rpc
