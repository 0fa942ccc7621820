#pragma once
// The gas a transaction costs before any code runs, and its calldata floor.

#include <cstdint>

#include "eth/common/eth_types.hpp"
#include "execution_chain/common/hardforks.hpp"

namespace execution_chain {

struct IntrinsicGas {
  uint64_t execution = 0;
  uint64_t floorDataGas = 0;  // applied by the transaction driver from Prague on
};

IntrinsicGas intrinsicGas(const eth::Transaction& tx, HardFork hardFork, const eth::Address& sender);

// The most init code one creation may run (EIP-3860, raised in Amsterdam);
// 0 before Shanghai, which set no bound.
uint64_t maxInitcodeSize(EVMFork fork) noexcept;

}  // namespace execution_chain
