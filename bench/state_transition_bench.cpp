// State transition speed: the whole-list shuffle beside the native
// @chainsafe/swap-or-not-shuffle, electra epoch processing of 16,384
// validators beside @lodestar/state-transition's processEpoch on the same
// state, one slot with its state root beside a root after one balance
// change, and a cached committee lookup. The JS figures come from the
// oracle script run once on this machine (its time is the iteration time).
// The state is the oracle's electra case of the release tree: run
// state_transition_oracle_test first.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "beacon_chain/spec/state_transition.hpp"
#include "snappy/snappy.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;

namespace {

const std::string kOracle = std::string(SVP_SOURCE_DIR) + "/tests/interop/state_transition/st_oracle.mjs";
const std::string kPre =
    std::string(SVP_BINARY_DIR) + "/st_cases/mainnet/electra/facts/core/pyspec_tests/base/pre.ssz_snappy";

double runOracle(const std::string& args) {
  const std::string cmd = "node " + kOracle + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  double ns = -1;
  if (std::fscanf(p, "%lf", &ns) != 1) ns = -1;
  pclose(p);
  return ns;
}

const bc::electra::BeaconState* electraState() {
  static const std::unique_ptr<bc::electra::BeaconState> s = [] {
    std::ifstream in(kPre, std::ios::binary);
    std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), {});
    auto d = snappy::decode(raw, size_t(1) << 30);
    if (!d) return std::unique_ptr<bc::electra::BeaconState>();
    auto st = std::make_unique<bc::electra::BeaconState>();
    ssz::readSszValue(*d, *st);
    ssz::hashTreeRoot(*st);
    return st;
  }();
  return s.get();
}

bc::Eth2Digest seed() {
  bc::Eth2Digest s;
  for (size_t i = 0; i < 32; ++i) s.data[i] = uint8_t(i * 7 + 1);
  return s;
}

void BM_ShuffleList(benchmark::State& st) {
  std::vector<bc::ValidatorIndex> base(1'000'000);
  for (size_t i = 0; i < base.size(); ++i) base[i] = bc::ValidatorIndex(i);
  const auto s = seed();
  for (auto _ : st) {
    auto list = base;
    bc::shuffle_list(list, s);
    benchmark::DoNotOptimize(list.data());
  }
}

void BM_SwapOrNotShuffleJs(benchmark::State& st) {
  const double ns = runOracle("shuffle-time " + hashes::toString(seed()) + " 1000000 10");
  if (ns < 0) {
    st.SkipWithError("the oracle did not run");
    return;
  }
  for (auto _ : st) st.SetIterationTime(ns / 1e9);
}

void BM_ProcessEpoch(benchmark::State& st) {
  const auto* pre = electraState();
  if (pre == nullptr) {
    st.SkipWithError("no electra case: run state_transition_oracle_test in this tree");
    return;
  }
  const bc::RuntimeConfig cfg = [] {
    bc::RuntimeConfig c = bc::defaultRuntimeConfig;
    c.ALTAIR_FORK_EPOCH = c.BELLATRIX_FORK_EPOCH = c.CAPELLA_FORK_EPOCH = c.DENEB_FORK_EPOCH = 0;
    c.ELECTRA_FORK_EPOCH = 0;
    return c;
  }();
  for (auto _ : st) {
    st.PauseTiming();
    auto s = std::make_unique<bc::electra::BeaconState>(*pre);
    bc::StateCache cache;
    bc::altair::EpochInfo info;
    st.ResumeTiming();
    benchmark::DoNotOptimize(bc::process_epoch(cfg, *s, {}, cache, info).isOk());
    benchmark::DoNotOptimize(ssz::hashTreeRoot(*s));
  }
}

void BM_ProcessEpochJs(benchmark::State& st) {
  const double ns = runOracle("epoch-time " + kPre + " 5");
  if (ns < 0) {
    st.SkipWithError("the oracle did not run");
    return;
  }
  for (auto _ : st) st.SetIterationTime(ns / 1e9);
}

void BM_ProcessSlotsNoEpoch(benchmark::State& st) {
  const auto* pre = electraState();
  if (pre == nullptr) {
    st.SkipWithError("no electra case");
    return;
  }
  auto f = std::make_unique<bc::ForkedHashedBeaconState>();
  auto& h = f->states.emplace<bc::HashedBeaconState<bc::electra::BeaconState>>();
  h.data = *pre;
  h.data.slot -= 20;  // mid-epoch: no boundary in the next slots
  h.root = ssz::hashTreeRoot(h.data);
  const bc::Slot start = h.data.slot;
  bc::StateCache cache;
  bc::ForkedEpochInfo info;
  for (auto _ : st) {
    if (h.data.slot >= start + 16) {
      st.PauseTiming();
      h.data.slot = start;
      st.ResumeTiming();
    }
    benchmark::DoNotOptimize(bc::process_slots(bc::defaultRuntimeConfig, *f, h.data.slot + 1, cache, info, {}).isOk());
  }
}

void BM_StateRootAfterBalanceChange(benchmark::State& st) {
  const auto* pre = electraState();
  if (pre == nullptr) {
    st.SkipWithError("no electra case");
    return;
  }
  auto s = std::make_unique<bc::electra::BeaconState>(*pre);
  ssz::hashTreeRoot(*s);
  size_t i = 0;
  for (auto _ : st) {
    s->balances.mitem((i++ * 7919) % s->balances.size()) += 1;
    benchmark::DoNotOptimize(ssz::hashTreeRoot(*s));
  }
}

void BM_GetBeaconCommittee(benchmark::State& st) {
  const auto* pre = electraState();
  if (pre == nullptr) {
    st.SkipWithError("no electra case");
    return;
  }
  bc::StateCache cache;
  (void)bc::get_beacon_committee(*pre, pre->slot, 0, cache);
  uint64_t k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(bc::get_beacon_committee(*pre, pre->slot - (k & 31), k & 3, cache).data());
    ++k;
  }
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_ShuffleList/1M", BM_ShuffleList)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SwapOrNotShuffleJs/1M", BM_SwapOrNotShuffleJs)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ProcessEpoch/electra/16k", BM_ProcessEpoch)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ProcessEpochJs/electra/16k", BM_ProcessEpochJs)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ProcessSlotsNoEpoch/electra/16k", BM_ProcessSlotsNoEpoch)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_StateRootAfterBalanceChange/electra/16k", BM_StateRootAfterBalanceChange)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_GetBeaconCommittee", BM_GetBeaconCommittee)->Unit(benchmark::kNanosecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
