// The instruction tables and loop instances of Berlin to Osaka: which rows
// change from one fork to the next, what the loop charges before a handler
// or an undefined opcode, the PUSH0 body, and the new opcodes run through
// their handlers (TLOAD, TSTORE, MCOPY, CLZ). Plain and tracing instances
// must agree in every case.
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

constexpr E newForks[] = {E::FkBerlin, E::FkLondon, E::FkParis, E::FkShanghai, E::FkCancun, E::FkPrague, E::FkOsaka};

constexpr uint16_t kOk = 0x0001, kOog = 0x0100, kFull = 0x0300, kShort = 0x0400, kInvalid = 0x0B00, kStatic = 0x0C00;

const OpEntry& row(E fork, uint8_t op) { return instructionTables[static_cast<size_t>(fork)][op]; }

}  // namespace

TEST(ForkInstructionTables, RowsFromBerlinToOsaka) {
  // One column per fork of newForks; None marks an undefined row.
  const struct {
    uint8_t op;
    H handlers[7];
    uint16_t costs[7];
  } rows[] = {
      {0x31,
       {H::BalanceEIP2929Op, H::BalanceEIP2929Op, H::BalanceEIP2929Op, H::BalanceEIP2929Op, H::BalanceEIP2929Op,
        H::BalanceEIP2929Op, H::BalanceEIP2929Op},
       {0, 0, 0, 0, 0, 0, 0}},
      {0x54,
       {H::SloadOp, H::SloadOp, H::SloadOp, H::SloadOp, H::SloadOp, H::SloadOp, H::SloadOp},
       {0, 0, 0, 0, 0, 0, 0}},
      {0xFF,
       {H::SelfDestructEIP2929Op, H::SelfDestructEIP2929Op, H::SelfDestructEIP2929Op, H::SelfDestructEIP2929Op,
        H::SelfDestructEIP2929Op, H::SelfDestructEIP2929Op, H::SelfDestructEIP2929Op},
       {0, 0, 0, 0, 0, 0, 0}},
      {0x48,
       {H::None, H::BaseFeeOp, H::BaseFeeOp, H::BaseFeeOp, H::BaseFeeOp, H::BaseFeeOp, H::BaseFeeOp},
       {2, 2, 2, 2, 2, 2, 2}},
      {0x49, {H::None, H::None, H::None, H::None, H::BlobHashOp, H::BlobHashOp, H::BlobHashOp}, {3, 3, 3, 3, 3, 3, 3}},
      {0x5C,
       {H::None, H::None, H::None, H::None, H::TloadOp, H::TloadOp, H::TloadOp},
       {100, 100, 100, 100, 100, 100, 100}},
      {0x5E, {H::None, H::None, H::None, H::None, H::MCopyOp, H::MCopyOp, H::MCopyOp}, {0, 0, 0, 0, 0, 0, 0}},
      {0x1E, {H::None, H::None, H::None, H::None, H::None, H::None, H::ClzOp}, {5, 5, 5, 5, 5, 5, 5}},
      {0x4B, {H::None, H::None, H::None, H::None, H::None, H::None, H::None}, {2, 2, 2, 2, 2, 2, 2}},
  };
  for (const auto& r : rows) {
    for (size_t i = 0; i < 7; ++i) {
      SCOPED_TRACE(std::string(evmForkName(newForks[i])) + " row " + std::to_string(r.op));
      EXPECT_EQ(row(newForks[i], r.op).handler, r.handlers[i]);
      EXPECT_EQ(row(newForks[i], r.op).fixedCost, r.costs[i]);
    }
  }
  // PUSH0 is a body of the loop from Shanghai on.
  EXPECT_EQ(row(E::FkParis, 0x5F).handling, OpHandling::Invalid);
  EXPECT_EQ(row(E::FkShanghai, 0x5F).handling, OpHandling::Inline);
  // Prague has Cancun's table row for row; Paris has London's.
  auto sameRows = [](E a, E b) {
    for (int op = 0; op < 256; ++op) {
      const OpEntry& x = row(a, static_cast<uint8_t>(op));
      const OpEntry& y = row(b, static_cast<uint8_t>(op));
      if (x.handling != y.handling || x.fixedCost != y.fixedCost || x.minStack != y.minStack || x.pushes != y.pushes ||
          x.refusedInStatic != y.refusedInStatic || x.handler != y.handler)
        return false;
    }
    return true;
  };
  EXPECT_TRUE(sameRows(E::FkPrague, E::FkCancun));
  EXPECT_TRUE(sameRows(E::FkParis, E::FkLondon));
  EXPECT_FALSE(sameRows(E::FkOsaka, E::FkPrague));
  // Osaka's charged undefined rows are exactly SLOTNUM, DUPN, SWAPN, EXCHANGE.
  std::vector<int> charged;
  for (int op = 0; op < 256; ++op) {
    const OpEntry& e = row(E::FkOsaka, static_cast<uint8_t>(op));
    if (e.handling == OpHandling::Invalid && e.fixedCost != 0) charged.push_back(op);
  }
  EXPECT_EQ(charged, (std::vector<int>{0x4B, 0xE6, 0xE7, 0xE8}));
}

TEST(ForkInterpreterLoop, ChargesBeforeUndefinedAndStateAccessRows) {
  const struct {
    E fork;
    const char* code;
    uint64_t gas;
    size_t stackItems;
    uint16_t result;
    uint64_t gasLeft;
  } cases[] = {
      // Undefined in the fork but charged: out of gas below the charge, else charged then invalid.
      {E::FkBerlin, "48", 1, 0, kOog, 1},
      {E::FkBerlin, "48", 5, 0, kInvalid, 3},
      {E::FkParis, "5f", 1, 0, kOog, 1},
      {E::FkParis, "5f", 2, 0, kInvalid, 0},
      {E::FkLondon, "49", 3, 0, kInvalid, 0},
      {E::FkShanghai, "5c", 99, 0, kOog, 99},
      {E::FkPrague, "1e", 4, 1, kOog, 4},
      {E::FkPrague, "1e", 5, 1, kInvalid, 0},
      {E::FkOsaka, "4b", 1, 0, kOog, 1},
      {E::FkOsaka, "e6", 2, 0, kOog, 2},
      {E::FkOsaka, "e8", 3, 0, kInvalid, 0},
      // Undefined without a charge, even with no gas.
      {E::FkShanghai, "5e", 0, 3, kInvalid, 0},
      {E::FkOsaka, "0c", 0, 0, kInvalid, 0},
      {E::FkOsaka, "1f", 0, 0, kInvalid, 0},
      // The state-access rows take no loop charge: BALANCE on an empty stack
      // with no gas meets the handler's stack check, ADD the loop's charge.
      {E::FkBerlin, "31", 0, 0, kShort, 0},
      {E::FkCancun, "54", 0, 0, kShort, 0},
      {E::FkBerlin, "01", 0, 0, kOog, 0},
      {E::FkBerlin, "40", 19, 1, kOog, 19},
      {E::FkBerlin, "47", 4, 0, kOog, 4},
      // PUSH0: a 2-gas push of zero from Shanghai on, StackFull on a full stack.
      {E::FkShanghai, "5f", 1, 0, kOog, 1},
      {E::FkCancun, "5f5f", 4, 0, kOk, 0},
      {E::FkOsaka, "5f", 2, 1024, kFull, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(evmForkName(k.fork)) + " " + k.code + " gas " + std::to_string(k.gas));
    const Outcome o = runBoth(k.fork, k.code, k.gas, std::vector<UInt256>(k.stackItems, UInt256{9}));
    EXPECT_EQ(o.result, k.result);
    EXPECT_EQ(o.gasLeft, k.gasLeft);
    if (k.result == kOk) {
      EXPECT_EQ(o.stack, (std::vector<UInt256>{UInt256{}, UInt256{}}));
    } else {
      EXPECT_EQ(o.stack.size(), k.stackItems);
    }
  }
}

// The loop checks every handler's stack from its row, after the fixed
// charge: one item short is StackInsufficient, a push on a full stack
// StackFull, and the handler never runs (these frames have no ledger). The
// state writes that a static frame refuses before their operands are read
// fail so on an empty stack; SSTORE and a CALL with value read theirs first.
TEST(ForkInterpreterLoop, HandlerStackBoundsAndStaticRefusalInTheLoop) {
  const struct {
    E fork;
    const char* code;
    size_t stackItems;
    bool isStatic;
    uint16_t result;
    uint64_t charged;
  } cases[] = {
      {E::FkCancun, "20", 1, false, kShort, 0},
      {E::FkBerlin, "31", 0, false, kShort, 0},
      {E::FkCancun, "37", 2, false, kShort, 0},
      {E::FkCancun, "3c", 3, false, kShort, 0},
      {E::FkCancun, "3e", 2, false, kShort, 0},
      {E::FkCancun, "40", 0, false, kShort, 20},
      {E::FkCancun, "49", 0, false, kShort, 3},
      {E::FkBerlin, "54", 0, false, kShort, 0},
      {E::FkCancun, "55", 1, false, kShort, 0},
      {E::FkCancun, "5d", 1, false, kShort, 100},
      {E::FkCancun, "5e", 2, false, kShort, 0},
      {E::FkCancun, "a0", 1, false, kShort, 0},
      {E::FkCancun, "a4", 5, false, kShort, 0},
      {E::FkCancun, "f0", 2, false, kShort, 0},
      {E::FkCancun, "f1", 6, false, kShort, 0},
      {E::FkCancun, "f2", 6, false, kShort, 0},
      {E::FkCancun, "f3", 1, false, kShort, 0},
      {E::FkCancun, "f4", 5, false, kShort, 0},
      {E::FkCancun, "f5", 3, false, kShort, 0},
      {E::FkCancun, "fa", 5, false, kShort, 0},
      {E::FkCancun, "fd", 1, false, kShort, 0},
      {E::FkCancun, "ff", 0, false, kShort, 0},
      {E::FkBerlin, "32", 1024, false, kFull, 2},
      {E::FkBerlin, "3a", 1024, false, kFull, 2},
      {E::FkBerlin, "41", 1024, false, kFull, 2},
      {E::FkBerlin, "46", 1024, false, kFull, 2},
      {E::FkBerlin, "47", 1024, false, kFull, 5},
      {E::FkLondon, "48", 1024, false, kFull, 2},
      {E::FkCancun, "4a", 1024, false, kFull, 2},
      // Refused in a static frame before the stack is looked at.
      {E::FkCancun, "5d", 0, true, kStatic, 100},
      {E::FkCancun, "a0", 0, true, kStatic, 0},
      {E::FkCancun, "a4", 0, true, kStatic, 0},
      {E::FkCancun, "ff", 0, true, kStatic, 0},
      {E::FkAmsterdam, "f0", 0, true, kStatic, 0},
      {E::FkAmsterdam, "f5", 0, true, kStatic, 0},
      // The operands first: SSTORE, a create before Amsterdam, and CALL,
      // whose nonzero value (the third item) is refused only with all seven.
      {E::FkCancun, "55", 1, true, kShort, 0},
      {E::FkOsaka, "f0", 0, true, kShort, 0},
      {E::FkCancun, "f1", 3, true, kShort, 0},
      {E::FkCancun, "f1", 6, true, kShort, 0},
  };
  constexpr uint64_t gas = 1000;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(evmForkName(k.fork)) + " " + k.code + " on " + std::to_string(k.stackItems) +
                 (k.isStatic ? " static" : ""));
    const Outcome o = runBoth(k.fork, k.code, gas, std::vector<UInt256>(k.stackItems, UInt256{9}), k.isStatic);
    EXPECT_EQ(o.result, k.result);
    EXPECT_EQ(o.gasLeft, gas - k.charged);
    EXPECT_EQ(o.stack.size(), k.stackItems);
  }
}

TEST(ForkInterpreterLoop, TransientStorageMcopyAndClzThroughTheirHandlers) {
  for (E fork : {E::FkCancun, E::FkPrague, E::FkOsaka}) {
    SCOPED_TRACE(evmForkName(fork));
    // TSTORE 5 at slot 1, TLOAD slot 1; then TSTORE 0 at slot 1, TLOAD slot 1.
    Outcome o = runBoth(fork, "600560015d60015c600060015d60015c", 1000);
    EXPECT_EQ(o.result, kOk);
    EXPECT_EQ(o.stack, (std::vector<UInt256>{UInt256{5}, UInt256{0}}));
    EXPECT_EQ(o.gasLeft, 1000u - 6 * 3 - 4 * 100);
    // A slot never written reads 0; 99 gas is one short.
    o = runBoth(fork, "5c", 100, {UInt256{7}});
    EXPECT_EQ(o.result, kOk);
    EXPECT_EQ(o.stack, (std::vector<UInt256>{UInt256{0}}));
    o = runBoth(fork, "5c", 99, {UInt256{7}});
    EXPECT_EQ(o.result, kOog);
    EXPECT_EQ(o.gasLeft, 99u);
    // TSTORE in a static frame: StaticContext before the stack check, the 100 spent.
    o = runBoth(fork, "5d", 100, {}, true);
    EXPECT_EQ(o.result, kStatic);
    EXPECT_EQ(o.gasLeft, 0u);
    o = runBoth(fork, "5d", 150, {UInt256{1}, UInt256{2}}, true);
    EXPECT_EQ(o.result, kStatic);
    EXPECT_EQ(o.stack.size(), 2u);
    o = runBoth(fork, "5d", 100, {UInt256{1}});
    EXPECT_EQ(o.result, kShort);
    // MCOPY: length 0 at a huge destination costs 3 and grows nothing; two
    // words are short with nothing taken; an overlapping copy moves as
    // through a buffer.
    o = runBoth(fork, "5e", 10, {UInt256{0}, UInt256{0}, UInt256{1} << 255});
    EXPECT_EQ(o.result, kOk);
    EXPECT_EQ(o.gasLeft, 7u);
    EXPECT_TRUE(o.memory.empty());
    o = runBoth(fork, "5e", 10, {UInt256{0}, UInt256{0}});
    EXPECT_EQ(o.result, kShort);
    EXPECT_EQ(o.gasLeft, 10u);
    // MSTORE 0x0102..20 at 0, then MCOPY 32 bytes from 0 to 1.
    o = runBoth(fork,
                "7f0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20600052"
                "602060006001"
                "5e",
                1000);
    ASSERT_EQ(o.result, kOk);
    ASSERT_EQ(o.memory.size(), 64u);
    EXPECT_EQ(o.memory[0], 1);
    for (int i = 1; i <= 32; ++i) EXPECT_EQ(o.memory[i], i) << i;
    EXPECT_EQ(o.memory[33], 0);
    // Same source and destination, length 1, on empty memory: 32 zero bytes.
    o = runBoth(fork, "5e", 100, {UInt256{1}, UInt256{0}, UInt256{0}});
    EXPECT_EQ(o.result, kOk);
    EXPECT_EQ(o.memory, std::vector<uint8_t>(32, 0));
  }
  // MCOPY before Cancun: undefined and free.
  EXPECT_EQ(runBoth(E::FkShanghai, "5e", 0, {UInt256{1}, UInt256{0}, UInt256{0}}).result, kInvalid);
  // CLZ computes under Osaka only; empty stack is the handler's StackInsufficient after the charge.
  const UInt256 top = UInt256{1} << 255;
  const struct {
    UInt256 in;
    uint64_t want;
  } clzCases[] = {{UInt256{}, 256}, {UInt256{1}, 255}, {top, 0}, {~UInt256{}, 0}, {UInt256{0xFF}, 248}};
  for (const auto& k : clzCases) {
    const Outcome o = runBoth(E::FkOsaka, "1e", 5, {k.in});
    EXPECT_EQ(o.result, kOk);
    EXPECT_EQ(o.gasLeft, 0u);
    EXPECT_EQ(o.stack, (std::vector<UInt256>{UInt256{k.want}}));
  }
  Outcome o = runBoth(E::FkOsaka, "1e", 9, {});
  EXPECT_EQ(o.result, kShort);
  EXPECT_EQ(o.gasLeft, 4u);
  o = runBoth(E::FkPrague, "1e", 9, {UInt256{1}});
  EXPECT_EQ(o.result, kInvalid);
  EXPECT_EQ(o.gasLeft, 4u);
}

TEST(ForkInterpreterLoop, BlockAndTransactionReads) {
  const UInt256 firstHash = UInt256{1} << 248;
  const struct {
    E fork;
    const char* code;
    uint64_t gas;
    std::vector<UInt256> stack;
    uint16_t result;
    uint64_t gasLeft;
    std::vector<UInt256> after;  // checked on success
  } cases[] = {
      {E::FkLondon, "48", 2, {}, kOk, 0, {UInt256{UINT64_MAX}}},
      {E::FkBerlin, "48", 2, {}, kInvalid, 0, {}},
      {E::FkParis, "48", 2, std::vector<UInt256>(1024), kFull, 0, {}},
      {E::FkCancun, "49", 3, {UInt256{0}}, kOk, 0, {firstHash}},
      {E::FkCancun, "49", 3, {UInt256{1}}, kOk, 0, {UInt256{2}}},
      {E::FkCancun, "49", 3, {UInt256{2}}, kOk, 0, {UInt256{0}}},
      {E::FkPrague, "49", 3, {UInt256{1} << 64}, kOk, 0, {UInt256{0}}},
      {E::FkCancun, "49", 5, {}, kShort, 2, {}},
      {E::FkShanghai, "49", 3, {UInt256{0}}, kInvalid, 0, {}},
      {E::FkCancun, "4a", 2, {}, kOk, 0, {UInt256{7}}},
      {E::FkOsaka, "4a", 2, std::vector<UInt256>(1024), kFull, 0, {}},
      {E::FkShanghai, "4a", 1, {}, kOog, 1, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(evmForkName(k.fork)) + " " + k.code + " on " + std::to_string(k.stack.size()));
    const Outcome o = runBoth(k.fork, k.code, k.gas, k.stack);
    EXPECT_EQ(o.result, k.result);
    EXPECT_EQ(o.gasLeft, k.gasLeft);
    if (k.result == kOk) {
      EXPECT_EQ(o.stack, k.after);
    } else {
      EXPECT_EQ(o.stack.size(), k.stack.size());
    }
  }
}
