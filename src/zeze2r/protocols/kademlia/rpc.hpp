#pragma once
// Outbound requests: a request Message is encoded, sent to one peer through
// the message sender, and its reply decoded and checked against the
// request's type, with the per-type traffic metrics. At most
// `maxConcurrentRpcs` requests are in flight; later callers wait for a slot
// without a limit (each holder is bounded by the request time limit, which
// starts once the slot is held). Results are values; only cancellation is
// raised.

#include <optional>
#include <string>
#include <vector>

#include "orvane/futures.hpp"
#include "results/results.hpp"
#include "zeze2r/protocols/kademlia/kademlia.hpp"

namespace zeze2r::kademlia {

// Why a request got no usable reply.
enum class RpcErrorKind : uint8_t {
  NoMessageType,      // the request has no message type: nothing is sent
  Send,               // not sent, or no reply read: `send` says at which stage
  ReplyUndecodable,   // the reply is no Kademlia message
  ReplyTypeMismatch,  // the reply is of another type than the request
};
struct RpcError {
  RpcErrorKind kind = RpcErrorKind::Send;
  SendError send;                                   // Send only
  MessageType requestType = MessageType::putValue;  // the reply faults only
  // "outbound RPC without a message type", the send error's text,
  // "<type> reply decode fail", "<type> reply type mismatch".
  std::string text() const;
};
using RpcResult = results::Result<Message, RpcError>;

// One of the DHT's slots for outbound requests (limits.maxConcurrentRpcs):
// `wait` until one is free, then hold it while the request runs; it is
// given back when the holder goes out of scope, and a slot given back that
// was never taken stops the process.
struct RpcSlot {
  // Raises: CancelledError.
  static orvane::Future<void> wait(const KadDHT& kad) { return kad.waitRpcSlot(); }
  explicit RpcSlot(KadDHT& kad) : kad(&kad) {}
  RpcSlot(const RpcSlot&) = delete;
  RpcSlot& operator=(const RpcSlot&) = delete;
  ~RpcSlot();

 private:
  KadDHTRef kad;
};

// `addrs` absent: the peer's address-book entries; given (even empty): as
// they are. Raises: CancelledError.
orvane::Future<RpcResult> dispatchRpc(Message msg, KadDHTRef kad, PeerId peer,
                                      std::optional<std::vector<MultiAddress>> addrs = std::nullopt);
// One FIND_NODE request for `target`. Raises: CancelledError.
orvane::Future<RpcResult> dispatchFindNode(KadDHTRef kad, PeerId peer, Key target,
                                           std::optional<std::vector<MultiAddress>> addrs = std::nullopt);
// dispatchFindNode without addresses. Raises: CancelledError.
orvane::Future<RpcResult> findNodeDispatch(KadDHTRef kad, PeerId peer, Key target);

}  // namespace zeze2r::kademlia
