/*
 * Turns a fixed table of metric descriptions into registered collector objects. Each row holds a
 * name, a kind, a help text and a reference to a shared label list; declareValidatorMonitorMetrics
 * walks the rows from top to bottom, lets the kind pick a factory and passes it the row together
 * with the caller's registry. The handles come back in table order. The table is constant and no
 * metric value is set here. Rows merely refer to the label lists, so those must be constructed
 * before the function runs.
 */
#include "beacon_chain/validators/validator_monitor.hpp"

#include <string_view>

namespace beacon_chain {

namespace {

// Selects the factory in declareValidatorMonitorMetrics. A new enumerator needs its own case
// there: the switch has no default, so a row of an unhandled kind would register nothing and leave
// the returned vector one entry shorter than the table.
enum class Kind { gauge, counter, histogram };

// One row of the table. It owns nothing: the two views point at string literals and the label list
// lives outside the row, so whatever a row names must outlive it. The reference member makes rows
// non-assignable, and aggregate initialisation ties the order of values in a row to the order of
// these fields.
struct MetricDecl {
  // Must be unique within a registry, since a repeated name raises an error instead of sharing the
  // existing metric.
  std::string_view name;
  Kind kind;
  std::string_view help;
  // A reference instead of a copy, so many rows share one list; editing a list changes the label
  // set of every row that refers to it.
  const std::vector<std::string>& labels;
};

// For a metric about the node as a whole: validator_monitor_validators_total is the one row that
// uses it.
const std::vector<std::string> kNone;
// For rows keyed by the validator alone, such as its balance or its previous-epoch results, and
// for the block hit and miss counters that end the table.
const std::vector<std::string> kValidator{"validator"};
// Splits a count or delay by src as well as by validator: validator_monitor_exit has both labels,
// validator_monitor_prev_epoch_exits_total only the second. The factory receives the names in this
// order, so code that supplies label values by position would depend on it.
const std::vector<std::string> kSrcValidator{"src", "validator"};

// Row order is both registration order and the order of the returned vector. The array length is
// deduced, so a new metric of an existing kind takes one new row and no other edit. The four epoch
// rows from validator_activation_eligibility_epoch to validator_withdrawable_epoch lack the
// validator_monitor_ prefix that the others carry, so a filter on that prefix misses them. The
// prev_epoch rows ending in _total are gauges despite the suffix, so their values may fall as well
// as rise.
const MetricDecl declarations[] = {
    {"validator_monitor_balance_gwei", Kind::gauge, "The validator's balance in gwei.", kValidator},
    {"validator_monitor_effective_balance_gwei", Kind::gauge, "The validator's effective balance in gwei.", kValidator},
    {"validator_monitor_slashed", Kind::gauge, "Set to 1 if the validator is slashed.", kValidator},
    {"validator_monitor_active", Kind::gauge, "Set to 1 if the validator is active.", kValidator},
    {"validator_monitor_exited", Kind::gauge, "Set to 1 if the validator is exited.", kValidator},
    {"validator_monitor_withdrawable", Kind::gauge, "Set to 1 if the validator is withdrawable.", kValidator},
    {"validator_activation_eligibility_epoch", Kind::gauge,
     "Set to the epoch where the validator will be eligible for activation.", kValidator},
    {"validator_activation_epoch", Kind::gauge, "Set to the epoch where the validator will activate.", kValidator},
    {"validator_exit_epoch", Kind::gauge, "Set to the epoch where the validator will exit.", kValidator},
    {"validator_withdrawable_epoch", Kind::gauge, "Set to the epoch where the validator will be withdrawable.",
     kValidator},
    {"validator_monitor_prev_epoch_on_chain_attester_hit", Kind::counter,
     "Incremented if the validator is flagged as a previous epoch attester during per epoch processing", kValidator},
    {"validator_monitor_prev_epoch_on_chain_attester_miss", Kind::counter,
     "Incremented if the validator is not flagged as a previous epoch attester during per epoch processing",
     kValidator},
    {"validator_monitor_prev_epoch_on_chain_head_attester_hit", Kind::counter,
     "Incremented if the validator is flagged as a previous epoch head attester during per epoch processing",
     kValidator},
    {"validator_monitor_prev_epoch_on_chain_head_attester_miss", Kind::counter,
     "Incremented if the validator is not flagged as a previous epoch head attester during per epoch processing",
     kValidator},
    {"validator_monitor_prev_epoch_on_chain_target_attester_hit", Kind::counter,
     "Incremented if the validator is flagged as a previous epoch target attester during per epoch processing",
     kValidator},
    {"validator_monitor_prev_epoch_on_chain_target_attester_miss", Kind::counter,
     "Incremented if the validator is not flagged as a previous epoch target attester during per epoch processing",
     kValidator},
    {"validator_monitor_prev_epoch_on_chain_source_attester_hit", Kind::counter,
     "Incremented if the validator is flagged as a previous epoch source attester during per epoch processing",
     kValidator},
    {"validator_monitor_prev_epoch_on_chain_source_attester_miss", Kind::counter,
     "Incremented if the validator is not flagged as a previous epoch source attester during per epoch processing",
     kValidator},
    {"validator_monitor_prev_epoch_attestations_total", Kind::gauge,
     "The number of unagg. attestations seen in the previous epoch.", kValidator},
    {"validator_monitor_prev_epoch_attestations_min_delay_seconds", Kind::histogram,
     "The min delay between when the validator should send the attestation and when it was received.", kValidator},
    {"validator_monitor_prev_epoch_attestation_aggregate_inclusions", Kind::gauge,
     "The count of times an attestation was seen inside an aggregate.", kValidator},
    {"validator_monitor_prev_epoch_attestation_block_inclusions", Kind::gauge,
     "The count of times an attestation was seen inside a block.", kValidator},
    {"validator_monitor_prev_epoch_attestation_block_min_inclusion_distance", Kind::gauge,
     "The minimum inclusion distance observed for the inclusion of an attestation in a block.", kValidator},
    {"validator_monitor_prev_epoch_aggregates_total", Kind::gauge,
     "The number of aggregates seen in the previous epoch.", kValidator},
    {"validator_monitor_prev_epoch_aggregates_min_delay_seconds", Kind::histogram,
     "The min delay between when the validator should send the aggregate and when it was received.", kValidator},
    {"validator_monitor_prev_epoch_exits_total", Kind::gauge, "The number of exits seen in the previous epoch.",
     kValidator},
    {"validator_monitor_prev_epoch_proposer_slashings_total", Kind::gauge,
     "The number of proposer slashings seen in the previous epoch.", kValidator},
    {"validator_monitor_prev_epoch_attester_slashings_total", Kind::gauge,
     "The number of attester slashings seen in the previous epoch.", kValidator},
    {"validator_monitor_prev_epoch_sync_committee_messages_total", Kind::gauge,
     "The number of sync committee messages seen in the previous epoch.", kValidator},
    {"validator_monitor_prev_epoch_sync_committee_messages_min_delay_seconds", Kind::histogram,
     "The min delay between when the validator should send the sync committee message and when it was received.",
     kValidator},
    {"validator_monitor_prev_epoch_sync_contribution_inclusions", Kind::gauge,
     "The count of times a sync signature was seen inside a sync contribution.", kValidator},
    {"validator_monitor_prev_epoch_sync_signature_block_inclusions", Kind::gauge,
     "The count of times a sync signature was seen inside a block.", kValidator},
    {"validator_monitor_prev_epoch_sync_contributions_total", Kind::gauge,
     "The number of sync contributions seen in the previous epoch.", kValidator},
    {"validator_monitor_prev_epoch_sync_contribution_min_delay_seconds", Kind::histogram,
     "The min delay between when the validator should send the sync contribution and when it was received.",
     kValidator},
    {"validator_monitor_validator_in_current_sync_committee", Kind::gauge,
     "Is the validator in the current sync committee (1 for true and 0 for false)", kValidator},
    {"validator_monitor_validator_in_next_sync_committee", Kind::gauge,
     "Is the validator in the next sync committee (1 for true and 0 for false)", kValidator},
    {"validator_monitor_validators_total", Kind::gauge,
     "Count of validators that are specifically monitored by this beacon node", kNone},
    {"validator_monitor_unaggregated_attestation", Kind::counter, "Number of unaggregated attestations seen",
     kSrcValidator},
    {"validator_monitor_unaggregated_attestation_delay_seconds", Kind::histogram,
     "The delay between when the validator should send the attestation and when it was received.", kSrcValidator},
    {"validator_monitor_sync_committee_messages", Kind::counter, "Number of sync committee messages seen",
     kSrcValidator},
    {"validator_monitor_sync_committee_messages_delay_seconds", Kind::histogram,
     "The delay between when the validator should send the sync committee message and when it was received.",
     kSrcValidator},
    {"validator_monitor_sync_contributions", Kind::counter, "Number of sync contributions seen", kSrcValidator},
    {"validator_monitor_sync_contributions_delay_seconds", Kind::histogram,
     "The delay between when the aggregator should send the sync contribution and when it was received.",
     kSrcValidator},
    {"validator_monitor_aggregated_attestation", Kind::counter, "Number of aggregated attestations seen",
     kSrcValidator},
    {"validator_monitor_aggregated_attestation_delay_seconds", Kind::histogram,
     "The delay between then the validator should send the aggregate and when it was received.", kSrcValidator},
    {"validator_monitor_attestation_in_aggregate", Kind::counter,
     "Number of times an attestation has been seen in an aggregate", kSrcValidator},
    {"validator_monitor_sync_committee_message_in_contribution", Kind::counter,
     "Number of times a sync committee message has been seen in a sync contribution", kSrcValidator},
    {"validator_monitor_attestation_in_aggregate_delay_seconds", Kind::histogram,
     "The delay between when the validator should send the aggregate and when it was received.", kSrcValidator},
    {"validator_monitor_attestation_in_block", Kind::counter, "Number of times an attestation has been seen in a block",
     kSrcValidator},
    {"validator_monitor_sync_committee_message_in_block", Kind::counter,
     "Number of times a validator's sync committee message has been seen in a sync aggregate", kSrcValidator},
    {"validator_monitor_attestation_in_block_delay_slots", Kind::gauge,
     "The excess slots (beyond the minimum delay) between the attestation slot and the block slot.", kSrcValidator},
    {"validator_monitor_beacon_block", Kind::counter, "Number of beacon blocks seen", kSrcValidator},
    {"validator_monitor_beacon_block_delay_seconds", Kind::histogram,
     "The delay between when the validator should send the block and when it was received.", kSrcValidator},
    {"validator_monitor_exit", Kind::counter, "Number of beacon exits seen", kSrcValidator},
    {"validator_monitor_proposer_slashing", Kind::counter, "Number of proposer slashings seen", kSrcValidator},
    {"validator_monitor_attester_slashing", Kind::counter, "Number of attester slashings seen", kSrcValidator},
    {"validator_monitor_block_hit", Kind::counter,
     "Number of times a block proposed by the validator was included an epoch later", kValidator},
    {"validator_monitor_block_miss", Kind::counter,
     "Number of times the validator was expected to propose a block but no block was included", kValidator},
};

}  // namespace

// Meant to run once per registry, because a second call meets the same names again. The pointer is
// passed on untested, so null reaches the factories. Nothing is caught: if a row fails to
// register, the loop stops and the handles gathered so far are released with the local vector. The
// label lists are built during static initialisation, so a static initialiser in another source
// file could run ahead of them and must not call this.
std::vector<std::shared_ptr<metrics::Collector>> declareValidatorMonitorMetrics(metrics::Registry* registry) {
  // Holds base-class handles, so the element type does not tell a gauge from a histogram; a caller
  // has to go by position. Index 0 is validator_monitor_balance_gwei, index 1
  // validator_monitor_effective_balance_gwei.
  std::vector<std::shared_ptr<metrics::Collector>> out;
  // One slot per row, so the loop never reallocates.
  out.reserve(std::size(declarations));
  for (const auto& d : declarations) {
    // A string_view does not convert to std::string implicitly, hence the explicit copy; the help
    // text is passed on as a view.
    std::string name(d.name);
    switch (d.kind) {
      case Kind::gauge: out.push_back(metrics::newGauge(name, d.help, d.labels, registry)); break;
      case Kind::counter: out.push_back(metrics::newCounter(name, d.help, d.labels, registry)); break;
      // No bucket bounds are passed, so the histograms get whatever newHistogram applies by
      // itself. The rows of this kind all measure delays in seconds; the delay counted in slots is
      // a gauge.
      case Kind::histogram: out.push_back(metrics::newHistogram(name, d.help, d.labels, registry)); break;
    }
  }
  return out;
}

}  // namespace beacon_chain
