// Runs the GeneralStateTests of directories or files (directories are
// searched recursively).
//
//   state_test_runner [--trace] [--bal] [--fork KEY] [--shard K/N] [--skip FILE]... <directory or file>...
//
// Every (data, gas, value) case of every fork key our EVM has rules for
// runs its transaction; the post-state root and the logs hash must match.
// A case that expects a transaction exception must be found invalid by the
// fork's validity checks and leave the pre-state as it was; such cases are
// counted and reported apart. --trace runs every case through the tracing
// loop instances with a tracer that counts steps (to time the slowest
// instance); --fork KEY runs only the cases of one fork key; --shard K/N
// runs the K-th of N slices of the sorted file list; --skip FILE leaves out
// the files of that name (each one is reported).
// --bal re-runs the Cancun cases under Amsterdam rules with a block-access-
// list tracker attached and checks what it recorded against the ledger's
// own record of the accesses (bal_check.hpp) instead of the expected roots,
// which belong to Cancun; cases invalid under Amsterdam are counted apart.
//
// Exit status: 0 when every case passed; 1 on a mismatch or an unreadable
// file; 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bal_check.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "state_test_exec.hpp"
#include "utils/byteutils.hpp"

namespace {

// Counts the steps of the tracing instances.
struct StepCounter : execution_chain::Tracer {
  uint64_t steps = 0;
  int64_t opStarted(const execution_chain::Computation&, execution_chain::Op) override {
    return static_cast<int64_t>(steps++);
  }
  void opEnded(const execution_chain::Computation&, execution_chain::Op, int64_t) override {}
  void frameError(const execution_chain::Computation&) override {}
};

struct Options {
  bool trace = false;
  bool bal = false;
  std::string fork;  // empty: every fork key
  size_t shard = 0;
  size_t shards = 1;
  std::vector<std::filesystem::path> paths;
  std::set<std::string> skip;  // file names
};

struct Tally {
  size_t files = 0;
  size_t tests = 0;
  std::map<std::string, size_t> passed;   // fork key -> executed cases that matched
  std::map<std::string, size_t> invalid;  // fork key -> expected-invalid cases confirmed
  std::map<std::string, size_t> unknown;  // fork keys without rules here
  size_t balInvalid = 0;                  // --bal: invalid under Amsterdam, nothing to check
  size_t failures = 0;
};

std::string hex(const eth::Hash32& h) { return utils::to0xHex(h.data); }

void fail(Tally& tally, const std::filesystem::path& file, const state_test::StateTest& t,
          const state_test::PostCase& c, const std::string& what) {
  ++tally.failures;
  std::printf("FAIL %s: %s [%s d=%zu g=%zu v=%zu]: %s\n", file.string().c_str(), t.name.c_str(), c.fork.c_str(),
              c.dataIndex, c.gasIndex, c.valueIndex, what.c_str());
}

void runFile(const std::filesystem::path& file, const Options& opt, Tally& tally, StepCounter* counter) {
  const std::vector<state_test::StateTest> tests = state_test::loadStateTests(file);
  ++tally.files;
  state_test::Hooks hooks;
  if (counter != nullptr) hooks.tracer = execution_chain::TracerRef(counter, [](auto*) {});
  for (const state_test::StateTest& t : tests) {
    ++tally.tests;
    for (const state_test::PostCase& c : t.post) {
      if (opt.bal) {
        if (c.fork != "Cancun") continue;
        const state_test::BalCheckResult r = state_test::checkAccessList(t, c, execution_chain::HardFork::Amsterdam);
        for (const std::string& f : r.faults) fail(tally, file, t, c, "under Amsterdam: " + f);
        if (!r.ran) ++tally.balInvalid;
        else if (r.faults.empty()) ++tally.passed["Cancun as Amsterdam"];
        continue;
      }
      if (!opt.fork.empty() && c.fork != opt.fork) continue;
      const auto fork = state_test::forkOfKey(c.fork);
      if (!fork) {
        ++tally.unknown[c.fork];
        continue;
      }
      const state_test::CaseResult r = state_test::runCase(t, c, *fork, hooks);
      const bool expectInvalid = !c.expectException.empty();
      bool ok = true;
      if (expectInvalid && r.invalid.empty()) {
        fail(tally, file, t, c, "expected " + c.expectException + ", but the transaction is valid");
        ok = false;
      } else if (!expectInvalid && !r.invalid.empty()) {
        fail(tally, file, t, c, "transaction found invalid (" + r.invalid + ")");
        ok = false;
      }
      if (ok && r.stateRoot != c.hash) {
        fail(tally, file, t, c, "state root " + hex(r.stateRoot) + ", expected " + hex(c.hash));
        ok = false;
      }
      if (ok && r.logsHash != c.logs) {
        fail(tally, file, t, c, "logs hash " + hex(r.logsHash) + ", expected " + hex(c.logs));
        ok = false;
      }
      if (ok) ++(expectInvalid ? tally.invalid : tally.passed)[c.fork];
    }
  }
}

bool parseShard(const std::string& s, Options& opt) {
  const auto slash = s.find('/');
  if (slash == std::string::npos) return false;
  const std::string k = s.substr(0, slash), n = s.substr(slash + 1);
  char* end = nullptr;
  opt.shard = std::strtoul(k.c_str(), &end, 10);
  if (k.empty() || *end != '\0') return false;
  opt.shards = std::strtoul(n.c_str(), &end, 10);
  return !n.empty() && *end == '\0' && opt.shards > 0 && opt.shard < opt.shards;
}

std::string perFork(const std::map<std::string, size_t>& m, size_t& total) {
  std::string out;
  total = 0;
  for (const auto& [fork, n] : m) {
    out += " " + fork + "=" + std::to_string(n);
    total += n;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--trace") {
      opt.trace = true;
    } else if (a == "--bal") {
      opt.bal = true;
    } else if (a == "--skip" && i + 1 < argc) {
      opt.skip.insert(argv[++i]);
    } else if (a == "--fork" && i + 1 < argc) {
      opt.fork = argv[++i];
    } else if (a == "--shard" && i + 1 < argc) {
      if (!parseShard(argv[++i], opt)) {
        std::fprintf(stderr, "--shard wants K/N with K < N\n");
        return 2;
      }
    } else {
      opt.paths.emplace_back(a);
    }
  }
  if (opt.paths.empty()) {
    std::fprintf(stderr,
                 "usage: %s [--trace] [--bal] [--fork KEY] [--shard K/N] [--skip FILE]... <GeneralStateTests directory "
                 "or file>...\n",
                 argv[0]);
    return 2;
  }
  std::set<std::filesystem::path> files;
  for (const auto& p : opt.paths) {
    if (std::filesystem::is_regular_file(p)) {
      files.insert(p);
    } else if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file() && e.path().extension() == ".json") files.insert(e.path());
    } else {
      std::printf("vector path %s not found\n", p.string().c_str());
      return 1;
    }
  }
  Tally tally;
  StepCounter counter;
  const auto start = std::chrono::steady_clock::now();
  size_t index = 0;
  for (const auto& f : files) {
    if (index++ % opt.shards != opt.shard) continue;
    if (opt.skip.contains(f.filename().string())) {
      std::printf("skipped: %s (left out by --skip)\n", f.string().c_str());
      continue;
    }
    try {
      runFile(f, opt, tally, opt.trace ? &counter : nullptr);
    } catch (const std::exception& e) {
      ++tally.failures;
      std::printf("FAIL %s\n", e.what());
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  size_t passed = 0, invalid = 0, unknown = 0;
  const std::string passedText = perFork(tally.passed, passed);
  const std::string invalidText = perFork(tally.invalid, invalid);
  const std::string unknownText = perFork(tally.unknown, unknown);
  std::printf("%zu files, %zu tests in %.2f s%s\n", tally.files, tally.tests, seconds,
              opt.trace ? (" (tracing loop, " + std::to_string(counter.steps) + " steps)").c_str() : "");
  std::printf("executed and matched: %zu cases:%s\n", passed, passedText.c_str());
  if (invalid != 0)
    std::printf(
        "skipped after checking: %zu cases whose transaction is invalid (found invalid, pre-state root "
        "kept):%s\n",
        invalid, invalidText.c_str());
  if (tally.balInvalid != 0)
    std::printf("skipped: %zu cases whose transaction is invalid under Amsterdam rules\n", tally.balInvalid);
  if (unknown != 0)
    std::printf("skipped: %zu cases of fork keys this EVM has no rules for:%s\n", unknown, unknownText.c_str());
  std::printf("%zu cases passed, %zu failed\n", passed + invalid, tally.failures);
  return tally.failures == 0 ? 0 : 1;
}
