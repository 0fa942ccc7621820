#include "verified_proxy/engine/fees.hpp"

#include <algorithm>

#include "verified_proxy/engine/blocks.hpp"
#include "verified_proxy/engine/transactions.hpp"

namespace verified_proxy {

using results::err;
using results::ok;

uint64_t median(std::vector<uint64_t>& prices) {
  const size_t n = prices.size();
  if (n == 0) return 0;
  std::sort(prices.begin(), prices.end());
  if (n % 2 == 1) return prices[n / 2];
  const uint64_t a = prices[n / 2];
  const uint64_t b = prices[n / 2 - 1];
  return a / 2 + b / 2 + ((a % 2) + (b % 2)) / 2;
}

namespace {

uint64_t saturated(const UInt256& v) {
  for (size_t i = 1; i < UInt256::numLimbs; ++i)
    if (v.limbs[i] != 0) return UINT64_MAX;
  return v.limbs[0];
}

template <class Field>
EngineFuture<uint64_t> medianOfLatest(EngineRef engine, Field field) {
  co_await orvane::raises<orvane::CancelledError>();
  auto fetching = getVerifiedBlock(engine, web3::blockId("latest"), true, results::none());
  auto blk = co_await fetching;
  if (!blk) co_return err(blk.error());
  auto txs = toTransactions((*blk)->transactions, depositsOf(*engine));
  if (!txs) co_return err(txs.error());
  std::vector<uint64_t> prices;
  prices.reserve(64);
  for (const auto& tx : *txs) {
    const UInt256& price = tx.*field;
    if (!uint256::isZero(price)) prices.push_back(saturated(price));
  }
  co_return ok(median(prices));
}

}  // namespace

EngineFuture<Quantity> suggestGasPrice(EngineRef engine) {
  co_await orvane::raises<orvane::CancelledError>();
  auto m = co_await medianOfLatest(engine, &eth::Transaction::gasPrice);
  if (!m) co_return err(m.error());
  co_return ok(static_cast<Quantity>(*m == 0 ? 1 : *m));
}

EngineFuture<Quantity> suggestMaxPriorityGasPrice(EngineRef engine) {
  co_await orvane::raises<orvane::CancelledError>();
  auto m = co_await medianOfLatest(engine, &eth::Transaction::maxPriorityFeePerGas);
  if (!m) co_return err(m.error());
  co_return ok(static_cast<Quantity>(*m));
}

}  // namespace verified_proxy
