// The public EVM benchmark suite (../shared/testdata/evm-benchmarks, one
// GeneralStateTests file per program): each file's contract code runs as a
// message call with each of the transaction's inputs, with the gas the
// transaction leaves after its intrinsic cost, at Istanbul and at the newest
// fork. Before a case is timed it runs once through the state-test runner's
// path (validity checks, gas purchase, refunds) and the message call must
// agree with it on status, output and gas; a case that disagrees is reported
// as an error instead of timed.
//
// One benchmark per case, named <file>/<input index>/<fork>; the counters
// give the instructions of one run and the instructions run per second.
// bench/evm_suite_compare.sh runs this binary of two trees and prints the
// ratio of each case.
//
//   evm_suite_bench [--suite DIR] [--no-count] [Google Benchmark flags]
//
// --no-count leaves out the tracing run that counts the instructions (and
// the two counters), so that a profiler sees only message calls without
// tracing (bench/evm_suite_callgrind.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/interpreter/interpreter_dispatch.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/evm/precompiles.hpp"
#include "execution_chain/evm/state.hpp"
#include "execution_chain/state_test/state_test_exec.hpp"
#include "execution_chain/transaction/call_types.hpp"

namespace {

namespace ec = execution_chain;
namespace fs = std::filesystem;

// Counts the instructions the tracing instances run.
struct StepCounter final : ec::Tracer {
  uint64_t steps = 0;
  int64_t opStarted(const ec::Computation&, ec::Op) override { return static_cast<int64_t>(steps++); }
  void opEnded(const ec::Computation&, ec::Op, int64_t) override {}
  void frameError(const ec::Computation&) override {}
};

struct Outcome {
  ec::StatusCode status = ec::StatusCode::None;
  bool failed = false;
  std::vector<uint8_t> output;
  uint64_t gasUsed = 0;  // as the transaction would pay it
};

// One input of one file under one fork, with its VM state ready to run
// the message call again and again (each run is undone afterwards).
class Case {
 public:
  Case(const state_test::StateTest& t, size_t dataIndex, ec::HardFork fork) : test_(t), fork_(fork) {
    post_.fork = "London";
    post_.dataIndex = dataIndex;
    built_ = state_test::buildTransaction(t, post_);
    sender_ = state_test::addressOfSecret(t.tx.secretKey).value_or(eth::Address{});
    vm_ = state_test::makeVmState(t.pre, state_test::blockEnvOf(t.env), fork);
    intrinsic_ = ec::intrinsicGas(built_.tx, fork, sender_);
    ec::BaseVMState& vm = *vm_;
    vm.txCtx.origin = sender_;
    vm.txCtx.effectiveGasPrice = built_.tx.gasPrice;
    vm.txCtx.tx = &built_.tx;
    // The accounts the transaction warms before its code runs.
    if (vm.fork >= ec::EVMFork::FkBerlin) {
      vm.ledger->accessList(sender_);
      if (vm.fork >= ec::EVMFork::FkShanghai) vm.ledger->accessList(vm.blockCtx.coinbase);
      for (uint8_t i = 0; i <= ec::getMaxPrecompile(vm.fork); ++i)
        vm.ledger->accessList(ec::precompileAddress(static_cast<ec::Precompiles>(i)));
    }
  }

  // Why the message call and the state-test path disagree; empty when they agree.
  std::string check() {
    if (!built_.invalid.empty()) return "transaction invalid: " + built_.invalid;
    const state_test::CaseResult want = state_test::runCase(test_, post_, fork_);
    if (!want.invalid.empty()) return "transaction invalid: " + want.invalid;
    const Outcome got = runOnce();
    const ec::CallResult& w = want.outcome.call;
    if (got.status != w.status || got.failed != !w.error.empty())
      return "status " + std::string(ec::statusCodeName(got.status)) + ", the transaction's " +
             std::string(ec::statusCodeName(w.status)) + (w.error.empty() ? "" : " (" + w.error + ")");
    if (got.output != w.output) return "output differs from the transaction's";
    if (got.gasUsed != w.gasUsed)
      return "gas used " + std::to_string(got.gasUsed) + ", the transaction's " + std::to_string(w.gasUsed);
    return {};
  }

  uint64_t countInstructions() {
    StepCounter counter;
    vm_->tracer = ec::TracerRef(&counter, [](auto*) {});
    (void)runOnce();
    vm_->tracer = nullptr;
    return counter.steps;
  }

  Outcome runOnce() {
    ec::Ledger& ledger = *vm_->ledger;
    auto sp = ledger.beginSavePoint();
    auto msg = std::make_shared<ec::Message>();
    msg->kind = ec::CallKind::Call;
    // The gas the transaction gives its top frame: all that is left after
    // the intrinsic cost, of which from Amsterdam on at most the
    // per-transaction cap of 2^24 (less the intrinsic cost) is execution gas
    // and the rest the state-gas reservoir.
    const uint64_t gasLimit = built_.tx.gasLimit;
    const uint64_t left = gasLimit > intrinsic_.execution ? gasLimit - intrinsic_.execution : 0;
    msg->gas = left;
    if (vm_->fork >= ec::EVMFork::FkAmsterdam) {
      constexpr uint64_t cap = uint64_t{1} << 24;
      msg->gas = std::min(left, cap > intrinsic_.execution ? cap - intrinsic_.execution : 0);
      msg->stateGasReservoir = left - msg->gas;
    }
    msg->sender = sender_;
    const eth::Address to = built_.tx.to ? built_.tx.to.value() : eth::Address{};
    msg->currentTarget = msg->codeAddress = msg->delegateTo = to;
    msg->value = built_.tx.value;
    msg->dataPtr = built_.tx.payload.data();
    msg->dataLen = static_cast<int64_t>(built_.tx.payload.size());
    ec::CodeBytesRef code = ec::message::getRecipientCode(*vm_, *msg);
    ec::ComputationRef c = ec::newComputation({.vmState = vm_, .msg = msg, .code = std::move(code)});
    ec::interpreter_dispatch::execCallOrCreate(*c);

    Outcome o;
    o.failed = c->error != nullptr;
    if (c->error) o.status = c->error->status;
    o.output = c->output;
    const ec::GasMeter& g = c->gasMeter;
    const uint64_t unspent = g.stateGasLeft + (ec::computation::shouldBurnGas(*c) ? 0 : g.executionGasLeft);
    const uint64_t consumed = left - unspent;
    // The transaction's refund and calldata floor on top of what the frame used.
    uint64_t used = intrinsic_.execution + consumed;
    int64_t refund = 0;
    if (!c->error) {
      refund = c->gasMeter.refundCounter;
      if (vm_->fork < ec::EVMFork::FkLondon)
        refund += static_cast<int64_t>(ledger.selfDestructLen()) *
                  static_cast<int64_t>(ec::feesOf(vm_->fork).RefundSelfDestruct);
    }
    const uint64_t quotient = vm_->fork < ec::EVMFork::FkLondon ? 2 : 5;
    used -= std::min(static_cast<uint64_t>(std::max<int64_t>(refund, 0)), used / quotient);
    if (vm_->fork >= ec::EVMFork::FkPrague) used = std::max(used, intrinsic_.floorDataGas);
    o.gasUsed = used;
    ledger.rollback(sp);
    return o;
  }

 private:
  const state_test::StateTest& test_;
  ec::HardFork fork_;
  state_test::PostCase post_;
  state_test::BuiltTx built_;
  eth::Address sender_;
  ec::BaseVMStateRef vm_;
  ec::IntrinsicGas intrinsic_;
};

bool gCount = true;

// One timed run, out of line so that a profiler can collect the timed runs
// alone (--toggle-collect=*timedRun*), without the check's first run.
[[gnu::noinline]] uint64_t timedRun(Case& k) { return k.runOnce().gasUsed; }

void runCase(benchmark::State& state, Case* k) {
  if (const std::string why = k->check(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const uint64_t instructions = gCount ? k->countInstructions() : 0;
  for (auto _ : state) {
    const uint64_t gasUsed = timedRun(*k);
    benchmark::DoNotOptimize(gasUsed);
  }
  if (!gCount) return;
  state.counters["instructions"] = static_cast<double>(instructions);
  state.counters["instr_per_s"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsIterationInvariantRate);
}

// Kept for the life of the process: the benchmarks refer to them.
std::vector<std::unique_ptr<std::vector<state_test::StateTest>>> gFiles;
std::vector<std::unique_ptr<Case>> gCases;

int registerSuite(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.stem() < b.stem(); });
  const struct {
    ec::HardFork fork;
    const char* name;
  } forks[] = {{ec::HardFork::Istanbul, "Istanbul"}, {ec::HardFork::Bogota, "Bogota"}};
  int n = 0;
  for (const fs::path& f : files) {
    gFiles.push_back(std::make_unique<std::vector<state_test::StateTest>>(state_test::loadStateTests(f)));
    for (const state_test::StateTest& t : *gFiles.back()) {
      for (size_t d = 0; d < t.tx.data.size(); ++d) {
        for (const auto& fk : forks) {
          gCases.push_back(std::make_unique<Case>(t, d, fk.fork));
          const std::string name = f.stem().string() + "/" + std::to_string(d) + "/" + fk.name;
          benchmark::RegisterBenchmark(name.c_str(), runCase, gCases.back().get())->Unit(benchmark::kMillisecond);
          ++n;
        }
      }
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  ec::registerLoopInstances();
  fs::path suite = fs::path(SVP_TESTDATA_DIR) / "evm-benchmarks";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--suite") == 0 && i + 1 < argc) {
      suite = argv[++i];
      continue;
    }
    if (std::strcmp(argv[i], "--no-count") == 0) {
      gCount = false;
      continue;
    }
    args.push_back(argv[i]);
  }
  if (!fs::is_directory(suite)) {
    std::fprintf(stderr, "evm_suite_bench: no benchmark suite at %s\n", suite.string().c_str());
    return 1;
  }
  if (registerSuite(suite) == 0) {
    std::fprintf(stderr, "evm_suite_bench: no cases in %s\n", suite.string().c_str());
    return 1;
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
