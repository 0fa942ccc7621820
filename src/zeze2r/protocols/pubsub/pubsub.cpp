#include "zeze2r/protocols/pubsub/pubsub.hpp"

#include <algorithm>

namespace zeze2r::pubsub {

const PubSubMetrics& pubsubMetrics() {
  using metrics::newCounter;
  using metrics::newGauge;
  const std::vector<std::string> topic{"topic"};
  static const PubSubMetrics m{
      newGauge("zeze2r_pubsub_peers", "pubsub peer instances"),
      newGauge("zeze2r_pubsub_topics", "pubsub subscribed topics"),
      newCounter("zeze2r_pubsub_subscriptions", "pubsub subscription operations"),
      newCounter("zeze2r_pubsub_unsubscriptions", "pubsub unsubscription operations"),
      newGauge("zeze2r_pubsub_topic_handlers", "pubsub subscribed topics handlers count", topic),
      newCounter("zeze2r_pubsub_validation_success", "pubsub successfully validated messages"),
      newCounter("zeze2r_pubsub_validation_failure", "pubsub failed validated messages"),
      newCounter("zeze2r_pubsub_validation_ignore", "pubsub ignore validated messages"),
      newCounter("zeze2r_pubsub_messages_published", "published messages", topic),
      newCounter("zeze2r_pubsub_messages_published_partial", "published partial messages", topic),
      newCounter("zeze2r_pubsub_messages_rebroadcasted", "re-broadcasted messages", topic),
      newCounter("zeze2r_pubsub_broadcast_subscriptions", "pubsub broadcast subscriptions", topic),
      newCounter("zeze2r_pubsub_broadcast_unsubscriptions", "pubsub broadcast unsubscriptions", topic),
      newCounter("zeze2r_pubsub_broadcast_messages", "pubsub broadcast messages", topic),
      newCounter("zeze2r_pubsub_received_subscriptions", "pubsub received subscriptions", topic),
      newCounter("zeze2r_pubsub_received_unsubscriptions", "pubsub received subscriptions", topic),
      newCounter("zeze2r_pubsub_received_messages", "pubsub received messages", topic),
      newCounter("zeze2r_pubsub_broadcast_iwant", "pubsub broadcast iwant"),
      newCounter("zeze2r_pubsub_broadcast_ihave", "pubsub broadcast ihave", topic),
      newCounter("zeze2r_pubsub_broadcast_graft", "pubsub broadcast graft", topic),
      newCounter("zeze2r_pubsub_broadcast_prune", "pubsub broadcast prune", topic),
      newCounter("zeze2r_pubsub_received_iwant", "pubsub broadcast iwant"),
      newCounter("zeze2r_pubsub_received_ihave", "pubsub broadcast ihave", topic),
      newCounter("zeze2r_pubsub_received_graft", "pubsub broadcast graft", topic),
      newCounter("zeze2r_pubsub_received_prune", "pubsub broadcast prune", topic),
  };
  return m;
}

std::string topicLabel(const std::set<std::string>& knownTopics, std::string_view topic) {
  if (knownTopics.find(std::string(topic)) != knownTopics.end()) return std::string(topic);
  return "generic";
}

void updateMetrics(const std::set<std::string>& knownTopics, int64_t topicsHigh, const RPCMsg& rpc) {
  const auto& m = pubsubMetrics();
  size_t subs = std::min(rpc.subscriptions.size(), static_cast<size_t>(std::max<int64_t>(topicsHigh, 0)));
  for (size_t i = 0; i < subs; ++i) {
    const auto& s = rpc.subscriptions[i];
    std::string label = s.topic ? topicLabel(knownTopics, *s.topic) : "unset";
    (s.subscribe.value_or(false) ? m.receivedSubscriptions : m.receivedUnsubscriptions)->inc(1, {label});
  }
  for (const auto& msg : rpc.messages) m.receivedMessages->inc(1, {topicLabel(knownTopics, msg.topic)});
  if (!rpc.control) return;
  const auto& c = *rpc.control;
  m.receivedIwant->inc(static_cast<double>(c.iwant.size()));
  for (const auto& e : c.ihave) m.receivedIhave->inc(1, {topicLabel(knownTopics, e.topicID)});
  for (const auto& e : c.graft) m.receivedGraft->inc(1, {topicLabel(knownTopics, e.topicID)});
  for (const auto& e : c.prune) m.receivedPrune->inc(1, {topicLabel(knownTopics, e.topicID)});
}

}  // namespace zeze2r::pubsub
