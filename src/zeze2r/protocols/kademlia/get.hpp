#pragma once
// GET_VALUE on the serving side: the stored record, unless expired, and the
// table peers closest to the key.

#include "orvane/futures.hpp"
#include "zeze2r/protocols/kademlia/kademlia.hpp"

namespace zeze2r::kademlia {

// A request without a key is logged and left unanswered. Raises:
// CancelledError.
orvane::Future<void> handleGetValue(KadDHTRef kad, ConnectionRef conn, Message msg);

}  // namespace zeze2r::kademlia
