#pragma once
// The publish-subscribe base's metrics: the process-wide counters and
// gauges of the layer, the topic label that keeps their cardinality bounded
// (a topic outside the known set counts as "generic"), and the count of one
// received RPC.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "metrics/collectors.hpp"
#include "zeze2r/protocols/pubsub/rpc/messages.hpp"

namespace zeze2r::pubsub {

struct PubSubMetrics {
  std::shared_ptr<metrics::Gauge> peers;
  std::shared_ptr<metrics::Gauge> topics;
  std::shared_ptr<metrics::Counter> subscriptions;
  std::shared_ptr<metrics::Counter> unsubscriptions;
  std::shared_ptr<metrics::Gauge> topicHandlers;
  std::shared_ptr<metrics::Counter> validationSuccess;
  std::shared_ptr<metrics::Counter> validationFailure;
  std::shared_ptr<metrics::Counter> validationIgnore;
  std::shared_ptr<metrics::Counter> messagesPublished;
  std::shared_ptr<metrics::Counter> messagesPublishedPartial;
  std::shared_ptr<metrics::Counter> messagesRebroadcasted;
  std::shared_ptr<metrics::Counter> broadcastSubscriptions;
  std::shared_ptr<metrics::Counter> broadcastUnsubscriptions;
  std::shared_ptr<metrics::Counter> broadcastMessages;
  std::shared_ptr<metrics::Counter> receivedSubscriptions;
  std::shared_ptr<metrics::Counter> receivedUnsubscriptions;
  std::shared_ptr<metrics::Counter> receivedMessages;
  std::shared_ptr<metrics::Counter> broadcastIwant;
  std::shared_ptr<metrics::Counter> broadcastIhave;
  std::shared_ptr<metrics::Counter> broadcastGraft;
  std::shared_ptr<metrics::Counter> broadcastPrune;
  std::shared_ptr<metrics::Counter> receivedIwant;
  std::shared_ptr<metrics::Counter> receivedIhave;
  std::shared_ptr<metrics::Counter> receivedGraft;
  std::shared_ptr<metrics::Counter> receivedPrune;
};

// Registered in the default registry on first use.
const PubSubMetrics& pubsubMetrics();

// The topic when it is one of `knownTopics`, else "generic".
std::string topicLabel(const std::set<std::string>& knownTopics, std::string_view topic);

// Counts one decoded RPC received from a peer: at most `topicsHigh` of its
// subscription entries, its messages, and its control entries (IDONTWANT
// and the extensions are not counted).
void updateMetrics(const std::set<std::string>& knownTopics, int64_t topicsHigh, const RPCMsg& rpc);

}  // namespace zeze2r::pubsub
