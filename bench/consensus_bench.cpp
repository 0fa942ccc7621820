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

using namespace beacon_chain;
using namespace curves;

namespace {

std::mt19937_64 rng(42);

struct Fixture {
  std::array<ValidatorPubKey, 512> keys;
  ValidatorPubKey aggregate;
  std::vector<Limbs<4>> sks;
};

const Fixture& committee() {
  static const Fixture f = [] {
    using namespace bls12_381;
    Fixture f;
    G1 total = G1::infinity();
    for (size_t i = 0; i < 512; ++i) {
      Limbs<4> sk{rng(), rng() & 0xffff, 0, 0};  // small, so sums stay below 2^256
      G1Affine pk = G1::from(g1Generator()).mul(sk).toAffine();
      f.keys[i].data = compressG1(pk);
      f.sks.push_back(sk);
      total = total.addAffine(pk);
    }
    f.aggregate.data = compressG1(total.toAffine());
    return f;
  }();
  return f;
}

ValidatorSig sign(const Limbs<4>& sk, std::span<const uint8_t> msg) {
  using namespace bls12_381;
  auto dst = std::span(reinterpret_cast<const uint8_t*>(bls::DST_POP.data()), bls::DST_POP.size());
  ValidatorSig s;
  s.data = compressG2(G2::from(hashToG2(msg, dst)).mul(sk).toAffine());
  return s;
}

struct Signed {
  SyncCommitteeBits bits{};
  std::array<uint8_t, 32> msg{};
  ValidatorSig sig;
};

Signed signedBy(size_t participants) {
  const auto& f = committee();
  Signed s;
  s.msg.fill(9);
  Limbs<4> sum{};
  for (size_t i = 0; i < participants; ++i) {
    s.bits[i / 8] |= uint8_t(1u << (i % 8));
    big::addTo(sum, f.sks[i]);
  }
  s.sig = sign(sum, s.msg);
  return s;
}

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
