// The interpreter loop against the work it dispatches: a straight run of
// 256-bit arithmetic beside the same operations in a plain C++ loop, and
// KECCAK256 over memory beside the bare hash calls.
//
// MUL, DIV, EXP and SHA3 run through their out-of-line handlers; the
// baselines make the same calls of the integer and hash libraries, so the
// ratios measure what the loop adds around them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "eth/keccak/keccak.hpp"
#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "execution_chain/evm/state.hpp"
#include "uint256/endians2.hpp"
#include "uint256/uint_div.hpp"
#include "uint256/uint_mul.hpp"

namespace {

using namespace execution_chain;

ComputationRef frameFor(const CodeBytesRef& code, EVMFork fork = EVMFork::FkIstanbul) {
  auto msg = std::make_shared<Message>();
  msg->gas = uint64_t{1} << 62;
  auto vm = std::make_shared<BaseVMState>();
  vm->fork = fork;
  vm->gasCosts = forkToSchedule(vm->fork);
  return newComputation({.vmState = vm, .msg = msg, .code = code});
}

const UInt256 kStart = UInt256{0x1234567890abcdefULL} << 100;
const UInt256 kConst = ~UInt256{} - UInt256{0x0fedcba987654321ULL};

// One block: x = x + c; x = x * c; x = c - x; x = c / x; x = x ** 3.
constexpr uint8_t kBlock[] = {0x81, 0x01, 0x81, 0x02, 0x81, 0x03, 0x81, 0x04, 0x60, 0x03, 0x90, 0x0A};
constexpr int kBlockOpcodes = 11;
constexpr int kBlocks = 1000000 / kBlockOpcodes;

CodeBytesRef arithProgram() {
  std::vector<uint8_t> code;
  auto push32 = [&](const UInt256& v) {
    code.push_back(0x7F);
    const auto bytes = uint256::toBytesBE(v);
    code.insert(code.end(), bytes.begin(), bytes.end());
  };
  push32(kConst);
  push32(kStart);
  for (int i = 0; i < kBlocks; ++i) code.insert(code.end(), std::begin(kBlock), std::end(kBlock));
  return newCodeBytes(std::move(code), false);
}

// The argument is the fork's ordinal: the per-fork tables are to cost
// nothing at run time, so every fork's instance should match Istanbul's.
void BM_Evm_ArithLoop(benchmark::State& state) {
  const auto fork = static_cast<EVMFork>(state.range(0));
  state.SetLabel(std::string(evmForkName(fork)));
  const CodeBytesRef code = arithProgram();
  UInt256 result;
  for (auto _ : state) {
    auto c = frameFor(code, fork);
    if (!runVmFor(fork, *c).isOk()) state.SkipWithError("run failed");
    result = c->stack->peek();
    benchmark::DoNotOptimize(result);
  }
  state.counters["opcodes"] = kBlocks * kBlockOpcodes;
  state.counters["result_low"] = static_cast<double>(result.limbs[0] & 0xFFFF);
}
BENCHMARK(BM_Evm_ArithLoop)
    ->ArgName("fork")
    ->Arg(static_cast<int>(EVMFork::FkIstanbul))
    ->Arg(static_cast<int>(EVMFork::FkCancun))
    ->Arg(static_cast<int>(EVMFork::FkPrague))
    ->Arg(static_cast<int>(EVMFork::FkOsaka))
    ->Arg(static_cast<int>(EVMFork::FkAmsterdam))
    ->Arg(static_cast<int>(EVMFork::FkBogota))
    ->Unit(benchmark::kMillisecond);

// The same run with the frame reporting to a block-access-list tracker
// (arithmetic reports nothing, so this measures what merely carrying the
// tracker costs the loop).
void BM_Evm_ArithLoop_Tracked(benchmark::State& state) {
  const auto fork = static_cast<EVMFork>(state.range(0));
  state.SetLabel(std::string(evmForkName(fork)));
  const CodeBytesRef code = arithProgram();
  auto vm = std::make_shared<BaseVMState>();
  vm->fork = fork;
  vm->gasCosts = forkToSchedule(fork);
  vm->ledger = Ledger::init(txFrameBegin(baseTxFrame(newCoreDbRef())), false, false, false);
  vm->balTracker = std::make_shared<BlockAccessListTracker>(ReadOnlyLedger(vm->ledger));
  UInt256 result;
  for (auto _ : state) {
    auto msg = std::make_shared<Message>();
    msg->gas = uint64_t{1} << 62;
    auto c = newComputation({.vmState = vm, .msg = msg, .code = code, .keepStack = false, .balTracker = true});
    if (!runVmFor(fork, *c).isOk()) state.SkipWithError("run failed");
    result = c->stack->peek();
    benchmark::DoNotOptimize(result);
  }
  state.counters["opcodes"] = kBlocks * kBlockOpcodes;
}
BENCHMARK(BM_Evm_ArithLoop_Tracked)
    ->ArgName("fork")
    ->Arg(static_cast<int>(EVMFork::FkAmsterdam))
    ->Unit(benchmark::kMillisecond);

// What the tracker itself costs per notification: one transaction of
// `range(0)` slot reads and writes and balance changes, with a child frame
// around every tenth, recorded and cleared at the end.
void BM_BalTracker_Transaction(benchmark::State& state) {
  auto ledger = Ledger::init(txFrameBegin(baseTxFrame(newCoreDbRef())), false, false, false);
  BlockAccessListTracker t(ReadOnlyLedger(ledger), std::make_shared<BlockAccessListBuilder>());
  const int64_t n = state.range(0);
  Address a;
  a[19] = 0x42;
  int64_t index = 0;
  for (auto _ : state) {
    t.setBlockAccessIndex(++index);
    t.beginCallFrame();
    for (int64_t i = 0; i < n; ++i) {
      const bool child = i % 10 == 0;
      if (child) t.beginCallFrame();
      t.trackStorageRead(a, UInt256{static_cast<uint64_t>(i)});
      t.trackStorageWrite(a, UInt256{static_cast<uint64_t>(i)}, UInt256{static_cast<uint64_t>(i + 1)});
      t.trackBalanceChange(a, UInt256{static_cast<uint64_t>(i)});
      if (child) t.commitCallFrame();
    }
    t.commitCallFrame();
  }
  state.SetItemsProcessed(state.iterations() * n * 3);
}
BENCHMARK(BM_BalTracker_Transaction)->Arg(100)->Arg(1000);

void BM_UInt256_SameOps(benchmark::State& state) {
  UInt256 result;
  for (auto _ : state) {
    UInt256 c = kConst;
    UInt256 x = kStart;
    benchmark::DoNotOptimize(c);
    for (int i = 0; i < kBlocks; ++i) {
      x = x + c;
      x = x * c;
      x = c - x;
      x = uint256::isZero(x) ? UInt256{} : uint256::divRem(c, x).quot;
      x = uint256::pow(x, UInt256{3});
    }
    result = x;
    benchmark::DoNotOptimize(result);
  }
  state.counters["result_low"] = static_cast<double>(result.limbs[0] & 0xFFFF);
}
BENCHMARK(BM_UInt256_SameOps)->Unit(benchmark::kMillisecond);

// Memory of distinct bytes, new on every iteration so that the hash cache
// in front of Keccak never answers; hash i reads the 64 bytes at 32 * i.
// One generator for both benchmarks, so neither meets the other's inputs.
std::mt19937_64 gRng(7);
void refill(std::vector<uint8_t>& m) {
  for (uint8_t& b : m) b = static_cast<uint8_t>(gRng());
}

void BM_Evm_Keccak(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<uint8_t> code;
  for (int64_t i = 0; i < n; ++i) {
    const uint16_t off = static_cast<uint16_t>(i * 32);
    const uint8_t step[] = {0x60, 0x40, 0x61, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), 0x20, 0x50};
    code.insert(code.end(), std::begin(step), std::end(step));
  }
  const CodeBytesRef prog = newCodeBytes(std::move(code), false);
  std::vector<uint8_t> mem(static_cast<size_t>(n * 32 + 32));
  for (auto _ : state) {
    state.PauseTiming();
    refill(mem);
    auto c = frameFor(prog);
    c->memory.data = static_cast<uint8_t*>(std::malloc(mem.size()));
    std::memcpy(c->memory.data, mem.data(), mem.size());
    c->memory.length = c->memory.capacity = static_cast<int64_t>(mem.size());
    state.ResumeTiming();
    if (!runVmFor(EVMFork::FkIstanbul, *c).isOk()) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(c->gasMeter.executionGasUsed);
  }
}
BENCHMARK(BM_Evm_Keccak)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same hashes through the same front function as the SHA3 handler.
void BM_KeccakOnly(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<uint8_t> mem(static_cast<size_t>(n * 32 + 32));
  for (auto _ : state) {
    state.PauseTiming();
    refill(mem);
    state.ResumeTiming();
    for (int64_t i = 0; i < n; ++i) {
      const eth::Hash32 h = eth::keccak256(std::span<const uint8_t>(mem.data() + i * 32, 64));
      benchmark::DoNotOptimize(h);
    }
  }
}
BENCHMARK(BM_KeccakOnly)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
