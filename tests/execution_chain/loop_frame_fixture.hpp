#pragma once
// One frame run through a fork's loop instance twice, without and with a
// tracer, for the tests of the instruction tables and loop instances: both
// runs must end alike. Frames run in one fixed block and transaction: base
// fee 2^64 - 1, blob base fee 7, two versioned hashes (the first starting
// 0x01, the second ending 0x02), slot number 0x1234; the frame's own
// address ends 0x42.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "eth/common/eth_types.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "execution_chain/evm/state.hpp"
#include "utils/byteutils.hpp"

namespace execution_chain::loop_frame_fixture {

class CountingTracer final : public Tracer {
 public:
  int started = 0, ended = 0;
  int64_t opStarted(const Computation&, Op) override { return ++started; }
  void opEnded(const Computation&, Op, int64_t) override { ++ended; }
  void frameError(const Computation&) override {}
};

inline const eth::Transaction& blobTx() {
  static const eth::Transaction tx = [] {
    eth::Transaction t;
    t.versionedHashes.resize(2);
    t.versionedHashes[0].data[0] = 0x01;
    t.versionedHashes[1].data[31] = 0x02;
    return t;
  }();
  return tx;
}

// `tracer` is not owned; `stack` is pushed bottom first.
inline ComputationRef makeFrame(EVMFork fork, Tracer* tracer, std::string_view codeHex, uint64_t gas,
                                const std::vector<UInt256>& stack, bool isStatic = false) {
  auto vm = std::make_shared<BaseVMState>();
  vm->blockCtx.baseFeePerGas = UINT64_MAX;
  vm->blockCtx.slotNumber = 0x1234;
  vm->txCtx.blobBaseFee = UInt256{7};
  vm->txCtx.tx = &blobTx();
  vm->fork = fork;
  vm->gasCosts = forkToSchedule(fork);
  if (tracer != nullptr) vm->tracer = std::shared_ptr<Tracer>(tracer, [](Tracer*) {});
  auto msg = std::make_shared<Message>();
  msg->gas = gas;
  msg->currentTarget[19] = 0x42;
  if (isStatic) msg->flags.incl(MsgFlag::Static);
  auto c =
      newComputation({.vmState = std::move(vm), .msg = msg, .code = newCodeBytes(utils::hexToSeqByte(codeHex), false)});
  for (const UInt256& v : stack) EXPECT_TRUE(c->stack->push(v).isOk());
  return c;
}

inline std::vector<UInt256> stackOf(const Computation& c) {
  std::vector<UInt256> out;
  for (int64_t i = 0; i < c.stack->len(); ++i) out.push_back(c.stack->values()[i].data);
  return out;
}

struct Outcome {
  uint16_t result;
  uint64_t gasLeft;
  std::vector<UInt256> stack;
  std::vector<uint8_t> memory;
};

// Runs plain and traced under `fork` and checks that both end alike.
inline Outcome runBoth(EVMFork fork, std::string_view codeHex, uint64_t gas, const std::vector<UInt256>& stack = {},
                       bool isStatic = false) {
  auto plain = makeFrame(fork, nullptr, codeHex, gas, stack, isStatic);
  const uint16_t r = runVmFor(fork, *plain).raw;
  CountingTracer tracer;
  auto traced = makeFrame(fork, &tracer, codeHex, gas, stack, isStatic);
  EXPECT_EQ(runVmFor(fork, *traced).raw, r);
  EXPECT_GT(tracer.started, 0);
  EXPECT_EQ(traced->gasMeter.executionGasLeft, plain->gasMeter.executionGasLeft);
  EXPECT_EQ(stackOf(*traced), stackOf(*plain));
  EXPECT_EQ(plain->gasMeter.executionGasLeft + plain->gasMeter.executionGasUsed, gas);
  EXPECT_EQ(traced->memory.length, plain->memory.length);
  std::vector<uint8_t> mem(plain->memory.data, plain->memory.data + plain->memory.length);
  return {r, plain->gasMeter.executionGasLeft, stackOf(*plain), std::move(mem)};
}

}  // namespace execution_chain::loop_frame_fixture
