// The out-of-line arithmetic handlers on the edge cases that tell a correct
// two's-complement implementation from a near miss: signed division and
// shifts at the extremes, SIGNEXTEND, BYTE, CLZ and EXP with its gas.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_arithmetic.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_envinfo.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_memory.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_sysops.hpp"
#include "execution_chain/evm/state.hpp"
#include "uint256/io.hpp"

using namespace execution_chain;
using namespace std::string_literals;

namespace {

// Runs EVM opcode handlers directly on a hand-built Computation, without an interpreter loop
// around them. A case pushes its operands in reverse, so that the first operand ends on top, calls
// the handler, and then reads the stack, gas meter, memory, logs or ledger. frame() serves
// handlers that need just a stack, gas and code; StorageFrame adds a ledger over a new database
// for storage, account and block hash handlers. Failures come back as the handler's result, except
// that REVERT succeeds as a call and leaves its outcome in the frame's error field.
UInt256 h(std::string_view hex) { return uint256::parse<256>(hex, 16); }
// All 256 bits set: -1 when read as signed, and the largest value when read as unsigned. That is
// why SLT(-1, 0) gives 1 while LT(-1, 2) gives 0.
const UInt256 minusOne = ~UInt256{};
const UInt256 min256 = UInt256{1} << 255;  // -2^255
// Subtracting from zero wraps modulo 2^256, so neg(7) is the word 2^256 - 7, the two's-complement
// form of -7.
UInt256 neg(uint64_t v) { return UInt256{} - UInt256{v}; }

// A minimal frame with 1,000,000 gas and empty code. The fork and the gas schedule are separate
// fields and must be set from the same fork. No ledger is set up here, so handlers that touch
// storage or accounts need StorageFrame instead.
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

// One handler call per row, checking the result and also that exactly two operands are replaced by
// one word.
TEST(ArithmeticHandlers, BinaryTable) {
  struct Case {
    const char* what;
    Handler op;
    // For the shifts a is the shift count, for BYTE and SIGNEXTEND the byte index, and for the
    // divisions the dividend.
    UInt256 a, b, want;  // a is the top of the stack
  };
  using namespace oph_arithmetic;
  // SDIV truncates toward zero (-7 / 2 = -3) while SAR rounds down (-3 >> 1 = -2), so one cannot
  // stand in for the other. -2^255 / -1 would be 2^255, which has no signed form and wraps back to
  // -2^255. SIGNEXTEND(30, x) takes its sign from bit 30 * 8 + 7 = 247 and fills bits 247 to 255.
  // Counts and indexes of 2^64 or 2^200 catch a handler that looks at the low 64 bits alone and
  // sees 0.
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
    // A marker word: if the handler popped too much or wrote one place too deep, the length check
    // or the look at depth 1 further down would fail.
    ASSERT_TRUE(c->stack->push(UInt256{0xDEAD}).isOk());  // below the operands
    ASSERT_TRUE(c->stack->push(tc.b).isOk());
    // The first operand goes in last, since handlers take it from the top.
    ASSERT_TRUE(c->stack->push(tc.a).isOk());
    ASSERT_TRUE(tc.op(*c).isOk()) << tc.what;
    // Three words went in, two operands came off and one result went on. The assertion stops here
    // on a wrong length, before the peeks below rely on it.
    ASSERT_EQ(c->stack->len(), 2) << tc.what;
    // Compared as hex text, so that a mismatch prints both words in readable form.
    EXPECT_EQ(uint256::toHex(c->stack->peek(0)), uint256::toHex(tc.want)) << tc.what;
    EXPECT_EQ(c->stack->peek(1), UInt256{0xDEAD}) << tc.what;
  }
}

TEST(ArithmeticHandlers, Unary) {
  using namespace oph_arithmetic;
  // Zero has no set bit and counts as the full width, 256. For 2^64 the highest set bit is number
  // 64, which leaves 255 - 64 = 191 zeros above it.
  const std::pair<UInt256, uint64_t> clz[] = {
      {UInt256{}, 256}, {UInt256{1}, 255}, {min256, 0}, {UInt256{1} << 64, 191}};
  for (const auto& [in, want] : clz) {
    auto c = frame();
    ASSERT_TRUE(c->stack->push(in).isOk());
    ASSERT_TRUE(clzOp(*c).isOk());
    EXPECT_EQ(c->stack->peek(0), UInt256{want});
  }
}

// EXP in three parts: results modulo 2^256, the fork-dependent price per exponent byte, and a
// failed charge.
TEST(ArithmeticHandlers, ExpValuesAndGas) {
  struct Case {
    UInt256 base, exponent, want;
  };
  // 2^255 still fits and equals the sign bit alone, while 2^256 wraps to 0. 0^0 counts as 1.
  // Negative bases need no special care, as multiplication modulo 2^256 gives (-1)^3 = -1 and
  // (-3)^2 = 9 by itself.
  const Case cases[] = {
      {UInt256{0}, UInt256{0}, UInt256{1}}, {UInt256{0}, UInt256{5}, UInt256{}},
      {UInt256{2}, UInt256{255}, min256},   {UInt256{2}, UInt256{256}, UInt256{}},
      {UInt256{3}, UInt256{0}, UInt256{1}}, {UInt256{3}, UInt256{5}, UInt256{243}},
      {minusOne, UInt256{3}, minusOne},     {neg(3), UInt256{2}, UInt256{9}},
  };
  for (const auto& tc : cases) {
    auto c = frame();
    // The exponent lies below the base, so it is pushed first.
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
    // The handler is called directly on a new frame, so the total used is the price of this one
    // EXP, including the base cost of 10.
    EXPECT_EQ(c->gasMeter.executionGasUsed, gas);
  }
  // too little gas: OutOfGas with the stack untouched
  auto c = frame();
  // The Cancun price of this exponent is 110, so 100 falls ten short. Writing the field overrides
  // the 1,000,000 that the message supplied.
  c->gasMeter.executionGasLeft = 100;
  ASSERT_TRUE(c->stack->push(UInt256{256}).isOk());
  ASSERT_TRUE(c->stack->push(UInt256{2}).isOk());
  EXPECT_EQ(oph_arithmetic::expOp(*c).error(), EvmErrorCode::OutOfGas);
  EXPECT_EQ(c->stack->len(), 2);
  // A failed charge takes nothing off the meter itself: the 100 is still there rather than reduced
  // or set to zero.
  EXPECT_EQ(c->gasMeter.executionGasLeft, 100u);
}

// ---- storage, memory and jumps ------------------------------------------------

namespace {

// A frame with its own database and ledger, running as the contract whose address ends in 0x42.
// The db and vm members are initialised before the constructor body runs, which builds on both.
struct StorageFrame {
  CoreDbRef db = newCoreDbRef();
  BaseVMStateRef vm = std::make_shared<BaseVMState>();
  ComputationRef c;

  // The ledger, fork, schedule and message are filled in first, and newComputation comes last
  // because it receives them. The gas given here becomes the message's gas, which lets a test
  // place the frame right at a limit.
  StorageFrame(EVMFork fork, uint64_t gas, std::vector<uint8_t> code = {}) {
    vm->ledger = Ledger::init(txFrameBegin(baseTxFrame(db)), false, true, false);
    vm->fork = fork;
    vm->gasCosts = forkToSchedule(fork);
    auto msg = std::make_shared<Message>();
    msg->gas = gas;
    msg->currentTarget[19] = 0x42;
    c = newComputation({.vmState = vm, .msg = msg, .code = std::make_shared<CodeBytes>(std::move(code), false)});
  }
  // Original value `orig` committed before the transaction, current `cur`.
  void seed(uint64_t orig, uint64_t cur) {
    vm->ledger->setStorage(c->msg->currentTarget, UInt256{1}, UInt256{orig});
    auto sp = vm->ledger->beginSavePoint();  // originals are what the outer save points hold
    (void)sp;
    vm->ledger->setStorage(c->msg->currentTarget, UInt256{1}, UInt256{cur});
  }
  // Writes slot 1 of the frame's contract: the value goes in first and the slot key on top. The
  // pushes are checked with EXPECT because a gtest ASSERT can't be used in a function that returns
  // a value.
  EvmResultVoid sstore(uint64_t value) {
    EXPECT_TRUE(c->stack->push(UInt256{value}).isOk());
    EXPECT_TRUE(c->stack->push(UInt256{1}).isOk());
    return oph_memory::sstoreOp(*c);
  }
};

}  // namespace

// SSTORE pricing across forks, then the refund for restoring a slot, the minimum gas rule and the
// refusal in static frames.
TEST(StorageHandlers, SstoreMeteringPerFork) {
  using namespace oph_memory;
  struct Case {
    const char* what;
    EVMFork fork;
    uint64_t value;
    // From Berlin on, a first touch adds 2,100 for the cold slot: a set costs 20,000 + 2,100 =
    // 22,100 and a no-op 100 + 2,100 = 2,200. Before that the no-op price alone moves, from 200 in
    // Constantinople to 800 in Istanbul.
    uint64_t gas;
    // Signed, since net metering can also take an earlier refund back.
    int64_t refund;
  };
  // A fresh slot (original 0, current 0) set to 1, then written again.
  const Case cases[] = {
      {"Frontier set", EVMFork::FkFrontier, 1, 20000, 0},
      {"Frontier clear of zero", EVMFork::FkFrontier, 0, 5000, 0},
      {"Constantinople set", EVMFork::FkConstantinople, 1, 20000, 0},
      {"Constantinople no-op", EVMFork::FkConstantinople, 0, 200, 0},
      {"Petersburg no-op, priced as a reset", EVMFork::FkPetersburg, 0, 5000, 0},
      {"Istanbul set", EVMFork::FkIstanbul, 1, 20000, 0},
      {"Istanbul no-op", EVMFork::FkIstanbul, 0, 800, 0},
      {"Berlin cold set", EVMFork::FkBerlin, 1, 22100, 0},
      {"Berlin cold no-op", EVMFork::FkBerlin, 0, 2200, 0},
      {"London cold set", EVMFork::FkLondon, 1, 22100, 0},
  };
  for (const auto& tc : cases) {
    // A new frame per row keeps the slot untouched and cold. 100,000 gas covers the dearest row,
    // 22,100, with room to spare above the 2,300 minimum.
    StorageFrame f(tc.fork, 100000);
    ASSERT_TRUE(f.sstore(tc.value).isOk()) << tc.what;
    EXPECT_EQ(f.c->gasMeter.executionGasUsed, tc.gas) << tc.what;
    EXPECT_EQ(f.c->gasMeter.refundCounter, tc.refund) << tc.what;
    // The write must reach the ledger whatever it cost; for the rows that store 0 the slot simply
    // still reads as 0.
    EXPECT_EQ(f.vm->ledger->getStorage(f.c->msg->currentTarget, UInt256{1}), UInt256{tc.value}) << tc.what;
  }

  // Berlin: the second write of the slot is warm; setting it back to its
  // original 0 refunds 19,900 (London: the same, set cost 20,000 - warm read 100)
  for (EVMFork fork : {EVMFork::FkBerlin, EVMFork::FkLondon}) {
    StorageFrame f(fork, 100000);
    ASSERT_TRUE(f.sstore(1).isOk());
    // The first write costs 22,100, so the difference from this point isolates the second one.
    const uint64_t before = f.c->gasMeter.executionGasUsed;
    // Original 0, current 1, new 0: the slot was already changed in this transaction, so the write
    // costs just the warm read price, and the refund gives back the rest of the set cost.
    ASSERT_TRUE(f.sstore(0).isOk());
    EXPECT_EQ(f.c->gasMeter.executionGasUsed - before, 100u);
    EXPECT_EQ(f.c->gasMeter.refundCounter, 19900);
  }

  // the 2300 sentry: exactly 2300 left fails, 2301 goes on to metering
  for (auto [left, ok] : {std::pair{2300u, false}, std::pair{2301u, true}}) {
    // 2,300 gas would easily pay the 800 for this no-op, so a failure there can come from the
    // minimum gas rule and not from the price.
    StorageFrame f(EVMFork::FkIstanbul, left);
    const auto r = f.sstore(0);  // a no-op write costs 800
    EXPECT_EQ(r.isOk(), ok) << left;
    // The error is read on the failing branch alone, since a successful result holds none.
    if (!ok) {
      EXPECT_EQ(r.error(), EvmErrorCode::OutOfGas);
    }
  }

  // a static frame refuses with both words already popped
  StorageFrame f(EVMFork::FkCancun, 100000);
  // The flag goes onto the message after the frame was built, so the handler has to consult the
  // message when it is called.
  f.c->msg->flags.incl(MsgFlag::Static);
  EXPECT_EQ(f.sstore(1).error(), EvmErrorCode::StaticContext);
  EXPECT_EQ(f.c->stack->len(), 0);
}

// SLOAD pays the 2,100 for the cold slot and marks it as accessed. The SSTORE that follows then
// costs a plain 20,000, so the two together cost as much as one cold SSTORE, 22,100.
TEST(StorageHandlers, SloadWarmsTheSlotForSstore) {
  StorageFrame f(EVMFork::FkBerlin, 100000);
  ASSERT_TRUE(f.c->stack->push(UInt256{1}).isOk());
  ASSERT_TRUE(oph_memory::sloadOp(*f.c).isOk());
  EXPECT_EQ(f.c->gasMeter.executionGasUsed, 2100u);
  (void)f.c->stack->pop();
  // Needs the same frame as the load: the warm slot belongs to this ledger's transaction state,
  // and a new StorageFrame would start cold again.
  ASSERT_TRUE(f.sstore(1).isOk());
  EXPECT_EQ(f.c->gasMeter.executionGasUsed, 2100u + 20000u);
}

// The memory steps build on one another, each starting from the bytes and the length that the step
// before left behind. The jump checks at the end use just the code.
TEST(MemoryHandlers, GrowthCopyAndJumps) {
  using namespace oph_memory;
  // A PUSH1, its immediate and a JUMPDEST. The handlers are called directly, so this code is not
  // run; it is there for the jump checks.
  StorageFrame f(EVMFork::FkCancun, 1'000'000, {0x60, 0x5B, 0x5B});
  Computation& c = *f.c;
  // Takes 64 bits, so the larger words below are pushed by hand.
  auto push = [&](uint64_t v) { ASSERT_TRUE(c.stack->push(UInt256{v}).isOk()); };
  // Value first, offset on top. Offset 31 is the last byte of the first word, so memory grows to
  // 32 bytes and no further.
  push(0xAA);
  push(31);
  ASSERT_TRUE(mstore8Op(c).isOk());
  EXPECT_EQ(c.memory.length, 32);
  // Offset 32 is the first byte of the second word, so writing this single byte grows memory by a
  // whole word, to 64.
  push(0xBB);
  push(32);
  ASSERT_TRUE(mstore8Op(c).isOk());
  EXPECT_EQ(c.memory.length, 64);
  // MCOPY dst = src + 1 over 32 bytes moves like memmove
  push(32);
  // The operands from the top are destination 32, source 31 and length 32, so bytes 31 to 62 move
  // to 32 to 63.
  push(31);
  push(32);
  ASSERT_TRUE(mCopyOp(c).isOk());
  EXPECT_EQ(c.memory.data[32], 0xAA);
  // A forward copy, byte by byte, would overwrite byte 32 with 0xAA before reading it and leave
  // 0xAA here. The 0xBB shows that the source was read as it stood before the copy.
  EXPECT_EQ(c.memory.data[33], 0xBB);
  // The destination ends at byte 63, inside the two words already paid for.
  EXPECT_EQ(c.memory.length, 64);
  // MCOPY with length 0 at a huge destination changes nothing
  ASSERT_TRUE(c.stack->push(UInt256{}).isOk());
  push(0);
  ASSERT_TRUE(c.stack->push(UInt256{1} << 255).isOk());
  ASSERT_TRUE(mCopyOp(c).isOk());
  EXPECT_EQ(c.memory.length, 64);
  // a huge MLOAD offset runs out of gas without growing memory
  ASSERT_TRUE(c.stack->push(UInt256{1} << 200).isOk());
  EXPECT_EQ(mloadOp(c).error(), EvmErrorCode::OutOfGas);
  EXPECT_EQ(c.memory.length, 64);
  // the 0x5B at 1 is PUSH1's immediate; the one at 2 is real; 3 is past the end
  EXPECT_EQ(jumpImpl(c, UInt256{1}).error(), EvmErrorCode::InvalidJumpDest);
  // jumpImpl gets the target as an argument, so nothing is pushed. Telling target 1 from target 2
  // takes knowledge of where instructions start, since both hold the same byte.
  EXPECT_TRUE(jumpImpl(c, UInt256{2}).isOk());
  EXPECT_EQ(jumpImpl(c, UInt256{3}).error(), EvmErrorCode::InvalidJumpDest);
}

TEST(TransientHandlers, StoreLoad) {
  StorageFrame f(EVMFork::FkCancun, 100000);
  Computation& c = *f.c;
  // TSTORE takes the key from the top and the value below it, so 7 goes in before key 3. The load
  // then finds it within the same frame.
  ASSERT_TRUE(c.stack->push(UInt256{7}).isOk());
  ASSERT_TRUE(c.stack->push(UInt256{3}).isOk());
  ASSERT_TRUE(oph_memory::tstoreOp(c).isOk());
  ASSERT_TRUE(c.stack->push(UInt256{3}).isOk());
  ASSERT_TRUE(oph_memory::tloadOp(c).isOk());
  EXPECT_EQ(c.stack->peek(0), UInt256{7});
}

// ---- halting, hashing, logs and deep stack access ---------------------------------

TEST(HaltingHandlers, RevertReasons) {
  // A 32-byte big-endian ABI word, with the 64-bit value in bytes 24 to 31. For word(32) that is
  // 31 zero bytes followed by 0x20.
  auto word = [](uint64_t v) {
    std::vector<uint8_t> w(32, 0);
    for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<uint8_t>(v >> (8 * i));
    return w;
  };
  // Joins the pieces of a revert payload: selector, offset word, length word and text.
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The four-byte selectors that Solidity places ahead of Error(string) and Panic(uint256) data.
  const std::vector<uint8_t> errorSel = {0x08, 0xC3, 0x79, 0xA0}, panicSel = {0x4E, 0x48, 0x7B, 0x71};
  std::vector<uint8_t> text = {'n', 'o', 'p', 'e'};
  // ABI strings are padded to whole words, so 32 bytes of text follow the length. Claimed lengths
  // of 4 and 5 lie within them, and 33 runs past the end.
  text.resize(32, 0);
  struct Case {
    std::vector<uint8_t> output;
    std::string want;
  };
  // A claimed length of 5 takes in one padding byte, so the message ends in a zero byte: 18 + 2 +
  // 5 = 25 characters. The s literal is what keeps that byte in the expected string. An unknown
  // panic code keeps the colon with no reason after it, while a panic word of 31 bytes is too
  // short to read and gives the plain message.
  const Case cases[] = {
      {{}, "execution reverted"},
      {cat({errorSel, word(32), word(4), text}), "execution reverted: nope"},
      {cat({errorSel, word(32), word(5), text}), "execution reverted: nope\0"s.substr(0, 25)},
      {cat({errorSel, word(32), word(33), text}), "execution reverted"},  // length past the data
      {cat({panicSel, word(0x11)}), "execution reverted: arithmetic underflow or overflow"},
      {cat({panicSel, word(0x99)}), "execution reverted: "},
      {cat({panicSel, std::vector<uint8_t>(31, 0)}), "execution reverted"},
      {{0xDE, 0xAD, 0xBE, 0xEF, 0x00}, "execution reverted"},
  };
  for (const auto& tc : cases) EXPECT_EQ(oph_sysops::revertMessage(tc.output), tc.want);

  // REVERT ends the frame with the data and a revert that keeps the gas
  auto c = frame();
  ASSERT_TRUE(c->stack->push(UInt256{}).isOk());
  ASSERT_TRUE(c->stack->push(UInt256{1} << 255).isOk());  // len 0 at a huge offset
  // The call itself succeeds: a revert is an outcome of the frame, recorded in its error field,
  // and not a failure of the handler.
  ASSERT_TRUE(oph_sysops::revertOp(*c).isOk());
  ASSERT_NE(c->error, nullptr);
  EXPECT_EQ(c->error->status, StatusCode::Revert);
  EXPECT_FALSE(c->error->burnsGas);
  // With length 0 the offset is not used to grow memory, however large it is.
  EXPECT_EQ(c->memory.length, 0);
}

TEST(HashAndLogHandlers, EdgeCases) {
  // SHA3 of length 0 at 2^255: the empty hash, no memory; length 1 there: out of gas
  auto c = frame();
  ASSERT_TRUE(c->stack->push(UInt256{}).isOk());
  ASSERT_TRUE(c->stack->push(UInt256{1} << 255).isOk());
  ASSERT_TRUE(oph_hash::sha3Op(*c).isOk());
  // Keccak-256 of empty input, a fixed value that also serves as the code hash of an account
  // without code.
  EXPECT_EQ(uint256::toHex(c->stack->peek(0)), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(c->memory.length, 0);
  // Same offset, but now one byte has to be read, so memory would have to reach past 2^255 and the
  // expansion can't be paid.
  ASSERT_TRUE(c->stack->push(UInt256{1}).isOk());
  ASSERT_TRUE(c->stack->push(UInt256{1} << 255).isOk());
  EXPECT_EQ(oph_hash::sha3Op(*c).error(), EvmErrorCode::OutOfGas);

  // LOG2 records topics in stack order below offset and length
  auto l = frame();
  // From the top this reads offset 0, length 0, topic 0xAA, topic 0xBB, so the first topic is the
  // one pushed next to last.
  for (uint64_t v : {0xBBu, 0xAAu, 0u, 0u}) ASSERT_TRUE(l->stack->push(UInt256{v}).isOk());
  ASSERT_TRUE(oph_log::log2Op(*l).isOk());
  // Stops the test if no log was recorded, as the lines below index the first entry.
  ASSERT_EQ(l->logEntries.size(), 1u);
  // Topics are stored as 32 big-endian bytes, so a small value shows up in the last one.
  EXPECT_EQ(l->logEntries[0].topics[0].data[31], 0xAA);
  EXPECT_EQ(l->logEntries[0].topics[1].data[31], 0xBB);
  EXPECT_EQ(l->stack->len(), 0);
}

// Checks which stack positions an immediate byte selects in DUPN, SWAPN and EXCHANGE, and which
// immediates are refused.
TEST(DeepStackHandlers, ImmediateDecoding) {
  struct Case {
    Handler op;
    uint8_t imm;
    int64_t a, b;  // positions (from the top, 1-based) swapped, or b = 0: dup of a
  };
  using namespace oph_eip8024;
  // For DUPN and SWAPN the depth is (imm + 145) mod 256: 0x80 gives 273 - 256 = 17, and 0x5A gives
  // 235, which SWAPN exchanges with the top as position 236. EXCHANGE splits imm xor 0x8F into two
  // nibbles: 0x80 becomes 0x0F, which selects positions 2 and 17, and 0xFF becomes 0x70, where the
  // first nibble is the larger and the pair is 2 and 23.
  const Case cases[] = {
      {dupNOp, 0x80, 17, 0},      {dupNOp, 0x00, 145, 0},     {swapNOp, 0x80, 1, 18},    {swapNOp, 0x5A, 1, 236},
      {exchangeOp, 0x00, 10, 17}, {exchangeOp, 0x51, 15, 16}, {exchangeOp, 0x80, 2, 17}, {exchangeOp, 0xFF, 2, 23},
  };
  for (const auto& tc : cases) {
    auto c = frame();
    // The code holds the immediate alone, at pc 0, because the handler runs as if the opcode byte
    // in front of it had already been consumed.
    c->code.code = std::make_shared<CodeBytes>(std::vector<uint8_t>{tc.imm}, false);
    for (uint64_t v = 300; v >= 1; --v) ASSERT_TRUE(c->stack->push(UInt256{v}).isOk());  // position p holds p
    ASSERT_TRUE(tc.op(*c).isOk()) << int(tc.imm);
    // DUPN pushes a copy, so the word from position a is now on top.
    if (tc.b == 0) {
      EXPECT_EQ(c->stack->peek(0), UInt256{static_cast<uint64_t>(tc.a)}) << int(tc.imm);
    } else {
      // Positions count from 1 and peek from 0, hence the minus one. After the swap each of the
      // two places holds the other's number.
      EXPECT_EQ(c->stack->peek(tc.a - 1), UInt256{static_cast<uint64_t>(tc.b)}) << int(tc.imm);
      EXPECT_EQ(c->stack->peek(tc.b - 1), UInt256{static_cast<uint64_t>(tc.a)}) << int(tc.imm);
    }
  }
  // 0x5B and 0x52 lie one above 0x5A and 0x51, which the table above shows as accepted. 0x5B is
  // also the JUMPDEST byte, which must not become a valid immediate.
  for (auto [op, imm] : {std::pair{Handler(dupNOp), uint8_t{0x5B}}, std::pair{Handler(exchangeOp), uint8_t{0x52}}}) {
    auto c = frame();
    c->code.code = std::make_shared<CodeBytes>(std::vector<uint8_t>{imm}, false);
    EXPECT_EQ(op(*c).error(), EvmErrorCode::InvalidInstruction);
    // The immediate was read, and pc moved past it, before it was refused.
    EXPECT_EQ(c->code.pc, 1);
  }
  // a missing immediate reads as 0x00: DUPN of position 145 on 144 words fails
  auto c = frame();
  c->code.code = std::make_shared<CodeBytes>();
  // One word short of the 145 that the decoded position needs.
  for (int i = 0; i < 144; ++i) ASSERT_TRUE(c->stack->push(UInt256{}).isOk());
  EXPECT_EQ(dupNOp(*c).error(), EvmErrorCode::StackInsufficient);
}

// A cold beneficiary has to be affordable before it is recorded as accessed; the same frame then
// gets more gas and goes through.
TEST(SelfDestructHandlers, ColdBeneficiaryEarlyCheck) {
  // One gas less than the base cost of 5,000 plus the cold account access of 2,600.
  StorageFrame f(EVMFork::FkBerlin, 5000 + 2600 - 1);
  Address beneficiary;
  beneficiary[19] = 0xBE;
  // The address as a stack word: 0xBE in the last of 32 big-endian bytes, matching the last byte
  // of beneficiary.
  auto pushBeneficiary = [&] {
    ASSERT_TRUE(
        f.c->stack
            ->push(uint256::fromBytesBE<256>(std::array<uint8_t, 32>{
                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE}))
            .isOk());
  };
  pushBeneficiary();
  EXPECT_EQ(oph_sysops::selfDestructEIP2929Op(*f.c).error(), EvmErrorCode::OutOfGas);
  // If the failed call had warmed the address, the second call would not pay the 2,600 that the
  // total at the end includes.
  EXPECT_FALSE(f.vm->ledger->inAccessList(beneficiary));
  // Raises what is left without touching the used counter, so the final total still covers both
  // calls.
  f.c->gasMeter.executionGasLeft = 100000;
  // Pushed again, so the second call has its operand whether or not the failed one consumed the
  // first.
  pushBeneficiary();
  // with gas the balance moves
  f.vm->ledger->setBalance(f.c->msg->currentTarget, UInt256{9});
  ASSERT_TRUE(oph_sysops::selfDestructEIP2929Op(*f.c).isOk());
  EXPECT_EQ(f.vm->ledger->getBalance(beneficiary), UInt256{9});
  // 32,600 in all, which leaves no room for any charge from the failed first call.
  EXPECT_EQ(f.c->gasMeter.executionGasUsed, 5000u + 2600u + 25000u);  // cold, and new with a balance
}

// ---- environment and block data -------------------------------------------------------

TEST(EnvHandlers, CallDataAndReturnDataBounds) {
  using namespace oph_envinfo;
  // The message keeps a raw pointer to these bytes. Declared ahead of the frame, they are
  // destroyed after it.
  const std::vector<uint8_t> data = {1, 2, 3};
  StorageFrame f(EVMFork::FkCancun, 1'000'000);
  Computation& c = *f.c;
  c.msg->dataPtr = data.data();
  c.msg->dataLen = 3;
  // Pushes an offset, loads, and pops the result, so calls leave the stack as they found it.
  auto load = [&](UInt256 off) {
    EXPECT_TRUE(c.stack->push(off).isOk());
    EXPECT_TRUE(callDataLoadOp(c).isOk());
    return c.stack->pop().value();
  };
  EXPECT_EQ(load(UInt256{3}), UInt256{});
  // Reading past the end pads with zeros on the right: byte 3 followed by 31 zero bytes is 3 *
  // 2^248.
  EXPECT_EQ(load(UInt256{2}), UInt256{3} << 248);
  EXPECT_EQ(load(UInt256{1} << 255), UInt256{});

  // Pushes length, data position and memory position in that order, so the memory position is on
  // top as the copy opcodes expect.
  auto copy = [&](Handler op, UInt256 memPos, uint64_t dataPos, uint64_t len) {
    EXPECT_TRUE(c.stack->push(UInt256{len}).isOk());
    EXPECT_TRUE(c.stack->push(UInt256{dataPos}).isOk());
    EXPECT_TRUE(c.stack->push(memPos).isOk());
    return op(c);
  };
  EXPECT_TRUE(copy(callDataCopyOp, UInt256{1} << 200, 0, 0).isOk());
  EXPECT_EQ(c.memory.length, 0);
  // A single byte at the same position is enough to need the memory, and so to run out of gas.
  EXPECT_EQ(copy(callDataCopyOp, UInt256{1} << 200, 0, 1).error(), EvmErrorCode::OutOfGas);
  EXPECT_EQ(c.memory.length, 0);

  // Return data is strict where call data pads: position plus length may not pass the size, 2. So
  // 2 + 0 is accepted, while 3 + 0 fails even though it copies nothing, and 1 + 2 = 3 fails too.
  c.returnData = {9, 9};
  EXPECT_TRUE(copy(returnDataCopyOp, UInt256{0}, 2, 0).isOk());
  EXPECT_EQ(copy(returnDataCopyOp, UInt256{0}, 3, 0).error(), EvmErrorCode::OutOfBounds);
  EXPECT_EQ(copy(returnDataCopyOp, UInt256{0}, 1, 2).error(), EvmErrorCode::OutOfBounds);
  EXPECT_EQ(c.memory.length, 0);
}

TEST(EnvHandlers, AccountAccessCostsAndCodeHash) {
  using namespace oph_envinfo;
  struct Case {
    EVMFork fork;
    Handler op;
    // The price of the first access to an account and of a second one in the same transaction.
    uint64_t cold, warm;
  };
  // In Amsterdam the code size query costs 100 more than the balance query, both cold and warm.
  const Case cases[] = {
      {EVMFork::FkBerlin, extCodeSizeEIP2929Op, 2600, 100},
      {EVMFork::FkAmsterdam, extCodeSizeEIP8038Op, 3100, 200},
      {EVMFork::FkAmsterdam, balanceEIP2929Op, 3000, 100},
  };
  for (const auto& tc : cases) {
    StorageFrame f(tc.fork, 100000);
    // Cold must come before warm on the same frame: the first round is what warms the account for
    // the second.
    for (uint64_t want : {tc.cold, tc.warm}) {
      const uint64_t before = f.c->gasMeter.executionGasUsed;
      ASSERT_TRUE(f.c->stack->push(UInt256{0x1234}).isOk());
      ASSERT_TRUE(tc.op(*f.c).isOk());
      EXPECT_EQ(f.c->gasMeter.executionGasUsed - before, want) << static_cast<int>(tc.fork);
      (void)f.c->stack->pop();
    }
  }

  StorageFrame f(EVMFork::FkCancun, 100000);
  Address empty, withNonce;
  empty[19] = 1;
  withNonce[19] = 2;
  f.vm->ledger->getAccount(empty, true);  // exists, empty
  f.vm->ledger->setNonce(withNonce, 1);
  // An address fills the low 20 bytes of its word, so the copy starts at byte 32 - 20 = 12.
  auto hashOf = [&](const Address& a) {
    std::array<uint8_t, 32> be{};
    std::memcpy(be.data() + 12, a.data.data(), 20);
    EXPECT_TRUE(f.c->stack->push(uint256::fromBytesBE<256>(be)).isOk());
    EXPECT_TRUE(extCodeHashEIP2929Op(*f.c).isOk());
    return uint256::toHex(f.c->stack->pop().value());
  };
  Address absent;
  absent[19] = 3;
  EXPECT_EQ(hashOf(absent), "0");
  // An account that exists but has no nonce, balance or code counts as empty, and its hash is 0
  // just like that of an absent one.
  EXPECT_EQ(hashOf(empty), "0");
  // A nonce of 1 makes the account non-empty, so it reports the hash of its empty code.
  EXPECT_EQ(hashOf(withNonce), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(BlockDataHandlers, BlockhashWindowAndBlobHash) {
  StorageFrame f(EVMFork::FkCancun, 100000);
  // At block 1000 the window runs from 744 to 999, both included; 743 is the first block too far
  // back.
  f.vm->blockCtx.number = 1000;
  auto blockhash = [&](UInt256 n) {
    EXPECT_TRUE(f.c->stack->push(n).isOk());
    EXPECT_TRUE(oph_blockdata::blockhashOp(*f.c).isOk());
    return f.c->stack->pop().value();
  };
  // outside the window (the block itself, later ones, more than 256 back):
  // 0 without asking the ledger
  for (UInt256 n : {UInt256{1000}, UInt256{1001}, UInt256{1000 - 257}, UInt256{1} << 64})
    EXPECT_EQ(blockhash(n), UInt256{});
  EXPECT_EQ(f.vm->ledger->blockHashes().len(), 0u);
  // inside: asked (unknown here: 0), and the number is remembered for the fetch pass
  EXPECT_EQ(blockhash(UInt256{999}), UInt256{});
  // The oldest block still inside, number 744.
  EXPECT_EQ(blockhash(UInt256{1000 - 256}), UInt256{});
  // Two different numbers inside the window were asked for, so two are remembered.
  EXPECT_EQ(f.vm->ledger->blockHashes().len(), 2u);

  // The context holds a plain pointer to this transaction, which therefore has to outlive the
  // loop.
  eth::Transaction tx;
  tx.versionedHashes.resize(1);
  tx.versionedHashes[0].data[31] = 7;
  // Index 1 is one past the only hash. 2^64 cut down to 64 bits would be index 0 and wrongly give
  // 7. Without a transaction the answer is 0 as well. The cast on the null pointer gives all the
  // tuples the same type, which the braced list needs.
  for (auto [tx_, index, want] : {std::tuple{&tx, UInt256{0}, UInt256{7}}, std::tuple{&tx, UInt256{1}, UInt256{}},
                                  std::tuple{&tx, UInt256{1} << 64, UInt256{}},
                                  std::tuple{static_cast<eth::Transaction*>(nullptr), UInt256{0}, UInt256{}}}) {
    f.vm->txCtx.tx = tx_;
    ASSERT_TRUE(f.c->stack->push(index).isOk());
    ASSERT_TRUE(oph_blockdata::blobHashOp(*f.c).isOk());
    EXPECT_EQ(f.c->stack->pop().value(), want);
  }
}
