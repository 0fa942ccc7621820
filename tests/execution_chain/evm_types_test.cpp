// The EVM's frame, stack, code and result forms: jump destinations, stack
// limits, the 16-bit result encoding, transient storage across frames.
#include <gtest/gtest.h>

#include <random>

#include "execution_chain/evm/types/code_bytes.hpp"
#include "execution_chain/evm/types/types.hpp"
#include "support/support.hpp"

using namespace execution_chain;
using svptest::fromHex;

namespace {

// Checks the building blocks of a frame one at a time, without running an interpreter loop. Code
// given as hex goes through newCodeBytes and isValidJumpdest, and three ways of building the
// jumpdest bitmap are compared with one another. The stream, stack and result tests pin what
// happens at the limits: a read past the end, a push on a full stack, the raw bits of an error.
// The last tests build frames from a message and follow transient writes from a child's layer to
// its parent's, where they arrive only through merge.
std::vector<uint64_t> destinations(const std::string& hex) {
  auto code = newCodeBytes(fromHex(hex), false);
  std::vector<uint64_t> out;
  // Two positions past the last byte are probed as well, so a target wrongly accepted beyond the
  // end would show up in the result.
  for (uint64_t i = 0; i < code->bytes.size() + 2; ++i) {
    if (code->isValidJumpdest(i)) out.push_back(i);
  }
  return out;
}

}  // namespace

TEST(EvmCode, JumpDestinations) {
  struct Case {
    const char* code;
    std::vector<uint64_t> dests;
  };
  const Case cases[] = {
      {"", {}},
      {"5b", {0}},
      {"005b", {1}},                                        // last byte of the code
      {"605b5b", {2}},                                      // PUSH1 data is not a destination
      {"625b5b5b5b", {4}},                                  // PUSH3 covers three bytes
      {"5b5b5b5b5b5b5b5b5b", {0, 1, 2, 3, 4, 5, 6, 7, 8}},  // a word and a 1-byte tail
      {"605b", {}},                                         // PUSH1 at the end, its data 0x5B
      {"615b", {}},                                         // PUSH2 cut short by the end of the code
  };
  for (const Case& c : cases) {
    EXPECT_EQ(destinations(c.code), c.dests) << c.code;
  }
  std::string push32 = "7f";  // PUSH32 over 32 JUMPDEST bytes, then a real one
  for (int i = 0; i < 33; ++i) push32 += "5b";
  // Offset 0 is the PUSH32 and offsets 1 to 32 are its data, so only the 33rd 0x5B, at offset 33,
  // counts.
  EXPECT_EQ(destinations(push32), std::vector<uint64_t>{33});
}

TEST(EvmCode, TargetsPastTheCodeAreInvalid) {
  auto code = newCodeBytes(fromHex("5b5b"), false);
  EXPECT_TRUE(code->isValidJumpdest(uint64_t{1}));
  EXPECT_FALSE(code->isValidJumpdest(uint64_t{2}));  // equal to the length
  // The low 64 bits of this target are 1, a valid destination, so a check that first cut the value
  // to 64 bits would accept it.
  EXPECT_FALSE(code->isValidJumpdest(UInt256{1} << 64 | UInt256{1}));
  EXPECT_FALSE(code->isValidJumpdest(~UInt256{}));
  EXPECT_EQ(code->jumpdests.size(), 1u);
  auto empty = newCodeBytes({}, false);
  EXPECT_FALSE(empty->isValidJumpdest(uint64_t{0}));
}

// The word scan, the block scan and the plain walk must agree byte for byte,
// including on code made mostly of JUMPDEST and PUSH bytes, with PUSH data
// running across 64-byte blocks, and with ragged tails.
TEST(EvmCode, ScansAgreeWithByteWalk) {
  std::mt19937_64 rng(42);
  // 0x5F and 0x80 lie just outside the PUSH range 0x60 to 0x7F, where an off-by-one in a range
  // test would show.
  const uint8_t palette[] = {0x5B, 0x5B, 0x5B, 0x00, 0x01, 0x60, 0x61, 0x7F, 0x7E, 0x5F, 0x80, 0xFF};
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 299: empty code, and up to four whole 64-byte blocks with a tail.
    const size_t len = rng() % 300;
    std::vector<uint8_t> code(len);
    // Mode 0 draws uniform bytes and mode 1 the palette. Mode 2 puts a PUSH1 to PUSH32 at about
    // one byte in 64 among 0x5B and 0x01, which leaves long stretches without a PUSH.
    const int mode = round % 3;
    for (auto& b : code) {
      if (mode == 0) b = static_cast<uint8_t>(rng());
      else if (mode == 1) b = palette[rng() % sizeof(palette)];
      else b = (rng() % 64 == 0) ? static_cast<uint8_t>(0x60 + rng() % 32) : (rng() % 2 ? 0x5B : 0x01);
    }
    // The byte walk is the reference for the other two. A bitmap has one bit per code byte,
    // rounded up to whole bytes: 9 code bytes need 2.
    const auto a = code_bytes::jumpdestBitmapBytewise(code);
    ASSERT_EQ(a.size(), (len + 7) / 8);
    ASSERT_EQ(a, code_bytes::jumpdestBitmapWordScan(code)) << svptest::toHex(code);
    ASSERT_EQ(a, code_bytes::jumpdestBitmap(code)) << svptest::toHex(code);
  }
}

TEST(EvmCode, WordHelpers) {
  EXPECT_FALSE(code_bytes::hasPushOpcode(0x5B5B5B5B5B5B5B5BULL));
  EXPECT_FALSE(code_bytes::hasPushOpcode(0x80FF5F0000000000ULL));
  for (int k = 0; k < 8; ++k) {
    for (uint64_t op : {0x60ULL, 0x7FULL, 0x6AULL}) {
      EXPECT_TRUE(code_bytes::hasPushOpcode(op << (8 * k))) << k;
    }
    // Bit k of the result stands for byte k counted from the low end: 0x5B shifted left by 16
    // gives 4.
    EXPECT_EQ(code_bytes::jumpdestBits(0x5BULL << (8 * k)), 1u << k);
  }
  EXPECT_EQ(code_bytes::jumpdestBits(0x5B5B5B5B5B5B5B5BULL), 0xFF);
  // Only bytes 5 and 0 are 0x5B, hence 0x20 + 0x01. The others include near misses: 0x5A and 0x5C
  // are one away, 0xDB and 0x1B differ in a single bit.
  EXPECT_EQ(code_bytes::jumpdestBits(0x5A5C5BDB1B00005BULL), 0x21);
}

TEST(EvmCode, CodeStreamImmediates) {
  CodeStream none;
  EXPECT_TRUE(none.atEnd());
  EXPECT_EQ(none.getImmediateByte(), 0);
  CodeStream s{newCodeBytes({0xE6, 0x07}, false), 1};
  EXPECT_EQ(s.getImmediateByte(), 0x07);
  EXPECT_EQ(s.pc, 2);
  // At the end a read yields 0 and leaves pc where it is, so repeated reads cannot run past the
  // code.
  EXPECT_EQ(s.getImmediateByte(), 0);
  EXPECT_EQ(s.pc, 2);
}

TEST(EvmStack, HoldsExactly1024Elements) {
  EvmStack st;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(st.values()) % 32, 0u);
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(st.push(UInt256{static_cast<uint64_t>(i)}).isOk());
  const auto full = st.push(UInt256{1});
  // The refused push returns StackFull in its raw form and changes neither the length nor the top
  // element.
  EXPECT_EQ(full.raw, 0x0300);
  EXPECT_EQ(st.len(), 1024);
  EXPECT_EQ(st.peek(), UInt256{1023});
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(st.pop().isOk());
  const auto empty = st.pop();
  EXPECT_TRUE(empty.isErr());
  EXPECT_EQ(empty.error(), EvmErrorCode::StackInsufficient);
}

TEST(EvmResults, SixteenBitForm) {
  EXPECT_EQ(EvmResultVoid::ok().raw, 0x0001);
  const std::pair<EvmErrorCode, uint16_t> cases[] = {{EvmErrorCode::OutOfGas, 0x0100},
                                                     {EvmErrorCode::StackFull, 0x0300},
                                                     {EvmErrorCode::StackInsufficient, 0x0400},
                                                     {EvmErrorCode::InvalidInstruction, 0x0B00},
                                                     {EvmErrorCode::StaticContext, 0x0C00},
                                                     {EvmErrorCode::InvalidJumpDest, 0x0D00},
                                                     {EvmErrorCode::EvmBug, 0x0000}};
  // The error number sits in the high byte and the low byte is 1 only for success. EvmBug has
  // number 0, so an all-zero word still reads as an error.
  for (auto [code, raw] : cases) {
    const auto r = EvmResultVoid::err(code);
    EXPECT_EQ(r.raw, raw);
    EXPECT_FALSE(r.isOk());
    EXPECT_EQ(r.error(), code);
  }
  EXPECT_EQ(errorCodeName(EvmErrorCode::InitCodeSizeExceeded), "InitCodeSizeExceeded");
  EXPECT_EQ(statusCodeName(StatusCode::ContractValidationFailure), "ContractValidationFailure");
}

TEST(EvmOps, Names) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0x00, "Stop"},      {0x0B, "SignExtend"}, {0x0C, "Nop0x0C"}, {0x1E, "Clz"},     {0x21, "Nop0x21"},
      {0x46, "ChainIdOp"}, {0x4B, "SlotNum"},    {0x5F, "Push0"},   {0x7F, "Push32"},  {0x8F, "Dup16"},
      {0x9F, "Swap16"},    {0xA4, "Log4"},       {0xA5, "Nop0xA5"}, {0xE6, "DupN"},    {0xE8, "Exchange"},
      {0xF5, "Create2"},   {0xFA, "StaticCall"}, {0xFB, "Nop0xFB"}, {0xFE, "Invalid"}, {0xFF, "SelfDestruct"}};
  for (auto [b, name] : cases) EXPECT_EQ(opName(static_cast<Op>(b)), name);
  int defined = 0;
  for (int b = 0; b < 256; ++b) defined += isDefinedOpcode(static_cast<uint8_t>(b));
  // Pins the size of the opcode table: defining or dropping an opcode means changing this count
  // too.
  EXPECT_EQ(defined, 154);
}

TEST(EvmFrames, CodeAndPrecompileFrames) {
  auto msg = std::make_shared<Message>();
  msg->gas = 1000;
  msg->stateGasReservoir = 7;
  // Null code gives a frame with no stack and a code stream already at its end; gas is still
  // loaded from the message.
  auto pre = newComputation({nullptr, msg, nullptr, false, false});
  EXPECT_EQ(pre->stack, nullptr);
  EXPECT_TRUE(pre->code.atEnd());
  EXPECT_EQ(pre->gasMeter.executionGasLeft, 1000u);
  EXPECT_EQ(pre->gasMeter.stateGasLeft, 7u);
  auto c = newComputation({nullptr, msg, newCodeBytes({0x00}, true), false, true});
  ASSERT_NE(c->stack, nullptr);
  EXPECT_EQ(c->stack->len(), 0);
  EXPECT_EQ(c->memory.length, 0);
  EXPECT_EQ(c->code.pc, 0);
  EXPECT_TRUE(c->balTrackerEnabled);
}

TEST(EvmFrames, TransientStorageAcrossFrames) {
  Address a, b;
  a[19] = 1;
  b[19] = 2;
  Computation parent, child;
  child.parent = &parent;
  parent.transientStorage.setStorage(a, UInt256{1}, UInt256{10});
  EXPECT_EQ(transientLoad(child, a, UInt256{1}), UInt256{10});  // the child sees the parent's write
  EXPECT_EQ(transientLoad(child, b, UInt256{1}), UInt256{0});
  child.transientStorage.setStorage(a, UInt256{1}, UInt256{11});
  child.transientStorage.setStorage(b, UInt256{2}, UInt256{22});
  EXPECT_EQ(transientLoad(parent, a, UInt256{1}), UInt256{10});  // not before the child succeeds

  {
    Computation failed;  // a failed child's layer is dropped with it
    failed.parent = &parent;
    failed.transientStorage.setStorage(a, UInt256{5}, UInt256{55});
  }
  EXPECT_EQ(transientLoad(parent, a, UInt256{5}), UInt256{0});

  // Merging empties the child's layer into the parent's, and the child's value wins for a slot
  // both wrote: 11 replaces 10.
  parent.transientStorage.merge(child.transientStorage);
  EXPECT_TRUE(child.transientStorage.map.empty());
  EXPECT_EQ(transientLoad(parent, a, UInt256{1}), UInt256{11});
  EXPECT_EQ(transientLoad(parent, b, UInt256{2}), UInt256{22});
}
