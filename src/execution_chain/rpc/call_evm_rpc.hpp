#pragma once
// One execution of eth_call-style arguments on a VM state's ledger, and the
// search for the smallest gas limit with which they execute without error.
// Both read only what the ledger already holds; neither fetches state.

#include <cstdint>
#include <string>

#include "execution_chain/rpc/params.hpp"
#include "execution_chain/transaction/call_common.hpp"
#include "web3/eth_api_types.hpp"

namespace execution_chain {

// A failed or reverted execution is reported inside the CallResult; the
// error side holds argument and intrinsic-gas failures (`invalidRequest`).
results::Result<CallResult, CallError> rpcCallEvm(const web3::TransactionArgs& args, const eth::Header& header,
                                                  const BaseVMStateRef& vmState, uint64_t cap);

// A plain transfer's gas, the least any estimate is: 21000, 12000 from
// Amsterdam on. A `gas` below it bounds no estimate, as execution servers
// read it.
GasInt plainTransferGas(EVMFork fork);
// The `gasAllowance` error of an estimate that does not fit `gas`, in the
// words execution servers answer it.
CallError gasAllowanceError(GasInt gas);

// The WARN lines of one gas search where its upper bound is lowered: to
// what the sender's funds pay for, to the call gas cap, and under Osaka's
// rules to the most gas a transaction may carry. A caller that searches
// again over more state holds them back and logs only those of the search
// it answers with.
struct GasSearchWarnings {
  struct FundsCap {
    GasInt original = 0;
    UInt256 balance, sent, feePerGas, fundable;
  };
  results::Opt<FundsCap> fundsCap;
  results::Opt<GasInt> aboveCap;    // the bound before it was lowered to the cap
  results::Opt<GasInt> aboveTxCap;  // the bound before it was lowered to the transaction gas cap
  // Writes the lines noted, in the order the search met them.
  void log() const;
};

// Errors: `invalidRequest` (arguments, sender or funds short of the
// intrinsic cost), `insufficientFunds` (the value at or above the balance),
// `gasAllowance` ("gas required exceeds allowance (<limit>)", as execution
// servers say: out of gas, or short of the intrinsic cost, at the highest
// gas limit allowed), `executionFailed` and `reverted` (any other failure
// of the run at that limit; `reverted` keeps the revert data in `output`). `trials`, when given, receives the number
// of EVM executions the search made; `held`, when given, the search's WARN
// lines instead of the log.
results::Result<GasInt, CallError> rpcEstimateGas(const web3::TransactionArgs& args, const eth::Header& header,
                                                  const BaseVMStateRef& vmState, uint64_t cap, int* trials = nullptr,
                                                  GasSearchWarnings* held = nullptr);

}  // namespace execution_chain
