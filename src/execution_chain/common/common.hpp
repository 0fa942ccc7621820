#pragma once
// CommonRef: the chain holder the EVM's VM state refers to (the chain's
// configuration and fork transition table, over the state database), and
// the two chain-dependent computations of execution: the blob base fee and
// whether a block is past the merge.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "eth/common/base_types.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/common/hardforks.hpp"
#include "results/results.hpp"
#include "uint256/uint256.hpp"

namespace execution_chain {

// The state database (defined with the database facade).
struct CoreDb;
using CoreDbRef = std::shared_ptr<CoreDb>;

struct Common {
  CoreDbRef db;
  ChainConfig config;
  ForkTransitionTable forkTransitionTable;
  uint256::UInt256 networkId;
  eth::Hash32 startOfHistory;
  std::string extraData;
  uint64_t gasLimit = 0;
  bool statelessProvider = false;
  bool statelessWitnessValidation = false;
  bool parallelSenderRecovery = false;
  bool optimisticStatePrefetch = false;
  bool balStatePrefetch = false;
  bool balParallelExecution = false;

  // The fork of a block.
  HardFork toHardFork(const ForkDeterminationInfo& info) const {
    return execution_chain::toHardFork(forkTransitionTable, info);
  }
  EVMFork toEVMFork(const ForkDeterminationInfo& info) const { return execution_chain::toEVMFork(toHardFork(info)); }
};
using CommonRef = std::shared_ptr<Common>;

// "<product>/v<version>-<short commit>".
std::string clientIdentification();

// The fork transition table of a configuration (after the DAO check).
ForkTransitionTable forkTransitionTableOf(const ChainConfig& config);

// A chain holder over `db`. A configuration whose forks are out of order is
// refused (and logged with the two forks).
results::Result<CommonRef, ChainSetupError> newCommonRef(CoreDbRef db, ChainConfig config);

// The EIP-4844 blob base fee for `excessBlobGas` under the fork's blob
// schedule; 0 before Cancun. A fork without a schedule is a defect.
uint256::UInt256 getBlobBaseFee(uint64_t excessBlobGas, const Common& com, HardFork fork);

// Whether block `number` is past the merge.
// `parentScore` gives the parent's total difficulty when it is known.
bool proofOfStake(const ChainConfig& config, BlockNumber number, const uint256::UInt256& difficulty,
                  const std::function<results::Opt<uint256::UInt256>()>& parentScore);

}  // namespace execution_chain
