// EthJson record codecs on mainnet-sized data: a block with 200 full
// transactions read from JSON (target: at least 200 MB/s of JSON), and 500
// receipts written to JSON.

#include <benchmark/benchmark.h>

#include <random>

#include "web3/conversions.hpp"

namespace {

using namespace web3;

template <size_t N>
eth::FixedBytes<N> randomFixed(std::mt19937_64& rng) {
  eth::FixedBytes<N> v;
  for (auto& b : v.data) b = static_cast<uint8_t>(rng());
  return v;
}

UInt256 randomU256(std::mt19937_64& rng, int limbs) {
  UInt256 v;
  for (int i = 0; i < limbs; ++i) v.limbs[static_cast<size_t>(i)] = rng();
  return v;
}

// A type-2 transaction mix like mainnet's: most with call data of a few
// hundred bytes, some with access lists.
TransactionObjectRef makeTx(std::mt19937_64& rng, uint64_t index) {
  auto tx = std::make_shared<TransactionObject>();
  tx->hash = randomFixed<32>(rng);
  tx->nonce = Quantity{rng() % 100000};
  tx->blockHash = results::ok(randomFixed<32>(rng));
  tx->blockNumber = results::ok(Quantity{21000000});
  tx->blockTimestamp = results::ok(Quantity{1730000000});
  tx->transactionIndex = results::ok(Quantity{index});
  tx->from = randomFixed<20>(rng);
  tx->to = results::ok(randomFixed<20>(rng));
  tx->value = randomU256(rng, 1);
  tx->gasPrice = randomU256(rng, 1);
  tx->gas = Quantity{21000 + rng() % 500000};
  tx->input.resize(rng() % 600);
  for (auto& b : tx->input) b = static_cast<uint8_t>(rng());
  tx->v = Quantity{rng() & 1};
  tx->r = randomU256(rng, 4);
  tx->s = randomU256(rng, 4);
  tx->yParity = results::ok(Quantity{rng() & 1});
  tx->type = results::ok(Quantity{2});
  tx->chainId = results::ok(UInt256(1));
  std::vector<AccessPair> al;
  if (index % 5 == 0) {
    AccessPair p;
    p.address = randomFixed<20>(rng);
    for (int k = 0; k < 3; ++k) p.storageKeys.push_back(randomFixed<32>(rng));
    al.push_back(p);
  }
  tx->accessList = results::ok(al);
  tx->maxFeePerGas = results::ok(randomU256(rng, 1));
  tx->maxPriorityFeePerGas = results::ok(randomU256(rng, 1));
  return tx;
}

std::string makeBlockJson() {
  std::mt19937_64 rng(1);
  BlockObject b;
  b.number = Quantity{21000000};
  b.hash = randomFixed<32>(rng);
  b.parentHash = randomFixed<32>(rng);
  b.logsBloom = randomFixed<256>(rng);
  b.miner = randomFixed<20>(rng);
  b.extraData.data = {0x62, 0x65, 0x61, 0x76, 0x65, 0x72};
  b.gasLimit = Quantity{30000000};
  b.gasUsed = Quantity{15000000};
  b.nonce = results::ok(eth::Bytes8{});
  b.baseFeePerGas = results::ok(UInt256(7000000000));
  std::vector<Withdrawal> ws(16);
  b.withdrawals = results::ok(ws);
  b.withdrawalsRoot = results::ok(randomFixed<32>(rng));
  b.blobGasUsed = results::ok(Quantity{0});
  b.excessBlobGas = results::ok(Quantity{0});
  b.parentBeaconBlockRoot = results::ok(randomFixed<32>(rng));
  for (uint64_t i = 0; i < 200; ++i) b.transactions.push_back(TxOrHash{TxOrHashKind::tohTx, {}, makeTx(rng, i)});
  return encodeEth(b);
}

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
