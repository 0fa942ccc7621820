#pragma once
// The common base of the JSON-RPC servers: the router they answer with and
// the connection objects of their open sessions.

#include <string>
#include <unordered_set>

#include "json_rpc/client.hpp"
#include "json_rpc/router.hpp"
#include "orvane/rc.hpp"

namespace json_rpc {

// Connection objects compare by identity.
struct RpcConnectionRefHash {
  size_t operator()(const RpcConnectionRef& r) const noexcept { return std::hash<const void*>{}(r.get()); }
};

class RpcServer : public orvane::RcObject {
 public:
  RpcRouter router;
  // The HTTP server never puts anything here.
  std::unordered_set<RpcConnectionRef, RpcConnectionRefHash> connections;
};

// The answer text for `data` on the server's router; fails only by
// cancellation.
inline orvane::Future<std::string> route(const RpcServer& server, std::string_view data) {
  return route(server.router, data);
}

}  // namespace json_rpc
