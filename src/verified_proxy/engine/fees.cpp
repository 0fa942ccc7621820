#include "verified_proxy/engine/fees.hpp"

#include <algorithm>
#include <charconv>

#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/rpc/async_evm.hpp"
#include "orvane/combinators.hpp"
#include "verified_proxy/engine/blocks.hpp"
#include "results/try.hpp"
#include "verified_proxy/engine/receipts.hpp"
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
  SVP_CO_TRY(blk);
  auto txs = toTransactions((*blk)->transactions, depositsOf(*engine));
  SVP_CO_TRY(txs);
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
  SVP_CO_TRY(m);
  co_return ok(static_cast<Quantity>(*m == 0 ? 1 : *m));
}

EngineFuture<Quantity> suggestMaxPriorityGasPrice(EngineRef engine) {
  co_await orvane::raises<orvane::CancelledError>();
  auto m = co_await medianOfLatest(engine, &eth::Transaction::maxPriorityFeePerGas);
  SVP_CO_TRY(m);
  co_return ok(static_cast<Quantity>(*m));
}

// ---- fee history ----

namespace {

using execution_chain::HardFork;

constexpr uint64_t kGasPerBlob = 1 << 17;
constexpr uint64_t kBlobBaseCost = 1 << 13;  // EIP-7918's reserve price, in execution gas per blob gas
const UInt256 kInitialBaseFee{1'000'000'000};

HardFork forkOf(const Header& h, const execution_chain::Common& com) {
  return com.toHardFork({h.number, results::some(h.timestamp), results::none()});
}

// The blob schedule in force at `h`, none before Cancun.
results::Opt<execution_chain::BlobSchedule> blobScheduleAt(const Header& h, const execution_chain::Common& com) {
  const HardFork fork = forkOf(h, com);
  if (fork < HardFork::Cancun) return results::none();
  return com.config.blobScheduleOf(fork);
}

std::string percentileText(double p) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, p);
  return std::string(buf, r.ptr);
}

double ratio(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

UInt256 nextBaseFee(const Header& parent, const execution_chain::Common& com, const BaseFeeRule& rule) {
  if (!parent.baseFeePerGas) {
    const auto& london = com.config.londonBlock;
    return london && london.value() == parent.number + 1 ? kInitialBaseFee : UInt256{};
  }
  const UInt256& fee = parent.baseFeePerGas.value();
  const uint64_t target = rule.elasticity == 0 ? 0 : parent.gasLimit / rule.elasticity;
  const UInt256 denominator{std::max<uint64_t>(rule.denominator, 1)};
  UInt256 next = fee;
  if (target != 0 && parent.gasUsed > target) {
    const UInt256 delta = fee * UInt256{parent.gasUsed - target} / UInt256{target} / denominator;
    const UInt256 step = uint256::isZero(delta) ? UInt256{1} : delta;
    const UInt256 raised = fee + step;
    next = raised < fee ? UInt256::max() : raised;
  } else if (target != 0 && parent.gasUsed < target) {
    const UInt256 delta = fee * UInt256{target - parent.gasUsed} / UInt256{target} / denominator;
    next = delta < fee ? fee - delta : UInt256{};
  }
  return next < rule.minimum ? rule.minimum : next;
}

namespace {

uint64_t bigEndianAt(std::span<const uint8_t> bytes, size_t at, size_t len) {
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) v = (v << 8) | bytes[at + i];
  return v;
}

}  // namespace

BaseFeeRule baseFeeRuleAfter(const RpcVerificationEngine& engine, const Header& parent) {
  if (!engine.l2Rules) return {};
  BaseFeeRule rule{engine.l2Rules->baseFeeDenominator, engine.l2Rules->baseFeeElasticity, UInt256{}};
  const std::span<const uint8_t> extra(parent.extraData);
  const bool v0 = extra.size() == 9 && extra[0] == 0, v1 = extra.size() == 17 && extra[0] == 1;
  if (!v0 && !v1) return rule;
  const uint64_t denominator = bigEndianAt(extra, 1, 4), elasticity = bigEndianAt(extra, 5, 4);
  if (denominator != 0 || elasticity != 0) {
    rule.denominator = denominator;
    rule.elasticity = elasticity;
  }
  if (v1) rule.minimum = UInt256{bigEndianAt(extra, 9, 8)};
  return rule;
}

uint64_t nextExcessBlobGas(const Header& parent, uint64_t childTime, const execution_chain::Common& com) {
  const HardFork childFork = com.toHardFork({parent.number + 1, results::some(childTime), results::none()});
  if (childFork < HardFork::Cancun || !parent.excessBlobGas || !parent.blobGasUsed) return 0;
  const auto& schedule = com.config.blobScheduleOf(childFork);
  if (!schedule) return 0;
  const execution_chain::BlobSchedule& s = schedule.value();
  const uint64_t excess = parent.excessBlobGas.value(), used = parent.blobGasUsed.value();
  // A verified header's fields are small, but a sum of two must not wrap.
  uint64_t sum;
  if (__builtin_add_overflow(excess, used, &sum)) return UINT64_MAX;
  const uint64_t targetGas = s.target * kGasPerBlob;
  if (sum < targetGas) return 0;
  if (childFork >= HardFork::Osaka && parent.baseFeePerGas && s.max > 0) {
    const UInt256 reserve = UInt256{kBlobBaseCost} * parent.baseFeePerGas.value();
    const UInt256 blobFee = UInt256{kGasPerBlob} * execution_chain::getBlobBaseFee(excess, com, forkOf(parent, com));
    if (reserve > blobFee) {
      const UInt256 grown = UInt256{excess} + UInt256{used} * UInt256{s.max - s.target} / UInt256{s.max};
      return grown.limbs[1] | grown.limbs[2] | grown.limbs[3] ? UINT64_MAX : grown.limbs[0];
    }
  }
  return sum - targetGas;
}

std::vector<TipAndGas> blockTips(const Header& header, std::span<const ReceiptObjectRef> receipts) {
  const UInt256 baseFee = header.baseFeePerGas ? header.baseFeePerGas.value() : UInt256{};
  std::vector<TipAndGas> tips;
  tips.reserve(receipts.size());
  for (const ReceiptObjectRef& rx : receipts) {
    if (rx->type && web3::toU64(*rx->type) == static_cast<uint64_t>(eth::TxType::TxDeposit)) continue;
    const UInt256& price = rx->effectiveGasPrice;
    tips.push_back({price > baseFee ? price - baseFee : UInt256{}, static_cast<uint64_t>(rx->gasUsed)});
  }
  std::sort(tips.begin(), tips.end(), [](const TipAndGas& a, const TipAndGas& b) { return a.tip < b.tip; });
  return tips;
}

uint64_t sampledGas(const Header& header, std::span<const TipAndGas> tips, Deposits deposits) {
  if (deposits == Deposits::Refused) return header.gasUsed;
  uint64_t sum = 0;
  for (const TipAndGas& t : tips) sum += t.gasUsed;
  return sum;
}

std::vector<UInt256> rewardsAt(uint64_t blockGasUsed, std::span<const TipAndGas> tips,
                               std::span<const double> percentiles) {
  std::vector<UInt256> out(percentiles.size());
  if (tips.empty()) return out;
  size_t i = 0;
  uint64_t summed = tips[0].gasUsed;
  for (size_t k = 0; k < percentiles.size(); ++k) {
    const auto threshold = static_cast<uint64_t>(static_cast<double>(blockGasUsed) * percentiles[k] / 100.0);
    while (summed < threshold && i + 1 < tips.size()) summed += tips[++i].gasUsed;
    out[k] = tips[i].tip;
  }
  return out;
}

std::vector<UInt256> blockRewards(const Header& header, std::span<const ReceiptObjectRef> receipts,
                                  std::span<const double> percentiles) {
  const std::vector<TipAndGas> tips = blockTips(header, receipts);
  return rewardsAt(header.gasUsed, tips, percentiles);
}

EngineResult<void> checkFeeHistoryArgs(uint64_t blockCount, std::span<const double> percentiles) {
  if (blockCount > kMaxFeeHistoryBlocks)
    return err(engineError(EngineError::FrontendError, "blockCount " + std::to_string(blockCount) +
                                                           " is above the most blocks a fee history covers, " +
                                                           std::to_string(kMaxFeeHistoryBlocks)));
  for (size_t k = 0; k < percentiles.size(); ++k) {
    const double p = percentiles[k];
    if (!(p >= 0.0 && p <= 100.0))
      return err(engineError(EngineError::FrontendError,
                             "invalid reward percentile " + percentileText(p) + ": outside 0 to 100"));
    if (k > 0 && p < percentiles[k - 1])
      return err(engineError(EngineError::FrontendError, "invalid reward percentile " + percentileText(p) +
                                                             ": below the one before it, " +
                                                             percentileText(percentiles[k - 1])));
  }
  return ok();
}

namespace {

// The rewards of every block of `headers`: from the tips kept of it, or
// from its verified block and receipts, fetched a bounded number at a time.
EngineFuture<std::vector<web3::FeeHistoryReward>> rewardsOf(EngineRef engine, std::vector<Header> headers,
                                                            std::vector<double> percentiles) {
  co_await orvane::raises<orvane::CancelledError>();
  std::vector<web3::FeeHistoryReward> rewards(headers.size());
  const size_t perBatch = static_cast<size_t>(std::max<uint64_t>(engine->parallelBlockDownloads, 1));
  std::vector<EngineFuture<BlockReceipts>> batch;
  std::vector<std::pair<size_t, Hash32>> fetched;  // the position in `headers` and the hash of each of the batch
  size_t next = 0;
  while (next < headers.size()) {
    batch.clear();
    fetched.clear();
    for (; next < headers.size() && batch.size() < perBatch; ++next) {
      const Header& h = headers[next];
      // Every transaction uses gas: a block that used none holds none.
      if (h.gasUsed == 0) {
        rewards[next] = rewardsAt(0, {}, percentiles);
        continue;
      }
      auto hash = headerHash(h);
      if (!hash) co_return err(engineError(EngineError::VerificationError, "the header has no encoding"));
      if (auto kept = engine->blockTips.get(*hash)) {
        rewards[next] = rewardsAt(sampledGas(h, **kept, depositsOf(*engine)), **kept, percentiles);
        continue;
      }
      batch.push_back(getBlockReceipts(engine, h, *hash));
      fetched.emplace_back(next, *hash);
    }
    co_await orvane::allFutures(batch);
    for (size_t k = 0; k < batch.size(); ++k) {
      if (!batch[k].completed())
        co_return err(engineError(EngineError::BackendFetchError, "block receipts download failed or cancelled"));
      const EngineResult<BlockReceipts>& bundle = batch[k].value();
      SVP_CO_TRY(bundle);
      const auto [i, hash] = fetched[k];
      auto tips = std::make_shared<const std::vector<TipAndGas>>(blockTips(headers[i], *bundle.value().receipts));
      rewards[i] = rewardsAt(sampledGas(headers[i], *tips, depositsOf(*engine)), *tips, percentiles);
      engine->blockTips.put(hash, std::move(tips));
    }
  }
  co_return ok(std::move(rewards));
}

}  // namespace

EngineFuture<FeeHistoryResult> verifiedFeeHistory(EngineRef engine, uint64_t blockCount, RtBlockIdentifier newest,
                                                  std::vector<double> percentiles) {
  co_await orvane::raises<orvane::CancelledError>();
  if (auto args = checkFeeHistoryArgs(blockCount, percentiles); !args) co_return err(args.error());
  if (!engine->evm)
    co_return err(engineError(EngineError::UnavailableDataError,
                              "no fork schedule is known for chain id " + uint256::toString(engine->chainId)));
  const execution_chain::CommonRef com = engine->evm->com;
  auto top = co_await getVerifiedHeader(engine, std::move(newest), results::none());
  SVP_CO_TRY(top);
  const uint64_t count = std::max<uint64_t>(blockCount, 1);
  const uint64_t from = top.value().number + 1 >= count ? top.value().number + 1 - count : 0;
  auto walking = headersDownTo(engine, std::move(top.value()), from);
  auto headers = co_await walking;
  SVP_CO_TRY(headers);

  FeeHistoryResult out;
  out.oldestBlock = Quantity{from};
  for (const Header& h : headers.value()) {
    out.baseFeePerGas.push_back(h.baseFeePerGas ? h.baseFeePerGas.value() : UInt256{});
    out.gasUsedRatio.push_back(ratio(h.gasUsed, h.gasLimit));
    auto schedule = blobScheduleAt(h, *com);
    if (schedule && h.excessBlobGas) {
      out.baseFeePerBlobGas.push_back(execution_chain::getBlobBaseFee(h.excessBlobGas.value(), *com, forkOf(h, *com)));
      out.blobGasUsedRatio.push_back(ratio(h.blobGasUsed ? h.blobGasUsed.value() : 0, schedule.value().max * kGasPerBlob));
    } else {
      out.baseFeePerBlobGas.push_back(UInt256{});
      out.blobGasUsedRatio.push_back(0.0);
    }
  }
  // The block after the newest: its fees follow from the newest header.
  const Header& last = headers.value().back();
  out.baseFeePerGas.push_back(nextBaseFee(last, *com, baseFeeRuleAfter(*engine, last)));
  out.baseFeePerBlobGas.push_back(blobScheduleAt(last, *com) && last.excessBlobGas
                                      ? execution_chain::getBlobBaseFee(nextExcessBlobGas(last, last.timestamp, *com), *com,
                                                                        forkOf(last, *com))
                                      : UInt256{});
  std::vector<web3::FeeHistoryReward> rewards;
  if (!percentiles.empty()) {
    auto rewarding = rewardsOf(engine, std::move(headers.value()), std::move(percentiles));
    auto r = co_await rewarding;
    SVP_CO_TRY(r);
    rewards = std::move(r.value());
  }
  out.reward = results::some(std::move(rewards));
  co_return ok(std::move(out));
}

}  // namespace verified_proxy
