/*
 * Defines the Kademlia metrics as one shared set, created on first use and handed out by
 * reference, so that every caller updates the same counters, gauges and histogram.
 */
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"

namespace zeze2r::kademlia {

// The function-local static makes creation happen once, even with several first callers at the
// same time; later calls just return the reference.
const KadMetrics& kadMetrics() {
  using metrics::newCounter;
  using metrics::newGauge;
  // The initialisers are matched to the members of `KadMetrics` by position. Many share one type,
  // so swapping two of them would still compile and send counts to the wrong name; add or move an
  // entry here and in the struct together. The braces after a help text name the labels, and
  // callers pass values to match, as in inc(1, {label}) for "type". The histogram bounds are
  // milliseconds: a round trip of 120 lies above 100 and within 250.
  static const KadMetrics m{
      newCounter("kad_messages_sent", "kad messages sent", {"type"}),
      newCounter("kad_messages_received", "kad messages received", {"type"}),
      newCounter("kad_message_bytes_sent", "kad message bytes sent", {"type"}),
      newCounter("kad_message_bytes_received", "kad message bytes received", {"type"}),
      metrics::newHistogram("kad_message_duration_ms", "kad message round trip duration in milliseconds", {"type"},
                            nullptr, {10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000}),
      newCounter("kad_responses_with_closer_peers", "responses with closer peers", {"type"}),
      newCounter("kad_streams_opened", "outbound RPC streams opened"),
      newCounter("kad_stream_reuses", "outbound RPCs sent on an already open stream"),
      newCounter("kad_stream_reuse_failures", "reused outbound streams that failed and were retried on a fresh stream"),
      newCounter("kad_lookup_followups", "iterative lookups that entered the k-closest follow-up phase"),
      newCounter("kad_provider_rejections_sent", "ADD_PROVIDER messages rejected due to per-key limit"),
      newCounter("kad_provider_spillover_rounds", "ADD_PROVIDER spillover rounds (batch of candidates fully rejected)"),
      newCounter("kad_provider_republish_regions", "keyspace regions republished, one DHT walk each"),
      newCounter("kad_provider_republish_keys", "provided keys republished"),
      newGauge("kad_network_size_estimate", "estimated network size from lookup closest-peer distances"),
      newGauge("kad_routing_table_peers", "total peers in routing table"),
      newGauge("kad_routing_table_buckets", "number of buckets"),
      newGauge("kad_routing_table_bucket_size", "peers per bucket", {"bucket"}),
      newCounter("kad_routing_table_insertions", "peer insertions"),
      newCounter("kad_routing_table_replacements", "peer replacements"),
      newCounter("kad_routing_table_evictions", "peer evictions", {"reason"}),
      newCounter("kad_routing_table_liveness_probes", "routing-table liveness probes", {"result"}),
      newCounter("kad_admission_probes_backed_off", "admission probes skipped because the peer's last probe failed"),
      newCounter("kad_admission_probes_dropped", "admission probes skipped because no probe slot was free"),
      newCounter("kad_lookup_undialable_peers",
                 "lookup shortlist peers dropped for having no address in the peer store"),
      newCounter("kad_routing_table_reseeds", "re-seed attempts triggered by a peer count below the minimum"),
  };
  return m;
}

// Creates the whole set ahead of the first event when called early, so the metrics exist before
// any message has been counted; calling it again changes nothing.
void initKadMetrics() { (void)kadMetrics(); }

}  // namespace zeze2r::kademlia
