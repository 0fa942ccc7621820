/*
 * Implements the four call instructions as one path with different parameters. Each handler pops
 * its operands into LocalParams and sets sender, target, value and flags; callImpl then prices the
 * call, charges the caller and builds the child's message. execSubCall only attaches the child
 * frame and a continuation, and the child runs after the handler has returned. When the frame
 * driver resumes the caller, the continuation settles gas, result slot, memory and return data.
 * Hard failures return an error, while a refused call returns ok with 0 on the stack.
 */
#include "execution_chain/evm/interpreter/op_handlers/oph_call.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/interpreter/gas_meter.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_helpers.hpp"
#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/evm/precompiles.hpp"
#include "execution_chain/evm/state.hpp"
#include "uint256/endians2.hpp"

namespace execution_chain::oph_call {

namespace {

// `codeAddress` names whose code runs and `currentTarget` whose account it runs in; they differ
// for CALLCODE and DELEGATECALL. `memOffset` and `memLength` are derived later from the input and
// output ranges.
struct LocalParams {
  UInt256 gas;
  UInt256 value;
  Address codeAddress;
  Address sender;
  GasNatural memInPos = 0, memInLen = 0, memOutPos = 0, memOutLen = 0;
  MsgFlags flags;
  GasNatural memOffset = 0, memLength = 0;
  Address currentTarget;
};

EvmResultVoid fail(EvmErrorCode code) noexcept { return EvmResultVoid::err(code); }

// Result slot 0; the range with the larger end prices the memory (the
// output range on a tie); Precompile for an active precompile target.
void updateStackAndParams(LocalParams& p, Computation& c) {
  // popArgs left one slot for the result. The 0 stands unless the continuation overwrites it with
  // 1, so the refusal paths push nothing.
  c.stack->peek(0) = UInt256{};
  // An empty range ends at 0 whatever its position, so it never causes an expansion. Input 0+68
  // ends at 68 and output 96+32 at 128, so the output range is priced and covers both.
  const GasNatural inEnd = p.memInLen == 0 ? 0 : p.memInPos + p.memInLen;
  const GasNatural outEnd = p.memOutLen == 0 ? 0 : p.memOutPos + p.memOutLen;
  if (inEnd > outEnd) {
    p.memOffset = p.memInPos;
    p.memLength = p.memInLen;
  } else {
    p.memOffset = p.memOutPos;
    p.memLength = p.memOutLen;
  }
  if (getPrecompile(c.vmState->fork, p.codeAddress)) p.flags.incl(MsgFlag::Precompile);
}

// Without a value operand the memory operands move up one slot, which the running index takes care
// of. One slot fewer than the operand count is dropped: with 7 operands 6 go, and the last one's
// slot becomes the result slot.
void popArgs(Computation& c, LocalParams& p, bool withValue) {
  EvmStack& s = *c.stack;
  const int64_t n = withValue ? 7 : 6;
  int64_t i = 0;
  p.gas = s.peek(i++);
  p.codeAddress = wordToAddress(s.peek(i++));
  if (withValue) p.value = s.peek(i++);
  p.memInPos = utils_numeric::cleanMemRef(s.peek(i++));
  p.memInLen = utils_numeric::cleanMemRef(s.peek(i++));
  p.memOutPos = utils_numeric::cleanMemRef(s.peek(i++));
  p.memOutLen = utils_numeric::cleanMemRef(s.peek(i++));
  s.drop(n - 1);
}

// A soft failure: the lent gas back, the new-account state gas credited
// back, 0 stays in the result slot.
EvmResultVoid softFail(Computation& c, GasInt childGas, bool newAccountCharged) {
  // Only `executionGasLeft` is corrected, because `executionGasUsed` never included the child's
  // share.
  c.gasMeter.executionGasLeft += childGas;
  if (newAccountCharged) creditStateGasRefund(c.gasMeter, feesOf(c.vmState->fork).StateGasNewAccount);
  return EvmResultVoid::ok();
}

EvmResultVoid callImpl(Computation& c, Op op, LocalParams& p) {
  BaseVMState& vm = *c.vmState;
  Ledger& ledger = *vm.ledger;
  const EVMFork fork = vm.fork;
  const GasFeeRow& fees = feesOf(fork);
  updateStackAndParams(p, c);
  // The CALL entry prices all four instructions; its handlers tell them apart by `kind`.
  const GasCost& entry = vm.gasCosts[Op::Call];

  // The call's base fee is the warm access of the target (EIP-2929); a
  // cold one adds the difference.
  auto accessCost = [&]() -> GasInt {
    if (fork < EVMFork::FkBerlin) return 0;
    if (ledger.inAccessList(p.codeAddress)) return 0;
    ledger.accessList(p.codeAddress);
    return fees.GasColdAccountAccess - fees.GasWarmStorageRead;
  };
  GasParamsCall1 p1;
  p1.kind = op;
  p1.nonZeroVal = !isZero(p.value);
  p1.gasLeft = c.gasMeter.executionGasLeft;
  p1.gasCallEIP2929 = accessCost;
  p1.currentMemSize = c.memory.length;
  p1.memOffset = p.memOffset;
  p1.memLength = p.memLength;
  const auto cost1 = entry.c_handler1()(p1);
  if (cost1.isErr()) return fail(cost1.error());

  bool newAccountCharged = false;
  const bool mayCreateAccount = op == Op::Call && fork >= EVMFork::FkAmsterdam && !isZero(p.value);
  // The target is read for the new-account charge even when the call then
  // runs out of gas: it is accessed all the same.
  if (auto* t = computation::balTracker(c); t && mayCreateAccount) t->trackAddressAccess(p.currentTarget);
  if (mayCreateAccount && ledger.isAccountEmpty(p.currentTarget)) {
    const GasInt available = c.gasMeter.executionGasLeft + c.gasMeter.stateGasLeft;
    // The first test keeps the subtraction from going negative. With 100 available and a cost of
    // 120 it fails at once; with 150 and 120, the 30 left over must cover the new-account charge.
    if (available < cost1.value() || available - cost1.value() < fees.StateGasNewAccount) {
      return fail(EvmErrorCode::OutOfGas);
    }
    if (auto r = chargeStateGas(c.gasMeter, fees.StateGasNewAccount, "new account"); r.isErr()) return r;
    newAccountCharged = true;
  }

  // Before Spurious Dragon only a missing account counts as new; from then on an existing but
  // empty one does too.
  auto isNewAccount = [&]() -> bool {
    if (fork < EVMFork::FkSpurious) return !ledger.accountExists(p.currentTarget);
    return ledger.isAccountEmpty(p.currentTarget);
  };
  Message& cur = *c.msg;
  // Besides the price, this callback settles `delegateTo` on the caller's own message. The code
  // loading below relies on that, so the second gas handler has to run first.
  auto delegateCost = [&]() -> GasInt {
    if (fork < EVMFork::FkPrague) {
      cur.delegateTo = p.codeAddress;
      return 0;
    }
    cur.flags.excl(MsgFlag::Delegated);
    if (!p.flags.contains(MsgFlag::Precompile)) {
      // The code address is read for its delegation even when the call then
      // runs out of gas on the delegate's access charge: it is accessed all
      // the same. The delegate itself is reported only once it is paid for.
      if (auto* t = computation::balTracker(c)) t->trackAddressAccess(p.codeAddress);
      const CodeBytesRef code = ledger.getCode(p.codeAddress);
      if (code) {
        if (auto target = message::parseDelegation(code->bytes)) {
          cur.flags.incl(MsgFlag::Delegated);
          cur.delegateTo = *target;
          if (ledger.inAccessList(*target)) return fees.GasWarmStorageRead;
          ledger.accessList(*target);
          return fees.GasColdAccountAccess;
        }
      }
    }
    cur.delegateTo = p.codeAddress;
    return 0;
  };
  GasParamsCall2 p2;
  p2.kind = op;
  p2.nonZeroVal = p1.nonZeroVal;
  p2.gasCost1 = cost1.value();
  if (op == Op::Call) p2.isNewAccount = isNewAccount;
  // Read again, not taken from `p1`, because the new-account charge may have drawn on execution
  // gas in the meantime.
  p2.gasLeft = c.gasMeter.executionGasLeft;
  p2.gasCallDelegate = delegateCost;
  p2.contractGas = p.gas;
  const auto cost2 = entry.c_handler2()(p2);
  if (cost2.isErr()) return fail(cost2.error());
  const CallGas g = cost2.value();
  if (c.gasMeter.executionGasLeft < g.totalCost) return fail(EvmErrorCode::OutOfGas);
  c.gasMeter.executionGasLeft -= g.totalCost;
  // `totalCost` contains the gas lent to the child, which is not yet used. With a total of 10700
  // and 10000 lent, 10700 leaves the meter but only 700 counts as used.
  c.gasMeter.executionGasUsed += g.totalCost - g.childGas;

  if (auto* t = computation::balTracker(c)) t->trackAddressAccess(cur.delegateTo);
  // Cleared before the refusals below, so that a refused call also leaves empty return data.
  c.returnData.clear();
  const Address codeFrom = cur.delegateTo;
  CodeBytesRef code;
  if (p.flags.contains(MsgFlag::Precompile)) {
    if (ledger.collectWitness()) ledger.witnessCode(codeFrom);
  } else {
    code = ledger.getCode(codeFrom);
  }

  // The expansion is paid: memory grows even for a call refused for depth.
  oph_helpers::growMemory(c, p.memInPos, p.memInLen);
  oph_helpers::growMemory(c, p.memOutPos, p.memOutLen);
  // A caller at depth 1023 may still open a child at 1024; a caller at 1024 is refused.
  if (cur.depth > 1023) return softFail(c, g.childGas, newAccountCharged);
  if (auto* t = computation::balTracker(c); t && (op == Op::Call || op == Op::CallCode))
    t->trackAddressAccess(p.sender);
  // No balance falls short of a zero value (and the sender, the running
  // account, has been read already).
  if ((op == Op::Call || op == Op::CallCode) && !isZero(p.value) && ledger.getBalance(p.sender) < p.value) {
    return softFail(c, g.childGas, newAccountCharged);
  }

  MessageRef msg = newMessage(c.child);
  // STATICCALL also becomes kind Call. Its zero value makes the transfer in beforeExec move
  // nothing, and the Static flag carries the restriction.
  msg->kind = op == Op::CallCode       ? CallKind::CallCode
              : op == Op::DelegateCall ? CallKind::DelegateCall
                                       : CallKind::Call;
  msg->depth = cur.depth + 1;
  msg->gas = g.childGas;
  // The whole reservoir is lent, leaving the caller 0 while the child runs. This must follow the
  // refusals above, which return without restoring it.
  msg->stateGasReservoir = std::exchange(c.gasMeter.stateGasLeft, 0);
  msg->sender = p.sender;
  msg->currentTarget = p.currentTarget;
  msg->codeAddress = p.codeAddress;
  msg->value = p.value;
  if (p.memInLen > 0) {
    // The input is a pointer into the caller's memory, not a copy. Both ranges were grown
    // beforehand because growth could move the buffer, and the caller does not run until the child
    // has ended.
    msg->dataPtr = c.memory.data + p.memInPos;
    msg->dataLen = p.memInLen;
  }
  msg->flags = p.flags;
  execSubCall(c, std::move(msg), std::move(code), p.memOutPos, p.memOutLen, newAccountCharged);
  return EvmResultVoid::ok();
}

}  // namespace

Address wordToAddress(const UInt256& w) noexcept {
  // The low 20 bytes, big-endian: 4 of limb 2, then limbs 1 and 0.
  uint8_t be[24];
  uint256::detail::storeBE64(be, w.limbs[2]);
  uint256::detail::storeBE64(be + 8, w.limbs[1]);
  uint256::detail::storeBE64(be + 16, w.limbs[0]);
  Address a;
  // Skipping 4 bytes drops the high half of limb 2; limb 3 was never stored. Together these are
  // the 12 high bytes of the word, which are ignored even if nonzero.
  std::memcpy(a.data.data(), be + 4, 20);
  return a;
}

void execSubCall(Computation& caller, MessageRef msg, CodeBytesRef code, GasNatural memOutPos, GasNatural memOutLen,
                 bool newAccountCharged) {
  caller.child = newComputation({.vmState = caller.vmState,
                                 .msg = std::move(msg),
                                 .code = std::move(code),
                                 .keepStack = false,
                                 .balTracker = caller.vmState->balTracker != nullptr},
                                std::move(caller.child));
  // The output window in one word (both are below 2^32 once clamped), so
  // that the closure fits in the continuation without an allocation.
  SVP_ASSERT(memOutPos >= 0 && memOutPos <= UINT32_MAX && memOutLen >= 0 && memOutLen <= UINT32_MAX,
             "output window beyond the clamp");
  // Position 128 and length 32 pack to 0x8000000020; the continuation shifts and masks them apart
  // again.
  const uint64_t window = static_cast<uint64_t>(memOutPos) << 32 | static_cast<uint64_t>(memOutLen);
  caller.continuation = [window, newAccountCharged](Computation& c) -> EvmResultVoid {
    const auto memOutPos = static_cast<GasNatural>(window >> 32);
    const auto memOutLen = static_cast<GasNatural>(window & UINT32_MAX);
    c.continuation = nullptr;
    Computation& child = *c.child;
    const bool amsterdam = c.vmState->fork >= EVMFork::FkAmsterdam;
    // Gas is settled first, for failed children too, and the later steps depend on `child.error`.
    oph_helpers::foldChildGas(c, child, amsterdam);
    // The failed child's rollback undid the transfer that would have created the account, so its
    // charge is credited back.
    if (child.error && amsterdam && newAccountCharged) {
      creditStateGasRefund(c.gasMeter, feesOf(c.vmState->fork).StateGasNewAccount);
    }
    if (!child.error) {
      oph_helpers::mergeChild(c, child);
      c.stack->peek(0) = UInt256{1};
    }
    if (!child.output.empty()) {
      // Output is copied for failed children as well, which is how revert data reaches memory.
      // With 10 bytes of output and a window of 32, the other 22 bytes keep their old contents.
      const auto n = std::min<GasNatural>(static_cast<GasNatural>(child.output.size()), memOutLen);
      if (n > 0) {
        if (c.memory.length < memOutPos + n) return EvmResultVoid::err(EvmErrorCode::MemoryFull);
        std::memcpy(c.memory.data + memOutPos, child.output.data(), static_cast<size_t>(n));
      }
    }
    // Moved only after the copy above; the full output becomes return data, even where the window
    // cut it short.
    c.returnData = std::move(child.output);
    child.output.clear();
    return EvmResultVoid::ok();
  };
}

EvmResultVoid callOp(Computation& c) {
  // Checked before anything is popped or charged. The value is the third operand, and a zero value
  // is allowed in a static frame.
  if (c.msg->flags.contains(MsgFlag::Static) && !isZero(c.stack->peek(2))) return fail(EvmErrorCode::StaticContext);
  LocalParams p;
  popArgs(c, p, true);
  p.sender = c.msg->currentTarget;
  // Inheriting the flags passes Static on to every frame below a static one.
  p.flags = c.msg->flags;
  p.currentTarget = p.codeAddress;
  return callImpl(c, Op::Call, p);
}

// Runs the other account's code in the current account. A value in a static frame is not refused
// here, since beforeExec moves nothing for this kind.
EvmResultVoid callCodeOp(Computation& c) {
  LocalParams p;
  popArgs(c, p, true);
  p.sender = c.msg->currentTarget;
  p.flags = c.msg->flags;
  p.currentTarget = c.msg->currentTarget;
  return callImpl(c, Op::CallCode, p);
}

EvmResultVoid delegateCallOp(Computation& c) {
  LocalParams p;
  popArgs(c, p, false);
  // Value and sender come from the running frame, so the code sees the same caller and value as
  // its caller did; the value is only reported, not transferred.
  p.value = c.msg->value;
  p.sender = c.msg->sender;
  p.currentTarget = c.msg->currentTarget;
  p.flags = c.msg->flags;
  return callImpl(c, Op::DelegateCall, p);
}

EvmResultVoid staticCallOp(Computation& c) {
  LocalParams p;
  popArgs(c, p, false);
  p.value = UInt256{};
  p.sender = c.msg->currentTarget;
  p.currentTarget = p.codeAddress;
  // Flags start fresh with Static set, whatever the caller's flags were.
  p.flags = MsgFlags{MsgFlag::Static};
  return callImpl(c, Op::StaticCall, p);
}

}  // namespace execution_chain::oph_call
