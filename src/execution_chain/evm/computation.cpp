#include "execution_chain/evm/computation.hpp"

#include <memory>
#include <utility>

#include "execution_chain/evm/message.hpp"
#include "execution_chain/evm/state.hpp"

namespace execution_chain::computation {

void beginSavePoint(Computation& c) { c.savePoint = c.vmState->ledger->beginSavePoint(); }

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
  if (!c.error || c.error->status == StatusCode::Revert) return std::nullopt;
  return c.error->info;
}

void commit(Computation& c) {
  c.vmState->ledger->commit(c.savePoint);
  c.savePoint = nullptr;
}

void rollback(Computation& c) {
  c.vmState->ledger->rollback(c.savePoint);
  c.savePoint = nullptr;
}

void dispose(Computation& c) {
  if (c.savePoint) {
    c.vmState->ledger->dispose(c.savePoint);
    c.savePoint = nullptr;
  }
  if (c.stack) {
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
  const UInt256 balance = ledger.getBalance(self);
  const bool touch = fork < EVMFork::FkParis;
  if (fork < EVMFork::FkCancun) {
    ledger.addBalance(beneficiary, balance, touch);
    ledger.selfDestruct(self);
    return;
  }
  if (!isZero(balance)) ledger.subBalance(self, balance);
  ledger.addBalance(beneficiary, balance, touch);
  if (fork >= EVMFork::FkAmsterdam) {
    ledger.selfDestruct8246(self);
  } else {
    ledger.selfDestruct6780(self);
  }
  eip7708::emitSelfDestructLog(c, beneficiary, balance);
}

}  // namespace execution_chain::computation
