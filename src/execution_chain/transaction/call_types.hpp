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

}  // namespace execution_chain
