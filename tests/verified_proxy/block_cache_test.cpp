// The verified-block cache on synthetic blocks: the bytes it counts stay
// within its bound however many blocks pass through it, what it counts is
// at least what the blocks carry, the least recently used block leaves
// first, and a block's transactions are found only while the block is kept.

#include <gtest/gtest.h>

#include "verified_proxy/engine/block_cache.hpp"

namespace verified_proxy {
namespace {

Hash32 word(uint64_t tag, uint64_t n) {
  Hash32 h;
  for (size_t k = 0; k < 8; ++k) {
    h.data[k] = static_cast<uint8_t>(n >> (8 * k));
    h.data[8 + k] = static_cast<uint8_t>(tag >> (8 * k));
  }
  return h;
}
Hash32 blockHash(uint64_t n) { return word(1, n); }
Hash32 txHash(uint64_t n, uint64_t i) { return word(2 + i, n); }

// Block `n` with `txs` transactions of `input` bytes of call data each, and
// their receipts with two logs of `logData` bytes each.
struct Synthetic {
  BlockObjectRef block;
  ReceiptObjectsRef receipts;
  Header header;
};
Synthetic synthetic(uint64_t n, size_t txs, size_t input, size_t logData) {
  auto blk = std::make_shared<web3::BlockObject>();
  blk->number = Quantity{n};
  blk->hash = blockHash(n);
  blk->parentHash = blockHash(n - 1);
  blk->extraData.data.assign(32, 0xee);
  auto rxs = std::make_shared<ReceiptObjects>();
  for (size_t i = 0; i < txs; ++i) {
    auto tx = std::make_shared<web3::TransactionObject>();
    tx->hash = txHash(n, i);
    tx->input.assign(input, 0xab);
    blk->transactions.push_back(web3::TxOrHash{web3::TxOrHashKind::tohTx, {}, tx});
    auto rx = std::make_shared<web3::ReceiptObject>();
    rx->transactionHash = tx->hash;
    for (int k = 0; k < 2; ++k) {
      LogObject lg;
      lg.topics = {word(9, k), word(10, n)};
      lg.data.assign(logData, 0xcd);
      rx->logs.push_back(std::move(lg));
    }
    rxs->push_back(std::move(rx));
  }
  Header h;
  h.number = n;
  h.parentHash = blk->parentHash;
  h.extraData = blk->extraData.data;
  return {blk, rxs, h};
}

BlockLogsRef logsOf(const Synthetic& s) {
  auto logs = std::make_shared<BlockLogs>();
  for (const auto& rx : *s.receipts) logs->insert(logs->end(), rx->logs.begin(), rx->logs.end());
  return logs;
}

// A sweep as a long log query or block walk makes: every block's header,
// then its body and receipts (or, as a log query keeps some, its logs
// alone), blocks of every size among them, some far
// over an average share of the bound; one early block is read again and
// again and so stays.
TEST(VerifiedBlockCache, StaysWithinItsBoundOverASweepOfTenThousandBlocks) {
  constexpr uint64_t kBound = 4u << 20;
  VerifiedBlockCache cache(kBound);
  constexpr uint64_t kBlocks = 10000;
  constexpr uint64_t kReread = 3;
  uint64_t peak = 0;
  for (uint64_t n = 1; n <= kBlocks; ++n) {
    const size_t txs = n % 7, input = (n % 13) * 97, logData = n % 500 == 0 ? 200000 : (n % 5) * 64;
    const Synthetic s = synthetic(n, txs, input, logData);
    cache.putHeader(s.block->hash, s.header);
    ASSERT_LE(cache.bytes(), kBound) << "block " << n;
    if (n % 4 == 2) {
      cache.putLogs(s.block->hash, logsOf(s));
      ASSERT_LE(cache.bytes(), kBound) << "block " << n;
      continue;
    }
    cache.putBlock(s.block);
    ASSERT_LE(cache.bytes(), kBound) << "block " << n;
    cache.putReceipts(s.block->hash, s.receipts);
    ASSERT_LE(cache.bytes(), kBound) << "block " << n;
    peak = std::max(peak, cache.bytes());
    if (n > kReread) {
      ASSERT_TRUE(cache.receipts(blockHash(kReread))) << "block " << n;
    }
  }
  // The bound is used, not left mostly empty.
  EXPECT_GT(peak, kBound / 2);
  EXPECT_TRUE(cache.block(blockHash(kBlocks)));
  EXPECT_TRUE(cache.receipts(blockHash(kBlocks)));
  ASSERT_TRUE(cache.header(blockHash(kBlocks)));
  EXPECT_EQ(cache.header(blockHash(kBlocks))->number, kBlocks);
  // Block 9995 has six transactions.
  const auto located = cache.txLocation(txHash(9995, 4));
  ASSERT_TRUE(located);
  EXPECT_EQ(located->blockHash, blockHash(9995));
  EXPECT_EQ(located->index, 4u);
  EXPECT_TRUE(cache.block(blockHash(kReread)));
  for (uint64_t n : {1, 2, 4, 100, 5000}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(cache.header(blockHash(n)));
    EXPECT_FALSE(cache.block(blockHash(n)));
    EXPECT_FALSE(cache.receipts(blockHash(n)));
    EXPECT_FALSE(cache.txLocation(txHash(n, 1)));
  }
}

// What is counted for a block covers what it carries: a cache that forgot
// the logs, the call data or the lookup by transaction would hold more
// than its bound says.
TEST(VerifiedBlockCache, CountsWhatTheBlocksCarry) {
  struct Case {
    const char* name;
    size_t txs, input, logData;
  };
  const Case cases[] = {
      {"large logs", 2, 0, 300000},
      {"large call data", 2, 300000, 0},
      {"many small transactions", 20000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifiedBlockCache cache(64u << 20);
    const Synthetic s = synthetic(7, c.txs, c.input, c.logData);
    cache.putBlock(s.block);
    cache.putReceipts(s.block->hash, s.receipts);
    // Call data, log data twice per receipt, and per transaction its
    // record, its hash in the lookup and its receipt's record.
    const uint64_t carried = c.txs * (c.input + 2 * c.logData + sizeof(web3::TransactionObject) + sizeof(Hash32) +
                                      sizeof(web3::ReceiptObject));
    EXPECT_GE(cache.bytes(), carried);
  }
}

TEST(VerifiedBlockCache, KeepsOnlyWhatFitsAndReceiptsBesideTheirBlock) {
  const Synthetic big = synthetic(5, 3, 50000, 0);
  const Synthetic small = synthetic(6, 1, 10, 10);
  VerifiedBlockCache cache(heldBytes(*small.block) + heldBytes(*small.receipts) + 4096);

  // Receipts alone are not kept: they are bound to a kept block.
  cache.putReceipts(small.block->hash, small.receipts);
  EXPECT_FALSE(cache.receipts(small.block->hash));
  EXPECT_EQ(cache.size(), 0u);

  cache.putBlock(small.block);
  cache.putReceipts(small.block->hash, small.receipts);
  ASSERT_TRUE(cache.receipts(small.block->hash));

  // A block alone over the bound is not kept, nor where its transactions
  // stand, and what was there stays.
  cache.putBlock(big.block);
  EXPECT_FALSE(cache.block(big.block->hash));
  EXPECT_FALSE(cache.txLocation(txHash(5, 0)));
  EXPECT_TRUE(cache.receipts(small.block->hash));
  EXPECT_EQ(cache.txLocation(txHash(6, 0))->blockHash, small.block->hash);
  EXPECT_LE(cache.bytes(), cache.maxBytes());

  // Logs alone are kept beside a header, and leave when the block's
  // receipts, which hold them too, are kept.
  VerifiedBlockCache logged(64u << 20);
  logged.putLogs(small.block->hash, logsOf(small));
  EXPECT_FALSE(logged.logs(small.block->hash));
  logged.putHeader(small.block->hash, small.header);
  const uint64_t headerOnly = logged.bytes();
  logged.putLogs(small.block->hash, logsOf(small));
  ASSERT_TRUE(logged.logs(small.block->hash));
  EXPECT_EQ((*logged.logs(small.block->hash))->size(), 2u);
  EXPECT_GE(logged.bytes() - headerOnly, 2 * 10 + 2 * 2 * sizeof(Bytes32) + 2 * sizeof(LogObject));
  logged.putBlock(small.block);
  logged.putReceipts(small.block->hash, small.receipts);
  EXPECT_FALSE(logged.logs(small.block->hash));
  EXPECT_EQ(logged.bytes(), headerOnly + heldBytes(*small.block) + heldBytes(*small.receipts));
  logged.putLogs(small.block->hash, logsOf(small));
  EXPECT_FALSE(logged.logs(small.block->hash));

  // Nothing is kept under a bound of 0.
  VerifiedBlockCache none(0);
  none.putHeader(small.block->hash, small.header);
  none.putBlock(small.block);
  none.putReceipts(small.block->hash, small.receipts);
  none.putLogs(small.block->hash, logsOf(small));
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.bytes(), 0u);
  EXPECT_FALSE(none.txLocation(txHash(6, 0)));
}

}  // namespace
}  // namespace verified_proxy
