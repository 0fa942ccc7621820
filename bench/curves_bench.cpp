// Curve layer benchmarks: BLS signature verification (single and a sync
// committee with cached keys), the two pairings, and the building blocks.
// The oracle timings to compare with come from bench/curves_oracle.mjs.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "curves/bls.hpp"
#include "curves/bn254.hpp"

using namespace curves;

namespace {

// One generator with a fixed seed feeds each benchmark that needs random input, so the scalars a
// case gets depend on what ran before it. Filtering or reordering cases changes their inputs.
std::mt19937_64 rng(42);

Limbs<4> randomScalar() {
  Limbs<4> k;
  for (auto& l : k) l = rng();
  // Clearing the top four bits keeps the scalar below 2^252, which is under the group order of
  // both BLS12-381 and BN254, so one helper serves both curves without a reduction.
  k[3] &= 0x0fffffffffffffffULL;
  return k;
}

// A key pair made by multiplying the generators with the same scalar, and the
// matching signature sk * H(m), so verification succeeds.
struct Signed {
  bls::PublicKeyBytes pk;
  bls::SignatureBytes sig;
  std::vector<uint8_t> msg;
};

Signed makeSigned(const Limbs<4>& sk, std::vector<uint8_t> msg) {
  using namespace bls12_381;
  auto dst = std::span(reinterpret_cast<const uint8_t*>(bls::DST_POP.data()), bls::DST_POP.size());
  G2Affine h = hashToG2(msg, dst);
  Signed s;
  s.pk = compressG1(G1::from(g1Generator()).mul(sk).toAffine());
  s.sig = compressG2(G2::from(h).mul(sk).toAffine());
  // The message is moved only here, after hashToG2 has read it.
  s.msg = std::move(msg);
  return s;
}

void BM_BlsVerify(benchmark::State& state) {
  Signed s = makeSigned(randomScalar(), std::vector<uint8_t>(32, 7));
  // Key and signature are decoded before the loop, so the timing covers the verification alone;
  // BM_BlsVerifyFromBytes starts from the compressed bytes on each iteration instead.
  auto pk = *bls::loadPublicKey(s.pk);
  auto sig = *bls::loadSignature(s.sig);
  for (auto _ : state) benchmark::DoNotOptimize(bls::coreVerifyNoGroupCheck(pk, s.msg, sig));
}
BENCHMARK(BM_BlsVerify)->Unit(benchmark::kMicrosecond);

void BM_BlsVerifyFromBytes(benchmark::State& state) {
  Signed s = makeSigned(randomScalar(), std::vector<uint8_t>(32, 7));
  for (auto _ : state) benchmark::DoNotOptimize(bls::verify(s.pk, s.msg, s.sig));
}
BENCHMARK(BM_BlsVerifyFromBytes)->Unit(benchmark::kMicrosecond);

// 512 cached committee keys, participation set by the argument; the signature
// is decompressed and group-checked each time, as the light client does.
void BM_SyncCommitteeVerify(benchmark::State& state) {
  using namespace bls12_381;
  const size_t participants = static_cast<size_t>(state.range(0));
  std::vector<G1Affine> keys;
  G1 total = G1::infinity();
  std::vector<Limbs<4>> sks;
  Limbs<4> skSum{};  // small scalars so the sum cannot overflow 256 bits
  std::vector<uint8_t> bits(64, 0);
  for (size_t i = 0; i < 512; ++i) {
    // Each key is below 2^80, so the sum of all 512 stays below 2^89.
    Limbs<4> sk{rng(), rng() & 0xffff, 0, 0};
    G1Affine pk = G1::from(g1Generator()).mul(sk).toAffine();
    keys.push_back(pk);
    // The total takes in all 512 keys, whatever the argument, while the bits and skSum cover only
    // the first `participants`. The verifier thus gets the full committee's aggregate along with
    // the bitfield.
    total = total.addAffine(pk);
    if (i < participants) {
      // Bits are numbered from the lowest in each byte: member 10 sets bit 2 of byte 1, the value
      // 4. With 384 participants the first 48 bytes are 0xff and the last 16 stay zero.
      bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      big::addTo(skSum, sk);
    }
  }
  G1Affine agg = total.toAffine();
  // Signing once with the summed secret keys gives the same point as adding up the participants'
  // separate signatures, because both equal (sk0 + sk1 + ...) * H(m).
  Signed s = makeSigned(skSum, std::vector<uint8_t>(32, 9));
  for (auto _ : state) {
    auto sig = bls::loadSignature(s.sig);
    benchmark::DoNotOptimize(bls::fastAggregateVerifyCommittee(keys, agg, bits, s.msg, *sig));
  }
  // The loop discards its results, so this untimed call is what reports a setup whose signature
  // fails.
  if (!bls::fastAggregateVerifyCommittee(keys, agg, bits, s.msg, *bls::loadSignature(s.sig)))
    state.SkipWithError("signature did not verify");
}
BENCHMARK(BM_SyncCommitteeVerify)->Arg(512)->Arg(384)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_Bls12381Pairing(benchmark::State& state) {
  using namespace bls12_381;
  std::vector<std::pair<G1Affine, G2Affine>> pairs;
  for (int i = 0; i < state.range(0); ++i)
    pairs.emplace_back(G1::from(g1Generator()).mul(randomScalar()).toAffine(),
                       G2::from(g2Generator()).mul(randomScalar()).toAffine());
  // The pairs are random and unrelated, so the check is expected to come out false; only its
  // running time matters here.
  for (auto _ : state) benchmark::DoNotOptimize(bls12_381::pairingCheck(pairs));
}
BENCHMARK(BM_Bls12381Pairing)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_Bn254Pairing(benchmark::State& state) {
  using namespace bn254;
  std::vector<std::pair<G1Affine, G2Affine>> pairs;
  for (int i = 0; i < state.range(0); ++i)
    pairs.emplace_back(G1::from(g1Generator()).mul(randomScalar()).toAffine(),
                       G2::from(g2Generator()).mul(randomScalar()).toAffine());
  for (auto _ : state) benchmark::DoNotOptimize(bn254::pairingCheck(pairs));
}
BENCHMARK(BM_Bn254Pairing)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_HashToG2(benchmark::State& state) {
  std::vector<uint8_t> msg(32, 1);
  auto dst = std::span(reinterpret_cast<const uint8_t*>(bls::DST_POP.data()), bls::DST_POP.size());
  for (auto _ : state) benchmark::DoNotOptimize(bls12_381::hashToG2(msg, dst));
}
BENCHMARK(BM_HashToG2)->Unit(benchmark::kMicrosecond);

void BM_LoadPublicKey(benchmark::State& state) {
  Signed s = makeSigned(randomScalar(), {1});
  for (auto _ : state) benchmark::DoNotOptimize(bls::loadPublicKey(s.pk));
}
BENCHMARK(BM_LoadPublicKey)->Unit(benchmark::kMicrosecond);

void BM_LoadSignature(benchmark::State& state) {
  Signed s = makeSigned(randomScalar(), {1});
  for (auto _ : state) benchmark::DoNotOptimize(bls::loadSignature(s.sig));
}
BENCHMARK(BM_LoadSignature)->Unit(benchmark::kMicrosecond);

void BM_FpMul(benchmark::State& state) {
  auto a = bls12_381::Fp::fromU64(rng()), b = bls12_381::Fp::fromU64(rng());
  for (auto _ : state) {
    // Feeding the product back into `a` makes each multiplication wait for the one before, so this
    // measures latency rather than throughput.
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpMul);

}  // namespace

BENCHMARK_MAIN();
