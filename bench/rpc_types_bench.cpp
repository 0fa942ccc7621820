// EthJson record codecs on mainnet-sized data: a block with 200 full
// transactions read from JSON (target: at least 200 MB/s of JSON), and 500
// receipts written to JSON.

#include <benchmark/benchmark.h>

#include <random>

#include "rpc_block_fixture.hpp"
#include "web3/conversions.hpp"

namespace {

using namespace web3;
using namespace benchfix;

// Times the two directions of the typed JSON codec: decodeEth turns text into a BlockObjectRef,
// and encodeEth turns a vector of receipts into text. Both inputs are built before the timed
// loops, the receipts by makeReceipts, whose fixed seed repeats the same values on every run. Both
// benchmarks report their rate in bytes of JSON, along with the size of one document.
std::vector<ReceiptObjectRef> makeReceipts() {
  std::mt19937_64 rng(2);
  std::vector<ReceiptObjectRef> out;
  for (uint64_t i = 0; i < 500; ++i) {
    auto r = std::make_shared<ReceiptObject>();
    r->transactionHash = randomFixed<32>(rng);
    r->transactionIndex = Quantity{i};
    r->blockHash = randomFixed<32>(rng);
    r->blockNumber = Quantity{21000000};
    r->from = randomFixed<20>(rng);
    r->to = results::ok(randomFixed<20>(rng));
    r->cumulativeGasUsed = Quantity{i * 50000};
    r->effectiveGasPrice = randomU256(rng, 1);
    r->gasUsed = Quantity{50000};
    r->logsBloom = randomFixed<256>(rng);
    r->type = results::ok(Quantity{2});
    r->status = results::ok(Quantity{1});
    // Receipt i gets i % 4 logs, so the 500 receipts hold 125 * (0 + 1 + 2 + 3) = 750 logs and a
    // quarter of them have none.
    for (uint64_t k = 0; k < i % 4; ++k) {
      LogObject l;
      l.logIndex = results::ok(Quantity{k});
      l.transactionIndex = results::ok(Quantity{i});
      l.transactionHash = results::ok(r->transactionHash);
      l.blockHash = results::ok(r->blockHash);
      l.blockNumber = results::ok(Quantity{21000000});
      l.address = randomFixed<20>(rng);
      l.data.resize(64);
      for (int t = 0; t < 3; ++t) l.topics.push_back(randomFixed<32>(rng));
      r->logs.push_back(l);
    }
    out.push_back(r);
  }
  return out;
}

void BM_DecodeBlockFull(benchmark::State& state) {
  const std::string text = makeBlockJson();
  for (auto _ : state) {
    auto b = decodeEth<BlockObjectRef>(text);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["json_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeBlockFull);

void BM_EncodeReceipts(benchmark::State& state) {
  const auto receipts = makeReceipts();
  // Declared outside the loop because the byte rate needs it afterwards. The receipts do not
  // change, so the last pass's size holds for every pass.
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = encodeEth(receipts);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeReceipts);

}  // namespace

BENCHMARK_MAIN();
