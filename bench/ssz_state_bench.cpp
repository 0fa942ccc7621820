// Beacon-state roots and decoding through the cached collections, on an
// electra state of 100,000 random validators. Each root benchmark sits
// beside BM_Sha256PairLoop doing the number of pair digests that the
// counting hasher (ScopedPairCounter) reports for that root, so the ratio
// of the two is the merkleization's own overhead. The decode benchmarks
// compare decoding the same bytes into the hashed state with decoding into
// a fresh one; "rootAfterDigests" / "coldDigests" is the cost of the root
// after the in-place decode relative to the cold root.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "beacon_chain/spec/datatypes/electra.hpp"
#include "ssz_serialization/sha256_pair.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;

namespace {

using State = bc::electra::BeaconState;
constexpr size_t kValidators = 100000;

template <size_t N>
void randomBytes(std::array<uint8_t, N>& a, std::mt19937_64& rng) {
  for (auto& b : a) b = static_cast<uint8_t>(rng());
}

std::unique_ptr<State> makeState() {
  std::mt19937_64 rng(100000);
  auto s = std::make_unique<State>();
  s->slot = 12345678;
  for (auto& r : s->block_roots.data) randomBytes(r.data, rng);
  for (auto& r : s->state_roots.data) randomBytes(r.data, rng);
  for (auto& r : s->randao_mixes.data) randomBytes(r.data, rng);
  for (auto& k : s->current_sync_committee.pubkeys.data) randomBytes(k.data, rng);
  for (auto& k : s->next_sync_committee.pubkeys.data) randomBytes(k.data, rng);
  for (size_t i = 0; i < kValidators; ++i) {
    bc::Validator v;
    ssz::ValidatorPubKey key;
    randomBytes(key.data, rng);
    v.pubkeyData = bc::HashedValidatorPubKey::init(key);
    randomBytes(v.withdrawal_credentials.data, rng);
    v.effective_balance = 32000000000;
    v.activation_epoch = rng() % 300000;
    s->validators.data.push_back(v);
    s->balances.data.push_back(32000000000 + rng() % 1000000000);
    s->previous_epoch_participation.data.push_back(uint8_t(rng() & 7));
    s->current_epoch_participation.data.push_back(uint8_t(rng() & 7));
    s->inactivity_scores.data.push_back(rng() % 16);
  }
  s->validators.resizeCache();
  s->balances.resizeCache();
  s->inactivity_scores.resizeCache();
  return s;
}

struct Fixture {
  std::unique_ptr<State> state = makeState();
  std::vector<uint8_t> bytes = ssz::encode(*state);
  uint64_t coldDigests = 0, changeDigests = 0, afterDecodeDigests = 0;

  Fixture() {
    ssz::ScopedPairCounter counter;
    ssz::hashTreeRoot(*state);
    coldDigests = counter.count();
    state->balances.mitem(kValidators / 3) += 1;
    counter.reset();
    ssz::hashTreeRoot(*state);
    changeDigests = counter.count();
    ssz::readSszValue(bytes, *state);
    counter.reset();
    ssz::hashTreeRoot(*state);
    afterDecodeDigests = counter.count();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_StateRootCold(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    st.PauseTiming();
    ssz::clearCachesDeep(*f.state);
    st.ResumeTiming();
    benchmark::DoNotOptimize(ssz::hashTreeRoot(*f.state));
  }
  st.counters["digests"] = double(f.coldDigests);
}

void BM_StateRootAfterBalanceChange(benchmark::State& st) {
  auto& f = fixture();
  ssz::hashTreeRoot(*f.state);
  size_t i = 0;
  for (auto _ : st) {
    f.state->balances.mitem((i++ * 7919) % kValidators) += 1;
    benchmark::DoNotOptimize(ssz::hashTreeRoot(*f.state));
  }
  st.counters["digests"] = double(f.changeDigests);
}

// n pair digests, each over the output of the one before.
void BM_Sha256PairLoop(benchmark::State& st) {
  const auto n = static_cast<uint64_t>(st.range(0));
  alignas(16) uint8_t buf[96] = {7};
  for (auto _ : st) {
    for (uint64_t k = 0; k < n; ++k) ssz::sha256Pair(buf + 32 * (k & 1), buf + 32 * (k & 1));
    benchmark::DoNotOptimize(buf);
  }
  st.counters["digests"] = double(n);
}

void BM_DecodeStateInPlace(benchmark::State& st) {
  auto& f = fixture();
  ssz::hashTreeRoot(*f.state);
  for (auto _ : st) ssz::readSszValue(f.bytes, *f.state);
  st.counters["rootAfterDigests"] = double(f.afterDecodeDigests);
  st.counters["coldDigests"] = double(f.coldDigests);
  st.counters["rootAfterShare"] = double(f.afterDecodeDigests) / double(f.coldDigests);
}

void BM_DecodeStateFresh(benchmark::State& st) {
  auto& f = fixture();
  std::unique_ptr<State> s;
  for (auto _ : st) {
    st.PauseTiming();
    s.reset();
    s = std::make_unique<State>();
    st.ResumeTiming();
    ssz::readSszValue(f.bytes, *s);
  }
}

// The root after an in-place decode of the same bytes.
void BM_StateRootAfterDecodeInPlace(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    st.PauseTiming();
    ssz::readSszValue(f.bytes, *f.state);
    st.ResumeTiming();
    benchmark::DoNotOptimize(ssz::hashTreeRoot(*f.state));
  }
  st.counters["digests"] = double(f.afterDecodeDigests);
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_StateRootCold/electra/100k", BM_StateRootCold)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StateRootAfterBalanceChange/electra/100k", BM_StateRootAfterBalanceChange)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_DecodeStateInPlace/electra/100k", BM_DecodeStateInPlace)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_DecodeStateFresh/electra/100k", BM_DecodeStateFresh)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StateRootAfterDecodeInPlace/electra/100k", BM_StateRootAfterDecodeInPlace)
      ->Unit(benchmark::kMillisecond);
  // The pair loops at the counted digests of the roots above (the counts
  // are computed once here, on the fixture).
  auto& f = fixture();
  benchmark::RegisterBenchmark("BM_Sha256PairLoop/cold", BM_Sha256PairLoop)
      ->Arg(int64_t(f.coldDigests))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Sha256PairLoop/balanceChange", BM_Sha256PairLoop)
      ->Arg(int64_t(f.changeDigests))
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
