// Frames through the frame driver over a warm ledger, with no transaction
// layer around them (no intrinsic gas, gas purchase, nonce or refund).
//
// BM_Evm_CallStop: a frame that makes 1,000 CALLs, one after the other, to
// an account whose code is the single byte STOP (warm: in the access list
// and in the ledger's cache); the time is that of the whole frame, so one
// CALL costs a thousandth of it.
//
// BM_Evm_Erc20Transfer: a compiled ERC-20 transfer run by the interpreter alone: the token's
// message frame through the frame driver over a ledger that already holds
// the token's code, both balances and the storage it touches (warm state),
// with no transaction layer around it (no intrinsic gas, gas purchase,
// nonce or refund). Each iteration undoes its writes, so every run moves
// the same amount between the same balances.
//
// bench/evm_erc20_ethereumjs.mjs runs the same call through
// @ethereumjs/evm for the comparison; the call driver's benchmark
// (evm_call_bench) runs the same transaction as an eth_call.
//
// Measured on the shared 16-core machine (loaded, so a range): 3.0 to 5.7 us
// per transfer here, 0.79 to 1.12 ms in @ethereumjs/evm 10.1.3 (both
// 14,390 gas): about 200 times faster, the target being at least 50.
#include <benchmark/benchmark.h>

#include "../tests/execution_chain/evm_call_fixture.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/interpreter/interpreter_dispatch.hpp"
#include "execution_chain/evm/interpreter_loop.hpp"
#include "execution_chain/evm/state.hpp"

namespace {

using namespace execution_chain;
using evm_call_fixture::addr;

constexpr int kCalls = 1000;

void BM_Evm_CallStop(benchmark::State& state) {
  static const bool loops = (registerLoopInstances(), true);
  (void)loops;
  const Address self = addr(0xab), callee = addr(0xca);
  auto com = newCommonRef(newCoreDbRef(), chainConfigForNetwork(UInt256{1}).value()).value();
  eth::Header header;
  header.number = 20'000'000;  // Cancun
  header.timestamp = 1'720'000'000;
  header.gasLimit = 30'000'000;
  CoreDbTxRef frame = txFrameBegin(baseTxFrame(com->db));
  BaseVMStateRef vm = setupVmState(com, frame, header);
  Ledger& ledger = *vm->ledger;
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
    auto sp = ledger.beginSavePoint();
    auto msg = std::make_shared<Message>();
    msg->gas = 10'000'000;
    msg->sender = self;
    msg->currentTarget = msg->codeAddress = msg->delegateTo = self;
    ComputationRef c = newComputation({.vmState = vm, .msg = msg, .code = program});
    interpreter_dispatch::execCallOrCreate(*c);
    if (c->error) state.SkipWithError("the calls failed");
    gasUsed = c->gasMeter.executionGasUsed;
    benchmark::DoNotOptimize(gasUsed);
    ledger.rollback(sp);
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["gasUsed"] = static_cast<double>(gasUsed);
  vm = nullptr;
  dispose(frame);
}
BENCHMARK(BM_Evm_CallStop)->Unit(benchmark::kMicrosecond);

void BM_Evm_Erc20Transfer(benchmark::State& state) {
  static const bool loops = (registerLoopInstances(), true);
  (void)loops;
  const Address token = addr(0xc0), holder = addr(0xa0), receiver = addr(0xb0);
  auto com = newCommonRef(newCoreDbRef(), chainConfigForNetwork(UInt256{1}).value()).value();
  eth::Header header;
  header.number = 10'000'000;  // Istanbul
  header.timestamp = 1'590'000'000;
  header.gasLimit = 30'000'000;
  CoreDbTxRef frame = txFrameBegin(baseTxFrame(com->db));
  BaseVMStateRef vm = setupVmState(com, frame, header);
  Ledger& ledger = *vm->ledger;
  ledger.setCode(token, evm_call_fixture::erc20Runtime);
  ledger.setFetchedAccount(token, 1, UInt256{});
  ledger.setFetchedAccount(holder, 1, UInt256{1'000'000'000});
  ledger.setFetchedStorage(token, evm_call_fixture::erc20BalanceSlot(holder), UInt256{1'000'000});
  ledger.setFetchedStorage(token, evm_call_fixture::erc20BalanceSlot(receiver), UInt256{5});
  const std::vector<uint8_t> input = evm_call_fixture::erc20TransferInput(receiver, UInt256{30});
  vm->txCtx.origin = holder;

  uint64_t gasUsed = 0;
  for (auto _ : state) {
    auto sp = ledger.beginSavePoint();
    auto msg = std::make_shared<Message>();
    msg->gas = 100'000;
    msg->sender = holder;
    msg->currentTarget = msg->codeAddress = msg->delegateTo = token;
    msg->dataPtr = input.data();
    msg->dataLen = static_cast<int64_t>(input.size());
    ComputationRef c = newComputation({.vmState = vm, .msg = msg, .code = ledger.getCode(token)});
    interpreter_dispatch::execCallOrCreate(*c);
    if (c->error || c->output.size() != 32 || c->output[31] != 1 || c->logEntries.size() != 1)
      state.SkipWithError("transfer failed");
    gasUsed = c->gasMeter.executionGasUsed;
    benchmark::DoNotOptimize(c->output.data());
    ledger.rollback(sp);
  }
  state.counters["gasUsed"] = static_cast<double>(gasUsed);
  vm = nullptr;
  dispose(frame);
}
BENCHMARK(BM_Evm_Erc20Transfer)->Unit(benchmark::kMicrosecond);

}  // namespace
