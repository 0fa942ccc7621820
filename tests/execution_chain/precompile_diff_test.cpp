// The precompiled contracts against @noble/curves and @noble/hashes: random
// inputs from a fixed set of seeds, answered by the npm oracle; any
// disagreement in success or output is a failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "execution_chain/evm/precompiles.hpp"
#include "support/support.hpp"

using namespace execution_chain;

TEST(PrecompileDifferential, AgreesWithNoble) {
  for (const char* seed : {"1", "7", "1234", "99991"}) {
    auto r = svptest::runNode("precompiles_diff.mjs", {seed}, "", 300);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto cases = nlohmann::json::parse(r.out);
    ASSERT_FALSE(cases.empty());
    for (const auto& tc : cases) {
      const auto p = static_cast<Precompiles>(tc["p"].get<int>());
      const auto input = svptest::fromHex(tc["input"].get<std::string>());
      auto msg = std::make_shared<Message>();
      msg->gas = 100'000'000;
      msg->dataPtr = input.data();
      msg->dataLen = static_cast<int64_t>(input.size());
      auto c = newComputation({.vmState = nullptr, .msg = msg, .code = nullptr});
      execPrecompile(*c, p, EVMFork::FkOsaka);
      const std::string where = std::string("seed ") + seed + ", precompile " + std::to_string(tc["p"].get<int>()) +
                                ", input " + tc["input"].get<std::string>();
      if (!tc["ok"].get<bool>()) {
        EXPECT_NE(c->error, nullptr) << where;
        continue;
      }
      ASSERT_EQ(c->error, nullptr) << where << ": " << c->error->info;
      EXPECT_EQ(svptest::toHex(c->output), tc["out"].get<std::string>()) << where;
    }
  }
}
