// Frames through the frame driver over a warm ledger, with no transaction
// layer around them (no intrinsic gas, gas purchase, nonce or refund); each
// iteration undoes its writes, so every run does the same.
//
// BM_Evm_CallStop: a frame that makes 1,000 CALLs, one after the other, to
// an account whose code is the single byte STOP (warm: in the access list
// and in the ledger's cache); the time is that of the whole frame, so one
// CALL costs a thousandth of it.
//
// BM_Evm_Erc20Transfer: a compiled ERC-20 transfer, the token's message
// frame over a ledger that already holds the token's code, both balances
// and the storage it touches. bench/evm_erc20_ethereumjs.mjs runs the same
// call through @ethereumjs/evm for the comparison; the call driver's
// benchmark (evm_call_bench) runs the same transaction as an eth_call.
// Measured on the shared 16-core machine (loaded, so a range): 1.3 to 1.6 us
// per transfer here, 0.79 to 1.12 ms in @ethereumjs/evm 10.1.3 (both 14,390
// gas): several hundred times faster, the target being at least 50.
#include <benchmark/benchmark.h>

#include <span>
#include <vector>

#include "../tests/execution_chain/evm_call_fixture.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/interpreter/interpreter_dispatch.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "execution_chain/evm/state.hpp"

namespace {

using namespace execution_chain;
using evm_call_fixture::addr;

// A mainnet VM state in the block of the given number and time, over an
// empty state frame that it owns.
class World {
 public:
  World(uint64_t number, uint64_t timestamp) {
    static const bool loops = (registerLoopInstances(), true);
    (void)loops;
    com_ = newCommonRef(newCoreDbRef(), chainConfigForNetwork(UInt256{1}).value()).value();
    eth::Header header;
    header.number = number;
    header.timestamp = timestamp;
    header.gasLimit = 30'000'000;
    frame_ = txFrameBegin(baseTxFrame(com_->db));
    vm = setupVmState(com_, frame_, header);
  }
  ~World() {
    vm = nullptr;
    dispose(frame_);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  BaseVMStateRef vm;

 private:
  CommonRef com_;
  CoreDbTxRef frame_;
};

// One run of a frame of `sender` running `code` with `input`, its ledger
// changes undone afterwards.
template <class Check>
uint64_t runFrame(World& w, const Address& sender, const Address& target, const CodeBytesRef& code,
                  std::span<const uint8_t> input, uint64_t gas, Check check) {
  Ledger& ledger = *w.vm->ledger;
  auto sp = ledger.beginSavePoint();
  auto msg = std::make_shared<Message>();
  msg->gas = gas;
  msg->sender = sender;
  msg->currentTarget = msg->codeAddress = msg->delegateTo = target;
  msg->dataPtr = input.data();
  msg->dataLen = static_cast<int64_t>(input.size());
  ComputationRef c = newComputation({.vmState = w.vm, .msg = msg, .code = code});
  interpreter_dispatch::execCallOrCreate(*c);
  check(*c);
  const uint64_t used = c->gasMeter.executionGasUsed;
  benchmark::DoNotOptimize(c->output.data());
  ledger.rollback(sp);
  return used;
}

constexpr int kCalls = 1000;

void BM_Evm_CallStop(benchmark::State& state) {
  const Address self = addr(0xab), callee = addr(0xca);
  World w(20'000'000, 1'720'000'000);  // Cancun
  Ledger& ledger = *w.vm->ledger;
  ledger.setFetchedAccount(self, 1, UInt256{});
  ledger.setFetchedAccount(callee, 1, UInt256{});
  static constexpr uint8_t stop[] = {0x00};
  ledger.setFetchedCode(callee, stop);
  ledger.accessList(self);
  ledger.accessList(callee);
  // kCalls times: CALL(gas, callee, 0, 0, 0, 0, 0), result popped.
  std::vector<uint8_t> code;
  for (int i = 0; i < kCalls; ++i) {
    const uint8_t call[] = {0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0x73};
    code.insert(code.end(), std::begin(call), std::end(call));
    code.insert(code.end(), callee.data.begin(), callee.data.end());
    code.insert(code.end(), {0x5a, 0xf1, 0x50});
  }
  const CodeBytesRef program = newCodeBytes(std::move(code), false);
  (void)ledger.getCode(callee);

  uint64_t gasUsed = 0;
  for (auto _ : state) {
    gasUsed = runFrame(w, self, self, program, {}, 10'000'000, [&](const Computation& c) {
      if (c.error) state.SkipWithError("the calls failed");
    });
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["gasUsed"] = static_cast<double>(gasUsed);
}
BENCHMARK(BM_Evm_CallStop)->Unit(benchmark::kMicrosecond);

void BM_Evm_Erc20Transfer(benchmark::State& state) {
  const Address token = addr(0xc0), holder = addr(0xa0), receiver = addr(0xb0);
  World w(10'000'000, 1'590'000'000);  // Istanbul
  Ledger& ledger = *w.vm->ledger;
  ledger.setCode(token, evm_call_fixture::erc20Runtime);
  ledger.setFetchedAccount(token, 1, UInt256{});
  ledger.setFetchedAccount(holder, 1, UInt256{1'000'000'000});
  ledger.setFetchedStorage(token, evm_call_fixture::erc20BalanceSlot(holder), UInt256{1'000'000});
  ledger.setFetchedStorage(token, evm_call_fixture::erc20BalanceSlot(receiver), UInt256{5});
  const std::vector<uint8_t> input = evm_call_fixture::erc20TransferInput(receiver, UInt256{30});
  w.vm->txCtx.origin = holder;

  uint64_t gasUsed = 0;
  for (auto _ : state) {
    gasUsed = runFrame(w, holder, token, ledger.getCode(token), input, 100'000, [&](const Computation& c) {
      if (c.error || c.output.size() != 32 || c.output[31] != 1 || c.logEntries.size() != 1)
        state.SkipWithError("transfer failed");
    });
  }
  state.counters["gasUsed"] = static_cast<double>(gasUsed);
}
BENCHMARK(BM_Evm_Erc20Transfer)->Unit(benchmark::kMicrosecond);

}  // namespace
