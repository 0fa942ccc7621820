#pragma once
// The execution state of one block as the EVM sees it: the ledger over a
// private state frame, the block and transaction values, the fork and its
// gas table. A local execution runs as the block after a given header: the
// header becomes the parent, the block number is its number + 1, and the
// other block values are the header's own.

#include <cstdint>
#include <memory>
#include <vector>

#include "eth/common/eth_types.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/common/hardforks.hpp"
#include "execution_chain/db/ledger.hpp"
#include "execution_chain/evm/interpreter/gas_costs.hpp"
#include "execution_chain/evm/types.hpp"

namespace execution_chain {

struct BlockContext {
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
  eth::Header parent;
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

  uint64_t blockNumber() const noexcept { return parent.number + 1; }
  HardFork determineFork() const;
  ReadOnlyLedger readOnlyLedger() const { return ReadOnlyLedger(ledger); }
};

// The block values of the block after `header`; the second form takes the
// header's hash from a caller that already has it.
BlockContext blockContextAfter(const eth::Header& header);
BlockContext blockContextAfter(const eth::Header& header, const Hash32& headerHash);

// A fresh state for one request over `txFrame`, which the caller owns and
// disposes after the request. REQUIRES (second form): headerHash is the
// hash of `header`.
BaseVMStateRef setupVmState(CommonRef com, CoreDbTxRef txFrame, const eth::Header& header);
BaseVMStateRef setupVmState(CommonRef com, CoreDbTxRef txFrame, const eth::Header& header, const Hash32& headerHash);

}  // namespace execution_chain
