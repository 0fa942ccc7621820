// LruCache put/get at three capacities, counting heap allocations after
// warm-up: the cache must allocate nothing per operation once its storage
// has grown to the capacity.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "utils/lru_cache.hpp"

namespace {
std::atomic<uint64_t> gAllocations{0};
}  // namespace

// Counts every allocation of the process (the benchmark library's too, so
// the counter is read only around the timed loop).
void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC flags free() in a replaced operator delete as a mismatch; the pair
// above allocates with malloc, so it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// x mapped onto [0, n) without a division.
inline uint64_t reduce(uint64_t x, uint64_t n) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * n) >> 64);
}

// A block-hash cache: block number -> 32-byte hash, with a working set of
// twice the capacity so that half of the puts evict.
void BM_Lru_PutGet(benchmark::State& state) {
  const auto capacity = static_cast<uint64_t>(state.range(0));
  using Hash32 = std::array<uint8_t, 32>;
  utils::LruCache<uint64_t, Hash32> cache(static_cast<int64_t>(capacity));
  const uint64_t span = capacity * 2;
  Hash32 value{};
  // Warm-up: fill past the capacity so every growth step has happened.
  for (uint64_t k = 0; k < span; ++k) cache.put(k, value);

  uint64_t x = 0x9e3779b97f4a7c15ULL, hits = 0;
  const uint64_t before = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    uint64_t k = reduce(x, span);
    value[0] = static_cast<uint8_t>(k);
    cache.put(k, value);
    auto got = cache.get(reduce(x * 0x9e3779b97f4a7c15ULL, span));
    hits += got.isSome() ? 1 : 0;
    benchmark::DoNotOptimize(got);
  }
  const uint64_t after = gAllocations.load(std::memory_order_relaxed);
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(after - before) / static_cast<double>(state.iterations()));
  state.counters["hit_rate"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}

}  // namespace

BENCHMARK(BM_Lru_PutGet)->Arg(256)->Arg(16384)->Arg(100000);

BENCHMARK_MAIN();
