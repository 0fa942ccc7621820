/*
 * Keeps a frame's ledger changes and, when tracking is on, the block access list in step: opening,
 * committing or rolling back a save point here takes the matching step in the tracker first. The
 * order is beginSavePoint, then commit or rollback, then dispose. A failure is only recorded by
 * setError, which undoes nothing by itself. The balance moves of execSelfDestruct go through the
 * same ledger and tracker.
 */
#include "execution_chain/evm/computation.hpp"

#include <memory>
#include <utility>

#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/evm/state.hpp"

namespace execution_chain::computation {

// Also null when the flag is set but the VM state holds no tracker, so callers test the pointer,
// not the flag.
BlockAccessListTracker* balTracker(const Computation& c) noexcept {
  return c.balTrackerEnabled ? c.vmState->balTracker.get() : nullptr;
}

void beginSavePoint(Computation& c) {
  if (auto* t = balTracker(c)) t->beginCallFrame();
  c.savePoint = c.vmState->ledger->beginSavePoint();
}

void setError(Computation& c, StatusCode status, std::string msg, bool burnsGas) {
  c.error = std::make_shared<Error>(Error{status, std::move(msg), burnsGas});
}

void setError(Computation& c, std::string msg, bool burnsGas) {
  setError(c, StatusCode::Failure, std::move(msg), burnsGas);
}

void setError(Computation& c, StatusCode status, bool burnsGas) {
  setError(c, status, std::string(statusCodeName(status)), burnsGas);
}

std::optional<std::string> errorOpt(const Computation& c) {
  // An empty result does not prove success: a reverted frame still has its error set.
  if (!c.error || c.error->status == StatusCode::Revert) return std::nullopt;
  return c.error->info;
}

void commit(Computation& c) {
  if (auto* t = balTracker(c)) t->commitCallFrame();
  c.vmState->ledger->commit(c.savePoint);
  c.savePoint = nullptr;
}

void rollback(Computation& c) {
  if (auto* t = balTracker(c)) t->rollbackCallFrame();
  c.vmState->ledger->rollback(c.savePoint);
  c.savePoint = nullptr;
}

void dispose(Computation& c) {
  if (c.savePoint) {
    c.vmState->ledger->dispose(c.savePoint);
    c.savePoint = nullptr;
  }
  if (c.stack) {
    // The copies must be taken before the releases below. A frame without a stack gets no copy of
    // its memory either.
    if (c.keepStack) {
      const EvmStackElement* v = c.stack->values();
      c.finalStack.clear();
      for (int64_t i = 0; i < c.stack->len(); ++i) c.finalStack.push_back(v[i].data);
      const auto mem = c.memory.bytes();
      c.finalMemory.assign(mem.begin(), mem.end());
    }
    c.stack->dispose();
    c.stack = nullptr;
  }
  c.memory.dispose();
  if (c.msg) {
    c.msg->dataPtr = nullptr;
    c.msg->dataLen = 0;
  }
}

void execSelfDestruct(Computation& c, const Address& beneficiary) {
  const Address self = c.msg->currentTarget;
  const EVMFork fork = c.vmState->fork;
  Ledger& ledger = *c.vmState->ledger;
  BlockAccessListTracker* t = balTracker(c);
  if (t) t->trackAddressAccess(self);
  const UInt256 balance = ledger.getBalance(self);
  const bool touch = fork < EVMFork::FkParis;
  if (fork < EVMFork::FkCancun) {
    ledger.addBalance(beneficiary, balance, touch);
    ledger.selfDestruct(self);
    return;
  }
  if (!isZero(balance)) {
    // Runs before subBalance, while the ledger still gives the old balance; the new one works out
    // as zero.
    if (t) t->trackBalanceChange(self, ledger.getBalance(self) - balance, results::ok(ledger.getBalance(self)));
    ledger.subBalance(self, balance);
    if (t) {
      // Read after the subtraction: if an account holding 5 names itself, b is 0 and the recorded
      // change is 0 to 5.
      const UInt256 b = ledger.getBalance(beneficiary);
      t->trackBalanceChange(beneficiary, b + balance, results::ok(b));
    }
  } else if (t) {
    t->trackAddressAccess(beneficiary);
  }
  ledger.addBalance(beneficiary, balance, touch);
  // Both forms act only on an account created in this transaction.
  const bool createdHere =
      ledger.accountExists(self) && ledger.getAccount(self, false)->flags.has(AccountFlag::NewlyCreated);
  if (fork >= EVMFork::FkAmsterdam) {
    ledger.selfDestruct8246(self);
  } else {
    ledger.selfDestruct6780(self);
  }
  if (t && createdHere) t->trackInTransactionSelfDestruct(self);
  eip7708::emitSelfDestructLog(c, beneficiary, balance);
}

}  // namespace execution_chain::computation
