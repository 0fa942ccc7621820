// Bytecode from outside runs through every loop instance: no input may
// crash a run, a run never leaves more than 1024 items or loses track of
// its gas, and the tracing instance of a fork ends exactly as the one without.
// The first byte picks the starting gas; the rest is the code, run over an
// empty state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../tests/execution_chain/null_tracer.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "execution_chain/evm/state.hpp"

using namespace execution_chain;

namespace {

struct Outcome {
  uint16_t result;
  uint64_t gasLeft;
  int64_t pc;
  int64_t len;
};

Outcome runOnce(EVMFork fork, const CodeBytesRef& code, uint64_t gas, Tracer* tracer) {
  auto vm = std::make_shared<BaseVMState>();
  vm->fork = fork;
  vm->gasCosts = forkToSchedule(fork);
  auto db = newCoreDbRef();
  vm->comRef = newCommonRef(db, chainConfigForNetwork(UInt256{1}).value()).value();
  vm->ledger = Ledger::init(txFrameBegin(baseTxFrame(db)), false, false, false);
  if (tracer != nullptr) vm->tracer = std::shared_ptr<Tracer>(tracer, [](Tracer*) {});  // not owned
  auto msg = std::make_shared<Message>();
  msg->gas = gas;
  auto c = newComputation({.vmState = vm, .msg = msg, .code = code});
  const uint16_t r = runVmFor(fork, *c).raw;
  if (c->stack->len() < 0 || c->stack->len() > EvmStack::maxLen) std::abort();
  // Gas is only charged, never made; a prepared child holds the rest. State
  // gas beyond the frame's budget is paid from execution gas and counted
  // apart until it is repaid (never before Amsterdam).
  const GasMeter& g = c->gasMeter;
  if (!c->continuation && g.executionGasLeft + g.executionGasUsed + g.stateGasSpilled != gas) std::abort();
  return {r, c->gasMeter.executionGasLeft, c->code.pc, c->stack->len()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t gas = uint64_t{data[0]} * 1000;
  const CodeBytesRef code = newCodeBytesCopy({data + 1, size - 1}, false);
  NullTracer tracer;
  for (size_t f = 0; f < evmForkCount; ++f) {
    const EVMFork fork = static_cast<EVMFork>(f);
    const Outcome plain = runOnce(fork, code, gas, nullptr);
    const Outcome traced = runOnce(fork, code, gas, &tracer);
    if (plain.result != traced.result || plain.gasLeft != traced.gasLeft || plain.pc != traced.pc ||
        plain.len != traced.len)
      std::abort();
  }
  return 0;
}
