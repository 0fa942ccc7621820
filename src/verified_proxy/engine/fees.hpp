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
// With `daFootprint` (an OP-stack chain since Jovian) the gas metered is
// the larger of the gas used and the block's DA footprint, which its
// blobGasUsed field then holds.
struct BaseFeeRule {
  uint64_t denominator = 8;
  uint64_t elasticity = 2;
  UInt256 minimum;
  bool daFootprint = false;
};
UInt256 nextBaseFee(const Header& parent, const execution_chain::Common& com, const BaseFeeRule& rule = {});
// The rule of the block after `parent` on the engine's chain: L1's, or on
// an OP-stack L2 the rule of its upgrades: before Canyon the chain's
// pre-Canyon denominator, from Canyon (by the child's time, taken as the
// parent's plus one) its own; from Holocene (by the parent's time) those the
// parent's extra data names (version 0: denominator and elasticity as 4-byte
// numbers, zeros meaning the chain's), from Jovian version 1 only, which
// adds an 8-byte minimum, with the DA footprint metered.
BaseFeeRule baseFeeRuleAfter(const RpcVerificationEngine& engine, const Header& parent);
// Whether the header's blobGasUsed holds the block's DA footprint rather
// than blob gas: an OP-stack block since Jovian.
bool blobGasIsDaFootprint(const RpcVerificationEngine& engine, const Header& header);
// The excess blob gas of a block of time `childTime` after `parent` under
// the blob schedule of its fork, with the reserve price of EIP-7918 from
// Osaka on; 0 for a parent without blob fields. A fee history, which knows
// no next block, takes the parent's own time, as execution servers do.
uint64_t nextExcessBlobGas(const Header& parent, uint64_t childTime, const execution_chain::Common& com);

// ---- OP-stack L1 fees ----

// The length FastLZ (level 1) compresses `data` to, the estimate of a
// transaction's share of a compressed batch from Fjord on.
uint64_t fastLzCompressedLen(std::span<const uint8_t> data);

// What the L1 attributes deposit that opens an L2 block sets, by the form
// of its calldata: Bedrock's ABI words, or the packed forms of Ecotone,
// Isthmus (with the operator fee) and Jovian (with the DA footprint scalar).
struct L1BlockInfo {
  enum class Form : uint8_t { Bedrock, Ecotone, Isthmus, Jovian };
  Form form = Form::Bedrock;
  UInt256 l1BaseFee;
  UInt256 overhead, scalar;  // Bedrock
  uint64_t baseFeeScalar = 0, blobBaseFeeScalar = 0;
  UInt256 l1BlobBaseFee;
  uint64_t operatorFeeScalar = 0, operatorFeeConstant = 0;
  uint64_t daFootprintGasScalar = 0;
};
// None for calldata of no known form (or of a wrong length).
results::Opt<L1BlockInfo> readL1BlockInfo(std::span<const uint8_t> calldata);

// A transaction's L1 data fee and the L1 gas it is counted as, from its
// envelope bytes, by the fee rule of a block of time `blockTime`: Bedrock's
// (with 68 bytes of signature before Regolith), Ecotone's, or Fjord's over
// the compressed-size estimate; and since Jovian its DA footprint.
struct L1Cost {
  UInt256 fee;
  UInt256 gasUsed;
  uint64_t daFootprint = 0;
};
L1Cost l1CostOf(const L1BlockInfo& info, const L2BlockRules& rules, uint64_t blockTime, std::span<const uint8_t> tx);

// Sets the L1 fee fields of a verified L2 block's receipts, every one
// derived from the block's verified transactions and the L1 attributes
// deposit that opens it (a deposit pays no L1 fee: its l1Fee is 0); clears
// them where they cannot be derived, and on L1.
EngineResult<void> bindL1Fees(const RpcVerificationEngine& engine, const Header& header, const web3::BlockObject& blk,
                              ReceiptObjects& rxs);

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
// headers, and the rewards from the verified blocks and receipts. A range
// that runs below the chain's first block (block 0, or the first block of a
// chain started at a later number: the one whose verified header names the
// zero hash as its parent) starts at that block; one that runs below the
// first block the servers hold (every server asked for the block below by
// its verified hash, and none has it) starts at that block too, as such a
// server answers it. Any other block of the range that cannot be verified
// fails the call; a newest block no server has fails it as "the backend has
// no such block".
EngineFuture<FeeHistoryResult> verifiedFeeHistory(EngineRef engine, uint64_t blockCount, RtBlockIdentifier newest,
                                                  std::vector<double> percentiles);

}  // namespace verified_proxy
