// The block-level steps that the ValidBlocks vectors barely reach: the
// beacon-root system call (no vector deploys the contract) and withdrawals
// (one vector has any, none of them zero or to an empty account).
#include <gtest/gtest.h>

#include "block_runner.hpp"
#include "uint256/endians2.hpp"

namespace {

using state_test::Account;
using state_test::WorldState;
using uint256::UInt256;

eth::Address addr(uint8_t b) {
  eth::Address a;
  a[19] = b;
  return a;
}

state_test::BlockEnv env() {
  state_test::BlockEnv e;
  e.number = 1;
  e.timestamp = 0x1234;
  e.gasLimit = 30'000'000;
  e.baseFee = 7;
  return e;
}

UInt256 word(const eth::Address& a) { return uint256::fromBytesBE<256>(a.data); }

TEST(BlockMode, BeaconRootCallStoresFromTheSystemAddress) {
  // SSTORE(TIMESTAMP, CALLDATALOAD(0)); SSTORE(1, CALLER)
  const state_test::Bytes code = {0x60, 0x00, 0x35, 0x42, 0x55, 0x33, 0x60, 0x01, 0x55, 0x00};
  WorldState world;
  world[state_test::kBeaconRootsAddress] = Account{.nonce = 1, .balance = UInt256{5}, .code = code, .storage = {}};
  eth::Hash32 root;
  root[0] = 0xAB;
  root[31] = 0xCD;
  state_test::beaconRootCall(world, env(), execution_chain::HardFork::Cancun, root);

  ASSERT_EQ(world.size(), 1u) << "the system address must not be left behind";
  const Account& a = world.at(state_test::kBeaconRootsAddress);
  EXPECT_EQ(a.nonce, 1u);
  EXPECT_EQ(a.balance, UInt256{5});
  ASSERT_EQ(a.storage.size(), 2u);
  EXPECT_EQ(a.storage.at(UInt256{0x1234}), uint256::fromBytesBE<256>(root.data));
  EXPECT_EQ(a.storage.at(UInt256{1}), word(state_test::kSystemAddress));

  // Without the contract nothing at all changes.
  WorldState empty;
  empty[addr(1)] = Account{.nonce = 0, .balance = UInt256{1}, .code = {}, .storage = {}};
  const WorldState before = empty;
  state_test::beaconRootCall(empty, env(), execution_chain::HardFork::Cancun, root);
  EXPECT_EQ(state_test::stateRoot(empty), state_test::stateRoot(before));
  EXPECT_EQ(empty.size(), 1u);
}

TEST(BlockMode, WithdrawalsCreditGwei) {
  WorldState world;
  world[addr(1)] = Account{.nonce = 3, .balance = UInt256{1}, .code = {}, .storage = {}};
  world[addr(2)] = Account{};  // an empty account a zero withdrawal touches
  const std::vector<eth::Withdrawal> ws = {
      {0, 0, addr(1), 2},                               // 2 gwei onto 1 wei
      {1, 0, addr(3), UINT64_MAX},                      // the largest amount, to a new account
      {2, 0, addr(2), 0},          {3, 0, addr(4), 0},  // nothing to a missing account creates nothing
      {4, 0, addr(1), 1},                               // a second one to the same address adds up
  };
  state_test::applyWithdrawals(world, env(), execution_chain::HardFork::Cancun, ws);

  EXPECT_EQ(world.at(addr(1)).balance, UInt256{3'000'000'001});
  EXPECT_EQ(world.at(addr(1)).nonce, 3u);
  // (2^64 - 1) * 10^9, which does not fit in 64 bits
  EXPECT_EQ(world.at(addr(3)).balance, UInt256{UINT64_MAX} * UInt256{1'000'000'000});
  EXPECT_FALSE(world.contains(addr(2)));
  EXPECT_FALSE(world.contains(addr(4)));
}

}  // namespace
