#include "zeze2r/protocols/kademlia/ping.hpp"

#include <optional>

#include "strelko/log.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"

namespace zeze2r::kademlia {

orvane::Future<void> handlePing(Message msg, KadDHTRef kad, ConnectionRef stream) {
  co_await orvane::raises<orvane::CancelledError>();
  const std::vector<uint8_t> encoded = encode(msg, kad->config.hideConnectionStatus);
  kadMetrics().messageBytesSent->inc(static_cast<double>(encoded.size()), {"ping"});
  std::optional<std::string> failure;
  try {
    co_await writeLp(stream, encoded);
  } catch (const LPStreamError& e) {
    failure = e.message();
  }
  if (failure) SVP_DEBUG("Failed to send ping reply", ("stream", stream->shortLog()), ("err", *failure));
}

}  // namespace zeze2r::kademlia
