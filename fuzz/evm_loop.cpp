// Bytecode from outside runs through every loop instance: no input may
// crash a run, a run never leaves more than 1024 items or more gas than it
// had, and the tracing instance of a fork ends exactly as the one without.
// The first byte picks the starting gas; the rest is the code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "execution_chain/evm/interpreter/op_dispatcher.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_sysops.hpp"
#include "execution_chain/evm/interpreter_loop.hpp"

using namespace execution_chain;

namespace {

class NullTracer final : public OpTracer {
 public:
  int64_t opStarted(const Computation&, Op) override { return 0; }
  void opEnded(const Computation&, Op, int64_t) override {}
  void frameError(const Computation&) override {}
};

struct Outcome {
  uint16_t result;
  uint64_t gasLeft;
  int64_t pc;
  int64_t len;
};

Outcome runOnce(EVMFork fork, const CodeBytesRef& code, uint64_t gas, OpTracer* tracer) {
  auto msg = std::make_shared<Message>();
  msg->gas = gas;
  auto c = newComputation({.vmState = nullptr, .msg = msg, .code = code});
  const uint16_t r = runVmFor(fork, *c, tracer).raw;
  if (c->stack->len() < 0 || c->stack->len() > EvmStack::maxLen) std::abort();
  if (c->gasMeter.executionGasLeft + c->gasMeter.executionGasUsed != gas) std::abort();
  return {r, c->gasMeter.executionGasLeft, c->code.pc, c->stack->len()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The deep stack operations need only the code and the stack: run their
  // real handlers, so their immediates are decoded from fuzzed bytes.
  static const bool bound = [] {
    bindOpHandler(HandlerId::DupNOp, oph_eip8024::dupNOp);
    bindOpHandler(HandlerId::SwapNOp, oph_eip8024::swapNOp);
    bindOpHandler(HandlerId::ExchangeOp, oph_eip8024::exchangeOp);
    return true;
  }();
  (void)bound;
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
