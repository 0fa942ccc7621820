// Logging and metrics hot paths: a statement the filter rejects, a written
// line with five properties, and counter increments from 1 and 16 threads.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "metrics/collectors.hpp"
#include "metrics/runtime.hpp"
#include "strelko/init.hpp"
#include "strelko/log.hpp"

namespace {

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  strelko::initLogging();
  metrics::initMetrics();
}

// Points fd 1 at /dev/null while a benchmark loop runs.
class StdoutToNull {
 public:
  StdoutToNull() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~StdoutToNull() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_LogSuppressed(benchmark::State& state) {
  setUp();
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::INFO);
  int evaluated = 0;
  auto prop = [&] { return ++evaluated; };
  for (auto _ : state) {
    SVP_DEBUG("Suppressed statement", topics = "vp_engine", ("a", prop()), ("b", prop()), ("c", prop()), ("d", prop()),
              ("e", prop()));
  }
  if (evaluated != 0) state.SkipWithError("a suppressed statement evaluated its properties");
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::NONE);
}
BENCHMARK(BM_LogSuppressed);

void BM_LogLine5Props(benchmark::State& state) {
  setUp();
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::INFO);
  const std::string method = "eth_getBalance";
  const std::string addr = "0x00000000219ab540356cbb839cbe05303d7705fa";
  uint64_t block = 19'000'000;
  {
    StdoutToNull redirect;
    for (auto _ : state) {
      SVP_INFO("Query completed", topics = "vp_frontend", ("method", method), ("address", addr), ("block", block),
               ("elapsed", 0.0125), ("cached", true));
      ++block;
    }
  }
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::NONE);
}
BENCHMARK(BM_LogLine5Props);

// The same line built in a buffer, without the write to stdout: the cost of
// formatting alone (a write syscall's cost depends on the machine).
void BM_LogLine5PropsFormatOnly(benchmark::State& state) {
  setUp();
  const std::string method = "eth_getBalance";
  const std::string addr = "0x00000000219ab540356cbb839cbe05303d7705fa";
  uint64_t block = 19'000'000;
  strelko::LineBuffer buffer;
  for (auto _ : state) {
    strelko::LogRecord record;
    strelko::initLogRecord(record, buffer, strelko::LogLevel::INFO, "vp_frontend", "Query completed");
    strelko::setProperty(record, "method", method);
    strelko::setProperty(record, "address", addr);
    strelko::setProperty(record, "block", block);
    strelko::setProperty(record, "elapsed", 0.0125);
    strelko::setProperty(record, "cached", true);
    buffer.put('\n');
    benchmark::DoNotOptimize(buffer.view().data());
    buffer.clear();
    ++block;
  }
}
BENCHMARK(BM_LogLine5PropsFormatOnly);

// One write of a line-sized chunk to /dev/null: the floor under every
// written line on this machine.
void BM_WriteSyscallDevNull(benchmark::State& state) {
  int fd = open("/dev/null", O_WRONLY);
  char line[160] = {};
  for (auto _ : state) benchmark::DoNotOptimize(write(fd, line, sizeof line));
  close(fd);
}
BENCHMARK(BM_WriteSyscallDevNull);

std::shared_ptr<metrics::Counter> benchCounter() {
  setUp();
  static auto c = metrics::newCounter("bench_counter", "Counter increments of the benchmark");
  return c;
}

void BM_CounterInc(benchmark::State& state) {
  auto c = benchCounter();
  for (auto _ : state) c->inc();
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(16)->UseRealTime();

void BM_CounterIncLabelled(benchmark::State& state) {
  setUp();
  static auto c = metrics::newCounter("bench_counter_labelled", "Labelled increments", {"method"});
  for (auto _ : state) c->inc(1, {"eth_call"});
}
BENCHMARK(BM_CounterIncLabelled);

}  // namespace

BENCHMARK_MAIN();
