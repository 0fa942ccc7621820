#pragma once
// PING: the request is echoed back on its stream as it came, re-encoded
// (connection statuses dropped when the configuration hides them).

#include "orvane/futures.hpp"
#include "zeze2r/protocols/kademlia/kademlia.hpp"

namespace zeze2r::kademlia {

// A failed write is logged at DEBUG and swallowed. Raises: CancelledError.
orvane::Future<void> handlePing(Message msg, KadDHTRef kad, ConnectionRef stream);

}  // namespace zeze2r::kademlia
