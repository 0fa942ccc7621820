#include "execution_chain/rpc/call_evm_rpc.hpp"

#include <algorithm>

#include "execution_chain/evm/gas_costs.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "uint256/io.hpp"

namespace execution_chain {

namespace {

// From Osaka on no transaction may carry more gas than this (EIP-7825):
// an estimate above it names a transaction no node accepts. From Amsterdam
// on the cap bounds only a transaction's execution gas (the run itself
// holds it there), and gas above it pays for new state.
constexpr GasInt osakaTxGasCap = 16777216;

// The transaction together with the parameters that run it; `params.tx`
// points into `tx`, so the record is never copied or moved once built.
struct PreparedCall {
  eth::Transaction tx;
  CallParams params;
  PreparedCall() = default;
  PreparedCall(const PreparedCall&) = delete;
  PreparedCall& operator=(const PreparedCall&) = delete;
};

UInt256 effectiveGasPrice(const eth::Transaction& tx, const BaseVMState& vm) {
  if (tx.txType == eth::TxType::TxLegacy || tx.txType == eth::TxType::TxEip2930) return tx.gasPrice;
  // min(feeCap, baseFee + tip) without overflow: a call that names no fee
  // caps (or zero ones) runs at price 0, as nodes answer it.
  const UInt256 baseFee{vm.blockCtx.baseFeePerGas};
  if (tx.maxFeePerGas <= baseFee) return tx.maxFeePerGas;
  return baseFee + std::min(tx.maxPriorityFeePerGas, tx.maxFeePerGas - baseFee);
}

// Converts the arguments and checks the intrinsic gas; `minGas` receives
// the larger of the intrinsic execution gas and the calldata floor.
results::Result<void, CallArgsError> prepare(PreparedCall& out, const web3::TransactionArgs& args,
                                             const BaseVMStateRef& vmState, uint64_t cap, bool checkIntrinsic) {
  auto tx = toTransaction(*vmState, args, cap);
  SVP_TRY(tx);
  out.tx = std::move(tx.value());
  // A creation carrying more init code than the fork allows is no valid
  // transaction: refused before it runs, as execution servers refuse it.
  if (const uint64_t cap = maxInitcodeSize(vmState->fork); !out.tx.to && cap > 0 && out.tx.payload.size() > cap)
    return results::err(CallArgsError{CallArgsErrorKind::initcodeTooLarge});
  const Address sender = args.from ? args.from.value() : Address{};
  const IntrinsicGas intrinsic = intrinsicGas(out.tx, vmState->hardFork, sender);
  // The intrinsic cost first, then the calldata floor, as servers check.
  if (checkIntrinsic && out.tx.gasLimit < intrinsic.execution)
    return results::err(CallArgsError{CallArgsErrorKind::intrinsicGas, out.tx.gasLimit, intrinsic.execution});
  if (checkIntrinsic && out.tx.gasLimit < intrinsic.floorDataGas)
    return results::err(CallArgsError{CallArgsErrorKind::floorDataGas, out.tx.gasLimit, intrinsic.floorDataGas});
  out.params.vmState = vmState;
  out.params.effectiveGasPrice = effectiveGasPrice(out.tx, *vmState);
  out.params.sender = sender;
  out.params.isCreate = !out.tx.to;
  out.params.tx = &out.tx;
  out.params.intrinsic = intrinsic;
  return results::ok();
}

CallError invalidRequest(std::string message) {
  return CallError{CallErrorKind::invalidRequest, std::move(message), {}};
}

// Arguments that cannot run; a gas limit below the intrinsic cost keeps
// the servers' text.
CallError refusedArgs(const CallArgsError& e) {
  const bool gasShort = e.kind == CallArgsErrorKind::intrinsicGas || e.kind == CallArgsErrorKind::floorDataGas;
  return CallError{gasShort ? CallErrorKind::intrinsicGas : CallErrorKind::invalidRequest, results::textOf(e), {}};
}

void logFundsCap(const GasSearchWarnings::FundsCap& c) {
  SVP_WARN("Gas estimation capped by limited funds", ("original", c.original),
           ("balance", uint256::toString(c.balance)), ("sent", uint256::toString(c.sent)),
           ("feePerGas", uint256::toString(c.feePerGas)), ("fundable", uint256::toString(c.fundable)));
}

void logAboveCap(GasInt requested, GasInt cap) {
  SVP_WARN("Caller gas above allowance, capping", ("requested", requested), ("cap", cap));
}

}  // namespace

GasInt plainTransferGas(EVMFork fork) { return fork < EVMFork::FkAmsterdam ? 21000 : 12000; }

CallError gasAllowanceError(GasInt gas) {
  return CallError{CallErrorKind::gasAllowance, "gas required exceeds allowance (" + std::to_string(gas) + ")", {}};
}

void GasSearchWarnings::log() const {
  if (fundsCap) logFundsCap(fundsCap.value());
  if (aboveCap) logAboveCap(aboveCap.value(), EVM_CALL_GAS_CAP);
  if (aboveTxCap) logAboveCap(aboveTxCap.value(), osakaTxGasCap);
}

results::Result<CallResult, CallError> rpcCallEvm(const web3::TransactionArgs& args, const eth::Header&,
                                                  const BaseVMStateRef& vmState, uint64_t cap) {
  PreparedCall call;
  auto ready = prepare(call, args, vmState, cap, true);
  if (!ready) return results::err(refusedArgs(ready.error()));
  return results::ok(runComputation(call.params));
}

results::Result<GasInt, CallError> rpcEstimateGas(const web3::TransactionArgs& args, const eth::Header& header,
                                                  const BaseVMStateRef& vmState, uint64_t cap, int* trials,
                                                  GasSearchWarnings* held) {
  using Fail = CallError;
  if (held != nullptr) *held = GasSearchWarnings{};
  PreparedCall call;
  auto ready = prepare(call, args, vmState, cap, false);
  if (!ready) return results::err(refusedArgs(ready.error()));
  BaseVMState& vm = *vmState;
  Ledger& ledger = *vm.ledger;
  const GasInt txGas = plainTransferGas(vm.fork);
  const GasInt minGas = std::max(call.params.intrinsic.execution, call.params.intrinsic.floorDataGas);

  GasInt lo = txGas - 1;
  GasInt hi = header.gasLimit;
  if (args.gas && web3::toU64(args.gas.value()) >= txGas) hi = web3::toU64(args.gas.value());

  const UInt256 feeCap = call.params.effectiveGasPrice;
  if (!isZero(feeCap)) {
    if (!args.from) return results::err(invalidRequest("source is none, expect some"));
    const UInt256 balance = vm.readOnlyLedger().getBalance(args.from.value());
    UInt256 available = balance;
    if (args.value) {
      const UInt256& value = args.value.value();
      if (value >= balance)
        return results::err(Fail{CallErrorKind::insufficientFunds,
                                 "insufficient funds for transfer: balance " + uint256::toString(balance) + ", value " +
                                     uint256::toString(value),
                                 {}});
      available = balance - value;
    }
    const UInt256 allowance = available / feeCap;
    if (allowance < UInt256{UINT64_MAX} && allowance < UInt256{hi}) {
      const GasSearchWarnings::FundsCap c{hi, balance, args.value ? args.value.value() : UInt256{}, feeCap, allowance};
      if (held != nullptr) held->fundsCap = results::ok(c);
      else logFundsCap(c);
      hi = allowance.limbs[0];
    }
  }
  if (hi > EVM_CALL_GAS_CAP) {
    if (held != nullptr) held->aboveCap = results::ok(hi);
    else logAboveCap(hi, EVM_CALL_GAS_CAP);
    hi = EVM_CALL_GAS_CAP;
  }
  if (vm.fork >= EVMFork::FkOsaka && vm.fork < EVMFork::FkAmsterdam && hi > osakaTxGasCap) {
    // Only a caller's own gas above the cap is worth a warning: the call
    // gas a request without `gas` is given, and a bound taken from the
    // funds or the block, are no caller's ask.
    const GasInt asked = args.gas ? web3::toU64(args.gas.value()) : 0;
    if (asked > osakaTxGasCap && asked != EVM_CALL_GAS_CAP) {
      if (held != nullptr) held->aboveTxCap = results::ok(hi);
      else logAboveCap(hi, osakaTxGasCap);
    }
    hi = osakaTxGasCap;
  }

  // A trial run at `gas`; any failure counts as too little gas. Short of
  // the intrinsic cost, or out of gas, is told as execution servers tell it
  // of the highest limit tried, naming that limit; clients read these
  // words (viem as a failed execution).
  auto executable = [&](GasInt gas) -> results::Result<CallResult, Fail> {
    if (gas < minGas) return results::err(gasAllowanceError(gas));
    call.tx.gasLimit = gas;
    if (trials != nullptr) ++*trials;
    auto sp = ledger.beginSavePoint();
    CallResult r = runComputation(call.params);
    ledger.rollback(sp);
    if (!r.error.empty()) {
      const CallErrorKind kind = r.fundsShort                     ? CallErrorKind::insufficientFunds
                                 : r.status == StatusCode::Revert ? CallErrorKind::reverted
                                                                  : CallErrorKind::executionFailed;
      if (kind == CallErrorKind::executionFailed && r.status == StatusCode::OutOfGas)
        return results::err(gasAllowanceError(gas));
      return results::err(Fail{kind, std::move(r.error), std::move(r.output)});
    }
    return results::ok(std::move(r));
  };

  if (!call.params.isCreate && call.tx.payload.empty() && ledger.getCodeSize(call.tx.to.value()) == 0) {
    if (executable(txGas)) return results::ok(txGas);
  }
  auto r = executable(hi);
  if (!r) return results::err(std::move(r.error()));
  const GasInt used = r.value().gasUsed;
  if (used > 0) lo = std::max(lo, used - 1);
  const GasInt optimistic = (used + feesOf(vm.fork).GasCallStipend) * 64 / 63;
  if (optimistic < hi) {
    if (executable(optimistic)) hi = optimistic;
    else lo = optimistic;
  }
  while (lo + 1 < hi) {
    const GasInt mid = (hi + lo) / 2;
    if (executable(mid)) hi = mid;
    else lo = mid;
  }
  return results::ok(hi);
}

}  // namespace execution_chain
