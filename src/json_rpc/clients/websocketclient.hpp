#pragma once
// JSON-RPC over one long-lived WebSocket connection. Requests go out as
// binary messages; every message that arrives goes through the client core,
// which matches responses to the waiting requests and answers requests the
// server sends. The client connects only when told to: once the connection
// has ended, every request fails at once until `connect` is called again,
// or, with `reconnect` set, a request connects anew through it, and a read
// whose connection ends before its answer is sent again on a new one. A
// server's Close fails what waited on it with ServerClosedError, which
// names the close code's meaning.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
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
  // The sessions `connect` opens are pinged when the server is silent this
  // long, and end when it stays silent as long again: a connection a NAT
  // or a balancer forgot is found before a call waits on it.
  orvane::Duration idleTimeout = orvane::InfiniteDuration;
  // Makes a new connection (connect), shared by the requests that need
  // one; none: a request on an ended connection fails at once. Raises:
  // CancelledError, JsonRpcError, AsyncTimeoutError.
  std::function<orvane::Future<void>()> reconnect;
  // A request after which the server sends nothing at all (no byte of any
  // frame) this long ends its connection, with what else waits on it: the
  // server is gone from that connection, if not from new ones.
  orvane::Duration silenceLimit = orvane::InfiniteDuration;
  // The last connection ended with the server's Close frame: a server
  // that answered, not one out of reach. Cleared when connect begins.
  bool closedByPeer = false;
  // No connection is made before this: a server that closed the last one
  // to shed load (1013 Try Again Later, 1012 Service Restart) is given a
  // pause first.
  orvane::Moment connectAfter;
  // The requests sent on the connection since the server was last heard:
  // when each was sent, and how much had been heard then; the watch that
  // ends the connection once the oldest has waited silenceLimit.
  std::deque<std::pair<orvane::Moment, uint64_t>> unheard;
  orvane::Future<void> silenceWatch;
  // The session the silence watch watches.
  const vesmar::WSSession* silenceWatched = nullptr;
  // Why the connection was ended from this side, for what waited on it.
  std::string endedFor;
  // The session each waiting request was sent on, and its bytes, while it
  // waits: a connection whose end comes after a newer one was made (its
  // server's Close waited out) fails only the requests it carried.
  struct Sent {
    const vesmar::WSSession* session = nullptr;
    size_t bytes = 0;
  };
  std::unordered_map<int64_t, Sent> sentOn;

  // A request that may repeat (a read) whose connection ends before the
  // answer is sent again on a new one, twice at most, when `reconnect` is
  // set; a transaction never is. Nor is a read the server's Close refused
  // for what was sent (1002, 1003, 1007, 1008, 1010), or for a message too
  // big (1009) unless a larger request waited on that connection: the
  // same refusal would end the next one.
  // Raises: CancelledError, RpcTransportError, RpcPostError,
  // RpcConnectionError (no connection could be made: nothing was sent).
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

// The opening handshake, then the receive loop is started (not awaited);
// not begun before the client's `connectAfter`. Raises: CancelledError,
// RpcTransportError.
orvane::Future<void> connect(RpcWebSocketClientRef client, std::string uri, orvane::HttpTable extraHeaders = {},
                             bool compression = false, std::vector<vesmar::HookRef> hooks = {},
                             orvane::EnumSet<orvane::TLSFlags> flags = {});

// The receive loop; its future never fails.
orvane::Future<void> processMessages(RpcWebSocketClientRef client);

// The text of a session the server closed: "the server closed the
// connection: 1009 message too big", then the reason it gave, shown
// safely, unless it only says the meaning again ("... 1013 try again later").
std::string serverClosedText(const vesmar::WSSession& session);

}  // namespace json_rpc
