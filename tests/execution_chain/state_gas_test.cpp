// Two-dimensional gas (state gas budget spilling into execution gas) and the
// numeric helpers.
#include <gtest/gtest.h>

#include "execution_chain/evm/interpreter/gas_meter.hpp"
#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"

using namespace execution_chain;
namespace un = execution_chain::utils_numeric;

namespace {
// The 77 and 5 are arbitrary marks that let a test see whether a charge touched the counters it
// should leave alone. The spilled and used state gas keep their defaults, which the tests expect
// to be 0.
GasMeter meter(uint64_t stateLeft, uint64_t execLeft) {
  GasMeter m;
  m.stateGasLeft = stateLeft;
  m.executionGasLeft = execLeft;
  m.executionGasUsed = 77;
  m.refundCounter = 5;
  return m;
}
}  // namespace

// A charge of 3000 takes the 1000 in the budget, then 2000 of the 5000 execution gas. The used
// counter records the full 3000, whichever pool paid.
TEST(StateGas, ChargeSpillsIntoExecutionGas) {
  GasMeter m = meter(1000, 5000);
  ASSERT_TRUE(chargeStateGas(m, 3000, "new slot").isOk());
  EXPECT_EQ(m.stateGasLeft, 0u);
  EXPECT_EQ(m.executionGasLeft, 3000u);
  EXPECT_EQ(m.stateGasSpilled, 2000u);
  EXPECT_EQ(m.stateGasUsed, 3000);
  EXPECT_EQ(m.executionGasUsed, 77u);  // untouched
  EXPECT_EQ(m.refundCounter, 5);

  // Of the 3000 returned, 2000 settle the spill and bring execution gas back to 5000; the other
  // 1000 refill the budget.
  creditStateGasRefund(m, 3000);  // repays the spill first, the rest to the budget
  EXPECT_EQ(m.executionGasLeft, 5000u);
  EXPECT_EQ(m.stateGasSpilled, 0u);
  EXPECT_EQ(m.stateGasLeft, 1000u);
  EXPECT_EQ(m.stateGasUsed, 0);

  // The used counter must be signed, because a refund may exceed what this meter has charged.
  creditStateGasRefund(m, 3000);  // nothing spilled: all to the budget; used goes negative
  EXPECT_EQ(m.stateGasLeft, 4000u);
  EXPECT_EQ(m.executionGasLeft, 5000u);
  EXPECT_EQ(m.stateGasUsed, -3000);
}

// Budget and execution gas together cover 1000 + 5000 = 6000. A charge of 6001 must fail without
// taking anything, so the 6000 after it still succeeds.
TEST(StateGas, ChargeLimits) {
  GasMeter m = meter(1000, 5000);
  const GasMeter before = m;
  const auto r = chargeStateGas(m, 6001, "x");
  // The raw result is compared bit for bit, so this value for a refusal and the 0x0001 for a
  // success below are both pinned.
  EXPECT_EQ(r.raw, 0x0100);
  EXPECT_EQ(m.stateGasLeft, before.stateGasLeft);
  EXPECT_EQ(m.executionGasLeft, before.executionGasLeft);
  EXPECT_EQ(m.stateGasSpilled, 0u);
  EXPECT_EQ(m.stateGasUsed, 0);
  ASSERT_TRUE(chargeStateGas(m, 6000, "x").isOk());
  EXPECT_EQ(m.executionGasLeft, 0u);

  // A charge equal to the budget must not spill.
  GasMeter exact = meter(2500, 10);
  ASSERT_TRUE(chargeStateGas(exact, 2500, "x").isOk());
  EXPECT_EQ(exact.stateGasLeft, 0u);
  EXPECT_EQ(exact.stateGasSpilled, 0u);
  EXPECT_EQ(exact.executionGasLeft, 10u);

  // In 64 bits 1 + (2^64 - 1) wraps to 0, and a check on that sum would refuse a charge of 3. Here
  // 1 comes from the budget and 2 from execution gas.
  GasMeter huge = meter(1, UINT64_MAX);  // budget plus gas above 2^64: no wrap
  EXPECT_EQ(chargeStateGas(huge, 3, "x").raw, 0x0001);
  EXPECT_EQ(huge.executionGasLeft, UINT64_MAX - 2);
}

TEST(Numeric, Signs) {
  const UInt256 max = ~UInt256{};
  const UInt256 top = UInt256{1} << 255;
  // In two's complement 0 and 2^255 are their own negations; 1 and the all-ones word, which is -1,
  // swap.
  const std::pair<UInt256, UInt256> flips[] = {
      {UInt256{1}, max}, {max, UInt256{1}}, {UInt256{0}, UInt256{0}}, {top, top}};
  for (auto [in, out] : flips) {
    UInt256 x = in;
    un::flipSign(x);
    EXPECT_EQ(x, out);
  }
  struct Case {
    UInt256 in, abs;
    bool sign;
  };
  // max - 4 is 2^256 - 5, that is -5, so its magnitude is 5. The magnitude of -2^255 keeps the
  // same bits.
  const Case cases[] = {{max - UInt256{4}, UInt256{5}, true}, {UInt256{5}, UInt256{5}, false}, {top, top, true}};
  for (const Case& c : cases) {
    UInt256 x = c.in;
    // Starting from the opposite value proves that extractSign writes the flag in both cases.
    bool sign = !c.sign;
    un::extractSign(x, sign);
    EXPECT_EQ(sign, c.sign);
    EXPECT_EQ(x, c.abs);
  }
}

TEST(Numeric, WordsAndBits) {
  // INT64_MAX - 31 is the largest multiple of 32 in the type; rounding it up by first adding 31
  // just reaches INT64_MAX without overflow.
  const std::tuple<int64_t, int64_t, int64_t> words[] = {
      {0, 0, 0}, {1, 32, 1}, {32, 32, 1}, {33, 64, 2}, {INT64_MAX - 31, INT64_MAX - 31, (INT64_MAX - 31) / 32}};
  for (auto [v, c, w] : words) {
    EXPECT_EQ(un::ceil32(v), c);
    EXPECT_EQ(un::wordCount(v), w);
  }
  const std::pair<UInt256, int> logs[] = {{UInt256{1}, 0},        {UInt256{255}, 7},        {UInt256{256}, 8},
                                          {UInt256{1} << 64, 64}, {UInt256{1} << 255, 255}, {~UInt256{}, 255}};
  for (auto [v, l] : logs) EXPECT_EQ(un::log2(v), l);
}

TEST(Numeric, OperandClamps) {
  // Each clamp is tried at its limit, one above it and far beyond. 2^64 has all-zero low 64 bits,
  // so a clamp reading just those would wrongly give 0.
  const std::tuple<UInt256, int64_t, int64_t> cases[] = {{UInt256{0}, 0, 0},
                                                         {UInt256{536870911}, 536870911, 536870911},
                                                         {UInt256{536870912}, 536870911, 536870912},
                                                         {UInt256{2147483648}, 536870911, 2147483647},
                                                         {UInt256{1} << 64, 536870911, 2147483647},
                                                         {~UInt256{}, 536870911, 2147483647}};
  for (auto [x, mem, safe] : cases) {
    EXPECT_EQ(un::cleanMemRef(x), mem);
    EXPECT_EQ(un::safeInt(x), safe);
  }
}

TEST(Numeric, PaddedRanges) {
  std::vector<uint8_t> x(40);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<uint8_t>(i + 1);
  UInt256 expect{};
  // Gathers the last 8 bytes, 33 to 40. The range 32 to 63 lacks 24 bytes, which read as zeros on
  // the right, hence the shift by 24 * 8 = 192.
  for (int i = 32; i < 40; ++i) expect = (expect << 8) | UInt256{static_cast<uint64_t>(i + 1)};
  EXPECT_EQ(un::rangeToPaddedU256(x, 32, 63), expect << 192);
  EXPECT_EQ(un::rangeToPaddedU256(x, 64, 95), UInt256{0});
  const std::vector<uint8_t> one{0x01};
  EXPECT_EQ(un::rangeToPaddedU256(one, 0, 31), UInt256{1} << 248);
  EXPECT_EQ(un::rangeToPaddedU256(one, 0, 200), UInt256{1} << 248);  // at most 32 bytes

  const std::vector<uint8_t> abcd{0xAA, 0xBB, 0xCC, 0xDD};
  // The last argument is the result's width in bytes: starting at 1 fills all three, while
  // starting at 2 finds two bytes and pads one zero on the right.
  EXPECT_EQ(un::rangeToPadded(abcd, 1, 10, 3), UInt256{0xBBCCDD});
  EXPECT_EQ(un::rangeToPadded(abcd, 2, 10, 3), UInt256{0xCCDD00});
  EXPECT_EQ(un::rangeToPadded(abcd, -5, 10, 5), UInt256{0xAABBCCDD00});  // first clamped at 0
  EXPECT_EQ(un::rangeToPadded(abcd, 4, 10, 32), UInt256{0});
  EXPECT_EQ(un::rangeToPadded(abcd, 0, 3, 0), UInt256{0});

  const std::vector<uint8_t> x4{1, 2, 3, 4};
  // This overload takes a start and a length. A start past the end yields zeros alone, and a
  // negative one counts as 0.
  EXPECT_EQ(un::rangeToPadded(x4, 2, 5), (std::vector<uint8_t>{3, 4, 0, 0, 0}));
  EXPECT_EQ(un::rangeToPadded(x4, 9, 3), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(un::rangeToPadded(x4, 0, 0), std::vector<uint8_t>{});
  EXPECT_EQ(un::rangeToPadded(x4, -2, 4), (std::vector<uint8_t>{1, 2, 0, 0}));
}
