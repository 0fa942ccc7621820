// OP-stack answers as OP-stack servers give them, on real L2 data: the L1
// fee fields of receipts derived from the L1 attributes deposit and the
// transaction bytes, deposit transactions with their receipts' nonce and
// version, and the next base fee under each upgrade's rule.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "execution_chain/rpc/async_evm.hpp"
#include "json_serialization/json.hpp"
#include "op_fixture.hpp"
#include "support/support.hpp"
#include "utils/byteutils.hpp"
#include "verified_proxy/engine/fees.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/engine/receipts.hpp"
#include "verified_proxy/engine/transactions.hpp"
#include "verified_proxy/op/op_chain_params.hpp"
#include "web3/conversions.hpp"

namespace op_test {
namespace {

using namespace verified_proxy;
using engine_test::run;
using json = nlohmann::json;

json fixture(const char* name) {
  return json::parse(svptest::readTextFile(svptest::testdataDir() / "op-stack" / name));
}

// A chain at every upgrade from its first block, as the devnet is.
L2BlockRules allUpgrades() {
  L2BlockRules r = opL2BlockRules(opMainnet());
  for (auto* t :
       {&r.regolithTime, &r.canyonTime, &r.ecotoneTime, &r.fjordTime, &r.holoceneTime, &r.isthmusTime, &r.jovianTime})
    *t = results::some(uint64_t{0});
  return r;
}

bool isL1FeeKey(const std::string& k) {
  return k.starts_with("l1") || k.starts_with("operatorFee") || k == "daFootprintGasScalar" || k == "blobGasUsed";
}

struct L2Block {
  web3::BlockObject block;
  ReceiptObjects receipts;
  json blockDoc, receiptsDoc;
};

L2Block devnetBlock() {
  L2Block b;
  b.blockDoc = fixture("devnet901_12_block.json");
  b.receiptsDoc = fixture("devnet901_12_receipts.json");
  b.block = json_serialization::decode<web3::BlockObject, web3::EthJson>(b.blockDoc.dump());
  b.receipts = json_serialization::decode<ReceiptObjects, web3::EthJson>(b.receiptsDoc.dump());
  return b;
}

// The devnet block's receipts carry the L1 fee fields of a Jovian chain;
// every one is derived again here from the block's verified transactions
// (the attributes deposit's scalars, FastLZ over each deposit's bytes),
// whatever the server put in the receipt.
TEST(OpL1Fees, DevnetReceiptsDerivedAsTheServerAnswered) {
  SVP_SKIP_WITHOUT_TESTDATA(svptest::testdataDir() / "op-stack");
  L2Block d = devnetBlock();
  const Header header = convHeader(d.block);
  ASSERT_EQ(headerHash(header).value(), d.block.hash);
  auto receipts = toReceipts(d.receipts, Deposits::Accepted);
  ASSERT_TRUE(receipts.isOk());
  ASSERT_EQ(eth::orderedTrieRoot(std::span<const eth::Receipt>(*receipts)).value(), d.block.receiptsRoot);

  RpcVerificationEngine engine({});
  engine.l2Rules = results::some(allUpgrades());
  // What a lying server would put there is not what is answered.
  for (auto& rx : d.receipts) {
    rx->l1Fee = results::some(UInt256{12345});
    rx->l1GasUsed = results::some(UInt256{1});
    rx->blobGasUsed = results::none();
    rx->operatorFeeConstant = results::some(web3::Quantity{9});
  }
  ASSERT_TRUE(bindL1Fees(engine, header, d.block, d.receipts).isOk());
  for (size_t i = 0; i < d.receipts.size(); ++i) {
    const json ours = json::parse(json_serialization::encode<web3::EthJson>(*d.receipts[i]));
    const json& theirs = d.receiptsDoc[i];
    for (const auto& [k, v] : theirs.items())
      if (isL1FeeKey(k)) {
        EXPECT_EQ(ours.value(k, json()), v) << i << " " << k;
      }
    for (const auto& [k, v] : ours.items())
      if (isL1FeeKey(k)) {
        EXPECT_TRUE(theirs.contains(k)) << i << " " << k << " is not the server's";
      }
  }

  // On L1, and on a chain whose block opens with no attributes of a known
  // form, nothing is derived and the server's values go.
  for (const bool l2 : {false, true}) {
    RpcVerificationEngine other({});
    if (l2) other.l2Rules = results::some(allUpgrades());
    web3::BlockObject blk = d.block;
    if (l2) blk.transactions[0].tx->input.resize(100);
    d.receipts[0]->l1Fee = results::some(UInt256{1});
    ASSERT_TRUE(bindL1Fees(other, header, blk, d.receipts).isOk());
    const json ours = json::parse(json_serialization::encode<web3::EthJson>(*d.receipts[0]));
    for (const auto& [k, v] : ours.items()) EXPECT_FALSE(k.starts_with("l1") || k.starts_with("da")) << l2 << " " << k;
  }
}

// A block's L1 values as its attributes deposit sets them, in each form.
TEST(OpL1Fees, AttributesOfEachForm) {
  SVP_SKIP_WITHOUT_TESTDATA(svptest::testdataDir() / "op-stack");
  const json devnet = fixture("devnet901_12_block.json")["transactions"][0];
  auto jovian = readL1BlockInfo(utils::hexToSeqByte(devnet["input"].get<std::string>()));
  ASSERT_TRUE(jovian);
  EXPECT_EQ(jovian->form, L1BlockInfo::Form::Jovian);
  EXPECT_EQ(jovian->l1BaseFee, UInt256{0x186f1f3f});
  EXPECT_EQ(jovian->baseFeeScalar, 0x558u);
  EXPECT_EQ(jovian->blobBaseFeeScalar, 0xc3c9du);
  EXPECT_EQ(jovian->daFootprintGasScalar, 400u);

  // Bedrock's ABI words on OP Goerli (Regolith): base fee 14, overhead
  // 2100, scalar 1.0; the deposit's own L1 gas is its calldata gas and the
  // overhead, with no signature bytes from Regolith on.
  const json goerli = fixture("opgoerli_8381743_block.json");
  const web3::BlockObject blk = json_serialization::decode<web3::BlockObject, web3::EthJson>(goerli.dump());
  auto tx = toTransaction(*blk.transactions[0].tx, Deposits::Accepted);
  ASSERT_TRUE(tx.isOk());
  EXPECT_EQ(eth::computeRlpHash(*tx).value(), blk.transactions[0].tx->hash);
  auto bedrock = readL1BlockInfo(tx->payload);
  ASSERT_TRUE(bedrock);
  EXPECT_EQ(bedrock->form, L1BlockInfo::Form::Bedrock);
  EXPECT_EQ(bedrock->l1BaseFee, UInt256{14});
  EXPECT_EQ(bedrock->overhead, UInt256{2100});
  EXPECT_EQ(bedrock->scalar, UInt256{1000000});
  const Bytes envelope = eth::encode(*tx).value();
  const auto zeroes = static_cast<uint64_t>(std::count(envelope.begin(), envelope.end(), uint8_t{0}));
  const uint64_t gas = zeroes * 4 + (envelope.size() - zeroes) * 16 + 2100;
  L2BlockRules rules = allUpgrades();
  const L1Cost regolith = l1CostOf(*bedrock, rules, web3::toU64(blk.timestamp), envelope);
  EXPECT_EQ(regolith.gasUsed, UInt256{gas});
  EXPECT_EQ(regolith.fee, UInt256{gas * 14});
  rules.regolithTime = results::some(uint64_t{4000000000});
  EXPECT_EQ(l1CostOf(*bedrock, rules, web3::toU64(blk.timestamp), envelope).gasUsed, UInt256{gas + 68 * 16});

  // Cut short, or of no known selector: none.
  Bytes cut = tx->payload;
  cut.pop_back();
  EXPECT_FALSE(readL1BlockInfo(cut));
  EXPECT_FALSE(readL1BlockInfo(Bytes{0x01, 0x02, 0x03}));
  EXPECT_FALSE(readL1BlockInfo(Bytes{}));
}

// Deposit transactions of real blocks as the servers wrote them: the nonce
// and receipt version from the block's verified receipts, the rest from
// the transaction the root covers.
TEST(OpDepositForms, DevnetDepositsAsTheServerAnswered) {
  SVP_SKIP_WITHOUT_TESTDATA(svptest::testdataDir() / "op-stack");
  L2Block d = devnetBlock();
  EngineRef engine = newEngine({});
  engine->l2Rules = results::some(allUpgrades());
  auto txs = toTransactions(d.block.transactions, Deposits::Accepted);
  ASSERT_TRUE(txs.isOk());
  auto blk = std::make_shared<web3::BlockObject>(d.block);
  for (size_t i = 0; i < txs->size(); ++i) {
    TxPlace place{d.block.hash, web3::toU64(d.block.number), web3::toU64(d.block.timestamp), i, d.block.baseFeePerGas};
    auto bound = std::make_shared<web3::TransactionObject>();
    ASSERT_TRUE(bindTransaction(*bound, (*txs)[i], place).isOk());
    EXPECT_EQ(bound->nonce, web3::Quantity{0}) << "the transaction alone holds no nonce";
    blk->transactions[i].tx = bound;
  }
  // The block and its receipts as verified before.
  engine->verifiedBlocks.putBlock(blk);
  engine->verifiedBlocks.putReceipts(blk->hash, std::make_shared<const ReceiptObjects>(d.receipts));
  auto answered = run(withDepositNonces(engine, blk));
  ASSERT_TRUE(answered.isOk()) << answered.error().errMsg;
  // Every member as the server wrote it: a zero yParity beside v, r and s,
  // and no "to" in the contract-creating deposit (the second).
  ASSERT_FALSE(d.blockDoc["transactions"][1].contains("to"));
  for (size_t i = 0; i < txs->size(); ++i) {
    const json ours = json::parse(json_serialization::encode<web3::EthJson>(*(*answered)->transactions[i].tx));
    EXPECT_EQ(ours, d.blockDoc["transactions"][i]) << i;
  }

  // A creation of any other type keeps "to": null, as execution servers
  // write it (a legacy one of the execution-apis chain).
  const json legacy = json::parse(engine_test::ioResult(
      engine_test::testdata("execution-apis/tests/eth_getTransactionByHash/get-legacy-create.io")));
  ASSERT_TRUE(legacy.contains("to") && legacy["to"].is_null());
  const auto claimed = json_serialization::decode<web3::TransactionObject, web3::EthJson>(legacy.dump());
  auto tx = toTransaction(claimed, Deposits::Refused);
  ASSERT_TRUE(tx.isOk());
  web3::TransactionObject bound;
  TxPlace place{claimed.blockHash.value(), web3::toU64(claimed.blockNumber.value()),
                web3::toU64(claimed.blockTimestamp.value()), 0, results::none()};
  ASSERT_TRUE(bindTransaction(bound, *tx, place).isOk());
  EXPECT_EQ(json::parse(json_serialization::encode<web3::EthJson>(bound)), legacy);
}

TEST(OpDepositForms, MainnetUserDepositsAsTheServerAnswered) {
  SVP_SKIP_WITHOUT_TESTDATA(svptest::testdataDir() / "op-stack");
  for (const json& doc : fixture("opmainnet_user_deposits.json")) {
    const auto claimed = json_serialization::decode<web3::TransactionObject, web3::EthJson>(doc.dump());
    auto tx = toTransaction(claimed, Deposits::Accepted);
    ASSERT_TRUE(tx.isOk());
    TxPlace place{claimed.blockHash.value(), web3::toU64(claimed.blockNumber.value()), 0,
                  web3::toU64(claimed.transactionIndex.value()), results::none()};
    web3::TransactionObject bound;
    ASSERT_TRUE(bindTransaction(bound, *tx, place).isOk());
    EXPECT_EQ(bound.hash, claimed.hash);
    // The receipt's nonce and version, as withDepositNonces sets them.
    bound.nonce = claimed.nonce;
    bound.depositReceiptVersion = claimed.depositReceiptVersion;
    json ours = json::parse(json_serialization::encode<web3::EthJson>(bound));
    ours.erase("blockTimestamp");
    // Servers of that time wrote no yParity in deposits; newer ones (the
    // devnet's above) write "0x0", as the proxy does.
    EXPECT_EQ(ours["yParity"], "0x0");
    ours.erase("yParity");
    EXPECT_EQ(ours, doc) << doc["hash"];
  }
}

// The next block's base fee on an OP-stack chain under each upgrade's
// rule. A parent of fee 1e9 and gas limit 30M that used 1M (5M target at
// elasticity 6): the fee falls by 1e9 * 4M / 5M / denominator.
TEST(OpFees, NextBaseFeeByEachUpgrade) {
  OpWorld w;
  const auto com = w.op->engine->evm->com;
  constexpr uint64_t kAt = 1000000;  // every upgrade's time below
  struct Case {
    const char* what;
    uint64_t parentTime;
    std::vector<uint8_t> extra;
    uint64_t gasLimit, gasUsed, blobGasUsed, baseFee;
    uint64_t next;
  };
  const Bytes v0_50_2{0, 0, 0, 0, 50, 0, 0, 0, 2};
  const Bytes v1_250_6_min{1, 0, 0, 0, 0xfa, 0, 0, 0, 6, 0, 0, 0, 0, 0x3b, 0x8b, 0x87, 0xc0};  // minimum 999e6
  const Bytes v1_250_6{1, 0, 0, 0, 0xfa, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0};
  const uint64_t g = 1000000000;
  const std::vector<Case> cases = {
      {"before Canyon: 50", kAt - 10, {}, 30000000, 1000000, 0, g, g - 16000000},
      {"Canyon by the child's time: 250", kAt - 1, {}, 30000000, 1000000, 0, g, g - 3200000},
      {"extra data before Holocene is not read", kAt - 1, v0_50_2, 30000000, 1000000, 0, g, g - 3200000},
      {"Holocene: 50 and 2 named", kAt, v0_50_2, 30000000, 1000000, 0, g, g - 18666666},
      {"Holocene: zeros mean the chain's", kAt, Bytes(9, 0), 30000000, 1000000, 0, g, g - 3200000},
      {"Holocene: an unknown version", kAt, {2, 0, 0, 0, 50, 0, 0, 0, 2}, 30000000, 1000000, 0, g, g - 3200000},
      {"Holocene: a version-1 form is not read", kAt, v1_250_6_min, 30000000, 1000000, 0, g, g - 3200000},
      {"Holocene: blobGasUsed is no DA footprint", kAt, v0_50_2, 120000000, 1000000, 30000000, 13932, 13932 - 273},
      {"Jovian: the minimum", 2 * kAt, v1_250_6_min, 30000000, 1000000, 0, g, 999000000},
      {"Jovian: version 0 is not read", 2 * kAt, v0_50_2, 30000000, 1000000, 0, g, g - 3200000},
      // The header: metered by gas alone the fee would be 13880.
      {"Jovian: the DA footprint metered", 2 * kAt, v1_250_6, 120000000, 1000000, 30000000, 13932, 13959},
      {"Jovian: gas above the footprint", 2 * kAt, v1_250_6, 120000000, 30000000, 1000000, 13932, 13959},
  };
  RpcVerificationEngine& l2 = *w.op->engine;
  L2BlockRules rules = opL2BlockRules(opMainnet());
  rules.canyonTime = results::some(kAt);
  rules.holoceneTime = results::some(kAt);
  rules.jovianTime = results::some(2 * kAt);
  l2.l2Rules = results::some(rules);
  for (const Case& c : cases) {
    Header parent;
    parent.number = 100;
    parent.timestamp = c.parentTime;
    parent.extraData = c.extra;
    parent.gasLimit = c.gasLimit;
    parent.gasUsed = c.gasUsed;
    parent.blobGasUsed = results::some(c.blobGasUsed);
    parent.baseFeePerGas = results::some(UInt256(c.baseFee));
    EXPECT_EQ(nextBaseFee(parent, *com, baseFeeRuleAfter(l2, parent)), UInt256(c.next)) << c.what;
    EXPECT_EQ(blobGasIsDaFootprint(l2, parent), c.parentTime >= 2 * kAt) << c.what;
  }
  // L1 keeps its eighth whatever the header holds.
  Header l1;
  l1.number = 100;
  l1.timestamp = 2 * kAt;
  l1.gasLimit = 30000000;
  l1.gasUsed = 1000000;
  l1.blobGasUsed = results::some(uint64_t{30000000});
  l1.extraData = v1_250_6_min;
  l1.baseFeePerGas = results::some(UInt256(g));
  EXPECT_EQ(nextBaseFee(l1, *com, baseFeeRuleAfter(*w.l1Engine, l1)), UInt256(g - g * 14 / 15 / 8));
}

}  // namespace
}  // namespace op_test
