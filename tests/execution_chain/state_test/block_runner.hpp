#pragma once
// The block mode of the test runner: a BlockchainTest's blocks applied in
// order over its pre-state, each block checked against its header, and the
// end state and last block hash against the file's expectations.
//
// A block runs as: the beacon-root system call, its transactions in order
// (each one the state runner's validity checks, execution, coinbase payment
// and end-of-transaction rules, over the world state the previous one
// left), then its withdrawals. Every root and total the header commits to
// is then compared: state, receipts, logs bloom, gas used, blob gas used.

#include <string>
#include <vector>

#include "blockchain_test_json.hpp"
#include "state_test_exec.hpp"

namespace state_test {

// The account the beacon-root contract lives at, and the caller of every
// system call.
extern const eth::Address kBeaconRootsAddress;
extern const eth::Address kSystemAddress;

// The call that stores `parentBeaconRoot` in the beacon-root contract
// before the block's transactions: from the system address, with 30M gas
// that nobody pays for and the block does not count. Nothing happens when
// the contract has no code.
void beaconRootCall(WorldState& world, const BlockEnv& env, ec::HardFork fork, const eth::Hash32& parentBeaconRoot);

// Credits each withdrawal's amount (in gwei) to its address.
void applyWithdrawals(WorldState& world, const BlockEnv& env, ec::HardFork fork,
                      const std::vector<eth::Withdrawal>& withdrawals);

// Runs one test; each returned line describes one mismatch (empty: the
// test passed).
std::vector<std::string> runBlockchainTest(const BlockchainTest& test);

}  // namespace state_test
