#pragma once
// Gas price and priority fee suggestions: medians over the transactions of
// the verified latest block; no backend is asked for an estimate. The fee
// history of a range of blocks, from their verified headers, transactions
// and receipts.

#include <cstdint>
#include <span>
#include <vector>

#include "execution_chain/common/common.hpp"
#include "verified_proxy/engine/engine.hpp"

namespace verified_proxy {

// Sorts `prices` in place; the median, the middle pair's mean rounded down,
// 0 for none.
uint64_t median(std::vector<uint64_t>& prices);

EngineFuture<Quantity> suggestGasPrice(EngineRef engine);
EngineFuture<Quantity> suggestMaxPriorityGasPrice(EngineRef engine);

// The most blocks one fee history covers, as execution servers bound it.
inline constexpr uint64_t kMaxFeeHistoryBlocks = 1024;

// The base fee of the block after `parent` (EIP-1559): the parent's fee
// moved by at most an eighth towards its gas target; the initial fee for
// the first London block, 0 before it.
// Under `rule`, the fee moves by at most 1/denominator towards a target of
// the gas limit over the elasticity, and not below the rule's minimum.
struct BaseFeeRule {
  uint64_t denominator = 8;
  uint64_t elasticity = 2;
  UInt256 minimum;
};
UInt256 nextBaseFee(const Header& parent, const execution_chain::Common& com, const BaseFeeRule& rule = {});
// The rule of the block after `parent` on the engine's chain: L1's, or on
// an OP-stack L2 the chain's own, or those the parent's extra data names
// (version 0: denominator and elasticity as 4-byte numbers, zeros meaning
// the chain's; version 1: and an 8-byte minimum).
BaseFeeRule baseFeeRuleAfter(const RpcVerificationEngine& engine, const Header& parent);
// The excess blob gas of a block of time `childTime` after `parent` under
// the blob schedule of its fork, with the reserve price of EIP-7918 from
// Osaka on; 0 for a parent without blob fields. A fee history, which knows
// no next block, takes the parent's own time, as execution servers do.
uint64_t nextExcessBlobGas(const Header& parent, uint64_t childTime, const execution_chain::Common& com);

// The tips (effective gas price less the base fee) and gas used of a
// block's receipts, sorted by tip. Deposits pay no tip and are no sample.
std::vector<TipAndGas> blockTips(const Header& header, std::span<const ReceiptObjectRef> receipts);
// The gas the percentiles of a block's samples are taken of: the block's
// gas used, less what its deposits used on an L2 (the sum of the samples).
uint64_t sampledGas(const Header& header, std::span<const TipAndGas> tips, Deposits deposits);
// The block's effective priority fees at each percentile of its gas used:
// over the transactions sorted by tip, each weighted by its gas used, the
// tip of the first one at which the gas summed reaches the percentile of
// the block's gas used. Zeros for a block without transactions.
// REQUIRES: `tips` sorted by tip; percentiles in 0..100, non-decreasing.
std::vector<UInt256> rewardsAt(uint64_t blockGasUsed, std::span<const TipAndGas> tips,
                               std::span<const double> percentiles);
std::vector<UInt256> blockRewards(const Header& header, std::span<const ReceiptObjectRef> receipts,
                                  std::span<const double> percentiles);

// FrontendError for a count above kMaxFeeHistoryBlocks, and for percentiles
// outside 0..100 or out of order.
EngineResult<void> checkFeeHistoryArgs(uint64_t blockCount, std::span<const double> percentiles);

// The fee history of the `blockCount` blocks ending at `newest` (0 is taken
// as 1, as execution servers answer it), every field from verified
// headers, and the rewards from the verified blocks and receipts. Any block
// of the range that cannot be verified fails the call.
EngineFuture<FeeHistoryResult> verifiedFeeHistory(EngineRef engine, uint64_t blockCount, RtBlockIdentifier newest,
                                                  std::vector<double> percentiles);

}  // namespace verified_proxy
