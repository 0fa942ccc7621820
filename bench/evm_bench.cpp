// EVM foundations: jump-destination analysis of a full-size contract (the
// word scan against the plain byte walk it replaces), gas-table lookups with
// their procedure calls (counting heap allocations), and sender recovery
// with and without the process-wide cache.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "eth/keccak/keccak.hpp"
#include "execution_chain/concurrency/lru.hpp"
#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/types/code_bytes.hpp"
#include "execution_chain/transaction.hpp"

namespace {
std::atomic<uint64_t> gAllocations{0};
}  // namespace

// Counts every allocation of the process; read only around timed loops.
void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace execution_chain;

// Code shaped like compiled contracts: mostly one-byte opcodes, about one
// PUSH in six (PUSH1/PUSH2 most, some PUSH4 and PUSH32), JUMPDESTs between.
std::vector<uint8_t> contractLikeCode(size_t n) {
  std::mt19937_64 rng(2718);
  std::vector<uint8_t> code;
  code.reserve(n + 33);
  const uint8_t plain[] = {0x01, 0x02, 0x03, 0x10, 0x14, 0x15, 0x16, 0x19, 0x35, 0x36, 0x50, 0x51, 0x52,
                           0x54, 0x55, 0x56, 0x57, 0x5B, 0x80, 0x81, 0x82, 0x90, 0x91, 0xF3, 0xFD, 0x5B};
  while (code.size() < n) {
    const uint64_t r = rng() % 100;
    if (r < 17) {
      const uint64_t w = rng() % 10;
      const unsigned len = w < 5 ? 1 : w < 8 ? 2 : w < 9 ? 4 : 32;
      code.push_back(static_cast<uint8_t>(0x5F + len));
      for (unsigned i = 0; i < len; ++i) code.push_back(static_cast<uint8_t>(rng()));
    } else {
      code.push_back(plain[rng() % sizeof(plain)]);
    }
  }
  code.resize(n);
  return code;
}

void BM_JumpdestAnalysis(benchmark::State& state) {
  const auto code = contractLikeCode(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto bits = code_bytes::jumpdestBitmap(code);
    benchmark::DoNotOptimize(bits.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_JumpdestAnalysis)->Arg(24576);

// The same code through the byte-by-byte walk, the baseline of the word scan.
void BM_JumpdestAnalysisBytewise(benchmark::State& state) {
  const auto code = contractLikeCode(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto bits = code_bytes::jumpdestBitmapBytewise(code);
    benchmark::DoNotOptimize(bits.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_JumpdestAnalysisBytewise)->Arg(24576);

// The word scan (PUSH-free words marked 8 bytes at a time).
void BM_JumpdestAnalysisWordScan(benchmark::State& state) {
  const auto code = contractLikeCode(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto bits = code_bytes::jumpdestBitmapWordScan(code);
    benchmark::DoNotOptimize(bits.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_JumpdestAnalysisWordScan)->Arg(24576);

// Code without PUSH data (the case the word scan is for).
void BM_JumpdestAnalysisPushFree(benchmark::State& state) {
  std::vector<uint8_t> code(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < code.size(); ++i) code[i] = (i % 7 == 0) ? 0x5B : 0x01;
  for (auto _ : state) {
    auto bits = code_bytes::jumpdestBitmapWordScan(code);
    benchmark::DoNotOptimize(bits.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_JumpdestAnalysisPushFree)->Arg(24576);

// What a handler does per dynamic-cost opcode: read its entry in the VM
// state's copy of the table and call the procedure. Cycles through memory,
// SSTORE and EXP entries so each call is indirect.
void BM_GasTableLookup(benchmark::State& state) {
  const GasCosts table = forkToSchedule(EVMFork::FkCancun);
  const GasParamsSs ss{UInt256{1}, UInt256{1}};
  uint64_t i = 0, sum = 0;
  const uint64_t before = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    const GasNatural len = static_cast<GasNatural>(i & 1023);
    sum += table[Op::Sha3].m_handler()(1024, 0, len);
    sum += table[Op::Sstore].ss_handler()(UInt256{i & 3}, ss).gasCost;
    sum += table[Op::Exp].d_handler()(UInt256{i});
    sum += table[Op::Mload].kind() == GasCostKind::GckMemExpansion ? 1 : 0;
    ++i;
  }
  benchmark::DoNotOptimize(sum);
  const uint64_t after = gAllocations.load(std::memory_order_relaxed);
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(after - before) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 3);
}
BENCHMARK(BM_GasTableLookup);

// The copy each VM state set-up takes.
void BM_ForkToSchedule(benchmark::State& state) {
  for (auto _ : state) {
    GasCosts t = forkToSchedule(EVMFork::FkPrague);
    benchmark::DoNotOptimize(t.entries.data());
  }
}
BENCHMARK(BM_ForkToSchedule);

struct Signed {
  eth::Hash32 hash;
  secp256k1::SkRecoverableSignature sig;
};

Signed sampleSignature(uint8_t seed) {
  std::array<uint8_t, 32> secret{};
  secret[0] = 0x11;
  secret[31] = seed;
  const auto sk = secp256k1::SkSecretKey::fromRaw(secret).value();
  eth::Hash32 h = eth::keccak256(std::string_view("bench"));
  h[1] = seed;
  return {h, secp256k1::signRecoverable(sk, h.data)};
}

void BM_RecoverSender(benchmark::State& state) {
  const Signed s = sampleSignature(1);
  for (auto _ : state) {
    auto a = transaction::recoverSender(s.hash, s.sig);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_RecoverSender);

// A hit: the 97-byte key hash and one shard lookup under its read lock.
void BM_RecoverSenderCachedHit(benchmark::State& state) {
  const Signed s = sampleSignature(2);
  (void)transaction::recoverSenderCached(s.hash, s.sig);
  for (auto _ : state) {
    auto a = transaction::recoverSenderCached(s.hash, s.sig);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_RecoverSenderCachedHit)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
