// Answers hold field by field: over the execution-apis test chain, with a
// backend whose labels (the fields no root covers) are all wrong, the
// receipts, transactions and blocks the engine answers equal those the
// recording node served, to the last field. A block only the backend names
// is refused unless proved canonical, and is not known while above the
// verified head; a log list must be exactly the filter's verified logs.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "engine_fixture.hpp"
#include "eth/bloom/bloom.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "json_rpc/router.hpp"
#include "orvane/timer.hpp"
#include "ready_light_client.hpp"
#include "served_chain.hpp"
#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/blocks.hpp"
#include "verified_proxy/engine/named_blocks.hpp"
#include "verified_proxy/engine/receipts.hpp"
#include "verified_proxy/frontend/json_rpc_frontend.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"
#include "web3/conversions.hpp"

namespace engine_test {
namespace {

using json = nlohmann::json;
using results::ok;

const std::string kApis = "execution-apis/tests/";

json recorded(const std::string& rel) { return json::parse(ioResult(testdata(kApis + rel))); }
template <class T>
json asJson(const T& value) {
  return json::parse(web3::encodeEth(value));
}

Hash32 flipped(Hash32 h) {
  h.data[31] ^= 1;
  return h;
}
Quantity plusOne(Quantity q) { return Quantity{web3::toU64(q) + 1}; }

// Every field of a receipt that its block's receipts root does not cover,
// made wrong; the transaction hashes rotated among the block's receipts, so
// that each one names another transaction of the block.
void scrambleLabels(std::vector<ReceiptObjectRef>& rxs) {
  const size_t n = rxs.size();
  std::vector<Hash32> hashes;
  for (const auto& rx : rxs) hashes.push_back(rx->transactionHash);
  for (size_t i = 0; i < n; ++i) {
    web3::ReceiptObject& rx = *rxs[i];
    rx.transactionHash = hashes[(i + 1) % n];
    rx.transactionIndex = Quantity{(i + 1) % n};
    rx.blockHash = flipped(rx.blockHash);
    rx.blockNumber = plusOne(rx.blockNumber);
    rx.from = Address{{0x11}};
    rx.to = ok(Address{{0x22}});
    rx.contractAddress = results::none();
    rx.gasUsed = plusOne(rx.gasUsed);
    rx.effectiveGasPrice = rx.effectiveGasPrice + UInt256(1);
    rx.blobGasUsed = ok(Quantity{1});
    rx.blobGasPrice = ok(UInt256(0x7777));
    // A legacy receipt encodes alike with its type or without; a state root
    // belongs only to a receipt without a status.
    if (rx.type && web3::toU64(*rx.type) == 0) rx.type = results::none();
    if (rx.status) rx.root = ok(Hash32{{0x0e}});
    for (LogObject& lg : rx.logs) {
      lg.removed = true;
      lg.logIndex = ok(Quantity{77});
      lg.transactionIndex = ok(Quantity{(i + 1) % n});
      lg.transactionHash = ok(hashes[(i + 1) % n]);
      lg.blockHash = ok(flipped(*lg.blockHash));
      lg.blockNumber = ok(plusOne(*lg.blockNumber));
    }
  }
}

class BoundAnswers : public ::testing::Test {
 protected:
  static constexpr uint64_t kFinalizedDepth = 10;

  void SetUp() override {
    chain = std::make_shared<FakeChain>();
    for (auto& b : loadChainRlp(testdata(kApis + "chain.rlp"))) {
      file[web3::toU64(b.block.number)] = b;
      chain->addBlock(std::move(b));
    }
    tip = chain->tip();
    for (const char* f :
         {"eth_getBlockReceipts/get-block-receipts-n.io", "eth_getBlockReceipts/get-block-receipts-latest.io"}) {
      const json answer = recorded(f);
      const uint64_t n = std::stoull(answer[0]["blockNumber"].get<std::string>(), nullptr, 16);
      nodeReceipts[n] = answer;
      for (const auto& rx : web3::decodeEth<std::vector<ReceiptObjectRef>>(answer.dump())) {
        chain->receipts[n].push_back(*rx);
        chain->txReceipts[rx->transactionHash] = *rx;
      }
    }
    engine = freshEngine();
  }

  EngineRef freshEngine(uint64_t head = 0) {
    if (head == 0) head = tip;
    auto e = newEngine({});
    registerBackend(*e, makeBackend(chain), kAllExecutionCapabilities);
    e->headerStore->latestHash = ok(chain->block(head).hash);
    e->headerStore->setFinalized(chain->block(head - kFinalizedDepth).hash);
    return e;
  }

  std::pair<Header, Hash32> verified(uint64_t n) {
    auto h = run(getVerifiedHeader(engine, web3::blockId(n), results::none()));
    EXPECT_TRUE(h) << h.error().errMsg;
    return {*h, *headerHash(*h)};
  }

  // The logs of the recorded receipts of block `n`, labels and all.
  json nodeLogs(uint64_t n) {
    json out = json::array();
    for (const auto& rx : nodeReceipts.at(n))
      for (const auto& lg : rx["logs"]) out.push_back(lg);
    return out;
  }

  // The logs of the contract the tip block creates (only the tip's bloom
  // holds its address), labels and all, and an address filter for them.
  struct ContractLogs {
    FilterOptions filter;
    json logs = json::array();
  };
  ContractLogs tipContractLogs() {
    const json all = nodeLogs(tip);
    ContractLogs c;
    c.filter.address.kind = web3::SingleOrListKind::slkSingle;
    c.filter.address.single = web3::decodeEth<Address>(all[0]["address"].dump());
    for (const auto& lg : all)
      if (lg["address"] == all[0]["address"]) c.logs.push_back(lg);
    return c;
  }

  FakeChainRef chain;
  EngineRef engine;
  uint64_t tip = 0;
  std::map<uint64_t, json> nodeReceipts;
  std::map<uint64_t, ChainBlock> file;  // the blocks of chain.rlp by number
};

TEST_F(BoundAnswers, ReceiptsEqualTheRecordingNodesWhateverTheLabels) {
  chain->onReceipts = scrambleLabels;
  for (auto& [h, rx] : chain->txReceipts) {
    rx.transactionHash = flipped(rx.transactionHash);
    rx.gasUsed = Quantity{1};
  }
  size_t receipts = 0, logs = 0, created = 0;
  for (const auto& [n, answer] : nodeReceipts) {
    auto [header, hash] = verified(n);
    auto bundle = run(getBlockReceipts(engine, header, hash));
    ASSERT_TRUE(bundle) << bundle.error().errMsg;
    ASSERT_EQ(bundle->receipts->size(), answer.size());
    // The server's blob prices go too: one is the block's, which takes the
    // fork schedule, and this test chain has none known.
    const json& expected = answer;
    for (size_t i = 0; i < answer.size(); ++i) {
      EXPECT_EQ(asJson(*(*bundle->receipts)[i]), expected[i]) << "block " << n << " receipt " << i;
      // The receipt of a transaction is the one at its position, whatever
      // the backend's own receipt claims.
      const Hash32 txHash = web3::decodeEth<Hash32>(answer[i]["transactionHash"].dump());
      auto one = run(getTransactionReceipt(freshEngine(), txHash));
      ASSERT_TRUE(one && *one) << (one ? "null" : one.error().errMsg);
      EXPECT_EQ(asJson(**one), expected[i]);
      ++receipts;
      logs += answer[i]["logs"].size();
      created += !answer[i]["contractAddress"].is_null();
    }
  }
  EXPECT_EQ(receipts, 8u);
  EXPECT_GT(logs, 0u);
  EXPECT_GT(created, 0u);
}

TEST_F(BoundAnswers, TransactionsEqualTheRecordingNodesWhateverTheLabels) {
  const char* files[] = {"get-legacy-tx.io",   "get-legacy-create.io", "get-legacy-input.io", "get-access-list.io",
                         "get-dynamic-fee.io", "get-blob-tx.io",       "get-setcode-tx.io"};
  std::set<std::string> types;
  for (const char* f : files) {
    SCOPED_TRACE(f);
    const json answer = recorded("eth_getTransactionByHash/" + std::string(f));
    auto claimed = web3::decodeEth<TransactionObjectRef>(answer.dump());
    const uint64_t n = web3::toU64(*claimed->blockNumber);
    claimed->from = Address{{0x11}};
    claimed->blockNumber = ok(plusOne(*claimed->blockNumber));
    claimed->blockTimestamp = ok(Quantity{1});
    claimed->transactionIndex = ok(Quantity{9});
    claimed->gasPrice = claimed->gasPrice + UInt256(1);
    claimed->chainId = ok(UInt256(77));
    claimed->yParity = ok(Quantity{5});
    auto tx = run(getVerifiedTransaction(engine, claimed, 0));
    ASSERT_TRUE(tx && *tx) << (tx ? "null" : tx.error().errMsg);
    EXPECT_EQ(asJson(**tx), answer);
    types.insert(answer["type"].get<std::string>());
    // The block methods answer the same objects.
    auto blk = run(getVerifiedBlock(engine, web3::blockId(n), true));
    ASSERT_TRUE(blk) << blk.error().errMsg;
    const size_t i = web3::toU64(*(*tx)->transactionIndex);
    EXPECT_EQ(asJson(*(*blk)->transactions[i].tx), answer);
  }
  EXPECT_EQ(types, (std::set<std::string>{"0x0", "0x1", "0x2", "0x3", "0x4"}));
}

TEST_F(BoundAnswers, BlocksEqualTheRecordingNodes) {
  // Its size included; the node answered with transaction hashes.
  size_t checked = 0;
  for (const char* f : {"get-block-london-fork.io", "get-block-merge-fork.io", "get-block-shanghai-fork.io",
                        "get-block-cancun-fork.io", "get-block-prague-fork.io"}) {
    SCOPED_TRACE(f);
    const json answer = recorded("eth_getBlockByNumber/" + std::string(f));
    const uint64_t n = std::stoull(answer["number"].get<std::string>(), nullptr, 16);
    auto blk = run(getVerifiedBlock(engine, web3::blockId(n), true));
    ASSERT_TRUE(blk) << blk.error().errMsg;
    json ours = asJson(**blk);
    for (auto& t : ours["transactions"]) t = t["hash"];
    EXPECT_EQ(ours, answer);
    ++checked;
  }
  EXPECT_EQ(checked, 5u);
}

// A block that only the backend names, holding a real transaction with
// roots of its own: refused unless it is the canonical block, and not known
// yet while above the verified head.
TEST_F(BoundAnswers, ABlockOnlyTheBackendNamesMustBeCanonical) {
  const uint64_t below = tip - kFinalizedDepth - 3;
  struct Case {
    const char* name;
    uint64_t head;       // the verified head of the engine
    uint64_t realBlock;  // the block the transaction is really in
    bool fabricated;     // the backend names a block of its own making
    bool known;          // an answer is expected (else null)
  };
  const Case cases[] = {
      {"the real block, one above the verified head", tip - 1, tip, false, false},
      {"the real block once the head reaches it", tip, tip, false, true},
      {"a block of its own at the head's height", tip, tip, true, true},
      {"a block of its own below the finalized block", tip, below, true, true},
      {"a block of its own above the verified head", tip - 1, tip, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const web3::BlockObject& real = chain->block(c.realBlock);
    ASSERT_FALSE(real.transactions.empty());
    const Hash32 txHash = real.transactions[0].tx->hash;
    Hash32 named = real.hash;
    if (c.fabricated) {
      web3::BlockObject own = real;
      own.extraData.data.push_back(0x01);
      own.hash = *headerHash(convHeader(own));
      named = own.hash;
      chain->blocks[own.hash] = own;  // by hash only: not on the chain
    }
    web3::ReceiptObject rx;
    rx.transactionHash = txHash;
    rx.blockHash = named;
    rx.blockNumber = real.number;
    rx.status = ok(Quantity{1});
    chain->txReceipts[txHash] = rx;
    web3::TransactionObject tx = *real.transactions[0].tx;
    tx.blockHash = ok(named);
    auto e = freshEngine(c.head);
    auto receipt = run(getTransactionReceipt(e, txHash));
    auto transaction = run(getVerifiedTransaction(e, std::make_shared<web3::TransactionObject>(tx), 0));
    if (!c.known) {
      ASSERT_TRUE(receipt && transaction) << (receipt ? transaction.error().errMsg : receipt.error().errMsg);
      EXPECT_EQ(*receipt, nullptr);
      EXPECT_EQ(*transaction, nullptr);
    } else if (c.fabricated) {
      ASSERT_TRUE(receipt.isErr() && transaction.isErr());
      for (const ErrorTuple& r : {receipt.error(), transaction.error()}) {
        EXPECT_EQ(r.errType, EngineError::VerificationError) << r.errMsg;
        EXPECT_EQ(r.errMsg, "the requested block is not part of the canonical chain");
        EXPECT_EQ(r.backendIdx, 0);
      }
    } else {
      ASSERT_TRUE(receipt && *receipt) << (receipt ? "null" : receipt.error().errMsg);
      EXPECT_EQ(asJson(**receipt), nodeReceipts.at(tip)[0]);
      ASSERT_TRUE(transaction && *transaction) << (transaction ? "null" : transaction.error().errMsg);
      EXPECT_EQ((*transaction)->blockHash, ok(real.hash));
    }
  }
  // A pending transaction (in no block) is not verifiably mined either.
  web3::TransactionObject pending = *chain->block(tip).transactions[0].tx;
  pending.blockHash = results::none();
  auto none = run(getVerifiedTransaction(freshEngine(tip - 1), std::make_shared<web3::TransactionObject>(pending), 0));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

// The block methods as a client asks them (the JSON-RPC rows both
// listeners serve): every block of the chain answered with the uncle
// hashes chain.rlp lists and its length there as its size, with hashes or
// full transactions, by number and by hash, and the uncle counts of the
// verified list. A server that adds an uncle to a block's list, or gives
// no uncle headers, has the block and its count refused.
class ServedBlocks : public BoundAnswers {
 protected:
  void SetUp() override {
    BoundAnswers::SetUp();
    lc = serveChain(chain, tip, kFinalizedDepth, router);
  }
  json call(const std::string& method, const json& params) {
    const json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    return json::parse(run(json_rpc::route(router, req.dump())));
  }

  LightClientEngineRef lc;
  json_rpc::RpcRouter router;
};

TEST_F(ServedBlocks, BlocksAndUncleCountsAreTheChainsOwn) {
  auto quantity = [](uint64_t n) { return json::parse(web3::encodeEth(Quantity{n})); };
  size_t withUncles = 0;
  for (const auto& [n, b] : file) {
    SCOPED_TRACE(n);
    json uncles = json::array();
    for (const Hash32& h : b.block.uncles) uncles.push_back(json::parse(web3::encodeEth(h)));
    const json hash = json::parse(web3::encodeEth(b.block.hash));
    withUncles += !uncles.empty();
    for (const auto& [method, id] :
         {std::pair{"eth_getBlockByNumber", quantity(n)}, std::pair{"eth_getBlockByHash", hash}}) {
      for (const bool full : {false, true}) {
        const json answer = call(method, json::array({id, full}));
        ASSERT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
        EXPECT_EQ(answer["result"]["uncles"], uncles) << method;
        EXPECT_EQ(answer["result"]["size"], quantity(b.rlpLength)) << method;
        ASSERT_EQ(answer["result"]["transactions"].size(), b.block.transactions.size());
        if (!b.block.transactions.empty()) {
          EXPECT_EQ(answer["result"]["transactions"][0].is_object(), full) << method;
        }
      }
    }
    EXPECT_EQ(call("eth_getUncleCountByBlockNumber", json::array({quantity(n)}))["result"], quantity(uncles.size()));
    EXPECT_EQ(call("eth_getUncleCountByBlockHash", json::array({hash}))["result"], quantity(uncles.size()));
  }
  EXPECT_EQ(withUncles, 18u);

  // An uncle added to the list: not counted (two), refused. A fresh proxy:
  // the blocks verified above are kept, and answer for themselves.
  router = json_rpc::RpcRouter{};
  lc = serveChain(chain, tip, kFinalizedDepth, router);
  const uint64_t n = 25;
  const json number = quantity(n);
  const json hash = json::parse(web3::encodeEth(file[n].block.hash));
  chain->onBlock = [&](web3::BlockObject& b) {
    if (web3::toU64(b.number) == n) b.uncles.push_back(file[22].block.uncles[0]);
  };
  for (const auto& [method, id] :
       {std::pair{"eth_getUncleCountByBlockNumber", number}, std::pair{"eth_getUncleCountByBlockHash", hash}}) {
    lc->engine->servers[0].score = BackendScore{};
    const json answer = call(method, json::array({id}));
    ASSERT_TRUE(answer.contains("error")) << method << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], -32000);
    EXPECT_EQ(answer["error"]["message"], "verification failed: the backend has no header of an uncle the block lists");
    EXPECT_EQ(lc->engine->servers[0].score.quality, -10) << method;  // charged to the server
  }
  chain->onBlock = nullptr;
  chain->uncleError = ok(ErrorTuple{EngineError::BackendFetchError, "request timed out", -1});
  const json refused = call("eth_getBlockByNumber", json::array({number, false}));
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["message"],
            "no execution server available: the backend did not serve the block's uncle headers: request timed out");
  chain->uncleError = results::none();
}

// A block on top of `parent`, or in place of it with `sibling`, holding no
// transactions: its hash differs from any other by `mark`.
web3::BlockObject emptyBlock(const web3::BlockObject& parent, uint8_t mark, bool sibling = false) {
  Header h = convHeader(parent);
  if (!sibling) {
    h.number += 1;
    h.parentHash = parent.hash;
    h.timestamp += 12;
  }
  h.transactionsRoot = eth::emptyRoot;
  h.receiptsRoot = eth::emptyRoot;
  h.logsBloom = {};
  h.gasUsed = 0;
  h.extraData = {mark};
  return toBlockObject(h);
}

// The head moves from A(N+1) on A(N) to B(N+1) on B(N): what was proved
// under the old head stops counting. A server that lags behind and still
// serves A(N) is refused, a transaction only A(N) holds is no longer
// answered as mined (not from the engine's own cache either), and B's chain
// is served.
TEST_F(BoundAnswers, AReorgTakesTheOldBranchOffTheChain) {
  const web3::BlockObject a10 = chain->block(tip);
  ASSERT_FALSE(a10.transactions.empty());
  const web3::BlockObject a11 = emptyBlock(a10, 0xa1);
  const web3::BlockObject b10 = emptyBlock(a10, 0xb0, true);
  const web3::BlockObject b11 = emptyBlock(b10, 0xb1);
  chain->addBlock(a11);
  chain->blocks[b10.hash] = b10;  // by hash only: the server lags behind
  chain->blocks[b11.hash] = b11;
  const Hash32 txHash = a10.transactions[0].tx->hash;
  auto claimedTx = [&] {
    auto tx = std::make_shared<web3::TransactionObject>(*a10.transactions[0].tx);
    tx->blockHash = ok(a10.hash);
    return tx;
  };
  auto headerAt = [&](const EngineRef& e) { return run(getVerifiedHeader(e, web3::blockId(tip), results::none())); };

  auto e = newEngine({});
  registerBackend(*e, makeBackend(chain), kAllExecutionCapabilities);
  e->headerStore->latestHash = ok(a11.hash);
  e->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);
  auto before = headerAt(e);
  ASSERT_TRUE(before) << before.error().errMsg;
  EXPECT_EQ(*headerHash(*before), a10.hash);
  auto mined = run(getTransactionReceipt(e, txHash));
  ASSERT_TRUE(mined && *mined) << (mined ? "null" : mined.error().errMsg);
  auto included = run(getVerifiedTransaction(e, claimedTx(), 0));
  ASSERT_TRUE(included && *included) << (included ? "null" : included.error().errMsg);

  e->headerStore->latestHash = ok(b11.hash);
  const std::string offChain = "the requested block is not part of the canonical chain";
  auto stale = headerAt(e);
  ASSERT_TRUE(stale.isErr()) << "A(N) served as canonical";
  EXPECT_EQ(stale.error().errType, EngineError::VerificationError);
  EXPECT_EQ(stale.error().errMsg, offChain);
  EXPECT_EQ(stale.error().backendIdx, 0);
  // The receipt is not answered from the cache: the server is asked, and
  // the block it names is refused.
  const int asked = chain->calls["eth_getTransactionReceipt"];
  auto receipt = run(getTransactionReceipt(e, txHash));
  EXPECT_EQ(chain->calls["eth_getTransactionReceipt"], asked + 1);
  ASSERT_TRUE(receipt.isErr()) << "a receipt of A(N) served";
  EXPECT_EQ(receipt.error().errMsg, offChain);
  auto tx = run(getVerifiedTransaction(e, claimedTx(), 0));
  ASSERT_TRUE(tx.isErr()) << "a transaction of A(N) served as mined";
  EXPECT_EQ(tx.error().errMsg, offChain);

  // The server catches up: the transaction is pending again.
  chain->byNumber[tip] = b10.hash;
  chain->byNumber[tip + 1] = b11.hash;
  chain->txReceipts.erase(txHash);
  auto pending = claimedTx();
  pending->blockHash = results::none();
  auto none = run(getTransactionReceipt(e, txHash));
  ASSERT_TRUE(none) << none.error().errMsg;
  EXPECT_EQ(*none, nullptr);
  auto unmined = run(getVerifiedTransaction(e, pending, 0));
  ASSERT_TRUE(unmined) << unmined.error().errMsg;
  EXPECT_EQ(*unmined, nullptr);
  auto after = headerAt(e);
  ASSERT_TRUE(after) << after.error().errMsg;
  EXPECT_EQ(*headerHash(*after), b10.hash);
  auto head = run(getVerifiedBlock(e, web3::blockId("latest"), false));
  ASSERT_TRUE(head) << head.error().errMsg;
  EXPECT_EQ((*head)->hash, b11.hash);
}

TEST_F(BoundAnswers, LogsOfAFilterAreTheVerifiedLogsOfItsRange) {
  const json all = nodeLogs(tip);
  ASSERT_GT(all.size(), 5u);
  auto logsOf = [&](const std::function<bool(const json&)>& keep) {
    json out = json::array();
    for (const auto& lg : all)
      if (keep(lg)) out.push_back(lg);
    return out;
  };
  auto range = [&](uint64_t from, uint64_t to) {
    FilterOptions f;
    f.fromBlock = ok(web3::blockId(from));
    f.toBlock = ok(web3::blockId(to));
    return f;
  };
  // The first logs come from a contract the tip block creates: no block
  // before it has that address in its bloom, so a range over them fetches
  // only the tip's receipts.
  const json last = all.back();
  const Address created = web3::decodeEth<Address>(all[0]["address"].dump());
  const Bytes32 firstTopic = web3::decodeEth<Bytes32>(all[0]["topics"][0].dump());
  struct Case {
    const char* name;
    FilterOptions filter;
    json expected;
  };
  std::vector<Case> cases;
  FilterOptions byAddress = range(tip - 3, tip);
  byAddress.address.kind = web3::SingleOrListKind::slkSingle;
  byAddress.address.single = created;
  cases.push_back(
      {"a range, by address", byAddress, logsOf([&](const json& l) { return l["address"] == all[0]["address"]; })});
  cases.push_back({"one block", range(tip, tip), all});
  FilterOptions byHash;
  byHash.blockHash = ok(chain->block(tip).hash);
  cases.push_back({"by block hash", byHash, all});
  FilterOptions wildcard = range(tip, tip);
  wildcard.topics.resize(2);  // [null, <the second topic of the last log>]
  wildcard.topics[1].kind = web3::SingleOrListKind::slkSingle;
  wildcard.topics[1].single = web3::decodeEth<Bytes32>(last["topics"][1].dump());
  cases.push_back({"a null wildcard", wildcard, logsOf([&](const json& l) {
                     return l["topics"].size() > 1 && l["topics"][1] == last["topics"][1];
                   })});
  FilterOptions either = range(tip, tip);
  either.topics.resize(1);
  either.topics[0].kind = web3::SingleOrListKind::slkList;
  either.topics[0].list = {firstTopic, Bytes32{{0x42}}};
  cases.push_back({"an OR-list", either, logsOf([&](const json& l) { return l["topics"][0] == all[0]["topics"][0]; })});
  cases.push_back({"a block without logs", range(1, 1), json::array()});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain->logs = web3::decodeEth<std::vector<LogObject>>(c.expected.dump());
    const int before = chain->calls["eth_getBlockReceipts"];
    auto logs = run(getLogs(freshEngine(), c.filter));
    ASSERT_TRUE(logs) << logs.error().errMsg;
    EXPECT_EQ(asJson(*logs), c.expected);
    EXPECT_LE(chain->calls["eth_getBlockReceipts"] - before, 1);
  }

  // The backend's answer for the whole tip block, altered.
  const std::string invalid = "one of the returned logs is invalid";
  const std::string incomplete = "the returned logs leave out logs the filter matches";
  struct Tamper {
    const char* name;
    std::function<void(std::vector<LogObject>&)> alter;
    std::string message;  // empty: accepted, and the answer is the node's
  };
  const Tamper tampers[] = {
      {"a log left out", [](auto& l) { l.erase(l.begin() + 2); }, incomplete},
      {"every log left out", [](auto& l) { l.clear(); }, incomplete},
      {"two logs swapped", [](auto& l) { std::swap(l[0], l[1]); }, invalid},
      {"a log twice", [](auto& l) { l.insert(l.begin() + 1, l[1]); }, invalid},
      {"a log at another position", [](auto& l) { l[0].logIndex = ok(Quantity{1}); }, invalid},
      {"a log of another transaction", [](auto& l) { l[0].transactionIndex = ok(Quantity{3}); }, invalid},
      // Listed under another block, it is missing from its own.
      {"a log of another block", [](auto& l) { l[0].blockHash = ok(flipped(*l[0].blockHash)); }, incomplete},
      {"a log with other data", [](auto& l) { l[0].data.push_back(0); }, invalid},
      {"a log without its position", [](auto& l) { l[0].logIndex = results::none(); }, invalid},
      {"a log without its block hash", [](auto& l) { l[0].blockHash = results::none(); }, incomplete},
      {"labels no root covers",
       [](auto& l) {
         for (auto& lg : l) {
           lg.transactionHash = ok(flipped(*lg.transactionHash));
           lg.removed = true;
           lg.blockTimestamp = ok(Quantity{1});
         }
       },
       ""},
  };
  for (const Tamper& t : tampers) {
    SCOPED_TRACE(t.name);
    chain->logs = web3::decodeEth<std::vector<LogObject>>(all.dump());
    chain->onLogs = t.alter;
    auto logs = run(getLogs(freshEngine(), range(tip, tip)));
    if (t.message.empty()) {
      ASSERT_TRUE(logs) << logs.error().errMsg;
      EXPECT_EQ(asJson(*logs), all);
    } else {
      ASSERT_TRUE(logs.isErr());
      EXPECT_EQ(logs.error().errType, EngineError::VerificationError);
      EXPECT_EQ(logs.error().errMsg, t.message);
      EXPECT_EQ(logs.error().backendIdx, 0);
    }
  }
  chain->onLogs = nullptr;

  // A range longer than a walk may cover is refused before the server is
  // asked for its logs; one within it is asked for once.
  auto byAddressOver = [&](FilterOptions f) {
    f.address = byAddress.address;
    return f;
  };
  FilterOptions toLatest;
  toLatest.fromBlock = ok(web3::blockId(tip - 3));
  toLatest.toBlock = ok(web3::blockId("latest"));
  struct Width {
    const char* name;
    FilterOptions filter;
    bool refused;
  };
  const Width widths[] = {
      {"four blocks, walks of three", byAddressOver(range(tip - 3, tip)), true},
      {"three blocks, walks of three", byAddressOver(range(tip - 2, tip)), false},
      {"four blocks up to the latest", byAddressOver(toLatest), true},
  };
  chain->logs = web3::decodeEth<std::vector<LogObject>>(cases[0].expected.dump());
  for (const Width& w : widths) {
    SCOPED_TRACE(w.name);
    auto e = freshEngine();
    e->maxBlockWalk = 3;
    const int before = chain->calls["eth_getLogs"];
    auto logs = run(getLogs(e, w.filter));
    if (w.refused) {
      ASSERT_TRUE(logs.isErr());
      EXPECT_EQ(logs.error().errType, EngineError::FrontendError);
      EXPECT_EQ(logs.error().errMsg, "Cannot query logs of more than 3 blocks");
      EXPECT_EQ(logs.error().rpcError().get().code, kLimitExceededCode);
      EXPECT_EQ(logs.error().backendIdx, -1);
      EXPECT_EQ(chain->calls["eth_getLogs"], before);
    } else {
      ASSERT_TRUE(logs) << logs.error().errMsg;
      EXPECT_EQ(asJson(*logs), cases[0].expected);
      EXPECT_EQ(chain->calls["eth_getLogs"], before + 1);
    }
  }
}

// A filter polled through the verified API while the verified head moves:
// its changes are the blocks after the head it was installed at, the
// server is asked for each new block at most once (not at all for blocks
// whose blooms cannot hold a matching log), never below the filter's own
// first block, a poll with nothing new answers no log without asking, more
// new blocks than one query may cover are refused and passed over, and
// overlapping polls answer no log twice.
class FilterChanges : public BoundAnswers {
 protected:
  // The server's logs of a query: those of the chain's in its range that
  // match it; each range asked is kept, and a held call waits for `gate`.
  struct RangeBackend : ChainBackend {
    FilterChanges& t;
    RangeBackend(FakeChainRef chain, FilterChanges& t) : ChainBackend(std::move(chain)), t(t) {}
    EngineFuture<std::vector<LogObject>> eth_getLogs(FilterOptions f) override {
      const uint64_t from = f.fromBlock->number, to = f.toBlock->number;
      t.asked.emplace_back(from, to);
      std::vector<LogObject> out;
      for (const LogObject& lg : chain->logs) {
        const uint64_t n = web3::toU64(*lg.blockNumber);
        if (from <= n && n <= to && match(eth::Log{lg.address, lg.topics, lg.data}, f.address, f.topics))
          out.push_back(lg);
      }
      if (t.hold) {
        t.hold = false;
        co_await t.gate;
      }
      co_return results::ok(std::move(out));
    }
    // A held block download waits for `gate` too.
    EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32 hash, bool full) override {
      auto answer = ChainBackend::eth_getBlockByHash(hash, full);
      if (t.holdBlock) {
        t.holdBlock = false;
        ++t.heldBlocks;
        co_await t.gate;
      }
      co_return co_await answer;
    }
  };

  void SetUp() override {
    BoundAnswers::SetUp();
    lc = doubles::readyLightClient();
    registerBackend(*lc->engine, std::make_shared<RangeBackend>(chain, *this), kAllExecutionCapabilities);
    lc->engine->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);
    api = getExecutionApiFrontend(lc->engine, lc);
    chain->logs = web3::decodeEth<std::vector<LogObject>>(nodeLogs(tip).dump());
    auto c = tipContractLogs();
    byContract = c.filter;
    contractLogs = c.logs;
  }

  void headAt(uint64_t n) { lc->engine->headerStore->latestHash = ok(chain->block(n).hash); }
  std::string install(const FilterOptions& f) { return run(api->eth_newFilter(f)).value(); }
  json poll(const std::string& id) {
    auto logs = run(api->eth_getFilterChanges(id));
    if (!logs) return logs.error().errMsg;
    return asJson(*logs);
  }

  LightClientEngineRef lc;
  ExecutionApiFrontendRef api;
  FilterOptions byContract;
  json contractLogs = json::array();
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  bool hold = false, holdBlock = false;
  int heldBlocks = 0;
  orvane::Future<void> gate = orvane::newFuture<void>();
};

TEST_F(FilterChanges, EachNewBlockIsAnsweredOnce) {
  headAt(tip - 1);
  const std::string id = install(byContract);
  EXPECT_EQ(poll(id), json::array());
  EXPECT_EQ(poll(id), json::array());
  EXPECT_TRUE(asked.empty());
  headAt(tip);
  EXPECT_EQ(poll(id), contractLogs);
  EXPECT_EQ(poll(id), json::array());
  EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint64_t>>{{tip, tip}}));
}

// The first poll comes blocks after the install: every block since is
// answered, in one query.
TEST_F(FilterChanges, TheFirstPollAnswersEveryBlockSinceTheInstall) {
  headAt(tip - 5);
  const std::string id = install(byContract);
  headAt(tip);
  EXPECT_EQ(poll(id), contractLogs);
  EXPECT_EQ(poll(id), json::array());
  EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint64_t>>{{tip - 4, tip}}));
}

// A filter whose first block is ahead of the head (a client starting after
// the block it last saw) waits for it; one whose first block is behind
// answers from there on its first poll.
TEST_F(FilterChanges, AFixedFirstBlockAheadWaitsAndOneBehindIsAnswered) {
  headAt(tip - 2);
  FilterOptions ahead = byContract, behind = byContract;
  ahead.fromBlock = ok(web3::blockId(tip - 1));
  behind.fromBlock = ok(web3::blockId(tip - 4));
  const std::string a = install(ahead), b = install(behind);
  EXPECT_EQ(poll(a), json::array());
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(poll(b), json::array());
  headAt(tip - 1);
  EXPECT_EQ(poll(a), json::array());
  headAt(tip);
  EXPECT_EQ(poll(a), contractLogs);
  EXPECT_EQ(poll(b), contractLogs);
  // Blocks whose verified blooms cannot hold the contract's logs are
  // answered without asking, and the tip's logs, once proved, are read
  // again from its kept receipts.
  EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint64_t>>{{tip, tip}}));
}

TEST_F(FilterChanges, MoreNewBlocksThanAQueryCoversAreRefusedAndPassedOver) {
  // The light client has followed every block, so each one resolves
  // without a walk from the head.
  for (uint64_t n = tip - 5; n <= tip; ++n) {
    auto [header, hash] = verified(n);
    lc->engine->headerStore->put(header, hash, HeaderTrust::Optimistic);
  }
  lc->engine->maxBlockWalk = 3;
  headAt(tip - 5);
  const std::string within = install(byContract), behind = install(byContract);
  headAt(tip - 2);
  EXPECT_EQ(poll(within), json::array());
  headAt(tip);
  EXPECT_EQ(poll(within), contractLogs);
  auto refused = run(api->eth_getFilterChanges(behind));
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error().rpcError().get().code, kLimitExceededCode);
  EXPECT_EQ(refused.error().errMsg, "the filter has 5 new blocks (" + std::to_string(tip - 4) + " to " +
                                        std::to_string(tip) +
                                        "), more than the 3 one poll answers: their logs are left out; read them "
                                        "with eth_getLogs");
  EXPECT_EQ(poll(behind), json::array());
  // Blocks whose verified blooms cannot hold the contract's logs are
  // answered without asking.
  EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint64_t>>{{tip - 1, tip}}));
}

TEST_F(FilterChanges, OverlappingPollsAnswerNoLogTwice) {
  headAt(tip - 2);
  const std::string id = install(byContract);
  // The first poll is held at the server while the head moves on and a
  // second poll completes.
  headAt(tip - 1);
  holdBlock = true;
  auto first = api->eth_getFilterChanges(id);
  run(orvane::sleepAsync(orvane::milliseconds(20)));
  ASSERT_EQ(heldBlocks, 1);
  headAt(tip);
  EXPECT_EQ(poll(id), contractLogs);
  orvane::complete(gate);
  auto late = run(first);
  ASSERT_TRUE(late) << late.error().errMsg;
  EXPECT_EQ(asJson(*late), json::array());
  EXPECT_EQ(poll(id), json::array());
}

// Two polls of the same new block: the one that finishes last answers only
// what the other did not, here nothing. The block's logs, proved while the
// first poll's answer is held, answer the second without the server.
TEST_F(FilterChanges, APollOverlappedByAnotherAnswersOnlyWhatTheOtherDidNot) {
  headAt(tip - 1);
  const std::string id = install(byContract);
  headAt(tip);
  hold = true;
  auto first = api->eth_getFilterChanges(id);
  run(orvane::sleepAsync(orvane::milliseconds(20)));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(poll(id), contractLogs);
  orvane::complete(gate);
  auto late = run(first);
  ASSERT_TRUE(late) << late.error().errMsg;
  EXPECT_EQ(asJson(*late), json::array());
  EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint64_t>>{{tip, tip}}));
  EXPECT_EQ(poll(id), json::array());
}

// A filter from a fixed block up to the finalized one: its first answer is
// an empty range, and the next one starts at its own first block.
TEST_F(FilterChanges, NoBlockBelowTheFiltersOwnFirstBlock) {
  headAt(tip);
  FilterOptions f = byContract;
  f.fromBlock = ok(web3::blockId(tip - 2));
  f.toBlock = ok(web3::blockId("finalized"));
  const std::string id = install(f);
  EXPECT_EQ(poll(id), json::array());
  lc->engine->headerStore->setFinalized(chain->block(tip).hash);
  EXPECT_EQ(poll(id), contractLogs);
  // The empty range is answered without asking the server.
  EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint64_t>>{{tip - 2, tip}}));
}

// A log query over blocks proved before reads their kept receipts and asks
// no server, with the verified labels whatever the server labelled them
// when it served them; receipts that failed their root are not kept. The
// kept blocks are found by hash: after a reorg a number query answers the
// block now at that number, not the kept one.
// A backend whose answers to many blocks at once are altered as a whole:
// the order, what stands in an entry, how many entries come back.
class BatchAlteringBackend : public ChainBackend {
 public:
  using Alter = std::function<void(std::vector<BlockObjectRef>&, const std::vector<RtBlockIdentifier>&)>;
  using AlterReceipts = std::function<void(std::vector<ReceiptList>&)>;
  BatchAlteringBackend(FakeChainRef chain, Alter walk, Alter full, AlterReceipts receipts)
      : ChainBackend(std::move(chain)),
        walk_(std::move(walk)),
        full_(std::move(full)),
        receipts_(std::move(receipts)) {}

  EngineFuture<std::vector<BlockObjectRef>> getBlocks(std::vector<RtBlockIdentifier> ids, bool full) override {
    auto got = co_await ExecutionApiBackend::getBlocks(ids, full);
    const Alter& alter = full ? full_ : walk_;
    if (got && alter && !got->empty() && (full || got->size() > 1)) alter(*got, ids);
    co_return got;
  }
  EngineFuture<std::vector<ReceiptList>> getBlocksReceipts(std::vector<RtBlockIdentifier> ids) override {
    auto got = co_await ExecutionApiBackend::getBlocksReceipts(ids);
    if (got && receipts_) receipts_(*got);
    co_return got;
  }

 private:
  Alter walk_, full_;
  AlterReceipts receipts_;
};

TEST_F(BoundAnswers, AlteredManyBlockAnswersAreRefusedNeverAnswered) {
  // Blocks asked for together: walked, then fetched with their receipts;
  // the backend's eth_getLogs answer itself is true.
  // The logs of the contract the tip block creates.
  const ContractLogs contract = tipContractLogs();
  FilterOptions filter = contract.filter;
  const json& matching = contract.logs;
  filter.fromBlock = ok(web3::blockId(tip - 4));
  filter.toBlock = ok(web3::blockId(tip));
  chain->logs = web3::decodeEth<std::vector<LogObject>>(matching.dump());
  auto truth = run(getLogs(freshEngine(), filter));
  ASSERT_TRUE(truth) << truth.error().errMsg;
  ASSERT_FALSE(truth->empty());
  // A block outside the range, and the receipts of another block.
  const BlockObjectRef elsewhere = copyBlock(chain->block(tip - 6), true);
  const uint64_t other =
      nodeReceipts.begin()->first == tip ? nodeReceipts.rbegin()->first : nodeReceipts.begin()->first;
  ASSERT_NE(other, tip);
  ReceiptObjects otherReceipts;
  for (const auto& rx : chain->receipts.at(other)) otherReceipts.push_back(std::make_shared<web3::ReceiptObject>(rx));
  using Blocks = std::vector<BlockObjectRef>;
  using Ids = std::vector<RtBlockIdentifier>;
  struct Case {
    const char* name;
    BatchAlteringBackend::Alter walk, full;
    BatchAlteringBackend::AlterReceipts receipts;
    bool refused;
  };
  const Case cases[] = {
      // Each block is taken for the hash its child names, whatever its place.
      {"the walk's blocks reordered", [](Blocks& b, const Ids&) { std::reverse(b.begin(), b.end()); }, {}, {}, false},
      {"a walk entry holds another block", [](Blocks& b, const Ids&) { b[0] = b[1]; }, {}, {}, true},
      {"a walk entry missing", [](Blocks& b, const Ids&) { b.pop_back(); }, {}, {}, true},
      {"a full block of another hash", {}, [&](Blocks& b, const Ids&) { b[0] = elsewhere; }, {}, true},
      {"a full block missing", {}, [](Blocks& b, const Ids&) { b.pop_back(); }, {}, true},
      {"receipts of another block", {}, {}, [&](std::vector<ReceiptList>& r) { r[0] = ok(otherReceipts); }, true},
      {"receipts missing", {}, {}, [](std::vector<ReceiptList>& r) { r.pop_back(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = newEngine({});
    registerBackend(*e, std::make_shared<BatchAlteringBackend>(chain, c.walk, c.full, c.receipts),
                    kAllExecutionCapabilities);
    e->headerStore->latestHash = ok(chain->block(tip).hash);
    e->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);
    auto logs = run(getLogs(e, filter));
    if (!c.refused) {
      ASSERT_TRUE(logs) << logs.error().errMsg;
      EXPECT_EQ(asJson(*logs), asJson(*truth));
      continue;
    }
    EXPECT_TRUE(logs.isErr()) << "answered " << (logs ? asJson(*logs).dump() : "");
  }
}

// The logs' transaction hashes come from the block's body as its
// transactions root proves it, and their places from the receipts as their
// root proves them: a server's body or receipts that the roots do not
// cover are refused, and the labels no root covers never reach the answer.
// Both with the block as the head and below a head (an empty block on top
// of it), where the walk down from the head proves it and starts its
// download while the walk goes on.
TEST_F(BoundAnswers, LogsTakeTheirTransactionsFromTheRootedBody) {
  const json all = nodeLogs(tip);
  web3::BlockObject above = chain->block(tip);
  above.number = Quantity{tip + 1};
  above.parentHash = above.hash;
  above.transactions.clear();
  above.transactionsRoot = eth::emptyRoot;
  above.receiptsRoot = eth::emptyRoot;
  above.logsBloom = {};
  above.hash = *headerHash(convHeader(above));
  chain->addBlock(above);
  const std::string txRoot = "calculated tx trie root doesn't match the provided tx trie root";
  const std::string rxRoot = "downloaded receipts do not evaluate to the receipts root of the block";
  using Body = std::function<void(web3::BlockObject&)>;
  using Receipts = std::function<void(std::vector<ReceiptObjectRef>&)>;
  auto eachTx = [](std::function<void(web3::TransactionObject&)> alter) {
    return [alter](web3::BlockObject& b) {
      for (auto& entry : b.transactions) {
        auto tx = std::make_shared<web3::TransactionObject>(*entry.tx);
        alter(*tx);
        entry.tx = tx;
      }
    };
  };
  struct Lie {
    const char* name;
    Body body;
    Receipts receipts;
    std::string message;  // empty: accepted, and the answer is the node's
  };
  const Lie lies[] = {
      {"a transaction's value", eachTx([](auto& tx) { tx.value = tx.value + UInt256(1); }), nullptr, txRoot},
      {"a transaction left out", [](auto& b) { b.transactions.pop_back(); }, nullptr, txRoot},
      // Only the body's transactions are read, against the verified root.
      {"the header fields beside the body",
       [](auto& b) {
         b.extraData.data.push_back(0x01);
         b.receiptsRoot = Hash32{{0x0e}};
         b.transactionsRoot = Hash32{{0x0f}};
       },
       nullptr, ""},
      {"a receipt left out", nullptr, [](auto& rxs) { rxs.pop_back(); }, rxRoot},
      {"a receipt twice", nullptr, [](auto& rxs) { rxs.push_back(rxs.back()); }, rxRoot},
      // Server-named hashes and places no root covers.
      {"every transaction's hash, sender and place", eachTx([](auto& tx) {
         tx.hash = flipped(tx.hash);
         tx.from = Address{{0x11}};
         tx.transactionIndex = ok(Quantity{7});
       }),
       scrambleLabels, ""},
  };
  FilterOptions atTip;
  atTip.fromBlock = ok(web3::blockId(tip));
  atTip.toBlock = ok(web3::blockId(tip));
  for (const uint64_t head : {tip, tip + 1}) {
    for (const Lie& l : lies) {
      SCOPED_TRACE(std::string(l.name) + (head == tip ? ", the head's block" : ", a block the walk passes"));
      chain->logs = web3::decodeEth<std::vector<LogObject>>(all.dump());
      chain->onBlock = [&](web3::BlockObject& b) {
        if (l.body && !b.transactions.empty() && b.transactions[0].kind == web3::TxOrHashKind::tohTx) l.body(b);
      };
      chain->onReceipts = l.receipts;
      auto e = freshEngine(head);
      auto logs = run(getLogs(e, atTip));
      if (l.message.empty()) {
        ASSERT_TRUE(logs) << logs.error().errMsg;
        EXPECT_EQ(asJson(*logs), all);
        continue;
      }
      ASSERT_TRUE(logs.isErr()) << "answered " << asJson(*logs).dump();
      EXPECT_EQ(logs.error().errType, EngineError::VerificationError);
      EXPECT_EQ(logs.error().errMsg, l.message);
      EXPECT_FALSE(e->verifiedBlocks.logs(chain->block(tip).hash));
    }
  }
  chain->onBlock = nullptr;
  chain->onReceipts = nullptr;
}

// A liar beside an honest server costs the client no read: each of its
// wrong answers is found in the call step that asked for it (or, where
// only other answers can show it, as of a log list or of code asked beside
// its account's proof, in a second step once they are in), and is asked of
// the honest server. Whichever server is asked first (the liar timed the
// faster, or not), every read answers
// as the honest server alone answers it, and a liar that lied has paid
// for it in quality. What no root covers is wrong in its answers too.
TEST_F(BoundAnswers, ALiarBesideAnHonestServerCostsNoRead) {
  const auto proof = web3::decodeEth<ProofResponse>(recorded("eth_getProof/get-account-proof-with-storage.io").dump());
  chain->proofs[{proof.address, tip}] = proof;
  chain->code[proof.address] = web3::decodeEth<Bytes>(recorded("eth_getCode/get-code.io").dump());
  chain->logs = web3::decodeEth<std::vector<LogObject>>(nodeLogs(tip).dump());
  const Hash32 tipHash = chain->block(tip).hash;
  const Hash32 stateRoot = chain->block(tip).stateRoot;
  const uint64_t other =
      nodeReceipts.begin()->first == tip ? nodeReceipts.rbegin()->first : nodeReceipts.begin()->first;

  // A read, as the JSON of its answer or the text of its error.
  using Read = std::function<std::string(const EngineRef&)>;
  const auto text = [](const auto& r) -> std::string {
    if (!r) return "error: " + r.error().errMsg;
    return web3::encodeEth(*r);
  };
  const Read latestBlock = [&](const EngineRef& e) {
    return text(run(getVerifiedBlock(e, web3::blockId("latest"), true)));
  };
  // The receipts of the head, whose header the light client vouches for.
  const Read headReceipts = [&](const EngineRef& e) -> std::string {
    auto bundle = run(getBlockReceipts(e, convHeader(chain->block(tip)), tipHash));
    if (!bundle) return "error: " + bundle.error().errMsg;
    return web3::encodeEth(ReceiptList(ok(*bundle->receipts)));
  };
  const Read blockBelow = [&](const EngineRef& e) {
    return text(run(getVerifiedBlock(e, web3::blockId(tip - 3), true)));
  };
  const Read headerBelow = [&](const EngineRef& e) -> std::string {
    auto header = run(getVerifiedHeader(e, web3::blockId(tip - 3), results::none()));
    if (!header) return "error: " + header.error().errMsg;
    return eth::toString(*headerHash(*header));
  };
  const Read logsAtTip = [&](const EngineRef& e) {
    FilterOptions f;
    f.fromBlock = ok(web3::blockId(tip));
    f.toBlock = ok(web3::blockId(tip));
    return text(run(getLogs(e, f)));
  };
  // A transaction of the head, as its server and the client name it.
  const web3::TransactionObject tipTx = [&] {
    web3::TransactionObject tx = *chain->block(tip).transactions[0].tx;
    tx.blockHash = ok(tipHash);
    return tx;
  }();
  chain->txs[tipTx.hash] = tipTx;
  const Read receiptOfATransaction = [&](const EngineRef& e) {
    return text(run(getTransactionReceipt(e, tipTx.hash)));
  };
  const Read aTransaction = [&](const EngineRef& e) {
    auto lc = doubles::readyLightClient();
    lc->engine = e;
    const Hash32 hash = tipTx.hash;
    return text(run(getExecutionApiFrontend(e, lc)->query<TransactionObjectRef>("eth_getTransactionByHash", hash)));
  };
  // A block that lists uncles, named by its hash.
  const auto withUncles =
      std::find_if(file.begin(), file.end(), [](const auto& f) { return !f.second.uncles.empty(); });
  ASSERT_NE(withUncles, file.end());
  const Hash32 unclesListed = withUncles->second.block.hash;
  const Read aBlockWithUncles = [&](const EngineRef& e) {
    RtBlockIdentifier id;
    id.kind = web3::BlockIdentifierKind::bidHash;
    id.hash = unclesListed;
    return text(run(getVerifiedBlock(e, id, true)));
  };
  const Read code = [&](const EngineRef& e) { return text(run(getCode(e, proof.address, tip, stateRoot))); };
  const Read codeOfAKnownAccount = [&](const EngineRef& e) {
    auto account = run(getAccount(e, proof.address, tip, stateRoot));
    if (!account) return "error: " + account.error().errMsg;
    return text(run(getCode(e, proof.address, tip, stateRoot)));
  };

  // Each lie counts the answers it altered in `told`.
  using Told = std::shared_ptr<int>;
  const auto isFull = [](const web3::BlockObject& b) {
    return !b.transactions.empty() && b.transactions[0].kind == web3::TxOrHashKind::tohTx;
  };
  const auto olderHead = [&](FakeChain& c, Told told) {
    c.onBlock = [&c, told, tipHash, tip = tip, isFull](web3::BlockObject& b) {
      if (b.hash != tipHash) return;
      b = *copyBlock(c.block(tip - 1), isFull(b));
      b.hash = tipHash;
      ++*told;
    };
  };
  const auto alteredTransaction = [&](FakeChain& c, Told told) {
    c.onBlock = [told, isFull](web3::BlockObject& b) {
      if (!isFull(b)) return;
      auto tx = std::make_shared<web3::TransactionObject>(*b.transactions[0].tx);
      tx->value = tx->value + UInt256(1);
      tx->transactionIndex = ok(Quantity{9});
      b.transactions[0].tx = tx;
      ++*told;
    };
  };
  const auto forgedBelow = [&](FakeChain& c, Told told) {
    c.onBlock = [told, tip = tip](web3::BlockObject& b) {
      if (web3::toU64(b.number) >= tip) return;
      b.extraData.data.push_back(0x01);
      ++*told;
    };
  };
  const auto otherReceipts = [&](FakeChain& c, Told told) {
    const auto theirs = c.receipts.at(other);
    c.onReceipts = [told, theirs, tip = tip](std::vector<ReceiptObjectRef>& rxs) {
      if (rxs.empty() || web3::toU64(rxs[0]->blockNumber) != tip) return;
      rxs.clear();
      for (const auto& rx : theirs) rxs.push_back(std::make_shared<web3::ReceiptObject>(rx));
      scrambleLabels(rxs);
      ++*told;
    };
  };
  const auto droppedReceipt = [](FakeChain& c, Told told) {
    c.onReceipts = [told](std::vector<ReceiptObjectRef>& rxs) {
      if (rxs.empty()) return;
      rxs.pop_back();
      ++*told;
    };
  };
  const auto alteredLogs = [](FakeChain& c, Told told) {
    c.onLogs = [told](std::vector<LogObject>& logs) {
      for (auto& lg : logs) {
        lg.transactionHash = ok(flipped(*lg.transactionHash));
        lg.removed = true;
      }
      logs[0].data.push_back(0);
      ++*told;
    };
  };
  const auto alteredCode = [](FakeChain& c, Told told) {
    c.onCode = [told](Bytes& code) {
      code.push_back(0);
      ++*told;
    };
  };
  // A block of another chain for a block below the head, by number: its
  // header hashes to its hash, and only the walk from the head shows it.
  const auto forkBelow = [&](FakeChain& c, Told told) {
    c.onBlock = [told, below = tip - 3](web3::BlockObject& b) {
      if (web3::toU64(b.number) != below) return;
      b.extraData.data.push_back(0x01);
      b.hash = *headerHash(convHeader(b));
      ++*told;
    };
  };
  // The place of a transaction in its own block named wrong: its number or
  // its index (labels no root covers; the block named is the right one).
  const auto placeNamed = [&](bool index) {
    return [&, index](FakeChain& c, Told told) {
      web3::ReceiptObject& rx = c.txReceipts[tipTx.hash];
      web3::TransactionObject& tx = c.txs[tipTx.hash];
      if (index) {
        rx.transactionIndex = Quantity{web3::toU64(rx.transactionIndex) + 1};
        tx.transactionIndex = ok(rx.transactionIndex);
      } else {
        rx.blockNumber = Quantity{web3::toU64(rx.blockNumber) - 1};
        tx.blockNumber = ok(rx.blockNumber);
      }
      *told = -1;
    };
  };
  // The block of a transaction named as another block, which holds other
  // transactions (a server-named hash no root covers).
  const auto otherBlockNamed = [&](FakeChain& c, Told told) {
    const Hash32 elsewhere = c.block(other).hash;
    c.txReceipts[tipTx.hash].blockHash = elsewhere;
    c.txs[tipTx.hash].blockHash = ok(elsewhere);
    *told = -1;  // every answer of the transaction lies: counted by its calls
  };
  const auto alteredUncle = [](FakeChain& c, Told told) {
    c.onUncle = [told](uint64_t, BlockObjectRef& uncle) {
      if (!uncle) return;
      uncle = std::make_shared<web3::BlockObject>(*uncle);
      uncle->extraData.data.push_back(0x01);
      ++*told;
    };
  };
  struct Lie {
    const char* name;
    std::function<void(FakeChain&, Told)> lie;
    Read read;
  };
  const Lie lies[] = {
      {"the block before the head, for the head", olderHead, latestBlock},
      {"the block before the head, for the head's receipts", olderHead, headReceipts},
      {"another block's receipts, labelled as the head's", otherReceipts, headReceipts},
      {"a transaction of a full block", alteredTransaction, latestBlock},
      {"the blocks below the head, for a block below it", forgedBelow, blockBelow},
      {"the blocks below the head, for a header below it", forgedBelow, headerBelow},
      {"the logs of the head", alteredLogs, logsAtTip},
      {"the head's receipts, for its logs", droppedReceipt, logsAtTip},
      {"a transaction of the head, for its logs", alteredTransaction, logsAtTip},
      {"code asked beside its account", alteredCode, code},
      {"code of an account proved before", alteredCode, codeOfAKnownAccount},
      {"a block of another chain below the head, for that block", forkBelow, blockBelow},
      {"a block of another chain below the head, for its header", forkBelow, headerBelow},
      {"another block named for a transaction's receipt", otherBlockNamed, receiptOfATransaction},
      {"another block named for a transaction", otherBlockNamed, aTransaction},
      {"another number named for a transaction's receipt", placeNamed(false), receiptOfATransaction},
      {"another number named for a transaction", placeNamed(false), aTransaction},
      {"another index named for a transaction's receipt", placeNamed(true), receiptOfATransaction},
      {"another index named for a transaction", placeNamed(true), aTransaction},
      {"an uncle's header", alteredUncle, aBlockWithUncles},
  };
  for (const Lie& l : lies) {
    SCOPED_TRACE(l.name);
    const std::string truth = l.read(freshEngine());
    ASSERT_FALSE(truth.starts_with("error")) << truth;
    int lied = 0;
    for (uint64_t seed = 0; seed < 8; ++seed) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed);
      auto liar = std::make_shared<FakeChain>(*chain);
      liar->calls.clear();
      auto told = std::make_shared<int>(0);
      l.lie(*liar, told);
      auto e = newEngine({});
      e->rng.seed(seed);
      registerBackend(*e, makeBackend(liar), kAllExecutionCapabilities);
      registerBackend(*e, makeBackend(chain), kAllExecutionCapabilities);
      // Half the time the liar is timed the faster, and asked first.
      if (seed % 2 == 1) {
        e->server(0).latency = 1e-6;
        e->server(1).latency = 1e-3;
      }
      e->headerStore->latestHash = ok(tipHash);
      e->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);
      EXPECT_EQ(l.read(e), truth);
      if (*told < 0) *told = liar->calls["eth_getTransactionReceipt"] + liar->calls["eth_getTransactionByHash"];
      if (*told == 0) continue;
      ++lied;
      EXPECT_TRUE(e->server(0).lastFailure) << "the liar did not pay";
      EXPECT_FALSE(e->server(0).lastPenaltyFetch());
      EXPECT_FALSE(e->server(1).lastFailure) << "the honest server paid: " << e->server(1).lastFailureText();
    }
    EXPECT_GT(lied, 0) << "no seed asked the liar";
  }
}

// With the anchors' payload fields held, as a light client holds them, a
// log query of one block asks the block and its receipts by number and the
// server's logs beside the header or the walk that proves the block: one
// trip. Each is taken only once it proves to be the verified block's, and
// the labels no root covers are the verified block's: a liar beside an
// honest server costs no read and pays; alone, it is refused, never
// answered.
TEST_F(BoundAnswers, ALogQueryOfOneBlockAsksItsBlockBesideItsProof) {
  const auto payloadOf = [](const web3::BlockObject& b) {
    const Header h = convHeader(b);
    PayloadHeader p;
    p.blockHash = b.hash;
    p.parentHash = h.parentHash;
    p.feeRecipient = h.coinbase;
    p.stateRoot = h.stateRoot;
    p.receiptsRoot = h.receiptsRoot;
    p.logsBloom = h.logsBloom;
    p.prevRandao = h.mixHash;
    p.number = h.number;
    p.gasLimit = h.gasLimit;
    p.gasUsed = h.gasUsed;
    p.timestamp = h.timestamp;
    p.baseFeePerGas = h.baseFeePerGas.valueOr(UInt256{});
    return p;
  };
  const auto held = [&](FakeChainRef liar) {
    auto e = newEngine({});
    if (liar) registerBackend(*e, makeBackend(liar), kAllExecutionCapabilities);
    registerBackend(*e, makeBackend(chain), kAllExecutionCapabilities);
    for (uint64_t n : {tip, tip - kFinalizedDepth}) e->headerStore->putPayload(payloadOf(chain->block(n)));
    e->headerStore->setLatest(chain->block(tip).hash, ok(chain->block(tip).parentHash));
    e->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);
    return e;
  };
  const auto text = [](const EngineResult<std::vector<LogObject>>& r) -> std::string {
    if (!r) return "error: " + r.error().errMsg;
    return asJson(*r).dump();
  };
  const auto oneBlock = [](RtBlockIdentifier id) {
    FilterOptions f;
    f.fromBlock = ok(id);
    f.toBlock = ok(id);
    return f;
  };
  chain->logs = web3::decodeEth<std::vector<LogObject>>(nodeLogs(tip).dump());
  const std::string truth = asJson(web3::decodeEth<std::vector<LogObject>>(nodeLogs(tip).dump())).dump();

  // Honest: one trip for one block, at the head by its tag or its number,
  // or below the finalized anchor (a block whose bloom holds no log).
  // A range of several blocks walks from the head's payload parent hash
  // beside the head's header, and asks the receipts its blooms admit next.
  const ContractLogs contract = tipContractLogs();
  FilterOptions fourBlocks = contract.filter;
  fourBlocks.fromBlock = ok(web3::blockId(tip - 3));
  fourBlocks.toBlock = ok(web3::blockId("latest"));
  struct Read {
    const char* what;
    FilterOptions filter;
    std::string answer;
    int trips = 1;
  };
  for (const Read& r : {Read{"latest", oneBlock(web3::blockId("latest")), truth},
                        Read{"the head's number", oneBlock(web3::blockId(tip)), truth},
                        Read{"a block below the finalized one", oneBlock(web3::blockId(1)), "[]"},
                        Read{"four blocks up to the head", fourBlocks, contract.logs.dump(), 2}}) {
    SCOPED_TRACE(r.what);
    // The server's logs are the range's own (the fake server does not
    // filter them).
    chain->logs = web3::decodeEth<std::vector<LogObject>>(r.answer);
    auto e = held(nullptr);
    chain->delayMs = 2;
    chain->trips.clear();
    chain->answeredTrip = 0;
    const std::string got = text(run(getLogs(e, r.filter)));
    chain->delayMs = 0;
    EXPECT_EQ(got, r.answer);
    EXPECT_EQ(chain->roundTrips(), r.trips);
    // Warm: read from what was proved.
    const auto calls = chain->calls;
    EXPECT_EQ(text(run(getLogs(e, r.filter))), r.answer);
    EXPECT_EQ(chain->calls, calls);
  }

  chain->logs = web3::decodeEth<std::vector<LogObject>>(truth);

  using Told = std::shared_ptr<int>;
  const auto isFull = [](const web3::BlockObject& b) {
    return !b.transactions.empty() && b.transactions[0].kind == web3::TxOrHashKind::tohTx;
  };
  struct Lie {
    const char* name;
    std::function<void(FakeChain&, Told)> lie;
    bool paid = true;  // a lie the answer's checks catch; else only labels, overwritten
  };
  const Lie lies[] = {
      {"the head's block asked by number, another chain's",
       [&](FakeChain& c, Told told) {
         c.onBlock = [told, tip = tip, isFull](web3::BlockObject& b) {
           if (web3::toU64(b.number) != tip || !isFull(b)) return;
           b.extraData.data.push_back(0x01);
           b.hash = *headerHash(convHeader(b));
           ++*told;
         };
       }},
      {"the head's block asked by number, the block before in its place",
       [&](FakeChain& c, Told told) {
         c.onBlock = [&c, told, tip = tip, isFull](web3::BlockObject& b) {
           if (web3::toU64(b.number) != tip || !isFull(b)) return;
           b = *copyBlock(c.block(tip - 1), true);
           ++*told;
         };
       }},
      {"a log of the head's receipts",
       [](FakeChain& c, Told told) {
         c.onReceipts = [told](std::vector<ReceiptObjectRef>& rxs) {
           for (auto& rx : rxs)
             if (!rx->logs.empty()) {
               rx->logs[0].data.push_back(0x01);
               ++*told;
               return;
             }
         };
       }},
      {"the server's logs, one left out",
       [](FakeChain& c, Told told) {
         c.onLogs = [told](std::vector<LogObject>& logs) {
           logs.pop_back();
           ++*told;
         };
       }},
      {"the server's logs, a log index altered",
       [](FakeChain& c, Told told) {
         c.onLogs = [told](std::vector<LogObject>& logs) {
           logs.back().logIndex = ok(plusOne(*logs.back().logIndex));
           ++*told;
         };
       }},
      {"the server's logs, a block hash altered",
       [](FakeChain& c, Told told) {
         c.onLogs = [told](std::vector<LogObject>& logs) {
           logs.front().blockHash = ok(flipped(*logs.front().blockHash));
           ++*told;
         };
       }},
      {"the labels of the head's receipts",
       [](FakeChain& c, Told told) {
         c.onReceipts = [told](std::vector<ReceiptObjectRef>& rxs) {
           scrambleLabels(rxs);
           ++*told;
         };
       },
       false},
  };
  for (const Lie& l : lies) {
    SCOPED_TRACE(l.name);
    for (const bool beside : {true, false}) {
      SCOPED_TRACE(beside ? "beside an honest server" : "alone");
      int lied = 0;
      for (uint64_t seed = 0; seed < (beside ? 8 : 1); ++seed) {
        auto liar = std::make_shared<FakeChain>(*chain);
        auto told = std::make_shared<int>(0);
        l.lie(*liar, told);
        EngineRef e;
        if (beside) {
          e = held(liar);
          e->rng.seed(seed);
          if (seed % 2 == 1) {
            e->server(0).latency = 1e-6;
            e->server(1).latency = 1e-3;
          }
        } else {
          e = newEngine({});
          registerBackend(*e, makeBackend(liar), kAllExecutionCapabilities);
          for (uint64_t n : {tip, tip - kFinalizedDepth}) e->headerStore->putPayload(payloadOf(chain->block(n)));
          e->headerStore->setLatest(chain->block(tip).hash, ok(chain->block(tip).parentHash));
          e->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);
        }
        const std::string got = text(run(getLogs(e, oneBlock(web3::blockId("latest")))));
        if (*told == 0) continue;
        ++lied;
        if (beside || !l.paid) {
          EXPECT_EQ(got, truth);
        } else {
          EXPECT_TRUE(got.starts_with("error")) << got;
        }
        if (beside && l.paid) {
          EXPECT_TRUE(e->server(0).lastFailure.has_value()) << "the liar did not pay";
        }
        if (beside) {
          EXPECT_FALSE(e->server(1).lastFailure.has_value())
              << "the honest server paid: " << e->server(1).lastFailure->errMsg;
        }
      }
      EXPECT_GT(lied, 0) << "no seed asked the liar";
    }
  }
}

TEST_F(BoundAnswers, RepeatedLogQueriesReadWhatWasProved) {
  const json all = nodeLogs(tip);
  const ContractLogs contract = tipContractLogs();
  FilterOptions byAddress = contract.filter;
  const json& contractLogs = contract.logs;
  byAddress.fromBlock = ok(web3::blockId(tip - 3));
  byAddress.toBlock = ok(web3::blockId(tip));
  chain->logs = web3::decodeEth<std::vector<LogObject>>(contractLogs.dump());
  // A header store shorter than the range: the walk over it pushes the
  // range's top out.
  RpcVerificationEngineConf conf;
  conf.headerStoreLen = 2;
  auto e = newEngine(conf);
  registerBackend(*e, makeBackend(chain), kAllExecutionCapabilities);
  e->headerStore->latestHash = ok(chain->block(tip).hash);
  e->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);

  // Receipts whose logs are not those the root commits to.
  chain->onReceipts = [](std::vector<ReceiptObjectRef>& rxs) {
    for (auto& rx : rxs)
      for (auto& lg : rx->logs) lg.data.push_back(0x01);
  };
  auto lied = run(getLogs(e, byAddress));
  ASSERT_TRUE(lied.isErr());
  EXPECT_EQ(lied.error().errType, EngineError::VerificationError);
  EXPECT_FALSE(e->verifiedBlocks.receipts(chain->block(tip).hash));
  EXPECT_FALSE(e->verifiedBlocks.logs(chain->block(tip).hash));

  chain->onReceipts = scrambleLabels;
  auto first = run(getLogs(e, byAddress));
  ASSERT_TRUE(first) << first.error().errMsg;
  EXPECT_EQ(asJson(*first), contractLogs);
  chain->onReceipts = nullptr;

  FilterOptions overlapping = byAddress;
  overlapping.fromBlock = ok(web3::blockId(tip - 1));
  FilterOptions everyLog;
  everyLog.blockHash = ok(chain->block(tip).hash);
  struct Again {
    const char* name;
    FilterOptions filter;
    json expected;
  };
  for (const Again& a :
       {Again{"the same range", byAddress, contractLogs}, Again{"an overlapping range", overlapping, contractLogs},
        Again{"every log of the block, by its hash", everyLog, all}}) {
    SCOPED_TRACE(a.name);
    const auto calls = chain->calls;
    auto again = run(getLogs(e, a.filter));
    ASSERT_TRUE(again) << again.error().errMsg;
    EXPECT_EQ(asJson(*again), a.expected);
    EXPECT_EQ(chain->calls, calls);
  }

  // The head moves to another block at the tip's number, with the same
  // roots: the same logs, of another block.
  web3::BlockObject own = chain->block(tip);
  own.extraData.data.push_back(0x01);
  own.hash = *headerHash(convHeader(own));
  for (auto& tx : own.transactions)
    if (tx.tx) {
      auto moved = std::make_shared<web3::TransactionObject>(*tx.tx);
      moved->blockHash = ok(own.hash);
      tx.tx = moved;
    }
  chain->blocks[own.hash] = own;
  e->headerStore->latestHash = ok(own.hash);
  for (auto& lg : chain->logs) lg.blockHash = ok(own.hash);
  FilterOptions atTip = byAddress;
  atTip.fromBlock = ok(web3::blockId(tip));
  const int asked = chain->calls["eth_getLogs"];
  auto reorged = run(getLogs(e, atTip));
  ASSERT_TRUE(reorged) << reorged.error().errMsg;
  EXPECT_EQ(chain->calls["eth_getLogs"], asked + 1);
  ASSERT_EQ(reorged->size(), contractLogs.size());
  for (const LogObject& lg : *reorged) EXPECT_EQ(lg.blockHash, ok(own.hash));
}

TEST_F(BoundAnswers, TheBlockAndItsReceiptsAreFetchedOnceAndKept) {
  const json answer = nodeReceipts.at(tip);
  const Hash32 first = web3::decodeEth<Hash32>(answer[0]["transactionHash"].dump());
  const Hash32 second = web3::decodeEth<Hash32>(answer[1]["transactionHash"].dump());
  ASSERT_TRUE(run(getTransactionReceipt(engine, first)));
  const auto calls = chain->calls;
  auto again = run(getTransactionReceipt(engine, second));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(asJson(**again), answer[1]);
  EXPECT_EQ(chain->calls, calls);  // no backend call at all
}

// Only blocks on the light client's chain are kept. A receipt naming a
// block of the server's own making above the verified head is answered
// null before any of that block's body or receipts is asked for; a block
// that only a client's hash proves is answered, not kept; once the head
// reaches the block, its receipts are answered at the transaction's place,
// asked for by the verified number whatever number the server named, and
// the block is kept.
TEST_F(BoundAnswers, OnlyBlocksOnTheVerifiedChainAreKept) {
  const web3::BlockObject& real = chain->block(tip);
  ASSERT_FALSE(real.transactions.empty());
  const Hash32 txHash = real.transactions[0].tx->hash;
  web3::BlockObject own = real;
  own.extraData.data.push_back(0x01);
  own.hash = *headerHash(convHeader(own));
  chain->blocks[own.hash] = own;  // by hash only, with the real block's roots
  int fullBodies = 0;
  chain->onBlock = [&](web3::BlockObject& b) {
    fullBodies += !b.transactions.empty() && b.transactions[0].kind == web3::TxOrHashKind::tohTx;
  };
  const auto kept = [](const EngineRef& e, const Hash32& hash) {
    return e->verifiedBlocks.block(hash).isOk() || e->verifiedBlocks.receipts(hash).isOk();
  };
  const web3::ReceiptObject served = chain->txReceipts.at(txHash);
  web3::ReceiptObject claimed = served;
  claimed.blockHash = own.hash;
  chain->txReceipts[txHash] = claimed;

  auto e = freshEngine(tip - 1);
  auto receipt = run(getTransactionReceipt(e, txHash));
  ASSERT_TRUE(receipt) << receipt.error().errMsg;
  EXPECT_EQ(*receipt, nullptr);
  run(orvane::sleepAsync(orvane::milliseconds(50)));  // whatever the call left running
  EXPECT_EQ(fullBodies, 0);
  EXPECT_EQ(chain->calls["eth_getBlockReceipts"], 0);
  EXPECT_FALSE(kept(e, own.hash));
  EXPECT_FALSE(e->verifiedBlocks.txLocation(txHash));

  RtBlockIdentifier byHash;
  byHash.kind = web3::BlockIdentifierKind::bidHash;
  byHash.hash = real.hash;
  auto header = run(getVerifiedHeader(e, byHash, results::none()));
  ASSERT_TRUE(header) << header.error().errMsg;
  auto bundle = run(getBlockReceipts(e, *header, real.hash));
  ASSERT_TRUE(bundle) << bundle.error().errMsg;
  EXPECT_EQ(asJson(*bundle->receipts), nodeReceipts.at(tip));
  EXPECT_FALSE(kept(e, real.hash));
  EXPECT_FALSE(e->verifiedBlocks.txLocation(txHash));

  e->headerStore->latestHash = ok(real.hash);
  claimed = served;
  claimed.blockNumber = plusOne(claimed.blockNumber);
  chain->txReceipts[txHash] = claimed;
  receipt = run(getTransactionReceipt(e, txHash));
  ASSERT_TRUE(receipt && *receipt) << (receipt ? "null" : receipt.error().errMsg);
  EXPECT_EQ(asJson(**receipt), nodeReceipts.at(tip)[0]);
  EXPECT_TRUE(kept(e, real.hash));
  EXPECT_FALSE(kept(e, own.hash));
}

// Every log's address and topics are in the bloom of its block's header and
// of its receipt: the mainnet block 21925176 and its 202 receipts.
TEST(LogsBloom, HoldsEveryLogOfAMainnetBlock) {
  const std::string dir = "lightclient-mainnet-capella/rpc-samples/rpc/";
  auto block = web3::decodeEth<BlockObjectRef>(readFile(testdata(dir + "block.json")));
  auto receipts = web3::decodeEth<std::vector<ReceiptObjectRef>>(readFile(testdata(dir + "receipts.json")));
  size_t items = 0;
  const eth::Bloom empty{};
  for (const auto& rx : receipts) {
    for (const auto& lg : rx->logs) {
      EXPECT_TRUE(eth::bloomMayContain(block->logsBloom, lg.address.span()));
      EXPECT_TRUE(eth::bloomMayContain(rx->logsBloom, lg.address.span()));
      EXPECT_FALSE(eth::bloomMayContain(empty, lg.address.span()));
      for (const auto& t : lg.topics) {
        EXPECT_TRUE(eth::bloomMayContain(block->logsBloom, t.span()));
        EXPECT_TRUE(eth::bloomMayContain(rx->logsBloom, t.span()));
        ++items;
      }
    }
    // A receipt without logs has an empty bloom, which admits nothing.
    if (rx->logs.empty()) {
      EXPECT_FALSE(eth::bloomMayContain(rx->logsBloom, receipts[0]->logs[0].address.span()));
    }
  }
  EXPECT_GT(items, 1000u);
}

// A filter against the bloom of one receipt of that block: its values are
// hashed once, and a position admits a block when any of its values may be
// in the bloom; null and empty lists admit anything.
TEST(LogsBloom, FilterQueryTable) {
  const std::string dir = "lightclient-mainnet-capella/rpc-samples/rpc/";
  auto receipts = web3::decodeEth<std::vector<ReceiptObjectRef>>(readFile(testdata(dir + "receipts.json")));
  // A receipt with a log of three topics.
  const web3::ReceiptObject* rx = nullptr;
  for (const auto& r : receipts)
    if (!rx && r->logs.size() >= 2 && r->logs[0].topics.size() >= 3) rx = r.get();
  ASSERT_NE(rx, nullptr);
  const LogObject& lg = rx->logs[0];
  const Address a = lg.address, absentAddress{{0xde, 0xad}};
  const Bytes32 t0 = lg.topics[0], t1 = lg.topics[1], t2 = lg.topics[2], absent{{0xbe, 0xef}};
  ASSERT_FALSE(eth::bloomMayContain(rx->logsBloom, absentAddress.span()));
  ASSERT_FALSE(eth::bloomMayContain(rx->logsBloom, absent.span()));

  using web3::SingleOrListKind;
  auto one = [](auto v) {
    web3::SingleOrList<decltype(v)> s;
    s.kind = SingleOrListKind::slkSingle;
    s.single = v;
    return s;
  };
  auto anyOf = [](auto... v) {
    using T = std::common_type_t<decltype(v)...>;
    web3::SingleOrList<T> s;
    s.kind = SingleOrListKind::slkList;
    s.list = {v...};
    return s;
  };
  const web3::TopicOrList null{}, emptyList = [] {
    web3::TopicOrList s;
    s.kind = SingleOrListKind::slkList;
    return s;
  }();
  auto filter = [](web3::AddressOrList address, std::vector<web3::TopicOrList> topics) {
    FilterOptions f;
    f.address = std::move(address);
    f.topics = std::move(topics);
    return f;
  };
  const web3::AddressOrList anyAddress{};
  struct Row {
    const char* name;
    FilterOptions filter;
    bool admitted;
    bool byEmptyBloom = false;  // only a filter that narrows nothing
  };
  const Row rows[] = {
      {"no filter", filter(anyAddress, {}), true, true},
      {"its address", filter(one(a), {}), true},
      {"another address", filter(one(absentAddress), {}), false},
      {"an address list holding its address", filter(anyOf(absentAddress, a), {}), true},
      {"an address list without it", filter(anyOf(absentAddress), {}), false},
      {"an empty address list, null topics",
       filter(web3::AddressOrList{SingleOrListKind::slkList, {}, {}}, {null, null}), true, true},
      {"its first topic", filter(anyAddress, {one(t0)}), true},
      {"another first topic", filter(anyAddress, {one(absent)}), false},
      {"null, then its second topic", filter(anyAddress, {null, one(t1)}), true},
      {"null, then another topic", filter(anyAddress, {null, one(absent)}), false},
      {"an empty list, then its third topic", filter(anyAddress, {emptyList, null, one(t2)}), true},
      {"an OR-list holding its topic", filter(anyAddress, {anyOf(absent, t0)}), true},
      {"an OR-list without it", filter(anyAddress, {anyOf(absent, Bytes32{{0x01}})}), false},
      // The bloom keeps no positions.
      {"its topics swapped", filter(anyAddress, {one(t1), one(t0)}), true},
      {"its address, another topic", filter(one(a), {one(t0), one(absent)}), false},
      {"another address, its topics", filter(one(absentAddress), {one(t0), one(t1)}), false},
      {"its address and topics", filter(anyOf(absentAddress, a), {one(t0), anyOf(absent, t1), null, null}), true},
  };
  const eth::Bloom empty{};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const BloomQuery q(r.filter);
    EXPECT_EQ(q.mayMatch(rx->logsBloom), r.admitted);
    EXPECT_EQ(q.mayMatch(empty), r.byEmptyBloom);
  }
}

// Lists of a thousand entries, unsorted and with repeats, match a log
// exactly as the plain definition says: an address or topic is admitted
// when a null, an empty list or a list holding it stands for it.
TEST(LogMatch, LongListsMatchAsThePlainDefinition) {
  using web3::SingleOrListKind;
  auto word = [](uint32_t i) {
    Bytes32 b;
    for (size_t k = 0; k < 4; ++k) b.data[k] = static_cast<uint8_t>(i >> (8 * k));
    b.data[31] = static_cast<uint8_t>(i * 7);
    return b;
  };
  auto address = [&](uint32_t i) {
    Address a;
    std::copy_n(word(i).data.begin(), a.data.size(), a.data.begin());
    return a;
  };
  // Entries 0, 3, 6, ... in a shuffled order, the first ten twice.
  auto listOf = [](auto make) {
    web3::SingleOrList<decltype(make(0))> s;
    s.kind = SingleOrListKind::slkList;
    for (uint32_t i = 0; i < 990; ++i) s.list.push_back(make(((i * 337) % 990) * 3));
    for (uint32_t i = 0; i < 10; ++i) s.list.push_back(make(i * 3));
    return s;
  };
  auto plain = [](const auto& f, const auto& v) {
    switch (f.kind) {
      case SingleOrListKind::slkNull: return true;
      case SingleOrListKind::slkSingle: return f.single == v;
      case SingleOrListKind::slkList:
        return f.list.empty() || std::find(f.list.begin(), f.list.end(), v) != f.list.end();
    }
    return false;
  };
  const web3::AddressOrList addresses = listOf(address), anyAddress{}, noAddress{SingleOrListKind::slkList, {}, {}};
  const web3::TopicOrList topics = listOf(word), anyTopic{}, single{SingleOrListKind::slkSingle, word(6), {}};
  const std::vector<std::vector<web3::TopicOrList>> topicFilters = {
      {}, {topics}, {anyTopic, topics}, {topics, single}, {topics, topics, topics, topics}};
  size_t hits = 0, cases = 0;
  for (const auto* a : {&addresses, &anyAddress, &noAddress})
    for (const auto& tf : topicFilters) {
      const LogMatcher matcher(*a, tf);
      // Hits at both ends of the range and inside it, misses between them
      // and beyond it, and logs with fewer topics than positions.
      for (uint32_t i : {0u, 1u, 3u, 6u, 1500u, 1501u, 2967u, 2968u, 2970u, 5000u}) {
        for (size_t n : {0u, 1u, 2u, 4u}) {
          eth::Log log{address(i), std::vector<Bytes32>(n, word(i)), {}};
          bool wantTopics = tf.size() <= n;
          for (size_t k = 0; wantTopics && k < tf.size(); ++k) wantTopics = plain(tf[k], log.topics[k]);
          const bool want = wantTopics && plain(*a, log.address);
          SCOPED_TRACE(testing::Message() << "entry " << i << ", " << n << " topics, " << tf.size() << " positions");
          EXPECT_EQ(matcher.matches(log), want);
          EXPECT_EQ(match(log, *a, tf), want);
          EXPECT_EQ(matchTopics(log.topics, tf), wantTopics);
          hits += want;
          ++cases;
        }
      }
    }
  EXPECT_GT(hits, 0u);
  EXPECT_LT(hits, cases);
}

}  // namespace
}  // namespace engine_test
