/*
 * Keeps the sliding window of reachability answers, derives the verdict from it and publishes the
 * shares as metrics. Each counted answer causes a full recount of the window, so no running totals
 * have to be kept in step. The AutoNAT version selects the gauge and the log topics but does not
 * affect the calculation.
 */
#include "zeze2r/protocols/connectivity/autonat/verdict.hpp"

#include <algorithm>
#include <charconv>

#include "results/results.hpp"
#include "strelko/log.hpp"

namespace zeze2r {

metrics::Gauge& reachabilityConfidenceGauge(AutonatVersion version) {
  // Function-local statics create each gauge once, on the first call; that call creates both,
  // whichever version it asks for.
  static const auto v1 =
      metrics::newGauge("zeze2r_autonat_reachability_confidence", "autonat reachability confidence", {"reachability"});
  static const auto v2 = metrics::newGauge("zeze2r_autonat_v2_reachability_confidence",
                                           "autonat v2 reachability confidence", {"reachability"});
  return version == AutonatVersion::V1 ? *v1 : *v2;
}

std::string confidenceText(const std::optional<double>& confidence) {
  if (!confidence) return "none()";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof(buf), *confidence);  // shortest round-trip form
  return "ok(" + std::string(buf, r.ptr) + ")";
}

namespace {

std::string answersText(const std::deque<NetworkReachability>& answers) {
  std::string s = "[";
  for (size_t i = 0; i < answers.size(); ++i) {
    if (i) s += ", ";
    s += enumName(answers[i]);
  }
  return s + "]";
}

}  // namespace

bool ReachabilityVerdict::handleAnswer(NetworkReachability ans) {
  if (ans == NetworkReachability::Unknown) return false;
  SVP_ASSERT(maxQueueSize >= 1, "maxQueueSize must be at least 1");
  const NetworkReachability before = networkReachability;
  const std::optional<double> beforeConfidence = confidence;
  // Makes room before the push, so a full window of 10 drops its oldest answer and holds 10 again.
  if (static_cast<int64_t>(answers.size()) >= maxQueueSize) answers.pop_front();
  answers.push_back(ans);
  networkReachability = NetworkReachability::Unknown;
  confidence.reset();
  metrics::Gauge& gauge = reachabilityConfidenceGauge(version);
  for (NetworkReachability candidate : {NetworkReachability::Reachable, NetworkReachability::NotReachable}) {
    const auto count = std::count(answers.begin(), answers.end(), candidate);
    // Divides by the window's capacity, not by the answers held so far. With the defaults, one or
    // two Reachable answers give 0.1 and 0.2 and leave the verdict Unknown; the third gives 0.3
    // and settles it.
    const double share = static_cast<double>(count) / static_cast<double>(maxQueueSize);
    gauge.set(share, {enumName(candidate)});
    // The loop does not stop at the first match, because the second gauge series must still be
    // written. The confidence test keeps the first match: 3 Reachable and 7 NotReachable out of 10
    // give Reachable at 0.3, despite the larger 0.7.
    if (!confidence && share >= minConfidence) {
      networkReachability = candidate;
      confidence = share;
    }
  }
  if (version == AutonatVersion::V1) {
    SVP_DEBUG("Current status", topics = "zeze2r autonatservice", ("currentStats", enumName(networkReachability)),
              ("confidence", confidenceText(confidence)), ("answers", answersText(answers)));
  } else {
    SVP_DEBUG("Current status", topics = "zeze2r autonatv2 service", ("currentStats", enumName(networkReachability)),
              ("confidence", confidenceText(confidence)), ("answers", answersText(answers)));
  }
  return networkReachability != before || confidence != beforeConfidence;
}

}  // namespace zeze2r
