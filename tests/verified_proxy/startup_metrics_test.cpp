// The metrics the program declares at start-up beside the runtime's.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "metrics/registry.hpp"
#include "metrics/runtime.hpp"
#include "verified_proxy/proxy.hpp"

namespace verified_proxy {
namespace {

TEST(StartupMetrics, BuildInfoAndValidatorMonitorAreRegisteredOnce) {
  metrics::initMetrics();
  declareStartupMetrics();
  declareStartupMetrics();  // a second call registers nothing twice
  std::map<std::string, std::shared_ptr<metrics::Collector>> byName;
  for (const auto& c : metrics::defaultRegistry()->collectors()) byName[c->name()] = c;
  // The first and last validator-monitor metrics, and one of the four
  // without the common prefix.
  for (const char* name : {"validator_monitor_balance_gwei", "validator_monitor_block_miss",
                           "validator_activation_eligibility_epoch", "validator_monitor_validators_total"})
    EXPECT_TRUE(byName.count(name)) << name;
  // The chain DAG's, though no DAG is ever built here.
  for (const char* name : {"beacon_head_root", "beacon_reorgs_total_total", "beacon_state_rewinds",
                           "beacon_dag_state_replay_seconds", "beacon_head_execution_number"})
    EXPECT_TRUE(byName.count(name)) << name;
  ASSERT_TRUE(byName.count("kru_version"));
  const auto& version = byName["kru_version"];
  EXPECT_EQ(version->labels(), (std::vector<std::string>{"version", "kru_commit"}));
  int samples = 0;
  version->collect([&](std::string_view, double value, const auto&, const auto& labelValues, metrics::Timestamp) {
    ++samples;
    EXPECT_EQ(value, 1);
    ASSERT_EQ(labelValues.size(), 2u);
    EXPECT_EQ(labelValues[0], __VERSION__);
  });
  EXPECT_EQ(samples, 1);
}

}  // namespace
}  // namespace verified_proxy
