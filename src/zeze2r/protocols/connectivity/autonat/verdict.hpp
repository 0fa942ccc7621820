#pragma once
// The reachability verdict of an AutoNAT service: a window of the last
// `maxQueueSize` answers (never Unknown), the verdict a share of at least
// `minConfidence` of the window backs (Reachable examined first, so it wins
// a tie), and that share as its confidence. Every recorded answer writes
// both gauge series of the service's gauge. Loop thread only; nothing here
// waits, so each update is atomic with respect to the service's tasks.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "metrics/collectors.hpp"
#include "zeze2r/protocols/connectivity/autonat/types.hpp"

namespace zeze2r {

enum class AutonatVersion : uint8_t { V1, V2 };

struct ReachabilityVerdict {
  NetworkReachability networkReachability = NetworkReachability::Unknown;
  std::optional<double> confidence;         // present exactly when the verdict is not Unknown
  std::deque<NetworkReachability> answers;  // oldest first
  int64_t maxQueueSize = 10;                // at least 1
  double minConfidence = 0.3;
  AutonatVersion version = AutonatVersion::V1;  // picks the gauge and log topics

  // Records one answer; true when the verdict or its confidence changed.
  // Unknown changes nothing and returns false.
  bool handleAnswer(NetworkReachability ans);
};

// zeze2r_autonat_reachability_confidence and
// zeze2r_autonat_v2_reachability_confidence, label `reachability`.
metrics::Gauge& reachabilityConfidenceGauge(AutonatVersion version);

// "ok(0.3)" or "none()".
std::string confidenceText(const std::optional<double>& confidence);

}  // namespace zeze2r
