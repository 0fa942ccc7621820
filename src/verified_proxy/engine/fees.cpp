#include "verified_proxy/engine/fees.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <unordered_map>

#include "eth/rlp/eth_rlp.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/rpc/async_evm.hpp"
#include "orvane/combinators.hpp"
#include "results/try.hpp"
#include "verified_proxy/engine/asked_ahead.hpp"
#include "verified_proxy/engine/blocks.hpp"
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
  const uint64_t used =
      rule.daFootprint && parent.blobGasUsed ? std::max(parent.gasUsed, parent.blobGasUsed.value()) : parent.gasUsed;
  UInt256 next = fee;
  if (target != 0 && used > target) {
    const UInt256 delta = fee * UInt256{used - target} / UInt256{target} / denominator;
    const UInt256 step = uint256::isZero(delta) ? UInt256{1} : delta;
    const UInt256 raised = fee + step;
    next = raised < fee ? UInt256::max() : raised;
  } else if (target != 0 && used < target) {
    const UInt256 delta = fee * UInt256{target - used} / UInt256{target} / denominator;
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

namespace {

bool upgraded(const results::Opt<uint64_t>& at, uint64_t time) { return at && time >= at.value(); }

}  // namespace

bool blobGasIsDaFootprint(const RpcVerificationEngine& engine, const Header& header) {
  return engine.l2Rules && upgraded(engine.l2Rules->jovianTime, header.timestamp);
}

BaseFeeRule baseFeeRuleAfter(const RpcVerificationEngine& engine, const Header& parent) {
  if (!engine.l2Rules) return {};
  const L2BlockRules& chain = *engine.l2Rules;
  const uint64_t childTime = parent.timestamp + 1;
  BaseFeeRule rule{
      upgraded(chain.canyonTime, childTime) ? chain.baseFeeDenominator : chain.baseFeeDenominatorBeforeCanyon,
      chain.baseFeeElasticity, UInt256{}, false};
  if (!upgraded(chain.holoceneTime, parent.timestamp)) return rule;
  const bool jovian = upgraded(chain.jovianTime, parent.timestamp);
  rule.daFootprint = jovian;
  const std::span<const uint8_t> extra(parent.extraData);
  const bool named = jovian ? extra.size() == 17 && extra[0] == 1 : extra.size() == 9 && extra[0] == 0;
  if (!named) return rule;
  const uint64_t denominator = bigEndianAt(extra, 1, 4), elasticity = bigEndianAt(extra, 5, 4);
  if (denominator != 0 || elasticity != 0) {
    rule.denominator = denominator;
    rule.elasticity = elasticity;
  }
  if (jovian) rule.minimum = UInt256{bigEndianAt(extra, 9, 8)};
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

// ---- OP-stack L1 fees ----

uint64_t fastLzCompressedLen(std::span<const uint8_t> ib) {
  // The compressor's match search, counting the bytes it would write:
  // literal runs of up to 32 bytes with a one-byte tag, and matches
  // (within 8 KiB back, at least 3 bytes) of two or three bytes each, a
  // long one split every 262 bytes.
  const auto u24 = [&](size_t i) -> uint32_t {
    return uint32_t{ib[i]} | (uint32_t{ib[i + 1]} << 8) | (uint32_t{ib[i + 2]} << 16);
  };
  const auto slot = [](uint32_t v) -> uint32_t { return ((2654435769U * v) >> 19) & 0x1fff; };
  std::vector<uint32_t> table(8192, 0);
  uint64_t n = 0;
  const auto literals = [&](uint64_t r) {
    n += 0x21 * (r / 0x20);
    r %= 0x20;
    if (r != 0) n += r + 1;
  };
  const auto match = [&](uint64_t l) {
    --l;
    n += 3 * (l / 262);
    n += l % 262 >= 6 ? 3 : 2;
  };
  const size_t len = ib.size();
  const size_t ipLimit = len < 13 ? 0 : len - 13;
  size_t anchor = 0;
  for (size_t ip = 2; ip < ipLimit;) {
    size_t ref = 0;
    for (;;) {
      const uint32_t seq = u24(ip);
      const uint32_t h = slot(seq);
      ref = table[h];
      table[h] = static_cast<uint32_t>(ip);
      if (ip >= ipLimit) break;
      ++ip;
      if (ip - 1 - ref <= 0x1fff && seq == u24(ref)) break;
    }
    if (ip >= ipLimit) break;
    --ip;
    if (ip > anchor) literals(ip - anchor);
    // The match length, counting the byte that ends it, up to the limit.
    size_t l = 0;
    for (size_t end = ipLimit + 9 - (ip + 3); l < end; ++l)
      if (ib[ref + 3 + l] != ib[ip + 3 + l]) end = 0;
    match(l);
    ip += l;
    table[slot(u24(ip))] = static_cast<uint32_t>(ip);
    ++ip;
    table[slot(u24(ip))] = static_cast<uint32_t>(ip);
    ++ip;
    anchor = ip;
  }
  literals(len - anchor);
  return n;
}

namespace {

constexpr std::array<uint8_t, 4> kSetL1BlockValues{0x01, 0x5d, 0x8e, 0xb9};         // Bedrock's ABI call
constexpr std::array<uint8_t, 4> kSetL1BlockValuesEcotone{0x44, 0x0a, 0x5e, 0x20};  // setL1BlockValuesEcotone()
constexpr std::array<uint8_t, 4> kSetL1BlockValuesIsthmus{0x09, 0x89, 0x99, 0xbe};  // setL1BlockValuesIsthmus()
constexpr std::array<uint8_t, 4> kSetL1BlockValuesJovian{0x3d, 0xb6, 0xbe, 0x2b};   // setL1BlockValuesJovian()

bool startsWith(std::span<const uint8_t> data, const std::array<uint8_t, 4>& selector) {
  return data.size() >= 4 && std::equal(selector.begin(), selector.end(), data.begin());
}

UInt256 wordAt(std::span<const uint8_t> data, size_t at, size_t len) {
  return uint256::fromBytesBE<256>(data.subspan(at, len));
}

}  // namespace

results::Opt<L1BlockInfo> readL1BlockInfo(std::span<const uint8_t> data) {
  using Form = L1BlockInfo::Form;
  L1BlockInfo info;
  if (startsWith(data, kSetL1BlockValues)) {
    // number, timestamp, basefee, hash, sequence number, batcher hash,
    // overhead, scalar: one 32-byte word each.
    if (data.size() != 4 + 8 * 32) return results::none();
    info.form = Form::Bedrock;
    info.l1BaseFee = wordAt(data, 4 + 2 * 32, 32);
    info.overhead = wordAt(data, 4 + 6 * 32, 32);
    info.scalar = wordAt(data, 4 + 7 * 32, 32);
    return results::some(info);
  }
  // Packed: base fee scalar (4), blob base fee scalar (4), sequence number,
  // timestamp, number (8 each), base fee, blob base fee, hash, batcher hash
  // (32 each); Isthmus adds the operator fee scalar (4) and constant (8),
  // Jovian the DA footprint gas scalar (2).
  size_t want = 0;
  if (startsWith(data, kSetL1BlockValuesEcotone)) {
    info.form = Form::Ecotone;
    want = 164;
  } else if (startsWith(data, kSetL1BlockValuesIsthmus)) {
    info.form = Form::Isthmus;
    want = 176;
  } else if (startsWith(data, kSetL1BlockValuesJovian)) {
    info.form = Form::Jovian;
    want = 178;
  }
  if (want == 0 || data.size() != want) return results::none();
  info.baseFeeScalar = bigEndianAt(data, 4, 4);
  info.blobBaseFeeScalar = bigEndianAt(data, 8, 4);
  info.l1BaseFee = wordAt(data, 36, 32);
  info.l1BlobBaseFee = wordAt(data, 68, 32);
  if (info.form != Form::Ecotone) {
    info.operatorFeeScalar = bigEndianAt(data, 164, 4);
    info.operatorFeeConstant = bigEndianAt(data, 168, 8);
  }
  if (info.form == Form::Jovian) info.daFootprintGasScalar = bigEndianAt(data, 176, 2);
  return results::some(info);
}

namespace {

// Fjord's estimate of a transaction's compressed size, in millionths of
// a byte: a linear fit on its FastLZ length, at least 100 bytes.
UInt256 estimatedSizeScaled(std::span<const uint8_t> tx) {
  constexpr int64_t kIntercept = -42'585'600, kFastLzCoef = 836'500, kMinSizeScaled = 100'000'000;
  const auto flz = static_cast<int64_t>(std::min<uint64_t>(fastLzCompressedLen(tx), uint64_t{1} << 40));
  return UInt256{static_cast<uint64_t>(std::max(kIntercept + kFastLzCoef * flz, kMinSizeScaled))};
}

}  // namespace

L1Cost l1CostOf(const L1BlockInfo& info, const L2BlockRules& rules, uint64_t blockTime, std::span<const uint8_t> tx) {
  L1Cost cost;
  const UInt256 million{1'000'000};
  if (info.form == L1BlockInfo::Form::Bedrock) {
    const uint64_t zeroes = static_cast<uint64_t>(std::count(tx.begin(), tx.end(), uint8_t{0}));
    uint64_t gas = zeroes * 4 + (tx.size() - zeroes) * 16;
    if (!upgraded(rules.regolithTime, blockTime)) gas += 68 * 16;
    cost.gasUsed = UInt256{gas} + info.overhead;
    cost.fee = cost.gasUsed * info.l1BaseFee * info.scalar / million;
    return cost;
  }
  const UInt256 feeScaled =
      info.l1BaseFee * UInt256{16} * UInt256{info.baseFeeScalar} + info.l1BlobBaseFee * UInt256{info.blobBaseFeeScalar};
  if (upgraded(rules.fjordTime, blockTime)) {
    const UInt256 size = estimatedSizeScaled(tx);
    cost.fee = size * feeScaled / UInt256{1'000'000'000'000};
    cost.gasUsed = size * UInt256{16} / million;
    if (info.form == L1BlockInfo::Form::Jovian) {
      const UInt256 footprint = size / million * UInt256{info.daFootprintGasScalar};
      cost.daFootprint = footprint.limbs[0];  // at most 2^40 * 2^16
    }
    return cost;
  }
  const uint64_t zeroes = static_cast<uint64_t>(std::count(tx.begin(), tx.end(), uint8_t{0}));
  cost.gasUsed = UInt256{zeroes * 4 + (tx.size() - zeroes) * 16};
  cost.fee = cost.gasUsed * feeScaled / UInt256{16'000'000};
  return cost;
}

namespace {

// Bedrock's scalar as OP-stack servers write it: the scalar over a million
// as the shortest decimal, in exponent form below 1e-4 and from 1e6.
std::string decimalScalar(const UInt256& scalar) {
  std::string digits = uint256::toString(scalar);
  if (digits == "0") return "0";
  int exp = static_cast<int>(digits.size()) - 1 - 6;  // of the leading digit
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (exp < -4 || exp >= 6) {
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int e = exp < 0 ? -exp : exp;
    out += exp < 0 ? "e-" : "e+";
    if (e < 10) out += '0';
    return out + std::to_string(e);
  }
  if (exp < 0) return "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const auto whole = static_cast<size_t>(exp + 1);
  if (digits.size() <= whole) return digits + std::string(whole - digits.size(), '0');
  return digits.substr(0, whole) + "." + digits.substr(whole);
}

void clearL1Fees(web3::ReceiptObject& rx) {
  rx.l1GasPrice = results::none();
  rx.l1GasUsed = results::none();
  rx.l1Fee = results::none();
  rx.l1FeeScalar = results::none();
  rx.l1BaseFeeScalar = results::none();
  rx.l1BlobBaseFee = results::none();
  rx.l1BlobBaseFeeScalar = results::none();
  rx.operatorFeeScalar = results::none();
  rx.operatorFeeConstant = results::none();
  rx.daFootprintGasScalar = results::none();
}

}  // namespace

EngineResult<void> bindL1Fees(const RpcVerificationEngine& engine, const Header& header, const web3::BlockObject& blk,
                              ReceiptObjects& rxs) {
  for (const ReceiptObjectRef& rx : rxs) clearL1Fees(*rx);
  if (!engine.l2Rules || rxs.empty() || rxs.size() != blk.transactions.size()) return ok();
  auto txs = toTransactions(blk.transactions, Deposits::Accepted);
  SVP_TRY(txs);
  const eth::Transaction& first = txs->front();
  if (first.txType != eth::TxType::TxDeposit) return ok();
  const results::Opt<L1BlockInfo> read = readL1BlockInfo(first.payload);
  if (!read) return ok();
  const L1BlockInfo& info = read.value();
  using Form = L1BlockInfo::Form;
  using web3::Quantity;
  for (size_t i = 0; i < rxs.size(); ++i) {
    web3::ReceiptObject& rx = *rxs[i];
    auto bytes = eth::encode((*txs)[i]);
    if (!bytes) return err(verificationError("a transaction has no encoding: " + results::textOf(bytes.error())));
    const L1Cost cost = l1CostOf(info, *engine.l2Rules, header.timestamp, *bytes);
    rx.l1GasPrice = ok(info.l1BaseFee);
    rx.l1GasUsed = ok(cost.gasUsed);
    rx.l1Fee = ok((*txs)[i].txType == eth::TxType::TxDeposit ? UInt256{} : cost.fee);
    if (info.form == Form::Bedrock) {
      rx.l1FeeScalar = ok(decimalScalar(info.scalar));
      continue;
    }
    rx.l1BaseFeeScalar = ok(Quantity{info.baseFeeScalar});
    rx.l1BlobBaseFee = ok(info.l1BlobBaseFee);
    rx.l1BlobBaseFeeScalar = ok(Quantity{info.blobBaseFeeScalar});
    if (info.form != Form::Ecotone && (info.operatorFeeScalar != 0 || info.operatorFeeConstant != 0)) {
      rx.operatorFeeScalar = ok(Quantity{info.operatorFeeScalar});
      rx.operatorFeeConstant = ok(Quantity{info.operatorFeeConstant});
    }
    if (info.form == Form::Jovian && upgraded(engine.l2Rules->fjordTime, header.timestamp)) {
      rx.daFootprintGasScalar = ok(Quantity{info.daFootprintGasScalar});
      rx.blobGasUsed = ok(Quantity{cost.daFootprint});
    }
  }
  return ok();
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
// from its verified block and receipts. The blocks and receipts to fetch
// are asked all at once, as many blocks as one exchange of a walk asks
// for (blocksPerExchange), so that a server that takes batches gets them
// in few messages, and a history of a few blocks in one trip.
// The blocks and receipts asked by number beside the walk of a history,
// by block number, each to be taken once its block is proved.
using AskedAhead =
    std::unordered_map<uint64_t, std::pair<Ahead<Attributed<BlockObjectRef>>, Ahead<Attributed<ReceiptList>>>>;

EngineFuture<std::vector<web3::FeeHistoryReward>> rewardsOf(EngineRef engine, std::vector<Header> headers,
                                                            std::vector<double> percentiles, AskedAhead ahead) {
  co_await orvane::raises<orvane::CancelledError>();
  std::vector<web3::FeeHistoryReward> rewards(headers.size());
  const size_t perBatch = blocksPerExchange(*engine);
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
      if (auto asked = ahead.find(h.number); asked != ahead.end())
        batch.push_back(getBlockReceiptsAsked(engine, BlockLink{h.number, *hash, h.number, HeaderTrust::None, {}},
                                              results::some(h), std::move(asked->second.first),
                                              std::move(asked->second.second)));
      else batch.push_back(getBlockReceipts(engine, h, *hash));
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

// The take's rule of the walk asked ahead of a history from the held anchor
// its newest block names: its headers and the newest block's (`top`), once
// the newest block resolved to that anchor (`held`).
struct FromHeldTop {
  bool held = false;
  Header top;
  bool linked() const { return held; }
  EngineResult<std::vector<Header>> operator()(WalkedChain& walked) const {
    std::vector<Header> range = std::move(walked.headers);
    std::reverse(range.begin(), range.end());
    range.push_back(top);
    return ok(std::move(range));
  }
};

}  // namespace

EngineFuture<FeeHistoryResult> verifiedFeeHistory(EngineRef engine, uint64_t blockCount, RtBlockIdentifier newest,
                                                  std::vector<double> percentiles) {
  co_await orvane::raises<orvane::CancelledError>();
  if (auto args = checkFeeHistoryArgs(blockCount, percentiles); !args) co_return err(args.error());
  if (!engine->evm)
    co_return err(engineError(EngineError::UnavailableDataError,
                              "no fork schedule is known for chain id " + uint256::toString(engine->chainId)));
  const execution_chain::CommonRef com = engine->evm->com;
  const uint64_t count = std::max<uint64_t>(blockCount, 1);
  // The newest block held as an anchor (its number and parent hash) needs
  // its header for its fees alone: the walk below it starts at once, beside
  // the header's download.
  results::Opt<HeldAnchor> held;
  if (auto anchors = snapshotAnchors(*engine))
    if (auto named = heldAnchorOf(*engine, *anchors, newest); named && named->number >= count) held = named;
  Ahead<WalkedChain> walkingAhead;
  if (held && count > 1)
    walkingAhead = askAhead(
        walkChain(engine, held->number, held->number - count, held->parentHash, held->trust, {}, ChainStart::EndsWalk));
  // The rewards' blocks and receipts need nothing of the walk but the hashes
  // that prove them: where the walk asks its headers, they are asked by
  // number beside it, in the same trip, and proved once it is in.
  Ahead<Attributed<std::vector<BlockObjectRef>>> blocksAhead;
  Ahead<Attributed<std::vector<ReceiptList>>> receiptsAhead;
  std::vector<RtBlockIdentifier> ids;
  const auto askBlocks = [&](uint64_t first, uint64_t last) {
    if (percentiles.empty() || last + 1 - first > blocksPerExchange(*engine)) return;
    for (uint64_t n = first; n <= last; ++n) ids.push_back(web3::blockId(n));
    blocksAhead = askAhead(engine, BackendCapability::GetBlockByNumber,
                           [ids](ExecutionApiBackend& b) { return b.getBlocks(ids, true); });
    receiptsAhead = askAhead(engine, BackendCapability::GetBlockReceipts,
                             [ids](ExecutionApiBackend& b) { return b.getBlocksReceipts(ids); });
  };
  // Not where the walk's headers are all at hand (the read is warm), nor
  // for a lone block whose tips are kept.
  if (held && (walkingAhead.asked() ? !walkingAhead.finished() : !engine->blockTips.get(held->hash)))
    askBlocks(held->number + 1 - count, held->number);
  auto topping = getVerifiedHeader(engine, std::move(newest), results::none());
  auto top = co_await topping;
  SVP_CO_TRY(top);
  const uint64_t from = top.value().number + 1 >= count ? top.value().number + 1 - count : 0;
  const uint64_t topNumber = top.value().number;
  const auto topHash = headerHash(top.value());
  // The walk asked ahead is the range's when the newest block is the held
  // anchor it started from. Otherwise (a lone server without the head
  // answered at its parent) the range ends there, walked as before. A range
  // past the chain's first block starts there, as execution servers answer
  // it, and so does one past the first block the servers hold (a server's
  // history may begin later): each block of it is linked to the newest by
  // its verified hash, and one no server has ends it only once every server
  // was asked for it.
  const FromHeldTop rule{held && topNumber == held->number && topHash && *topHash == held->hash, top.value()};
  auto plain = [&, newestHeader = top.value()] {
    auto walking = headersDownTo(engine, newestHeader, from, {}, ChainStart::EndsWalk);
    if (!blocksAhead.asked() && !walking.finished()) askBlocks(from, topNumber);
    return walking;
  };
  auto ranging = take(engine, std::move(walkingAhead), rule, std::move(plain));
  auto headers = co_await ranging;
  SVP_CO_TRY(headers);
  AskedAhead ahead;
  if (blocksAhead.asked()) {
    auto blocks = partsOf(std::move(blocksAhead), ids.size());
    auto receipts = partsOf(std::move(receiptsAhead), ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
      ahead.emplace(ids[i].number, std::pair{std::move(blocks[i]), std::move(receipts[i])});
  }

  FeeHistoryResult out;
  out.oldestBlock = Quantity{headers.value().front().number};
  // The block after the newest: its fees follow from the newest header,
  // whose DA footprint on an L2 meters its base fee.
  Header last = headers.value().back();
  const UInt256 nextFee = nextBaseFee(last, *com, baseFeeRuleAfter(*engine, last));
  for (const Header& h : headers.value()) {
    out.baseFeePerGas.push_back(h.baseFeePerGas ? h.baseFeePerGas.value() : UInt256{});
    out.gasUsedRatio.push_back(ratio(h.gasUsed, h.gasLimit));
    auto schedule = blobScheduleAt(h, *com);
    if (schedule && h.excessBlobGas) {
      out.baseFeePerBlobGas.push_back(execution_chain::getBlobBaseFee(h.excessBlobGas.value(), *com, forkOf(h, *com)));
      // An L2 block's DA footprint is no blob gas: such a block used none.
      const uint64_t blobGas = h.blobGasUsed && !blobGasIsDaFootprint(*engine, h) ? h.blobGasUsed.value() : 0;
      out.blobGasUsedRatio.push_back(ratio(blobGas, schedule.value().max * kGasPerBlob));
    } else {
      out.baseFeePerBlobGas.push_back(UInt256{});
      out.blobGasUsedRatio.push_back(0.0);
    }
  }
  out.baseFeePerGas.push_back(nextFee);
  if (blobGasIsDaFootprint(*engine, last) && last.blobGasUsed) last.blobGasUsed = results::some(uint64_t{0});
  out.baseFeePerBlobGas.push_back(
      blobScheduleAt(last, *com) && last.excessBlobGas
          ? execution_chain::getBlobBaseFee(nextExcessBlobGas(last, last.timestamp, *com), *com, forkOf(last, *com))
          : UInt256{});
  std::vector<web3::FeeHistoryReward> rewards;
  if (!percentiles.empty()) {
    auto rewarding = rewardsOf(engine, std::move(headers.value()), std::move(percentiles), std::move(ahead));
    auto r = co_await rewarding;
    SVP_CO_TRY(r);
    rewards = std::move(r.value());
  }
  out.reward = results::some(std::move(rewards));
  co_return ok(std::move(out));
}

}  // namespace verified_proxy
