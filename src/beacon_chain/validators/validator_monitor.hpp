#pragma once
// The validator-monitor metrics of a beacon node. The proxy runs no
// validators: it only declares them, so the registry holds them at their
// initial values.

#include <memory>
#include <vector>

#include "metrics/collectors.hpp"

namespace beacon_chain {

// Creates and registers the metrics in declaration order (with the default
// registry unless another is given); a name already registered raises the
// registry's error.
std::vector<std::shared_ptr<metrics::Collector>> declareValidatorMonitorMetrics(metrics::Registry* registry = nullptr);

}  // namespace beacon_chain
