// The interpreter loop against the work it dispatches: a straight run of
// 256-bit arithmetic beside the same operations in a plain C++ loop, and
// KECCAK256 over memory beside the bare hash calls.
//
// MUL, DIV, EXP and SHA3 run through handlers bound here, small stand-ins
// with the same arithmetic, gas and stack effect as the execution layer's;
// the ratios measure what the loop adds around them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "eth/keccak/keccak.hpp"
#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/evm/interpreter/op_dispatcher.hpp"
#include "execution_chain/evm/state.hpp"
#include "execution_chain/evm/interpreter_loop.hpp"
#include "uint256/endians2.hpp"
#include "uint256/uint_div.hpp"
#include "uint256/uint_mul.hpp"

namespace {

using namespace execution_chain;

EvmResultVoid benchMul(Computation& c) {
  EvmStack& s = *c.stack;
  const UInt256 a = s.peek(0);
  (void)s.pop();
  s.peek() = a * s.peek();
  return EvmResultVoid::ok();
}

EvmResultVoid benchDiv(Computation& c) {
  EvmStack& s = *c.stack;
  const UInt256 a = s.peek(0);
  (void)s.pop();
  UInt256& b = s.peek();
  b = uint256::isZero(b) ? UInt256{} : uint256::divRem(a, b).quot;
  return EvmResultVoid::ok();
}

EvmResultVoid benchExp(Computation& c) {
  EvmStack& s = *c.stack;
  const UInt256 base = s.peek(0);
  (void)s.pop();
  UInt256& e = s.peek();
  int bytes = 0;
  for (int i = 3; i >= 0; --i) {
    if (e.limbs[static_cast<size_t>(i)] != 0) {
      bytes = i * 8 + (64 - __builtin_clzll(e.limbs[static_cast<size_t>(i)]) + 7) / 8;
      break;
    }
  }
  const uint64_t cost = 10 + 50 * static_cast<uint64_t>(bytes);
  if (c.gasMeter.executionGasLeft < cost) return EvmResultVoid::err(EvmErrorCode::OutOfGas);
  c.gasMeter.executionGasLeft -= cost;
  c.gasMeter.executionGasUsed += cost;
  e = uint256::pow(base, e);
  return EvmResultVoid::ok();
}

// SHA3 over memory the benchmark has already laid out (no expansion).
EvmResultVoid benchSha3(Computation& c) {
  EvmStack& s = *c.stack;
  const uint64_t offset = s.peek(0).limbs[0];
  (void)s.pop();
  UInt256& out = s.peek();
  const uint64_t len = out.limbs[0];
  const uint64_t cost = 30 + 6 * ((len + 31) / 32);
  if (c.gasMeter.executionGasLeft < cost || offset + len > static_cast<uint64_t>(c.memory.length))
    return EvmResultVoid::err(EvmErrorCode::OutOfGas);
  c.gasMeter.executionGasLeft -= cost;
  c.gasMeter.executionGasUsed += cost;
  const eth::Hash32 h = eth::keccak256Xkcp(std::span<const uint8_t>(c.memory.data + offset, len));
  out = uint256::fromBytesBE<256>(std::span<const uint8_t>(h.data));
  return EvmResultVoid::ok();
}

void bindBenchHandlers() {
  bindOpHandler(HandlerId::MulOp, benchMul);
  bindOpHandler(HandlerId::DivideOp, benchDiv);
  bindOpHandler(HandlerId::ExpOp, benchExp);
  bindOpHandler(HandlerId::Sha3Op, benchSha3);
}

ComputationRef frameFor(const CodeBytesRef& code) {
  auto msg = std::make_shared<Message>();
  msg->gas = uint64_t{1} << 62;
  return newComputation({.vmState = nullptr, .msg = msg, .code = code});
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

void BM_Evm_ArithLoop(benchmark::State& state) {
  bindBenchHandlers();
  const CodeBytesRef code = arithProgram();
  UInt256 result;
  for (auto _ : state) {
    auto c = frameFor(code);
    if (!runVmFor(EVMFork::FkIstanbul, *c, nullptr).isOk()) state.SkipWithError("run failed");
    result = c->stack->peek();
    benchmark::DoNotOptimize(result);
  }
  state.counters["opcodes"] = kBlocks * kBlockOpcodes;
  state.counters["result_low"] = static_cast<double>(result.limbs[0] & 0xFFFF);
}
BENCHMARK(BM_Evm_ArithLoop)->Unit(benchmark::kMillisecond);

// The same run under a later fork's instance; with `tracked`, the frame
// reports to a block-access-list tracker (arithmetic reports nothing, so
// this measures what merely carrying the tracker costs the loop).
void arithLoopUnder(benchmark::State& state, EVMFork fork, bool tracked) {
  bindBenchHandlers();
  const CodeBytesRef code = arithProgram();
  auto vm = std::make_shared<BaseVMState>();
  vm->fork = fork;
  if (tracked) {
    vm->ledger = Ledger::init(txFrameBegin(baseTxFrame(newCoreDbRef())), false, false, false);
    vm->balTracker = std::make_shared<BlockAccessListTracker>(ReadOnlyLedger(vm->ledger));
  }
  UInt256 result;
  for (auto _ : state) {
    auto msg = std::make_shared<Message>();
    msg->gas = uint64_t{1} << 62;
    auto c = newComputation({.vmState = vm, .msg = msg, .code = code, .keepStack = false, .balTracker = tracked});
    if (!runVmFor(fork, *c, nullptr).isOk()) state.SkipWithError("run failed");
    result = c->stack->peek();
    benchmark::DoNotOptimize(result);
  }
  state.counters["opcodes"] = kBlocks * kBlockOpcodes;
}
void BM_Evm_ArithLoop_Cancun(benchmark::State& state) { arithLoopUnder(state, EVMFork::FkCancun, false); }
void BM_Evm_ArithLoop_Amsterdam(benchmark::State& state) { arithLoopUnder(state, EVMFork::FkAmsterdam, false); }
void BM_Evm_ArithLoop_AmsterdamTracked(benchmark::State& state) { arithLoopUnder(state, EVMFork::FkAmsterdam, true); }
BENCHMARK(BM_Evm_ArithLoop_Cancun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Evm_ArithLoop_Amsterdam)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Evm_ArithLoop_AmsterdamTracked)->Unit(benchmark::kMillisecond);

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

// Memory of distinct bytes; hash i reads the 64 bytes at offset 32 * i.
std::vector<uint8_t> keccakMemory(int64_t hashes) {
  std::vector<uint8_t> m(static_cast<size_t>(hashes * 32 + 32));
  std::mt19937_64 rng(7);
  for (uint8_t& b : m) b = static_cast<uint8_t>(rng());
  return m;
}

void BM_Evm_Keccak(benchmark::State& state) {
  bindBenchHandlers();
  const int64_t n = state.range(0);
  std::vector<uint8_t> code;
  for (int64_t i = 0; i < n; ++i) {
    const uint16_t off = static_cast<uint16_t>(i * 32);
    const uint8_t step[] = {0x60, 0x40, 0x61, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), 0x20, 0x50};
    code.insert(code.end(), std::begin(step), std::end(step));
  }
  const CodeBytesRef prog = newCodeBytes(std::move(code), false);
  const std::vector<uint8_t> mem = keccakMemory(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto c = frameFor(prog);
    c->memory.data = static_cast<uint8_t*>(std::malloc(mem.size()));
    std::memcpy(c->memory.data, mem.data(), mem.size());
    c->memory.length = c->memory.capacity = static_cast<int64_t>(mem.size());
    state.ResumeTiming();
    if (!runVmFor(EVMFork::FkIstanbul, *c, nullptr).isOk()) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(c->gasMeter.executionGasUsed);
  }
}
BENCHMARK(BM_Evm_Keccak)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_KeccakOnly(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<uint8_t> mem = keccakMemory(n);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) {
      const eth::Hash32 h = eth::keccak256Xkcp(std::span<const uint8_t>(mem.data() + i * 32, 64));
      benchmark::DoNotOptimize(h);
    }
  }
}
BENCHMARK(BM_KeccakOnly)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
