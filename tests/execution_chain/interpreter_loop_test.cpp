// The interpreter loop and the per-fork instruction tables: fixed charges,
// stack bounds, the inline bodies, the invalid path, suspension at calls,
// and the tracing instances. Every run case goes through all eight forks
// that have a loop, with and without tracing, and both must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/interpreter/interpreter_dispatch.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "execution_chain/evm/loop/op_dispatcher.hpp"
#include "execution_chain/evm/state.hpp"
#include "uint256/io.hpp"
#include "uint256/uint_div.hpp"
#include "utils/byteutils.hpp"

using namespace execution_chain;

namespace {

// Column order for the per-fork arrays further down: `costs[i]` and `handlers[i]` belong to
// `loopForks[i]`. Inserting or reordering a fork here means shifting those arrays in step, or each
// row is compared with the wrong fork.
constexpr EVMFork loopForks[] = {EVMFork::FkFrontier,   EVMFork::FkHomestead, EVMFork::FkTangerine,
                                 EVMFork::FkSpurious,   EVMFork::FkByzantium, EVMFork::FkConstantinople,
                                 EVMFork::FkPetersburg, EVMFork::FkIstanbul};

// Raw result codes as `runVmFor` returns them. Both STOP and running off the end of the code give
// `kOk`.
constexpr uint16_t kOk = 0x0001, kOog = 0x0100, kFull = 0x0300, kShort = 0x0400, kInvalid = 0x0B00, kBadJump = 0x0D00;

UInt256 hexWord(std::string_view h) { return uint256::parse<256>(h, 16); }
UInt256 maxWord() { return ~UInt256{}; }
// Two's complement negation by wrapping subtraction: `neg(1)` is the word with all 256 bits set,
// `neg(2)` is one less.
UInt256 neg(uint64_t v) { return UInt256{} - UInt256{v}; }

struct Step {
  Op op;
  int64_t pc;  // after the fetch
  uint64_t gasLeft;
  bool ended;
};

// Records one step per start hook; the matching end hook marks it ended.
class RecordingTracer final : public Tracer {
 public:
  std::vector<Step> steps;
  int errors = 0;
  // Reads pc and gas at the moment of the hook, so each step keeps the state before its own
  // charge. The returned 0 is the index that `opEnded` expects to get back.
  int64_t opStarted(const Computation& c, Op op) override {
    steps.push_back({op, c.code.pc, c.gasMeter.executionGasLeft, false});
    return 0;
  }
  // Matches the end hook with the newest step only. An end hook that came after a later, different
  // opcode had started would fail the `op` check. The assertion returns early on an empty list,
  // because `back()` needs at least one step.
  void opEnded(const Computation&, Op op, int64_t opIndex) override {
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().op, op);
    EXPECT_EQ(opIndex, 0);
    steps.back().ended = true;
  }
  void frameError(const Computation&) override { ++errors; }
};

// Keeps the tracer next to the frame that reports to it. The VM state holds only a bare pointer to
// `tracer`, so a `Run` must stay at one address while its frame can still run.
struct Run {
  ComputationRef c;
  uint16_t result = 0;
  RecordingTracer tracer;
};

// The caller keeps ownership of `tracer` and must keep it alive for as long as the VM state may
// call it. With a null pointer the state's tracer is left as constructed, which selects the plain
// runs.
BaseVMStateRef vmStateFor(EVMFork fork, Tracer* tracer) {
  auto vm = std::make_shared<BaseVMState>();
  vm->fork = fork;
  vm->gasCosts = forkToSchedule(fork);
  if (tracer != nullptr) vm->tracer = std::shared_ptr<Tracer>(tracer, [](Tracer*) {});  // not owned
  return vm;
}

// Builds a frame that has not run yet. `stack` is listed bottom first, so its last element becomes
// the top operand. The sender (the word 1), the value 77 and the data length 5 are fixed here
// because `FlowAndContextBodies` expects exactly these words back; no data bytes are supplied,
// only the length.
ComputationRef makeFrame(BaseVMStateRef vm, std::string_view codeHex, uint64_t gas, const std::vector<UInt256>& stack) {
  auto msg = std::make_shared<Message>();
  msg->gas = gas;
  msg->sender[19] = 1;
  msg->value = UInt256{77};
  msg->dataLen = 5;
  auto c =
      newComputation({.vmState = std::move(vm), .msg = msg, .code = newCodeBytes(utils::hexToSeqByte(codeHex), false)});
  // A push that fails, for instance from a case listing more words than the stack holds, is
  // reported here and not later as a strange result of the opcode.
  for (const UInt256& v : stack) EXPECT_TRUE(c->stack->push(v).isOk());
  return c;
}

// Every call gets a fresh VM state, message and code object, so no run sees the gas, stack or jump
// map of an earlier one. The `Run` is on the heap because its tracer's address is handed out
// before the function returns.
std::unique_ptr<Run> run(EVMFork fork, bool tracing, std::string_view codeHex, uint64_t gas,
                         const std::vector<UInt256>& stack = {}) {
  auto r = std::make_unique<Run>();
  r->c = makeFrame(vmStateFor(fork, tracing ? &r->tracer : nullptr), codeHex, gas, stack);
  r->result = runVmFor(fork, *r->c).raw;
  return r;
}

// Copies the stack bottom first, the same order that `makeFrame` takes, so input and output
// vectors can be compared directly.
std::vector<UInt256> stackOf(const Computation& c) {
  std::vector<UInt256> out;
  for (int64_t i = 0; i < c.stack->len(); ++i) out.push_back(c.stack->values()[i].data);
  return out;
}

// For cases that check counts, gas and pc but not the words themselves. The word 9 has no meaning
// of its own.
std::vector<UInt256> filled(size_t n) { return std::vector<UInt256>(n, UInt256{9}); }

// Runs the case under every fork and both tracing flags and checks that
// every run gives the same result, gas, pc and stack.
struct Outcome {
  uint16_t result;
  uint64_t gasLeft;
  int64_t pc;
  std::vector<UInt256> stack;
};

// The first run, Frontier without tracing, is the reference for the other fifteen. Code passed
// here must therefore cost and do the same in all eight forks: byte 5c qualifies because it is
// undefined but charged 100 in each, while 1b does not, since it becomes SHL in Constantinople.
// Opcodes that change between forks belong in a test that calls `run` with a named fork.
Outcome runEverywhere(std::string_view codeHex, uint64_t gas, const std::vector<UInt256>& stack = {}) {
  std::optional<Outcome> first;
  for (EVMFork f : loopForks) {
    for (bool tracing : {false, true}) {
      auto r = run(f, tracing, codeHex, gas, stack);
      Outcome o{r->result, r->c->gasMeter.executionGasLeft, r->c->code.pc, stackOf(*r->c)};
      // Gas is conserved on every path, failures included: what is left plus what is used must
      // equal the limit. A charge that updated just one of the two counters would show up here
      // even if the result were right.
      EXPECT_EQ(r->c->gasMeter.executionGasLeft + r->c->gasMeter.executionGasUsed, gas);
      if (!first) {
        first = o;
        continue;
      }
      SCOPED_TRACE(std::string(evmForkName(f)) + (tracing ? " traced" : ""));
      EXPECT_EQ(o.result, first->result);
      EXPECT_EQ(o.gasLeft, first->gasLeft);
      EXPECT_EQ(o.pc, first->pc);
      EXPECT_EQ(o.stack, first->stack);
    }
  }
  return *first;
}

}  // namespace

// ---- tables ---------------------------------------------------------------------------

TEST(InstructionTables, DefinedAndChargedUndefinedCountsPerFork) {
  struct Want {
    EVMFork fork;
    int defined;  // INVALID (0xFE) not counted
    int chargedUndefined;
  };
  // The counts follow from the opcodes each fork adds. Byzantium defines four more (130 to 134),
  // but of these only RETURNDATASIZE was charged while undefined, so the second count drops by
  // one, 18 to 17. Constantinople defines five more; SHL, SHR, SAR and EXTCODEHASH were charged
  // before and CREATE2 was not, so 17 becomes 13. Istanbul's two were both charged, giving 11.
  const Want wants[] = {{EVMFork::FkFrontier, 129, 18},   {EVMFork::FkHomestead, 130, 18},
                        {EVMFork::FkTangerine, 130, 18},  {EVMFork::FkSpurious, 130, 18},
                        {EVMFork::FkByzantium, 134, 17},  {EVMFork::FkConstantinople, 139, 13},
                        {EVMFork::FkPetersburg, 139, 13}, {EVMFork::FkIstanbul, 141, 11}};
  for (const Want& w : wants) {
    const InstructionTable& t = instructionTables[static_cast<size_t>(w.fork)];
    int defined = 0, charged = 0;
    // Each row falls into one of three groups: defined, undefined with a charge, or undefined and
    // free. The third group, which holds 0xFE, is not counted.
    for (const OpEntry& e : t) {
      if (e.handling != OpHandling::Invalid) ++defined;
      else if (e.fixedCost != 0) ++charged;
    }
    EXPECT_EQ(defined, w.defined) << evmForkName(w.fork);
    EXPECT_EQ(charged, w.chargedUndefined) << evmForkName(w.fork);
    EXPECT_EQ(t[0xFE].handling, OpHandling::Invalid);
    EXPECT_EQ(t[0xFE].fixedCost, 0);
  }
}

TEST(InstructionTables, RowsThatChangeBetweenForks) {
  auto at = [](EVMFork f, uint8_t op) { return instructionTables[static_cast<size_t>(f)][op]; };
  using E = EVMFork;
  using H = HandlerId;
  // BALANCE, EXTCODESIZE, SLOAD, EXTCODEHASH fixed costs.
  const struct {
    uint8_t op;
    // One cost per entry of `loopForks`. A cost does not imply that the opcode exists: 0x3F shows
    // 400 from Frontier on, although it is defined only from Constantinople, because the loop
    // takes that charge before it rejects the byte.
    uint16_t costs[8];
  } costRows[] = {
      {0x31, {20, 20, 400, 400, 400, 400, 400, 700}},
      {0x3B, {20, 20, 700, 700, 700, 700, 700, 700}},
      {0x54, {50, 50, 200, 200, 200, 200, 200, 800}},
      {0x3F, {400, 400, 400, 400, 400, 400, 400, 700}},
  };
  for (const auto& row : costRows)
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(at(loopForks[i], row.op).fixedCost, row.costs[i]) << i;
  const struct {
    uint8_t op;
    // `None` marks a fork in which the byte is undefined. A row can also change handler while
    // staying defined, as 0xFF does at Tangerine and again at Spurious.
    H handlers[8];
  } handlerRows[] = {
      {0xF4,
       {H::None, H::DelegateCallOp, H::DelegateCallOp, H::DelegateCallOp, H::DelegateCallOp, H::DelegateCallOp,
        H::DelegateCallOp, H::DelegateCallOp}},
      {0xFF,
       {H::SelfDestructOp, H::SelfDestructOp, H::SelfDestructEIP150Op, H::SelfDestructEIP161Op, H::SelfDestructEIP161Op,
        H::SelfDestructEIP161Op, H::SelfDestructEIP161Op, H::SelfDestructEIP161Op}},
      {0x1B, {H::None, H::None, H::None, H::None, H::None, H::ShlOp, H::ShlOp, H::ShlOp}},
      {0xF5, {H::None, H::None, H::None, H::None, H::None, H::Create2Op, H::Create2Op, H::Create2Op}},
      {0xFD, {H::None, H::None, H::None, H::None, H::RevertOp, H::RevertOp, H::RevertOp, H::RevertOp}},
      {0x46, {H::None, H::None, H::None, H::None, H::None, H::None, H::None, H::ChainIdOp}},
  };
  for (const auto& row : handlerRows)
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(at(loopForks[i], row.op).handler, row.handlers[i]) << i;
  // Charged before failing in the forks that lack them; never charged: MCOPY, REVERT before Byzantium.
  EXPECT_EQ(at(E::FkFrontier, 0x3D).fixedCost, 2);
  EXPECT_EQ(at(E::FkFrontier, 0x3E).fixedCost, 0);
  EXPECT_EQ(at(E::FkIstanbul, 0x5E).fixedCost, 0);
  EXPECT_EQ(at(E::FkSpurious, 0xFD).fixedCost, 0);
  // The exit class is looked up by opcode alone, without a fork. CREATE2 leaves the loop so that
  // another frame can run and this one can resume, while REVERT finishes the frame.
  EXPECT_EQ(exitClassOf(0xF5), ExitClass::Suspends);
  EXPECT_EQ(exitClassOf(0xFD), ExitClass::Ends);
}

// ---- fixed charges, stack bounds, invalid path ------------------------------------------

TEST(InterpreterLoop, ChargesAndBoundsBeforeTheBody) {
  // The cases pin the order of the loop's checks: gas first, then the stack bounds, then the body.
  // ADD with 2 gas fails before anything is taken and keeps 2; ADD with 3 gas on one item pays
  // first and then fails, leaving 0. For DUP1 on an empty stack the shortage is reported, not
  // fullness.
  const struct {
    const char* name;
    const char* code;
    uint64_t gas;
    size_t stackItems;
    uint16_t result;
    uint64_t gasLeft;
    // The position after the run. A failing opcode leaves pc just past its own byte, before any
    // push data: PUSH1 on a full stack stops at 1, whereas a successful PUSH1 ends at 2. For a run
    // of JUMPDESTs it points past the one that could not be paid.
    int64_t pc;
  } cases[] = {
      {"empty code", "", 5, 0, kOk, 5, 0},
      {"STOP with no gas", "00", 0, 0, kOk, 0, 1},
      {"ADD with one gas short", "01", 2, 2, kOog, 2, 1},
      {"ADD with its exact cost", "01", 3, 2, kOk, 0, 1},
      {"ADD on one item keeps the charge", "01", 3, 1, kShort, 0, 1},
      {"ADDMOD on two items", "08", 10, 2, kShort, 2, 1},
      {"NOT on empty stack", "19", 4, 0, kShort, 1, 1},
      {"JUMPDEST with no gas", "5b", 0, 0, kOog, 0, 1},
      {"a run of JUMPDESTs out of gas on the third", "5b5b5b5b", 2, 0, kOog, 0, 3},
      {"a run of JUMPDESTs to the end of the code", "5b5b5b", 3, 0, kOk, 0, 3},
      {"INVALID with no gas", "fe", 0, 0, kInvalid, 0, 1},
      {"undefined 0x0C with no gas", "0c", 0, 0, kInvalid, 0, 1},
      {"TLOAD byte one short", "5c", 99, 0, kOog, 99, 1},
      {"TLOAD byte charged then invalid", "5c", 100, 0, kInvalid, 0, 1},
      {"DUPN byte with 3", "e6", 3, 0, kInvalid, 0, 1},
      {"PUSH0 byte with 1", "5f", 1, 0, kOog, 1, 1},
      {"PUSH1 on 1023 items", "6001", 3, 1023, kOk, 0, 2},
      {"PUSH1 on 1024 items leaves pc on the data", "6001", 5, 1024, kFull, 2, 1},
      {"PC on 1024 items", "58", 2, 1024, kFull, 0, 1},
      {"GAS on 1024 items", "5a", 9, 1024, kFull, 7, 1},
      {"CALLER on 1024 items", "33", 2, 1024, kFull, 0, 1},
      {"DUP1 on empty is insufficient, not full", "80", 3, 0, kShort, 0, 1},
      {"DUP1 on 1024 items", "80", 3, 1024, kFull, 0, 1},
      {"DUP16 on 15 items", "8f", 3, 15, kShort, 0, 1},
      {"SWAP16 on 16 items", "9f", 3, 16, kShort, 0, 1},
      {"SWAP1 on 1024 items", "90", 3, 1024, kOk, 0, 1},
      {"POP on empty", "50", 3, 0, kShort, 1, 1},
      {"JUMP with 7 gas", "56", 7, 1, kOog, 7, 1},
      {"JUMPI on one item", "57", 10, 1, kShort, 0, 1},
      {"STOP ends the run", "006001", 10, 0, kOk, 10, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome o = runEverywhere(k.code, k.gas, filled(k.stackItems));
    EXPECT_EQ(o.result, k.result);
    EXPECT_EQ(o.gasLeft, k.gasLeft);
    EXPECT_EQ(o.pc, k.pc);
    // A failing opcode must not have removed or added items. Successful cases are exempt because
    // their bodies may change the depth.
    if (k.result != kOk) {
      EXPECT_EQ(o.stack.size(), k.stackItems);
    }
  }
}

// These bytes behave differently from fork to fork, so each case names its fork and
// `runEverywhere` cannot be used. The pairs around a charge show both failures: 0x3F under
// Byzantium with 399 gas is out of gas with 399 left, and with 400 it is invalid with 0 left.
TEST(InterpreterLoop, ForkDependentUndefinedOpcodes) {
  const struct {
    EVMFork fork;
    const char* code;
    uint64_t gas;
    uint16_t result;
    uint64_t gasLeft;
  } cases[] = {
      {EVMFork::FkFrontier, "1b", 2, kOog, 2},
      {EVMFork::FkSpurious, "1b", 3, kInvalid, 0},
      {EVMFork::FkByzantium, "3f", 399, kOog, 399},
      {EVMFork::FkByzantium, "3f", 400, kInvalid, 0},
      {EVMFork::FkPetersburg, "46", 1, kOog, 1},
      {EVMFork::FkPetersburg, "46", 2, kInvalid, 0},
      {EVMFork::FkFrontier, "f4", 0, kInvalid, 0},
      {EVMFork::FkSpurious, "fd", 0, kInvalid, 0},
      {EVMFork::FkSpurious, "fa", 0, kInvalid, 0},
      {EVMFork::FkByzantium, "f5", 0, kInvalid, 0},
      {EVMFork::FkIstanbul, "5e", 0, kInvalid, 0},
      // From Constantinople the same byte runs SHL after the same charge.
      {EVMFork::FkConstantinople, "1b", 3, kOk, 0},
      {EVMFork::FkTangerine, "31", 399, kOog, 399},
  };
  for (const auto& k : cases) {
    for (bool tracing : {false, true}) {
      SCOPED_TRACE(std::string(evmForkName(k.fork)) + " " + k.code);
      // Two items are enough for SHL, the one case here that succeeds. BALANCE is given one gas
      // too few, so it fails before its handler would need state that these frames lack.
      auto r = run(k.fork, tracing, k.code, k.gas, filled(2));
      EXPECT_EQ(r->result, k.result);
      EXPECT_EQ(r->c->gasMeter.executionGasLeft, k.gasLeft);
    }
  }
}

// ---- inline bodies ----------------------------------------------------------------------

TEST(InterpreterLoop, ArithmeticComparisonAndBitwiseBodies) {
  // The least signed word, -2^255, whose magnitude does not fit in a signed word.
  const UInt256 minSigned = UInt256{1} << 255;
  const struct {
    const char* name;
    const char* code;
    std::vector<UInt256> stack;  // bottom first; the last is the top (a)
    // Several answers expose a body that truncates too early. ADDMOD adds 2^256 - 1 to itself
    // modulo 2^256 - 2: the true sum leaves 2, but a sum cut to 256 bits equals the modulus and
    // would leave 0. MULMOD squares 2^128 modulo 3: 2^256 leaves 1, a cut product 0. For SMOD the
    // sign follows the dividend: 2^255 mod 3 is 2, so the least signed word gives -2.
    UInt256 want;
  } cases[] = {
      {"ADD wraps", "01", {UInt256{1}, maxWord()}, UInt256{}},
      {"SUB 0 - 1", "03", {UInt256{1}, UInt256{}}, maxWord()},
      {"SUB 5 - 3", "03", {UInt256{3}, UInt256{5}}, UInt256{2}},
      {"SUB 3 - 5", "03", {UInt256{5}, UInt256{3}}, neg(2)},
      {"MOD 7 % 3", "06", {UInt256{3}, UInt256{7}}, UInt256{1}},
      {"MOD 3 % 7", "06", {UInt256{7}, UInt256{3}}, UInt256{3}},
      {"MOD by 0", "06", {UInt256{}, UInt256{7}}, UInt256{}},
      {"SMOD -7 % 3", "07", {UInt256{3}, neg(7)}, neg(1)},
      {"SMOD 7 % -3", "07", {neg(3), UInt256{7}}, UInt256{1}},
      {"SMOD -7 % -3", "07", {neg(3), neg(7)}, neg(1)},
      {"SMOD min % -1", "07", {neg(1), minSigned}, UInt256{}},
      {"SMOD min % 3", "07", {UInt256{3}, minSigned}, neg(2)},
      {"SMOD -7 % 0", "07", {UInt256{}, neg(7)}, UInt256{}},
      {"ADDMOD over 256 bits", "08", {neg(2), maxWord(), maxWord()}, UInt256{2}},
      {"ADDMOD N = 0", "08", {UInt256{}, UInt256{4}, UInt256{5}}, UInt256{}},
      {"MULMOD over 256 bits", "09", {UInt256{3}, UInt256{1} << 128, UInt256{1} << 128}, UInt256{1}},
      {"MULMOD N = 0", "09", {UInt256{}, UInt256{4}, UInt256{5}}, UInt256{}},
      {"GT equal", "11", {UInt256{4}, UInt256{4}}, UInt256{}},
      {"GT is unsigned", "11", {UInt256{1}, minSigned}, UInt256{1}},
      {"AND", "16", {hexWord("ff00"), hexWord("0ff0")}, hexWord("0f00")},
      {"OR", "17", {hexWord("ff00"), hexWord("0ff0")}, hexWord("fff0")},
      {"XOR", "18", {hexWord("ff00"), hexWord("0ff0")}, hexWord("f0f0")},
      {"NOT 0", "19", {UInt256{}}, maxWord()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome o = runEverywhere(k.code, 100, k.stack);
    ASSERT_EQ(o.result, kOk);
    const std::string code = k.code;
    // Net loss of stack items: NOT replaces its operand, ADDMOD and MULMOD turn three words into
    // one, and the other opcodes listed turn two into one. A case with a different arity needs a
    // branch here.
    const size_t consumed = code == "19" ? 0 : (code == "08" || code == "09") ? 2 : 1;
    const size_t wantLen = k.stack.size() - consumed;
    ASSERT_EQ(o.stack.size(), wantLen);
    // Compared as hex strings so that a mismatch prints readable words. The length assertion above
    // it guarantees that `back()` has an element.
    EXPECT_EQ(uint256::toHex(o.stack.back()), uint256::toHex(k.want));
  }
}

// The division family and SIGNEXTEND over operands at every boundary their
// bodies test (one limb, two limbs, powers of two, the signed extremes),
// each pair against the long division of the word library and the
// definitions of the signed forms.
std::vector<UInt256> boundaryWords() {
  const UInt256 one{1};
  std::vector<UInt256> w = {UInt256{}, one, UInt256{2}, UInt256{3}, UInt256{7}, UInt256{10}, one << 32, one << 63,
                            UInt256{~0ULL}, one << 64, (one << 64) + one, (one << 64) + UInt256{12345}, one << 100,
                            (one << 127) + UInt256{5}, (one << 128) - one, one << 128, (one << 192) + one,
                            hexWord("1bc16d674ec80000"),
                            // every limb dense: the carries of a product reach each limb
                            hexWord("f3a1c5e7092b4d6f81a3c5e7f9b1d3f5e7c9a1b3d5f7e9c1a3b5d7f9e1c3a5b7")};
  // The size is fixed before the loop because the loop appends to the same vector. Starting at 1
  // skips zero, whose negation would only repeat it. The last, dense word already has bit 255 set,
  // so as a signed number it is negative and its negation is positive.
  const size_t positive = w.size();
  for (size_t i = 1; i < positive; ++i) w.push_back(UInt256{} - w[i]);
  w.push_back(one << 255);  // the least signed word, its own negation
  w.push_back(maxWord() >> 1);
  return w;
}

TEST(InterpreterLoop, DivisionBodiesAgreeWithLongDivision) {
  // Limb 3 is the most significant, so its bit 63 is bit 255 of the word, the sign.
  const auto isNeg = [](const UInt256& x) { return (x.limbs[3] >> 63) != 0; };
  // The least signed word negates to itself, but the unsigned `divRem` reads those bits as 2^255,
  // which is the right magnitude.
  const auto abs = [&](const UInt256& x) { return isNeg(x) ? UInt256{} - x : x; };
  const std::vector<UInt256> words = boundaryWords();
  for (const UInt256& a : words) {
    for (const UInt256& b : words) {
      const bool zero = uint256::isZero(b);
      // A zero divisor never reaches `divRem`. The empty result has quotient and remainder 0,
      // which is what all four opcodes must give, and negating it below leaves it 0.
      const uint256::QuotRem<256> u = zero ? uint256::QuotRem<256>{} : uint256::divRem(a, b);
      const uint256::QuotRem<256> s = zero ? uint256::QuotRem<256>{} : uint256::divRem(abs(a), abs(b));
      // Divides magnitudes and negates when the signs differ. For -2^255 / -1 the quotient is
      // 2^255 and the signs agree, so the word stays as it is and reads as -2^255 again: the
      // overflow wraps, it does not fail.
      const UInt256 sdiv = isNeg(a) != isNeg(b) ? UInt256{} - s.quot : s.quot;
      // The remainder takes the dividend's sign and ignores the divisor's: -7 by 3 and -7 by -3
      // both give -1.
      const UInt256 smod = isNeg(a) ? UInt256{} - s.rem : s.rem;
      const struct {
        const char* code;
        UInt256 want;
      } ops[] = {{"04", u.quot}, {"05", sdiv}, {"06", u.rem}, {"07", smod}};
      for (const auto& op : ops) {
        SCOPED_TRACE(std::string(op.code) + " a=" + uint256::toHex(a) + " b=" + uint256::toHex(b));
        for (bool tracing : {false, true}) {
          // The dividend `a` is listed last because the top of the stack is the left operand.
          // Swapping the two would test b / a.
          auto r = run(EVMFork::FkIstanbul, tracing, op.code, 100, {b, a});
          ASSERT_EQ(r->result, kOk);
          const std::vector<UInt256> st = stackOf(*r->c);
          ASSERT_EQ(st.size(), 1u);
          EXPECT_EQ(uint256::toHex(st[0]), uint256::toHex(op.want));
        }
      }
    }
  }
}

TEST(InterpreterLoop, CarryChainAndBitwiseBodiesAgreeWithTheWordLibrary) {
  const auto isNeg = [](const UInt256& x) { return (x.limbs[3] >> 63) != 0; };
  // With different signs the negative word is the smaller one. With equal signs the unsigned order
  // of two's complement words is already the signed order, so a plain `<` is enough.
  const auto slt = [&](const UInt256& x, const UInt256& y) { return isNeg(x) != isNeg(y) ? isNeg(x) : x < y; };
  const std::vector<UInt256> words = boundaryWords();
  for (const UInt256& a : words) {
    for (const UInt256& b : words) {
      const struct {
        const char* code;
        // Expected words come from the library's own operators, which wrap at 256 bits.
        // Comparisons turn into the words 1 or 0, and the greater-than forms are written as
        // less-than with the operands exchanged.
        UInt256 want;
      } ops[] = {{"01", a + b},
                 {"02", a * b},
                 {"03", a - b},
                 {"10", UInt256{a < b}},
                 {"11", UInt256{b < a}},
                 {"12", UInt256{slt(a, b)}},
                 {"13", UInt256{slt(b, a)}},
                 {"14", UInt256{a == b}},
                 {"16", a & b},
                 {"17", a | b},
                 {"18", a ^ b}};
      for (const auto& op : ops) {
        SCOPED_TRACE(std::string(op.code) + " a=" + uint256::toHex(a) + " b=" + uint256::toHex(b));
        auto r = run(EVMFork::FkIstanbul, false, op.code, 100, {b, a});
        ASSERT_EQ(r->result, kOk);
        const std::vector<UInt256> st = stackOf(*r->c);
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(uint256::toHex(st[0]), uint256::toHex(op.want));
      }
    }
  }
}

TEST(InterpreterLoop, ShiftsAtEveryCount) {
  const auto isNeg = [](const UInt256& x) { return (x.limbs[3] >> 63) != 0; };
  std::vector<UInt256> counts;
  // Covers each limb boundary (64, 128, 192) with its neighbours, and the step from 255, the last
  // count that keeps a bit, to 256 and 257, which keep none.
  for (uint64_t n = 0; n <= 257; ++n) counts.push_back(UInt256{n});
  counts.push_back(UInt256{1} << 64);  // a large count whose low limb is 0
  counts.push_back(maxWord());
  const std::vector<UInt256> xs = {hexWord("0123456789abcdeffedcba9876543210a5a5a5a55a5a5a5affffffff00000001"),
                                   UInt256{1}, UInt256{1} << 255, maxWord(), hexWord("8000000000000001")};
  for (const UInt256& n : counts) {
    // Compares the whole word, not its low limb. For 2^64 the low limb is 0, so a body that looked
    // there alone would return `x` unshifted.
    const bool big = !(n < UInt256{256});
    const uint64_t k = big ? 0 : n.limbs[0];
    for (const UInt256& x : xs) {
      // What an arithmetic shift leaves once every original bit is gone: all ones for a negative
      // word, zero otherwise.
      const UInt256 fill = isNeg(x) ? maxWord() : UInt256{};
      const struct {
        const char* code;
        // The arithmetic shift is built from logical ones: inverting a negative word, shifting in
        // zeros and inverting back brings in ones. For x = 2^255 and k = 1, ~x is 2^255 - 1,
        // shifted it is 2^254 - 1, and inverted again it has every bit from 254 up set except none
        // below, which is -2^254.
        UInt256 want;
      } ops[] = {{"1b", big ? UInt256{} : x << k},
                 {"1c", big ? UInt256{} : x >> k},
                 {"1d", big ? fill : (isNeg(x) ? ~(~x >> k) : x >> k)}};
      for (const auto& op : ops) {
        SCOPED_TRACE(std::string(op.code) + " n=" + uint256::toHex(n) + " x=" + uint256::toHex(x));
        // The count is the top item and the shifted word lies under it.
        auto r = run(EVMFork::FkIstanbul, false, op.code, 100, {x, n});
        ASSERT_EQ(r->result, kOk);
        const std::vector<UInt256> st = stackOf(*r->c);
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(uint256::toHex(st[0]), uint256::toHex(op.want));
      }
    }
  }
}

TEST(InterpreterLoop, SignExtendAtEveryByte) {
  const std::vector<UInt256> words = boundaryWords();
  for (uint64_t k = 0; k <= 33; ++k) {
    for (const UInt256& x : words) {
      // Byte k (from the least significant) carries the sign: bytes above it
      // take its top bit, those up to it stay; k >= 31 leaves x as it is.
      UInt256 want = x;
      // The bound also keeps the shift for the mask at 248 or less, since k = 31 would ask for a
      // shift by the full 256 bits.
      if (k < 31) {
        // The sign is the top bit of byte k, at position 8k + 7. For x = 2^64 - 1 and k = 7 that
        // is bit 63, which is set, so the 192 bits above it fill with ones and the result is -1.
        const bool sign = ((x >> (8 * k + 7)).limbs[0] & 1) != 0;
        const UInt256 low = (UInt256{1} << (8 * k + 8)) - UInt256{1};
        want = sign ? (x | ~low) : (x & low);
      }
      SCOPED_TRACE("k=" + std::to_string(k) + " x=" + uint256::toHex(x));
      auto r = run(EVMFork::FkIstanbul, false, "0b", 100, {x, UInt256{k}});
      ASSERT_EQ(r->result, kOk);
      const std::vector<UInt256> st = stackOf(*r->c);
      ASSERT_EQ(st.size(), 1u);
      EXPECT_EQ(uint256::toHex(st[0]), uint256::toHex(want));
    }
  }
}

TEST(InterpreterLoop, PushDupSwapBodies) {
  const struct {
    const char* name;
    std::string code;
    std::vector<UInt256> stack;
    std::vector<UInt256> want;
    // PUSH data that runs past the end is filled with zeros on the right: 6112 pushes 0x1200, not
    // 0x12. The final pc stops at the code length, so that case ends at 2 and not at 3.
    int64_t pc;
  } cases[] = {
      {"PUSH1", "602a", {}, {UInt256{0x2a}}, 2},
      {"PUSH2 with one data byte", "6112", {}, {UInt256{0x1200}}, 2},
      {"PUSH32 as the last byte", "7f", {}, {UInt256{}}, 1},
      {"PUSH9 whole", "68010203040506070809", {}, {hexWord("010203040506070809")}, 10},
      {"PUSH9 cut", "680102030405", {}, {hexWord("010203040500000000")}, 6},
      {"PUSH8 all ones", "67ffffffffffffffff", {}, {UInt256{~0ULL}}, 9},
      {"PUSH32 all ones", "7f" + std::string(64, 'f'), {}, {maxWord()}, 33},
      {"PUSH1 then POP", "600050", {}, {}, 3},
      {"DUP1", "80", {UInt256{5}}, {UInt256{5}, UInt256{5}}, 1},
      {"SWAP1", "90", {UInt256{1}, UInt256{2}}, {UInt256{2}, UInt256{1}}, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome o = runEverywhere(k.code, 100, k.stack);
    EXPECT_EQ(o.result, kOk);
    EXPECT_EQ(o.stack, k.want);
    EXPECT_EQ(o.pc, k.pc);
  }
  // DUP16 copies the bottom; SWAP16 exchanges top and bottom of 17.
  std::vector<UInt256> sixteen, seventeen;
  // After the loop `sixteen` holds 1 to 16 and `seventeen` only the word 17; the insert below puts
  // 1 to 16 under it. Distinct words show which position DUP16 and SWAP16 really touched.
  for (uint64_t i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back(UInt256{i + 1});
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  Outcome dup = runEverywhere("8f", 3, sixteen);
  ASSERT_EQ(dup.stack.size(), 17u);
  EXPECT_EQ(dup.stack.back(), UInt256{1});
  Outcome swap = runEverywhere("9f", 3, seventeen);
  EXPECT_EQ(swap.stack.front(), UInt256{17});
  EXPECT_EQ(swap.stack.back(), UInt256{1});
}

TEST(InterpreterLoop, FlowAndContextBodies) {
  // PC, GAS (after its own charge), CALLER, CALLVALUE, CALLDATASIZE.
  Outcome ctx = runEverywhere("5860005a333436", 100);
  ASSERT_EQ(ctx.result, kOk);
  // PC pushes 0, the position of its own opcode, even though pc has already moved on. GAS pushes
  // 93: 100 less 2 for PC, 3 for PUSH1 and 2 for GAS itself.
  EXPECT_EQ(ctx.stack, (std::vector<UInt256>{UInt256{0}, UInt256{0}, UInt256{100 - 2 - 3 - 2}, UInt256{1}, UInt256{77},
                                             UInt256{5}}));
  const struct {
    const char* name;
    const char* code;
    // For JUMPI the destination is on top and the condition under it. Two cases need the full
    // words: 2^64 + 2 has low limb 2, where a real JUMPDEST stands, yet must fail, and a condition
    // with only bit 255 set must count as true.
    std::vector<UInt256> stack;
    uint16_t result;
    // Jumps remove their operands before the destination is checked, so nothing is left even where
    // the jump fails.
    size_t stackAfter;
  } cases[] = {
      {"JUMP into PUSH32 data past the end", "600556007f5b", {}, kBadJump, 0},
      {"JUMP onto a JUMPDEST", "600456005b", {}, kOk, 0},
      {"JUMP to the code length", "600556005b", {}, kBadJump, 0},
      {"JUMP to 2^64 + 2", "56005b", {UInt256{2} + (UInt256{1} << 64)}, kBadJump, 0},
      {"JUMPI zero condition ignores a bad destination", "6000600757", {}, kOk, 0},
      {"JUMPI taken on bit 255 only", "57005b", {UInt256{1} << 255, UInt256{2}}, kOk, 0},
      {"JUMPI taken to a bad destination", "5700", {UInt256{1}, UInt256{1}}, kBadJump, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome o = runEverywhere(k.code, 100, k.stack);
    EXPECT_EQ(o.result, k.result);
    EXPECT_EQ(o.stack.size(), k.stackAfter);
  }
  // CALLER of a sender whose first byte is 1 is 2^152.
  auto c = makeFrame(vmStateFor(EVMFork::FkFrontier, nullptr), "33", 10, {});
  // Clears the 1 that `makeFrame` put in the last byte; otherwise the result would be 2^152 + 1.
  // The message may still be changed because the frame has not started.
  c->msg->sender = Address{};
  c->msg->sender[0] = 1;
  ASSERT_EQ(runVmFor(EVMFork::FkFrontier, *c).raw, kOk);
  EXPECT_EQ(c->stack->peek(), UInt256{1} << 152);
}

// Runs of JUMPDESTs (which the plain loop charges in one go) and jumps that
// land on one, with every amount of gas around what they cost: the plain
// instances must stop where the traced ones, one JUMPDEST at a time, stop.
TEST(InterpreterLoop, JumpdestRunsAndLandingsAtEveryGas) {
  struct Case {
    std::string name;
    std::string code;
    // JUMPDEST costs 1 and STOP nothing. In the loop case one pass costs 1 for JUMPDEST, 3 each
    // for PUSH1, SWAP1, SUB, DUP1 and the PUSH1 of destination 2, and 10 for JUMPI, in total 26.
    // The counter goes 3, 2, 1, 0 over three passes, so with the first PUSH1 the run costs 81.
    uint64_t cost;  // of the whole run
  };
  std::vector<Case> cases;
  // Lengths on both sides of 16 and 32 as well as very short ones, so that a body working on
  // blocks of bytes is tried with full blocks and with remainders.
  for (size_t n : {1, 2, 15, 16, 17, 32, 33, 47}) {
    std::string dests;
    for (size_t i = 0; i < n; ++i) dests += "5b";
    cases.push_back({std::to_string(n) + " JUMPDESTs then STOP", dests + "00", n});
    cases.push_back({std::to_string(n) + " JUMPDESTs to the end of the code", dests, n});
    // PUSH1 1, PUSH1 1, ADD, then the run: a run after other opcodes.
    cases.push_back({"ADD then " + std::to_string(n) + " JUMPDESTs", "6001600101" + dests + "00", 9 + n});
  }
  // PUSH1 4, JUMP, STOP, then JUMPDESTs: the jump lands on the first.
  cases.push_back({"JUMP onto three JUMPDESTs", "600456005b5b5b00", 3 + 8 + 3});
  cases.push_back({"JUMP onto the last byte",
                   "60045600"
                   "5b",
                   3 + 8 + 1});
  // PUSH1 1, PUSH1 6, JUMPI, STOP, JUMPDEST, JUMPDEST, STOP.
  cases.push_back({"JUMPI onto two JUMPDESTs",
                   "600160065700"
                   "5b5b00",
                   3 + 3 + 10 + 2});
  // A loop: JUMPDEST, PUSH1 1, SWAP1, SUB, DUP1, PUSH1 0, JUMPI with the
  // counter below: it jumps back onto its JUMPDEST twice.
  cases.push_back({"a loop of three passes", "60035b600190038060025700", 3 + 3 * 26});
  for (const Case& k : cases) {
    // Starts at 0 so that the gas runs out at each possible opcode in turn. On the short runs
    // `runEverywhere` still compares gas left, pc and stack between plain and traced instances;
    // the two extra values show that a surplus is returned.
    for (uint64_t gas = 0; gas <= k.cost + 2; ++gas) {
      SCOPED_TRACE(k.name + " with gas " + std::to_string(gas));
      const Outcome o = runEverywhere(k.code, gas);
      EXPECT_EQ(o.result, gas >= k.cost ? kOk : kOog);
      if (gas >= k.cost) {
        EXPECT_EQ(o.gasLeft, gas - k.cost);
      }
    }
  }
}

// MSTORE, MSTORE8 and MLOAD that grow memory, past the first block too
// (where the block moves under the store), with the exact gas of the growth
// and one less: the bytes land where they belong, memory grows by whole
// words, and a short charge fails out of gas.
TEST(InterpreterLoop, MemoryBodiesGrowAndChargeTheExpansion) {
  // Total price of a memory of this size: 3 per word plus the squared word count over 512, rounded
  // down. For 200001 bytes that is 6251 words, 18753 + 76318 = 95071. Each growth pays the
  // difference between two such totals, so the sum over several steps depends on the final size
  // alone.
  const auto memCost = [](uint64_t bytes) {
    const uint64_t w = (bytes + 31) / 32;
    return 3 * w + w * w / 512;
  };
  const std::string valueHex = "f3a1c5e7092b4d6f81a3c5e7f9b1d3f5e7c9a1b3d5f7e9c1a3b5d7f9e1c3a5b7";
  const UInt256 value = hexWord(valueHex);
  // PUSH3 with a six-digit offset: 200000 becomes 62030d40. Values must stay below 2^24, since the
  // buffer has room for eight characters and the terminator.
  const auto push3 = [](uint64_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "62%06llx", static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  const std::string pushValue = "7f" + valueHex;
  for (uint64_t first : {0, 1, 31, 1000}) {
    for (uint64_t second : {5, 33, 4096, 70001, 200000}) {
      // MSTORE value at `first`, MSTORE8 of its low byte at `second`, then
      // MLOAD of the word that ends with that byte (or starts with it).
      const uint64_t loadAt = second < 31 ? second : second - 31;
      const std::string code =
          pushValue + push3(first) + "52" + pushValue + push3(second) + "53" + push3(loadAt) + "51" + "00";
      // The highest byte touched by the three accesses, plus one. The load can decide it: with
      // stores at 0 and 5 the load starts at 5 and ends at 37, so memory needs two words.
      const uint64_t top = std::max({first + 32, second + 1, loadAt + 32});
      // Eight opcodes cost 3 each: five pushes, MSTORE, MSTORE8 and MLOAD. The closing STOP is
      // free.
      const uint64_t cost = 8 * 3 + memCost(top);
      for (uint64_t gas : {cost - 1, cost}) {
        SCOPED_TRACE("MSTORE at " + std::to_string(first) + ", MSTORE8 at " + std::to_string(second) + ", gas " +
                     std::to_string(gas));
        auto r = run(EVMFork::FkIstanbul, false, code, gas);
        if (gas < cost) {
          EXPECT_EQ(r->result, kOog);
          continue;
        }
        ASSERT_EQ(r->result, kOk);
        EXPECT_EQ(r->c->gasMeter.executionGasLeft, 0u);
        const EvmMemory& m = r->c->memory;
        EXPECT_EQ(m.length, static_cast<int64_t>((top + 31) / 32 * 32));
        std::vector<uint8_t> want(static_cast<size_t>(m.length), 0);
        const auto be = uint256::toBytesBE(value);
        // The word goes in before the single byte, as in the code under test. The order matters
        // when they overlap: with stores at 0 and 5, byte 5 must hold the later value.
        std::copy(be.begin(), be.end(), want.begin() + static_cast<ptrdiff_t>(first));
        want[second] = be[31];
        // Compares the whole memory, so stray writes and growth that was not zeroed are found too.
        EXPECT_TRUE(std::equal(want.begin(), want.end(), m.data));
        UInt256 loaded{};
        for (uint64_t i = 0; i < 32; ++i) loaded = (loaded << 8) | UInt256{want[loadAt + i]};
        EXPECT_EQ(stackOf(*r->c), std::vector<UInt256>{loaded});
      }
    }
  }
}

TEST(InterpreterLoop, JumpBitmapIsBuiltOnceAndShared) {
  auto code = newCodeBytes(utils::hexToSeqByte("600456005b"), false);
  for (int i = 0; i < 2; ++i) {
    auto msg = std::make_shared<Message>();
    msg->gas = 100;
    auto c = newComputation({.vmState = vmStateFor(EVMFork::FkIstanbul, nullptr), .msg = msg, .code = code});
    EXPECT_EQ(runVmFor(EVMFork::FkIstanbul, *c).raw, kOk);
    // The JUMPDEST at position 4 sets bit 4 of the first byte, 0x10. The second frame shares the
    // code object and must find the map unchanged, neither extended nor rebuilt differently.
    EXPECT_EQ(code->jumpdests, std::vector<uint8_t>{0x10});
  }
}

// ---- handlers, suspension and tracing -------------------------------------------------

TEST(InterpreterLoop, HandlerEntriesChargeTheForksCostFirst) {
  // BALANCE one gas short of each fork's charge: the handler never runs.
  const uint64_t costs[8] = {20, 20, 400, 400, 400, 400, 400, 700};
  for (size_t i = 0; i < 8; ++i) {
    for (bool tracing : {false, true}) {
      auto shortGas = run(loopForks[i], tracing, "31", costs[i] - 1, {UInt256{1}});
      EXPECT_EQ(shortGas->result, kOog);
      EXPECT_EQ(shortGas->c->gasMeter.executionGasLeft, costs[i] - 1);
      EXPECT_EQ(shortGas->c->stack->peek(), UInt256{1});
    }
  }
  // A handler's failure passes through unchanged, with the fixed charge kept.
  const Outcome mul = runEverywhere("02", 25);
  EXPECT_EQ(mul.result, kShort);
  EXPECT_EQ(mul.gasLeft, 20u);
}

namespace {

// A frame tree through the frame driver: the caller CALLs a contract that
// returns the word 0x2a, then loads it from its memory.
struct CallWorld {
  BaseVMStateRef vm;
  ComputationRef top;

  // `fork` selects the table and loop, `hf` is stored separately in the VM state, so callers must
  // pass a matching pair.
  CallWorld(EVMFork fork, HardFork hf, Tracer* tracer) {
    registerLoopInstances();
    vm = vmStateFor(fork, tracer);
    vm->hardFork = hf;
    auto db = newCoreDbRef();
    vm->comRef = newCommonRef(db, chainConfigForNetwork(UInt256{1}).value()).value();
    vm->ledger = Ledger::init(txFrameBegin(baseTxFrame(db)), false, true, false);
    Address callee, self;
    callee[19] = 0xCA;
    self[19] = 0xAB;
    // Stores 0x2a as a word at offset 0 and returns those 32 bytes. The address ending in 0xCA
    // must match the one pushed by the caller's code below.
    vm->ledger->setCode(callee, utils::hexToSeqByte("602a60005260206000f3"));
    auto msg = std::make_shared<Message>();
    msg->gas = 100000;
    msg->currentTarget = msg->codeAddress = self;
    // The pushes are CALL's operands in reverse: 32 bytes of output at offset 0, no input, no
    // value, address 0xCA and 65535 gas. The output lands at offset 0, where the final MLOAD reads
    // it. `keepStack` is set because the test inspects `finalStack` afterwards.
    top = newComputation({.vmState = vm,
                          .msg = msg,
                          .code = newCodeBytes(utils::hexToSeqByte("60206000600060006000"
                                                                   "60ca61fffff1600051"),
                                               false),
                          .keepStack = true});
  }
};

}  // namespace

TEST(InterpreterLoop, CallSuspendsAndTheDriverResumesAfterIt) {
  for (bool tracing : {false, true}) {
    // Declared before the world that points to it, so the tracer is destroyed after the frames.
    RecordingTracer tracer;
    CallWorld w(EVMFork::FkSpurious, HardFork::Spurious, tracing ? &tracer : nullptr);
    interpreter_dispatch::execCallOrCreate(*w.top);
    ASSERT_EQ(w.top->error, nullptr) << w.top->error->info;
    // The lower word is CALL's success flag and the upper one the callee's answer, so both the
    // resumed stack and the copied return data are checked.
    EXPECT_EQ(w.top->finalStack, (std::vector<UInt256>{UInt256{1}, UInt256{0x2a}}));
    if (!tracing) continue;
    std::vector<Op> ops;
    for (const Step& s : tracer.steps) ops.push_back(s.op);
    // One tracer sees both frames in execution order: eight opcodes of the caller up to CALL, six
    // of the callee, then the caller's last two. Reaching the end of the code adds no STOP step.
    const std::vector<Op> want = {Op::Push1, Op::Push1,  Op::Push1, Op::Push1, Op::Push1,  Op::Push1,
                                  Op::Push2, Op::Call,   Op::Push1, Op::Push1, Op::Mstore, Op::Push1,
                                  Op::Push1, Op::Return, Op::Push1, Op::Mload};
    EXPECT_EQ(ops, want);
    // The loop leaves the CALL's end hook to the driver; every other step ended in the loop.
    for (size_t i = 0; i < tracer.steps.size(); ++i) {
      if (tracer.steps[i].op != Op::Call) {
        EXPECT_TRUE(tracer.steps[i].ended) << i;
      }
    }
  }
}

TEST(TracingLoop, OneStepPerExecutedOpcode) {
  const struct {
    const char* name;
    const char* code;
    uint64_t gas;
    size_t stackItems;
    std::vector<Op> ops;
    bool lastEnded;
    // The frame's last instruction once the loop returns. It reads STOP when execution runs off
    // the end, even though the tracer saw no such step, and the failing opcode after an error.
    Op instr;
  } cases[] = {
      {"empty code", "", 10, 0, {}, true, Op::Stop},
      {"a single STOP", "00", 10, 0, {}, true, Op::Stop},
      {"STOP with more code after it", "0000", 10, 0, {Op::Stop}, true, Op::Stop},
      {"PUSH1 then the end of the code", "6001", 10, 0, {Op::Push1}, true, Op::Stop},
      {"ADD out of gas", "01", 2, 2, {Op::Add}, false, Op::Add},
      {"ADD short of items", "01", 5, 1, {Op::Add}, false, Op::Add},
      {"INVALID with no gas", "fe", 0, 0, {Op::Invalid}, false, Op::Invalid},
      {"a jump loop",
       "6003565b600160010160",
       100,
       0,
       {Op::Push1, Op::Jump, Op::JumpDest, Op::Push1, Op::Push1, Op::Add, Op::Push1},
       true,
       Op::Stop},
  };
  for (EVMFork f : loopForks) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(evmForkName(f)) + ": " + k.name);
      auto r = run(f, true, k.code, k.gas, filled(k.stackItems));
      std::vector<Op> ops;
      for (const Step& s : r->tracer.steps) ops.push_back(s.op);
      EXPECT_EQ(ops, k.ops);
      // Written as `i + 1 < size` because the size is unsigned: subtracting 1 from an empty list
      // would wrap. Only the last step may remain open.
      for (size_t i = 0; i + 1 < r->tracer.steps.size(); ++i) EXPECT_TRUE(r->tracer.steps[i].ended);
      if (!r->tracer.steps.empty()) {
        EXPECT_EQ(r->tracer.steps.back().ended, k.lastEnded);
      }
      EXPECT_EQ(r->c->instr, k.instr);
    }
  }
  // Each step sees pc past its opcode and the gas before its charge.
  auto r = run(EVMFork::FkIstanbul, true, "60016002010000", 20);
  // Four steps: PUSH1, PUSH1, ADD and the first STOP, which has another byte after it. ADD sits at
  // position 4 and sees pc 5 with 20 - 3 - 3 = 14 gas; STOP sees 11.
  ASSERT_EQ(r->tracer.steps.size(), 4u);
  EXPECT_EQ(r->tracer.steps[2].pc, 5);
  EXPECT_EQ(r->tracer.steps[2].gasLeft, 14u);
  EXPECT_EQ(r->tracer.steps[3].gasLeft, 11u);
}
