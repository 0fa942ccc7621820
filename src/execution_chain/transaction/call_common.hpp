#pragma once
// Executing one transaction against a prepared VM state: the gas purchase,
// the warm access list, EIP-7702 authorizations, the top frame, the frame
// driver, and the refunds with the calldata floor.

#include <ostream>
#include <string>
#include <string_view>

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

// Why a call could not be answered at all, as opposed to an execution that
// ran and failed (which a CallResult reports in `error` and `status`).
enum class CallErrorKind : uint8_t {
  invalidRequest,     // the caller's arguments cannot run: no `to`, gas above the cap, a field the
                      // fork does not know, funds short of the intrinsic cost
  stateUnavailable,   // the state backend answered none for an account, slots, code or a block hash
  runLimit,           // the runs allowed per request were spent before the state was complete
  executionFailed,    // gas estimation only: the execution fails at every gas limit tried
  reverted,           // gas estimation only: the execution ends in REVERT; `output` holds its data
  intrinsicGas,       // the gas limit below the intrinsic cost or calldata floor; the servers' text
  gasAllowance,       // gas estimation only: out of gas (or short of the intrinsic cost) at the highest
                      // gas limit allowed; the servers' text "gas required exceeds allowance (<limit>)"
  insufficientFunds,  // gas estimation only: the sender cannot pay the value (or, at no gas price, the
                      // value at every gas limit); the text is the one execution servers answer
  busy,               // every EVM worker busy and the queue full: refused without running
  timedOut,           // a run went past the wall-clock bound of one execution
};
std::string_view enumName(CallErrorKind k) noexcept;

struct CallError {
  CallErrorKind kind = CallErrorKind::invalidRequest;
  std::string message;  // the text a user sees, after the caller's prefix
  Bytes output;         // the revert data of a `reverted` estimation, empty otherwise
  bool operator==(const CallError&) const = default;
};
// The text form is the message (what logs and test failures show).
inline void appendText(std::string& out, const CallError& e) { out += e.message; }
std::ostream& operator<<(std::ostream& os, const CallError& e);

struct CallResult {
  std::string error;        // empty on success
  bool fundsShort = false;  // the sender could not pay and nothing ran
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
