// The block mode must fail a chain that is wrong in one place: two
// official tests, each passing as it stands, doctored one field at a time
// in memory; every change must be reported where it shows.
#include <gtest/gtest.h>

#include <functional>

#include "block_runner.hpp"
#include "support/support.hpp"

namespace {

using state_test::BlockchainTest;

// The size check does not stop the run. With no test in the file, at(0) throws and the test fails;
// with several, the first is returned after the failure is recorded.
BlockchainTest load(const char* file) {
  const auto path = svptest::testdataDir() / "ethereum-tests" / "BlockchainTests" / "ValidBlocks" / file;
  auto tests = state_test::loadBlockchainTests(path);
  EXPECT_EQ(tests.size(), 1u) << file;
  return tests.at(0);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(BlockModeVectors, ReportsEachDoctoredField) {
  const BlockchainTest shanghai = load("bcExample/shanghaiExample.json");  // a transfer and a withdrawal
  const BlockchainTest allTypes = load("bcEIP4844-blobtransactions/blockWithAllTransactionTypes.json");
  // These pin the shape the doctor functions rely on: they index withdrawal 0 and transactions 0
  // and 1, and pop_back must remove the blob transaction.
  ASSERT_EQ(shanghai.blocks.at(0).block.withdrawals->size(), 1u);
  ASSERT_EQ(allTypes.blocks.at(0).block.transactions.size(), 4u);
  ASSERT_EQ(allTypes.blocks.at(0).block.transactions[3].txType, eth::TxType::TxEip4844);
  // Both bases must report nothing as they stand, so that whatever a case reports comes from its
  // own change.
  EXPECT_EQ(joined(state_test::runBlockchainTest(shanghai)), "");
  EXPECT_EQ(joined(state_test::runBlockchainTest(allTypes)), "");

  struct Case {
    const char* what;
    const BlockchainTest* base;
    std::function<void(BlockchainTest&)> doctor;
    std::vector<const char*> reported;
  };
  // The explicit reference return type matters: a plain auto return would copy the block, and the
  // edits would be lost.
  auto block = [](BlockchainTest& t) -> state_test::DecodedBlock& { return t.blocks.at(0).block; };
  const Case cases[] = {
      {"withdrawal amount",
       &shanghai,
       [&](BlockchainTest& t) { (*block(t).withdrawals)[0].amount += 1; },
       {"block 1 (number 1): withdrawals root", "block 1 (number 1): state root", "post-state root"}},
      {"expected balance",
       &shanghai,
       [](BlockchainTest& t) { t.postState->begin()->second.balance += uint256::UInt256{1}; },
       {"post-state root", "post-state: account"}},
      {"last block hash", &shanghai, [](BlockchainTest& t) { t.lastBlockHash[0] ^= 1; }, {"last block hash"}},
      {"transferred value",
       &shanghai,
       [&](BlockchainTest& t) { block(t).transactions[0].value += uint256::UInt256{1}; },
       {"transactions root", "block 1 (number 1): state root"}},
      {"coinbase",
       &shanghai,
       [&](BlockchainTest& t) { block(t).header.coinbase[0] ^= 1; },
       {"header hash", "block 1 (number 1): state root"}},
      {"transaction order",
       &allTypes,
       [&](BlockchainTest& t) {
         // senders[i] belongs to transactions[i], so both lists are swapped. The transaction now
         // first has a nonce above its sender's, which gives the refusal.
         std::swap(block(t).transactions[0], block(t).transactions[1]);
         std::swap(t.blocks[0].senders[0], t.blocks[0].senders[1]);
       },
       {"transaction 0: refused as NONCE_MISMATCH_TOO_HIGH"}},
      {"blob transaction left out",
       &allTypes,
       [&](BlockchainTest& t) {
         // The header stays as it was and still states the gas and roots of four transactions
         // while three are run.
         block(t).transactions.pop_back();
         t.blocks[0].senders.pop_back();
       },
       {"transactions root", "gas used", "blob gas used", "receipts root"}},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps changes from adding up in the shared base.
    BlockchainTest t = *c.base;
    c.doctor(t);
    const std::string out = joined(state_test::runBlockchainTest(t));
    // A substring search: further mismatches may appear, and their order is not checked.
    for (const char* r : c.reported)
      EXPECT_NE(out.find(r), std::string::npos) << c.what << ": no \"" << r << "\" in\n" << out;
  }
}

}  // namespace
