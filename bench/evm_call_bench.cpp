// eth_call of a token transfer through the call driver, its backend
// answering at once from tables in process, beside the same transfer run
// once over a request ledger that already holds its state (the bare
// interpreter run the driver repeats in every pass). The counters of the
// first record the backend requests of one cold call.

#include <benchmark/benchmark.h>

#include <map>

#include "../tests/execution_chain/evm_call_fixture.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/async_evm.hpp"
#include "execution_chain/transaction/call_evm_rpc.hpp"
#include "orvane/loop.hpp"
#include "strelko/topics.hpp"

namespace execution_chain {
namespace {

using uint256::UInt256;

using evm_call_fixture::addr;
using evm_call_fixture::tokenTransfer;
using evm_call_fixture::transferInput;

const Address token = addr(0xc0), holder = addr(0xa0), receiver = addr(0xb0);

struct Counts {
  int64_t requests = 0;
};

template <class T>
orvane::Future<T> ready(T v) {
  auto f = orvane::newFuture<T>();
  orvane::complete(f, std::move(v));
  return f;
}

AsyncEvmStateBackend tableBackend(Counts& n) {
  return async_evm_backend::init(
      [&n](const eth::Header&, const Address& a) {
        ++n.requests;
        Account acc;
        if (a == holder) acc.balance = UInt256{1'000'000'000};
        return ready<Opt<Account>>(results::ok(acc));
      },
      [&n](const eth::Header&, const Address&, const std::vector<UInt256>& slots) {
        ++n.requests;
        std::vector<UInt256> values(slots.size());
        for (size_t i = 0; i < slots.size(); ++i)
          if (slots[i] == UInt256{holder.data[19]}) values[i] = UInt256{100};
        return ready<Opt<std::vector<UInt256>>>(results::ok(std::move(values)));
      },
      [&n](const eth::Header&, const Address& a) {
        ++n.requests;
        return ready<Opt<std::vector<uint8_t>>>(results::ok(a == token ? tokenTransfer : std::vector<uint8_t>{}));
      },
      [&n](const eth::Header&, uint64_t) {
        ++n.requests;
        return ready<Opt<Hash32>>(results::ok(Hash32{}));
      });
}

eth::Header istanbulHeader() {
  eth::Header h;
  h.number = 10'000'000;
  h.timestamp = 1'590'000'000;
  h.gasLimit = 30'000'000;
  return h;
}

web3::TransactionArgs transferArgs() {
  web3::TransactionArgs a;
  a.to = results::ok(token);
  a.from = results::ok(holder);
  a.input = results::ok(transferInput(receiver, 30));
  return a;
}

// The driver's DEBUG lines are not part of the measured work.
void quietLogs() { strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::INFO); }

void BM_EthCall_Erc20Transfer(benchmark::State& state) {
  quietLogs();
  Counts n;
  AsyncEvm evm = async_evm::init(tableBackend(n), UInt256{1}).value();
  const eth::Header header = istanbulHeader();
  const web3::TransactionArgs args = transferArgs();
  int64_t calls = 0;
  for (auto _ : state) {
    auto r = orvane::waitFor(call(evm, header, args, true));
    if (!r || !r.value().error.empty()) state.SkipWithError("transfer failed");
    benchmark::DoNotOptimize(r);
    ++calls;
  }
  state.counters["backendRequestsPerCall"] = static_cast<double>(n.requests) / static_cast<double>(calls);
  state.counters["accountsTouched"] = 2;  // token and holder (the receiver is only a slot)
  state.counters["slotsTouched"] = 2;
}
BENCHMARK(BM_EthCall_Erc20Transfer)->Unit(benchmark::kMicrosecond);

// The same transfer, one run over a ledger already holding its state.
void BM_RpcCallEvm_Erc20Transfer(benchmark::State& state) {
  quietLogs();
  Counts n;
  AsyncEvm evm = async_evm::init(tableBackend(n), UInt256{1}).value();
  const eth::Header header = istanbulHeader();
  CoreDbTxRef frame = txFrameBegin(baseTxFrame(evm->com->db));
  BaseVMStateRef vm = setupVmState(evm->com, frame, header);
  Ledger& ledger = *vm->ledger;
  ledger.setCode(token, tokenTransfer);
  ledger.setFetchedAccount(token, 0, UInt256{});
  ledger.setFetchedAccount(holder, 0, UInt256{1'000'000'000});
  ledger.setFetchedStorage(token, UInt256{holder.data[19]}, UInt256{100});
  ledger.setFetchedStorage(token, UInt256{receiver.data[19]}, UInt256{});
  web3::TransactionArgs args = validateSetDefaults(transferArgs()).value();
  for (auto _ : state) {
    auto sp = ledger.beginSavePoint();
    auto r = rpcCallEvm(args, header, vm, EVM_CALL_GAS_CAP);
    ledger.rollback(sp);
    if (!r || !r.value().error.empty()) state.SkipWithError("transfer failed");
    benchmark::DoNotOptimize(r);
  }
  vm = nullptr;
  dispose(frame);
}
BENCHMARK(BM_RpcCallEvm_Erc20Transfer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace execution_chain

BENCHMARK_MAIN();
