/*
 * Builds one block in memory from a seeded generator and returns its JSON text. A single generator
 * is passed by reference through the helpers, so each draw depends on the ones before it: adding,
 * removing or reordering a draw changes the values that follow, and the text's length can change
 * with them.
 */
#pragma once
// A mainnet-sized block for the benchmarks: 200 full type-2 transactions,
// as its EthJson text.

#include <random>
#include <string>

#include "web3/conversions.hpp"

namespace benchfix {

using namespace web3;

template <size_t N>
eth::FixedBytes<N> randomFixed(std::mt19937_64& rng) {
  eth::FixedBytes<N> v;
  for (auto& b : v.data) b = static_cast<uint8_t>(rng());
  return v;
}

// Fills limbs from index 0 up, one draw each; the count must not exceed the limbs UInt256 holds.
// Callers pass 1 for amounts and fees, 4 for r and s.
inline UInt256 randomU256(std::mt19937_64& rng, int limbs) {
  UInt256 v;
  for (int i = 0; i < limbs; ++i) v.limbs[static_cast<size_t>(i)] = rng();
  return v;
}

// A type-2 transaction mix like mainnet's: most with call data of a few
// hundred bytes, some with access lists.
inline TransactionObjectRef makeTx(std::mt19937_64& rng, uint64_t index) {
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
  // Ranges from 21000 to 520999.
  tx->gas = Quantity{21000 + rng() % 500000};
  // 0 to 599 bytes, so the call data can also be empty.
  tx->input.resize(rng() % 600);
  for (auto& b : tx->input) b = static_cast<uint8_t>(rng());
  tx->v = Quantity{rng() & 1};
  tx->r = randomU256(rng, 4);
  tx->s = randomU256(rng, 4);
  tx->yParity = results::ok(Quantity{rng() & 1});
  tx->type = results::ok(Quantity{2});
  tx->chainId = results::ok(UInt256(1));
  std::vector<AccessPair> al;
  // Over indexes 0 to 199 this picks 0, 5, ... 195: 40 transactions with one address and three
  // storage keys. The others still carry a list, present but empty.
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

inline std::string makeBlockJson() {
  // The fixed seed gives the same draws on every run, which keeps timings comparable.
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
  // The index becomes transactionIndex, so it matches the position in the block.
  for (uint64_t i = 0; i < 200; ++i) b.transactions.push_back(TxOrHash{TxOrHashKind::tohTx, {}, makeTx(rng, i)});
  return encodeEth(b);
}

}  // namespace benchfix
