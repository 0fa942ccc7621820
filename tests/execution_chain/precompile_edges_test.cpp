// Precompile behaviour the vector files do not pin down: the error mapping
// per fork, MODEXP's fee rules and even moduli, input-length handling of
// BLAKE2F, ECRECOVER, P-256 and point evaluation.
#include <gtest/gtest.h>

#include "execution_chain/evm/precompile/precompile_impls.hpp"
#include "execution_chain/evm/precompiles.hpp"
#include "support/support.hpp"

using namespace execution_chain;

namespace {

struct Run {
  ComputationRef c;
  std::vector<uint8_t> input;
};

Run run(Precompiles p, EVMFork fork, std::vector<uint8_t> input, uint64_t gas = 10'000'000) {
  Run r{nullptr, std::move(input)};
  auto msg = std::make_shared<Message>();
  msg->gas = gas;
  msg->dataPtr = r.input.data();
  msg->dataLen = static_cast<int64_t>(r.input.size());
  r.c = newComputation({.vmState = nullptr, .msg = msg, .code = nullptr});
  execPrecompile(*r.c, p, fork);
  return r;
}

// The MODEXP input for the given lengths and big-endian numbers.
std::vector<uint8_t> modexpInput(uint64_t bl, uint64_t el, uint64_t ml, std::vector<uint8_t> tail) {
  std::vector<uint8_t> in(96, 0);
  for (int i = 0; i < 8; ++i) {
    in[31 - i] = static_cast<uint8_t>(bl >> (8 * i));
    in[63 - i] = static_cast<uint8_t>(el >> (8 * i));
    in[95 - i] = static_cast<uint8_t>(ml >> (8 * i));
  }
  in.insert(in.end(), tail.begin(), tail.end());
  return in;
}

// Base 6, exponent 257, modulus 3 * 2^300 (38 bytes).
std::vector<uint8_t> evenBaseTail() {
  std::vector<uint8_t> t{6, 0x01, 0x01, 0x30};
  t.insert(t.end(), 37, 0);
  return t;
}

}  // namespace

TEST(PrecompileEdges, ModexpFeesAndResults) {
  struct Case {
    const char* what;
    EVMFork fork;
    std::vector<uint8_t> input;
    uint64_t gas;  // charged
    std::string out;
  };
  const Case cases[] = {
      {"empty, original rule", EVMFork::FkByzantium, {}, 0, ""},
      {"empty, Berlin", EVMFork::FkBerlin, {}, 200, ""},
      {"empty, Osaka", EVMFork::FkOsaka, {}, 500, ""},
      {"0^0 mod 7", EVMFork::FkBerlin, modexpInput(0, 0, 1, {0x07}), 200, "01"},
      {"mod 1", EVMFork::FkBerlin, modexpInput(1, 1, 2, {5, 3, 0, 1}), 200, "0000"},
      {"modLen 0 charges and computes nothing", EVMFork::FkBerlin, modexpInput(1, 1, 0, {5, 3}), 200, ""},
      {"5^3 mod 6 (short exponent, even)", EVMFork::FkBerlin, modexpInput(1, 1, 1, {5, 3, 6}), 200, "05"},
      {"5^257 mod 6 (long exponent, even)", EVMFork::FkBerlin, modexpInput(1, 2, 1, {5, 1, 1, 6}), 200, "05"},
      {"3^5 mod 2^8 (power of two)", EVMFork::FkBerlin, modexpInput(1, 2, 2, {3, 0, 5, 1, 0}), 200, "00f3"},
      // An even base to an exponent long enough for the split path and below
      // the modulus's power of two, joined with an odd part: 6^257 mod 3 * 2^300.
      {"6^257 mod 3 * 2^300", EVMFork::FkBerlin, modexpInput(1, 2, 38, evenBaseTail()), 200,
       "2b1a2b25b806" + std::string(64, '0')},
      {"base longer than the modulus", EVMFork::FkBerlin, modexpInput(2, 1, 1, {1, 0, 1, 7}), 200, "04"},
  };
  for (const auto& tc : cases) {
    auto r = run(Precompiles::ModExp, tc.fork, tc.input);
    ASSERT_EQ(r.c->error, nullptr) << tc.what;
    EXPECT_EQ(r.c->gasMeter.executionGasUsed, tc.gas) << tc.what;
    EXPECT_EQ(svptest::toHex(r.c->output), tc.out) << tc.what;
  }
  // an exponent head cut short by the input reads zero-padded on the right:
  // expLen 32 with one byte 0x01 is 2^248, so the adjusted length is 248
  // and the original rule charges 1 x 248 / 20
  auto head = run(Precompiles::ModExp, EVMFork::FkByzantium, modexpInput(0, 32, 1, {0x01}));
  EXPECT_EQ(head.c->gasMeter.executionGasUsed, 248u / 20);
}

// An even base to an exponent below the modulus's power of two is raised by
// the exponent's bits: (2^8191 - 2)^8190 mod 2^8191 = 2^8190 in a few
// thousand products, not one per unit of the exponent.
TEST(PrecompileEdges, ModexpEvenBaseUnderALargePowerOfTwo) {
  std::vector<uint8_t> tail(1024, 0xff);
  tail[0] = 0x7f;
  tail[1023] = 0xfe;
  tail.push_back(0x1f);
  tail.push_back(0xfe);
  tail.push_back(0x80);
  tail.insert(tail.end(), 1023, 0);
  auto r = run(Precompiles::ModExp, EVMFork::FkOsaka, modexpInput(1024, 2, 1024, tail));
  ASSERT_EQ(r.c->error, nullptr);
  std::vector<uint8_t> want(1024, 0);
  want[0] = 0x40;
  EXPECT_EQ(r.c->output, want);
}

TEST(PrecompileEdges, ModexpLimitsAndHugeLengths) {
  // Osaka: 1,025-byte lengths fail before any charge, burning the frame's gas
  auto big = run(Precompiles::ModExp, EVMFork::FkOsaka, modexpInput(1025, 0, 1, {}));
  ASSERT_NE(big.c->error, nullptr);
  EXPECT_EQ(big.c->error->info, "PrcInvalidParam");
  EXPECT_EQ(run(Precompiles::ModExp, EVMFork::FkOsaka, modexpInput(1024, 0, 1, {})).c->error, nullptr);
  // before Osaka a 2^255 exponent length with a modulus prices past 2^64: out of gas
  auto in = modexpInput(0, 0, 1, {});
  in[32] = 0x80;
  auto huge = run(Precompiles::ModExp, EVMFork::FkBerlin, in);
  ASSERT_NE(huge.c->error, nullptr);
  EXPECT_EQ(huge.c->error->status, StatusCode::OutOfGas);
  // the same without base and modulus costs the minimum and returns nothing
  in[95] = 0;
  auto none = run(Precompiles::ModExp, EVMFork::FkBerlin, in);
  ASSERT_EQ(none.c->error, nullptr);
  EXPECT_EQ(none.c->gasMeter.executionGasUsed, 200u);
  // an exponent length whose 8x wraps modulo 2^256 is still priced as huge
  auto wrap = modexpInput(0, 0, 1, {});
  wrap[32] = 0x20;  // 2^253: 8 x (2^253 - 32) wraps to a small number in 256 bits
  wrap[63] = 0x20;
  auto w = run(Precompiles::ModExp, EVMFork::FkBerlin, wrap);
  ASSERT_NE(w.c->error, nullptr);
  EXPECT_EQ(w.c->error->status, StatusCode::OutOfGas);
}

TEST(PrecompileEdges, ErrorMappingAndLengths) {
  // ECRECOVER never fails the frame: short input, v = 29, dirty padding
  std::vector<uint8_t> sig(128, 0);
  sig[63] = 27;
  auto ok64 = run(Precompiles::EcRecover, EVMFork::FkOsaka, std::vector<uint8_t>(sig.begin(), sig.begin() + 64));
  for (auto& r : {run(Precompiles::EcRecover, EVMFork::FkOsaka, std::vector<uint8_t>(63, 0)), ok64}) {
    EXPECT_EQ(r.c->error, nullptr);
    EXPECT_TRUE(r.c->output.empty());
    EXPECT_EQ(r.c->gasMeter.executionGasUsed, 3000u);
  }
  // BLAKE2F: wrong lengths fail uncharged; f = 2 is charged its rounds, then fails
  auto b212 = run(Precompiles::Blake2bf, EVMFork::FkOsaka, std::vector<uint8_t>(212, 0));
  ASSERT_NE(b212.c->error, nullptr);
  EXPECT_EQ(b212.c->error->info, "PrcInvalidParam");
  std::vector<uint8_t> f2(213, 0);
  f2[3] = 12;
  f2[212] = 2;
  auto bad = run(Precompiles::Blake2bf, EVMFork::FkOsaka, f2, 12);
  ASSERT_NE(bad.c->error, nullptr);
  EXPECT_EQ(bad.c->error->info, "PrcInvalidParam");
  f2[212] = 1;
  f2[3] = 0;
  auto zeroRounds = run(Precompiles::Blake2bf, EVMFork::FkOsaka, f2, 0);
  EXPECT_EQ(zeroRounds.c->error, nullptr);
  EXPECT_EQ(zeroRounds.c->output.size(), 64u);
  // before Byzantium a refused input of MODEXP onwards ends without an error
  auto early = run(Precompiles::Bn256EcPairing, EVMFork::FkHomestead, std::vector<uint8_t>(191, 0));
  EXPECT_EQ(early.c->error, nullptr);
  // P-256 with the wrong length: charged, empty, successful
  for (size_t n : {159u, 161u}) {
    auto p = run(Precompiles::P256Verify, EVMFork::FkOsaka, std::vector<uint8_t>(n, 1));
    EXPECT_EQ(p.c->error, nullptr);
    EXPECT_TRUE(p.c->output.empty());
    EXPECT_EQ(p.c->gasMeter.executionGasUsed, 6900u);
  }
  // point evaluation with 191 bytes: a validation failure that burns the gas
  auto pe = run(Precompiles::PointEvaluation, EVMFork::FkOsaka, std::vector<uint8_t>(191, 0));
  ASSERT_NE(pe.c->error, nullptr);
  EXPECT_EQ(pe.c->error->info, "PrcValidationError");
  EXPECT_TRUE(pe.c->error->burnsGas);
  // BN254 pairing of no pairs: 45,000 from Istanbul, 100,000 before; true
  for (auto [fork, gas] : {std::pair{EVMFork::FkIstanbul, 45000u}, std::pair{EVMFork::FkByzantium, 100000u}}) {
    auto p = run(Precompiles::Bn256EcPairing, fork, {});
    EXPECT_EQ(p.c->gasMeter.executionGasUsed, gas);
    EXPECT_EQ(svptest::toHex(p.c->output), std::string(62, '0') + "01");
  }
  // BLS pairing and G2 MSM with no input fail
  for (auto p : {Precompiles::BlsPairing, Precompiles::BlsG2MultiExp, Precompiles::BlsG1MultiExp}) {
    auto r = run(p, EVMFork::FkOsaka, {});
    ASSERT_NE(r.c->error, nullptr);
    EXPECT_EQ(r.c->error->info, "PrcInvalidParam");
  }
  // the MSM discount beyond the table
  EXPECT_EQ(precompile::calcBlsMultiExpGas(160 * 200, 160, 12000, precompile::MSMG1DiscountTable, 519),
            200u * 519u * 12000u / 1000u);
  EXPECT_EQ(precompile::MSMG1DiscountTable[127], 519);
  EXPECT_EQ(precompile::MSMG2DiscountTable[127], 524);
}
