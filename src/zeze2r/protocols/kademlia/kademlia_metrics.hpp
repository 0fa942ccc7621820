#pragma once
// The DHT's 26 process-wide metrics, declared in the default registry at
// start-up (initKadMetrics, from the program entry) whether or not a DHT
// is ever mounted, and shared by every DHT of the process. `type` labels
// carry the MessageType member name ("findNode").

#include <memory>

#include "metrics/collectors.hpp"

namespace zeze2r::kademlia {

struct KadMetrics {
  std::shared_ptr<metrics::Counter> messagesSent;          // kad_messages_sent{type}
  std::shared_ptr<metrics::Counter> messagesReceived;      // kad_messages_received{type}
  std::shared_ptr<metrics::Counter> messageBytesSent;      // kad_message_bytes_sent{type}
  std::shared_ptr<metrics::Counter> messageBytesReceived;  // kad_message_bytes_received{type}
  std::shared_ptr<metrics::Histogram> messageDurationMs;   // kad_message_duration_ms{type}, milliseconds
  std::shared_ptr<metrics::Counter> responsesWithCloserPeers;
  std::shared_ptr<metrics::Counter> streamsOpened;
  std::shared_ptr<metrics::Counter> streamReuses;
  std::shared_ptr<metrics::Counter> streamReuseFailures;
  std::shared_ptr<metrics::Counter> lookupFollowups;
  std::shared_ptr<metrics::Counter> providerRejectionsSent;
  std::shared_ptr<metrics::Counter> providerSpilloverRounds;
  std::shared_ptr<metrics::Counter> providerRepublishRegions;
  std::shared_ptr<metrics::Counter> providerRepublishKeys;
  std::shared_ptr<metrics::Gauge> networkSizeEstimate;  // registered, never set
  std::shared_ptr<metrics::Gauge> routingTablePeers;
  std::shared_ptr<metrics::Gauge> routingTableBuckets;
  std::shared_ptr<metrics::Gauge> routingTableBucketSize;  // {bucket}
  std::shared_ptr<metrics::Counter> routingTableInsertions;
  std::shared_ptr<metrics::Counter> routingTableReplacements;
  std::shared_ptr<metrics::Counter> routingTableEvictions;       // {reason}
  std::shared_ptr<metrics::Counter> routingTableLivenessProbes;  // {result}
  std::shared_ptr<metrics::Counter> admissionProbesBackedOff;
  std::shared_ptr<metrics::Counter> admissionProbesDropped;
  std::shared_ptr<metrics::Counter> lookupUndialablePeers;
  std::shared_ptr<metrics::Counter> routingTableReseeds;
};

// Declared on first use, in the table's order.
const KadMetrics& kadMetrics();
// Start-up: declares them now.
void initKadMetrics();

}  // namespace zeze2r::kademlia
