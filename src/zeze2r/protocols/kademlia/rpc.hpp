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

using RpcResult = results::Result<Message, std::string>;

// Gives back one held slot of `rpcSem` when it goes out of scope; a slot
// given back that was never taken stops the process.
struct RpcSlot {
  orvane::Ref<orvane::AsyncSemaphore> sem;
  ~RpcSlot();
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
