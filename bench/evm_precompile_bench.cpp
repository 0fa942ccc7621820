// Precompiled contracts through the dispatcher, each beside the library
// path it wraps: ECRECOVER beside libsecp256k1's own recovery, the BN254 and
// BLS12-381 pairing checks beside the curve layer's pairing, and MODEXP on
// the EIP-2565 benchmark inputs (with gas per second).
#include <benchmark/benchmark.h>

#include <secp256k1_recovery.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "curves/bls12_381.hpp"
#include "curves/bn254.hpp"
#include "curves/eip2537.hpp"
#include "eth/keccak/keccak.hpp"
#include "execution_chain/evm/precompiles.hpp"
#include "secp256k1/secp256k1.hpp"

namespace {

using namespace execution_chain;

std::vector<uint8_t> fromHex(const std::string& h) {
  std::vector<uint8_t> out(h.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return out;
}

nlohmann::json loadVectors(const std::string& file) {
  std::ifstream in(std::string(SVP_TESTDATA_DIR) + "/precompiles/geth-format/" + file);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// Runs the precompile on `input` with ample gas; returns the gas used.
uint64_t runOnce(Precompiles p, EVMFork fork, const std::vector<uint8_t>& input) {
  auto msg = std::make_shared<Message>();
  msg->gas = 100'000'000;
  msg->dataPtr = input.data();
  msg->dataLen = static_cast<int64_t>(input.size());
  auto c = newComputation({.vmState = nullptr, .msg = msg, .code = nullptr});
  execPrecompile(*c, p, fork);
  benchmark::DoNotOptimize(c->output.data());
  return c->gasMeter.executionGasUsed;
}

// A real signature; a counter in the hash keeps every iteration a fresh
// recovery (a miss of the process-wide signer cache).
struct RecoverInput {
  std::vector<uint8_t> input;  // hash || v || r || s
};

RecoverInput recoverInput() {
  std::array<uint8_t, 32> secret{};
  secret[0] = 0x42;
  secret[31] = 7;
  const auto sk = secp256k1::SkSecretKey::fromRaw(secret).value();
  const eth::Hash32 h = eth::keccak256(std::string_view("ecrecover"));
  const auto raw = secp256k1::signRecoverable(sk, h.data).toRaw();
  RecoverInput r;
  r.input.assign(128, 0);
  std::copy(h.data.begin(), h.data.end(), r.input.begin());
  r.input[63] = static_cast<uint8_t>(27 + raw[64]);
  std::copy(raw.begin(), raw.begin() + 64, r.input.begin() + 64);
  return r;
}

void bump(uint8_t* counter) {
  for (int i = 31; i >= 24; --i) {
    if (++counter[i] != 0) break;
  }
}

void BM_Precompile_Ecrecover(benchmark::State& state) {
  RecoverInput r = recoverInput();
  for (auto _ : state) {
    bump(r.input.data());
    benchmark::DoNotOptimize(runOnce(Precompiles::EcRecover, EVMFork::FkOsaka, r.input));
  }
}
BENCHMARK(BM_Precompile_Ecrecover)->Unit(benchmark::kMicrosecond);

void BM_Secp256k1Recover(benchmark::State& state) {
  RecoverInput r = recoverInput();
  secp256k1_ecdsa_recoverable_signature sig;
  secp256k1_ecdsa_recoverable_signature_parse_compact(secp256k1::getContext(), &sig, r.input.data() + 64,
                                                      r.input[63] - 27);
  secp256k1_pubkey pub;
  for (auto _ : state) {
    bump(r.input.data());
    benchmark::DoNotOptimize(secp256k1_ecdsa_recover(secp256k1::getContext(), &pub, &sig, r.input.data()));
  }
}
BENCHMARK(BM_Secp256k1Recover)->Unit(benchmark::kMicrosecond);

// The first `pairs` pairs of a valid pairing-check vector.
std::vector<uint8_t> pairingInput(const char* file, size_t pairLen, int pairs) {
  for (const auto& tc : loadVectors(file)) {
    auto in = fromHex(tc["Input"].get<std::string>());
    if (in.size() >= pairLen * static_cast<size_t>(pairs)) {
      in.resize(pairLen * static_cast<size_t>(pairs));
      return in;
    }
  }
  return {};
}

void BM_Precompile_Bn254Pairing(benchmark::State& state) {
  const auto input = pairingInput("bn256Pairing.json", 192, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(runOnce(Precompiles::Bn256EcPairing, EVMFork::FkOsaka, input));
}
BENCHMARK(BM_Precompile_Bn254Pairing)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_Bn254CurvePairing(benchmark::State& state) {
  const auto input = pairingInput("bn256Pairing.json", 192, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(curves::bn254::pairingCheck(input));
}
BENCHMARK(BM_Bn254CurvePairing)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_Precompile_BlsPairing(benchmark::State& state) {
  const auto input = pairingInput("blsPairing.json", 384, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(runOnce(Precompiles::BlsPairing, EVMFork::FkOsaka, input));
}
BENCHMARK(BM_Precompile_BlsPairing)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_BlsCurvePairing(benchmark::State& state) {
  const auto input = pairingInput("blsPairing.json", 384, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(curves::eip2537::pairingCheck(input));
}
BENCHMARK(BM_BlsCurvePairing)->Arg(2)->Unit(benchmark::kMicrosecond);

// Every EIP-2565 benchmark input, one benchmark each, with the gas it is
// priced at and the gas per second it runs at.
void registerModexp() {
  for (const auto& tc : loadVectors("modexp_eip2565.json")) {
    const std::string name = "BM_Precompile_Modexp/" + tc["Name"].get<std::string>();
    const auto input = fromHex(tc["Input"].get<std::string>());
    benchmark::RegisterBenchmark(name.c_str(), [input](benchmark::State& state) {
      uint64_t gas = 0;
      for (auto _ : state) gas = runOnce(Precompiles::ModExp, EVMFork::FkBerlin, input);
      state.counters["gas"] = static_cast<double>(gas);
      state.counters["gas/s"] =
          benchmark::Counter(static_cast<double>(gas), benchmark::Counter::kIsIterationInvariantRate);
    })->Unit(benchmark::kMicrosecond);
  }
}

const bool modexpRegistered = (registerModexp(), true);

// Osaka's largest operands under a power-of-two modulus, 2^8191: an even
// base (the modulus's power of two takes the truncated path) beside an odd
// one, priced alike, so their gas per second should be alike too.
std::vector<uint8_t> modexpPow2Input(bool evenBase) {
  std::vector<uint8_t> in(96, 0);
  in[30] = 0x04;  // base length 1024
  in[63] = 0x02;  // exponent length 2
  in[94] = 0x04;  // modulus length 1024
  std::vector<uint8_t> base(1024, 0xff);
  base[0] = 0x7f;
  base[1023] = evenBase ? 0xfe : 0xff;
  in.insert(in.end(), base.begin(), base.end());
  in.push_back(0x1f);  // exponent 8190
  in.push_back(0xfe);
  in.push_back(0x80);  // modulus 2^8191
  in.insert(in.end(), 1023, 0);
  return in;
}

void BM_Precompile_ModexpPow2(benchmark::State& state) {
  const auto input = modexpPow2Input(state.range(0) != 0);
  uint64_t gas = 0;
  for (auto _ : state) gas = runOnce(Precompiles::ModExp, EVMFork::FkOsaka, input);
  state.counters["gas"] = static_cast<double>(gas);
  state.counters["gas/s"] = benchmark::Counter(static_cast<double>(gas), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Precompile_ModexpPow2)->ArgName("evenBase")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
