#include "zeze2r/protocols/kademlia/get.hpp"

#include <optional>

#include "strelko/log.hpp"
#include "zeze2r/protocols/kademlia/find.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"

namespace zeze2r::kademlia {

orvane::Future<void> handleGetValue(KadDHTRef kad, ConnectionRef conn, Message msg) {
  co_await orvane::raises<orvane::CancelledError>();
  if (!msg.key) {
    SVP_ERROR("Key not set: handleGetValue", topics = "kad-dht get", ("msg", logForm(msg)),
              ("stream", conn->shortLog()));
    co_return;
  }
  const Key& key = *msg.key;
  Message reply;
  reply.msgType = MessageType::getValue;
  reply.key = key;
  auto stored = kad->localRecords().find(key);
  if (stored != kad->localRecords().end() &&
      isExpired(stored->second, kad->settings().recordExpirationInterval, nowUnixSeconds())) {
    SVP_DEBUG("record expired, dropping", topics = "kad-dht get", ("key", shortLog(key)));
    kad->eraseRecord(key);
    stored = kad->localRecords().end();
  }
  if (stored != kad->localRecords().end()) reply.record = Record{key, stored->second.value, stored->second.time};
  reply.closerPeers = findClosestPeers(*kad, key, conn->peerId);

  const std::optional<std::string> failure = co_await writeReply(conn, encodeReply(*kad, reply, "getValue"));
  if (failure)
    SVP_DEBUG("Failed to send get-value RPC reply", topics = "kad-dht get", ("stream", conn->shortLog()),
              ("err", *failure));
}

}  // namespace zeze2r::kademlia
