// Whole transactions through the Berlin to Osaka loop instances, for the
// rules that live between the loop and its handlers: the self-destruct of
// an account that existed before the transaction (moved balance only from
// Cancun on), the init-code limit of CREATE (from Shanghai on), and the gas
// of a call above 2^24 under Osaka, which the call path does not cap.
#include <gtest/gtest.h>

#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "execution_chain/evm/state.hpp"
#include "execution_chain/transaction.hpp"
#include "execution_chain/transaction/call_common.hpp"

using namespace execution_chain;

namespace {

struct World {
  BaseVMStateRef vm = std::make_shared<BaseVMState>();

  explicit World(HardFork hf) {
    registerLoopInstances();
    auto db = newCoreDbRef();
    vm->comRef = newCommonRef(db, chainConfigForNetwork(UInt256{1}).value()).value();
    vm->ledger = Ledger::init(txFrameBegin(baseTxFrame(db)), false, true, false);
    vm->hardFork = hf;
    vm->fork = toEVMFork(hf);
    vm->gasCosts = forkToSchedule(vm->fork);
  }

  // A call of `to` from a funded sender at gas price 0.
  CallResult call(const Address& to, uint64_t gasLimit) {
    vm->ledger->setBalance(sender, UInt256{1'000'000});
    tx.gasLimit = gasLimit;
    tx.to = results::ok(to);
    CallParams p;
    p.vmState = vm;
    p.effectiveGasPrice = UInt256{};
    p.sender = sender;
    p.isCreate = false;
    p.tx = &tx;
    p.intrinsic = intrinsicGas(tx, vm->hardFork, sender);
    return runComputation(p);
  }

  Address sender = addr(0xE0);
  eth::Transaction tx;

  static Address addr(uint8_t b) {
    Address a;
    a[19] = b;
    return a;
  }
};

std::vector<uint8_t> selfDestructTo(const Address& beneficiary) {
  std::vector<uint8_t> code{0x73};  // PUSH20
  code.insert(code.end(), beneficiary.begin(), beneficiary.end());
  code.push_back(0xFF);
  return code;
}

}  // namespace

TEST(ForkRulings, SelfDestructOfAnAccountFromBeforeTheTransaction) {
  const Address contract = World::addr(0xC0), beneficiary = World::addr(0xBE);
  for (HardFork hf : {HardFork::Shanghai, HardFork::Cancun, HardFork::Prague, HardFork::Osaka}) {
    SCOPED_TRACE(static_cast<int>(hf));
    const bool eip6780 = hf != HardFork::Shanghai;
    // To another account: the balance moves in every fork; only Shanghai destroys.
    World w(hf);
    w.vm->ledger->setCode(contract, selfDestructTo(beneficiary));
    w.vm->ledger->setBalance(contract, UInt256{100});
    auto r = w.call(contract, 100000);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(w.vm->ledger->getBalance(beneficiary), UInt256{100});
    EXPECT_EQ(w.vm->ledger->getBalance(contract), UInt256{0});
    EXPECT_EQ(w.vm->ledger->selfDestructLen(), eip6780 ? 0u : 1u);
    EXPECT_EQ(w.vm->ledger->getCodeSize(contract), 22);

    // To itself (ADDRESS, SELFDESTRUCT): the balance stays from Cancun on, and is burnt under Shanghai.
    World self(hf);
    self.vm->ledger->setCode(contract, std::vector<uint8_t>{0x30, 0xFF});
    self.vm->ledger->setBalance(contract, UInt256{100});
    r = self.call(contract, 100000);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(self.vm->ledger->getBalance(contract), eip6780 ? UInt256{100} : UInt256{0});
    EXPECT_EQ(self.vm->ledger->selfDestructLen(), eip6780 ? 0u : 1u);
  }
}

TEST(ForkRulings, CreateWithInitCodeOverTheLimit) {
  // CREATE of 49153 zero bytes of memory (one byte over 2 * 24576): value 0, offset 0.
  // PUSH3 0x00C001, PUSH1 0, PUSH1 0, CREATE, PUSH1 0, SSTORE (the new address or 0).
  const std::vector<uint8_t> code{0x62, 0x00, 0xC0, 0x01, 0x60, 0x00, 0x60, 0x00, 0xF0, 0x60, 0x00, 0x55};
  const Address factory = World::addr(0xFA);
  for (HardFork hf : {HardFork::London, HardFork::MergeFork, HardFork::Shanghai, HardFork::Cancun, HardFork::Osaka}) {
    SCOPED_TRACE(static_cast<int>(hf));
    World w(hf);
    w.vm->ledger->setCode(factory, code);
    const auto r = w.call(factory, 2'000'000);
    if (w.vm->fork <= EVMFork::FkParis) {
      // Only gas limits the init code: it runs (all STOPs) and the address is stored.
      ASSERT_TRUE(r.error.empty()) << r.error;
      EXPECT_FALSE(isZero(w.vm->ledger->getStorage(factory, UInt256{})));
    } else {
      // The calling frame fails with InitCodeSizeExceeded and the call burns its gas.
      EXPECT_EQ(r.status, StatusCode::Failure);
      EXPECT_EQ(r.gasUsed, 2'000'000u);
      EXPECT_TRUE(isZero(w.vm->ledger->getStorage(factory, UInt256{})));
    }
  }
}

TEST(ForkRulings, OsakaCallGasIsNotCappedAt2To24) {
  // GAS, PUSH1 0, SSTORE: the gas the frame was given, less the GAS charge.
  const Address probe = World::addr(0x9A);
  World w(HardFork::Osaka);
  w.vm->ledger->setCode(probe, std::vector<uint8_t>{0x5A, 0x60, 0x00, 0x55});
  const auto r = w.call(probe, 30'000'000);
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(w.vm->ledger->getStorage(probe, UInt256{}), UInt256{30'000'000 - 21000 - 2});
}
