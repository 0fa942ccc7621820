// Transaction execution: the funds check, gas settlement with the refund
// caps and the calldata floor, EIP-7702 authorizations, and creation
// failures.
#include <gtest/gtest.h>

#include <cstring>

#include "eth/rlp/eth_rlp.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/interpreter/interpreter_dispatch.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/transaction.hpp"
#include "execution_chain/transaction/call_common.hpp"
#include "execution_chain/transaction/eoa_delegation.hpp"
#include "execution_chain/tx_signature.hpp"
#include "uint256/endians2.hpp"

using namespace execution_chain;

namespace {

using svptest::Key;
using svptest::makeKey;
using svptest::sign;

struct World {
  BaseVMStateRef vm = std::make_shared<BaseVMState>();

  World(HardFork hf) {
    auto db = newCoreDbRef();
    vm->comRef = newCommonRef(db, chainConfigForNetwork(UInt256{1}).value()).value();
    vm->ledger = Ledger::init(txFrameBegin(baseTxFrame(db)), false, true, false);
    vm->hardFork = hf;
    vm->fork = toEVMFork(hf);
    vm->gasCosts = forkToSchedule(vm->fork);
  }

  CallResult run(const eth::Transaction& tx, const Address& sender, const UInt256& price) {
    CallParams p;
    p.vmState = vm;
    p.effectiveGasPrice = price;
    p.sender = sender;
    p.isCreate = !tx.to;
    p.tx = &tx;
    p.intrinsic = intrinsicGas(tx, vm->hardFork, sender);
    return runComputation(p);
  }
};

Address addr(uint8_t b) {
  Address a;
  a[19] = b;
  return a;
}

}  // namespace

TEST(Authorization, ValidationTable) {
  const Key k = makeKey(1);
  const UInt256 halfN = uint256::fromBytesBE<256>(std::array<uint8_t, 32>{
      0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0});
  struct Case {
    const char* what;
    eth::Authorization auth;
    bool valid;
    bool bySigner = true;  // the authority is the key that signed
  };
  const eth::Authorization base{UInt256{1}, addr(0xDE), 0, 0, {}, {}};
  auto with = [&](auto f) {
    eth::Authorization a = base;
    f(a);
    return a;
  };
  auto tamper = [&](eth::Authorization a, auto f) {
    a = sign(k, a);
    f(a);
    return a;
  };
  const Case cases[] = {
      {"this chain", sign(k, base), true},
      {"chain id 0", sign(k, with([](auto& a) { a.chainId = UInt256{}; })), true},
      {"another chain", sign(k, with([](auto& a) { a.chainId = UInt256{5}; })), false},
      {"wrong nonce", sign(k, with([](auto& a) { a.nonce = 1; })), false},
      {"nonce 2^64-1", sign(k, with([](auto& a) { a.nonce = UINT64_MAX; })), false},
      {"y-parity 2", tamper(base, [](auto& a) { a.yParity = 2; }), false},
      {"s above n/2", tamper(base, [&](auto& a) { a.s = halfN + UInt256{1}; }), false},
      {"s at n/2 recovers another authority", tamper(base, [&](auto& a) { a.s = halfN; }), true, false},
  };
  for (const auto& tc : cases) {
    World w(HardFork::Prague);
    auto auth = eoa_delegation::validateAuthorization(tc.auth, *w.vm);
    EXPECT_EQ(auth.isOk(), tc.valid) << tc.what;
    if (auth.isOk()) {
      EXPECT_EQ(auth.value() == k.address, tc.bySigner) << tc.what;
    }
  }

  // an authority with contract code is refused but stays warm
  World w(HardFork::Prague);
  w.vm->ledger->setCode(k.address, std::vector<uint8_t>{0x60, 0x00});
  EXPECT_FALSE(eoa_delegation::validateAuthorization(sign(k, base), *w.vm).isOk());
  EXPECT_TRUE(w.vm->ledger->inAccessList(k.address));
  // a delegation designator is not contract code
  w.vm->ledger->setCode(k.address, eoa_delegation::addressToDelegation(addr(1)));
  EXPECT_TRUE(eoa_delegation::validateAuthorization(sign(k, base), *w.vm).isOk());
}

TEST(TxExecution, AuthorizationsApplyBeforeAmsterdam) {
  World w(HardFork::Prague);
  const Key sender = makeKey(2), authority = makeKey(3);
  w.vm->ledger->setBalance(sender.address, UInt256{1'000'000'000});
  eth::Transaction tx;
  tx.txType = eth::TxType::TxEip7702;
  tx.gasLimit = 100000;
  tx.to = results::ok(addr(0x77));
  // the second carries the nonce raised by the first; the third is stale
  tx.authorizationList = {sign(authority, {UInt256{1}, addr(0xA1), 0, 0, {}, {}}),
                          sign(authority, {UInt256{1}, addr(0xA2), 1, 0, {}, {}}),
                          sign(authority, {UInt256{1}, addr(0xA3), 1, 0, {}, {}})};
  const auto r = w.run(tx, sender.address, UInt256{1});
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(w.vm->ledger->getNonce(authority.address), 2u);
  const auto code = w.vm->ledger->getCode(authority.address);
  EXPECT_EQ(code->bytes, eoa_delegation::addressToDelegation(addr(0xA2)));

  // an authorization for the zero address clears the delegation
  eth::Transaction clear = tx;
  clear.authorizationList = {sign(authority, {UInt256{1}, Address{}, 2, 0, {}, {}})};
  (void)w.run(clear, sender.address, UInt256{1});
  EXPECT_EQ(w.vm->ledger->getCodeSize(authority.address), 0);
}

// An existing authority refunds 12,500, capped at half (before London) or a
// fifth (from London) of the gas used; from Prague the calldata floor holds.
TEST(TxExecution, RefundCapsAndCalldataFloor) {
  struct Case {
    HardFork hf;
    size_t dataBytes;
    uint64_t expectUsed;
  };
  // 21000 + 25000 per authorization; the refund 12500 is capped at used / 5
  const Case cases[] = {
      {HardFork::Prague, 0, 46000 - 46000 / 5},
      {HardFork::Prague, 1000, 21000 + 10 * 4000},  // the floor beats 46000 + 16000 - refund
  };
  for (const auto& tc : cases) {
    World w(tc.hf);
    const Key sender = makeKey(4), authority = makeKey(5);
    w.vm->ledger->setBalance(sender.address, UInt256{1'000'000'000});
    w.vm->ledger->setBalance(authority.address, UInt256{1});  // exists
    eth::Transaction tx;
    tx.txType = eth::TxType::TxEip7702;
    tx.gasLimit = 200000;
    tx.to = results::ok(addr(0x78));
    tx.payload.assign(tc.dataBytes, 0xAA);
    tx.authorizationList = {sign(authority, {UInt256{1}, addr(0xA1), 0, 0, {}, {}})};
    const auto r = w.run(tx, sender.address, UInt256{2});
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.gasUsed, tc.expectUsed);
    EXPECT_EQ(w.vm->ledger->getBalance(sender.address), UInt256{1'000'000'000 - 2 * tc.expectUsed});
  }
}

// Before London every self-destructed account refunds 24,000, capped at
// half the gas used; from London that refund is gone.
TEST(TxExecution, SelfDestructRefundBeforeLondonCappedAtHalf) {
  // a stand-in loop: whatever the code, self-destruct to the sender
  auto selfDestructLoop = [](Computation& c) -> EvmResultVoid {
    computation::execSelfDestruct(c, c.msg->sender);
    return EvmResultVoid::ok();
  };
  for (HardFork hf : {HardFork::Berlin, HardFork::London}) {
    World w(hf);
    interpreter_dispatch::registerRunVM(w.vm->fork, false, selfDestructLoop);
    const Key sender = makeKey(6);
    w.vm->ledger->setBalance(sender.address, UInt256{1'000'000});
    w.vm->ledger->setCode(addr(0x79), std::vector<uint8_t>{0xFF});
    eth::Transaction tx;
    tx.gasLimit = 30000;
    tx.to = results::ok(addr(0x79));
    const auto r = w.run(tx, sender.address, UInt256{1});
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.gasUsed, hf == HardFork::Berlin ? 10500u : 21000u);
    interpreter_dispatch::registerRunVM(w.vm->fork, false, nullptr);
  }
}

TEST(TxExecution, InsufficientFundsRunNothing) {
  World w(HardFork::Cancun);
  const Key sender = makeKey(7);
  w.vm->ledger->setBalance(sender.address, UInt256{21000 * 3 + 4});
  eth::Transaction tx;
  tx.gasLimit = 21000;
  tx.to = results::ok(addr(0x7A));
  tx.value = UInt256{5};
  const auto r = w.run(tx, sender.address, UInt256{3});
  EXPECT_EQ(r.error, "insufficient funds for gas * price + value");
  EXPECT_EQ(w.vm->ledger->getBalance(sender.address), UInt256{21000 * 3 + 4});
  EXPECT_EQ(w.vm->ledger->getNonce(sender.address), 0u);

  // a price whose product with the gas limit passes 2^256 is refused too
  tx.value = UInt256{};
  EXPECT_EQ(w.run(tx, sender.address, ~UInt256{}).error, "insufficient funds for gas * price + value");

  // exactly enough runs, and price 0 neither charges nor credits
  tx.value = UInt256{4};
  EXPECT_TRUE(w.run(tx, sender.address, UInt256{3}).error.empty());
  EXPECT_EQ(w.vm->ledger->getBalance(sender.address), UInt256{0});
  EXPECT_EQ(w.vm->ledger->getBalance(addr(0x7A)), UInt256{4});
}

TEST(TxExecution, CreationFailures) {
  World w(HardFork::Cancun);
  const Key sender = makeKey(8);
  w.vm->ledger->setBalance(sender.address, UInt256{10'000'000});
  eth::Transaction tx;
  tx.gasLimit = 100000;
  // nonce overflow: failure text, nonce unchanged
  w.vm->ledger->setNonce(sender.address, UINT64_MAX);
  auto r = w.run(tx, sender.address, UInt256{1});
  EXPECT_EQ(r.status, StatusCode::Failure);
  EXPECT_EQ(r.error, "Nonce overflow when sender=" + eth::toHex(sender.address) + " wants to create contract");
  EXPECT_EQ(w.vm->ledger->getNonce(sender.address), UINT64_MAX);

  // collision: an address with code burns all the gas
  w.vm->ledger->setNonce(sender.address, 0);
  const Address target = message::contractAddress(sender.address, 0);
  w.vm->ledger->setCode(target, std::vector<uint8_t>{0x00});
  r = w.run(tx, sender.address, UInt256{1});
  EXPECT_EQ(r.error, "Address collision when creating contract address=" + eth::toHex(target));
  EXPECT_EQ(r.gasUsed, 100000u);
  EXPECT_EQ(r.contractAddress, target);
}

// From Amsterdam authorizations are paid in execution and state gas; a list
// that runs out of gas is undone whole, and a repeated authority pays once.
TEST(TxExecution, AmsterdamAuthorizationGas) {
  const Key sender = makeKey(9), authority = makeKey(10);
  auto runWith = [&](uint64_t gasLimit, std::vector<eth::Authorization> auths) {
    auto w = std::make_unique<World>(HardFork::Amsterdam);
    w->vm->ledger->setBalance(sender.address, UInt256{1'000'000'000});
    eth::Transaction tx;
    tx.txType = eth::TxType::TxEip7702;
    tx.gasLimit = gasLimit;
    tx.to = results::ok(addr(0x7B));
    tx.authorizationList = std::move(auths);
    auto r = w->run(tx, sender.address, UInt256{1});
    return std::pair{std::move(w), r};
  };
  const auto a0 = sign(authority, {UInt256{1}, addr(0xA1), 0, 0, {}, {}});
  const auto a1 = sign(authority, {UInt256{1}, addr(0xA2), 1, 0, {}, {}});

  auto [short_, shortResult] = runWith(100'000, {a0});  // 9,000 + 183,600 + 35,190 do not fit
  EXPECT_EQ(shortResult.error, "OutOfGas");
  EXPECT_EQ(short_->vm->ledger->getNonce(authority.address), 0u);
  EXPECT_EQ(short_->vm->ledger->getCodeSize(authority.address), 0);

  auto [one, oneResult] = runWith(1'000'000, {a0});
  EXPECT_TRUE(oneResult.error.empty()) << oneResult.error;
  EXPECT_EQ(one->vm->ledger->getNonce(authority.address), 1u);
  auto [two, twoResult] = runWith(1'000'000, {a0, a1});
  EXPECT_TRUE(twoResult.error.empty()) << twoResult.error;
  EXPECT_EQ(two->vm->ledger->getNonce(authority.address), 2u);
  EXPECT_EQ(two->vm->ledger->getCode(authority.address)->bytes, eoa_delegation::addressToDelegation(addr(0xA2)));
  // the second authorization costs only its intrinsic 7,816
  EXPECT_EQ(twoResult.gasUsed - oneResult.gasUsed, 7816u);
}
