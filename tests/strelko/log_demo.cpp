// A small program that logs as the proxy does; driven by log_demo_test.
//
//   log_demo lines              fixed statements covering the line shape
//   log_demo filter SPEC        applies a --log-level spec, then one statement per case
//   log_demo fatal              fails an assertion three calls deep
//   log_demo fatal-dump         the same, printing the trace's program counters first
//   log_demo quit               an unrecoverable error reaches catchOrQuit
//   log_demo deep N             prints the trace of a stack N calls deep

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "results/errors.hpp"
#include "serialization/record.hpp"
#include "strelko/init.hpp"
#include "strelko/level_filter.hpp"
#include "strelko/log.hpp"
#include "strelko/stack_trace.hpp"
#include "strelko/url.hpp"

namespace demo {

struct Peer {
  std::string name;
  uint16_t port;
};
SVP_RECORD(Peer, field("name", &Peer::name), field("port", &Peer::port));

void emitLines() {
  SVP_INFO("Query completed", topics = "vp_main", ("n", 3));
  SVP_INFO("12345678901234567890123456789012345678901");
  SVP_INFO("123456789012345678901234567890123456789012", ("x", 1));
  SVP_INFO("", ("empty", ""));
  SVP_WARN("Quoting", topics = "vp_engine vp_frontend", ("plain", "abc"), ("blank", "a b"), ("eq", "="),
           ("tab", "a\tb"), ("quote", "say \"hi\""), ("utf8", "\xC3\xA9"), ("nl", "x\ny"));
  SVP_ERROR("Values", topics = "vp_main", ("i", -9223372036854775807LL - 1), ("u", 18446744073709551615ULL), ("f", 0.5),
            ("b", true), ("seq", std::vector<std::string>{"a b", "c"}), ("none", std::vector<int>{}),
            ("peer", Peer{"n\"1", 30303}), ("url", strelko::logUrl("https://user:secret@rpc.example:8545/v2/KEY")));
}

void emitFilterCases() {
  SVP_TRACE("trace no topics");
  SVP_DEBUG("debug no topics");
  SVP_INFO("info no topics");
  SVP_WARN("warn no topics");
  SVP_DEBUG("debug vp_main", topics = "vp_main");
  SVP_INFO("info vp_main", topics = "vp_main");
  SVP_INFO("info vp_main vp_engine", topics = "vp_main vp_engine");
  SVP_INFO("info vp_engine", topics = "vp_engine");
  SVP_INFO("info zeze2r switch", topics = "zeze2r switch");
  SVP_TRACE("trace zeze2r switch", topics = "zeze2r switch");
  SVP_DEBUG("debug discv5 net", topics = "discv5 net");
  SVP_INFO("info net", topics = "net");
}

// Inlined into level3: one address, two frames.
[[gnu::always_inline]] inline void checkDepth(int depth) { SVP_ASSERT(depth < 0, "demo invariant broken"); }
[[gnu::noinline]] void level3(int depth) {
  checkDepth(depth);
  std::printf("unreachable\n");
}
[[gnu::noinline]] void level2(int depth) {
  level3(depth + 1);
  std::printf("after level3\n");
}
[[gnu::noinline]] void level1(int depth) {
  level2(depth + 1);
  std::printf("after level2\n");
}

// Prints each program counter of the trace as an offset into its object, so
// that addr2line can symbolise the same frames, then the trace itself.
std::string dumpingProvider() {
  std::vector<uintptr_t> pcs = strelko::getProgramCounters(128);
  for (uintptr_t pc : pcs) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr)
      std::printf("PC %s 0x%llx\n", info.dli_fname,
                  static_cast<unsigned long long>(pc - reinterpret_cast<uintptr_t>(info.dli_fbase)));
  }
  std::fflush(stdout);
  return strelko::formatStackTrace(strelko::getDebuggingInfo(pcs, 128));
}

[[gnu::noinline]] std::string deep(int n) {
  if (n <= 0) return strelko::getBacktrace();
  std::string s = deep(n - 1);
  s.push_back(' ');  // keeps the call from becoming a jump
  s.pop_back();
  return s;
}

}  // namespace demo

int main(int argc, char** argv) {
  strelko::initLogging();
  std::string mode = argc > 1 ? argv[1] : "lines";
  if (mode == "lines") {
    demo::emitLines();
  } else if (mode == "filter" && argc > 2) {
    try {
      strelko::updateLogLevel(argv[2]);
    } catch (const results::ValueError& e) {
      std::fprintf(stderr, "Invalid value for --log-level. %s\n", e.what());
      return 1;
    }
    demo::emitFilterCases();
  } else if (mode == "fatal") {
    demo::level1(0);
  } else if (mode == "fatal-dump") {
    results::setStackTraceProvider(&demo::dumpingProvider);
    demo::level1(0);
  } else if (mode == "quit") {
    strelko::catchOrQuit(std::make_exception_ptr(std::logic_error("broken state")));
    std::printf("unreachable\n");
  } else if (mode == "deep" && argc > 2) {
    std::fputs(demo::deep(std::atoi(argv[2])).c_str(), stdout);
  } else {
    std::fprintf(stderr, "unknown mode\n");
    return 2;
  }
  return 0;
}
