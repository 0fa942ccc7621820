// The out-of-line arithmetic handlers on the edge cases that tell a correct
// two's-complement implementation from a near miss: signed division and
// shifts at the extremes, SIGNEXTEND, BYTE, CLZ and EXP with its gas.
#include <gtest/gtest.h>

#include "execution_chain/evm/interpreter/op_handlers/oph_arithmetic.hpp"
#include "execution_chain/evm/state.hpp"
#include "uint256/io.hpp"

using namespace execution_chain;

namespace {

UInt256 h(std::string_view hex) { return uint256::parse<256>(hex, 16); }
const UInt256 minusOne = ~UInt256{};
const UInt256 min256 = UInt256{1} << 255;  // -2^255
UInt256 neg(uint64_t v) { return UInt256{} - UInt256{v}; }

ComputationRef frame(EVMFork fork = EVMFork::FkCancun) {
  auto vm = std::make_shared<BaseVMState>();
  vm->fork = fork;
  vm->gasCosts = forkToSchedule(fork);
  auto msg = std::make_shared<Message>();
  msg->gas = 1'000'000;
  return newComputation({.vmState = vm, .msg = msg, .code = std::make_shared<CodeBytes>()});
}

using Handler = EvmResultVoid (*)(Computation&);

}  // namespace

TEST(ArithmeticHandlers, BinaryTable) {
  struct Case {
    const char* what;
    Handler op;
    UInt256 a, b, want;  // a is the top of the stack
  };
  using namespace oph_arithmetic;
  const Case cases[] = {
      {"DIV by 0", divideOp, UInt256{7}, UInt256{}, UInt256{}},
      {"DIV", divideOp, UInt256{7}, UInt256{2}, UInt256{3}},
      {"SDIV by 0", sdivOp, neg(7), UInt256{}, UInt256{}},
      {"SDIV -2^255 / -1", sdivOp, min256, minusOne, min256},
      {"SDIV -7 / 2", sdivOp, neg(7), UInt256{2}, neg(3)},
      {"SDIV 7 / -2", sdivOp, UInt256{7}, neg(2), neg(3)},
      {"MUL wraps", mulOp, min256, UInt256{2}, UInt256{}},
      {"SIGNEXTEND(0, 0xFF)", signExtendOp, UInt256{0}, UInt256{0xFF}, minusOne},
      {"SIGNEXTEND(0, 0x7F)", signExtendOp, UInt256{0}, UInt256{0x7F}, UInt256{0x7F}},
      {"SIGNEXTEND(1, 0x80FF) keeps high bits cleared", signExtendOp, UInt256{1}, h("1280ff"), neg(0x7F01)},
      {"SIGNEXTEND(0, 0x1234) clears above", signExtendOp, UInt256{0}, h("1234"), UInt256{0x34}},
      {"SIGNEXTEND(31, x)", signExtendOp, UInt256{31}, min256 + UInt256{5}, min256 + UInt256{5}},
      {"SIGNEXTEND(30, x)", signExtendOp, UInt256{30}, min256 >> 8, ~((UInt256{1} << 247) - UInt256{1})},
      {"SIGNEXTEND(2^64, x)", signExtendOp, UInt256{1} << 64, UInt256{0xFF}, UInt256{0xFF}},
      {"BYTE(0, x)", byteOp, UInt256{0}, min256 | UInt256{1}, UInt256{0x80}},
      {"BYTE(31, x)", byteOp, UInt256{31}, UInt256{0xAB}, UInt256{0xAB}},
      {"BYTE(32, x)", byteOp, UInt256{32}, minusOne, UInt256{}},
      {"BYTE(2^64, x)", byteOp, UInt256{1} << 64, minusOne, UInt256{}},
      {"SHL(255, 1)", shlOp, UInt256{255}, UInt256{1}, min256},
      {"SHL(256, 1)", shlOp, UInt256{256}, UInt256{1}, UInt256{}},
      {"SHL(0, x)", shlOp, UInt256{0}, UInt256{9}, UInt256{9}},
      {"SHR(2^200, x)", shrOp, UInt256{1} << 200, minusOne, UInt256{}},
      {"SHR(4, 2^255)", shrOp, UInt256{4}, min256, UInt256{1} << 251},
      {"SAR(256, -1)", sarOp, UInt256{256}, minusOne, minusOne},
      {"SAR(2^200, 1)", sarOp, UInt256{1} << 200, UInt256{1}, UInt256{}},
      {"SAR(1, -2)", sarOp, UInt256{1}, neg(2), minusOne},
      {"SAR(4, 2^255)", sarOp, UInt256{4}, min256, h("f8") << 248},
      {"SAR(1, -3) rounds down", sarOp, UInt256{1}, neg(3), neg(2)},
      {"SLT(-1, 0)", sltOp, minusOne, UInt256{}, UInt256{1}},
      {"SLT(0, -1)", sltOp, UInt256{}, minusOne, UInt256{}},
      {"SLT(-2^255, 2^255-1)", sltOp, min256, min256 - UInt256{1}, UInt256{1}},
      {"SGT(-1, 0)", sgtOp, minusOne, UInt256{}, UInt256{}},
      {"LT(1, 2)", ltOp, UInt256{1}, UInt256{2}, UInt256{1}},
      {"LT(-1, 2) unsigned", ltOp, minusOne, UInt256{2}, UInt256{}},
      {"EQ", eqOp, minusOne, minusOne, UInt256{1}},
  };
  for (const auto& tc : cases) {
    auto c = frame();
    ASSERT_TRUE(c->stack->push(UInt256{0xDEAD}).isOk());  // below the operands
    ASSERT_TRUE(c->stack->push(tc.b).isOk());
    ASSERT_TRUE(c->stack->push(tc.a).isOk());
    ASSERT_TRUE(tc.op(*c).isOk()) << tc.what;
    ASSERT_EQ(c->stack->len(), 2) << tc.what;
    EXPECT_EQ(uint256::toHex(c->stack->peek(0)), uint256::toHex(tc.want)) << tc.what;
    EXPECT_EQ(c->stack->peek(1), UInt256{0xDEAD}) << tc.what;
  }
}

TEST(ArithmeticHandlers, UnaryAndUnderflow) {
  using namespace oph_arithmetic;
  const std::pair<UInt256, uint64_t> clz[] = {{UInt256{}, 256}, {UInt256{1}, 255}, {min256, 0}, {UInt256{1} << 64, 191}};
  for (const auto& [in, want] : clz) {
    auto c = frame();
    ASSERT_TRUE(c->stack->push(in).isOk());
    ASSERT_TRUE(clzOp(*c).isOk());
    EXPECT_EQ(c->stack->peek(0), UInt256{want});
  }
  auto c = frame();
  EXPECT_EQ(isZeroOp(*c).error(), EvmErrorCode::StackInsufficient);
  ASSERT_TRUE(c->stack->push(UInt256{1}).isOk());
  EXPECT_EQ(mulOp(*c).error(), EvmErrorCode::StackInsufficient);
  EXPECT_EQ(c->stack->len(), 1);
}

TEST(ArithmeticHandlers, ExpValuesAndGas) {
  struct Case {
    UInt256 base, exponent, want;
  };
  const Case cases[] = {
      {UInt256{0}, UInt256{0}, UInt256{1}},   {UInt256{0}, UInt256{5}, UInt256{}},
      {UInt256{2}, UInt256{255}, min256},     {UInt256{2}, UInt256{256}, UInt256{}},
      {UInt256{3}, UInt256{0}, UInt256{1}},   {UInt256{3}, UInt256{5}, UInt256{243}},
      {minusOne, UInt256{3}, minusOne},       {neg(3), UInt256{2}, UInt256{9}},
  };
  for (const auto& tc : cases) {
    auto c = frame();
    ASSERT_TRUE(c->stack->push(tc.exponent).isOk());
    ASSERT_TRUE(c->stack->push(tc.base).isOk());
    ASSERT_TRUE(oph_arithmetic::expOp(*c).isOk());
    EXPECT_EQ(c->stack->peek(0), tc.want);
  }
  // exponent 256 has two bytes: 10 + 2 x 50 from Spurious Dragon, 10 + 2 x 10 before
  for (auto [fork, gas] : {std::pair{EVMFork::FkCancun, 110u}, std::pair{EVMFork::FkHomestead, 30u}}) {
    auto c = frame(fork);
    ASSERT_TRUE(c->stack->push(UInt256{256}).isOk());
    ASSERT_TRUE(c->stack->push(UInt256{2}).isOk());
    ASSERT_TRUE(oph_arithmetic::expOp(*c).isOk());
    EXPECT_EQ(c->gasMeter.executionGasUsed, gas);
  }
  // too little gas: OutOfGas with the stack untouched
  auto c = frame();
  c->gasMeter.executionGasLeft = 100;
  ASSERT_TRUE(c->stack->push(UInt256{256}).isOk());
  ASSERT_TRUE(c->stack->push(UInt256{2}).isOk());
  EXPECT_EQ(oph_arithmetic::expOp(*c).error(), EvmErrorCode::OutOfGas);
  EXPECT_EQ(c->stack->len(), 2);
  EXPECT_EQ(c->gasMeter.executionGasLeft, 100u);
}
