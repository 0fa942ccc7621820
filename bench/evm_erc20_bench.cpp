// A compiled ERC-20 transfer run by the interpreter alone: the token's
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
