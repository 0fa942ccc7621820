// eth_call of a token transfer through the call driver, its backend
// answering at once from tables in process, beside the same transfer run
// once over a request ledger that already holds its state (the bare
// interpreter run the driver repeats in every pass). The counters of the
// first record the backend requests of one cold call.
//
// A cold call makes three runs (the first reverts on the unknown balance,
// the second reads the receiver's slot, the third touches nothing new), so
// it costs at least three runs of BM_RpcCallEvm_Erc20Transfer. Measured
// (fastest of six, loaded machine): 25.5 us before the code and header-hash
// memos and the reused witness table, 19.8 us after; one run 4.1 us; the
// bare interpreter (evm_bench BM_Evm_Erc20Transfer) 3.0 us.

#include <benchmark/benchmark.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/execution_chain/evm_call_fixture.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/rpc/async_evm.hpp"
#include "execution_chain/rpc/call_evm_rpc.hpp"
#include "orvane/loop.hpp"
#include "strelko/topics.hpp"

namespace execution_chain {
namespace {

using uint256::UInt256;

using evm_call_fixture::addr;
using evm_call_fixture::erc20BalanceSlot;
using evm_call_fixture::erc20Runtime;

const Address token = addr(0xc0), holder = addr(0xa0), receiver = addr(0xb0);
const UInt256 holderSlot = erc20BalanceSlot(holder);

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
          if (slots[i] == holderSlot) values[i] = UInt256{1'000'000};
        return ready<Opt<std::vector<UInt256>>>(results::ok(std::move(values)));
      },
      [&n](const eth::Header&, const Address& a) {
        ++n.requests;
        return ready<Opt<std::vector<uint8_t>>>(results::ok(a == token ? erc20Runtime : std::vector<uint8_t>{}));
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
  a.input = results::ok(evm_call_fixture::erc20TransferInput(receiver, UInt256{30}));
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
  ledger.setCode(token, erc20Runtime);
  ledger.setFetchedAccount(token, 0, UInt256{});
  ledger.setFetchedAccount(holder, 0, UInt256{1'000'000'000});
  ledger.setFetchedStorage(token, holderSlot, UInt256{1'000'000});
  ledger.setFetchedStorage(token, erc20BalanceSlot(receiver), UInt256{});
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

EvmWorkersRef workersOf(int64_t threads) { return EvmWorkers::start(EvmWorkerSettings{threads, 1 << 20, 0}).value(); }

// The hop alone: empty work handed to one parked worker and its end awaited
// on a loop with nothing else to do, so both threads sleep and are woken
// once each: the worker on its condition variable, the loop in its wait on
// the signal's descriptor. The pool is started before the timing, so no
// thread start is in it; what remains beside the two wake-ups is the
// pool's own work (the job and its future made, the queue's lock, the
// signal's re-arm and drain), which BM_EvmWorkers_Hop_Burst shows alone.
// The wake-ups are the host scheduler's and swing with its load: measured
// (16 cores, load average 12 to 25), pinned to two cores
// (`taskset -c 4-5 evm_call_bench --benchmark_filter='Hop|BareWakeups'`)
// the hop took 13-15 us beside 10-11 us for BM_BareWakeups/spin:0, and
// unpinned 55-65 us beside 19-92 us; in a burst, 1.1-1.6 us per run.
void BM_EvmWorkers_Hop(benchmark::State& state) {
  EvmWorkersRef workers = workersOf(1);
  for (auto _ : state) {
    auto fut = workers->submit([] {}).value();
    benchmark::DoNotOptimize(orvane::waitFor(fut));
  }
}
BENCHMARK(BM_EvmWorkers_Hop)->Unit(benchmark::kMicrosecond);

void noop(orvane::RcObject*, void*) {}

// The hop as a busy proxy's loop sees it: the loop keeps turning (a queued
// callback in every turn, so it never sleeps in its wait), and only the
// parked worker is woken; the end is picked up by the next turn.
void BM_EvmWorkers_Hop_BusyLoop(benchmark::State& state) {
  EvmWorkersRef workers = workersOf(1);
  for (auto _ : state) {
    auto fut = workers->submit([] {}).value();
    while (!fut.finished()) {
      orvane::callSoon(noop, nullptr);
      orvane::poll();
    }
    benchmark::DoNotOptimize(fut.read());
  }
}
BENCHMARK(BM_EvmWorkers_Hop_BusyLoop)->Unit(benchmark::kMicrosecond);

// Per run, `state.range(0)` empty runs handed over at once and all awaited:
// the worker wakes once and takes one after another, and fires the signal
// once per batch it leaves, so the wake-ups are shared and what is left per
// run is the pool's own work.
void BM_EvmWorkers_Hop_Burst(benchmark::State& state) {
  EvmWorkersRef workers = workersOf(1);
  std::vector<orvane::Future<EvmWorkers::End>> futs(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (auto& f : futs) f = workers->submit([] {}).value();
    for (auto& f : futs) benchmark::DoNotOptimize(orvane::waitFor(f));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvmWorkers_Hop_Burst)->Arg(64)->Unit(benchmark::kMicrosecond);

// The floor under any hop on this host, without the pool: the same two
// wake-ups with bare primitives. A thread parked on a condition variable is
// woken and, by writing an eventfd, wakes this one parked in epoll_wait on
// it; with `state.range(0)` = 1 this thread spins on the eventfd instead
// (the busy loop's case: one wake-up).
void BM_BareWakeups(benchmark::State& state) {
  const bool spin = state.range(0) != 0;
  const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (efd < 0 || ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev) != 0) {
    state.SkipWithError("no eventfd or epoll");
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool go = false, stop = false;
  std::thread worker([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return go || stop; });
      if (stop) return;
      go = false;
      const uint64_t one = 1;
      (void)!::write(efd, &one, sizeof one);
    }
  });
  for (auto _ : state) {
    {
      std::lock_guard lock(m);
      go = true;
    }
    cv.notify_one();
    uint64_t v = 0;
    if (spin) {
      while (::read(efd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) {
      }
    } else {
      epoll_event out{};
      while (::epoll_wait(ep, &out, 1, -1) != 1) {
      }
      (void)!::read(efd, &v, sizeof v);
    }
    benchmark::DoNotOptimize(v);
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_one();
  worker.join();
  ::close(ep);
  ::close(efd);
}
BENCHMARK(BM_BareWakeups)->ArgName("spin")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// BM_EthCall_Erc20Transfer with its three runs on one worker (no trial on
// the loop, which would keep runs this short there): the difference is
// three hops.
void BM_EthCall_Erc20Transfer_OnWorker(benchmark::State& state) {
  quietLogs();
  Counts n;
  AsyncEvm evm = async_evm::init(tableBackend(n), UInt256{1}).value();
  evm->workers = workersOf(1);
  evm->loopTrialNs = 0;
  const eth::Header header = istanbulHeader();
  const web3::TransactionArgs args = transferArgs();
  for (auto _ : state) {
    auto r = orvane::waitFor(call(evm, header, args, true));
    if (!r || !r.value().error.empty()) state.SkipWithError("transfer failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EthCall_Erc20Transfer_OnWorker)->Unit(benchmark::kMicrosecond);

// Calls per second with `threads` workers: 256 cold transfers in flight at
// once from one loop, as a busy proxy has them, every run on a worker
// (second argument 0) or tried on the loop first, as the proxy runs them
// (1); items/s is the figure.
void BM_EthCall_Erc20Transfer_Workers(benchmark::State& state) {
  quietLogs();
  Counts n;
  AsyncEvm evm = async_evm::init(tableBackend(n), UInt256{1}).value();
  evm->workers = workersOf(state.range(0));
  if (state.range(1) == 0) evm->loopTrialNs = 0;
  const eth::Header header = istanbulHeader();
  const web3::TransactionArgs args = transferArgs();
  constexpr int inFlight = 256;
  for (auto _ : state) {
    std::vector<orvane::Future<results::Result<CallResult, CallError>>> calls;
    calls.reserve(inFlight);
    for (int i = 0; i < inFlight; ++i) calls.push_back(call(evm, header, args, true));
    for (auto& c : calls) {
      auto r = orvane::waitFor(c);
      if (!r || !r.value().error.empty()) state.SkipWithError("transfer failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * inFlight);
}
BENCHMARK(BM_EthCall_Erc20Transfer_Workers)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Calls per second of a heavy call with `threads` workers: a loop that runs
// until its 2,000,000 gas end (about 180,000 jumps, a few hundred
// microseconds), 64 in flight at once.
void BM_EthCall_Heavy_Workers(benchmark::State& state) {
  quietLogs();
  Counts n;
  AsyncEvm evm = async_evm::init(tableBackend(n), UInt256{1}).value();
  evm->workers = workersOf(state.range(0));
  const eth::Header header = istanbulHeader();
  web3::TransactionArgs args;
  args.to = results::ok(holder);  // the table backend's code of every account but the token is empty: give it some
  args.gas = results::ok(web3::Quantity{2'000'000});
  constexpr int inFlight = 64;
  AsyncEvmStateBackend tables = evm->backend;
  evm->backend = async_evm_backend::init(
      tables->getAccount, tables->getStorage,
      [](const eth::Header&, const Address&) {
        // JUMPDEST, PUSH1 0, JUMP: runs until its gas ends.
        return ready<Opt<std::vector<uint8_t>>>(results::ok(std::vector<uint8_t>{0x5b, 0x60, 0x00, 0x56}));
      },
      tables->getBlockHash);
  for (auto _ : state) {
    std::vector<orvane::Future<results::Result<CallResult, CallError>>> calls;
    calls.reserve(inFlight);
    for (int i = 0; i < inFlight; ++i) calls.push_back(call(evm, header, args, true));
    for (auto& c : calls) {
      auto r = orvane::waitFor(c);
      if (!r) state.SkipWithError("call failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * inFlight);
}
BENCHMARK(BM_EthCall_Heavy_Workers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace execution_chain

BENCHMARK_MAIN();
