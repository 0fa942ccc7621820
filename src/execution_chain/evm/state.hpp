#pragma once
// The execution state of one block as the EVM sees it: the ledger over a
// private state frame, the block and transaction values, the fork and its
// gas table. A local execution runs in the block of a given header, over
// that block's post-state, as an execution server answers a call at that
// block: the number, time, coinbase, gas limit, fees and randomness are the
// header's own, and so is the fork they select.

#include <cstdint>
#include <memory>
#include <vector>

#include "eth/common/eth_types.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/common/hardforks.hpp"
#include "execution_chain/db/ledger.hpp"
#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/types/types.hpp"

namespace execution_chain {

struct BlockContext {
  uint64_t number = 0;
  uint64_t timestamp = 0;
  uint64_t gasLimit = 0;
  uint64_t baseFeePerGas = 0;
  eth::Bytes32 prevRandao;
  UInt256 difficulty;
  Address coinbase;
  uint64_t excessBlobGas = 0;
  Hash32 parentHash;
  uint64_t slotNumber = 0;
};

struct TxContext {
  Address origin;
  UInt256 effectiveGasPrice;
  UInt256 blobBaseFee;
  const eth::Transaction* tx = nullptr;  // not owned
};

enum class VMFlag : uint8_t { ExecutionOK = 0 };

// No tracer is ever attached; the field keeps the tracing variants' test.
struct Tracer;
using TracerRef = std::shared_ptr<Tracer>;
// The block-access-list tracker; never attached on the local-execution road.
struct BlockAccessListTracker;
using BlockAccessListTrackerRef = std::shared_ptr<BlockAccessListTracker>;

struct BaseVMState {
  CommonRef comRef;
  LedgerRef ledger;
  eth::Header parent;  // the header whose post-state the run starts from
  BlockContext blockCtx;
  TxContext txCtx;
  uint8_t flags = 0;  // VMFlag bits
  EVMFork fork = EVMFork::FkFrontier;
  HardFork hardFork = HardFork::Frontier;
  TracerRef tracer;
  std::vector<eth::Bloom> receiptBlooms;
  uint64_t cumulativeGasUsed = 0;
  uint64_t blockExecutionGasUsed = 0;
  uint64_t blockStateGasUsed = 0;
  int64_t authStateGasUsed = 0;
  GasCosts gasCosts;
  uint64_t blobGasUsed = 0;
  std::vector<Log> txLogs;
  Bytes depositReqs;
  int64_t refundCounter = 0;
  BlockAccessListTrackerRef balTracker;

  uint64_t blockNumber() const noexcept { return blockCtx.number; }
  HardFork determineFork() const;
  ReadOnlyLedger readOnlyLedger() const { return ReadOnlyLedger(ledger); }
};

// The block values of `header`'s own block.
BlockContext blockContextOf(const eth::Header& header);

// A fresh state for one request in `header`'s block over `txFrame`, which
// the caller owns and disposes after the request.
BaseVMStateRef setupVmState(CommonRef com, CoreDbTxRef txFrame, const eth::Header& header);

}  // namespace execution_chain
