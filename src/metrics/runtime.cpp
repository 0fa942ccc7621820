/*
 * Sets up the default registry with the process-wide collectors and refreshes two allocator gauges
 * from the main thread. initMetrics has to run first, since it creates the registry that the
 * declarations use and records the main thread and start time that updateSystemMetrics tests. From
 * then on, updateSystemMetrics decides whether a refresh is due and updateThreadMetrics does the
 * work.
 */
#include "metrics/runtime.hpp"

#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace metrics {

std::atomic<bool> systemMetricsAutomaticUpdate{true};
std::atomic<int64_t> systemMetricsLastUpdated{0};

namespace {

// Set once at start-up; collectors made on any thread read it.
std::atomic<std::shared_ptr<Registry>> gDefaultRegistry;
RuntimeMetrics gRuntime;
// Stays 0 when /proc/stat cannot be opened or holds no usable line.
std::atomic<double> gBootTime{0};

// Needs gDefaultRegistry to be set, as the pointer is dereferenced without a check. The name is
// validated before registration, so a bad one never enters the registry.
template <class C>
std::shared_ptr<C> declare() {
  auto c = std::make_shared<C>();
  validateName(c->name());
  registerCollector(c, *gDefaultRegistry.load());
  return c;
}

double readBootTime() {
  std::ifstream in("/proc/stat");
  if (!in) return 0;
  std::stringstream ss;
  ss << in.rdbuf();
  return parseBootTime(ss.str());
}

}  // namespace

ProcessInfo::ProcessInfo() : Collector("process_info", "CPU and memory usage", "gauge", {}, false) {}
KruRuntimeInfo::KruRuntimeInfo() : Collector("kru_runtime_info", "Kru runtime info", "gauge", {}, false) {}

std::shared_ptr<Registry> defaultRegistry() { return gDefaultRegistry.load(); }
const RuntimeMetrics& runtimeMetrics() { return gRuntime; }
double bootTime() noexcept { return gBootTime.load(std::memory_order_relaxed); }

// The coarse clock: every counter and gauge update on the main thread reads
// it, and a refresh interval of seconds needs no finer tick than the kernel's.
int64_t monotonicNs() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double parseBootTime(std::string_view text) {
  double result = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The loop goes on after a match, so a later valid line replaces an earlier one. From "btime
    // 1700\nbtime 12x\n" the result is 1700: the second number stops at the x, short of the
    // field's end.
    if (!line.starts_with("btime")) continue;
    // Split at single spaces; the second field is the number.
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view field = line.substr(sp + 1);
    field = field.substr(0, field.find(' '));
    double v = 0;
    auto res = std::from_chars(field.data(), field.data() + field.size(), v);
    if (res.ec != std::errc() || res.ptr != field.data() + field.size()) continue;  // malformed: skipped
    result = v;
  }
  return result;
}

void initMetrics() {
  if (gDefaultRegistry.load() != nullptr) return;
  // Stored before the declarations below, which register into it.
  gDefaultRegistry.store(newRegistry());
  gRuntime.processInfo = declare<ProcessInfo>();
  gRuntime.kruRuntimeInfo = declare<KruRuntimeInfo>();
  utils::setMainThread();
  // Counting starts now, so the first automatic refresh comes a full interval after start-up.
  systemMetricsLastUpdated.store(monotonicNs());
  if (gBootTime.load() == 0) gBootTime.store(readBootTime());
  gRuntime.kruGcMemBytes =
      newGauge("kru_gc_mem_bytes", "the number of bytes that are owned by a thread's GC", {"thread_id"});
  gRuntime.kruGcMemOccupiedBytes = newGauge(
      "kru_gc_mem_occupied_bytes", "the number of bytes that are owned by a thread's GC and hold data", {"thread_id"});
}

void updateThreadMetrics() noexcept {
  try {
    const std::string id = std::to_string(threadId());
    // The allocator's view: bytes obtained from the system, and those of
    // them that hold live data.
    struct mallinfo2 mi = ::mallinfo2();
    // hblkhd, the mmapped bytes, is in both sums because those blocks lie outside the arena. With
    // arena 100, uordblks 60 and hblkhd 40, total is 140 and occupied 100.
    const double total = static_cast<double>(mi.arena + mi.hblkhd);
    double occupied = static_cast<double>(mi.uordblks + mi.hblkhd);
    if (occupied > total) occupied = total;
    const std::vector<std::string> labels{id};
    // Passing false matters: this code runs inside a refresh, and the set must not start another.
    // The pointers are null until initMetrics has filled them.
    if (gRuntime.kruGcMemBytes) gRuntime.kruGcMemBytes->set(total, labels, false);
    if (gRuntime.kruGcMemOccupiedBytes) gRuntime.kruGcMemOccupiedBytes->set(occupied, labels, false);
  } catch (const std::exception& e) {
    printError(e.what());
  }
}

void updateSystemMetrics() {
  // The cheap tests come first, since this runs on ordinary metric updates; the clock is read only
  // on the main thread.
  if (!systemMetricsAutomaticUpdate.load(std::memory_order_relaxed)) return;
  if (!utils::isMainThread()) return;
  const int64_t now = monotonicNs();
  // A refresh is due at exactly one interval: last updated at 5 s, a call at 14.9 s returns and
  // one at 15 s goes on.
  if (now < systemMetricsLastUpdated.load(std::memory_order_relaxed) + kSystemMetricsUpdateIntervalNs) return;
  // Stored before the work, so a refresh that fails also waits a full interval before the next
  // try.
  systemMetricsLastUpdated.store(now, std::memory_order_relaxed);
  updateThreadMetrics();
}

}  // namespace metrics
