#pragma once
// The collectors the metrics module declares about the process and the
// runtime, and the periodic refresh of the two memory gauges.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "metrics/collectors.hpp"

namespace metrics {

// "process_info": keeps the boot time for a collect that nothing calls.
class ProcessInfo : public Collector {
 public:
  ProcessInfo();
};

// "kru_runtime_info".
class KruRuntimeInfo : public Collector {
 public:
  KruRuntimeInfo();
};

struct RuntimeMetrics {
  std::shared_ptr<ProcessInfo> processInfo;
  std::shared_ptr<KruRuntimeInfo> kruRuntimeInfo;
  std::shared_ptr<Gauge> kruGcMemBytes;
  std::shared_ptr<Gauge> kruGcMemOccupiedBytes;
};

// Start-up, once, on the main thread, after initLogging and before any other
// module declares a metric: creates defaultRegistry, declares the runtime
// collectors, records the main thread and arms the refresh. Later calls do
// nothing.
void initMetrics();
const RuntimeMetrics& runtimeMetrics();

// Refreshes the memory gauges for the calling thread.
void updateThreadMetrics() noexcept;

// The boot time from the text of /proc/stat: the number on the last line
// that begins with "btime"; 0 when there is none. A malformed btime line is
// skipped.
double parseBootTime(std::string_view procStat);
double bootTime() noexcept;

// Refresh state (start-up sets it; tests move the clock by hand).
extern std::atomic<bool> systemMetricsAutomaticUpdate;
extern std::atomic<int64_t> systemMetricsLastUpdated;  // monotonic ns
inline constexpr int64_t kSystemMetricsUpdateIntervalNs = 10'000'000'000;
using utils::mainThreadId;
int64_t monotonicNs() noexcept;

}  // namespace metrics
