// Consensus base benchmarks: the sync-committee check with a warm and a cold
// key cache beside one plain verification, and reading mainnet's
// configuration file.
//
// BM_BlsVerify is the baseline of the same work minus the committee: one
// cached key, the signature decompressed and group-checked, one pairing
// check. The warm committee check adds the participation count, at most one
// subtraction or 256 additions, and the cache look-ups.

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "beacon_chain/spec/crypto.hpp"
#include "beacon_chain/spec/presets.hpp"
#include "curves/bls12_381.hpp"
#include "sync_committee_fixture.hpp"

using namespace beacon_chain;
using namespace curves;
using namespace benchfix;

namespace {

void BM_BlsVerify(benchmark::State& state) {
  const auto& f = committee();
  std::array<uint8_t, 32> msg{};
  msg.fill(9);
  ValidatorSig sig = sign(f.sks[0], msg);
  auto pk = *loadWithCache(f.keys[0]);
  for (auto _ : state) {
    auto s = bls::loadSignature(sig.data);
    benchmark::DoNotOptimize(coreVerifyNoGroupCheck(pk, msg, *s));
  }
}
BENCHMARK(BM_BlsVerify)->Unit(benchmark::kMicrosecond);

// Participants set by the argument; the keys stay cached between checks, as
// for every update of one sync-committee period.
void BM_SyncCommitteeVerify(benchmark::State& state) {
  const auto& f = committee();
  Signed s = signedBy(size_t(state.range(0)));
  if (!blsFastAggregateVerify(f.keys, f.aggregate, s.bits, s.msg, s.sig)) state.SkipWithError("did not verify");
  for (auto _ : state) benchmark::DoNotOptimize(blsFastAggregateVerify(f.keys, f.aggregate, s.bits, s.msg, s.sig));
}
BENCHMARK(BM_SyncCommitteeVerify)->Arg(512)->Arg(384)->Arg(257)->Arg(256)->Unit(benchmark::kMicrosecond);

// A new committee: every committee key and the aggregate decompressed and
// subgroup-checked into an empty cache, then the check.
void BM_SyncCommitteeVerifyCold(benchmark::State& state) {
  const auto& f = committee();
  Signed s = signedBy(size_t(state.range(0)));
  for (auto _ : state) {
    clearKeyCache();
    for (const auto& k : f.keys) benchmark::DoNotOptimize(loadWithCache(k));
    benchmark::DoNotOptimize(blsFastAggregateVerify(f.keys, f.aggregate, s.bits, s.msg, s.sig));
  }
}
BENCHMARK(BM_SyncCommitteeVerifyCold)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_ReadRuntimeConfig_Mainnet(benchmark::State& state) {
  std::ifstream in(std::string(SVP_TESTDATA_DIR) + "/consensus-specs/configs/mainnet.yaml");
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  if (content.empty()) state.SkipWithError("mainnet.yaml not found");
  for (auto _ : state) benchmark::DoNotOptimize(readRuntimeConfig(content, "mainnet.yaml"));
}
BENCHMARK(BM_ReadRuntimeConfig_Mainnet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
