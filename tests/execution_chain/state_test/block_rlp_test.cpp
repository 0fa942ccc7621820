// Block RLP as the BlockchainTests carry it: the body's two transaction
// forms, the optional withdrawals, and malformed blocks refused with a
// reason rather than read past their end.
#include <gtest/gtest.h>

#include "block_rlp.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "eth/rlp/writer.hpp"

namespace {

using eth::Bytes;

eth::Header sampleHeader() {
  eth::Header h;
  h.number = 7;
  h.gasLimit = 30'000'000;
  h.timestamp = 1234;
  h.baseFeePerGas = results::ok(eth::UInt256{7});
  h.withdrawalsRoot = results::ok(eth::Hash32{});
  return h;
}

eth::Transaction legacyTx() {
  eth::Transaction tx;
  tx.nonce = 3;
  tx.gasPrice = eth::UInt256{10};
  tx.gasLimit = 21000;
  tx.to = results::ok(eth::Address{});
  tx.V = 27;
  tx.R = eth::UInt256{1};
  tx.S = eth::UInt256{2};
  return tx;
}

eth::Transaction typedTx() {
  eth::Transaction tx = legacyTx();
  tx.txType = eth::TxType::TxEip1559;
  tx.chainId = eth::UInt256{1};
  tx.maxFeePerGas = eth::UInt256{9};
  tx.V = 1;
  return tx;
}

struct BlockParts {
  bool wrapTyped = true;    // the typed envelope inside a byte string
  bool wrapLegacy = false;  // the legacy list inside a byte string
  int withdrawals = 1;      // -1: no fourth item
  bool extraItem = false;
};

Bytes encodeParts(const BlockParts& p) {
  const Bytes legacy = eth::encode(legacyTx()).value();
  const Bytes typed = eth::encode(typedTx()).value();
  eth::RlpDefaultWriter w;
  w.startList(3 + (p.withdrawals >= 0 ? 1 : 0) + (p.extraItem ? 1 : 0));
  w.appendRawBytes(eth::encode(sampleHeader()).value());
  w.startList(2);
  if (p.wrapLegacy) w.writeBlob(legacy);
  else w.appendRawBytes(legacy);
  if (p.wrapTyped) w.writeBlob(typed);
  else w.appendRawBytes(typed);
  w.startList(0);
  if (p.withdrawals >= 0) {
    w.startList(static_cast<size_t>(p.withdrawals));
    for (int i = 0; i < p.withdrawals; ++i) w.appendRawBytes(eth::encode(eth::Withdrawal{5, 6, eth::Address{}, 1000}));
  }
  if (p.extraItem) w.writeInt(1);
  return w.finish();
}

TEST(BlockRlp, DecodesBothTransactionFormsAndWithdrawals) {
  auto b = state_test::decodeBlock(encodeParts({}));
  ASSERT_TRUE(b.isOk()) << b.error();
  EXPECT_EQ(b.value().header.number, 7u);
  ASSERT_EQ(b.value().transactions.size(), 2u);
  EXPECT_EQ(b.value().transactions[0].txType, eth::TxType::TxLegacy);
  EXPECT_EQ(b.value().transactions[1].txType, eth::TxType::TxEip1559);
  EXPECT_EQ(b.value().transactions[1].maxFeePerGas, eth::UInt256{9});
  ASSERT_TRUE(b.value().withdrawals.has_value());
  ASSERT_EQ(b.value().withdrawals->size(), 1u);
  EXPECT_EQ((*b.value().withdrawals)[0].amount, 1000u);
  EXPECT_EQ(state_test::encodeBlock(b.value()).value(), encodeParts({}));

  // Before Shanghai a block has no fourth item, which is not an empty list.
  auto old = state_test::decodeBlock(encodeParts({.withdrawals = -1}));
  ASSERT_TRUE(old.isOk()) << old.error();
  EXPECT_FALSE(old.value().withdrawals.has_value());
  auto none = state_test::decodeBlock(encodeParts({.withdrawals = 0}));
  ASSERT_TRUE(none.isOk());
  EXPECT_TRUE(none.value().withdrawals.has_value());
}

TEST(BlockRlp, RefusesMalformedBlocks) {
  struct Case {
    const char* what;
    Bytes rlp;
  };
  Bytes trailing = encodeParts({});
  trailing.push_back(0x80);
  const Case cases[] = {
      {"typed envelope not wrapped", encodeParts({.wrapTyped = false})},
      {"legacy list wrapped", encodeParts({.wrapLegacy = true})},
      {"a fifth item", encodeParts({.extraItem = true})},
      {"trailing bytes", trailing},
      {"a blob", {0x83, 1, 2, 3}},
      {"nothing", {}},
      {"empty list", {0xc0}},
  };
  for (const Case& c : cases) EXPECT_TRUE(state_test::decodeBlock(c.rlp).isErr()) << c.what;

  // Every cut of a good block is refused, none read past the end.
  const Bytes good = encodeParts({});
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_TRUE(state_test::decodeBlock(std::span(good.data(), n)).isErr()) << "cut at " << n;
}

}  // namespace
