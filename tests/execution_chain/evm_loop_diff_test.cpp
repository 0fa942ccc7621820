// The interpreter loop against @ethereumjs/evm: random programs of the
// opcodes the loop runs itself, from a fixed set of seeds, under every fork
// from Frontier to Istanbul. Success, the failure kind, the gas used and
// the final stack must agree. A longer run: node evm_loop_diff.mjs <seed>.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "execution_chain/evm/interpreter/op_dispatcher.hpp"
#include "execution_chain/evm/interpreter_loop.hpp"
#include "execution_chain/evm/state.hpp"
#include "support/support.hpp"
#include "uint256/io.hpp"

using namespace execution_chain;

namespace {

constexpr EVMFork kForks[] = {EVMFork::FkFrontier,  EVMFork::FkHomestead,      EVMFork::FkTangerine,
                              EVMFork::FkSpurious,  EVMFork::FkByzantium,      EVMFork::FkConstantinople,
                              EVMFork::FkPetersburg, EVMFork::FkIstanbul};

class NullTracer final : public Tracer {
 public:
  int64_t opStarted(const Computation&, Op) override { return 0; }
  void opEnded(const Computation&, Op, int64_t) override {}
  void frameError(const Computation&) override {}
};

// The oracle's error text as our result, for the failures it names.
uint16_t expectedResult(const std::string& error) {
  if (error.empty()) return 0x0001;
  if (error == "out of gas") return 0x0100;
  if (error == "stack overflow") return 0x0300;
  if (error == "stack underflow") return 0x0400;
  if (error == "invalid opcode") return 0x0B00;
  if (error.starts_with("invalid JUMP")) return 0x0D00;
  return 0xFFFF;
}

}  // namespace

TEST(EvmLoopDifferential, AgreesWithEthereumjs) {
  size_t total = 0, succeeded = 0;
  for (const char* seed : {"1", "5", "77", "2024"}) {
    auto r = svptest::runNode("evm_loop_diff.mjs", {seed}, "", 300);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto cases = nlohmann::json::parse(r.out);
    ASSERT_EQ(cases.size(), 150u * 8u);
    for (const auto& tc : cases) {
      const EVMFork fork = kForks[tc["fork"].get<size_t>()];
      const std::string codeHex = tc["code"].get<std::string>();
      const uint64_t gas = tc["gas"].get<uint64_t>();
      const std::string error = tc["error"].get<std::string>();
      const std::string where = std::string("seed ") + seed + ", " + std::string(evmForkName(fork)) + ", gas " +
                                std::to_string(gas) + ", code " + codeHex;
      const uint16_t want = expectedResult(error);
      ASSERT_NE(want, 0xFFFF) << where << ": unexpected oracle error " << error;
      NullTracer tracer;
      const bool tracing = (total % 2) == 1;
      ++total;

      auto msg = std::make_shared<Message>();
      msg->gas = gas;
      msg->sender[19] = 0xC1;
      msg->value = UInt256{77};
      auto vm = std::make_shared<BaseVMState>();
      vm->fork = fork;
      vm->gasCosts = forkToSchedule(fork);
      if (tracing) vm->tracer = std::shared_ptr<Tracer>(&tracer, [](Tracer*) {});  // not owned
      auto c = newComputation({.vmState = vm, .msg = msg,
                               .code = newCodeBytes(svptest::fromHex(codeHex), false)});
      const uint16_t got = runVmFor(fork, *c).raw;
      if (want == 0x0B00 && got == 0x0100) {
        // An undefined byte that the loop charges before failing, met with less gas than its charge.
        const uint8_t op = c->code.code->bytes[static_cast<size_t>(c->code.pc - 1)];
        const OpEntry& e = instructionTables[static_cast<size_t>(fork)][op];
        EXPECT_TRUE(e.handling == OpHandling::Invalid && e.fixedCost > c->gasMeter.executionGasLeft) << where;
        continue;
      }
      ASSERT_EQ(got, want) << where << " (oracle: " << (error.empty() ? "success" : error) << ")";
      if (want != 0x0001) continue;
      ++succeeded;
      EXPECT_EQ(c->gasMeter.executionGasUsed, tc["gasUsed"].get<uint64_t>()) << where;
      std::vector<std::string> stack;
      for (int64_t i = 0; i < c->stack->len(); ++i) stack.push_back(uint256::toHex(c->stack->values()[i].data));
      std::vector<std::string> theirs;
      for (const auto& w : tc["stack"]) theirs.push_back(uint256::toHex(uint256::parse<256>(w.get<std::string>(), 16)));
      EXPECT_EQ(stack, theirs) << where;
    }
  }
  // The seeds must reach successful runs, whose stacks and gas are compared.
  EXPECT_GT(succeeded, total / 10);
}
