// The fixed-width 256-bit operations beside the same operations on GMP mpz,
// over pre-generated operands so neither side pays for generation.

#include <benchmark/benchmark.h>
#include <gmp.h>

#include <random>
#include <string>
#include <vector>

#include "uint256/uint256.hpp"

namespace {

using namespace uint256;

constexpr size_t kOperands = 1024;  // a power of two: index by mask

UInt256 randomWithWords(std::mt19937_64& rng, size_t words) {
  UInt256 r;
  for (size_t i = 0; i < words; ++i) r.limbs[i] = rng();
  if (r.limbs[words - 1] == 0) r.limbs[words - 1] = 1;
  return r;
}

struct GmpValue {
  mpz_t z;
  explicit GmpValue(const UInt256& a) {
    mpz_init(z);
    mpz_import(z, 4, -1, 8, 0, 0, a.limbs.data());
  }
  GmpValue(GmpValue&& o) noexcept {
    mpz_init(z);
    mpz_swap(z, o.z);
  }
  GmpValue(const GmpValue&) = delete;
  ~GmpValue() { mpz_clear(z); }
};

std::vector<UInt256> operands(uint64_t seed, size_t words) {
  std::mt19937_64 rng(seed);
  std::vector<UInt256> v;
  for (size_t i = 0; i < kOperands; ++i) v.push_back(randomWithWords(rng, words));
  return v;
}

std::vector<GmpValue> toGmp(const std::vector<UInt256>& v) {
  std::vector<GmpValue> out;
  out.reserve(v.size());
  for (const auto& a : v) out.emplace_back(a);
  return out;
}

void BM_UInt256_MulMod(benchmark::State& state) {
  const auto a = operands(1, 4), b = operands(2, 4), m = operands(3, 4);
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & (kOperands - 1);
    UInt256 r = mulmod(a[k], b[k], m[k]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UInt256_MulMod);

// One modulus throughout, each product fed into the next, as in a curve's
// field arithmetic: range(0) 0 takes a modulus with its top bit set, 1 one
// with two bits clear.
void BM_UInt256_MulModOneModulus(benchmark::State& state) {
  const UInt256 m = state.range(0) == 0
                        ? parse<256>("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f", 16)
                        : parse<256>("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47", 16);
  const auto b = operands(2, 4);
  UInt256 x = b[7] >> 3;
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & (kOperands - 1);
    x = mulmod(x, b[k], m);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_UInt256_MulModOneModulus)->DenseRange(0, 1);

void BM_Gmp_MulMod(benchmark::State& state) {
  const auto a = toGmp(operands(1, 4)), b = toGmp(operands(2, 4)), m = toGmp(operands(3, 4));
  mpz_t p, r;
  mpz_init2(p, 512);
  mpz_init2(r, 256);
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & (kOperands - 1);
    mpz_mul(p, a[k].z, b[k].z);
    mpz_mod(r, p, m[k].z);
    benchmark::DoNotOptimize(r);
  }
  mpz_clear(p);
  mpz_clear(r);
}
BENCHMARK(BM_Gmp_MulMod);

// The same through GMP's low-level product and division, without mpz.
void BM_GmpMpn_MulMod(benchmark::State& state) {
  const auto a = operands(1, 4), b = operands(2, 4), m = operands(3, 4);
  mp_limb_t p[8], q[5], r[4];
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & (kOperands - 1);
    mpn_mul_n(p, a[k].limbs.data(), b[k].limbs.data(), 4);
    mpn_tdiv_qr(q, r, 0, p, 8, m[k].limbs.data(), 4);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GmpMpn_MulMod);

// Full 4-word dividend by a divisor of range(0) words.
void BM_UInt256_DivRem(benchmark::State& state) {
  const auto words = static_cast<size_t>(state.range(0));
  const auto a = operands(4, 4), b = operands(5, words);
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & (kOperands - 1);
    QuotRem<256> qr = divRem(a[k], b[k]);
    benchmark::DoNotOptimize(qr);
  }
}
BENCHMARK(BM_UInt256_DivRem)->DenseRange(1, 4);

void BM_Gmp_DivRem(benchmark::State& state) {
  const auto words = static_cast<size_t>(state.range(0));
  const auto a = toGmp(operands(4, 4)), b = toGmp(operands(5, words));
  mpz_t q, r;
  mpz_init2(q, 256);
  mpz_init2(r, 256);
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & (kOperands - 1);
    mpz_tdiv_qr(q, r, a[k].z, b[k].z);
    benchmark::DoNotOptimize(q);
    benchmark::DoNotOptimize(r);
  }
  mpz_clear(q);
  mpz_clear(r);
}
BENCHMARK(BM_Gmp_DivRem)->DenseRange(1, 4);

// GMP's low-level division alone, without mpz's size handling: the floor
// any division built on the same reciprocal method can hope for.
void BM_GmpMpn_DivRem(benchmark::State& state) {
  const auto words = static_cast<size_t>(state.range(0));
  const auto a = operands(4, 4), b = operands(5, words);
  mp_limb_t q[4], r[4];
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & (kOperands - 1);
    mpn_tdiv_qr(q, r, 0, a[k].limbs.data(), 4, b[k].limbs.data(), static_cast<mp_size_t>(words));
    benchmark::DoNotOptimize(q);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GmpMpn_DivRem)->DenseRange(1, 4);

// Both sides produce a fresh std::string per value.
void BM_UInt256_ToStringDec(benchmark::State& state) {
  const auto a = operands(6, 4);
  size_t i = 0;
  for (auto _ : state) {
    std::string s = toString(a[i++ & (kOperands - 1)], 10);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_UInt256_ToStringDec);

void BM_Gmp_ToStringDec(benchmark::State& state) {
  const auto a = toGmp(operands(6, 4));
  char buf[96];
  size_t i = 0;
  for (auto _ : state) {
    mpz_get_str(buf, 10, a[i++ & (kOperands - 1)].z);
    std::string s(buf);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Gmp_ToStringDec);

}  // namespace

BENCHMARK_MAIN();
