// The Amsterdam and Bogota instruction tables and loop instances: the eight
// rows that differ from Osaka, what the loop charges before SLOTNUM and the
// deep stack operations, their one-byte immediates (read by the handlers,
// never stepped over by the jump-destination map), and the equality of the
// two forks. Plain and tracing instances must agree in every case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execution_chain/evm/loop/op_dispatcher.hpp"
#include "loop_frame_fixture.hpp"

using namespace execution_chain;
using namespace execution_chain::loop_frame_fixture;

namespace {

using E = EVMFork;
using H = HandlerId;

constexpr uint16_t kOk = 0x0001, kOog = 0x0100, kShort = 0x0400, kInvalid = 0x0B00, kBadJump = 0x0D00;

const OpEntry& row(E fork, uint8_t op) { return instructionTables[static_cast<size_t>(fork)][op]; }

bool sameRow(const OpEntry& x, const OpEntry& y) {
  return x.handling == y.handling && x.fixedCost == y.fixedCost && x.minStack == y.minStack && x.pushes == y.pushes &&
         x.refusedInStatic == y.refusedInStatic && x.handler == y.handler;
}

// 1, 2, ..., n from the bottom: position i (from the top) holds n + 1 - i.
std::vector<UInt256> countingStack(uint64_t n) {
  std::vector<UInt256> s;
  for (uint64_t i = 1; i <= n; ++i) s.push_back(UInt256{i});
  return s;
}

}  // namespace

TEST(AmsterdamInstructionTable, RowsThatDifferFromOsakaAndBogotaEqualsAmsterdam) {
  const struct {
    uint8_t op;
    H handler;
    uint16_t cost;
  } changed[] = {
      {0x3B, H::ExtCodeSizeEIP8038Op, 0},
      {0x3C, H::ExtCodeCopyEIP8038Op, 0},
      {0x4B, H::SlotNumOp, 2},
      {0xE6, H::DupNOp, 3},
      {0xE7, H::SwapNOp, 3},
      {0xE8, H::ExchangeOp, 3},
      // refused in a static frame before their operands are read
      {0xF0, H::CreateOp, 0},
      {0xF5, H::Create2Op, 0},
      {0xFF, H::SelfDestructEIP8037Op, 0},
  };
  std::vector<int> differing;
  for (int op = 0; op < 256; ++op)
    if (!sameRow(row(E::FkAmsterdam, static_cast<uint8_t>(op)), row(E::FkOsaka, static_cast<uint8_t>(op))))
      differing.push_back(op);
  std::vector<int> want;
  for (const auto& c : changed) {
    want.push_back(c.op);
    const OpEntry& e = row(E::FkAmsterdam, c.op);
    EXPECT_EQ(e.handling, OpHandling::Handler) << int(c.op);
    EXPECT_EQ(e.handler, c.handler) << int(c.op);
    EXPECT_EQ(e.fixedCost, c.cost) << int(c.op);
    EXPECT_EQ(e.fixedCost, row(E::FkOsaka, c.op).fixedCost) << int(c.op);  // no fixed charge moves
  }
  EXPECT_EQ(differing, want);
  for (int op = 0; op < 256; ++op) {
    const auto b = static_cast<uint8_t>(op);
    EXPECT_TRUE(sameRow(row(E::FkBogota, b), row(E::FkAmsterdam, b))) << op;
    // No opcode is charged and then rejected any more.
    const OpEntry& e = row(E::FkBogota, b);
    if (e.handling == OpHandling::Invalid) {
      EXPECT_EQ(e.fixedCost, 0) << op;
    }
  }
  // BALANCE, EXTCODEHASH, SLOAD and SSTORE keep their Osaka rows: the handlers read the fork.
  for (uint8_t op : {0x31, 0x3F, 0x54, 0x55}) EXPECT_TRUE(sameRow(row(E::FkAmsterdam, op), row(E::FkOsaka, op)));
}

TEST(AmsterdamLoop, FixedChargesAndImmediates) {
  const UInt256 slot{0x1234};
  const struct Case {
    const char* name;
    const char* code;
    uint64_t gas;
    std::vector<UInt256> stack;
    uint16_t result;
    uint64_t gasLeft;
    std::vector<UInt256> stackAfter;  // checked when the result is kOk
  } cases[] = {
      {"SLOTNUM with exactly 2", "4b", 2, {}, kOk, 0, {slot}},
      {"SLOTNUM with 1: nothing charged", "4b", 1, {}, kOog, 1, {}},
      {"DUPN with 2: nothing charged", "e680", 2, countingStack(17), kOog, 2, {}},
      {"SWAPN with 2", "e780", 2, countingStack(18), kOog, 2, {}},
      {"EXCHANGE with 2", "e88e", 2, countingStack(3), kOog, 2, {}},
      {"DUPN 0x80 copies position 17", "e680", 3, countingStack(17), kOk, 0,
       [] {
         auto s = countingStack(17);
         s.push_back(UInt256{1});
         return s;
       }()},
      {"DUPN 0x5B is forbidden, charge kept", "e65b", 10, countingStack(20), kInvalid, 7, {}},
      {"SWAPN 0x7F is forbidden", "e77f", 10, countingStack(20), kInvalid, 7, {}},
      {"EXCHANGE 0x52 is forbidden", "e852", 10, countingStack(20), kInvalid, 7, {}},
      {"EXCHANGE 0x51 is allowed", "e851", 10, countingStack(40), kOk, 7, {}},
      {"DUPN as last byte reads 0: position 145", "e6", 3, countingStack(144), kShort, 0, {}},
      {"DUPN as last byte with 145 words", "e6", 3, countingStack(145), kOk, 0,
       [] {
         auto s = countingStack(145);
         s.push_back(UInt256{1});
         return s;
       }()},
      {"SWAPN 0x80 swaps positions 1 and 18", "e780", 3, countingStack(18), kOk, 0,
       [] {
         auto s = countingStack(18);
         std::swap(s.front(), s.back());
         return s;
       }()},
      {"EXCHANGE as last byte: positions 10 and 17", "e8", 3, countingStack(17), kOk, 0,
       [] {
         auto s = countingStack(17);
         std::swap(s[17 - 10], s[17 - 17]);
         return s;
       }()},
      {"0xE5 rejected without charge", "e5", 10, {}, kInvalid, 10, {}},
      {"0xE9 rejected without charge", "e9", 10, {}, kInvalid, 10, {}},
      {"0x4C rejected without charge", "4c", 10, {}, kInvalid, 10, {}},
      {"0xFE rejected without charge", "fe", 10, {}, kInvalid, 10, {}},
  };
  for (E fork : {E::FkAmsterdam, E::FkBogota}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(evmForkName(fork)) + ": " + c.name);
      const Outcome o = runBoth(fork, c.code, c.gas, c.stack);
      EXPECT_EQ(o.result, c.result);
      EXPECT_EQ(o.gasLeft, c.gasLeft);
      if (c.result == kOk && !c.stackAfter.empty()) {
        EXPECT_EQ(o.stack, c.stackAfter);
      }
    }
  }
  // The same bytes under Osaka: charged, then rejected.
  EXPECT_EQ(runBoth(E::FkOsaka, "e680", 10, countingStack(17)).result, kInvalid);
  EXPECT_EQ(runBoth(E::FkOsaka, "e680", 10, countingStack(17)).gasLeft, 7u);
  EXPECT_EQ(runBoth(E::FkOsaka, "4b", 10).gasLeft, 8u);
}

TEST(AmsterdamLoop, ImmediatesAreCodeForJumps) {
  // PUSH1 4, JUMP, DUPN with immediate 0x5B: the jump lands on the
  // immediate, which the jump map does not step over, so it is a JUMPDEST.
  // Then PUSH1 1 and STOP.
  Outcome o = runBoth(E::FkAmsterdam, "600456e65b600100", 100);
  EXPECT_EQ(o.result, kOk);
  EXPECT_EQ(o.stack, (std::vector<UInt256>{UInt256{1}}));
  // Run straight through instead, DUPN reads 0x5B as its immediate and refuses it.
  o = runBoth(E::FkAmsterdam, "e65b600100", 100, countingStack(20));
  EXPECT_EQ(o.result, kInvalid);
  // A PUSH1 immediate 0x5B is not a destination: the contrast.
  o = runBoth(E::FkAmsterdam, "600456605b00", 100);
  EXPECT_EQ(o.result, kBadJump);
}

TEST(AmsterdamLoop, TracingPairsOfNewOpcodes) {
  const struct {
    E fork;
    const char* code;
    uint64_t gas;
    uint64_t stackWords;
    int started, ended;
  } cases[] = {
      {E::FkAmsterdam, "4b", 2, 0, 1, 1},       // charged, run, closed
      {E::FkAmsterdam, "4b", 1, 0, 1, 0},       // out of gas: the pair stays open
      {E::FkBogota, "e65b", 10, 20, 1, 0},      // forbidden immediate: open
      {E::FkBogota, "e680e680", 10, 17, 2, 2},  // two steps, pc moved past each immediate
      {E::FkOsaka, "e680", 10, 17, 1, 0},       // charged, then rejected
      {E::FkAmsterdam, "e9", 10, 0, 1, 0},      // undefined: started, never ended
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(evmForkName(c.fork)) + " " + c.code);
    CountingTracer tracer;
    auto frame = makeFrame(c.fork, &tracer, c.code, c.gas, countingStack(c.stackWords));
    (void)runVmFor(c.fork, *frame);
    EXPECT_EQ(tracer.started, c.started);
    EXPECT_EQ(tracer.ended, c.ended);
  }
}
