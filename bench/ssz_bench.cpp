// SSZ hashing and decoding. The sync-committee root (512 key roots, 511
// inner nodes, the aggregate key and the final pair: 1025 pair hashes)
// is compared with the same number of bare 64-byte hashes, one at a time
// and through the batch entry; the difference is the merkleization's own
// cost (the root hashes its cache layer by layer through the batch entry).
// @chainsafe/ssz's figures for the same work come from bench/ssz_chainsafe.mjs.

#include <benchmark/benchmark.h>

#include <random>

#include "hashes/cpufeatures.hpp"
#include "ssz_serialization/light_client.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace ssz = ssz_serialization;

namespace {

void fillRandom(std::span<uint8_t> s, std::mt19937_64& rng) {
  for (auto& b : s) b = static_cast<uint8_t>(rng());
}

ssz::SyncCommittee randomCommittee(std::mt19937_64& rng) {
  ssz::SyncCommittee sc;
  for (auto& k : sc.pubkeys.data) fillRandom(k.data, rng);
  fillRandom(sc.aggregate_pubkey.data, rng);
  return sc;
}

void BM_Sha256Pair(benchmark::State& state) {
  alignas(16) uint8_t buf[64] = {1, 2, 3};
  for (auto _ : state) {
    ssz::sha256Pair(buf, buf);
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_Sha256Pair);

// Each routine the process could choose, on this processor (a choice it
// cannot run gives the portable routine). A BMI2 (RORX) build of the
// portable rounds was tried and made no difference here.
void BM_Sha256Pair_Routine(benchmark::State& state) {
  const auto impl = static_cast<hashes::Sha2Implementation>(state.range(0));
  const auto f = ssz::getSha256PairFunction(impl, hashes::cpuFeatures());
  alignas(16) uint8_t buf[64] = {1, 2, 3};
  for (auto _ : state) {
    f(buf, buf);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_Sha256Pair_Routine)
    ->Arg(static_cast<int>(hashes::Sha2Implementation::Ref))
    ->Arg(static_cast<int>(hashes::Sha2Implementation::X86Avx2))
    ->Arg(static_cast<int>(hashes::Sha2Implementation::X86ShaNi));

constexpr int kSyncCommitteePairs = 512 + 511 + 1 + 1;

// The same number of hashes through the batch entry (eight lanes at once
// where AVX2 serves and the SHA extensions do not).
void BM_Sha256PairsBatch_SyncCommittee(benchmark::State& state) {
  std::vector<uint8_t> blocks(64 * kSyncCommitteePairs);
  std::mt19937_64 rng(2);
  fillRandom(blocks, rng);
  std::vector<uint8_t> out(32 * kSyncCommitteePairs);
  std::vector<const uint8_t*> in;
  std::vector<uint8_t*> outs;
  for (int i = 0; i < kSyncCommitteePairs; ++i) {
    in.push_back(blocks.data() + 64 * i);
    outs.push_back(out.data() + 32 * i);
  }
  for (auto _ : state) {
    ssz::sha256PairsBatch(in.data(), outs.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Sha256PairsBatch_SyncCommittee);

void BM_HashTreeRoot_SyncCommittee(benchmark::State& state) {
  std::mt19937_64 rng(1);
  const auto sc = randomCommittee(rng);
  ssz::Eth2Digest root;
  for (auto _ : state) {
    sc.pubkeys.clearCache();  // every key hashed again
    ssz::hashTreeRoot(sc, root);
    benchmark::DoNotOptimize(root);
  }
  state.counters["pairs"] = kSyncCommitteePairs;
}
BENCHMARK(BM_HashTreeRoot_SyncCommittee);

void BM_Sha256Pairs_SyncCommittee(benchmark::State& state) {
  std::vector<uint8_t> blocks(64 * kSyncCommitteePairs);
  std::mt19937_64 rng(2);
  fillRandom(blocks, rng);
  std::vector<uint8_t> out(32 * kSyncCommitteePairs);
  for (auto _ : state) {
    for (int i = 0; i < kSyncCommitteePairs; ++i) ssz::sha256Pair(out.data() + 32 * i, blocks.data() + 64 * i);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Sha256Pairs_SyncCommittee);

std::vector<uint8_t> electraUpdateBytes() {
  std::mt19937_64 rng(3);
  ssz::electra::LightClientUpdate u;
  u.next_sync_committee = randomCommittee(rng);
  for (auto* h : {&u.attested_header, &u.finalized_header}) {
    fillRandom(std::span(reinterpret_cast<uint8_t*>(&h->beacon), sizeof h->beacon), rng);
    fillRandom(h->execution.logs_bloom.data, rng);
    h->execution.extra_data.data.assign(32, 0x42);
    for (auto& d : h->execution_branch) fillRandom(d.data, rng);
  }
  for (auto& d : u.finality_branch) fillRandom(d.data, rng);
  fillRandom(u.sync_aggregate.sync_committee_signature.data, rng);
  return ssz::encode(u);
}

void BM_DecodeLightClientUpdate(benchmark::State& state) {
  const auto bytes = electraUpdateBytes();
  ssz::electra::LightClientUpdate u;
  for (auto _ : state) {
    ssz::readSszValue(bytes, u);
    benchmark::DoNotOptimize(u);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeLightClientUpdate);

// The typed entry, which starts from a fresh value each time.
void BM_DecodeLightClientUpdate_Fresh(benchmark::State& state) {
  const auto bytes = electraUpdateBytes();
  for (auto _ : state) {
    auto u = ssz::decode<ssz::electra::LightClientUpdate>(bytes);
    benchmark::DoNotOptimize(u);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeLightClientUpdate_Fresh);

void BM_EncodeLightClientUpdate(benchmark::State& state) {
  const auto u = ssz::decode<ssz::electra::LightClientUpdate>(electraUpdateBytes());
  for (auto _ : state) {
    auto b = ssz::encode(u);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_EncodeLightClientUpdate);

}  // namespace
BENCHMARK_MAIN();
