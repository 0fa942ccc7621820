// Every precompile vector file: the output and gas of each case, and a
// failed, gas-burning frame for each fail-* case.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "execution_chain/evm/precompiles.hpp"
#include "support/support.hpp"

using namespace execution_chain;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The prefix test looks at position 0 only, and "0x" is optional, so vector files with and without
// it decode alike.
std::vector<uint8_t> hexBytes(std::string s) {
  if (s.rfind("0x", 0) == 0) s = s.substr(2);
  return svptest::fromHex(s);
}

// Ties a vector file to the precompile it exercises and the fork whose rules apply. The fork
// matters because the gas in the file is compared exactly.
struct FileRule {
  const char* stem;  // file name without "fail-" and ".json"
  Precompiles p;
  EVMFork fork;
};

// The lookup is exact and case-sensitive, hence the two blake2 spellings. The three modexp stems
// run the same precompile under different forks, since its price changes between them. The single
// multiplication files go through the multi-exponentiation precompiles, where they are sums of one
// term.
const FileRule rules[] = {
    {"ecRecover", Precompiles::EcRecover, EVMFork::FkOsaka},
    {"bn256Add", Precompiles::Bn256EcAdd, EVMFork::FkOsaka},
    {"bn256ScalarMul", Precompiles::Bn256EcMul, EVMFork::FkOsaka},
    {"bn256Pairing", Precompiles::Bn256EcPairing, EVMFork::FkOsaka},
    {"modexp", Precompiles::ModExp, EVMFork::FkByzantium},
    {"modexp_eip2565", Precompiles::ModExp, EVMFork::FkBerlin},
    {"modexp_eip7883", Precompiles::ModExp, EVMFork::FkOsaka},
    {"blake2F", Precompiles::Blake2bf, EVMFork::FkOsaka},
    {"blake2f", Precompiles::Blake2bf, EVMFork::FkOsaka},
    {"pointEvaluation", Precompiles::PointEvaluation, EVMFork::FkOsaka},
    {"p256Verify", Precompiles::P256Verify, EVMFork::FkOsaka},
    {"blsG1Add", Precompiles::BlsG1Add, EVMFork::FkOsaka},
    {"blsG1Mul", Precompiles::BlsG1MultiExp, EVMFork::FkOsaka},
    {"blsG1MultiExp", Precompiles::BlsG1MultiExp, EVMFork::FkOsaka},
    {"blsG2Add", Precompiles::BlsG2Add, EVMFork::FkOsaka},
    {"blsG2Mul", Precompiles::BlsG2MultiExp, EVMFork::FkOsaka},
    {"blsG2MultiExp", Precompiles::BlsG2MultiExp, EVMFork::FkOsaka},
    {"blsMapG1", Precompiles::BlsMapG1, EVMFork::FkOsaka},
    {"blsMapG2", Precompiles::BlsMapG2, EVMFork::FkOsaka},
    {"blsPairing", Precompiles::BlsPairing, EVMFork::FkOsaka},
    {"add_G1_bls", Precompiles::BlsG1Add, EVMFork::FkPrague},
    {"add_G2_bls", Precompiles::BlsG2Add, EVMFork::FkPrague},
    {"mul_G1_bls", Precompiles::BlsG1MultiExp, EVMFork::FkPrague},
    {"mul_G2_bls", Precompiles::BlsG2MultiExp, EVMFork::FkPrague},
    {"msm_G1_bls", Precompiles::BlsG1MultiExp, EVMFork::FkPrague},
    {"msm_G2_bls", Precompiles::BlsG2MultiExp, EVMFork::FkPrague},
    {"pairing_check_bls", Precompiles::BlsPairing, EVMFork::FkPrague},
    {"map_fp_to_G1_bls", Precompiles::BlsMapG1, EVMFork::FkPrague},
    {"map_fp2_to_G2_bls", Precompiles::BlsMapG2, EVMFork::FkPrague},
};

// Returns a pointer into the static table, or null for an unknown stem, which the caller must
// check.
const FileRule* ruleFor(std::string stem) {
  for (const auto& r : rules) {
    if (stem == r.stem) return &r;
  }
  return nullptr;
}

constexpr uint64_t plentyOfGas = 100'000'000;

// The message borrows the input's storage, so the vector must outlive the use of the message. No
// VM state or code is attached.
ComputationRef run(Precompiles p, EVMFork fork, const std::vector<uint8_t>& input, uint64_t gas) {
  auto msg = std::make_shared<Message>();
  msg->gas = gas;
  msg->dataPtr = input.data();
  msg->dataLen = static_cast<int64_t>(input.size());
  msg->flags.incl(MsgFlag::Precompile);
  auto c = newComputation({.vmState = nullptr, .msg = msg, .code = nullptr});
  execPrecompile(*c, p, fork);
  return c;
}

}  // namespace

// Walks both directories and picks the rule from the file name. A fail-* case needs one run; a
// passing case runs once with ample gas and, if it has a price, again with one unit too little.
TEST(PrecompileVectors, EveryFile) {
  int files = 0;
  for (const char* dir : {"geth-format", "eip-2537"}) {
    for (const auto& entry : fs::directory_iterator(svptest::testdataDir() / "precompiles" / dir)) {
      if (entry.path().extension() != ".json") continue;
      std::string stem = entry.path().stem().string();
      const bool failing = stem.rfind("fail-", 0) == 0;
      if (failing) stem = stem.substr(5);
      const FileRule* rule = ruleFor(stem);
      // A vector file without a rule stops the test instead of being skipped unnoticed.
      ASSERT_NE(rule, nullptr) << "no rule for " << entry.path();
      ++files;
      const json cases = json::parse(svptest::readTextFile(entry.path()));
      for (const auto& tc : cases) {
        const std::string name = entry.path().filename().string() + ": " + tc["Name"].get<std::string>();
        const auto input = hexBytes(tc["Input"].get<std::string>());
        if (failing) {
          auto c = run(rule->p, rule->fork, input, plentyOfGas);
          ASSERT_NE(c->error, nullptr) << name;
          EXPECT_TRUE(c->error->burnsGas) << name;
          continue;
        }
        const auto gas = tc["Gas"].get<uint64_t>();
        auto c = run(rule->p, rule->fork, input, plentyOfGas);
        // The streamed message is evaluated only when the assertion fails, so error is not null
        // where info is read.
        ASSERT_EQ(c->error, nullptr) << name << ": " << c->error->info;
        EXPECT_EQ(svptest::toHex(c->output), tc["Expected"].get<std::string>()) << name;
        EXPECT_EQ(c->gasMeter.executionGasUsed, gas) << name;
        // One unit short of the price runs out of gas (unless it is free).
        if (gas > 0) {
          // A case priced 3000 gets 2999 here. The guard above also keeps gas - 1 from wrapping to
          // 2^64 - 1 at a price of 0.
          auto shortRun = run(rule->p, rule->fork, input, gas - 1);
          ASSERT_NE(shortRun->error, nullptr) << name;
          EXPECT_EQ(shortRun->error->status, StatusCode::OutOfGas) << name;
        }
      }
    }
  }
  // Without this floor, empty test data directories would let the loops pass without checking
  // anything.
  EXPECT_GT(files, 40);
}
