#pragma once
// JSON-RPC over one long-lived WebSocket connection. Requests go out as
// binary messages; every message that arrives goes through the client core,
// which matches responses to the waiting requests and answers requests the
// server sends. The client never reconnects: once the connection has ended,
// every request fails at once until `connect` is called again.

#include <optional>
#include <string>
#include <vector>

#include "json_rpc/client.hpp"
#include "orvane/http/httptable.hpp"
#include "vesmar/ws_handshake.hpp"
#include "vesmar/ws_session.hpp"

namespace json_rpc {

class RpcWebSocketClient : public RpcConnection {
 public:
  // None before connect and again once the receive loop has ended.
  vesmar::WSSessionRef transport;
  // The running receive loop; none before connect and after close.
  orvane::Future<void> loop;
  GetJsonRpcRequestHeaders getHeaders;
  // On a server's session: marked while the loop waits for the peer's next
  // message, for the listener's connection cap.
  orvane::ConnectionActivityRef activity;

  // Raises: CancelledError, RpcTransportError, RpcPostError.
  orvane::Future<ResponseBatchRx> request(int64_t id, std::string reqData, uint64_t maxAnswerBytes,
                                          CallRepeat repeat) override;
  // Cancels the receive loop, which fails the waiting requests, closes the
  // session and calls onDisconnect. Never fails.
  orvane::Future<void> close() override;
};
using RpcWebSocketClientRef = orvane::Ref<RpcWebSocketClient>;

// With a router, requests the server sends are answered through a copy of it.
RpcWebSocketClientRef newRpcWebSocketClient(GetJsonRpcRequestHeaders getHeaders = nullptr,
                                            int64_t maxMessageSize = kDefaultMaxMessageSize,
                                            std::optional<RpcRouter> router = std::nullopt);

// The opening handshake, then the receive loop is started (not awaited).
// Raises: CancelledError, RpcTransportError.
orvane::Future<void> connect(RpcWebSocketClientRef client, std::string uri, orvane::HttpTable extraHeaders = {},
                             bool compression = false, std::vector<vesmar::HookRef> hooks = {},
                             orvane::EnumSet<orvane::TLSFlags> flags = {});

// The receive loop; its future never fails.
orvane::Future<void> processMessages(RpcWebSocketClientRef client);

}  // namespace json_rpc
