// The frame driver with the call and create handlers, run by a minimal
// interpreter loop of this test (the real loops live elsewhere): nested
// calls and creates 1024 deep on a small native stack, value moves, revert
// data, dispatch-error texts and the code-deposit rules.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/interpreter/interpreter_dispatch.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_call.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_create.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_helpers.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/evm/state.hpp"
#include "uint256/endians2.hpp"

using namespace execution_chain;

namespace {

int64_t gMaxDepth = 0;

UInt256 word(const Address& a) {
  std::array<uint8_t, 32> be{};
  std::memcpy(be.data() + 12, a.data.data(), 20);
  return uint256::fromBytesBE<256>(be);
}

// Just enough of a loop to drive the handlers: PUSHn, POP, ADDRESS, GAS,
// CODESIZE, CODECOPY, MSTORE8, CALL, CREATE, CREATE2, RETURN, REVERT, STOP;
// anything else is an invalid instruction.
EvmResultVoid testLoop(Computation& c) {
  gMaxDepth = std::max(gMaxDepth, c.msg->depth);
  EvmStack& s = *c.stack;
  auto pop = [&] { return s.pop().value(); };
  while (!c.code.atEnd()) {
    const auto op = static_cast<Op>(c.code.code->bytes[static_cast<size_t>(c.code.pc++)]);
    const GasCost& cost = c.vmState->gasCosts[op];
    if (cost.kind() == GasCostKind::GckFixed) {
      if (c.gasMeter.executionGasLeft < cost.cost()) return EvmResultVoid::err(EvmErrorCode::OutOfGas);
      c.gasMeter.executionGasLeft -= cost.cost();
      c.gasMeter.executionGasUsed += cost.cost();
    }
    const auto b = static_cast<uint8_t>(op);
    if (b >= 0x60 && b <= 0x7F) {
      UInt256 v{};
      for (int i = 0; i < b - 0x5F; ++i) v = (v << 8) | UInt256{c.code.getImmediateByte()};
      if (auto r = s.push(v); r.isErr()) return r;
      continue;
    }
    EvmResultVoid r = EvmResultVoid::ok();
    switch (op) {
      case Op::Stop: return EvmResultVoid::ok();
      case Op::Pop: (void)pop(); break;
      case Op::Address: r = s.push(word(c.msg->currentTarget)); break;
      case Op::Gas: r = s.push(UInt256{c.gasMeter.executionGasLeft}); break;
      case Op::CodeSize: r = s.push(UInt256{static_cast<uint64_t>(c.code.len())}); break;
      case Op::CodeCopy: {
        const auto mem = static_cast<int64_t>(pop().limbs[0]);
        const auto pos = static_cast<int64_t>(pop().limbs[0]);
        const auto len = static_cast<int64_t>(pop().limbs[0]);
        memory::writePadded(c.memory, c.code.code->bytes, mem, pos, len);
        break;
      }
      case Op::Mstore8: {
        const auto mem = static_cast<int64_t>(pop().limbs[0]);
        const auto v = pop();
        memory::writePadded(c.memory, std::array<uint8_t, 1>{static_cast<uint8_t>(v.limbs[0])}, mem, 0, 1);
        break;
      }
      case Op::Call:
        r = oph_call::callOp(c);
        if (r.isOk() && c.continuation) return r;
        break;
      case Op::Create:
        r = oph_create::createOp(c);
        if (r.isOk() && c.continuation) return r;
        break;
      case Op::Create2:
        r = oph_create::create2Op(c);
        if (r.isOk() && c.continuation) return r;
        break;
      case Op::Return:
      case Op::Revert: {
        const auto pos = static_cast<size_t>(pop().limbs[0]);
        const auto len = static_cast<size_t>(pop().limbs[0]);
        oph_helpers::growMemory(c, static_cast<GasNatural>(pos), static_cast<GasNatural>(len));
        c.output.assign(c.memory.data + pos, c.memory.data + pos + len);
        if (op == Op::Revert) computation::setError(c, StatusCode::Revert, "revert", false);
        return EvmResultVoid::ok();
      }
      default: return EvmResultVoid::err(EvmErrorCode::InvalidInstruction);
    }
    if (r.isErr()) return r;
  }
  return EvmResultVoid::ok();
}

struct World {
  CoreDbRef db = newCoreDbRef();
  BaseVMStateRef vm = std::make_shared<BaseVMState>();
  Address sender, target;

  explicit World(EVMFork fork) {
    vm->ledger = Ledger::init(txFrameBegin(baseTxFrame(db)), false, true, false);
    vm->fork = fork;
    vm->gasCosts = forkToSchedule(fork);
    interpreter_dispatch::registerRunVM(fork, false, testLoop);
    sender[19] = 0x51;
    target[19] = 0x7A;
  }

  ComputationRef topFrame(CallKind kind, std::vector<uint8_t> code, uint64_t gas, UInt256 value = UInt256{}) {
    auto msg = std::make_shared<Message>();
    msg->kind = kind;
    msg->gas = gas;
    msg->sender = sender;
    msg->currentTarget = target;
    msg->codeAddress = target;
    msg->value = value;
    return newComputation({.vmState = vm, .msg = msg, .code = std::make_shared<CodeBytes>(std::move(code), false)});
  }
};

// Runs `f` on a thread whose whole native stack is 256 KiB.
template <class F>
void onSmallStack(F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<F*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, trampoline, &f), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace

// Every frame calls itself with all its gas until the depth limit stops it.
TEST(FrameDriver, CallChain1024DeepOnSmallStack) {
  World w(EVMFork::FkCancun);
  // PUSH1 0 x5 (out len/pos, in len/pos, value), ADDRESS, GAS, CALL, STOP
  const std::vector<uint8_t> code = {0x60, 0, 0x60, 0, 0x60, 0, 0x60, 0, 0x60, 0, 0x30, 0x5A, 0xF1, 0x00};
  w.vm->ledger->setCode(w.target, code);
  auto top = w.topFrame(CallKind::Call, code, uint64_t{1} << 62);
  gMaxDepth = 0;
  onSmallStack([&] { interpreter_dispatch::execCallOrCreate(*top); });
  EXPECT_EQ(gMaxDepth, 1024);
  EXPECT_EQ(top->error, nullptr);
  EXPECT_EQ(top->stack, nullptr);  // released
  EXPECT_EQ(top->savePoint, nullptr);
}

// Init code that copies itself to memory and creates it again.
TEST(FrameDriver, CreateChain1024DeepOnSmallStack) {
  World w(EVMFork::FkCancun);
  // CODESIZE PUSH1 0 PUSH1 0 CODECOPY ; CODESIZE PUSH1 0 PUSH1 0 CREATE ; STOP
  const std::vector<uint8_t> init = {0x38, 0x60, 0, 0x60, 0, 0x39, 0x38, 0x60, 0, 0x60, 0, 0xF0, 0x00};
  w.vm->ledger->setBalance(w.sender, UInt256{1});
  auto top = w.topFrame(CallKind::Create, init, uint64_t{1} << 62);
  gMaxDepth = 0;
  onSmallStack([&] { interpreter_dispatch::execCallOrCreate(*top); });
  EXPECT_EQ(gMaxDepth, 1024);
  EXPECT_EQ(top->error, nullptr);
  // the top create at Spurious and later starts the new account at nonce 1,
  // and its own CREATE raised that to 2
  EXPECT_EQ(w.vm->ledger->getNonce(w.target), 2u);
}

TEST(FrameDriver, DispatchErrorNamesCodeAndDepth) {
  World w(EVMFork::FkCancun);
  auto top = w.topFrame(CallKind::Call, {0xFE}, 100000);
  interpreter_dispatch::execCallOrCreate(*top);
  ASSERT_NE(top->error, nullptr);
  EXPECT_EQ(top->error->info, "Opcode Dispatch Error: InvalidInstruction, depth=1");
  EXPECT_TRUE(computation::shouldBurnGas(*top));

  // the same failure one frame down reads depth=2 and burns only the child's gas
  World w2(EVMFork::FkCancun);
  Address callee;
  callee[19] = 0xCC;
  w2.vm->ledger->setCode(callee, std::vector<uint8_t>{0xFE});
  std::vector<uint8_t> code = {0x60, 0, 0x60, 0, 0x60, 0, 0x60, 0, 0x60, 0, 0x73};
  code.insert(code.end(), callee.data.begin(), callee.data.end());
  code.insert(code.end(), {0x61, 0x27, 0x10, 0xF1, 0x00});  // PUSH2 10000 CALL STOP
  auto top2 = w2.topFrame(CallKind::Call, code, 100000);
  interpreter_dispatch::execCallOrCreate(*top2);
  EXPECT_EQ(top2->error, nullptr);
  EXPECT_GT(top2->gasMeter.executionGasLeft, 100000u - 20000u);
}

TEST(FrameDriver, ValueMovesOnlyForCallKind) {
  for (CallKind kind : {CallKind::Call, CallKind::DelegateCall, CallKind::CallCode}) {
    World w(EVMFork::FkLondon);
    w.vm->ledger->setBalance(w.sender, UInt256{100});
    auto top = w.topFrame(kind, {0x00}, 50000, UInt256{30});
    interpreter_dispatch::execCallOrCreate(*top);
    ASSERT_EQ(top->error, nullptr);
    const bool moved = kind == CallKind::Call;
    EXPECT_EQ(w.vm->ledger->getBalance(w.sender), UInt256{moved ? 70u : 100u});
    EXPECT_EQ(w.vm->ledger->getBalance(w.target), UInt256{moved ? 30u : 0u});
  }
}

TEST(FrameDriver, ChildRevertDataBecomesReturnData) {
  World w(EVMFork::FkCancun);
  Address callee;
  callee[19] = 0xCD;
  // MSTORE8(0, 0xAB); REVERT(0, 1)
  w.vm->ledger->setCode(callee, std::vector<uint8_t>{0x60, 0xAB, 0x60, 0, 0x53, 0x60, 1, 0x60, 0, 0xFD});
  std::vector<uint8_t> code = {0x60, 1, 0x60, 0, 0x60, 0, 0x60, 0, 0x60, 0, 0x73};
  code.insert(code.end(), callee.data.begin(), callee.data.end());
  code.insert(code.end(), {0x61, 0x27, 0x10, 0xF1, 0x00});
  auto top = w.topFrame(CallKind::Call, code, 100000);
  interpreter_dispatch::execCallOrCreate(*top);
  ASSERT_EQ(top->error, nullptr);
  EXPECT_EQ(top->returnData, (Bytes{0xAB}));
}

TEST(FrameDriver, CodeDepositRules) {
  struct Case {
    EVMFork fork;
    uint8_t firstByte;
    int64_t size;
    bool ok;
  };
  const Case cases[] = {
      {EVMFork::FkBerlin, 0xEF, 1, true},  // 0xEF refused only from London
      {EVMFork::FkLondon, 0xEF, 1, false},       {EVMFork::FkLondon, 0x00, 24576, true},
      {EVMFork::FkLondon, 0x00, 24577, false},  // size limit from Spurious Dragon
      {EVMFork::FkHomestead, 0x00, 24577, true},
  };
  for (const auto& tc : cases) {
    World w(tc.fork);
    // MSTORE8(0, firstByte); RETURN(0, size)
    std::vector<uint8_t> init = {0x60, tc.firstByte, 0x60, 0, 0x53, 0x62};
    init.push_back(static_cast<uint8_t>(tc.size >> 16));
    init.push_back(static_cast<uint8_t>(tc.size >> 8));
    init.push_back(static_cast<uint8_t>(tc.size));
    init.insert(init.end(), {0x60, 0, 0xF3});
    auto top = w.topFrame(CallKind::Create, init, 30'000'000);
    interpreter_dispatch::execCallOrCreate(*top);
    EXPECT_EQ(top->error == nullptr, tc.ok) << static_cast<int>(tc.fork) << " " << tc.size;
    EXPECT_EQ(w.vm->ledger->getCodeSize(w.target), tc.ok ? tc.size : 0);
  }
}

TEST(CallHandlers, StaticValueAndSoftFailures) {
  World w(EVMFork::FkCancun);
  auto c = w.topFrame(CallKind::Call, {0x00}, 100000);
  c->vmState->ledger->beginSavePoint();
  auto pushCall = [&](uint64_t value, uint64_t gas) {
    for (uint64_t v : {0u, 0u, 0u, 0u}) ASSERT_TRUE(c->stack->push(UInt256{v}).isOk());
    ASSERT_TRUE(c->stack->push(UInt256{value}).isOk());
    ASSERT_TRUE(c->stack->push(UInt256{0x1234}).isOk());
    ASSERT_TRUE(c->stack->push(UInt256{gas}).isOk());
  };
  // static frame: value 1 refused before anything is popped, value 0 proceeds
  c->msg->flags.incl(MsgFlag::Static);
  pushCall(1, 1000);
  EXPECT_EQ(oph_call::callOp(*c).error(), EvmErrorCode::StaticContext);
  EXPECT_EQ(c->stack->len(), 7);
  while (c->stack->len() > 0) (void)c->stack->pop();
  pushCall(0, 1000);
  ASSERT_TRUE(oph_call::callOp(*c).isOk());
  EXPECT_NE(c->continuation, nullptr);
  c->continuation = nullptr;
  c->child = nullptr;
  (void)c->stack->pop();

  // a value the sender lacks: no child, 0 pushed, return data cleared; the
  // lent child gas comes back with its 2,300 stipend, so the caller keeps
  // paying only the call cost less the stipend
  c->msg->flags.excl(MsgFlag::Static);
  c->returnData = {1, 2, 3};
  const uint64_t before = c->gasMeter.executionGasUsed;
  pushCall(5, 1000);
  ASSERT_TRUE(oph_call::callOp(*c).isOk());
  EXPECT_EQ(c->continuation, nullptr);
  EXPECT_EQ(c->stack->len(), 1);
  EXPECT_EQ(c->stack->peek(0), UInt256{});
  EXPECT_TRUE(c->returnData.empty());
  EXPECT_EQ(c->gasMeter.executionGasUsed - before, 100u + 9000u + 25000u - 2300u);  // warm, value, new account
}

// A call refused for depth still grows memory over its input and output
// ranges: the expansion it paid for is there (MSIZE), not paid twice.
TEST(CallHandlers, CallAtMaximumDepthGrowsMemory) {
  World w(EVMFork::FkCancun);
  auto c = w.topFrame(CallKind::Call, {0x00}, 100000);
  c->vmState->ledger->beginSavePoint();
  c->msg->depth = 1024;
  // CALL(gas 1000, 0x1234, value 0, in 0..32, out 64..96)
  for (uint64_t v : {32u, 64u, 32u, 0u, 0u, 0x1234u, 1000u}) ASSERT_TRUE(c->stack->push(UInt256{v}).isOk());
  const uint64_t before = c->gasMeter.executionGasUsed;
  ASSERT_TRUE(oph_call::callOp(*c).isOk());
  EXPECT_EQ(c->continuation, nullptr);
  EXPECT_EQ(c->stack->peek(0), UInt256{});
  EXPECT_EQ(c->memory.length, 96);
  EXPECT_EQ(c->gasMeter.executionGasUsed - before, 2600u + 9u);  // cold account, three words
}
