// The engine over recorded chains: the execution-apis test chain (blocks
// from chain.rlp, answers from the .io exchanges) and a mainnet block with
// its receipts, proof and logs. Every tag, number and hash resolves to the
// recorded header; every answer altered in one way is refused, charged to
// the backend that sent it, and leaves the caches as they were. The state
// reads, asked as clients ask them, answer as the recording node did.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "engine_fixture.hpp"
#include "eth/keccak/keccak.hpp"
#include "eth/trie/mpt_proof.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/rpc/async_evm.hpp"
#include "served_chain.hpp"
#include "uint256/endians2.hpp"
#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/blocks.hpp"
#include "verified_proxy/engine/fees.hpp"
#include "verified_proxy/engine/named_blocks.hpp"
#include "verified_proxy/engine/receipts.hpp"
#include "verified_proxy/engine/transactions.hpp"
#include "verified_proxy/frontend/json_rpc_frontend.hpp"
#include "web3/conversions.hpp"

namespace engine_test {
namespace {

using json = nlohmann::json;
using results::ok;

const std::string kApis = "execution-apis/tests/";
const std::string kMainnet = "lightclient-mainnet-capella/rpc-samples/rpc/";

template <class T>
T fromIo(const std::string& rel) {
  return web3::decodeEth<T>(ioResult(testdata(kApis + rel)));
}
template <class T>
T fromFile(const std::string& rel) {
  return web3::decodeEth<T>(readFile(testdata(kMainnet + rel)));
}

RtBlockIdentifier byHash(const Hash32& h, bool canonical) {
  RtBlockIdentifier id;
  id.kind = web3::BlockIdentifierKind::bidHash;
  id.hash = h;
  id.requireCanonical = canonical;
  return id;
}

// ---- the execution-apis chain -------------------------------------------------------------

class RecordedChain : public ::testing::Test {
 protected:
  static constexpr uint64_t kFinalizedDepth = 10;

  void SetUp() override {
    chain = std::make_shared<FakeChain>();
    for (auto& b : loadChainRlp(testdata(kApis + "chain.rlp"))) {
      file[web3::toU64(b.block.number)] = b;
      chain->addBlock(std::move(b));
    }
    auto genesis = fromIo<BlockObjectRef>("eth_getBlockByNumber/get-genesis.io");
    chain->addBlock(*genesis);
    tip = chain->tip();
    for (const char* f :
         {"eth_getBlockReceipts/get-block-receipts-n.io", "eth_getBlockReceipts/get-block-receipts-latest.io"}) {
      auto rxs = fromIo<std::vector<ReceiptObjectRef>>(f);
      ASSERT_FALSE(rxs.empty());
      const uint64_t n = web3::toU64(rxs[0]->blockNumber);
      for (auto& rx : rxs) {
        chain->receipts[n].push_back(*rx);
        chain->txReceipts[rx->transactionHash] = *rx;
      }
    }
    auto proof = fromIo<ProofResponse>("eth_getProof/get-account-proof-with-storage.io");
    chain->proofs[{proof.address, tip}] = proof;
    chain->code[proof.address] = fromIo<Bytes>("eth_getCode/get-code.io");
    engine = freshEngine();
  }

  EngineRef freshEngine(RpcVerificationEngineConf conf = {}) {
    auto e = newEngine(conf);
    registerBackend(*e, makeBackend(chain), kAllExecutionCapabilities);
    e->headerStore->latestHash = ok(chain->block(tip).hash);
    e->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);
    e->genesisHash = ok(chain->block(0).hash);
    return e;
  }

  Hash32 resolved(const RtBlockIdentifier& id) {
    auto h = run(getVerifiedHeader(engine, id, results::none()));
    EXPECT_TRUE(h) << blockIdText(id) << ": " << h.error().errMsg;
    return h ? *headerHash(*h) : Hash32{};
  }

  FakeChainRef chain;
  EngineRef engine;
  uint64_t tip = 0;
  std::map<uint64_t, ChainBlock> file;  // the blocks of chain.rlp by number (no genesis)
};

TEST_F(RecordedChain, EveryTagNumberAndHashResolves) {
  ASSERT_GT(tip, kFinalizedDepth + 20);
  EXPECT_EQ(resolved(web3::blockId("latest")), chain->block(tip).hash);
  EXPECT_EQ(resolved(web3::blockId("LATEST")), chain->block(tip).hash);
  EXPECT_EQ(resolved(web3::blockId("finalized")), chain->block(tip - kFinalizedDepth).hash);
  // No separate safe head: "safe" is the finalized block.
  EXPECT_EQ(resolved(web3::blockId("safe")), chain->block(tip - kFinalizedDepth).hash);
  EXPECT_EQ(resolved(web3::blockId("earliest")), chain->block(0).hash);
  for (uint64_t n = tip + 1; n-- > 0;) {
    EXPECT_EQ(resolved(web3::blockId(n)), chain->block(n).hash) << n;
    EXPECT_EQ(resolved(byHash(chain->block(n).hash, true)), chain->block(n).hash) << n;
    EXPECT_EQ(resolved(byHash(chain->block(n).hash, false)), chain->block(n).hash) << n;
  }

  // No transaction pool is seen: "pending" is the verified head.
  EXPECT_EQ(resolved(web3::blockId("pending")), chain->block(tip).hash);
  EXPECT_EQ(resolved(web3::blockId("Pending")), chain->block(tip).hash);
  auto newer = run(getVerifiedHeader(engine, web3::blockId(tip + 1), results::none()));
  EXPECT_EQ(newer.error().errMsg, "the requested block is newer than the latest verified block");
  auto unknownTag = run(getVerifiedHeader(engine, web3::blockId("newest"), results::none()));
  EXPECT_EQ(unknownTag.error().errType, EngineError::InvalidDataError);
}

// "earliest" is block 0, resolved exactly as "0x0": by the genesis hash of
// the network the engine follows when it is known, else proved by the
// chain as any block is. A network of its own that shares mainnet's chain
// id (a devnet, a network directory) does not get mainnet's genesis.
TEST_F(RecordedChain, EarliestIsBlockZeroOnEveryNetwork) {
  const Hash32 genesis = chain->block(0).hash;
  struct Case {
    const char* what;
    results::Opt<Hash32> genesisHash;
    const char* network;
    uint64_t chainId;
    results::Opt<Hash32> answer;  // none: the server has no such block
  };
  const Case cases[] = {
      {"its own genesis hash", ok(genesis), "mainnet", 1, ok(genesis)},
      {"a chain id of its own", results::none(), "mainnet", 3503995874084926ULL, ok(genesis)},
      {"a devnet with mainnet's chain id", results::none(), "/etc/devnet", 1, ok(genesis)},
      {"mainnet, whose block 0 this server lacks", results::none(), "Mainnet", 1, results::none()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = freshEngine();
    e->genesisHash = c.genesisHash;
    e->eth2Network = c.network;
    e->chainId = UInt256(c.chainId);
    for (const RtBlockIdentifier& id : {web3::blockId("earliest"), web3::blockId(0)}) {
      SCOPED_TRACE(blockIdText(id));
      auto h = run(getVerifiedHeader(e, id, results::none()));
      auto blk = run(getVerifiedBlock(e, id, true));
      if (c.answer) {
        ASSERT_TRUE(h) << h.error().errMsg;
        EXPECT_EQ(*headerHash(*h), *c.answer);
        ASSERT_TRUE(blk) << blk.error().errMsg;
        EXPECT_EQ((*blk)->hash, *c.answer);
      } else {
        ASSERT_TRUE(h.isErr());
        EXPECT_EQ(h.error().errMsg, "the backend has no such block");
        ASSERT_TRUE(blk.isErr());
        EXPECT_EQ(blk.error().errMsg, "the backend has no such block");
      }
    }
  }
}

TEST_F(RecordedChain, AnUnsyncedEngineHasNoAnchor) {
  auto unsynced = newEngine({});
  auto none = run(getVerifiedHeader(unsynced, web3::blockId("latest"), results::none()));
  EXPECT_EQ(none.error().errMsg, "no verified anchor is available yet. Still syncing?");
}

TEST_F(RecordedChain, FullBlocksRebuildTheirRoots) {
  for (uint64_t n = 0; n <= tip; ++n) {
    auto blk = run(getVerifiedBlock(engine, web3::blockId(n), true));
    ASSERT_TRUE(blk) << n << ": " << blk.error().errMsg;
    for (size_t i = 0; i < (*blk)->transactions.size(); ++i) {
      const auto& tx = *(*blk)->transactions[i].tx;
      EXPECT_EQ(*tx.blockHash, chain->block(n).hash);
      EXPECT_EQ(web3::toU64(*tx.transactionIndex), i);
      EXPECT_TRUE(checkTxHash(tx, tx.hash, Deposits::Refused));
    }
  }
  size_t withWithdrawals = 0, withTxs = 0;
  for (auto& [h, b] : chain->blocks) {
    withWithdrawals += b.withdrawals && !b.withdrawals->empty();
    withTxs += !b.transactions.empty();
  }
  EXPECT_GT(withWithdrawals, 0u);
  EXPECT_GT(withTxs, 0u);
  auto price = run(suggestGasPrice(engine));
  ASSERT_TRUE(price) << price.error().errMsg;
  EXPECT_GE(web3::toU64(*price), 1u);
}

TEST_F(RecordedChain, StateAndReceiptsVerify) {
  const ProofResponse proof = chain->proofs.begin()->second;
  const Header latest = convHeader(chain->block(tip));
  auto account = run(getAccount(engine, proof.address, tip, latest.stateRoot));
  ASSERT_TRUE(account) << account.error().errMsg;
  EXPECT_EQ(account->balance, proof.balance);
  auto slots = run(getStorageAt(engine, proof.address, {UInt256(0)}, tip, latest.stateRoot));
  ASSERT_TRUE(slots) << slots.error().errMsg;
  EXPECT_EQ(slots->at(0), web3::decodeEth<UInt256>(ioResult(testdata(kApis + "eth_getStorageAt/get-storage.io"))));
  auto code = run(getCode(engine, proof.address, tip, latest.stateRoot));
  ASSERT_TRUE(code) << code.error().errMsg;
  EXPECT_EQ(*code, chain->code[proof.address]);
  const int proofCalls = chain->calls["eth_getProof"];
  auto again = run(getStorageAt(engine, proof.address, {UInt256(0)}, tip, latest.stateRoot));
  EXPECT_EQ(chain->calls["eth_getProof"], proofCalls);  // answered from the cache

  for (auto& [n, rxs] : chain->receipts) {
    auto got = run(getReceipts(engine, web3::blockId(n)));
    ASSERT_TRUE(got) << n << ": " << got.error().errMsg;
    EXPECT_EQ(got->size(), rxs.size());
    // The receipt of a transaction is the one at its position in the block.
    for (size_t i = 0; i < rxs.size(); ++i) {
      auto rx = run(getTransactionReceipt(engine, rxs[i].transactionHash));
      ASSERT_TRUE(rx) << rx.error().errMsg;
      EXPECT_EQ(web3::toU64((*rx)->cumulativeGasUsed), web3::toU64(rxs[i].cumulativeGasUsed));
    }
  }
}

// A transaction's block, named by the server, is proved and fetched in one
// trip after the server's answer: the walk from the anchor above down to
// the number the server gave, and the block (with its receipts, for a
// receipt) are asked at once, and the block taken only once the proof holds. The
// anchors are held. A receipt whose server names the wrong number for the
// block is still answered right: the block of that number, proved, lacks
// the transaction, and the block named is proved by its hash (its header,
// the rest of the walk, then its receipts).
TEST_F(RecordedChain, ATransactionsBlockIsProvedInOneTrip) {
  const uint64_t n = 1;
  const web3::ReceiptObject& want = chain->receipts.at(n).back();
  struct Case {
    const char* what;
    bool receipt;
    int wrongNumberBy;
    int trips;
    bool forkByNumber = false;  // the block asked by number is of another chain
  };
  for (const Case c : {Case{"receipt", true, 0, 2}, Case{"transaction, its server's answer given", false, 0, 1},
                       Case{"receipt, its block's number wrong", true, 3, 5},
                       Case{"transaction, a fork's block by number", false, 0, 2, true}}) {
    SCOPED_TRACE(c.what);
    auto e = freshEngine();
    ASSERT_TRUE(run(getVerifiedHeader(e, web3::blockId("finalized"), results::none())));
    ASSERT_TRUE(run(getVerifiedHeader(e, web3::blockId("latest"), results::none())));
    const BackendScore scored = e->servers[0].score;
    // The fork's block holds the same transactions under another header:
    // only its hash tells it off the chain the proof holds.
    chain->onBlock = [&](web3::BlockObject& b) {
      if (!c.forkByNumber || chain->lastMethod != "eth_getBlockByNumber" || web3::toU64(b.number) != n) return;
      b.extraData.data.push_back(0xee);
      b.hash = *headerHash(convHeader(b));
    };
    chain->txReceipts[want.transactionHash].blockNumber = Quantity{n + c.wrongNumberBy};
    chain->delayMs = 2;
    chain->trips.clear();
    chain->answeredTrip = 0;
    Hash32 got;
    if (c.receipt) {
      auto rx = run(getTransactionReceipt(e, want.transactionHash));
      ASSERT_TRUE(rx) << rx.error().errMsg;
      ASSERT_TRUE(*rx);
      EXPECT_EQ(web3::toU64((*rx)->blockNumber), n);
      got = (*rx)->transactionHash;
    } else {
      auto claimed = std::make_shared<web3::TransactionObject>(*chain->block(n).transactions.back().tx);
      claimed->blockHash = ok(chain->block(n).hash);
      claimed->blockNumber = ok(Quantity{n});
      auto tx = run(getVerifiedTransaction(e, claimed, 0));
      ASSERT_TRUE(tx) << tx.error().errMsg;
      ASSERT_TRUE(*tx);
      got = (*tx)->hash;
    }
    chain->delayMs = 0;
    chain->onBlock = nullptr;
    chain->txReceipts[want.transactionHash].blockNumber = Quantity{n};
    EXPECT_EQ(got, want.transactionHash);
    EXPECT_EQ(chain->roundTrips(), c.trips);
    // Its server pays for the fork's block, and for a number it named wrong
    // (its word alone, which the verified block contradicts).
    if (c.forkByNumber || c.wrongNumberBy != 0) EXPECT_LT(e->servers[0].score.quality, scored.quality);
    else EXPECT_EQ(e->servers[0].score.quality, scored.quality);
  }
}

// The state reads as clients send them, through the served rows: the
// recorded requests that leave the block tag out, and the other forms of
// each, answer as the recording node answered.
class ServedStateReads : public RecordedChain {
 protected:
  void SetUp() override {
    RecordedChain::SetUp();
    lc = serveChain(chain, tip, kFinalizedDepth, router);
  }
  json ask(const json& request) { return json::parse(run(json_rpc::route(router, request.dump()))); }

  LightClientEngineRef lc;
  json_rpc::RpcRouter router;
};

TEST_F(ServedStateReads, ALeftOutBlockTagIsLatest) {
  auto recorded = [](const std::string& rel) {
    const std::string path = testdata(kApis + rel);
    return std::make_pair(json::parse(ioLine(path, ">>")), json::parse(ioLine(path, "<<")));
  };
  // The recorded chain's proofs are of one account: its nonce is asked,
  // and is the one the node's proof of it names.
  auto nonce = recorded("eth_getTransactionCount/get-nonce-default-block.io");
  const json proof = recorded("eth_getProof/get-account-proof-with-storage.io").second["result"];
  nonce.first["params"][0] = proof["address"];
  nonce.second["result"] = proof["nonce"];
  const std::pair<json, json> exchanges[] = {
      nonce,
      recorded("eth_getBalance/get-balance-default-block.io"),
      recorded("eth_getCode/get-code-default-block.io"),
      recorded("eth_getStorageAt/get-storage-default-block.io"),
      recorded("eth_getProof/get-account-proof-default-block.io"),
  };
  for (const auto& exchange : exchanges) {
    const json& request = exchange.first;
    const json& answer = exchange.second;
    const std::string method = request["method"];
    const json given = request["params"];
    const size_t n = given.size();
    auto with = [&](json params) {
      json r = request;
      r["params"] = std::move(params);
      return r;
    };
    auto plus = [&](std::initializer_list<json> more) {
      json params = given;
      for (const auto& m : more) params.push_back(m);
      return with(std::move(params));
    };
    // Left out, "latest" and null (as servers take null, "latest" too):
    // the node's answer.
    for (const json& form : {request, plus({"latest"}), plus({nullptr})}) EXPECT_EQ(ask(form), answer) << form.dump();
    // Too many or none: the count the other optional-argument methods say.
    auto counted = [&](size_t got) {
      const std::string text = "Expected at least " + std::to_string(n) + " and maximum " + std::to_string(n + 1) +
                               " Json parameter(s) but got " + std::to_string(got);
      return json{{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"error", {{"code", -32602}, {"message", "invalid params: " + text}, {"data", text}}}};
    };
    EXPECT_EQ(ask(plus({"latest", "0x1"})), counted(n + 2)) << method;
    EXPECT_EQ(ask(with(json::array())), counted(0)) << method;
    // The address is required: null is no zero address.
    json noAddress = given;
    noAddress[0] = nullptr;
    const json refused = ask(with(noAddress));
    ASSERT_TRUE(refused.contains("error")) << method << ": " << refused.dump();
    EXPECT_EQ(refused["error"]["code"], -32602) << method;
    EXPECT_TRUE(refused["error"]["data"].get<std::string>().starts_with(
        "Parameter [address] of type 'Address' could not be decoded: "))
        << refused.dump();
  }
}

TEST_F(RecordedChain, ReceiptsAreBoundByRecomputedTransactionHash) {
  const uint64_t n = chain->receipts.begin()->first;
  const Hash32 txHash = chain->receipts[n][0].transactionHash;
  // A backend whose receipt claims another transaction's hash: the engine
  // still answers from the receipt at the transaction's own position.
  chain->txReceipts[txHash].transactionHash = Hash32{{0xab}};
  chain->txReceipts[txHash].cumulativeGasUsed = Quantity{1};
  auto rx = run(getTransactionReceipt(engine, txHash));
  ASSERT_TRUE(rx) << rx.error().errMsg;
  EXPECT_EQ((*rx)->transactionHash, txHash);
  EXPECT_EQ(web3::toU64((*rx)->cumulativeGasUsed), web3::toU64(chain->receipts[n][0].cumulativeGasUsed));
}

TEST_F(RecordedChain, AlteredBlocksAreRefused) {
  const uint64_t target = tip - kFinalizedDepth - 5;  // below the finalized anchor: proved by a walk
  struct Case {
    const char* name;
    std::function<void(web3::BlockObject&)> alter;
    const char* message;
    bool body = false;  // the header was proved (and stored) before the body was refused
  };
  const Case cases[] = {
      {"number field wrong", [](web3::BlockObject& b) { b.number = Quantity{web3::toU64(b.number) + 1}; },
       "the downloaded block number doesn't match with the requested block number"},
      {"a side block under the number",
       [](web3::BlockObject& b) {
         b.extraData.data.push_back(0x01);
         b.hash = *headerHash(convHeader(b));
       },
       "the requested block is not part of the canonical chain"},
      {"hash field of another block", [](web3::BlockObject& b) { b.hash.data[31] ^= 1; },
       "hashed block header doesn't match with blk.hash(downloaded)"},
      {"a transaction changed",
       [](web3::BlockObject& b) {
         for (auto& t : b.transactions) t.tx->value = t.tx->value + UInt256(1);
       },
       "calculated tx trie root doesn't match the provided tx trie root", true},
      {"transaction hashes only",
       [](web3::BlockObject& b) {
         for (auto& t : b.transactions) {
           t.kind = web3::TxOrHashKind::tohHash;
           t.tx.reset();
         }
       },
       "cannot construct a transaction trie using only txhashes", true},
      {"withdrawals left out", [](web3::BlockObject& b) { b.withdrawals = results::none(); },
       "Withdrawals within the block do not yield the same withdrawals root", true},
      {"a withdrawal amount changed", [](web3::BlockObject& b) { b.withdrawals->front().amount += 1; },
       "Withdrawals within the block do not yield the same withdrawals root", true},
      {"an uncle hash listed", [](web3::BlockObject& b) { b.uncles.push_back(Hash32{{0x0c}}); },
       "the block lists uncles its header does not commit to", true},
  };
  // A block with transactions and withdrawals, below the finalized anchor.
  uint64_t withTx = target;
  auto full = [&](uint64_t n) {
    const auto& b = chain->block(n);
    return !b.transactions.empty() && b.withdrawals && !b.withdrawals->empty();
  };
  while (!full(withTx)) --withTx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain->onBlock = [&](web3::BlockObject& b) {
      if (web3::toU64(b.number) == withTx) c.alter(b);
    };
    auto e = freshEngine();
    auto r = run(getVerifiedBlock(e, web3::blockId(withTx), true));
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error().errType, EngineError::VerificationError);
    EXPECT_EQ(r.error().errMsg, c.message);
    EXPECT_EQ(r.error().backendIdx, 0);
    if (!c.body) {
      EXPECT_FALSE(e->headerStore->get(withTx, HeaderTrust::None));
    }
  }
  chain->onBlock = nullptr;
}

// The chain's blocks before the merge carry uncles: each is answered with
// the uncle hashes the file lists, its size the length of its RLP in the
// file, whether fetched by number below an anchor, as an anchor, by hash,
// or kept for a transaction; the uncle headers are asked once per uncle.
TEST_F(RecordedChain, BlocksWithUnclesCarryTheirVerifiedUncles) {
  std::vector<uint64_t> withUncles;
  for (const auto& [n, b] : file)
    if (!b.uncles.empty()) {
      withUncles.push_back(n);
      EXPECT_EQ(b.uncles.size(), 1u) << n;
    }
  ASSERT_EQ(withUncles, (std::vector<uint64_t>{3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 18, 19, 21, 22, 25, 29, 32, 34}));
  ASSERT_EQ(file.size(), tip);
  for (const auto& [n, b] : file) {
    SCOPED_TRACE(n);
    for (const bool full : {true, false}) {
      auto blk = run(getVerifiedBlock(engine, web3::blockId(n), full));
      ASSERT_TRUE(blk) << blk.error().errMsg;
      EXPECT_EQ((*blk)->uncles, b.block.uncles);
      if (full) {
        EXPECT_EQ(web3::toU64((*blk)->size), b.rlpLength);
      }
    }
  }
  // Fetched whole by number, a block is kept: its second read asks nothing.
  EXPECT_EQ(chain->calls["eth_getUncleByBlockHashAndIndex"], 18);
  for (const uint64_t n : withUncles) {
    SCOPED_TRACE(n);
    for (const bool canonical : {true, false}) {
      auto blk = run(getVerifiedBlock(freshEngine(), byHash(file[n].block.hash, canonical), true));
      ASSERT_TRUE(blk) << blk.error().errMsg;
      EXPECT_EQ((*blk)->uncles, file[n].block.uncles);
      EXPECT_EQ(web3::toU64((*blk)->size), file[n].rlpLength);
    }
  }
  // The block the walks proved is kept as verified, uncles and all, and
  // read from there again without a call.
  const Hash32 kept = file[25].block.hash;
  ASSERT_TRUE(run(getCachedBlock(engine, kept)));
  auto cached = engine->verifiedBlocks.block(kept);
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)->uncles, file[25].block.uncles);
  EXPECT_EQ(web3::toU64((*cached)->size), file[25].rlpLength);
  const auto calls = chain->calls;
  auto again = run(getCachedBlock(engine, kept));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->uncles, file[25].block.uncles);
  EXPECT_EQ(chain->calls, calls);
}

// A server that lies about a block's uncles, in its list or in the uncle
// headers it gives, on a block whose uncle has 15 header fields (before
// London) and one whose uncle has 16: refused, charged to that server, the
// block not kept. The uncle's own hash field, which no root covers, is
// never read.
TEST_F(RecordedChain, ForgedUnclesAreRefused) {
  struct Forgery {
    const char* name;
    // `other`: the uncle of another block of the same fork.
    std::function<void(const web3::BlockObject& other, web3::BlockObject& blk)> block;
    std::function<void(const web3::BlockObject& other, uint64_t index, BlockObjectRef& uncle)> uncle;
    const char* message;  // empty: answered
    EngineError kind = EngineError::VerificationError;
  };
  const char* const kList = "the block's uncle headers don't hash to its header's uncle hash";
  const char* const kHash = "an uncle hash the block lists is not its uncle header's hash";
  const char* const kNone = "the backend has no header of an uncle the block lists";
  const Forgery cases[] = {
      {"another block's uncle, listed by its hash",
       [](const web3::BlockObject& other, web3::BlockObject& b) { b.uncles = {other.hash}; },
       [](const web3::BlockObject& other, uint64_t, BlockObjectRef& u) {
         u = std::make_shared<web3::BlockObject>(other);
       },
       kList},
      {"a listed hash that is not its uncle's",
       [](const web3::BlockObject&, web3::BlockObject& b) { b.uncles[0].data[31] ^= 1; }, nullptr, kHash},
      {"the uncle left out of the list", [](const web3::BlockObject&, web3::BlockObject& b) { b.uncles.clear(); },
       nullptr, kList},
      {"an uncle added to the list",
       [](const web3::BlockObject& other, web3::BlockObject& b) { b.uncles.push_back(other.hash); }, nullptr, kNone},
      {"an uncle added to the list and served",
       [](const web3::BlockObject& other, web3::BlockObject& b) { b.uncles.push_back(other.hash); },
       [](const web3::BlockObject& other, uint64_t index, BlockObjectRef& u) {
         if (index == 1) u = std::make_shared<web3::BlockObject>(other);
       },
       kList},
      {"more uncles listed than a block may have",
       [](const web3::BlockObject&, web3::BlockObject& b) { b.uncles.assign(3, b.uncles[0]); }, nullptr,
       "the block lists more uncles than a block may have"},
      {"an uncle header's gas used changed", nullptr,
       [](const web3::BlockObject&, uint64_t, BlockObjectRef& u) {
         u->gasUsed = Quantity{web3::toU64(u->gasUsed) + 1};
       },
       kHash},
      {"an uncle header's base fee added or left out", nullptr,
       [](const web3::BlockObject&, uint64_t, BlockObjectRef& u) {
         u->baseFeePerGas = u->baseFeePerGas ? results::Opt<UInt256>() : results::Opt<UInt256>(ok(UInt256(7)));
       },
       kHash},
      {"null for the uncle", nullptr, [](const web3::BlockObject&, uint64_t, BlockObjectRef& u) { u.reset(); }, kNone},
      {"the uncle's own hash field wrong", nullptr,
       [](const web3::BlockObject&, uint64_t, BlockObjectRef& u) { u->hash.data[0] ^= 1; }, ""},
  };
  // Each subject with the uncle of another block of its fork.
  const std::pair<uint64_t, uint64_t> subjects[] = {{25, 22}, {34, 32}};
  for (const auto& subject : subjects) {
    const uint64_t n = subject.first;
    const web3::BlockObject other = file[subject.second].uncles[0];
    ASSERT_EQ(other.baseFeePerGas.isSome(), n >= 27);
    for (const Forgery& c : cases) {
      for (const bool full : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + " on block " + std::to_string(n) + (full ? ", full" : ""));
        chain->onBlock = [&](web3::BlockObject& b) {
          if (c.block && web3::toU64(b.number) == n) c.block(other, b);
        };
        chain->onUncle = [&](uint64_t index, BlockObjectRef& u) {
          if (c.uncle) c.uncle(other, index, u);
        };
        auto e = freshEngine();
        const int uncleCalls = chain->calls["eth_getUncleByBlockHashAndIndex"];
        auto r = run(getVerifiedBlock(e, web3::blockId(n), full));
        if (!*c.message) {
          ASSERT_TRUE(r) << r.error().errMsg;
          EXPECT_EQ((*r)->uncles, file[n].block.uncles);
          continue;
        }
        ASSERT_TRUE(r.isErr());
        EXPECT_EQ(r.error().errType, c.kind);
        EXPECT_EQ(r.error().errMsg, c.message);
        EXPECT_EQ(r.error().backendIdx, 0);
        applyPenalty(*e, r.error());
        EXPECT_EQ(e->servers[0].score.quality, -10);
        EXPECT_FALSE(e->verifiedBlocks.block(file[n].block.hash));
        if (r.error().errMsg == "the block lists more uncles than a block may have") {
          EXPECT_EQ(chain->calls["eth_getUncleByBlockHashAndIndex"], uncleCalls);  // none asked for
        }
      }
    }
  }
  chain->onBlock = nullptr;
  chain->onUncle = nullptr;

  // A server that will not give uncle headers: the block is refused with
  // this block's failure, never answered with the list unverified. A call
  // that failed lowers the server's availability; an error object in place
  // of the header (the method not served) is no fault of the server's, and
  // does not reach the client as if it answered the client's call.
  ErrorTuple broken{EngineError::BackendFetchError, "connection reset", -1};
  ErrorTuple unserved{EngineError::BackendDecodingError, "-32601 the method does not exist", -1};
  unserved.setRpcError(ok(RpcErrorObject{-32601, "the method does not exist", ""}));
  auto honest = freshEngine();
  ASSERT_TRUE(run(getVerifiedBlock(honest, web3::blockId(25), true)));
  for (const auto& [failure, why, penalized] :
       {std::tuple{broken, "connection reset", true}, std::tuple{unserved, "the method does not exist", false}}) {
    SCOPED_TRACE(why);
    chain->uncleError = ok(failure);
    auto e = freshEngine();
    auto r = run(getVerifiedBlock(e, web3::blockId(25), true));
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), (ErrorTuple{EngineError::BackendFetchError,
                                     std::string("the backend did not serve the block's uncle headers: ") + why, 0}));
    const BackendScore was = e->servers[0].score;
    applyPenalty(*e, r.error());  // paid for already, if at all
    EXPECT_EQ(e->servers[0].score, was);
    EXPECT_EQ(was.availability < honest->servers[0].score.availability, penalized);
    EXPECT_EQ(was.quality < honest->servers[0].score.quality, penalized);
    // A block without uncles needs no uncle call.
    auto plain = run(getVerifiedBlock(freshEngine(), web3::blockId(tip), true));
    EXPECT_TRUE(plain) << plain.error().errMsg;
  }
  chain->uncleError = results::none();
}

// A block of two uncles (block 34 with block 32's uncle before its own,
// known by its hash only): answered with both in their order; a list in
// another order, or one of them left out, is refused.
TEST_F(RecordedChain, TwoUnclesInTheirOrder) {
  const ChainBlock& a = file[32];
  const ChainBlock& b = file[34];
  // The uncle list [a's uncle, b's uncle] from the file's bytes: a list of
  // more than 55 bytes and fewer than 65536 has the prefix f9 and two
  // length bytes.
  Bytes list = {0xf9, 0, 0};
  for (const Bytes* u : {&a.uncleRlp[0], &b.uncleRlp[0]}) list.insert(list.end(), u->begin(), u->end());
  const size_t payload = list.size() - 3;
  ASSERT_GT(payload, 255u);
  list[1] = static_cast<uint8_t>(payload >> 8);
  list[2] = static_cast<uint8_t>(payload);
  web3::BlockObject two = b.block;
  two.sha3Uncles = eth::keccak256(std::span<const uint8_t>(list));
  two.uncles = {a.block.uncles[0], b.block.uncles[0]};
  two.hash = *headerHash(convHeader(two));
  chain->blocks[two.hash] = two;  // by hash only: not on the chain
  chain->uncles[two.hash] = {a.uncles[0], b.uncles[0]};

  auto blk = run(getVerifiedBlock(freshEngine(), byHash(two.hash, false), true));
  ASSERT_TRUE(blk) << blk.error().errMsg;
  EXPECT_EQ((*blk)->uncles, two.uncles);
  // Block 34's own RLP holds its uncle list and its header (both with a
  // three-byte prefix, in the same range after as before, and a header
  // whose uncle hash is 32 bytes either way): one more uncle header is
  // that many bytes more.
  EXPECT_EQ(web3::toU64((*blk)->size), b.rlpLength + a.uncleRlp[0].size());

  struct Forgery {
    const char* name;
    std::function<void(web3::BlockObject&)> block;
    bool servedSwapped;  // the uncle headers served in the other order too
    const char* message;
  };
  const Forgery cases[] = {
      {"the list in the other order", [](web3::BlockObject& x) { std::swap(x.uncles[0], x.uncles[1]); }, false,
       "an uncle hash the block lists is not its uncle header's hash"},
      {"the list and the headers in the other order", [](web3::BlockObject& x) { std::swap(x.uncles[0], x.uncles[1]); },
       true, "the block's uncle headers don't hash to its header's uncle hash"},
      {"the first left out", [](web3::BlockObject& x) { x.uncles.erase(x.uncles.begin()); }, true,
       "the block's uncle headers don't hash to its header's uncle hash"},
      {"the second left out", [](web3::BlockObject& x) { x.uncles.pop_back(); }, false,
       "the block's uncle headers don't hash to its header's uncle hash"},
  };
  for (const Forgery& c : cases) {
    SCOPED_TRACE(c.name);
    chain->onBlock = [&](web3::BlockObject& x) {
      if (x.hash == two.hash) c.block(x);
    };
    chain->uncles[two.hash] = {a.uncles[0], b.uncles[0]};
    if (c.servedSwapped) std::swap(chain->uncles[two.hash][0], chain->uncles[two.hash][1]);
    auto e = freshEngine();
    auto r = run(getVerifiedBlock(e, byHash(two.hash, false), true));
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), (ErrorTuple{EngineError::VerificationError, c.message, 0}));
  }
  chain->onBlock = nullptr;
}

// The light client proved that every block up to its head exists: a server
// that answers null for one by number lies, and that is no "not mined yet".
// A hash nobody mined is the client's miss; a number above the head is not
// known yet.
// The forks and blob schedules of the execution-apis chain (its genesis.json).
execution_chain::CommonRef apisChainCommon() {
  using namespace execution_chain;
  ChainConfig c;
  c.chainId = UInt256(3503995874084926ULL);
  c.homesteadBlock = ok(0u);
  c.eip150Block = ok(3u);
  c.eip155Block = ok(6u);
  c.eip158Block = ok(6u);
  c.byzantiumBlock = ok(9u);
  c.constantinopleBlock = ok(12u);
  c.petersburgBlock = ok(15u);
  c.istanbulBlock = ok(18u);
  c.muirGlacierBlock = ok(21u);
  c.berlinBlock = ok(24u);
  c.londonBlock = ok(27u);
  c.arrowGlacierBlock = ok(30u);
  c.grayGlacierBlock = ok(33u);
  c.mergeNetsplitBlock = ok(36u);
  c.terminalTotalDifficulty = ok(UInt256(4732352));
  c.shanghaiTime = ok(390u);
  c.cancunTime = ok(420u);
  c.pragueTime = ok(450u);
  c.osakaTime = ok(480u);
  c.bpo1Time = ok(510u);
  c.bpo2Time = ok(540u);
  auto set = [&](HardFork f, uint64_t target, uint64_t max, uint64_t fraction) {
    c.blobSchedule[static_cast<size_t>(f) - static_cast<size_t>(HardFork::Cancun)] =
        ok(BlobSchedule{target, max, fraction});
  };
  set(HardFork::Cancun, 3, 6, 3338477);
  set(HardFork::Prague, 6, 9, 5007716);
  set(HardFork::Osaka, 6, 9, 5007716);
  set(HardFork::Bpo1, 10, 15, 8346193);
  set(HardFork::Bpo2, 14, 21, 11684671);
  return newCommonRef(newCoreDbRef(), std::move(c)).value();
}

TEST_F(RecordedChain, FeeHistoryFollowsTheChainsOwnFees) {
  const auto com = apisChainCommon();
  engine->evm = std::make_shared<execution_chain::AsyncEvmObj>();
  engine->evm->com = com;
  // The recorded answer of the execution server that made the chain; the
  // recording holds no receipts of that block, so its rewards are left out.
  auto want = fromIo<FeeHistoryResult>("eth_feeHistory/fee-history.io");
  ASSERT_EQ(want.reward->size(), 1u);
  want.reward = results::some(std::vector<web3::FeeHistoryReward>{});
  auto got = run(verifiedFeeHistory(engine, 1, web3::blockId(0x1b), {}));
  ASSERT_TRUE(got) << got.error().errMsg;
  EXPECT_EQ(web3::encodeEth(*got), web3::encodeEth(want));

  // Each block's base fee and excess blob gas are what its parent's give,
  // across London, Cancun, Prague, Osaka's reserve price and both blob
  // parameter forks; a history over the whole chain answers them.
  size_t blobBlocks = 0, osakaBlocks = 0;
  for (uint64_t n = 1; n <= tip; ++n) {
    const Header parent = convHeader(chain->block(n - 1)), child = convHeader(chain->block(n));
    if (child.baseFeePerGas) {
      EXPECT_EQ(nextBaseFee(parent, *com), *child.baseFeePerGas) << n;
    }
    if (!child.excessBlobGas) continue;
    ++blobBlocks;
    osakaBlocks += child.timestamp >= 480;
    EXPECT_EQ(nextExcessBlobGas(parent, child.timestamp, *com), *child.excessBlobGas) << n;
  }
  EXPECT_GT(blobBlocks, 0u);
  EXPECT_GT(osakaBlocks, 0u);
  auto all = run(verifiedFeeHistory(engine, tip + 1, web3::blockId("latest"), {}));
  ASSERT_TRUE(all) << all.error().errMsg;
  EXPECT_EQ(uint64_t(all->oldestBlock), 0u);
  ASSERT_EQ(all->baseFeePerGas.size(), tip + 2);
  ASSERT_EQ(all->baseFeePerBlobGas.size(), tip + 2);
  for (uint64_t n = 0; n <= tip; ++n) {
    const Header h = convHeader(chain->block(n));
    EXPECT_EQ(all->baseFeePerGas[n], h.baseFeePerGas ? *h.baseFeePerGas : UInt256()) << n;
    EXPECT_EQ(all->gasUsedRatio[n], double(h.gasUsed) / double(h.gasLimit)) << n;
  }
  // A count past the chain's start begins at the genesis block.
  auto longer = run(verifiedFeeHistory(engine, tip + 5, web3::blockId("latest"), {}));
  ASSERT_TRUE(longer) << longer.error().errMsg;
  EXPECT_EQ(web3::encodeEth(*longer), web3::encodeEth(*all));

  // One history walks no more blocks than a request may.
  RpcVerificationEngineConf shortWalks;
  shortWalks.maxBlockWalk = 5;
  auto bounded = freshEngine(shortWalks);
  bounded->evm = engine->evm;
  EXPECT_TRUE(run(verifiedFeeHistory(bounded, 5, web3::blockId("latest"), {})));
  auto walked = run(verifiedFeeHistory(bounded, 6, web3::blockId("latest"), {}));
  ASSERT_TRUE(walked.isErr());
  EXPECT_EQ(walked.error().errType, EngineError::FrontendError);
}

// Servers whose history begins after block 0 (history expiry, a chain
// served from a snapshot) answer a fee history from their first block, as
// the proxy does: each block it answers linked by verified hashes down from
// the newest, a block below ending the range only once no server has it.
// A server's own fee history is never asked, whatever first block it
// claims. Every answer is the end of the one over the whole chain, and of
// the form the server gives.
// The blocks and receipts of a history's rewards are asked by number beside
// the walk over it, in the same trip, and proved once the walk is in: the
// answer is the one asked after the walk gives. Receipts a server altered
// are refused by the root, and a block of another number answered for the
// number asked is refused by its number: each paid for, and asked again (a
// trip more, the same answer).
TEST_F(RecordedChain, FeeHistoryRewardsGoWithTheWalk) {
  engine->evm = std::make_shared<execution_chain::AsyncEvmObj>();
  engine->evm->com = apisChainCommon();
  auto primed = [&] {
    auto e = freshEngine();
    e->evm = engine->evm;
    // Block 1 held, proved from the finalized anchor; block 0 not.
    EXPECT_TRUE(run(getVerifiedHeader(e, web3::blockId(1), results::none())));
    return e;
  };
  // As before: the walk first (block 0 held too), then the rewards' blocks.
  auto before = primed();
  ASSERT_TRUE(run(getVerifiedHeader(before, web3::blockId(0), results::none())));
  auto want = run(verifiedFeeHistory(before, 2, web3::blockId(1), {25, 75}));
  ASSERT_TRUE(want) << want.error().errMsg;
  ASSERT_EQ(want->reward->size(), 2u);
  const web3::BlockObject block0 = chain->block(0);
  struct Case {
    const char* what;
    bool receiptsAltered;
    bool otherBlock;  // block 0 answered for block 1 by number
    int trips;
  };
  for (const Case c : {Case{"honest", false, false, 1}, Case{"receipts altered once", true, false, 2},
                       Case{"another block answered for its number", false, true, 2}}) {
    SCOPED_TRACE(c.what);
    auto e = primed();
    const BackendScore scored = e->servers[0].score;
    int answered = 0;
    chain->onReceipts = [&](std::vector<ReceiptObjectRef>& rxs) {
      if (c.receiptsAltered && !rxs.empty() && answered++ == 0) rxs[0]->cumulativeGasUsed = Quantity{1};
    };
    chain->onBlock = [&](web3::BlockObject& b) {
      if (c.otherBlock && chain->lastMethod == "eth_getBlockByNumber" && web3::toU64(b.number) == 1) b = block0;
    };
    chain->delayMs = 2;
    chain->trips.clear();
    chain->answeredTrip = 0;
    auto got = run(verifiedFeeHistory(e, 2, web3::blockId(1), {25, 75}));
    chain->delayMs = 0;
    chain->onReceipts = nullptr;
    chain->onBlock = nullptr;
    ASSERT_TRUE(got) << got.error().errMsg;
    EXPECT_EQ(web3::encodeEth(*got), web3::encodeEth(*want));
    EXPECT_EQ(chain->roundTrips(), c.trips);
    if (c.receiptsAltered || c.otherBlock) EXPECT_LT(e->servers[0].score.quality, scored.quality);
    else EXPECT_EQ(e->servers[0].score.quality, scored.quality);
  }
}

TEST_F(RecordedChain, FeeHistoryFromServersWhoseHistoryBeginsLater) {
  engine->evm = std::make_shared<execution_chain::AsyncEvmObj>();
  engine->evm->com = apisChainCommon();
  struct Case {
    const char* what;
    std::vector<uint64_t> firsts;  // the first block each server holds
    uint64_t count, newest;
    std::vector<double> percentiles;
    results::Opt<uint64_t> oldest;  // none: refused as no such block
    std::function<void(FakeChain&)> alterFirst = {};
    bool asTheServerAnswers = true;  // the last server's own answer has the same form
  };
  // Blocks 40 to 50 have base fees and blob fields; only blocks 0 and 1
  // have recorded receipts, for rewards. A server that withholds the blocks
  // below some block answers as one whose history begins there.
  const auto claims44 = [](FakeChain& c) {
    c.onFeeHistory = [](FeeHistoryResult& r) { r.oldestBlock = Quantity{44}; };
  };
  const auto unnumbers42 = [](FakeChain& c) { c.byNumber.erase(42); };
  const auto lacks42 = [](FakeChain& c) {
    c.blocks.erase(c.byNumber.at(42));
    c.byNumber.erase(42);
  };
  const Case cases[] = {
      {"wholly above the first block", {44}, 3, 50, {}, ok(48u)},
      {"8 ending 3 blocks after it: the 4 from it", {44}, 8, 47, {}, ok(44u)},
      {"wholly below the first block", {44}, 2, 43, {}, results::none()},
      {"block 0 dropped", {1}, 8, 4, {}, ok(1u)},
      {"the newest is the first, with rewards", {1}, 8, 1, {25, 75}, ok(1u)},
      {"wholly below, with rewards", {2}, 2, 1, {50}, results::none()},
      {"another server has the blocks below", {44, 0}, 8, 47, {}, ok(40u)},
      {"another has them, below the first's, with rewards", {2, 0}, 8, 1, {50}, ok(0u)},
      {"a server claims a later first block than it has", {0}, 8, 47, {}, ok(40u), claims44, false},
      {"one withholds those below its claim, another has them", {44, 0}, 8, 47, {}, ok(40u), claims44},
      {"a block missing by number only is found by hash", {0}, 8, 47, {}, ok(40u), unnumbers42, false},
      {"a block missing altogether: the range is above it", {0}, 8, 47, {}, ok(43u), lacks42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Which server a call goes to is random: every order answers the same.
    for (uint64_t seed = 0; seed < (c.firsts.size() > 1 ? 8u : 1u); ++seed) {
      std::vector<FakeChainRef> servers;
      auto e = newEngine({});
      for (const uint64_t first : c.firsts) {
        servers.push_back(std::make_shared<FakeChain>(*chain));
        servers.back()->dropBelow(first);
        if (c.alterFirst && servers.size() == 1) c.alterFirst(*servers.back());
        registerBackend(*e, makeBackend(servers.back()), kAllExecutionCapabilities);
      }
      e->headerStore->latestHash = ok(chain->block(tip).hash);
      e->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);
      e->genesisHash = ok(chain->block(0).hash);
      e->evm = engine->evm;
      e->rng.seed(seed);
      auto got = run(verifiedFeeHistory(e, c.count, web3::blockId(c.newest), c.percentiles));
      for (const auto& s : servers) EXPECT_EQ(s->calls["eth_feeHistory"], 0);
      auto own =
          run(makeBackend(servers.back())->eth_feeHistory(Quantity{c.count}, web3::blockId(c.newest), c.percentiles));
      if (!c.oldest) {
        ASSERT_TRUE(got.isErr()) << web3::encodeEth(*got);
        EXPECT_EQ(got.error().errType, EngineError::UnavailableDataError);
        EXPECT_EQ(got.error().errMsg, "the backend has no such block");
        EXPECT_TRUE(own.isErr());
        continue;
      }
      ASSERT_TRUE(got) << got.error().errMsg;
      EXPECT_EQ(uint64_t(got->oldestBlock), *c.oldest);
      auto whole = run(verifiedFeeHistory(engine, c.newest + 1 - *c.oldest, web3::blockId(c.newest), c.percentiles));
      ASSERT_TRUE(whole) << whole.error().errMsg;
      EXPECT_EQ(web3::encodeEth(*got), web3::encodeEth(*whole));
      if (!c.asTheServerAnswers) continue;
      ASSERT_TRUE(own) << own.error().errMsg;
      EXPECT_EQ(own->oldestBlock, got->oldestBlock);
      EXPECT_EQ(own->baseFeePerGas, got->baseFeePerGas);  // the last: the next block's own
      EXPECT_EQ(own->gasUsedRatio, got->gasUsedRatio);
      EXPECT_EQ(own->baseFeePerBlobGas.size(), got->baseFeePerBlobGas.size());
      EXPECT_EQ(own->blobGasUsedRatio.size(), got->blobGasUsedRatio.size());
      if (!c.percentiles.empty()) {
        EXPECT_EQ(own->reward->size(), got->reward->size());
      }
    }
  }
}

// A header asked by number below an anchor goes beside the walk that
// proves it, and is taken once the walk is in. A block of a side chain
// under the number (its hash its own) is paid for by its server, and the
// header asked by the hash the walk proved; where the server gives the side
// block by that hash too, the read is refused as off the chain.
TEST_F(RecordedChain, AHeaderByNumberIsTakenOnceItsWalkIsIn) {
  const uint64_t n = tip - 5;  // below the head, above the finalized block
  for (const bool byHashToo : {false, true}) {
    SCOPED_TRACE(byHashToo ? "a side block by number and by hash" : "a side block by number");
    auto liar = std::make_shared<FakeChain>(*chain);
    liar->onBlock = [n, byHashToo, l = liar.get()](web3::BlockObject& b) {
      if (web3::toU64(b.number) != n || (!byHashToo && l->lastMethod != "eth_getBlockByNumber")) return;
      b.extraData.data.push_back(0xee);
      b.hash = *headerHash(convHeader(b));
    };
    auto e = newEngine({});
    registerBackend(*e, makeBackend(liar), kAllExecutionCapabilities);
    e->headerStore->latestHash = ok(chain->block(tip).hash);
    e->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);
    const BackendScore scored = e->servers[0].score;
    auto got = run(getVerifiedHeader(e, web3::blockId(n), results::none()));
    EXPECT_LT(e->servers[0].score.quality, scored.quality);
    if (byHashToo) {
      ASSERT_TRUE(got.isErr());
      EXPECT_EQ(got.error().errMsg, "the requested block is not part of the canonical chain");
      EXPECT_EQ(got.error().backendIdx, 0);
      EXPECT_FALSE(e->headerStore->get(n, HeaderTrust::None));
    } else {
      ASSERT_TRUE(got) << got.error().errMsg;
      EXPECT_EQ(*headerHash(*got), chain->block(n).hash);
    }
  }
}

// A block the light client's chain proves to exist, missing at the server
// by number and by hash, is an error; one its number index lacks alone (the
// server follows another chain there) is asked by the hash its walk proved.
TEST_F(RecordedChain, AProvedBlockMissingAtTheServerIsAnError) {
  for (const uint64_t n : {tip - 3, tip - kFinalizedDepth - 5}) {
    SCOPED_TRACE(n);
    const Hash32 hash = chain->block(n).hash;
    auto served = chain->byNumber.extract(n);
    auto byNumberOnly = run(findVerifiedBlock(freshEngine(), web3::blockId(n), true));
    auto block = chain->blocks.extract(hash);
    auto r = run(findVerifiedBlock(freshEngine(), web3::blockId(n), true));
    chain->blocks.insert(std::move(block));
    chain->byNumber.insert(std::move(served));
    ASSERT_TRUE(byNumberOnly) << byNumberOnly.error().errMsg;
    EXPECT_EQ((*byNumberOnly)->hash, hash);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), (ErrorTuple{EngineError::UnavailableDataError, "the backend has no such block", 0}));
  }
  auto unknown = run(findVerifiedBlock(freshEngine(), byHash(Hash32{{0x5e}}, false), true));
  ASSERT_TRUE(unknown) << unknown.error().errMsg;
  EXPECT_EQ(*unknown, nullptr);
  // Above the verified head no block is known yet: none, as a server that
  // has not seen it answers; the lookups that need the block still fail.
  auto e = freshEngine();
  e->headerStore->latestHash = ok(chain->block(tip - 2).hash);
  for (const uint64_t n : {tip - 1, tip + 1, uint64_t{1} << 40}) {
    SCOPED_TRACE(n);
    auto above = run(findVerifiedBlock(e, web3::blockId(n), true));
    ASSERT_TRUE(above) << above.error().errMsg;
    EXPECT_EQ(*above, nullptr);
    auto header = run(findVerifiedHeader(e, web3::blockId(n), results::none()));
    ASSERT_TRUE(header) << header.error().errMsg;
    EXPECT_TRUE(header->isNone());
    auto needed = run(getVerifiedBlock(e, web3::blockId(n), true));
    ASSERT_TRUE(needed.isErr());
    EXPECT_EQ(needed.error().errMsg, "the requested block is newer than the latest verified block");
  }
  auto head = run(findVerifiedHeader(e, web3::blockId(tip - 2), results::none()));
  ASSERT_TRUE(head && head->isSome());
  EXPECT_EQ(*headerHash(**head), chain->block(tip - 2).hash);
}

// ---- a server one block behind ----------------------------------------------------------

// A server of `chain`, named as the log names it, that answers state at a
// block it lacks as geth does: the error object "header not found".
struct StateOfItsBlocks : ChainBackend {
  StateOfItsBlocks(FakeChainRef chain, std::string name) : ChainBackend(std::move(chain)), name(std::move(name)) {}
  std::string name;
  std::string logName() const override { return name; }
  EngineFuture<ProofResponse> eth_getProof(Address address, std::vector<Bytes32> keys, RtBlockIdentifier id) override {
    const bool has = id.kind == web3::BlockIdentifierKind::bidNumber ? chain->byNumber.contains(id.number)
                                                                     : chain->blocks.contains(id.hash);
    if (!has) {
      chain->calls["eth_getProof"]++;
      return [](std::string json) -> EngineFuture<ProofResponse> {
        ErrorTuple e = engineError(EngineError::BackendDecodingError, std::move(json));
        e.setRpcError(results::some(RpcErrorObject{-32000, "header not found", {}}));
        co_return results::err(std::move(e));
      }(R"({"code":-32000,"message":"header not found"})");
    }
    return ChainBackend::eth_getProof(address, std::move(keys), id);
  }
};

// The light client's head one block above the recorded chain's tip, with
// the tip's state: the recorded chain's server lacks it, as a node one
// block behind lacks the head (null by hash and by number, "header not
// found" for state at it); `ahead` is the chain of a server that has it.
class HeadBehind : public RecordedChain {
 protected:
  void SetUp() override {
    RecordedChain::SetUp();
    parentHash = chain->block(tip).hash;
    head = convHeader(chain->block(tip));
    head.number = tip + 1;
    head.parentHash = parentHash;
    head.timestamp += 12;
    head.transactionsRoot = eth::emptyRoot;
    head.receiptsRoot = eth::emptyRoot;
    head.ommersHash = eth::keccak256(std::span<const uint8_t>(std::array<uint8_t, 1>{0xc0}));
    if (head.withdrawalsRoot) head.withdrawalsRoot = ok(eth::emptyRoot);
    headHash = *headerHash(head);
    proof = chain->proofs.begin()->second;
    ahead = std::make_shared<FakeChain>(*chain);
    ahead->addBlock(toBlockObject(head));
    ahead->proofs[{proof.address, tip + 1}] = proof;
  }
  // An engine on `servers` (the behind one named http://behind:1, the one
  // ahead http://ahead:1) whose light client's head is `head`, its parent
  // named by the light client when `parentNamed`.
  EngineRef on(std::initializer_list<FakeChainRef> servers, bool parentNamed = true) {
    auto e = newEngine({});
    for (const FakeChainRef& s : servers)
      registerBackend(*e, std::make_shared<StateOfItsBlocks>(s, s == ahead ? "http://ahead:1" : "http://behind:1"),
                      kAllExecutionCapabilities);
    e->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);
    if (parentNamed) e->headerStore->setLatest(headHash, ok(parentHash));
    else e->headerStore->setLatest(headHash);
    e->genesisHash = ok(chain->block(0).hash);
    return e;
  }
  // The verified API over `e`, its light client ready.
  ExecutionApiFrontendRef apiOn(const EngineRef& e) {
    auto lc = doubles::readyLightClient();
    lc->engine = e;
    return getExecutionApiFrontend(e, lc);
  }
  // Holds in `e` the head's payload fields the light client proved.
  void holdTheHeadsFields(const EngineRef& e) const {
    PayloadHeader fields;
    fields.blockHash = headHash;
    fields.parentHash = parentHash;
    fields.stateRoot = head.stateRoot;
    fields.receiptsRoot = head.receiptsRoot;
    fields.number = head.number;
    fields.timestamp = head.timestamp;
    e->headerStore->putPayload(fields);
  }

  Hash32 parentHash, headHash;
  Header head;
  ProofResponse proof;
  FakeChainRef ahead;
};

// A lone server one block behind: "latest" is its newest block the proxy
// can verify, the head's parent by the parent hash the light client names,
// as a node one block behind answers; the head's number, which the
// verified head covers, is refused as the server being behind. Once the
// server has the head, "latest" is the head again.
TEST_F(HeadBehind, ALoneServerIsAnsweredAtTheHeadsParent) {
  auto e = on({chain});
  auto api = apiOn(e);
  auto latest = run(getVerifiedHeader(e, web3::blockId("latest"), results::none()));
  ASSERT_TRUE(latest) << latest.error().errMsg;
  EXPECT_EQ(*headerHash(*latest), parentHash);
  EXPECT_TRUE(e->headerStore->get(parentHash, HeaderTrust::Optimistic)) << "the parent is on the head's chain";
  auto number = run(api->eth_blockNumber());
  ASSERT_TRUE(number) << number.error().errMsg;
  EXPECT_EQ(*number, tip);
  auto balance = run(api->eth_getBalance(proof.address, web3::blockId("latest")));
  ASSERT_TRUE(balance) << balance.error().errMsg;
  EXPECT_EQ(*balance, proof.balance);
  auto blk = run(getVerifiedBlock(e, web3::blockId("pending"), true));
  ASSERT_TRUE(blk) << blk.error().errMsg;
  EXPECT_EQ((*blk)->hash, parentHash);
  auto above = run(findVerifiedBlock(e, web3::blockId(tip + 1), false));
  ASSERT_TRUE(above.isErr());
  EXPECT_EQ(above.error().errMsg, "http://behind:1 is behind the verified head: it does not have block " +
                                      std::to_string(tip + 1) + " yet, ask again shortly");
  auto beyond = run(findVerifiedBlock(e, web3::blockId(tip + 2), false));
  ASSERT_TRUE(beyond) << beyond.error().errMsg;
  EXPECT_EQ(*beyond, nullptr) << "above the verified head a block is not known yet";

  chain->addBlock(toBlockObject(head));
  auto caughtUp = run(api->eth_blockNumber());
  ASSERT_TRUE(caughtUp) << caughtUp.error().errMsg;
  EXPECT_EQ(*caughtUp, tip + 1);
}

// The head known by its hash alone and a state read the first thing asked:
// the header and the state asked together at the head, a lone server
// behind lacks both, and the read is answered at the parent all the same,
// the server not held to blame for lacking the head.
TEST_F(HeadBehind, AFirstStateReadAtAHashOnlyHeadIsAnsweredAtTheParent) {
  auto e = on({chain});
  auto api = apiOn(e);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto balance = run(api->eth_getBalance(proof.address, web3::blockId("latest")));
    ASSERT_TRUE(balance) << balance.error().errMsg;
    EXPECT_EQ(*balance, proof.balance);
    EXPECT_FALSE(e->servers[0].lastPenaltyFetch()) << e->servers[0].lastFailure->errMsg;
  }
  auto nonce = run(api->eth_getTransactionCount(proof.address, web3::blockId("latest")));
  ASSERT_TRUE(nonce) << nonce.error().errMsg;
  EXPECT_EQ(web3::toU64(*nonce), web3::toU64(proof.nonce));
}

// Beside a server that has the head, a server one block behind costs no
// read: the head and the state at it are asked of the other, whichever is
// asked first.
TEST_F(HeadBehind, BesideAServerWithTheHeadItIsAskedOfThatOne) {
  int behindFirst = 0;
  for (uint64_t seed = 0; seed < 8; ++seed) {
    SCOPED_TRACE(seed);
    chain->calls.clear();
    auto e = on({chain, ahead});
    e->rng.seed(seed);
    auto api = apiOn(e);
    auto number = run(api->eth_blockNumber());
    ASSERT_TRUE(number) << number.error().errMsg;
    EXPECT_EQ(*number, tip + 1);
    auto balance = run(api->eth_getBalance(proof.address, web3::blockId("latest")));
    ASSERT_TRUE(balance) << balance.error().errMsg;
    EXPECT_EQ(*balance, proof.balance);
    if (chain->calls["eth_getProof"] > 0) ++behindFirst;
  }
  EXPECT_GT(behindFirst, 0) << "no seed asked the server behind for the state at the head";
}

// With the head's proved payload fields held, the state at the head is
// asked first; a lone server that lacks it ("header not found") has the
// read answered at the head's parent, verified by its header, and
// eth_blockNumber still names the parent, the newest block it has.
TEST_F(HeadBehind, WithTheHeadsFieldsHeldALoneServerIsStillAnsweredAtTheParent) {
  auto e = on({chain});
  holdTheHeadsFields(e);
  auto api = apiOn(e);
  chain->calls.clear();
  auto balance = run(api->eth_getBalance(proof.address, web3::blockId("latest")));
  ASSERT_TRUE(balance) << balance.error().errMsg;
  EXPECT_EQ(*balance, proof.balance);
  // The proof at the head, the parent's header, the proof at the parent.
  EXPECT_EQ(chain->calls["eth_getProof"], 2);
  EXPECT_EQ(chain->calls["eth_getBlockByHash"], 1);
  EXPECT_TRUE(e->headerStore->get(parentHash, HeaderTrust::Optimistic));
  auto number = run(api->eth_blockNumber());
  ASSERT_TRUE(number) << number.error().errMsg;
  EXPECT_EQ(*number, tip);
}

// With the head's number and parent hash held, the reads below the head
// walk down from its parent hash at once: a lone server one block behind
// still answers them, and a fee history of "latest" ends at the head's
// parent, as one of that block asked of a server that has it.
TEST_F(HeadBehind, WithTheHeadsFieldsHeldReadsBelowItAreStillAnswered) {
  const auto evm = std::make_shared<execution_chain::AsyncEvmObj>();
  evm->com = apisChainCommon();
  struct History {
    uint64_t count;
    std::vector<double> percentiles;
  };
  for (const History& h : {History{10, {}}, History{1, {10, 90}}}) {
    SCOPED_TRACE(h.count);
    auto e = on({chain});
    e->evm = evm;
    holdTheHeadsFields(e);
    auto atParent = freshEngine();
    atParent->evm = evm;
    auto want = run(verifiedFeeHistory(atParent, h.count, web3::blockId(tip), h.percentiles));
    ASSERT_TRUE(want) << want.error().errMsg;
    auto got = run(verifiedFeeHistory(e, h.count, web3::blockId("latest"), h.percentiles));
    ASSERT_TRUE(got) << got.error().errMsg;
    EXPECT_EQ(web3::encodeEth(*got), web3::encodeEth(*want));
    auto blk = run(getVerifiedBlock(e, web3::blockId(tip - 5), false));
    ASSERT_TRUE(blk) << blk.error().errMsg;
    EXPECT_EQ((*blk)->hash, chain->block(tip - 5).hash);
    auto rxs = run(apiOn(e)->eth_getBlockReceipts(web3::blockId(1)));
    ASSERT_TRUE(rxs && rxs->isSome()) << (rxs ? "null" : rxs.error().errMsg);
    EXPECT_EQ((*rxs)->size(), chain->receipts[1].size());
  }
}

// What the head's stand-in never is: a block a server names for the head,
// a parent that does not hash to the parent hash the light client names,
// or a parent the light client did not name. "latest" and eth_blockNumber
// then fail, never answering a block the proxy has not verified; a server
// with neither the head nor its parent is named, still syncing.
TEST_F(HeadBehind, AStandInIsOnlyTheVerifiedParent) {
  struct Case {
    const char* what;
    std::function<void(FakeChain&)> alter;
    bool parentNamed;
    ErrorTuple error;
  };
  const Case cases[] = {
      {"the parent answered for the head",
       [&](FakeChain& c) {
         web3::BlockObject older = c.block(tip);
         older.hash = headHash;
         c.blocks[headHash] = older;
       },
       true,
       ErrorTuple{EngineError::VerificationError, "the downloaded anchor header doesn't match the anchor hash", 0}},
      {"a forged parent", [&](FakeChain& c) { c.onBlock = [](web3::BlockObject& b) { b.stateRoot.data[0] ^= 1; }; },
       true,
       ErrorTuple{EngineError::VerificationError, "the downloaded anchor header doesn't match the anchor hash", 0}},
      {"a parent the light client did not name",
       {},
       false,
       ErrorTuple{EngineError::UnavailableDataError,
                  "http://behind:1 is still syncing or behind: it does not have the verified head block", 0}},
      {"neither the head nor its parent",
       [&](FakeChain& c) {
         c.blocks.erase(parentHash);
         c.byNumber.erase(tip);
       },
       true,
       ErrorTuple{EngineError::UnavailableDataError,
                  "http://behind:1 is still syncing: it has neither the verified head block nor its parent", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto served = std::make_shared<FakeChain>(*chain);
    if (c.alter) c.alter(*served);
    auto e = on({served}, c.parentNamed);
    auto api = apiOn(e);
    auto number = run(api->eth_blockNumber());
    ASSERT_TRUE(number.isErr()) << "answered block " << *number;
    EXPECT_EQ(number.error(), c.error);
    auto balance = run(api->eth_getBalance(proof.address, web3::blockId("latest")));
    ASSERT_TRUE(balance.isErr());
    EXPECT_EQ(balance.error(), c.error);
    EXPECT_FALSE(e->headerStore->get(parentHash, HeaderTrust::None)) << "a block stored unverified";
  }
}

// ---- the payload fields the light client proved ------------------------------------------

// The execution payload fields a light-client header carries for the block
// of `header`, as the light client keeps them.
PayloadHeader payloadOf(const Header& header) {
  PayloadHeader p;
  p.blockHash = *headerHash(header);
  p.parentHash = header.parentHash;
  p.feeRecipient = header.coinbase;
  p.stateRoot = header.stateRoot;
  p.receiptsRoot = header.receiptsRoot;
  p.logsBloom = header.logsBloom;
  p.prevRandao = header.mixHash;
  p.number = header.number;
  p.gasLimit = header.gasLimit;
  p.gasUsed = header.gasUsed;
  p.timestamp = header.timestamp;
  p.baseFeePerGas = header.baseFeePerGas.valueOr(UInt256{});
  return p;
}

// A lone server two blocks behind the light client's head: its newest
// block is answered at only where the light client's last heads link it to
// the head by hash (the head names its parent, the parent's proved fields
// name the block before). Without the parent's fields nothing links it:
// the server is still syncing, whatever it serves; a block that does not
// hash to the linked hash is refused. eth_blockNumber names the block the
// state is read at.
TEST_F(HeadBehind, ALoneServerTwoBlocksBehindIsAnsweredWhereTheLastHeadsLinkIt) {
  Header top = head;  // the head; `head` is now its parent, which the server lacks too
  top.number = tip + 2;
  top.parentHash = headHash;
  top.timestamp += 12;
  const Hash32 topHash = *headerHash(top);
  struct Case {
    const char* what;
    bool parentFields;
    std::function<void(FakeChain&)> alter;
    std::string error;   // empty: answered at the tip
    std::string logged;  // what the log line says the server lacks, if one is written
  };
  const Case cases[] = {
      {"the parent's fields held", true, {}, "", ""},
      {"the parent's fields not held",
       false,
       {},
       "http://behind:1 is still syncing",
       "lacks=\"the head block and its parent\""},
      {"the block two back lacked too", true,
       [&](FakeChain& c) {
         c.blocks.erase(parentHash);
         c.byNumber.erase(tip);
       },
       "http://behind:1 is still syncing: it has neither the verified head block nor any of the 2 verified blocks "
       "below it",
       "lacks=\"the head block and the 2 verified blocks below it\""},
      {"the block two back forged", true,
       [](FakeChain& c) { c.onBlock = [](web3::BlockObject& b) { b.stateRoot.data[0] ^= 1; }; },
       "the downloaded anchor header doesn't match the anchor hash", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto served = std::make_shared<FakeChain>(*chain);
    if (c.alter) c.alter(*served);
    auto e = on({served});
    e->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);
    if (c.parentFields) e->headerStore->putPayload(payloadOf(head));
    e->headerStore->putPayload(payloadOf(top));
    e->headerStore->setLatest(topHash, ok(headHash));
    auto api = apiOn(e);
    ::testing::internal::CaptureStdout();
    auto balance = run(api->eth_getBalance(proof.address, web3::blockId("latest")));
    const std::string log = ::testing::internal::GetCapturedStdout();
    auto number = run(api->eth_blockNumber());
    if (!c.logged.empty()) {
      EXPECT_NE(log.find("Execution server is still syncing"), std::string::npos) << log;
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    if (!c.error.empty()) {
      ASSERT_TRUE(balance.isErr());
      EXPECT_NE(balance.error().errMsg.find(c.error), std::string::npos) << balance.error().errMsg;
      ASSERT_TRUE(number.isErr()) << "answered block " << *number;
      EXPECT_FALSE(e->headerStore->get(parentHash, HeaderTrust::Optimistic)) << "a block trusted unlinked";
      continue;
    }
    ASSERT_TRUE(balance) << balance.error().errMsg;
    EXPECT_EQ(*balance, proof.balance);
    ASSERT_TRUE(number) << number.error().errMsg;
    EXPECT_EQ(*number, tip);
    EXPECT_TRUE(e->headerStore->get(parentHash, HeaderTrust::Optimistic)) << "the tip is on the head's chain";
    auto blk = run(getVerifiedBlock(e, web3::blockId("latest"), false));
    ASSERT_TRUE(blk) << blk.error().errMsg;
    EXPECT_EQ((*blk)->hash, parentHash);
    // A block above the one answered at, which the verified head covers.
    auto above = run(findVerifiedBlock(e, web3::blockId(tip + 1), false));
    ASSERT_TRUE(above.isErr()) << "answered " << *above;
    EXPECT_EQ(above.error().errMsg, "http://behind:1 is behind the verified head: it does not have block " +
                                        std::to_string(tip + 1) + " yet, ask again shortly");
  }
}

// A lone server that answered at the head, then fell a block behind: a
// read of "latest" is asked at the head once more (a balancer's next node
// may have it), then answered at the parent, and from then on every read
// of "latest" names the parent, eth_blockNumber included, although the
// head's header is held. Once the server has the head again,
// eth_blockNumber finds it.
TEST_F(HeadBehind, AServerThatFallsBehindIsAnsweredAtOneBlock) {
  auto served = std::make_shared<FakeChain>(*ahead);
  auto e = on({served});
  auto api = apiOn(e);
  auto atHead = run(api->eth_blockNumber());
  ASSERT_TRUE(atHead) << atHead.error().errMsg;
  EXPECT_EQ(*atHead, tip + 1);
  served->blocks.erase(headHash);
  served->byNumber.erase(tip + 1);
  served->calls.clear();
  auto blk = run(getVerifiedBlock(e, web3::blockId("latest"), false));
  ASSERT_TRUE(blk) << blk.error().errMsg;
  EXPECT_EQ((*blk)->hash, parentHash);
  EXPECT_EQ(served->calls["eth_getBlockByHash"] + served->calls["eth_getBlockByNumber"], 3)
      << "the head twice, then its parent";
  for (int i = 0; i < 2; ++i) {
    auto number = run(api->eth_blockNumber());
    ASSERT_TRUE(number) << number.error().errMsg;
    EXPECT_EQ(*number, tip);
    auto balance = run(api->eth_getBalance(proof.address, web3::blockId("latest")));
    ASSERT_TRUE(balance) << balance.error().errMsg;
    EXPECT_EQ(*balance, proof.balance);
  }
  served->addBlock(toBlockObject(head));
  auto caughtUp = run(api->eth_blockNumber());
  ASSERT_TRUE(caughtUp) << caughtUp.error().errMsg;
  EXPECT_EQ(*caughtUp, tip + 1);
}

// A lone server that served the head falls behind once the head's header
// is held: the header held is no server's word that it has the head, so
// every read of "latest" (the block, its receipts, the state) is answered
// whole at the parent, and the head's block and receipts by its number are
// refused as the server being behind, never as a block no server has.
TEST_F(HeadBehind, AHeldHeaderOfTheHeadIsNoServersAnswerAtIt) {
  auto served = std::make_shared<FakeChain>(*ahead);
  auto e = on({served});
  auto api = apiOn(e);
  auto header = run(getVerifiedHeader(e, web3::blockId("latest"), results::none()));
  ASSERT_TRUE(header) << header.error().errMsg;
  ASSERT_EQ(*headerHash(*header), headHash);
  served->blocks.erase(headHash);
  served->byNumber.erase(tip + 1);
  auto receipts = run(findBlockReceipts(e, web3::blockId("latest")));
  ASSERT_TRUE(receipts) << receipts.error().errMsg;
  ASSERT_TRUE(*receipts);
  // The parent's receipts (the head has none).
  EXPECT_EQ((*receipts)->size(), chain->block(tip).transactions.size());
  for (const auto& r : **receipts) EXPECT_EQ(r->blockHash, parentHash);
  auto blk = run(getVerifiedBlock(e, web3::blockId("latest"), false));
  ASSERT_TRUE(blk) << blk.error().errMsg;
  EXPECT_EQ((*blk)->hash, parentHash);
  auto number = run(api->eth_blockNumber());
  ASSERT_TRUE(number) << number.error().errMsg;
  EXPECT_EQ(*number, tip);
  const std::string behind = "http://behind:1 is behind the verified head: it does not have block " +
                             std::to_string(tip + 1) + " yet, ask again shortly";
  auto byNumber = run(findVerifiedBlock(e, web3::blockId(tip + 1), false));
  ASSERT_TRUE(byNumber.isErr());
  EXPECT_EQ(byNumber.error().errMsg, behind);
  auto receiptsByNumber = run(findBlockReceipts(e, web3::blockId(tip + 1)));
  ASSERT_TRUE(receiptsByNumber.isErr());
  EXPECT_EQ(receiptsByNumber.error().errMsg, behind);
}

// ---- reads that meet a new head together ---------------------------------------------

// Twenty reads that arrive together at a new head known by its hash alone
// (half of them header reads, half balance reads, which ask the header
// beside the state): the head's header is asked once and checked once,
// whoever of them gives up waiting, and a wrong answer of it is paid for
// once while every read is still answered with the verified head, or
// refused.
class NewHead : public HeadBehind {
 protected:
  static constexpr int kReads = 20;

  // An engine on `servers` (each named as its index says) at the new head,
  // each penalty for data that failed verification counted in `penalties`.
  EngineRef on(std::initializer_list<FakeChainRef> servers) {
    auto e = newEngine({});
    int i = 0;
    for (const FakeChainRef& s : servers)
      registerBackend(*e, std::make_shared<StateOfItsBlocks>(s, "http://server" + std::to_string(i++) + ":1"),
                      kAllExecutionCapabilities);
    e->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);
    e->headerStore->setLatest(headHash, ok(parentHash));
    e->genesisHash = ok(chain->block(0).hash);
    e->qualityScoreFunc = [this](int64_t prev, ScoreDirection step) {
      if (step == ScoreDirection::Penalty2) ++penalties;
      return prev;
    };
    return e;
  }
  // A server of the new head, its answers `delayMs` late, whose answer of
  // the head's header `lie(n)` alters (n: the how-manieth answer of it).
  FakeChainRef server(std::function<bool(int)> lie = {}) const {
    auto s = std::make_shared<FakeChain>(*ahead);
    s->delayMs = 5;
    if (lie)
      s->onBlock = [lie, n = 0, headHash = headHash](web3::BlockObject& b) mutable {
        if (b.hash == headHash && lie(n++)) b.gasUsed = Quantity{web3::toU64(b.gasUsed) + 1};
      };
    return s;
  }

  // The twenty reads, started together: even ones the header of "latest",
  // odd ones the balance of the proof's account there (its header hash).
  std::vector<EngineFuture<Hash32>> readTogether(const EngineRef& e) {
    auto api = apiOn(e);
    std::vector<EngineFuture<Hash32>> reads;
    for (int i = 0; i < kReads; ++i) {
      if (i % 2 == 0) {
        reads.push_back([](EngineRef e) -> EngineFuture<Hash32> {
          co_await orvane::raises<orvane::CancelledError>();
          // Paid for as the API pays for a read.
          auto h = co_await paid(e, getVerifiedHeader(e, web3::blockId("latest"), results::none()));
          SVP_CO_TRY(h);
          co_return ok(*headerHash(*h));
        }(e));
      } else {
        reads.push_back(
            [](ExecutionApiFrontendRef api, EngineRef e, Address a, UInt256 expected) -> EngineFuture<Hash32> {
              co_await orvane::raises<orvane::CancelledError>();
              auto balance = co_await api->eth_getBalance(a, web3::blockId("latest"));
              SVP_CO_TRY(balance);
              if (*balance != expected) co_return results::err(verificationError("another balance"));
              // The header the balance was proved against is the one stored.
              auto stored = e->headerStore->get(e->headerStore->latestHash.value(), HeaderTrust::Optimistic);
              if (!stored) co_return results::err(verificationError("no header stored"));
              co_return ok(*headerHash(*stored));
            }(api, e, proof.address, proof.balance));
      }
    }
    return reads;
  }

  int penalties = 0;
};

TEST_F(NewHead, TwentyReadsAskItsHeaderOnce) {
  auto s = server();
  auto e = on({s});
  auto reads = readTogether(e);
  for (auto& r : reads) {
    auto got = run(r);
    ASSERT_TRUE(got) << got.error().errMsg;
    EXPECT_EQ(*got, headHash);
  }
  EXPECT_EQ(s->calls["eth_getBlockByHash"], 1);
}

// The read that asked first gives up: its wait ends, the shared request
// goes on, and the others are answered from it.
TEST_F(NewHead, AReadCancelledLeavesTheOthersTheirAnswer) {
  auto s = server();
  auto e = on({s});
  auto reads = readTogether(e);
  orvane::cancelSoon(reads[0]);
  for (size_t i = 1; i < reads.size(); ++i) {
    auto got = run(reads[i]);
    ASSERT_TRUE(got) << i << ": " << got.error().errMsg;
    EXPECT_EQ(*got, headHash);
  }
  orvane::pollFor(reads[0]);
  EXPECT_TRUE(reads[0].cancelled());
  EXPECT_EQ(s->calls["eth_getBlockByHash"], 1);
}

// A header answered wrong, by a server beside an honest one or alone, once
// or more: each wrong answer is paid for once (but a first one that its
// server's next answer makes good, as the call step forgives it), not once
// per read that shared it; the read that asked it has the step's failure
// as it would have alone, the others are asked again the plain way; every
// read is answered with the verified head or refused, never with the lie.
TEST_F(NewHead, AWrongHeaderIsPaidOnceAndEveryReadAnsweredOrRefused) {
  struct Case {
    const char* name;
    std::function<bool(int)> lie;  // of the liar's n-th answer of the header
    bool besideHonest;
    int refused;   // reads refused, the first ones started
    int forgiven;  // wrong answers not paid for
  };
  const Case cases[] = {
      {"beside an honest server, every time", [](int) { return true; }, true, 0, 0},
      {"alone, its first answer", [](int n) { return n == 0; }, false, 0, 1},
      {"alone, its first two answers", [](int n) { return n < 2; }, false, 1, 0},
      {"alone, every time", [](int) { return true; }, false, kReads, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int liarAsked = 0;
    for (uint64_t seed = 0; seed < (c.besideHonest ? 6 : 1); ++seed) {
      SCOPED_TRACE(seed);
      penalties = 0;
      auto liar = server(c.lie);
      auto honest = server();
      auto e = c.besideHonest ? on({liar, honest}) : on({liar});
      e->rng.seed(seed);
      auto reads = readTogether(e);
      for (int i = 0; i < kReads; ++i) {
        SCOPED_TRACE(i);
        auto got = run(reads[static_cast<size_t>(i)]);
        if (i >= c.refused) {
          ASSERT_TRUE(got) << got.error().errMsg;
          EXPECT_EQ(*got, headHash);
        } else {
          ASSERT_TRUE(got.isErr());
          EXPECT_EQ(got.error().errType, EngineError::VerificationError) << got.error().errMsg;
        }
      }
      const int asked = liar->calls["eth_getBlockByHash"];
      int lies = 0;
      for (int n = 0; n < asked; ++n) lies += c.lie(n) ? 1 : 0;
      EXPECT_EQ(penalties, lies - c.forgiven);
      // Beside an honest server the lie is shared, never asked again.
      if (c.besideHonest) {
        EXPECT_LE(asked, 1);
      }
      liarAsked += asked;
    }
    EXPECT_GT(liarAsked, 0) << "no read asked the liar";
  }
}

// Twenty reads of one account at a header held: they share its proof's
// look-up. A lone server whose proofs are wrong has each of them paid for
// once, not once per read that shared it, and every read refused.
TEST_F(NewHead, AWrongProofSharedByTwentyReadsIsPaidOnce) {
  auto liar = server();
  auto e = on({liar});
  auto api = apiOn(e);
  auto header = run(getVerifiedHeader(e, web3::blockId("latest"), results::none()));
  ASSERT_TRUE(header) << header.error().errMsg;
  liar->onProof = [](ProofResponse& p) { p.balance += UInt256(1); };
  std::vector<EngineFuture<UInt256>> reads;
  for (int i = 0; i < kReads; ++i) reads.push_back(api->eth_getBalance(proof.address, web3::blockId("latest")));
  for (auto& r : reads) {
    auto got = run(r);
    ASSERT_TRUE(got.isErr());
    EXPECT_EQ(got.error().errType, EngineError::VerificationError) << got.error().errMsg;
  }
  EXPECT_EQ(penalties, liar->calls["eth_getProof"]);
}

// The recorded chain's head and finalized block with the payload fields
// the light client proved for them, as a Capella to Fulu light client
// holds them: the state reads at an anchor ask the server only for the
// state, and the anchors' headers are asked only where one is the anchor.
class HeldPayloads : public RecordedChain {
 protected:
  EngineRef withPayloads(bool held = true) {
    auto e = freshEngine();
    const Header head = convHeader(chain->block(tip));
    if (held) {
      e->headerStore->putPayload(payloadOf(head));
      e->headerStore->putPayload(payloadOf(convHeader(chain->block(tip - kFinalizedDepth))));
    }
    e->headerStore->setLatest(chain->block(tip).hash, ok(head.parentHash));
    return e;
  }
  ExecutionApiFrontendRef apiOn(const EngineRef& e) {
    auto lc = doubles::readyLightClient();
    lc->engine = e;
    return getExecutionApiFrontend(e, lc);
  }
  // The calls made since the last look, by method.
  std::map<std::string, int> asked() {
    auto out = chain->calls;
    chain->calls.clear();
    std::erase_if(out, [](const auto& c) { return c.second == 0; });
    return out;
  }
};

TEST_F(HeldPayloads, AStateReadAtAnAnchorAsksOnlyForTheState) {
  const ProofResponse proof = chain->proofs.begin()->second;
  const Address who = proof.address;
  using Asked = std::map<std::string, int>;
  struct Read {
    const char* what;
    std::function<bool(ExecutionApiFrontend&)> ask;
    Asked cold;    // with the payload fields held; warm, nothing
    Asked before;  // without them, as before they were kept
  };
  const Asked proofOnly{{"eth_getProof", 1}};
  const Asked headerThenProof{{"eth_getBlockByHash", 1}, {"eth_getProof", 1}};
  const Read reads[] = {
      {"eth_getBalance",
       [&](ExecutionApiFrontend& a) {
         auto r = run(a.eth_getBalance(who, web3::blockId("latest")));
         return r && *r == proof.balance;
       },
       proofOnly, headerThenProof},
      {"eth_getTransactionCount",
       [&](ExecutionApiFrontend& a) {
         auto r = run(a.eth_getTransactionCount(who, web3::blockId("pending")));
         return r && *r == proof.nonce;
       },
       proofOnly, headerThenProof},
      {"eth_getStorageAt",
       [&](ExecutionApiFrontend& a) {
         auto r = run(a.eth_getStorageAt(who, UInt256(0), web3::blockId("latest")));
         return r.isOk();
       },
       proofOnly, headerThenProof},
      {"eth_getCode",
       [&](ExecutionApiFrontend& a) {
         auto r = run(a.eth_getCode(who, web3::blockId("latest")));
         return r && *r == chain->code[who];
       },
       Asked{{"eth_getProof", 1}, {"eth_getCode", 1}},
       Asked{{"eth_getBlockByHash", 1}, {"eth_getProof", 1}, {"eth_getCode", 1}}},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    for (const bool held : {true, false}) {
      SCOPED_TRACE(held ? "payload held" : "payload not held");
      auto e = withPayloads(held);
      auto api = apiOn(e);
      asked();
      ASSERT_TRUE(r.ask(*api));
      EXPECT_EQ(asked(), held ? r.cold : r.before);
      ASSERT_TRUE(r.ask(*api));
      EXPECT_EQ(asked(), Asked{}) << "asked again at the same head";
      // A server answered at the head: its number needs no header.
      auto number = run(api->eth_blockNumber());
      ASSERT_TRUE(number) << number.error().errMsg;
      EXPECT_EQ(*number, tip);
      EXPECT_EQ(asked(), Asked{});
    }
  }
  // The finalized block's state, by its proved fields too: only the state
  // is asked for, by the block's number.
  auto e = withPayloads();
  chain->proofs[{who, tip - kFinalizedDepth}] = proof;
  auto api = apiOn(e);
  asked();
  auto balance = run(api->eth_getBalance(who, web3::blockId("finalized")));
  // The recorded proof is of the tip's state: refused at the finalized
  // block's state root (and asked once more of the lone server, as any
  // wrong proof), no header asked for.
  ASSERT_TRUE(balance.isErr());
  EXPECT_EQ(balance.error().errType, EngineError::VerificationError);
  auto calls = asked();
  EXPECT_GE(calls["eth_getProof"], 1);
  calls.erase("eth_getProof");
  EXPECT_EQ(calls, Asked{});
}

// The head's receipts are checked against the receipts root the light
// client proved: its block and receipts are asked together, no header
// before them, and kept for the next read.
TEST_F(HeldPayloads, TheHeadsReceiptsNeedNoHeaderFirst) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "payload held" : "payload not held");
    auto e = withPayloads(held);
    auto api = apiOn(e);
    asked();
    auto rxs = run(api->eth_getBlockReceipts(web3::blockId("latest")));
    ASSERT_TRUE(rxs && rxs->isSome()) << (rxs ? "null" : rxs.error().errMsg);
    EXPECT_EQ((*rxs)->size(), chain->receipts[tip].size());
    // Without the payload, the header is asked first (by hash), then the
    // block (by hash) beside the receipts.
    EXPECT_EQ(asked(), (std::map<std::string, int>{{"eth_getBlockByHash", held ? 1 : 2}, {"eth_getBlockReceipts", 1}}));
    auto again = run(api->eth_getBlockReceipts(web3::blockId("latest")));
    ASSERT_TRUE(again && again->isSome());
    EXPECT_EQ(asked(), (std::map<std::string, int>{}));
  }
  // Receipts that do not rebuild the proved root are refused.
  chain->onReceipts = [](std::vector<ReceiptObjectRef>& rs) {
    if (!rs.empty()) rs[0]->cumulativeGasUsed = Quantity{web3::toU64(rs[0]->cumulativeGasUsed) + 1};
  };
  auto api = apiOn(withPayloads());
  auto wrong = run(api->eth_getBlockReceipts(web3::blockId("latest")));
  ASSERT_TRUE(wrong.isErr());
  EXPECT_EQ(wrong.error().errType, EngineError::VerificationError);
}

// A wrong proof at the head is refused against the state root the light
// client proved, as against the downloaded header's, and charged to its
// server; a forged header is never asked for.
TEST_F(HeldPayloads, AProofIsCheckedAgainstTheProvedStateRoot) {
  const ProofResponse proof = chain->proofs.begin()->second;
  chain->onProof = [](ProofResponse& p) { p.balance = p.balance + UInt256(1); };
  auto e = withPayloads();
  auto api = apiOn(e);
  auto balance = run(api->eth_getBalance(proof.address, web3::blockId("latest")));
  ASSERT_TRUE(balance.isErr());
  EXPECT_EQ(balance.error().errType, EngineError::VerificationError);
  EXPECT_EQ(balance.error().backendIdx, 0);
  EXPECT_FALSE(e->accountsCache.peek(AccountsCacheKey{convHeader(chain->block(tip)).stateRoot, proof.address}));
}

// The anchors' numbers are the light client's: a block between the
// finalized block and the head is proved from the head without the
// finalized header, the finalized block itself names its hash, and a
// number above the head is not known yet, without a server asked.
TEST_F(HeldPayloads, TheAnchorsNumbersNeedNoHeader) {
  auto e = withPayloads();
  const Hash32 finalized = chain->block(tip - kFinalizedDepth).hash;
  auto between = run(getVerifiedHeader(e, web3::blockId(tip - 2), results::none()));
  ASSERT_TRUE(between) << between.error().errMsg;
  EXPECT_EQ(*headerHash(*between), chain->block(tip - 2).hash);
  EXPECT_FALSE(e->headerStore->get(finalized, HeaderTrust::None)) << "the finalized header was asked for";
  asked();
  auto above = run(findVerifiedBlock(e, web3::blockId(tip + 1), false));
  ASSERT_TRUE(above) << above.error().errMsg;
  EXPECT_EQ(*above, nullptr);
  EXPECT_EQ(asked(), (std::map<std::string, int>{}));
  auto atFinalized = run(getVerifiedHeader(e, web3::blockId(tip - kFinalizedDepth), results::none()));
  ASSERT_TRUE(atFinalized) << atFinalized.error().errMsg;
  EXPECT_EQ(*headerHash(*atFinalized), finalized);
  EXPECT_EQ(asked(), (std::map<std::string, int>{{"eth_getBlockByHash", 1}}));
}

// The head block, once fetched whole, answers the next reads of it (the
// block with or without its transactions, the fee suggestions, a
// transaction of it by hash) without a server asked.
TEST_F(HeldPayloads, AHeldHeadBlockAnswersItsReads) {
  auto e = withPayloads();
  auto api = apiOn(e);
  auto full = run(api->eth_getBlockByNumber(web3::blockId("latest"), true));
  ASSERT_TRUE(full) << full.error().errMsg;
  ASSERT_TRUE(*full);
  asked();
  auto hashes = run(api->eth_getBlockByNumber(web3::blockId("latest"), false));
  ASSERT_TRUE(hashes && *hashes) << (hashes ? "null" : hashes.error().errMsg);
  EXPECT_EQ((*hashes)->hash, (*full)->hash);
  ASSERT_EQ((*hashes)->transactions.size(), (*full)->transactions.size());
  for (size_t i = 0; i < (*hashes)->transactions.size(); ++i) {
    EXPECT_EQ((*hashes)->transactions[i].kind, web3::TxOrHashKind::tohHash);
    EXPECT_EQ((*hashes)->transactions[i].hash, (*full)->transactions[i].tx->hash);
  }
  // The hashes were answered from a copy: the kept block is whole still.
  auto again = run(api->eth_getBlockByNumber(web3::blockId("latest"), true));
  ASSERT_TRUE(again && *again);
  for (const auto& entry : (*again)->transactions) EXPECT_EQ(entry.kind, web3::TxOrHashKind::tohTx);
  EXPECT_TRUE(run(api->query<Quantity>("eth_gasPrice")));
  EXPECT_TRUE(run(api->query<Quantity>("eth_maxPriorityFeePerGas")));
  if (!(*full)->transactions.empty()) {
    const Hash32 txHash = (*full)->transactions.front().tx->hash;
    auto tx = run(api->query<TransactionObjectRef>("eth_getTransactionByHash", txHash));
    ASSERT_TRUE(tx && *tx) << (tx ? "null" : tx.error().errMsg);
    EXPECT_EQ((*tx)->hash, txHash);
  }
  EXPECT_EQ(asked(), (std::map<std::string, int>{}));
}

// Below anchors whose numbers and parent hashes the light client proved, a
// block, its receipts and a fee history ask their walk beside the blocks
// themselves: one trip, no anchor's header asked first. Each answer is the
// one proved from the anchors' headers, and the same read again at the
// same head asks nothing.
TEST_F(HeldPayloads, ReadsBelowTheAnchorsGoWithTheirWalkInOneTrip) {
  const auto com = apisChainCommon();
  using Ask = std::function<EngineResult<std::string>(const EngineRef&, ExecutionApiFrontend&)>;
  const auto encoded = [](const auto& r) -> EngineResult<std::string> {
    if (!r) return results::err(r.error());
    return ok(web3::encodeEth(*r));
  };
  struct Read {
    const char* what;
    Ask ask;
  };
  // A block without uncles (whose headers are asked once the block names
  // them), 20 or more back: below the finalized block.
  uint64_t plain = tip - 20;
  while (!file.at(plain).block.uncles.empty()) --plain;
  const Read reads[] = {
      {"a block 20 back",
       [&](const EngineRef&, ExecutionApiFrontend& a) {
         return encoded(run(a.eth_getBlockByNumber(web3::blockId(plain), false)));
       }},
      {"the head's parent",
       [&](const EngineRef&, ExecutionApiFrontend& a) {
         return encoded(run(a.eth_getBlockByNumber(web3::blockId(tip - 1), true)));
       }},
      {"the receipts of a block below the finalized one",
       [&](const EngineRef&, ExecutionApiFrontend& a) {
         return encoded(run(a.eth_getBlockReceipts(web3::blockId(1))));
       }},
      {"a fee history of 10 blocks",
       [&](const EngineRef& e, ExecutionApiFrontend&) {
         return encoded(run(verifiedFeeHistory(e, 10, web3::blockId("latest"), {})));
       }},
      {"a fee history of the head with rewards",
       [&](const EngineRef& e, ExecutionApiFrontend&) {
         return encoded(run(verifiedFeeHistory(e, 1, web3::blockId("latest"), {10, 90})));
       }},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    auto proved = withPayloads(false);
    proved->evm = std::make_shared<execution_chain::AsyncEvmObj>();
    proved->evm->com = com;
    auto want = r.ask(proved, *apiOn(proved));
    ASSERT_TRUE(want) << want.error().errMsg;
    auto e = withPayloads();
    e->evm = proved->evm;
    auto api = apiOn(e);
    chain->delayMs = 2;
    chain->trips.clear();
    chain->answeredTrip = 0;
    asked();
    auto got = r.ask(e, *api);
    chain->delayMs = 0;
    ASSERT_TRUE(got) << got.error().errMsg;
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(chain->roundTrips(), 1);
    asked();
    auto again = r.ask(e, *api);
    ASSERT_TRUE(again) << again.error().errMsg;
    EXPECT_EQ(*again, *want);
    EXPECT_EQ(asked(), (std::map<std::string, int>{})) << "asked again at the same head";
  }
}

// A head the light client names by its hash alone, as from Gloas on (no
// payload fields proved): a state read at it asks the header and the state
// together, by the block's hash, and answers as when the header is held.
TEST_F(HeldPayloads, AReadAtAHashOnlyHeadAsksItsHeaderBesideTheState) {
  const ProofResponse proof = chain->proofs.begin()->second;
  const Address who = proof.address;
  const Header head = convHeader(chain->block(tip));
  using Asked = std::map<std::string, int>;
  struct Read {
    const char* what;
    std::function<EngineResult<std::string>(ExecutionApiFrontend&)> ask;
    Asked cold;
  };
  const auto bytes = [](const auto& a) { return std::string(a.begin(), a.end()); };
  const Asked headerAndProof{{"eth_getBlockByHash", 1}, {"eth_getProof", 1}};
  const Read reads[] = {
      {"eth_getBalance",
       [&](ExecutionApiFrontend& a) -> EngineResult<std::string> {
         auto r = run(a.eth_getBalance(who, web3::blockId("latest")));
         if (!r) return results::err(r.error());
         return ok(bytes(uint256::toBytesBE(*r)));
       },
       headerAndProof},
      {"eth_getTransactionCount",
       [&](ExecutionApiFrontend& a) -> EngineResult<std::string> {
         auto r = run(a.eth_getTransactionCount(who, web3::blockId("latest")));
         if (!r) return results::err(r.error());
         return ok(std::to_string(web3::toU64(*r)));
       },
       headerAndProof},
      {"eth_getStorageAt",
       [&](ExecutionApiFrontend& a) -> EngineResult<std::string> {
         auto r = run(a.eth_getStorageAt(who, UInt256(0), web3::blockId("latest")));
         if (!r) return results::err(r.error());
         return ok(bytes(r->data));
       },
       headerAndProof},
      {"eth_getCode",
       [&](ExecutionApiFrontend& a) -> EngineResult<std::string> {
         auto r = run(a.eth_getCode(who, web3::blockId("latest")));
         if (!r) return results::err(r.error());
         return ok(bytes(*r));
       },
       Asked{{"eth_getBlockByHash", 1}, {"eth_getProof", 1}, {"eth_getCode", 1}}},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    // The answer with the head's header held, asked of the server first.
    auto slow = withPayloads(false);
    slow->headerStore->put(head, chain->block(tip).hash, HeaderTrust::Optimistic);
    auto want = r.ask(*apiOn(slow));
    ASSERT_TRUE(want) << want.error().errMsg;

    auto e = withPayloads(false);
    auto api = apiOn(e);
    chain->delayMs = 2;
    chain->trips.clear();
    chain->answeredTrip = 0;
    asked();
    auto got = r.ask(*api);
    chain->delayMs = 0;
    ASSERT_TRUE(got) << got.error().errMsg;
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(chain->roundTrips(), 1);
    EXPECT_EQ(asked(), r.cold);
    auto again = r.ask(*api);
    ASSERT_TRUE(again) << again.error().errMsg;
    EXPECT_EQ(*again, *want);
    EXPECT_EQ(asked(), Asked{}) << "asked again at the same head";
  }

  // A wrong proof beside the right header, lone or beside an honest server:
  // never answered, paid for by its server; beside an honest one the read
  // is asked again there, the header then held. A header that does not
  // hash to the head is refused before any proof is looked at.
  struct Lie {
    const char* what;
    std::function<void(FakeChain&)> alter;
    bool honestBeside;
  };
  const Lie lies[] = {
      {"a wrong balance, lone", [](FakeChain& c) { c.onProof = [](ProofResponse& p) { p.balance += UInt256(1); }; },
       false},
      {"a wrong balance, beside an honest server",
       [](FakeChain& c) { c.onProof = [](ProofResponse& p) { p.balance += UInt256(1); }; }, true},
      {"a wrong header, lone",
       [](FakeChain& c) { c.onBlock = [](web3::BlockObject& b) { b.gasUsed = Quantity{web3::toU64(b.gasUsed) + 1}; }; },
       false},
  };
  for (const Lie& l : lies) {
    SCOPED_TRACE(l.what);
    auto liar = std::make_shared<FakeChain>(*chain);
    l.alter(*liar);
    auto e = newEngine({});
    registerBackend(*e, makeBackend(liar), kAllExecutionCapabilities);
    if (l.honestBeside) registerBackend(*e, makeBackend(chain), kAllExecutionCapabilities);
    e->genesisHash = ok(chain->block(0).hash);
    e->headerStore->setLatest(chain->block(tip).hash, ok(head.parentHash));
    auto api = apiOn(e);
    asked();
    liar->calls.clear();
    auto balance = run(api->eth_getBalance(who, web3::blockId("latest")));
    // Beside an honest server the reads are spread over both: the liar pays
    // for the proof it was asked for.
    const int liarProofs = liar->calls["eth_getProof"];
    if (!l.honestBeside || liarProofs > 0) {
      EXPECT_TRUE(e->servers[0].lastFailure.has_value()) << "the liar did not pay";
    }
    if (l.honestBeside) {
      ASSERT_TRUE(balance) << balance.error().errMsg;
      EXPECT_EQ(*balance, proof.balance);
      auto honest = asked();
      EXPECT_EQ(honest["eth_getProof"], 1);
      EXPECT_EQ(honest["eth_getBlockByHash"] + liar->calls["eth_getBlockByHash"], 1) << "the header asked again";
      EXPECT_LE(liarProofs, 1);
      continue;
    }
    ASSERT_TRUE(balance.isErr()) << "answered";
    EXPECT_EQ(balance.error().errType, EngineError::VerificationError) << balance.error().errMsg;
    EXPECT_FALSE(e->accountsCache.peek(AccountsCacheKey{head.stateRoot, who}));
  }
}

// A transaction or its receipt by hash, with the anchors' fields held: the
// server's answer names the block, then the block (with its receipts), and
// the walk from the anchor above it down to the number named, go in one
// trip; no header is asked by hash first. What the server names of its
// place (the block's number and hash, the index) is its word alone: named
// wrong, the server pays, and the answer is the verified block's; a block
// hash the links do not lead to, where the chain's block of that number
// lists the transaction, is refused (a lone server is not asked again).
TEST_F(HeldPayloads, ATransactionByHashIsProvedBesideItsWalk) {
  using Answer = std::tuple<Hash32, Hash32, uint64_t, uint64_t>;  // tx, block, number, index
  struct Lie {
    const char* what;
    std::function<void(results::Opt<Hash32>&, results::Opt<Quantity>&, results::Opt<Quantity>&)> alter;
    bool refused = false;
  };
  const Lie lies[] = {
      {"as it is", {}},
      {"its block's number wrong", [](auto&, auto& number, auto&) { number = ok(Quantity{web3::toU64(*number) + 1}); }},
      {"its index wrong", [](auto&, auto&, auto& index) { index = ok(Quantity{web3::toU64(*index) + 1}); }},
      {"its block's hash wrong",
       [](auto& hash, auto&, auto&) {
         Hash32 h = *hash;
         h.data[0] ^= 1;
         hash = ok(h);
       },
       true},
  };
  for (const auto& [n, rxs] : chain->receipts) {
    ASSERT_GE(rxs.size(), 2U);
    const auto& txs = chain->block(n).transactions;
    const web3::TransactionObject& tx = *txs.front().tx;
    const Answer want{tx.hash, chain->block(n).hash, n, 0};
    for (const Lie& l : lies) {
      for (const bool receipt : {true, false}) {
        SCOPED_TRACE(::testing::Message()
                     << "block " << n << ", " << (receipt ? "receipt" : "transaction") << ", " << l.what);
        auto served = std::make_shared<FakeChain>(*chain);
        web3::ReceiptObject& rx = served->txReceipts.at(tx.hash);
        web3::TransactionObject& named = served->txs[tx.hash] = tx;
        named.blockHash = ok(rx.blockHash);
        named.blockNumber = ok(rx.blockNumber);
        named.transactionIndex = ok(rx.transactionIndex);
        if (l.alter) {
          l.alter(named.blockHash, named.blockNumber, named.transactionIndex);
          rx.blockHash = *named.blockHash;
          rx.blockNumber = *named.blockNumber;
          rx.transactionIndex = *named.transactionIndex;
        }
        auto e = newEngine({});
        registerBackend(*e, makeBackend(served), kAllExecutionCapabilities);
        e->genesisHash = ok(chain->block(0).hash);
        const Header head = convHeader(chain->block(tip));
        e->headerStore->putPayload(payloadOf(head));
        e->headerStore->putPayload(payloadOf(convHeader(chain->block(tip - kFinalizedDepth))));
        e->headerStore->setLatest(chain->block(tip).hash, ok(head.parentHash));
        e->headerStore->setFinalized(chain->block(tip - kFinalizedDepth).hash);
        auto api = apiOn(e);
        auto read = [&]() -> EngineResult<Answer> {
          if (receipt) {
            auto got = run(api->query<ReceiptObjectRef>("eth_getTransactionReceipt", tx.hash));
            if (!got) return results::err(got.error());
            if (!*got) return results::err(ErrorTuple{EngineError::InvalidDataError, "null", -1});
            return ok(Answer{(*got)->transactionHash, (*got)->blockHash, web3::toU64((*got)->blockNumber),
                             web3::toU64((*got)->transactionIndex)});
          }
          auto got = run(api->query<TransactionObjectRef>("eth_getTransactionByHash", tx.hash));
          if (!got) return results::err(got.error());
          if (!*got) return results::err(ErrorTuple{EngineError::InvalidDataError, "null", -1});
          return ok(Answer{(*got)->hash, *(*got)->blockHash, web3::toU64(*(*got)->blockNumber),
                           web3::toU64(*(*got)->transactionIndex)});
        };
        served->delayMs = 2;
        auto cold = read();
        served->delayMs = 0;
        if (l.alter) {
          EXPECT_TRUE(e->servers[0].lastFailure.has_value()) << "the server that named it wrong did not pay";
        }
        if (l.refused) {
          ASSERT_TRUE(cold.isErr()) << "answered";
          EXPECT_EQ(cold.error().errType, EngineError::VerificationError) << cold.error().errMsg;
          continue;
        }
        ASSERT_TRUE(cold) << cold.error().errMsg;
        EXPECT_EQ(*cold, want);
        if (!l.alter) {
          EXPECT_EQ(served->roundTrips(), 2);
          EXPECT_EQ(served->calls["eth_getBlockByHash"], 0);
          EXPECT_FALSE(e->servers[0].lastFailure.has_value()) << e->servers[0].lastFailure->errMsg;
        }
        served->calls.clear();
        auto warm = read();
        ASSERT_TRUE(warm) << warm.error().errMsg;
        EXPECT_EQ(*warm, want);
        std::erase_if(served->calls, [](const auto& c) { return c.second == 0; });
        EXPECT_EQ(served->calls, (std::map<std::string, int>{})) << "asked again at the same head";
      }
    }
  }
}

// ---- mainnet block 21925176 ------------------------------------------------------------

class MainnetBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    chain = std::make_shared<FakeChain>();
    block = fromFile<BlockObjectRef>("block.json");
    chain->addBlock(*block);
    number = web3::toU64(block->number);
    for (auto& rx : fromFile<std::vector<ReceiptObjectRef>>("receipts.json")) chain->receipts[number].push_back(*rx);
    proof = fromFile<ProofResponse>("proof.json");
    chain->proofs[{proof.address, number}] = proof;
    chain->code[proof.address] = web3::decodeEth<Bytes>(nlohmannCode(readFile(testdata(kMainnet + "account.json"))));
    chain->logs = fromFile<std::vector<LogObject>>("logs.json");
    engine = freshEngine();
  }
  static std::string nlohmannCode(const std::string& accountJson);

  EngineRef freshEngine(int backends = 1) {
    RpcVerificationEngineConf conf;
    conf.chainId = UInt256(1);
    auto e = newEngine(conf);
    for (int i = 0; i < backends; ++i) registerBackend(*e, makeBackend(chain), kAllExecutionCapabilities);
    e->headerStore->latestHash = ok(block->hash);
    return e;
  }
  Header header() const { return convHeader(*block); }
  FilterOptions blockFilter() const {
    FilterOptions f;
    f.fromBlock = ok(web3::blockId(number));
    f.toBlock = ok(web3::blockId(number));
    return f;
  }

  FakeChainRef chain;
  BlockObjectRef block;
  uint64_t number = 0;
  ProofResponse proof;
  EngineRef engine;
};

}  // namespace
}  // namespace engine_test

#include <nlohmann/json.hpp>

namespace engine_test {
namespace {

std::string MainnetBlock::nlohmannCode(const std::string& accountJson) {
  return nlohmann::json::parse(accountJson).at("code").dump();
}

TEST_F(MainnetBlock, HeaderReceiptsAndProofVerify) {
  EXPECT_EQ(block->transactions.size(), 202u);
  EXPECT_EQ(*headerHash(header()), block->hash);
  auto blk = run(getVerifiedBlock(engine, web3::blockId("latest"), false));
  ASSERT_TRUE(blk) << blk.error().errMsg;
  auto rxs = run(getReceipts(engine, web3::blockId("latest")));
  ASSERT_TRUE(rxs) << rxs.error().errMsg;
  EXPECT_EQ(rxs->size(), 202u);

  const Hash32 root = header().stateRoot;
  auto account = run(getAccount(engine, proof.address, number, root));
  ASSERT_TRUE(account) << account.error().errMsg;
  EXPECT_EQ(account->storageRoot, proof.storageHash);
  auto slot = run(getStorageAt(engine, proof.address, {proof.storageProof[0].key}, number, root));
  ASSERT_TRUE(slot) << slot.error().errMsg;
  EXPECT_EQ(slot->at(0), proof.storageProof[0].value);
  auto code = run(getCode(engine, proof.address, number, root));
  ASSERT_TRUE(code) << code.error().errMsg;
  EXPECT_FALSE(code->empty());

  // Logs are answered with their transactions' hashes, which only the
  // block's full transactions prove: this recording has none.
  auto logs = run(getLogs(engine, blockFilter()));
  ASSERT_TRUE(logs.isErr());
  EXPECT_EQ(logs.error().errMsg, "cannot construct a transaction trie using only txhashes");
}

// What a receipt says of its transaction's outcome is what its receipts
// root covers: a status is answered as exactly 0x0 or 0x1, the way the
// receipt is rebuilt for the root, and a receipt with a status has no state
// root. A server's "0x2" on a reverted transaction would read as success
// to a wallet that only refuses 0.
TEST_F(MainnetBlock, AReceiptsOutcomeIsTheOneItsRootCovers) {
  chain->onReceipts = [](std::vector<ReceiptObjectRef>& l) {
    l[90]->status = ok(Quantity{2});
    l[131]->status = ok(Quantity{0x100});
    l[0]->root = ok(Hash32{{0x0e}});
    l[91]->root = ok(Hash32{{0x0f}});
  };
  auto rxs = run(getReceipts(engine, web3::blockId("latest")));
  ASSERT_TRUE(rxs) << rxs.error().errMsg;
  ASSERT_EQ(rxs->size(), 202u);
  size_t failed = 0;
  for (size_t i = 0; i < rxs->size(); ++i) {
    const web3::ReceiptObject& rx = *(*rxs)[i];
    const bool reverted = i == 90 || i == 91 || i == 131;
    ASSERT_TRUE(rx.status) << i;
    EXPECT_EQ(web3::encodeEth(*rx.status), reverted ? "\"0x0\"" : "\"0x1\"") << i;
    EXPECT_FALSE(rx.root) << i;
    failed += reverted;
  }
  EXPECT_EQ(failed, 3u);
}

// A storage root of the server's own, with the storage proof of a
// one-entry trie under it: each requested slot (the same slot, as the
// table asks one) holding 7.
void ownStorageRoot(ProofResponse& p) {
  const UInt256 slot = p.storageProof.at(0).key;
  const std::array<uint8_t, 32> key = uint256::toBytesBE(slot);
  const Hash32 path = eth::keccak256(std::span<const uint8_t>(key));
  // [compact path (0x20: a leaf of even length), RLP(7)]
  Bytes leaf = {0xe3, 0xa1, 0x20};
  leaf.insert(leaf.end(), path.data.begin(), path.data.end());
  leaf.push_back(0x07);
  p.storageHash = eth::keccak256(std::span<const uint8_t>(leaf));
  for (auto& sp : p.storageProof) {
    sp.value = UInt256(7);
    sp.proof = {leaf};
  }
}

// One answer altered in one way: refused with the message, charged to the
// backend, nothing cached.
struct Tamper {
  const char* name;
  std::function<void(FakeChain&)> alter;
  enum Op { Account, Slot, Code, BlockLatest, Receipts } op;
  const char* message;  // empty: any verification error
};

TEST_F(MainnetBlock, AlteredAnswersAreRefused) {
  using Op = Tamper::Op;
  {
    // The server's own storage root holds its proof: only the account
    // proof can refuse it.
    ProofResponse own = proof;
    ownStorageRoot(own);
    const std::array<uint8_t, 32> key = uint256::toBytesBE(own.storageProof[0].key);
    const Hash32 path = eth::keccak256(std::span<const uint8_t>(key));
    const uint8_t seven[] = {0x07};
    EXPECT_EQ(eth::verifyMptProof(own.storageProof[0].proof, own.storageHash, path.span(), seven).kind,
              eth::MptProofVerificationKind::ValidProof);
  }
  const Tamper cases[] = {
      {"flipped account proof byte",
       [](FakeChain& c) { c.onProof = [](ProofResponse& p) { p.accountProof[1][40] ^= 1; }; }, Op::Account, ""},
      {"claimed balance changed",
       [](FakeChain& c) { c.onProof = [](ProofResponse& p) { p.balance = p.balance + UInt256(1); }; }, Op::Account,
       "proof does not contain expected value"},
      {"flipped storage proof byte",
       [](FakeChain& c) { c.onProof = [](ProofResponse& p) { p.storageProof[0].proof.back()[5] ^= 1; }; }, Op::Slot,
       ""},
      {"storage entry for another slot",
       [](FakeChain& c) { c.onProof = [](ProofResponse& p) { p.storageProof[0].key = UInt256(2); }; }, Op::Slot,
       "received proof for invalid slot"},
      {"storage entry missing", [](FakeChain& c) { c.onProof = [](ProofResponse& p) { p.storageProof.clear(); }; },
       Op::Slot, "no storage proof for requested slot"},
      {"storage value changed",
       [](FakeChain& c) { c.onProof = [](ProofResponse& p) { p.storageProof[0].value = UInt256(7); }; }, Op::Slot,
       "proof does not contain expected value"},
      {"altered code", [](FakeChain& c) { c.onCode = [](Bytes& b) { b.back() ^= 1; }; }, Op::Code,
       "received code doesn't match the account code hash"},
      {"claimed nonce changed",
       [](FakeChain& c) { c.onProof = [](ProofResponse& p) { p.nonce = Quantity{web3::toU64(p.nonce) + 1}; }; },
       Op::Account, "proof does not contain expected value"},
      {"code hash and code of the server's own",
       [](FakeChain& c) {
         const Bytes own = {0x60, 0x01};
         c.onProof = [own](ProofResponse& p) { p.codeHash = eth::keccak256(std::span<const uint8_t>(own)); };
         c.onCode = [own](Bytes& b) { b = own; };
       },
       Op::Code, "proof does not contain expected value"},
      {"storage root and proof of the server's own", [](FakeChain& c) { c.onProof = ownStorageRoot; }, Op::Slot,
       "proof does not contain expected value"},
      {"block hash field wrong", [](FakeChain& c) { c.onBlock = [](web3::BlockObject& b) { b.hash.data[0] ^= 1; }; },
       Op::BlockLatest, "the downloaded block hash doesn't match with the requested hash"},
      {"header field changed", [](FakeChain& c) { c.onBlock = [](web3::BlockObject& b) { b.gasUsed = Quantity{1}; }; },
       Op::BlockLatest, "the downloaded anchor block doesn't match the anchor hash"},
      {"receipts swapped",
       [](FakeChain& c) { c.onReceipts = [](std::vector<ReceiptObjectRef>& l) { std::swap(l[0], l[1]); }; },
       Op::Receipts, "downloaded receipts do not evaluate to the receipts root of the block"},
      {"receipt status changed",
       [](FakeChain& c) { c.onReceipts = [](std::vector<ReceiptObjectRef>& l) { l[3]->status = ok(Quantity{0}); }; },
       Op::Receipts, "downloaded receipts do not evaluate to the receipts root of the block"},
      {"receipt list with an extra entry",
       [](FakeChain& c) { c.onReceipts = [](std::vector<ReceiptObjectRef>& l) { l.push_back(l.back()); }; },
       Op::Receipts, "downloaded receipts do not evaluate to the receipts root of the block"},
      {"receipt list missing an entry",
       [](FakeChain& c) { c.onReceipts = [](std::vector<ReceiptObjectRef>& l) { l.pop_back(); }; }, Op::Receipts,
       "downloaded receipts do not evaluate to the receipts root of the block"},
      {"null receipt entry",
       [](FakeChain& c) { c.onReceipts = [](std::vector<ReceiptObjectRef>& l) { l[0].reset(); }; }, Op::Receipts, ""},
      {"unknown receipt type",
       [](FakeChain& c) { c.onReceipts = [](std::vector<ReceiptObjectRef>& l) { l[0]->type = ok(Quantity{9}); }; },
       Op::Receipts, ""},
  };
  for (const Tamper& t : cases) {
    SCOPED_TRACE(t.name);
    chain->onProof = nullptr;
    chain->onCode = nullptr;
    chain->onBlock = nullptr;
    chain->onReceipts = nullptr;
    t.alter(*chain);
    auto e = freshEngine();
    const Hash32 root = header().stateRoot;
    ErrorTuple error;
    switch (t.op) {
      case Op::Account: error = run(getAccount(e, proof.address, number, root)).error(); break;
      case Op::Slot:
        error = run(getStorageAt(e, proof.address, {proof.storageProof[0].key}, number, root)).error();
        break;
      case Op::Code: error = run(getCode(e, proof.address, number, root)).error(); break;
      case Op::BlockLatest: error = run(getVerifiedBlock(e, web3::blockId("latest"), false)).error(); break;
      case Op::Receipts: error = run(getReceipts(e, web3::blockId("latest"))).error(); break;
    }
    EXPECT_EQ(error.errType, EngineError::VerificationError) << error.errMsg;
    if (*t.message) {
      EXPECT_EQ(error.errMsg, t.message);
    }
    EXPECT_EQ(error.backendIdx, 0);
    applyPenalty(*e, error);
    EXPECT_EQ(e->servers[0].score.quality, -10);
    EXPECT_EQ(e->storageCache.len(), 0);
    EXPECT_EQ(e->codeCache.len(), 0);
    if (t.op == Op::Slot || t.op == Op::Code) continue;  // the account itself was proved
    EXPECT_EQ(e->accountsCache.len(), 0);
    if (t.op == Op::BlockLatest) {
      EXPECT_EQ(e->headerStore->size(), 0);
    }
  }
}

TEST_F(MainnetBlock, SelectionDemotesALiarAndServesFromTheHonest) {
  RpcVerificationEngineConf conf;
  conf.accountCacheLen = 0;
  auto e = newEngine(conf);
  e->now = [] { return std::chrono::steady_clock::time_point{}; };  // only selections heal here
  auto liar = std::make_shared<FakeChain>(*chain);
  liar->onProof = [](ProofResponse& p) { p.balance = p.balance + UInt256(1); };
  registerBackend(*e, makeBackend(chain), kAllExecutionCapabilities);
  registerBackend(*e, makeBackend(liar), kAllExecutionCapabilities);
  // A lie is asked again of the honest server, which answers the read; the
  // liar pays for it.
  for (int i = 0; i < 60; ++i) {
    auto r = run(getAccount(e, proof.address, number, header().stateRoot));
    ASSERT_TRUE(r) << r.error().errMsg;
    EXPECT_EQ(r->balance, proof.balance);
  }
  const int lies = liar->calls["eth_getProof"];
  EXPECT_GE(lies, 1);
  EXPECT_LE(lies, 60 / 10 + 1);  // each lie sidelines the liar for ten selections
}

TEST_F(MainnetBlock, AccessListPrefetchIsBounded) {
  AccessListResult al;
  al.accessList.push_back(eth::AccessPair{
      proof.address,
      {proof.storageProof[0].key == UInt256(1) ? toStorageKeys(std::vector<UInt256>{UInt256(1)})[0] : Bytes32{}}});
  chain->accessLists = {al};
  auto ok1 = run(populateCachesUsingAccessList(engine, number, header().stateRoot, TransactionArgs{}));
  ASSERT_TRUE(ok1) << ok1.error().errMsg;
  EXPECT_EQ(engine->accountsCache.len(), 1);
  EXPECT_EQ(engine->storageCache.len(), 1);

  AccessListResult big;
  big.accessList.assign(4097, eth::AccessPair{proof.address, {}});
  chain->accessLists = {big};
  const int before = chain->calls["eth_getProof"];
  auto refused = run(populateCachesUsingAccessList(engine, number, header().stateRoot, TransactionArgs{}));
  ASSERT_TRUE(refused.isErr());
  // The server that sent it is named, so that it pays for it.
  EXPECT_EQ(refused.error().errType, EngineError::BackendFetchError);
  EXPECT_EQ(refused.error().backendIdx, 0);
  EXPECT_EQ(chain->calls["eth_getProof"], before);
  const BackendScore was = engine->servers[0].score;
  applyPenalty(*engine, refused.error());
  EXPECT_LT(engine->servers[0].score.availability, was.availability);
  EXPECT_LT(engine->servers[0].score.quality, was.quality);
}

// ---- the execution-apis exchanges, asked as a client asks them ----------------------------

using json = nlohmann::json;

// The request line and the answer line of an exchange file.
std::pair<std::string, json> exchangeOf(const std::string& rel) {
  std::istringstream lines(readFile(testdata(kApis + rel)));
  std::pair<std::string, json> out;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(">> ", 0) == 0) out.first = line.substr(3);
    if (line.rfind("<< ", 0) == 0) out.second = json::parse(line.substr(3));
  }
  return out;
}

// What a client reads of an answer: its result, or its error's code and
// message (the proxy's own detail is in `data`).
json asRead(const json& answer) {
  if (answer.contains("error")) return {{"code", answer["error"]["code"]}, {"message", answer["error"]["message"]}};
  return {{"result", answer["result"]}};
}

// The recorded chain behind the verified API's method rows, as the
// JSON-RPC frontend serves them: the light client follows the chain's head.
class RecordedChainServed : public RecordedChain {
 protected:
  void SetUp() override {
    RecordedChain::SetUp();
    // A block without transactions has an empty receipt list.
    for (const auto& [n, hash] : chain->byNumber)
      if (chain->blocks.at(hash).transactions.empty()) chain->receipts.emplace(n, std::vector<web3::ReceiptObject>{});
    serve();
  }

  // A fresh proxy over the chain.
  void serve() {
    lc = serveChain(chain, tip, kFinalizedDepth, router);
    served = lc->engine;
    served->genesisHash = ok(chain->block(0).hash);
  }

  json ask(const std::string& method, const json& params) {
    const json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    return json::parse(run(json_rpc::route(router, request.dump())));
  }
  json ask(const std::string& request) { return json::parse(run(json_rpc::route(router, request))); }
  static std::string hex(uint64_t n) {
    std::ostringstream out;
    out << "0x" << std::hex << n;
    return out.str();
  }
  // The server's calls for receipts and logs so far.
  int downloads() { return chain->calls["eth_getBlockReceipts"] + chain->calls["eth_getLogs"]; }

  LightClientEngineRef lc;
  EngineRef served;
  json_rpc::RpcRouter router;
};

// Every exchange of the receipts and of the log ranges that this chain's
// recorded data can answer: the answer the recording node gave, as a client
// reads it.
TEST_F(RecordedChainServed, ReceiptsAndLogRangesAnswerAsTheRecordingNode) {
  const char* files[] = {
      "eth_getBlockReceipts/get-block-receipts-0.io",
      "eth_getBlockReceipts/get-block-receipts-by-hash.io",
      "eth_getBlockReceipts/get-block-receipts-earliest.io",
      "eth_getBlockReceipts/get-block-receipts-empty.io",
      "eth_getBlockReceipts/get-block-receipts-future.io",
      "eth_getBlockReceipts/get-block-receipts-latest.io",
      "eth_getBlockReceipts/get-block-receipts-n.io",
      "eth_getBlockReceipts/get-block-receipts-not-found.io",
      "eth_getLogs/filter-error-reversed-block-range.io",
      "eth_getLogs/filter-error-future-block-range.io",
      "eth_getLogs/filter-error-invalid-blockHash-and-range.io",
  };
  ASSERT_EQ(tip, 0x36u);  // the recording node's head
  for (const char* f : files) {
    SCOPED_TRACE(f);
    const auto [request, answer] = exchangeOf(f);
    ASSERT_FALSE(request.empty());
    EXPECT_EQ(asRead(ask(request)), asRead(answer));
  }
}

// eth_getBlockReceipts of a hash: null when no server has the block (as the
// client's miss, no score moves), the verified receipts when one has it,
// and an error when the block or its receipts the server answers do not
// verify, or it has the block but not the receipts.
TEST_F(RecordedChainServed, ReceiptsByHashAreNullOnlyWhereNoServerHasTheBlock) {
  const json one = asRead(exchangeOf("eth_getBlockReceipts/get-block-receipts-n.io").second);
  const std::string known = eth::toString(chain->block(1).hash), unknown = "0x" + std::string(56, '0') + "deadbeef";
  const json null = {{"result", nullptr}};
  struct Case {
    const char* name;
    json param;
    json read;
  };
  const Case cases[] = {
      {"a hash no server has", unknown, null},
      {"as a block object", {{"blockHash", unknown}}, null},
      {"as a block object that requires the canonical block",
       {{"blockHash", unknown}, {"requireCanonical", true}},
       null},
      {"a number above the verified head", hex(tip + 1), null},
      {"a known hash", known, one},
      {"a known hash as a canonical block object", {{"blockHash", known}, {"requireCanonical", true}}, one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BackendScore before = served->servers[0].score;
    EXPECT_EQ(asRead(ask("eth_getBlockReceipts", json::array({c.param}))), c.read);
    EXPECT_GE(served->servers[0].score.quality, before.quality);
    EXPECT_GE(served->servers[0].score.availability, before.availability);
  }

  // The server has the block, and lies about it or lacks its receipts.
  auto refused = [](const char* message) { return json{{"code", -32000}, {"message", message}}; };
  struct Lie {
    const char* name;
    std::function<void(FakeChain&)> alter;
    json read;
  };
  const Lie lies[] = {
      {"a header field changed",
       [](FakeChain& c) { c.onBlock = [](web3::BlockObject& b) { b.gasUsed = Quantity{web3::toU64(b.gasUsed) + 1}; }; },
       refused("verification failed: the downloaded anchor header doesn't match the anchor hash")},
      {"the block's hash label another's",
       [](FakeChain& c) { c.onBlock = [](web3::BlockObject& b) { b.hash.data[0] ^= 1; }; },
       refused("verification failed: the downloaded block hash doesn't match with the requested hash")},
      {"a receipt's status changed",
       [](FakeChain& c) { c.onReceipts = [](std::vector<ReceiptObjectRef>& l) { l[0]->status = ok(Quantity{0}); }; },
       refused("verification failed: downloaded receipts do not evaluate to the receipts root of the block")},
      {"no receipts of the block", [](FakeChain& c) { c.receipts.erase(1); },
       refused("error downloading the receipts")},
  };
  const FakeChain honest = *chain;
  for (const Lie& l : lies) {
    SCOPED_TRACE(l.name);
    *chain = honest;
    l.alter(*chain);
    serve();
    EXPECT_EQ(asRead(ask("eth_getBlockReceipts", json::array({known}))), l.read);
  }
}

// eth_getLogs ranges refused as execution servers refuse them (-32602), in
// the order they check them: a block hash together with a range, a range
// of numbers that ends before it starts (even past the head), a number past
// the head, a range that ends before it starts once its tags are resolved.
// The server is asked nothing.
TEST_F(RecordedChainServed, LogRangesAreRefusedAsNodesRefuseThem) {
  const std::string hash = eth::toString(chain->block(4).hash);
  const json reversed = {{"code", -32602}, {"message", "invalid block range params"}};
  const json pastHead = {{"code", -32602}, {"message", "block range extends beyond current head block"}};
  const json both = {
      {"code", -32602},
      {"message", "invalid argument 0: cannot specify both BlockHash and FromBlock/ToBlock, choose one or the other"}};
  struct Case {
    json filter;
    json read;
    const char* data;  // the error's data, when one is checked
  };
  const Case cases[] = {
      {{{"fromBlock", "0x32"}, {"toBlock", "0x2f"}},
       reversed,
       "FrontendError -> the range starts at block 50, after its last block 47"},
      {{{"fromBlock", "0x40"}, {"toBlock", "0x38"}}, reversed, nullptr},
      {{{"fromBlock", "0x32"}, {"toBlock", "0x38"}},
       pastHead,
       "UnavailableDataError -> toBlock 56 is newer than the latest verified block, 54"},
      {{{"fromBlock", "0x40"}, {"toBlock", "latest"}},
       pastHead,
       "UnavailableDataError -> fromBlock 64 is newer than the latest verified block, 54"},
      {{{"fromBlock", "0x37"}}, pastHead, nullptr},
      {{{"fromBlock", "latest"}, {"toBlock", "0x2"}},
       reversed,
       "FrontendError -> the range starts at block 54, after its last block 2"},
      {{{"fromBlock", hex(tip - kFinalizedDepth + 1)}, {"toBlock", "finalized"}}, reversed, nullptr},
      {{{"blockHash", hash}, {"fromBlock", "0x3"}, {"toBlock", "0x4"}}, both, nullptr},
      {{{"blockHash", hash}, {"toBlock", "0x40"}}, both, nullptr},
  };
  const int before = downloads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    const json answer = ask("eth_getLogs", json::array({c.filter}));
    EXPECT_EQ(asRead(answer), c.read);
    if (c.data) {
      EXPECT_EQ(answer["error"]["data"], c.data);
    }
  }
  EXPECT_EQ(downloads(), before);
}

// An installed filter may wait for blocks past the head: eth_newFilter
// takes it, eth_getFilterLogs answers its logs so far and
// eth_getFilterChanges those of each new block. One that can never hold a
// block is refused when it is installed.
TEST_F(RecordedChainServed, FiltersPastTheHeadWaitForTheirBlocks) {
  // The logs of the contract the tip block creates (no other block's bloom
  // holds its address), as the recording node gave them.
  const json latest = exchangeOf("eth_getBlockReceipts/get-block-receipts-latest.io").second["result"];
  json logs = json::array();
  for (const auto& rx : latest)
    for (const auto& lg : rx["logs"])
      if (logs.empty() || lg["address"] == logs[0]["address"]) logs.push_back(lg);
  ASSERT_FALSE(logs.empty());
  const json address = logs[0]["address"];
  chain->logs = web3::decodeEth<std::vector<LogObject>>(logs.dump());
  auto install = [&](json filter) {
    filter["address"] = address;
    return ask("eth_newFilter", json::array({filter}));
  };
  const json none = json::array();
  // The first poll answers the blocks after the head at install, from the
  // filter's first block when that is a number.
  struct Case {
    json filter;
    json filterLogs, firstPoll;
  };
  const Case cases[] = {
      {{{"fromBlock", hex(tip - 3)}, {"toBlock", hex(tip + 10)}}, logs, logs},
      {{{"toBlock", hex(tip + 10)}}, logs, none},
      {{{"fromBlock", hex(tip + 1)}, {"toBlock", hex(tip + 10)}}, none, none},
      {{{"fromBlock", hex(tip + 1)}}, none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    const json id = install(c.filter)["result"];
    ASSERT_TRUE(id.is_string());
    const json params = json::array({id});
    EXPECT_EQ(asRead(ask("eth_getFilterLogs", params)), json({{"result", c.filterLogs}}));
    EXPECT_EQ(asRead(ask("eth_getFilterChanges", params)), json({{"result", c.firstPoll}}));
    EXPECT_EQ(asRead(ask("eth_getFilterChanges", params)), json({{"result", none}}));
  }
  // One whose blocks are all ahead answers once the head reaches them.
  served->headerStore->latestHash = ok(chain->block(tip - 2).hash);
  const json ahead = json::array({install({{"fromBlock", hex(tip - 1)}, {"toBlock", hex(tip + 10)}})["result"]});
  EXPECT_EQ(asRead(ask("eth_getFilterLogs", ahead)), json({{"result", none}}));
  EXPECT_EQ(asRead(ask("eth_getFilterChanges", ahead)), json({{"result", none}}));
  served->headerStore->latestHash = ok(chain->block(tip).hash);
  EXPECT_EQ(asRead(ask("eth_getFilterLogs", ahead)), json({{"result", logs}}));
  EXPECT_EQ(asRead(ask("eth_getFilterChanges", ahead)), json({{"result", logs}}));

  const std::pair<json, std::string> refused[] = {
      {{{"fromBlock", "0x32"}, {"toBlock", "0x2f"}}, "invalid block range params"},
      {{{"blockHash", eth::toString(chain->block(4).hash)}, {"fromBlock", "0x3"}},
       "invalid argument 0: cannot specify both BlockHash and FromBlock/ToBlock, choose one or the other"},
  };
  for (const auto& [filter, message] : refused) {
    SCOPED_TRACE(filter.dump());
    EXPECT_EQ(asRead(install(filter)), json({{"code", -32602}, {"message", message}}));
  }
}

}  // namespace
}  // namespace engine_test
