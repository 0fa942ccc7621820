#pragma once
// A tracer that records nothing: attached to a VM state, it makes the frame
// driver run the tracing loop instances, whose results must equal those of
// the instances without tracing. Shared by the differential test and the
// loop's fuzz target.

#include "execution_chain/evm/loop/interpreter_loop.hpp"

namespace execution_chain {

class NullTracer final : public Tracer {
 public:
  int64_t opStarted(const Computation&, Op) override { return 0; }
  void opEnded(const Computation&, Op, int64_t) override {}
  void frameError(const Computation&) override {}
};

}  // namespace execution_chain
