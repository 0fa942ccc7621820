// Transactions run with a block-access-list tracker on the VM state: what the
// frame driver, the handlers and the transaction code report, and what a
// reverting frame leaves in the list. A minimal loop of this test drives the
// real handlers (the interpreter loops live elsewhere).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/db/bal_utils.hpp"
#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/interpreter/interpreter_dispatch.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_call.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_envinfo.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_memory.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/transaction.hpp"
#include "execution_chain/transaction/call_common.hpp"

using namespace execution_chain;

namespace {

// PUSHn, SSTORE, SLOAD, BALANCE, CALL, POP, REVERT and STOP through the Amsterdam handlers.
EvmResultVoid miniLoop(Computation& c) {
  EvmStack& s = *c.stack;
  while (!c.code.atEnd()) {
    const auto op = static_cast<Op>(c.code.code->bytes[static_cast<size_t>(c.code.pc++)]);
    const auto b = static_cast<uint8_t>(op);
    if (b >= 0x60 && b <= 0x7F) {
      UInt256 v{};
      for (int i = 0; i < b - 0x5F; ++i) v = (v << 8) | UInt256{c.code.getImmediateByte()};
      if (auto r = s.push(v); r.isErr()) return r;
      continue;
    }
    EvmResultVoid r = EvmResultVoid::ok();
    switch (op) {
      case Op::Stop: return r;
      case Op::Pop: (void)s.pop(); break;
      case Op::Sstore: r = oph_memory::sstoreOp(c); break;
      case Op::Sload: r = oph_memory::sloadOp(c); break;
      case Op::Balance: r = oph_envinfo::balanceEIP2929Op(c); break;
      case Op::Call:
        r = oph_call::callOp(c);
        if (r.isOk() && c.continuation) return r;
        break;
      case Op::Revert: computation::setError(c, StatusCode::Revert, "revert", false); return r;
      default: return EvmResultVoid::err(EvmErrorCode::InvalidInstruction);
    }
    if (r.isErr()) return r;
  }
  return EvmResultVoid::ok();
}

Address addr(uint8_t b) {
  Address a;
  a[0] = 0xC0;
  a[19] = b;
  return a;
}

std::vector<uint8_t> push1(uint8_t v) { return {0x60, v}; }
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An Amsterdam VM state over an empty ledger.
BaseVMStateRef amsterdamState() {
  auto vm = std::make_shared<BaseVMState>();
  auto db = newCoreDbRef();
  vm->comRef = newCommonRef(db, chainConfigForNetwork(UInt256{1}).value()).value();
  vm->ledger = Ledger::init(txFrameBegin(baseTxFrame(db)), false, true, false);
  vm->hardFork = HardFork::Amsterdam;
  vm->fork = toEVMFork(vm->hardFork);
  vm->gasCosts = forkToSchedule(vm->fork);
  return vm;
}

// A transaction from `sender` to `to` at gas price 1, with
// `gasAboveIntrinsic` for its execution.
CallResult runTx(const BaseVMStateRef& vm, const Address& sender, const Address& to, uint64_t value,
                 uint64_t gasAboveIntrinsic) {
  eth::Transaction tx;
  tx.txType = eth::TxType::TxEip1559;
  tx.to = results::ok(to);
  tx.value = UInt256{value};
  CallParams p;
  p.vmState = vm;
  p.effectiveGasPrice = UInt256{1};
  p.sender = sender;
  p.tx = &tx;
  p.intrinsic = intrinsicGas(tx, vm->hardFork, sender);
  tx.gasLimit = p.intrinsic.execution + gasAboveIntrinsic;
  return runComputation(p);
}

struct BalWorld {
  BaseVMStateRef vm = amsterdamState();
  std::shared_ptr<BlockAccessListTracker> tracker;
  Address sender = addr(0x01), a = addr(0xA0), b = addr(0xB0), c = addr(0xCC);

  BalWorld() {
    interpreter_dispatch::registerRunVM(vm->fork, false, miniLoop);
    Ledger& l = *vm->ledger;
    l.setBalance(sender, UInt256{10'000'000'000});
    l.setStorage(a, UInt256{2}, UInt256{22});
    l.setNonce(a, 1);
    // B writes slot 3 and reverts.
    l.setCode(b, cat({push1(9), push1(3), {0x55}, push1(0), push1(0), {0xFD}}));
    l.setNonce(b, 1);
    l.setBalance(c, UInt256{1});
    tracker = std::make_shared<BlockAccessListTracker>(ReadOnlyLedger(vm->ledger));
    tracker->setBlockAccessIndex(1);
    vm->balTracker = tracker;
  }
  ~BalWorld() { interpreter_dispatch::registerRunVM(vm->fork, false, nullptr); }

  CallResult run(const std::vector<uint8_t>& codeOfA, uint64_t value) {
    vm->ledger->setCode(a, codeOfA);
    return runTx(vm, sender, a, value, 2'000'000 - 21'000);
  }

  const eth::AccountChanges* find(const eth::BlockAccessList& l, const Address& x) {
    const int64_t i = findAccountChanges(l, x);
    return i < 0 ? nullptr : &l[static_cast<size_t>(i)];
  }
};

std::vector<uint8_t> push20(const Address& x) {
  std::vector<uint8_t> out(21, 0x73);
  std::memcpy(out.data() + 1, x.data.data(), 20);
  return out;
}

// SSTORE(1, v); SLOAD(2); CALL B; BALANCE(C); then STOP or REVERT.
std::vector<uint8_t> codeOfA(const BalWorld& w, uint8_t v, bool revertAtEnd) {
  return cat({push1(v),
              push1(1),
              {0x55},  // SSTORE
              push1(2),
              {0x54, 0x50},  // SLOAD, POP
              push1(0),
              push1(0),
              push1(0),
              push1(0),
              push1(0),  // ret, args, value
              push20(w.b),
              {0x62, 0x0F, 0x42, 0x40},
              {0xF1, 0x50},  // CALL B, POP
              push20(w.c),
              {0x31, 0x50},  // BALANCE(C), POP
              revertAtEnd ? std::vector<uint8_t>{0xFD} : std::vector<uint8_t>{0x00}});
}

TEST(BalTx, TransactionsRecordedUnderTheirIndexes) {
  BalWorld w;
  auto r = w.run(codeOfA(w, 7, false), 5);
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_FALSE(w.tracker->hasPendingCallFrame());
  const UInt256 senderAfter1 = w.vm->ledger->getBalance(w.sender);

  // The second transaction's top frame reverts: its own writes become
  // reads, but the fee, the nonce and the refund still belong to it.
  w.tracker->setBlockAccessIndex(2);
  r = w.run(codeOfA(w, 8, true), 0);
  EXPECT_EQ(r.status, StatusCode::Revert);
  EXPECT_FALSE(w.tracker->hasPendingCallFrame());
  const UInt256 senderAfter2 = w.vm->ledger->getBalance(w.sender);

  const eth::BlockAccessList& list = w.tracker->blockAccessList();
  const auto* sender = w.find(list, w.sender);
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(sender->nonceChanges, (std::vector<eth::NonceChange>{{1, 1}, {2, 2}}));
  EXPECT_EQ(sender->balanceChanges, (std::vector<eth::BalanceChange>{{1, senderAfter1}, {2, senderAfter2}}));

  const auto* a = w.find(list, w.a);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->balanceChanges, (std::vector<eth::BalanceChange>{{1, UInt256{5}}}));
  ASSERT_EQ(a->storageChanges.size(), 1u);
  EXPECT_EQ(a->storageChanges[0].slot, UInt256{1});
  EXPECT_EQ(a->storageChanges[0].changes, (std::vector<eth::StorageChange>{{1, UInt256{7}}}));
  EXPECT_EQ(a->storageReads, std::vector<UInt256>{UInt256{2}});
  EXPECT_TRUE(a->nonceChanges.empty());

  // B's write was reverted in both transactions: only a read remains.
  const auto* b = w.find(list, w.b);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->storageChanges.empty());
  EXPECT_EQ(b->storageReads, std::vector<UInt256>{UInt256{3}});
  EXPECT_TRUE(b->balanceChanges.empty());

  // C was only looked at.
  const auto* c = w.find(list, w.c);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->balanceChanges.empty() && c->storageChanges.empty() && c->storageReads.empty());

  // Under index 2, A's reverted write of slot 1 is a read.
  const BalIndexLists* l2 = w.tracker->builder().lists(2);
  ASSERT_NE(l2, nullptr);
  bool slot1Read = false;
  for (const auto& rec : l2->slots)
    if (l2->accounts[rec.id] == w.a && rec.slot == UInt256{1}) slot1Read = !rec.written;
  EXPECT_TRUE(slot1Read);
  EXPECT_EQ(l2->balances.count, 1);  // the sender's alone
}
}  // namespace

namespace {

// One transaction from a funded sender to A (balance 5, nonce 1) through the
// real loop instances, with `gasAboveIntrinsic` for its execution; `prepare`
// adds accounts of its own to the ledger first.
struct EarlyStopRun {
  BaseVMStateRef vm = amsterdamState();
  std::shared_ptr<BlockAccessListTracker> tracker;
  Address created;  // what a CREATE of A makes
  CallResult result;
  std::vector<Address> listed;  // the accounts listed under index 1

  EarlyStopRun(const Address& a, const std::vector<uint8_t>& codeOfA, uint64_t gasAboveIntrinsic,
               const std::function<void(Ledger&)>& prepare = {}) {
    registerLoopInstances();
    const Address sender = addr(0x01);
    Ledger& l = *vm->ledger;
    l.setBalance(sender, UInt256{10'000'000'000});
    l.setBalance(a, UInt256{5});
    l.setNonce(a, 1);
    l.setCode(a, codeOfA);
    if (prepare) prepare(l);
    created = message::generateContractAddress(*vm, a);
    tracker = std::make_shared<BlockAccessListTracker>(ReadOnlyLedger(vm->ledger));
    tracker->setBlockAccessIndex(1);
    vm->balTracker = tracker;

    result = runTx(vm, sender, a, 0, gasAboveIntrinsic);
    EXPECT_FALSE(tracker->hasPendingCallFrame());
    if (const BalIndexLists* lists = tracker->builder().lists(1))
      listed.assign(lists->accounts.begin(), lists->accounts.end());
  }

  bool isListed(const Address& x) const { return std::find(listed.begin(), listed.end(), x) != listed.end(); }
};

struct EarlyStopCase {
  const char* name;
  std::vector<uint8_t> codeOfA;  // empty: computed from the new address
  uint64_t gasAboveIntrinsic;
  bool nonceOfA;  // A's nonce 1 -> 2 must be listed
};

}  // namespace

TEST(BalTx, AccountsReadBeforeAnEarlyStopAreListed) {
  const Address a = addr(0xA0), empty = addr(0xEE);
  // CREATE of empty init code; CALL of 1 wei to an empty account with all gas.
  const std::vector<uint8_t> create = cat({push1(0), push1(0), push1(0), {0xF0, 0x00}});
  const std::vector<uint8_t> callEmpty =
      cat({push1(0), push1(0), push1(0), push1(0), push1(1), push20(empty), {0x5A, 0xF1, 0x00}});
  const EarlyStopCase cases[] = {
      // The creator's nonce bump is a change of the transaction.
      {"CREATE with enough gas", create, 1'000'000, true},
      // The new-account state gas cannot be paid: the frame fails, but the
      // ledger looked at the new address (and the nonce bump is undone).
      {"CREATE short of the state gas", create, 100'000, false},
      // The same for a value transfer to an empty account.
      {"CALL with value short of the state gas", callEmpty, 100'000, false},
  };
  for (const EarlyStopCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EarlyStopRun run(a, tc.codeOfA, tc.gasAboveIntrinsic);
    const Address target = tc.codeOfA == callEmpty ? empty : run.created;
    EXPECT_TRUE(run.isListed(target));
    bool nonceOfA = false;
    const BalIndexLists* lists = run.tracker->builder().lists(1);
    ASSERT_NE(lists, nullptr);
    for (const auto& n : lists->nonces)
      if (run.listed[static_cast<size_t>(n.id)] == a) nonceOfA = n.value == 2;
    EXPECT_EQ(nonceOfA, tc.nonceOfA);
  }
}

// A calls D, whose code delegates to X (a set-code designator). The ledger
// reads D's code to find the delegation before the delegate's cold access
// is charged: when that charge cannot be paid, A's frame stops there, yet D
// was read and is listed. X is listed only once its access is paid and its
// code loaded.
TEST(BalTx, DelegatingCodeAddressReadBeforeTheDelegateChargeIsListed) {
  const Address a = addr(0xA0), d = addr(0xD0), x = addr(0xDE);
  std::vector<uint8_t> designator(3 + x.data.size());
  designator[0] = 0xEF;
  designator[1] = 0x01;
  std::copy(x.data.begin(), x.data.end(), designator.begin() + 3);
  // Zero value and zero gas asked for; out and in ranges empty.
  auto callD = [&](uint8_t op) {
    const bool withValue = op == 0xF1 || op == 0xF2;
    return cat({push1(0),
                push1(0),
                push1(0),
                push1(0),
                withValue ? push1(0) : std::vector<uint8_t>{},
                push20(d),
                push1(0),
                {op, 0x00}});
  };
  const struct {
    const char* name;
    uint8_t op;
  } ops[] = {{"CALL", 0xF1}, {"CALLCODE", 0xF2}, {"DELEGATECALL", 0xF4}, {"STATICCALL", 0xFA}};
  // A few pushes and the cold access of D (3,000) fit in 5,000; the cold
  // access of the delegate (another 3,000) does not.
  const struct {
    uint64_t gasAboveIntrinsic;
    bool stops;
  } budgets[] = {{5'000, true}, {100'000, false}};
  for (const auto& op : ops) {
    for (const auto& budget : budgets) {
      SCOPED_TRACE(std::string(op.name) + (budget.stops ? " short of the delegate's charge" : " with enough gas"));
      EarlyStopRun run(a, callD(op.op), budget.gasAboveIntrinsic, [&](Ledger& l) {
        l.setCode(d, designator);
        l.setNonce(d, 1);
      });
      EXPECT_EQ(run.result.error.empty(), !budget.stops) << run.result.error;
      EXPECT_TRUE(run.isListed(d));
      EXPECT_EQ(run.isListed(x), !budget.stops);
    }
  }
}
