/*
 * Answers a ping by passing the decoded request itself to encodeReply as the reply, so no fresh
 * message is built and the other fields go back along with the type.
 */
#include "zeze2r/protocols/kademlia/ping.hpp"

#include <optional>

#include "strelko/log.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"

namespace zeze2r::kademlia {

orvane::Future<void> handlePing(Message msg, KadDHTRef kad, ConnectionRef stream) {
  co_await orvane::raises<orvane::CancelledError>();
  const std::optional<std::string> failure = co_await writeReply(stream, encodeReply(*kad, msg, "ping"));
  if (failure) SVP_DEBUG("Failed to send ping reply", ("stream", stream->shortLog()), ("err", *failure));
}

}  // namespace zeze2r::kademlia
