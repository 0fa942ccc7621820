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

// Why call arguments make no transaction the block could hold. Each is the
// caller's mistake; the text is what the JSON-RPC error says.
enum class CallArgsErrorKind : uint8_t {
  accessListBeforeBerlin,      // "accessList field before Berlin"
  feeFieldsBeforeLondon,       // "maxFeePerGas or maxPriorityFeePerGas field before London"
  blobHashesBeforeCancun,      // "blobVersionedHashes field before Cancun"
  authorizationsBeforePrague,  // "authorizationList field before Prague"
  framesBeforeBogota,          // "frames or signatures field before Bogota"
  dataInputDiffer,             // "both \"data\" and \"input\" are set and not equal"
  mixedFeeStyles,              // "Invalid combinations of pre and post 1559 fee styles"
  blobFeeWithoutHashes,        // "maxFeePerBlobGas specified without blobVersionedHashes"
  missingBlobHashes,           // "blob transaction missing blob hashes"
  tipAboveFeeCap,              // "max priority fee per gas higher than max fee per gas"
  feeCapBelowBaseFee,          // "max fee per gas less than block base fee"
  gasCostPast256Bits,          // "insufficient funds for gas * price: required balance exceeds 256 bits"
  initcodeTooLarge,            // "max initcode size exceeded"
  intrinsicGas,                // "intrinsic gas too low: have <have>, want <want>"
  floorDataGas,                // "insufficient gas for floor data gas cost: have <have>, want <want>"
};
struct CallArgsError {
  CallArgsErrorKind kind;
  uint64_t have = 0;  // intrinsicGas, floorDataGas: the gas limit
  uint64_t want = 0;  // intrinsicGas: the intrinsic gas; floorDataGas: the calldata floor
  bool operator==(const CallArgsError&) const = default;
};
void appendText(std::string& out, const CallArgsError& e);

// `cap` bounds the gas; a larger requested gas is lowered to it.
results::Result<eth::Transaction, CallArgsError> toTransaction(const BaseVMState& vmState,
                                                               const web3::TransactionArgs& args, uint64_t cap);

}  // namespace execution_chain
