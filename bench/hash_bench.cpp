// Hash and cipher throughput, each case beside OpenSSL's libcrypto on the
// same input: SHA-256, Keccak-256 (against SHA3-256: the same permutation
// and rate, only the pad byte differs) and AES-128-GCM.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "hashes/bcmode.hpp"
#include "hashes/keccak.hpp"
#include "hashes/sha2.hpp"

namespace {

std::vector<uint8_t> input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

void BM_Sha256(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hashes::sha256::digest(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSSL_Sha256(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  const EVP_MD* md = EVP_sha256();
  unsigned char out[32];
  unsigned len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Keccak256(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hashes::keccak256::digest(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSSL_Sha3_256(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  const EVP_MD* md = EVP_sha3_256();
  unsigned char out[32];
  unsigned len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A discovery-sized message: fresh key schedule, nonce and AAD per message,
// seal and tag, as the packet codec does.
void BM_Aes128Gcm(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  const auto key = input(16);
  const auto iv = input(12);
  const auto aad = input(32);
  std::vector<uint8_t> out(data.size());
  std::array<uint8_t, 16> tag{};
  for (auto _ : state) {
    hashes::gcmSeal(std::span<const uint8_t, 16>(key.data(), 16), std::span<const uint8_t, 12>(iv.data(), 12), aad,
                    data, out, tag);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSSL_Aes128Gcm(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  const auto key = input(16);
  const auto iv = input(12);
  const auto aad = input(32);
  std::vector<uint8_t> out(data.size());
  unsigned char tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = EVP_aes_128_gcm();
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Sha256)->Arg(64)->Arg(1024)->Arg(1048576);
BENCHMARK(BM_OpenSSL_Sha256)->Arg(64)->Arg(1024)->Arg(1048576);
BENCHMARK(BM_Keccak256)->Arg(32)->Arg(136)->Arg(1048576);
BENCHMARK(BM_OpenSSL_Sha3_256)->Arg(32)->Arg(136)->Arg(1048576);
BENCHMARK(BM_Aes128Gcm)->Arg(1280);
BENCHMARK(BM_OpenSSL_Aes128Gcm)->Arg(1280);

BENCHMARK_MAIN();
