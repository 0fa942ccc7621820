// Verification cost beside the hashing it cannot avoid: a mainnet account
// proof with ten storage slots against Keccak over the same nodes; a
// 500-receipt root rebuilt from JSON-RPC receipts against the bare ordered
// trie root; a 1000-block parent walk against a backend answering after
// 1 ms, ten downloads at a time (ideal: 100 round trips); the headers of a
// 600-block log range, over the same backend; the call step's own cost
// per read, with hedging on and off; the requests reads make in normal
// running, with the hedge after a server's own usual time and without.

#include <algorithm>
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "engine_fixture.hpp"
#include "eth/keccak/keccak.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "strelko/level_filter.hpp"
#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/engine/receipts.hpp"
#include "web3/conversions.hpp"

using namespace engine_test;

namespace {

const std::string kMainnet = "lightclient-mainnet-capella/rpc-samples/rpc/";
constexpr int kSlots = 10;

struct MainnetData {
  BlockObjectRef block;
  ProofResponse proof;
  std::vector<ReceiptObjectRef> receipts;
  MainnetData() {
    block = web3::decodeEth<BlockObjectRef>(readFile(testdata(kMainnet + "block.json")));
    proof = web3::decodeEth<ProofResponse>(readFile(testdata(kMainnet + "proof.json")));
    receipts = web3::decodeEth<std::vector<ReceiptObjectRef>>(readFile(testdata(kMainnet + "receipts.json")));
    // Ten slot proofs, as an answer for ten slots carries them.
    const auto one = proof.storageProof[0];
    proof.storageProof.assign(kSlots, one);
  }
};
const MainnetData& data() {
  static const MainnetData d;
  return d;
}

void BM_VerifyAccountProof(benchmark::State& state) {
  const auto& d = data();
  const Hash32 root = convHeader(*d.block).stateRoot;
  for (auto _ : state) {
    auto account = getAccountFromProof(root, d.proof.address, d.proof.balance, d.proof.nonce, d.proof.codeHash,
                                       d.proof.storageHash, d.proof.accountProof);
    for (size_t j = 0; j < kSlots; ++j) {
      auto v = getStorageFromProof(*account, d.proof.storageProof[j].key, d.proof, j);
      benchmark::DoNotOptimize(v);
    }
  }
}
BENCHMARK(BM_VerifyAccountProof);

void BM_KeccakOnly(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    for (const auto& n : d.proof.accountProof) benchmark::DoNotOptimize(eth::keccak256(n));
    for (const auto& sp : d.proof.storageProof)
      for (const auto& n : sp.proof) benchmark::DoNotOptimize(eth::keccak256(n));
  }
}
BENCHMARK(BM_KeccakOnly);

std::vector<ReceiptObjectRef> receiptsOf(size_t n) {
  const auto& d = data();
  std::vector<ReceiptObjectRef> out;
  for (size_t i = 0; i < n; ++i) out.push_back(d.receipts[i % d.receipts.size()]);
  return out;
}

void BM_VerifyBlockReceipts(benchmark::State& state) {
  const auto list = receiptsOf(static_cast<size_t>(state.range(0)));
  const Hash32 expected =
      eth::orderedTrieRoot(std::span<const eth::Receipt>(*toReceipts(list, Deposits::Refused))).value();
  for (auto _ : state) {
    auto receipts = toReceipts(list, Deposits::Refused);
    auto root = eth::orderedTrieRoot(std::span<const eth::Receipt>(*receipts));
    if (!root || *root != expected) state.SkipWithError("root differs");
  }
}
BENCHMARK(BM_VerifyBlockReceipts)->Arg(500);

void BM_OrderedTrieRoot(benchmark::State& state) {
  const auto receipts = *toReceipts(receiptsOf(static_cast<size_t>(state.range(0))), Deposits::Refused);
  for (auto _ : state) benchmark::DoNotOptimize(eth::orderedTrieRoot(std::span<const eth::Receipt>(receipts)));
}
BENCHMARK(BM_OrderedTrieRoot)->Arg(500);

// Blocks 0 to `top` linked by their parent hashes, served after 1 ms each.
FakeChainRef linkedChain(uint64_t top) {
  auto chain = std::make_shared<FakeChain>();
  Hash32 parent;
  for (uint64_t i = 0; i <= top; ++i) {
    eth::Header h;
    h.number = i;
    h.parentHash = parent;
    chain->addBlock(toBlockObject(h));
    parent = chain->block(i).hash;
  }
  chain->delayMs = 1;
  return chain;
}

void BM_WalkBlocks(benchmark::State& state) {
  const uint64_t distance = static_cast<uint64_t>(state.range(0));
  auto chain = linkedChain(distance + 1);
  const uint64_t tip = chain->tip();
  for (auto _ : state) {
    RpcVerificationEngineConf conf;
    conf.parallelBlockDownloads = 10;
    conf.headerStoreLen = 2048;
    auto engine = newEngine(conf);
    registerBackend(*engine, makeBackend(chain), kAllExecutionCapabilities);
    auto walked = run(walkBlocks(engine, tip, tip - distance, chain->block(tip - 1).hash, HeaderTrust::None));
    if (!walked || *walked != chain->block(tip - distance).hash) state.SkipWithError("walk failed");
  }
  state.counters["ideal_ms"] = static_cast<double>((distance - 1 + 9) / 10);
}
BENCHMARK(BM_WalkBlocks)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The headers of an eth_getLogs range longer than the default header store
// (256): the range below the latest block, whose header is stored, is
// walked ten downloads at a time, each header once (ideal: the round trips
// of the walk alone); no block's bloom admits the filter.
void BM_LogRangeHeaders(benchmark::State& state) {
  const uint64_t blocks = static_cast<uint64_t>(state.range(0));
  auto chain = linkedChain(blocks + 10);
  const uint64_t tip = chain->tip();
  FilterOptions range;
  range.fromBlock = results::ok(web3::blockId(tip - blocks + 1));
  range.toBlock = results::ok(web3::blockId(tip));
  range.address.kind = web3::SingleOrListKind::slkSingle;
  range.address.single = Address{{0x42}};
  for (auto _ : state) {
    state.PauseTiming();
    RpcVerificationEngineConf conf;
    conf.parallelBlockDownloads = 10;
    auto engine = newEngine(conf);
    registerBackend(*engine, makeBackend(chain), kAllExecutionCapabilities);
    engine->headerStore->latestHash = results::ok(chain->block(tip).hash);
    if (!run(getVerifiedHeader(engine, web3::blockId("latest"), results::none()))) state.SkipWithError("no head");
    chain->calls.clear();
    state.ResumeTiming();
    auto logs = run(verifyLogs(engine, range, {}));
    if (!logs) state.SkipWithError("range failed");
  }
  state.counters["byHash"] = chain->calls["eth_getBlockByHash"];
  state.counters["byNumber"] = chain->calls["eth_getBlockByNumber"];
  state.counters["ideal_ms"] = static_cast<double>((blocks - 1 + 9) / 10);
}
BENCHMARK(BM_LogRangeHeaders)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();

// One log against a filter of 1000 addresses and an OR-list of 1000 topics:
// the lists sorted once per query against the plain scan of every entry
// (arg 1: the scan), for a log that matches neither list's first entry.
void BM_MatchLongLists(benchmark::State& state) {
  auto word = [](uint32_t i) {
    Bytes32 b;
    for (size_t k = 0; k < 4; ++k) b.data[k] = static_cast<uint8_t>(i >> (8 * k));
    return b;
  };
  web3::AddressOrList addresses;
  addresses.kind = web3::SingleOrListKind::slkList;
  web3::TopicOrList topics;
  topics.kind = web3::SingleOrListKind::slkList;
  for (uint32_t i = 0; i < 1000; ++i) {
    Address a;
    std::copy_n(word(i * 7).data.begin(), a.data.size(), a.data.begin());
    addresses.list.push_back(a);
    topics.list.push_back(word(i * 7));
  }
  const std::vector<web3::TopicOrList> filter{topics};
  const eth::Log log{addresses.list[999], {topics.list[998]}, {}};
  const LogMatcher matcher(addresses, filter);
  auto scan = [](const auto& list, const auto& v) { return std::find(list.begin(), list.end(), v) != list.end(); };
  const bool plain = state.range(0) == 1;
  for (auto _ : state) {
    bool hit = plain ? scan(addresses.list, log.address) && scan(topics.list, log.topics[0]) : matcher.matches(log);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_MatchLongLists)->Arg(0)->Arg(1);

// The call step's own cost per read of a server answering at once: one
// server, which has nobody to be asked beside it, and two as fast as each
// other, where the read that explores one (one in 16) is timed for a second
// request that never comes due; hedging on (the default) and off. The
// counter is the server requests a read made.
void BM_CallStep(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  auto chain = std::make_shared<FakeChain>();
  auto engine = newEngine({});
  for (int i = 0; i < servers; ++i) registerBackend(*engine, makeBackend(chain), kAllExecutionCapabilities);
  if (state.range(1) == 0) engine->hedgeFactor = 0.0;
  auto asked = std::make_shared<int64_t>(0);
  const auto chainId = [asked](ExecutionApiBackend& b) {
    ++*asked;
    return b.eth_chainId();
  };
  for (auto _ : state) {
    auto r = run(callBackend(engine, BackendCapability::ChainId, chainId));
    if (!r) {
      state.SkipWithError("the read failed");
      break;
    }
  }
  state.counters["requests_per_read"] =
      static_cast<double>(*asked) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_CallStep)->ArgsProduct({{1, 2}, {1, 0}})->ArgNames({"servers", "hedging"});

// A server whose answer times are drawn from a log-normal distribution, as
// providers' are: a median and a spread (sigma of the logarithm, in
// hundredths), from a seeded generator of its own so that both runs of a
// comparison see the same times.
// Its eth_getLogs, a heavy read, answers in `logsMedianMs` at the median.
struct JitteryServer : ChainBackend {
  JitteryServer(double medianMs, double sigma, uint64_t seed, std::shared_ptr<int64_t> asked, double logsMedianMs = 0)
      : ChainBackend(std::make_shared<FakeChain>()),
        medianMs(medianMs),
        logsMedianMs(logsMedianMs),
        sigma(sigma),
        rng(seed),
        asked(std::move(asked)) {}
  double medianMs, logsMedianMs, sigma;
  std::mt19937_64 rng;
  std::shared_ptr<int64_t> asked;
  int64_t drawUs(double median) {
    ++*asked;
    return static_cast<int64_t>(median * std::exp(sigma * std::normal_distribution<double>(0, 1)(rng)) * 1000);
  }
  EngineFuture<UInt256> eth_chainId() override {
    return [](int64_t us) -> EngineFuture<UInt256> {
      co_await orvane::sleepAsync(orvane::microseconds(us));
      co_return results::ok(UInt256(1));
    }(drawUs(medianMs));
  }
  EngineFuture<std::vector<LogObject>> eth_getLogs(FilterOptions) override {
    return [](int64_t us) -> EngineFuture<std::vector<LogObject>> {
      co_await orvane::sleepAsync(orvane::microseconds(us));
      co_return results::ok(std::vector<LogObject>{});
    }(drawUs(logsMedianMs));
  }
};

// Normal running: reads one after another over two servers answering in
// 25 ms and 40 ms at the median, their times spread by `sigma` (0.5: the
// slowest one in a hundred answers in about three times the median; 0.67:
// one in twenty does, as providers' answer times spread), with the hedge
// after three times a server's own usual time (1) and without it (0, the
// rule before: only a server slower than the fastest is hedged). With
// `mixed` (1), two equal servers answer light reads in 20 ms and
// eth_getLogs, one read in five, in 400 ms, as a wallet's mix of a few
// heavy reads among light ones: a stall is judged against a server's time
// for the same kind of call. The counters are the server requests a read
// made and the reads hedged; the ratio of the two runs' requests is what
// the own-time hedge adds.
void BM_HedgedReads(benchmark::State& state) {
  const double sigma = static_cast<double>(state.range(0)) / 100.0;
  const bool mixed = state.range(2) == 1;
  auto engine = newEngine({});
  auto asked = std::make_shared<int64_t>(0);
  if (mixed) {
    registerBackend(*engine, std::make_shared<JitteryServer>(20, sigma, 11, asked, 400), kAllExecutionCapabilities);
    registerBackend(*engine, std::make_shared<JitteryServer>(20, sigma, 12, asked, 400), kAllExecutionCapabilities);
  } else {
    registerBackend(*engine, std::make_shared<JitteryServer>(25, sigma, 11, asked), kAllExecutionCapabilities);
    registerBackend(*engine, std::make_shared<JitteryServer>(40, sigma, 12, asked), kAllExecutionCapabilities);
  }
  engine->rng.seed(5);
  engine->hedgeOnOwnTime = state.range(1) == 1;
  engine->callDeadline = std::chrono::seconds(10);
  const auto chainId = [](ExecutionApiBackend& b) { return b.eth_chainId(); };
  const auto logs = [](ExecutionApiBackend& b) { return b.eth_getLogs(FilterOptions{}); };
  int64_t count = 0;
  const auto oneRead = [&]() {
    const bool heavy = mixed && ++count % 5 == 0;
    return heavy ? run(callBackend(engine, BackendCapability::GetLogs, logs)).isOk()
                 : run(callBackend(engine, BackendCapability::ChainId, chainId)).isOk();
  };
  // Both servers timed first, as they are after a few reads.
  for (int i = 0; i < 20; ++i) (void)oneRead();
  run(orvane::sleepAsync(orvane::milliseconds(500)));
  *asked = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    if (!oneRead()) {
      state.SkipWithError("the read failed");
      break;
    }
    ++reads;
  }
  // The calls left running end before they are counted.
  run(orvane::sleepAsync(orvane::milliseconds(mixed ? 2000 : 500)));
  state.counters["requests_per_read"] = static_cast<double>(*asked) / static_cast<double>(std::max<int64_t>(reads, 1));
  state.counters["hedged_pct"] =
      100.0 * static_cast<double>(*asked - reads) / static_cast<double>(std::max<int64_t>(reads, 1));
}
BENCHMARK(BM_HedgedReads)
    ->ArgsProduct({{50, 67}, {0, 1}, {0}})
    ->Args({67, 0, 1})
    ->Args({67, 1, 1})
    ->ArgNames({"sigma_pct", "own_time", "mixed"})
    ->Iterations(400)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The proxy's default level: the engine's trace and debug lines are filtered out.
  strelko::updateLogLevel("INFO");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
