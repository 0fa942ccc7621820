/*
 * Runs the memory, storage and transient-storage opcodes and validates jump targets. SLOAD and
 * SSTORE take their fork's rules from storageCostsOf and work on the ledger, while TLOAD and
 * TSTORE use transient storage and charge nothing here. Charges come before the value changes they
 * pay for, so a handler that fails for lack of gas has not written its value.
 */
#include "execution_chain/evm/interpreter/op_handlers/oph_memory.hpp"

#include <algorithm>
#include <cstring>

#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/interpreter/gas_meter.hpp"
#include "execution_chain/evm/interpreter/inline_ops.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_helpers.hpp"
#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"
#include "execution_chain/evm/state.hpp"
#include "uint256/endians2.hpp"

namespace execution_chain::oph_memory {

namespace {

EvmResultVoid fail(EvmErrorCode code) noexcept { return EvmResultVoid::err(code); }

// Growth is priced from the current memory length, so this must run before memory is grown.
EvmResultVoid chargeMemory(Computation& c, Op op, GasNatural offset, GasNatural len) {
  const GasInt gas = c.vmState->gasCosts[op].m_handler()(c.memory.length, offset, len);
  return oph_helpers::consumeGas(c, gas);
}

// The slot and new value, both popped.
void popSlotValue(Computation& c, UInt256& slot, UInt256& value) {
  EvmStack& s = *c.stack;
  slot = s.popUnchecked();
  value = s.popUnchecked();
}

// An SSTORE needs more gas left than a call's stipend, so that a callee
// running on the stipend alone can never write.
EvmResultVoid sstoreSentry(const Computation& c) {
  // Having exactly the stipend left already fails; one unit more passes.
  if (c.gasMeter.executionGasLeft <= feesOf(c.vmState->fork).GasCallStipend) return fail(EvmErrorCode::OutOfGas);
  return EvmResultVoid::ok();
}

}  // namespace

EvmResultVoid mloadOp(Computation& c) { return inline_ops::runAsHandler<0x51>(c); }
EvmResultVoid mstoreOp(Computation& c) { return inline_ops::runAsHandler<0x52>(c); }
EvmResultVoid mstore8Op(Computation& c) { return inline_ops::runAsHandler<0x53>(c); }
EvmResultVoid msizeOp(Computation& c) { return inline_ops::runAsHandler<0x59>(c); }

EvmResultVoid mCopyOp(Computation& c) {
  EvmStack& s = *c.stack;
  const GasNatural dst = utils_numeric::cleanMemRef(s.peek(0));
  const GasNatural src = utils_numeric::cleanMemRef(s.peek(1));
  const GasNatural len = utils_numeric::cleanMemRef(s.peek(2));
  s.drop(3);
  // Source and destination must both be covered, so the higher offset sets the price and the
  // growth: from 64 to 0 with length 32, memory reaches 96.
  if (auto r = chargeMemory(c, Op::Mcopy, std::max(dst, src), len); r.isErr()) return r;
  // An empty copy grows nothing, however high its offsets.
  if (len == 0) return EvmResultVoid::ok();
  oph_helpers::growMemory(c, std::max(dst, src), len);
  // The ranges may overlap, which memcpy does not allow.
  if (dst != src) std::memmove(c.memory.data + dst, c.memory.data + src, static_cast<size_t>(len));
  return EvmResultVoid::ok();
}

EvmResultVoid sloadOp(Computation& c) {
  const StorageCosts& k = storageCostsOf(c.vmState->fork);
  EvmStack& s = *c.stack;
  const Address& a = c.msg->currentTarget;
  const UInt256 slot = s.peek(0);
  Ledger& ledger = *c.vmState->ledger;
  // Hashed once and passed to both ledger lookups.
  const uint64_t h = Ledger::slotHash(slot);
  if (k.accessList) {
    // warmAccess both marks the slot and tells whether it was cold, so it may run only once per
    // access.
    const bool cold = ledger.warmAccess(a, slot, h);
    if (auto r = oph_helpers::consumeGas(c, cold ? k.sloadCold : k.sloadWarm); r.isErr()) return r;
  }
  if (auto* t = computation::balTracker(c)) t->trackStorageRead(a, slot);
  s.peek(0) = ledger.getStorage(a, slot, h);
  return EvmResultVoid::ok();
}

EvmResultVoid sstoreOp(Computation& c) {
  const StorageCosts& k = storageCostsOf(c.vmState->fork);
  UInt256 slot, value;
  popSlotValue(c, slot, value);
  // The static check and the sentry come before any ledger access, so a write refused by them
  // neither warms the slot nor records a read.
  if (auto r = oph_helpers::checkInStaticContext(c); r.isErr()) return r;
  if (k.stipendSentry) {
    if (auto r = sstoreSentry(c); r.isErr()) return r;
  }
  Ledger& ledger = *c.vmState->ledger;
  const Address& a = c.msg->currentTarget;
  const uint64_t h = Ledger::slotHash(slot);
  const GasInt access = k.accessList ? (ledger.warmAccess(a, slot, h) ? k.sstoreCold : k.sstoreWarm) : 0;
  BlockAccessListTracker* t = computation::balTracker(c);
  // Metering has to read the slot's current value, so a read is recorded even if the charge below
  // then fails.
  if (t) t->trackStorageRead(a, slot);
  const Ledger::SlotValues sv = ledger.getStorageForWrite(a, slot, k.readsOriginal, h);
  // The price depends on the new value, the current one and, under net metering, the one at the
  // start of the transaction.
  const SStoreGasResult g = c.vmState->gasCosts[Op::Sstore].ss_handler()(value, {sv.current, sv.original});
  if (auto r = oph_helpers::consumeGas(c, access + g.gasCost); r.isErr()) return r;
  // State gas (only the metering of the forks that have it gives any).
  if (g.creditStateGas != 0) creditStateGasRefund(c.gasMeter, g.creditStateGas);
  // Comes after the credit above. If it fails, neither the refund nor the write below happens.
  if (g.stateGas != 0) {
    if (auto r = chargeStateGas(c.gasMeter, g.stateGas, "storage slot"); r.isErr()) return r;
  }
  c.gasMeter.refundCounter += g.gasRefund;
  if (k.tracksWrites && t) t->trackStorageWrite(a, slot, value);
  ledger.setStorage(a, slot, value, h);
  return EvmResultVoid::ok();
}

EvmResultVoid tloadOp(Computation& c) {
  EvmStack& s = *c.stack;
  // Keyed by the running account's address, so each account sees only its own slots. The value
  // replaces the key on the stack.
  s.peek(0) = transientLoad(c, c.msg->currentTarget, s.peek(0));
  return EvmResultVoid::ok();
}

EvmResultVoid tstoreOp(Computation& c) {
  UInt256 key, value;
  popSlotValue(c, key, value);
  // Written to this frame's own storage; mergeChild passes it to the caller only if the frame
  // succeeds.
  c.transientStorage.setStorage(c.msg->currentTarget, key, value);
  return EvmResultVoid::ok();
}

EvmResultVoid jumpImpl(Computation& c, const UInt256& target) {
  const int64_t len = c.code.len();
  // A target above 64 bits is refused by its upper limbs, before the low limb alone could pass as
  // valid. With 10 bytes of code, 0 to 9 get through.
  if (len == 0 || (target.limbs[1] | target.limbs[2] | target.limbs[3]) != 0 ||
      target.limbs[0] >= static_cast<uint64_t>(len)) {
    return fail(EvmErrorCode::InvalidJumpDest);
  }
  // pc is moved before the JUMPDEST test, so after that failure it already points at the bad
  // target. The range test above keeps the lookup inside the code.
  c.code.pc = static_cast<int64_t>(target.limbs[0]);
  if (!c.code.code->isValidJumpdest(static_cast<uint64_t>(c.code.pc))) return fail(EvmErrorCode::InvalidJumpDest);
  return EvmResultVoid::ok();
}

}  // namespace execution_chain::oph_memory
