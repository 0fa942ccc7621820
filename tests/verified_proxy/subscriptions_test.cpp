// Subscriptions and block filters over the recorded execution-apis chain:
// what a client is told as the light client's head moves, compared with the
// chain's own recorded answers; a branch change takes back the logs of the
// blocks that left it; a forged header or receipt is never announced; a
// session's subscriptions and filters end with it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

#include "engine_fixture.hpp"
#include "json_rpc/router.hpp"
#include "orvane/timer.hpp"
#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/frontend/subscriptions.hpp"
#include "web3/conversions.hpp"

namespace engine_test {
namespace {

using json = nlohmann::json;

const std::string kApis = "execution-apis/tests/";

json ioAnswer(const std::string& rel) { return json::parse(ioResult(testdata(kApis + rel))); }

// A client of the hub: a WebSocket session that keeps what it is sent, or
// an HTTP one that cannot be sent anything.
struct Client {
  json_rpc::RpcCallerRef caller = std::make_shared<json_rpc::RpcCaller>();
  json_rpc::RpcRouter router;
  std::vector<json> got;

  Client(const SubscriptionHubRef& hub, std::string key, bool session) {
    caller->key = std::move(key);
    if (session)
      caller->notify = [this](std::string text) {
        got.push_back(json::parse(text));
        return true;
      };
    injectSubscriptions(router, hub);
    router.caller = caller;
  }
  json call(const std::string& method, const std::string& params) {
    const std::string req = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
    return json::parse(run(json_rpc::route(router, req)));
  }
  // The results sent for subscription `id`, taken out of `got`.
  std::vector<json> take(const json& id) {
    std::vector<json> out;
    std::erase_if(got, [&](const json& n) {
      if (n["params"]["subscription"] != id) return false;
      out.push_back(n["params"]["result"]);
      return true;
    });
    return out;
  }
};

class Subscriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    chain = std::make_shared<FakeChain>();
    for (auto& b : loadChainRlp(testdata(kApis + "chain.rlp"))) chain->addBlock(std::move(b));
    tip = chain->tip();
    auto rxs = web3::decodeEth<std::vector<ReceiptObjectRef>>(
        ioResult(testdata(kApis + "eth_getBlockReceipts/get-block-receipts-latest.io")));
    ASSERT_FALSE(rxs.empty());
    ASSERT_EQ(web3::toU64(rxs[0]->blockNumber), tip);
    for (auto& rx : rxs) chain->receipts[tip].push_back(*rx);
    fresh();
  }
  // A new engine and hub over the chain, the backend's score untouched.
  void fresh() {
    engine = newEngine({});
    registerBackend(*engine, makeBackend(chain), kAllExecutionCapabilities);
    engine->headerStore->setFinalized(chain->block(tip - 10).hash);
    hub = newSubscriptionHub(engine, nullptr);
  }

  // Moves the head and lets the hub announce it.
  void head(const Hash32& hash) {
    engine->headerStore->setLatest(hash);
    for (int i = 0; i < 2000 && !hub->idle(); ++i) run(orvane::sleepAsync(orvane::milliseconds(1)));
    ASSERT_TRUE(hub->idle());
  }
  // A block beside block `n`: same parent, other contents, no transactions.
  Hash32 sibling(uint64_t n, uint8_t mark) {
    eth::Header h = convHeader(chain->block(n));
    h.extraData = Bytes{mark};
    h.gasUsed = 0;
    h.logsBloom = {};
    const auto emptyTrie =
        web3::decodeEth<Hash32>("\"0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421\"");
    h.transactionsRoot = emptyTrie;
    h.receiptsRoot = emptyTrie;
    web3::BlockObject b = toBlockObject(h);
    const Hash32 recorded = chain->byNumber.at(n);
    chain->addBlock(b);
    chain->byNumber[n] = recorded;  // the server's number index stays on the recorded chain
    return b.hash;
  }

  FakeChainRef chain;
  EngineRef engine;
  SubscriptionHubRef hub;
  uint64_t tip = 0;
};

TEST_F(Subscriptions, NewHeadsAnnounceEachVerifiedHeaderOnceInOrder) {
  Client ws(hub, "ws#1", true);
  const json id = ws.call("eth_subscribe", R"(["newHeads"])")["result"];
  ASSERT_TRUE(id.is_string());
  EXPECT_TRUE(id.get<std::string>().starts_with("0x"));
  head(chain->block(tip - 3).hash);
  // Two blocks at once: the one between is reached by its parent hash.
  head(chain->block(tip - 1).hash);
  head(chain->block(tip).hash);
  head(chain->block(tip).hash);  // no move: nothing new
  auto heads = ws.take(id);
  ASSERT_EQ(heads.size(), 4u);
  for (size_t i = 0; i < heads.size(); ++i)
    EXPECT_EQ(heads[i]["hash"], web3::encodeEth(chain->block(tip - 3 + i).hash).substr(1, 66)) << i;
  // The header of the newest block field by field as the chain's own
  // recorded answer gives it, without the body's lists and the size.
  json recorded = ioAnswer("eth_getBlockByNumber/get-latest.io");
  for (const char* body : {"transactions", "uncles", "withdrawals", "size"}) recorded.erase(body);
  EXPECT_EQ(heads.back(), recorded);
}

TEST_F(Subscriptions, LogsOfNewBlocksAndTheirRemovalOnABranchChange) {
  Client ws(hub, "ws#1", true);
  const json logs =
      ws.call("eth_subscribe", R"(["logs",{"address":"0xb1917d669e2a9307d342d04ab74e68ea94c4d11c"}])")["result"];
  const json all = ws.call("eth_subscribe", R"(["logs",{}])")["result"];
  const json none = ws.call("eth_subscribe",
                            R"(["logs",{"topics":[")" + std::string("0x") + std::string(64, 'e') + R"("]}])")["result"];
  const json heads = ws.call("eth_subscribe", R"(["newHeads"])")["result"];
  head(chain->block(tip - 1).hash);
  head(chain->block(tip).hash);
  json expected = json::array();
  for (const auto& rx : ioAnswer("eth_getBlockReceipts/get-block-receipts-latest.io"))
    for (const auto& log : rx["logs"]) expected.push_back(log);
  ASSERT_EQ(expected.size(), 11u);
  auto comparable = [](std::vector<json> v) { return json(v); };
  const json got = comparable(ws.take(logs));
  ASSERT_EQ(got.size(), 10u);
  for (const auto& l : got) EXPECT_EQ(l["address"], "0xb1917d669e2a9307d342d04ab74e68ea94c4d11c");
  EXPECT_EQ(comparable(ws.take(all)), expected);
  EXPECT_TRUE(ws.take(none).empty());
  EXPECT_EQ(ws.take(heads).size(), 2u);

  // The head moves to a sibling of the newest block: its logs are taken
  // back, newest first, then the new branch's block is announced.
  const Hash32 other = sibling(tip, 1);
  head(other);
  const json removed = comparable(ws.take(all));
  ASSERT_EQ(removed.size(), 11u);
  for (size_t i = 0; i < removed.size(); ++i) {
    json e = expected[i];
    e["removed"] = true;
    EXPECT_EQ(removed[i], e) << i;
  }
  EXPECT_EQ(ws.take(logs).size(), 10u);
  auto newHead = ws.take(heads);
  ASSERT_EQ(newHead.size(), 1u);
  EXPECT_EQ(newHead[0]["hash"], web3::encodeEth(other).substr(1, 66));
  // And back: the sibling had no logs; the recorded block's come again.
  head(chain->block(tip).hash);
  EXPECT_EQ(comparable(ws.take(all)), expected);
  EXPECT_EQ(ws.take(logs).size(), 10u);
  EXPECT_EQ(ws.take(heads).size(), 1u);
  EXPECT_TRUE(ws.got.empty());
}

// A fan-out to many sessions hands the loop back between its slices (here
// after every session): other work runs in the middle of it, and still
// every subscription is told each head once, in order, and every matching
// log, one block's logs shared by all of them. A session whose queue takes
// no more (it is closing) is passed over for the rest of that fan-out,
// and the sessions after it are told as ever.
TEST_F(Subscriptions, AFanOutYieldsToTheLoopAndStillTellsEveryone) {
  hub->fanOutSlice = orvane::ZeroDuration;
  constexpr size_t kSessions = 40;
  struct Sink {
    json_rpc::RpcCallerRef caller = std::make_shared<json_rpc::RpcCaller>();
    json_rpc::RpcRouter router;
    std::vector<std::string> texts;
  };
  std::vector<std::unique_ptr<Sink>> sinks;
  size_t told = 0;
  size_t refused = 0;
  // The session that takes nothing.
  auto closing = std::make_unique<Sink>();
  closing->caller->key = "ws#closing";
  closing->caller->notify = [&refused](std::string) {
    ++refused;
    return false;
  };
  injectSubscriptions(closing->router, hub);
  closing->router.caller = closing->caller;
  for (const char* params : {R"(["newHeads"])", R"(["logs",{}])", R"(["newHeads"])", R"(["logs",{}])"}) {
    const std::string req = R"({"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":)" + std::string(params) + "}";
    ASSERT_TRUE(json::parse(run(json_rpc::route(closing->router, req)))["result"].is_string());
  }
  for (size_t i = 0; i < kSessions; ++i) {
    auto sink = std::make_unique<Sink>();
    sink->caller->key = "ws#" + std::to_string(i);
    sink->caller->notify = [&told, raw = sink.get()](std::string text) {
      raw->texts.push_back(std::move(text));
      ++told;
      return true;
    };
    injectSubscriptions(sink->router, hub);
    sink->router.caller = sink->caller;
    for (const char* params : {R"(["newHeads"])", R"(["logs",{}])"}) {
      const std::string req =
          R"({"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":)" + std::string(params) + "}";
      ASSERT_TRUE(json::parse(run(json_rpc::route(sink->router, req)))["result"].is_string());
    }
    sinks.push_back(std::move(sink));
  }
  // Another client's work: what it saw of the fan-out at each turn.
  bool ticking = true;
  std::vector<size_t> seen;
  auto ticker = [](bool* on, std::vector<size_t>* out, size_t* count) -> orvane::Future<void> {
    while (*on) {
      out->push_back(*count);
      co_await orvane::sleepAsync(orvane::ZeroDuration);
    }
  }(&ticking, &seen, &told);
  head(chain->block(tip - 1).hash);
  head(chain->block(tip).hash);
  ticking = false;
  run(ticker);
  // One head and eleven logs of the newest block, on top of the head before.
  const size_t perSession = 2 + 11;
  ASSERT_EQ(told, kSessions * perSession);
  // Asked once in each of the three fan-outs (two heads, one block's logs).
  EXPECT_EQ(refused, 3u);
  // A turn between the first head's sessions.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](size_t n) { return n > 0 && n < kSessions; }))
      << "no turn of the loop came in the middle of a fan-out";
  const std::vector<std::string>& first = sinks[0]->texts;
  for (const auto& sink : sinks) {
    ASSERT_EQ(sink->texts.size(), perSession);
    std::vector<json> results;
    for (const auto& t : sink->texts) results.push_back(json::parse(t)["params"]["result"]);
    EXPECT_EQ(results[0]["hash"], web3::encodeEth(chain->block(tip - 1).hash).substr(1, 66));
    EXPECT_EQ(results[1]["hash"], web3::encodeEth(chain->block(tip).hash).substr(1, 66));
    // The same logs as the first session was told, in the same order.
    for (size_t i = 2; i < perSession; ++i)
      EXPECT_EQ(results[i], json::parse(first[i])["params"]["result"]) << sink->caller->key << " " << i;
  }
}

// Whatever the server alters, what is announced is the honest block's:
// a header or logs that cannot be verified are left out.
TEST_F(Subscriptions, ForgedAnswersAreNeverAnnounced) {
  // The honest announcements of the newest block.
  auto announce = [&](std::vector<json>& heads, std::vector<json>& logs) {
    fresh();
    Client ws(hub, "ws#1", true);
    const json h = ws.call("eth_subscribe", R"(["newHeads"])")["result"];
    const json l = ws.call("eth_subscribe", R"(["logs",{}])")["result"];
    chain->onBlock = nullptr;  // the blocks before it are honest
    auto onReceipts = std::exchange(chain->onReceipts, nullptr);
    head(chain->block(tip - 1).hash);
    ws.got.clear();
    chain->onReceipts = onReceipts;
    head(chain->block(tip).hash);
    heads = ws.take(h);
    logs = ws.take(l);
  };
  std::vector<json> honestHead, honestLogs;
  announce(honestHead, honestLogs);
  ASSERT_EQ(honestHead.size(), 1u);
  ASSERT_EQ(honestLogs.size(), 11u);
  // Fields the header commits to, the hash field no root covers; receipt
  // fields the receipts root covers, and log positions and hashes the
  // engine sets from the verified block.
  using BlockLie = std::function<void(web3::BlockObject&)>;
  using ReceiptLie = std::function<void(std::vector<ReceiptObjectRef>&)>;
  struct Lie {
    const char* what;
    BlockLie block;
    ReceiptLie receipts;
  };
  const Lie lies[] = {
      {"gas used", [](auto& b) { b.gasUsed = web3::Quantity(web3::toU64(b.gasUsed) + 1); }, {}},
      {"state root", [](auto& b) { b.stateRoot.data[0] ^= 1; }, {}},
      {"parent hash", [](auto& b) { b.parentHash.data[0] ^= 1; }, {}},
      {"hash", [](auto& b) { b.hash.data[0] ^= 1; }, {}},
      {"log data", {}, [](auto& rxs) { rxs[1]->logs[0].data.push_back(1); }},
      {"log address", {}, [](auto& rxs) { rxs[1]->logs[0].address.data[0] ^= 1; }},
      {"a log left out", {}, [](auto& rxs) { rxs[3]->logs.clear(); }},
      {"log index", {}, [](auto& rxs) { rxs[1]->logs[0].logIndex = results::some(web3::Quantity(7)); }},
      {"block hash", {}, [](auto& rxs) { rxs[1]->logs[0].blockHash = results::some(Hash32{}); }},
      {"transaction hash", {}, [](auto& rxs) { rxs[1]->logs[0].transactionHash = results::some(Hash32{}); }},
  };
  size_t refused = 0;
  for (const auto& lie : lies) {
    chain->onReceipts = lie.receipts;
    std::vector<json> heads, logs;
    if (lie.block) {
      fresh();
      Client ws(hub, "ws#1", true);
      const json h = ws.call("eth_subscribe", R"(["newHeads"])")["result"];
      head(chain->block(tip - 1).hash);
      ws.got.clear();
      chain->onBlock = lie.block;
      head(chain->block(tip).hash);
      heads = ws.take(h);
      chain->onBlock = nullptr;
    } else {
      announce(heads, logs);
      EXPECT_EQ(heads, honestHead) << lie.what;
    }
    EXPECT_TRUE(heads.empty() || heads == honestHead) << lie.what << ": " << json(heads).dump();
    EXPECT_TRUE(logs.empty() || logs == honestLogs) << lie.what << ": " << json(logs).dump();
    refused += lie.block ? heads.empty() : logs.empty();
  }
  chain->onReceipts = nullptr;
  EXPECT_GE(refused, 6u);
}

TEST_F(Subscriptions, RefusalsLimitsAndTheEndOfASession) {
  Client ws(hub, "ws#1", true);
  Client http(hub, "http#1", false);
  struct Case {
    Client* client;
    const char* method;
    const char* params;
    int64_t code;
  };
  const Case cases[] = {
      {&http, "eth_subscribe", R"(["newHeads"])", -32601},
      {&ws, "eth_subscribe", R"(["newPendingTransactions"])", -32602},
      {&ws, "eth_subscribe", R"(["syncing"])", -32602},
      {&ws, "eth_subscribe", R"([])", -32602},
      {&ws, "eth_subscribe", R"([7])", -32602},
      {&ws, "eth_subscribe", R"(["logs",{"address":"0x12"}])", -32602},
      {&ws, "eth_subscribe", R"(["logs",{"fromBlock":"0x1"}])", -32602},
      {&ws, "eth_subscribe", R"(["newHeads",{}])", -32602},
      {&ws, "eth_newPendingTransactionFilter", R"([])", -32601},
      {&ws, "eth_newBlockFilter", R"([1])", -32602},
      {&ws, "eth_unsubscribe", R"([])", -32602},
  };
  for (const auto& c : cases) {
    const json answer = c.client->call(c.method, c.params);
    EXPECT_EQ(answer["error"]["code"], c.code) << c.method << " " << c.params << ": " << answer.dump();
  }
  std::vector<json> ids;
  for (size_t i = 0; i < kMaxSubscriptionsPerConnection; ++i)
    ids.push_back(ws.call("eth_subscribe", R"(["newHeads"])")["result"]);
  const json over = ws.call("eth_subscribe", R"(["newHeads"])");
  EXPECT_EQ(over["error"]["code"], -32005) << over.dump();
  // Another session's subscription is not this one's to end.
  Client other(hub, "ws#2", true);
  EXPECT_EQ(other.call("eth_unsubscribe", "[" + ids[0].dump() + "]")["result"], false);
  EXPECT_EQ(ws.call("eth_unsubscribe", "[" + ids[0].dump() + "]")["result"], true);
  EXPECT_EQ(ws.call("eth_unsubscribe", "[" + ids[0].dump() + "]")["result"], false);
  EXPECT_TRUE(ws.call("eth_subscribe", R"(["newHeads"])")["result"].is_string());
  EXPECT_TRUE(ws.call("eth_newBlockFilter", "[]")["result"].is_string());
  EXPECT_EQ(hub->sessions(), 1u);
  EXPECT_EQ(hub->blockFilters(), 1u);
  ws.caller->end();
  EXPECT_EQ(hub->sessions(), 0u);
  EXPECT_EQ(hub->blockFilters(), 0u);
  head(chain->block(tip).hash);
  EXPECT_TRUE(ws.got.empty());
}

TEST_F(Subscriptions, BlockFiltersAnswerTheHashesSinceTheLastPoll) {
  Client a(hub, "http#a", false);
  Client b(hub, "http#b", false);
  const json fa = a.call("eth_newBlockFilter", "[]")["result"];
  head(chain->block(tip - 2).hash);
  const json fb = b.call("eth_newBlockFilter", "[]")["result"];
  head(chain->block(tip).hash);
  const auto hashes = [&](uint64_t from, uint64_t to) {
    json out = json::array();
    for (uint64_t n = from; n <= to; ++n) out.push_back(web3::encodeEth(chain->block(n).hash).substr(1, 66));
    return out;
  };
  EXPECT_EQ(a.call("eth_getFilterChanges", "[" + fa.dump() + "]")["result"], hashes(tip - 2, tip));
  EXPECT_EQ(b.call("eth_getFilterChanges", "[" + fb.dump() + "]")["result"], hashes(tip - 1, tip));
  EXPECT_EQ(a.call("eth_getFilterChanges", "[" + fa.dump() + "]")["result"], json::array());
  EXPECT_EQ(a.call("eth_uninstallFilter", "[" + fa.dump() + "]")["result"], true);
  // One client's share is its own.
  for (size_t i = 1; i < kMaxBlockFiltersPerClient; ++i)
    ASSERT_TRUE(b.call("eth_newBlockFilter", "[]")["result"].is_string());
  EXPECT_EQ(b.call("eth_newBlockFilter", "[]")["error"]["code"], -32005);
  EXPECT_TRUE(a.call("eth_newBlockFilter", "[]")["result"].is_string());
}

// A block filter polled after more new blocks than are kept is told how
// many it missed, and goes on from the newest; one within the backlog gets
// every hash. Here the head moves round siblings of the tip, more of them
// than are remembered as announced, so each move is a new block.
TEST_F(Subscriptions, ABlockFilterFallenTooFarBehindIsToldSo) {
  Client c(hub, "http#c", false);
  const json behind = c.call("eth_newBlockFilter", "[]")["result"];
  std::vector<Hash32> sides;
  for (size_t i = 0; i <= kAnnouncedDepth; ++i) sides.push_back(sibling(tip, static_cast<uint8_t>(i + 1)));
  const size_t moves = kBlockFilterBacklog + 6;
  json within;
  for (size_t i = 0; i < moves; ++i) {
    if (i == 6) within = c.call("eth_newBlockFilter", "[]")["result"];
    head(sides[i % sides.size()]);
  }
  const json all = c.call("eth_getFilterChanges", "[" + within.dump() + "]");
  ASSERT_EQ(all["result"].size(), kBlockFilterBacklog) << all.dump().substr(0, 300);
  EXPECT_EQ(all["result"].back(), web3::encodeEth(sides[(moves - 1) % sides.size()]).substr(1, 66));
  const json missed = c.call("eth_getFilterChanges", "[" + behind.dump() + "]");
  EXPECT_EQ(missed["error"]["code"], -32005) << missed.dump();
  EXPECT_EQ(missed["error"]["message"],
            "the block filter missed 6 new blocks: more than the 1024 kept between polls came since the last one; it "
            "goes on from the newest block");
  EXPECT_EQ(c.call("eth_getFilterChanges", "[" + behind.dump() + "]")["result"], json::array());
  head(chain->block(tip).hash);
  EXPECT_EQ(c.call("eth_getFilterChanges", "[" + behind.dump() + "]")["result"],
            json::array({web3::encodeEth(chain->block(tip).hash).substr(1, 66)}));
}

// Block filters under a crowd: a quiet party polling 8 of them every
// second keeps them all while 5,000 parties that never poll ask for one
// each, and a new party still gets one. Ids are hex quantities, and a block
// filter not polled for five minutes is gone, a session's as well.
TEST_F(Subscriptions, BlockFiltersUnderACrowdAndTheIdleRule) {
  std::chrono::steady_clock::time_point t{};
  hub->now = [&] { return t; };
  const auto poll = [](Client& c, const json& id) { return c.call("eth_getFilterChanges", "[" + id.dump() + "]"); };
  Client quiet(hub, "http#quiet", false);
  std::vector<json> kept;
  for (int i = 0; i < 8; ++i) kept.push_back(quiet.call("eth_newBlockFilter", "[]")["result"]);
  for (const json& id : kept) ASSERT_TRUE(std::regex_match(id.get<std::string>(), std::regex("0x[1-9a-f][0-9a-f]*")));
  Client crowd(hub, "http#c", false);
  for (size_t p = 0; p < 5000; ++p) {
    if (p % 100 == 0) {
      t += std::chrono::seconds(1);
      for (const json& id : kept) ASSERT_EQ(poll(quiet, id)["result"], json::array()) << p;
    }
    crowd.caller->key = "http#c" + std::to_string(p);
    ASSERT_TRUE(crowd.call("eth_newBlockFilter", "[]")["result"].is_string()) << p;
  }
  EXPECT_EQ(hub->blockFilters(), kMaxFilters);
  for (const json& id : kept) EXPECT_EQ(poll(quiet, id)["result"], json::array());
  Client fresh(hub, "http#new", false);
  EXPECT_TRUE(fresh.call("eth_newBlockFilter", "[]")["result"].is_string());
  EXPECT_EQ(hub->blockFilters(), kMaxFilters);

  Client ws(hub, "ws#1", true);
  const json session = ws.call("eth_newBlockFilter", "[]")["result"];
  // The quiet party's last poll and the session's filter were at `t`.
  const auto last = t;
  const auto justUnder = kFilterIdleLimit - std::chrono::seconds(1);
  t = last + justUnder;
  EXPECT_EQ(poll(ws, session)["result"], json::array());
  t = last + kFilterIdleLimit;
  const json gone = json::parse(R"({"code":-32000,"message":"Filter doesn't exist"})");
  EXPECT_EQ(poll(quiet, kept[0])["error"], gone);
  t = last + justUnder + justUnder;
  EXPECT_EQ(poll(ws, session)["result"], json::array());
  t += kFilterIdleLimit;
  EXPECT_EQ(poll(ws, session)["error"], gone);
  EXPECT_EQ(hub->blockFilters(), 0u);
}

}  // namespace
}  // namespace engine_test
