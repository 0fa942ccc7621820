// The ledger's storage path beside a plain hash map doing the same writes
// and reads, and the cost of undoing journal entries.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <unordered_map>

#include "execution_chain/db/ledger.hpp"

namespace ec = execution_chain;
using uint256::UInt256;

namespace {

constexpr int kSlots = 10000;

eth::Address benchAddress() {
  eth::Address a;
  a[19] = 0x42;
  return a;
}

// One account, 10,000 slots written under a save point, read back, committed.
// Each iteration is a fresh ledger, as each request gets one, so the memory
// it touches is faulted in anew whenever the allocator has handed it back to
// the system. The WarmHeap run keeps freed memory in the process, as a
// long-running proxy's heap mostly does, to show the ledger's own work.
void runLedgerSetGetStorage(benchmark::State& state) {
  auto db = ec::newCoreDbRef();
  const auto frame = ec::txFrameBegin(ec::baseTxFrame(db));
  const eth::Address a = benchAddress();
  for (auto _ : state) {
    auto l = ec::Ledger::init(frame, false, true, false);
    auto sp = l->beginSavePoint();
    for (int i = 0; i < kSlots; ++i)
      l->setStorage(a, UInt256(static_cast<uint64_t>(i)), UInt256(static_cast<uint64_t>(i + 1)));
    UInt256 sum;
    for (int i = 0; i < kSlots; ++i) sum += l->getStorage(a, UInt256(static_cast<uint64_t>(i)));
    l->commit(sp);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kSlots);
}
void BM_LedgerSetGetStorage(benchmark::State& state) { runLedgerSetGetStorage(state); }
BENCHMARK(BM_LedgerSetGetStorage)->Unit(benchmark::kMicrosecond);

// The baseline: the same writes and reads on a fresh hash map.
void BM_UnorderedMapSetGetStorage(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<UInt256, UInt256, ec::UInt256Hash> m;
    for (int i = 0; i < kSlots; ++i) m[UInt256(static_cast<uint64_t>(i))] = UInt256(static_cast<uint64_t>(i + 1));
    UInt256 sum;
    for (int i = 0; i < kSlots; ++i) sum += m.find(UInt256(static_cast<uint64_t>(i)))->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kSlots);
}
BENCHMARK(BM_UnorderedMapSetGetStorage)->Unit(benchmark::kMicrosecond);

// Rolling back a save point over N journal entries (storage writes, balance
// changes and account creations mixed); only the rollback is timed.
void BM_LedgerRollback(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto db = ec::newCoreDbRef();
  auto l = ec::Ledger::init(ec::txFrameBegin(ec::baseTxFrame(db)), false, true, false);
  const eth::Address a = benchAddress();
  size_t entries = 0;
  for (auto _ : state) {
    auto sp = l->beginSavePoint();
    const size_t before = l->journalLen();
    for (int i = 0; l->journalLen() - before < static_cast<size_t>(n); ++i) {
      eth::Address b = a;
      b[0] = static_cast<uint8_t>(i);
      b[1] = static_cast<uint8_t>(i >> 8);
      switch (i % 3) {
        case 0: l->setStorage(a, UInt256(static_cast<uint64_t>(i)), UInt256(7)); break;
        case 1: l->setBalance(b, UInt256(static_cast<uint64_t>(i + 1))); break;
        default: l->setNonce(a, static_cast<uint64_t>(i)); break;
      }
    }
    entries = l->journalLen() - before;
    const auto t0 = std::chrono::steady_clock::now();
    l->rollback(sp);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["ns_per_entry"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(entries),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_LedgerRollback)->Arg(1000)->UseManualTime();

// What an SLOAD asks of the ledger: the warm check (warming a cold slot)
// and the read, here for 256 slots each read 8 times from a frame three save
// points deep, as a contract's loop over its storage does; the frame's
// rollback, which cools the slots again, is part of each iteration.
void BM_LedgerSloadPath(benchmark::State& state) {
  constexpr int kRead = 256, kRepeat = 8;
  auto db = ec::newCoreDbRef();
  auto l = ec::Ledger::init(ec::txFrameBegin(ec::baseTxFrame(db)), false, false, false);
  const eth::Address a = benchAddress();
  l->accessList(a);
  const auto slotOf = [](int i) { return UInt256(static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ULL); };
  for (int i = 0; i < kRead; i += 2) l->setStorage(a, slotOf(i), UInt256(1));  // half written, half committed
  auto outer = l->beginSavePoint();
  auto middle = l->beginSavePoint();
  uint64_t cold = 0;
  for (auto _ : state) {
    auto sp = l->beginSavePoint();
    UInt256 sum;
    for (int r = 0; r < kRepeat; ++r) {
      for (int i = 0; i < kRead; ++i) {
        const UInt256 slot = slotOf(i);
        if (!l->inAccessList(a, slot)) {
          l->accessList(a, slot);
          ++cold;
        }
        sum += l->getStorage(a, slot);
      }
    }
    l->rollback(sp);
    benchmark::DoNotOptimize(sum);
  }
  l->rollback(middle);
  l->rollback(outer);
  benchmark::DoNotOptimize(cold);
  state.SetItemsProcessed(state.iterations() * kRead * kRepeat);
}
BENCHMARK(BM_LedgerSloadPath)->Unit(benchmark::kMicrosecond);

// Registered last: it changes the allocator's settings for the rest of the run.
void BM_LedgerSetGetStorageWarmHeap(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  runLedgerSetGetStorage(state);
}
BENCHMARK(BM_LedgerSetGetStorageWarmHeap)->Unit(benchmark::kMicrosecond);
void BM_UnorderedMapSetGetStorageWarmHeap(benchmark::State& state) { BM_UnorderedMapSetGetStorage(state); }
BENCHMARK(BM_UnorderedMapSetGetStorageWarmHeap)->Unit(benchmark::kMicrosecond);

}  // namespace
