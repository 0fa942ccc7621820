/*
 * Drives EVM frames with a loop that follows child and parent pointers. A frame's `continuation`
 * steers it: set after executeOpcodes, it means that a child is waiting; empty, that the frame has
 * ended. beforeExec opens the save point that afterExec commits or rolls back, so the two must
 * pair up once per frame. Failures travel as `error` on the frame, and afterExec chooses between
 * commit and rollback by it. The loop table is shared by all frames and must be filled through
 * registerRunVM before non-empty code can run.
 */
#include "execution_chain/evm/interpreter/interpreter_dispatch.hpp"

#include <array>
#include <string>
#include <utility>

#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/interpreter/gas_meter.hpp"
#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/evm/precompiles.hpp"
#include "execution_chain/evm/state.hpp"

namespace execution_chain::interpreter_dispatch {

namespace {

constexpr size_t forkCount = static_cast<size_t>(EVMFork::FkBogota) + 1;
// Indexed by rule set, then by 1 with a tracer and 0 without. An entry stays null until it is
// registered, and runLoop reports a null one as EvmBug.
std::array<std::array<RunVMFn, 2>, forkCount> loops{};

bool isCreate(const Message& m) noexcept { return m.kind == CallKind::Create || m.kind == CallKind::Create2; }

void setDispatchError(Computation& c, EvmErrorCode code) {
  std::string msg = "Opcode Dispatch Error: ";
  msg += errorCodeName(code);
  msg += ", depth=";
  msg += std::to_string(c.msg->depth + 1);
  // Running out of gas keeps its status apart: callers name it as servers do.
  const StatusCode status = code == EvmErrorCode::OutOfGas ? StatusCode::OutOfGas : StatusCode::Failure;
  computation::setError(c, status, std::move(msg), true);
}

// Used for a failed frame: state gas returns to what the message brought, and the part that
// spilled into execution gas goes back there. With a reservoir of 100, 0 left and 50 spilled, the
// frame ends with 100 state gas and 50 more execution gas.
void refillFrameStateGas(Computation& c) {
  c.gasMeter.stateGasLeft = c.msg->stateGasReservoir;
  c.gasMeter.executionGasLeft += c.gasMeter.stateGasSpilled;
  c.gasMeter.stateGasSpilled = 0;
}

EvmResultVoid runLoop(Computation& c) {
  // Empty code stops at once, whatever the rule set.
  if (c.code.len() == 0) return EvmResultVoid::ok();
  const auto fork = static_cast<size_t>(c.vmState->fork);
  RunVMFn fn = loops[fork][c.vmState->tracer ? 1 : 0];
  if (fn == nullptr) return EvmResultVoid::err(EvmErrorCode::EvmBug);
  return fn(c);
}

}  // namespace

void registerRunVM(EVMFork fork, bool tracing, RunVMFn fn) noexcept {
  loops[static_cast<size_t>(fork)][tracing ? 1 : 0] = fn;
}

void beforeExec(Computation& c) {
  // The save point comes first so that a rollback also undoes the transfer and the nonce below.
  // CallCode and DelegateCall frames match neither branch and move no value.
  computation::beginSavePoint(c);
  const Message& m = *c.msg;
  Ledger& ledger = *c.vmState->ledger;
  const EVMFork fork = c.vmState->fork;
  const bool touch = fork <= EVMFork::FkLondon;
  BlockAccessListTracker* t = computation::balTracker(c);
  if (isCreate(m)) {
    if (t) t->trackSubBalanceChange(m.sender, m.value);
    ledger.subBalance(m.sender, m.value);
    if (t) t->trackAddBalanceChange(m.currentTarget, m.value);
    ledger.clearStorage(m.currentTarget);
    ledger.addBalance(m.currentTarget, m.value, touch);
    if (fork >= EVMFork::FkSpurious) {
      if (t) t->trackIncNonceChange(m.currentTarget);
      ledger.incNonce(m.currentTarget);
    }
    eip7708::emitTransferLog(c);
  } else if (m.kind == CallKind::Call) {
    if (t) t->trackSubBalanceChange(m.sender, m.value);
    ledger.subBalance(m.sender, m.value);
    if (t) t->trackAddBalanceChange(m.currentTarget, m.value);
    ledger.addBalance(m.currentTarget, m.value, touch);
    eip7708::emitTransferLog(c);
  }
}

void executeOpcodes(Computation& c) {
  if (c.continuation) {
    // The closure is moved out because it may clear or replace `c.continuation` while it runs,
    // which would destroy it under itself. The cleared field also lets the check below tell a new
    // suspension from the old one.
    Continuation k = std::move(c.continuation);
    c.continuation = nullptr;
    const EvmResultVoid r = k(c);
    if (r.isErr()) {
      setDispatchError(c, r.error());
      return;
    }
    if (c.continuation) return;  // suspended again, on a new child
  } else if (c.msg->flags.contains(MsgFlag::Precompile)) {
    execPrecompile(c);
    return;
  }
  const EvmResultVoid r = runLoop(c);
  if (r.isErr()) setDispatchError(c, r.error());
}

void writeContract(Computation& c) {
  const size_t n = c.output.size();
  if (n == 0) return;
  const EVMFork fork = c.vmState->fork;
  if (fork >= EVMFork::FkLondon && c.output[0] == 0xEF) {
    computation::setError(c, StatusCode::ContractValidationFailure, true);
    return;
  }
  GasMeter& gm = c.gasMeter;
  if (fork >= EVMFork::FkAmsterdam) {
    if (n > 65536) {
      computation::setError(c, StatusCode::OutOfGas, true);
      return;
    }
    // EIP-8037: the code is hashed in execution gas and stored in state gas.
    const GasFeeRow& fees = feesOf(fork);
    const GasInt hashing = fees.GasSha3Word * static_cast<GasInt>(utils_numeric::wordCount(static_cast<GasNatural>(n)));
    if (gm.executionGasLeft < hashing) {
      computation::setError(c, StatusCode::OutOfGas, true);
      return;
    }
    gm.executionGasLeft -= hashing;
    gm.executionGasUsed += hashing;
    if (chargeStateGas(gm, static_cast<GasInt>(n) * fees.StateGasPerByte, "code deposit").isErr()) {
      computation::setError(c, StatusCode::OutOfGas, true);
      return;
    }
  } else {
    const GasParamsCr deposit{0, 0, static_cast<GasNatural>(n)};
    const GasInt cost = c.vmState->gasCosts[Op::Create].cr_handler()(true, deposit);
    if (gm.executionGasLeft < cost) {
      // Frontier lets the create succeed without code when the deposit cannot be paid: no error is
      // set and no gas is taken.
      if (fork != EVMFork::FkFrontier) computation::setError(c, StatusCode::OutOfGas, true);
      return;
    }
    gm.executionGasLeft -= cost;
    gm.executionGasUsed += cost;
    // Here the size is checked after the deposit is paid: 24576 bytes pass, 24577 fail.
    if (fork >= EVMFork::FkSpurious && n > 24576) {
      computation::setError(c, StatusCode::OutOfGas, true);
      return;
    }
  }
  if (auto* t = computation::balTracker(c)) t->trackCodeChange(c.msg->currentTarget, c.output);
  c.vmState->ledger->setCode(c.msg->currentTarget, c.output);
}

void afterExec(Computation& c) {
  if (!isCreate(*c.msg)) {
    static const Address ripemd = precompileAddress(Precompiles::Ripemd160);
    // Has to come ahead of the commit or rollback below. Before Byzantium only a failed frame
    // qualifies, from then on a successful one too.
    if ((c.error || c.vmState->fork >= EVMFork::FkByzantium) && c.msg->currentTarget == ripemd) {
      c.vmState->ledger->ripemdSpecial();
    }
  } else if (!c.error) {
    writeContract(c);
    // A nested create that succeeds gives its caller no return data, while the top frame keeps the
    // deployed code as output. A create that failed earlier skips this branch and keeps its revert
    // data.
    if (c.msg->depth > 0 || c.error) c.output.clear();
  }
  // Tested afresh, since writeContract may just have set the error.
  if (!c.error) {
    computation::commit(c);
  } else {
    refillFrameStateGas(c);
    computation::rollback(c);
  }
}

void execCallOrCreate(Computation& top) {
  Computation* c = &top;
  beforeExec(*c);
  for (;;) {
    executeOpcodes(*c);
    if (c->continuation) {
      Computation* child = c->child.get();
      child->parent = c;
      c = child;
      beforeExec(*c);
      continue;
    }
    c->child = nullptr;
    afterExec(*c);
    Computation* parent = c->parent;
    // The caller's continuation reads this frame's gas, error and output after this call, so
    // dispose must leave them in place.
    computation::dispose(*c);
    if (parent == nullptr) return;
    c = parent;
  }
}

}  // namespace execution_chain::interpreter_dispatch
