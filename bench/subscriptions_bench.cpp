// What one subscription notification costs the hub, per subscriber: a head
// announced to sessions of 64 `newHeads` subscriptions each, and a block's
// eleven logs (then their removal) to sessions of 64 match-all `logs`
// subscriptions, over the recorded execution-apis chain. Each session's
// sink keeps the texts as the WebSocket server's queue does. The figure
// is the time per notification handed to a session (counter
// "ns_per_note"), fan-out slices and their turns of the loop included.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "json_rpc/router.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/frontend/subscriptions.hpp"
#include "web3/conversions.hpp"

using namespace engine_test;

namespace {

const std::string kApis = "execution-apis/tests/";

struct Sink {
  json_rpc::RpcCallerRef caller = std::make_shared<json_rpc::RpcCaller>();
  json_rpc::RpcRouter router;
  std::deque<std::string> texts;
};

struct Rig {
  FakeChainRef chain = std::make_shared<FakeChain>();
  EngineRef engine;
  SubscriptionHubRef hub;
  std::vector<std::unique_ptr<Sink>> sinks;
  size_t told = 0;
  uint64_t tip = 0;

  Rig() {
    for (auto& b : loadChainRlp(testdata(kApis + "chain.rlp"))) chain->addBlock(std::move(b));
    tip = chain->tip();
    auto rxs = web3::decodeEth<std::vector<ReceiptObjectRef>>(
        ioResult(testdata(kApis + "eth_getBlockReceipts/get-block-receipts-latest.io")));
    for (auto& rx : rxs) chain->receipts[tip].push_back(*rx);
    engine = newEngine({});
    registerBackend(*engine, makeBackend(chain), kAllExecutionCapabilities);
    engine->headerStore->setFinalized(chain->block(tip - 10).hash);
    hub = newSubscriptionHub(engine, nullptr);
  }
  void subscribe(size_t sessions, const std::string& params) {
    for (size_t i = 0; i < sessions; ++i) {
      auto sink = std::make_unique<Sink>();
      sink->caller->key = "ws#" + std::to_string(i);
      sink->caller->notify = [this, raw = sink.get()](std::string text) {
        raw->texts.push_back(std::move(text));
        ++told;
        return true;
      };
      injectSubscriptions(sink->router, hub);
      sink->router.caller = sink->caller;
      const std::string req = R"({"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":)" + params + "}";
      for (size_t k = 0; k < kMaxSubscriptionsPerConnection; ++k) run(json_rpc::route(sink->router, req));
      sinks.push_back(std::move(sink));
    }
  }
  void head(const Hash32& hash) {
    engine->headerStore->setLatest(hash);
    while (!hub->idle()) orvane::poll();
    // The writers take the texts away.
    for (auto& s : sinks) s->texts.clear();
  }
  // A block beside block `n` without transactions.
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
    chain->byNumber[n] = recorded;
    return b.hash;
  }
};

void report(benchmark::State& state, const Rig& rig, size_t toldBefore) {
  const double notes = static_cast<double>(rig.told - toldBefore);
  state.counters["notes_per_iter"] = notes / static_cast<double>(state.iterations());
  state.counters["ns_per_note"] = benchmark::Counter(notes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Heads alternate between two siblings of the newest block: each
// iteration announces one head to every subscription.
void BM_NewHeadsFanOut(benchmark::State& state) {
  Rig rig;
  rig.subscribe(static_cast<size_t>(state.range(0)), R"(["newHeads"])");
  const Hash32 a = rig.sibling(rig.tip, 1), b = rig.sibling(rig.tip, 2);
  rig.head(rig.chain->block(rig.tip - 1).hash);
  bool flip = false;
  const size_t before = rig.told;
  for (auto _ : state) rig.head((flip = !flip) ? a : b);
  report(state, rig, before);
}
BENCHMARK(BM_NewHeadsFanOut)->Arg(10)->Arg(100)->Arg(900)->Unit(benchmark::kMillisecond)->UseRealTime();

// The newest block (11 logs) and a sibling without logs, in turn: its logs
// are announced, then announced again as removed.
void BM_LogsFanOut(benchmark::State& state) {
  Rig rig;
  rig.subscribe(static_cast<size_t>(state.range(0)), R"(["logs",{}])");
  const Hash32 other = rig.sibling(rig.tip, 1);
  rig.head(rig.chain->block(rig.tip - 1).hash);
  bool flip = false;
  const size_t before = rig.told;
  for (auto _ : state) rig.head((flip = !flip) ? rig.chain->block(rig.tip).hash : other);
  report(state, rig, before);
}
BENCHMARK(BM_LogsFanOut)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
