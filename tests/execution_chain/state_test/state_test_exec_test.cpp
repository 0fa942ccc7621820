// Transactions one after another over one world state, as a block runs
// them: each starts from the state the last one left, with its storage
// values as the committed ones (SSTORE gas and refunds), and invalid ones
// change nothing. Expected gas figures are worked out by hand below.
#include <gtest/gtest.h>

#include "execution_chain/state_test/state_test_exec.hpp"
#include "utils/byteutils.hpp"

namespace {

namespace ec = execution_chain;
using uint256::UInt256;

// The suites' usual test key and its address.
const eth::Hash32 kSecret = [] {
  eth::Hash32 h;
  utils::hexToByteArrayStrict("0x45a915e4d060149eb4365960e6a7a45f334393093061116b197e3240065ff2d8", h.data);
  return h;
}();

eth::Address addr(uint8_t last) {
  eth::Address a;
  a[19] = last;
  return a;
}

// Stores calldata word 0 at slot 0: PUSH1 0 CALLDATALOAD PUSH1 0 SSTORE STOP.
const state_test::Bytes kStoreArg = {0x60, 0x00, 0x35, 0x60, 0x00, 0x55, 0x00};

eth::Transaction storeTx(uint64_t nonce, uint8_t value) {
  eth::Transaction tx;
  tx.chainId = UInt256{1};
  tx.nonce = nonce;
  tx.gasPrice = UInt256{12};
  tx.gasLimit = 100000;
  tx.to = results::ok(addr(0xC0));
  tx.payload.assign(32, 0);
  tx.payload[31] = value;
  return tx;
}

}  // namespace

TEST(StateTestExec, TransactionsInSequenceSeeEachOthersCommittedState) {
  const eth::Address sender = state_test::addressOfSecret(kSecret).value();
  EXPECT_EQ(utils::to0xHex(sender.data), "0xa94f5374fce5edbc8e2a8697c15331677e6ebf0b");
  state_test::WorldState world;
  world[sender].balance = UInt256{1000000000000000000ULL};
  world[addr(0xC0)].code = kStoreArg;
  state_test::BlockEnv env;
  env.coinbase = addr(0xCB);
  env.number = 1;
  env.gasLimit = 30000000;
  env.baseFee = 10;

  struct Step {
    eth::Transaction tx;
    const char* invalid;
    uint64_t gasUsed;
  };
  // 1: 21000 + calldata 31*4 + 16 + three cheap ops 9 + cold slot 2100 +
  //    zero to non-zero 20000 = 43249.
  // 2: replays nonce 0: invalid.
  // 3: 21000 + 32*4 + 9 + 2100 + committed 1 to 0 2900 = 26137, less the
  //    clearing refund 4800 (under a fifth) = 21337. Were slot 0 still
  //    counted as 0 from step 1, it would cost 23337 less a refund capped
  //    at a fifth: 18670.
  const Step steps[] = {
      {storeTx(0, 1), "", 43249},
      {storeTx(0, 1), "NONCE_TOO_LOW", 0},
      {storeTx(1, 0), "", 21337},
  };
  uint64_t cumulative = 0;
  for (const Step& s : steps) {
    const ec::BaseVMStateRef vm = state_test::makeVmState(world, env, ec::HardFork::Cancun);
    const state_test::TxOutcome out = state_test::executeTransaction(vm, s.tx, sender);
    EXPECT_EQ(out.invalid, s.invalid);
    if (!out.invalid.empty()) continue;
    EXPECT_TRUE(out.call.error.empty()) << out.call.error;
    EXPECT_EQ(out.call.gasUsed, s.gasUsed);
    cumulative += out.call.gasUsed;
    state_test::applyChanges(*vm->ledger, vm->fork, world);
  }
  EXPECT_EQ(world[sender].nonce, 2u);
  EXPECT_EQ(world[sender].balance, UInt256{1000000000000000000ULL - 12 * cumulative});
  EXPECT_EQ(world[addr(0xCB)].balance, UInt256{2 * cumulative});  // the priority fee, 12 - 10 per gas
  EXPECT_TRUE(world[addr(0xC0)].storage.empty());
}

// A zero coinbase payment touches the coinbase before Paris only; a touched
// empty account is kept before Spurious Dragon and deleted from it on.
TEST(StateTestExec, EmptyCoinbaseAfterAZeroPayment) {
  const eth::Address sender = state_test::addressOfSecret(kSecret).value();
  struct Case {
    ec::HardFork fork;
    bool coinbaseExists;
  };
  const Case cases[] = {
      {ec::HardFork::Frontier, true},  {ec::HardFork::Homestead, true}, {ec::HardFork::Spurious, false},
      {ec::HardFork::Istanbul, false}, {ec::HardFork::Cancun, false},
  };
  for (const Case& c : cases) {
    state_test::WorldState world;
    world[sender].balance = UInt256{100000};
    state_test::BlockEnv env;
    env.coinbase = addr(0xCB);
    env.number = 1;
    env.gasLimit = 30000000;
    eth::Transaction tx;
    tx.gasLimit = 21000;
    tx.to = results::ok(addr(0x77));
    tx.value = UInt256{5};
    const ec::BaseVMStateRef vm = state_test::makeVmState(world, env, c.fork);
    const state_test::TxOutcome out = state_test::executeTransaction(vm, tx, sender);
    ASSERT_EQ(out.invalid, "") << ec::hardForkName(c.fork);
    state_test::applyChanges(*vm->ledger, vm->fork, world);
    EXPECT_EQ(world.contains(addr(0xCB)), c.coinbaseExists) << ec::hardForkName(c.fork);
    EXPECT_EQ(world[addr(0x77)].balance, UInt256{5});
  }
}

// A contract that self-destructs in the transaction that creates it is gone
// afterwards, whichever way the ledger marks it: Cancun puts it in the
// self-destruct set, Amsterdam flags the account instead.
TEST(StateTestExec, AccountCreatedAndSelfDestructedInOneTransactionIsGone) {
  const eth::Address sender = state_test::addressOfSecret(kSecret).value();
  for (const ec::HardFork fork : {ec::HardFork::Cancun, ec::HardFork::Amsterdam}) {
    SCOPED_TRACE(ec::hardForkName(fork));
    state_test::WorldState world;
    world[sender].balance = UInt256{1000000000000000000ULL};
    state_test::BlockEnv env;
    env.coinbase = addr(0xCB);
    env.number = 1;
    env.gasLimit = 30000000;
    env.baseFee = 10;
    eth::Transaction tx;
    tx.chainId = UInt256{1};
    tx.gasPrice = UInt256{12};
    tx.gasLimit = 2000000;
    tx.to = results::none();
    tx.value = UInt256{7};
    tx.payload = {0x60, 0xBE, 0xFF};  // init code: SELFDESTRUCT to 0x..BE
    const ec::BaseVMStateRef vm = state_test::makeVmState(world, env, fork);
    const state_test::TxOutcome out = state_test::executeTransaction(vm, tx, sender);
    ASSERT_EQ(out.invalid, "");
    ASSERT_TRUE(out.call.error.empty()) << out.call.error;
    const eth::Address created = out.call.contractAddress;
    EXPECT_TRUE(state_test::destroyedInTransaction(*vm->ledger, created));
    EXPECT_FALSE(state_test::destroyedInTransaction(*vm->ledger, sender));
    state_test::applyChanges(*vm->ledger, vm->fork, world);
    EXPECT_FALSE(world.contains(created));
    EXPECT_EQ(world[addr(0xBE)].balance, UInt256{7});
    EXPECT_EQ(world[sender].nonce, 1u);
  }
}
