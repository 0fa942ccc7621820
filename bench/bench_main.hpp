#pragma once
// The main of the benchmarks of the networking stacks: the proxy's default
// log level (trace and debug lines filtered out, so they do not weigh on
// the figures) and the metrics registry the stacks count into.

#include <benchmark/benchmark.h>

#include "metrics/runtime.hpp"
#include "strelko/topics.hpp"

inline int runBenchmarksAtInfoLevel(int argc, char** argv) {
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::INFO);
  metrics::initMetrics();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
