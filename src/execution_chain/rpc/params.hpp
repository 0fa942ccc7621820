#pragma once
// Turning eth_call-style arguments into a transaction for the block a VM
// state executes: checks of the fields against that block's fork and of the
// fee fields against each other and the base fee, then the defaults.

#include <cstdint>
#include <string>

#include "eth/common/eth_types.hpp"
#include "execution_chain/evm/state.hpp"
#include "web3/eth_api_types.hpp"

namespace execution_chain {

// The gas cap and default gas of every local execution.
inline constexpr uint64_t EVM_CALL_GAS_CAP = 50'000'000;

// `cap` bounds the gas; a larger requested gas is lowered to it.
results::Result<eth::Transaction, std::string> toTransaction(const BaseVMState& vmState,
                                                             const web3::TransactionArgs& args, uint64_t cap);

}  // namespace execution_chain
