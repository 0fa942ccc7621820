#pragma once
// Executing one transaction against a prepared VM state: the gas purchase,
// the warm access list, EIP-7702 authorizations, the top frame, the frame
// driver, and the refunds with the calldata floor.

#include <string>

#include "eth/common/eth_types.hpp"
#include "execution_chain/evm/state.hpp"
#include "execution_chain/transaction/call_types.hpp"

namespace execution_chain {

struct CallParams {
  BaseVMStateRef vmState;
  UInt256 effectiveGasPrice;
  Address sender;
  bool isCreate = false;
  const eth::Transaction* tx = nullptr;
  IntrinsicGas intrinsic;
};

struct CallResult {
  std::string error;  // empty on success
  StatusCode status = StatusCode::None;
  uint64_t gasUsed = 0;
  Address contractAddress;
  Bytes output;
};

// Runs the transaction; every ledger change stays journaled under the
// caller's save point. A sender whose balance cannot cover
// gasLimit * price (+ blob fee) + value gets the error
// "insufficient funds for gas * price + value" and nothing runs.
CallResult runComputation(const CallParams& params);

// From Amsterdam: applies the transaction's authorizations with their gas
// and prepares the top frame's code; false (frame error set, everything
// undone) when a charge fails.
bool topFrameAuthAndDelegation(const CallParams& params, Computation& c);

}  // namespace execution_chain
