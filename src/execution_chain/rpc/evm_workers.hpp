#pragma once
// The threads that run EVM executions for the event loop, so that a heavy
// call holds one worker and not every client of the loop. The loop hands a
// run over, with everything the run reads and writes, and touches none of
// it until the run has ended; it then gets the run's end back through the
// cross-thread signal. Workers never touch futures, nor anything of the
// loop's: a run is pure computation over its own request's ledger.
//
// At most `threads` runs execute at once; up to `queueLimit` more wait for
// a worker, in order; beyond that a run is refused at once. Each run is
// bounded in wall time (RunWatch): past `timeout`, counted with the earlier
// runs of the same request, it is stopped at its next jump, costly
// operation or few milliseconds of work, and its result discarded.
//
// Loop thread only, except where said.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/threadsignal.hpp"
#include "results/results.hpp"

namespace execution_chain {

struct EvmWorkerSettings {
  // Worker threads; 0 takes defaultEvmWorkerCount().
  int64_t threads = 0;
  // Runs waiting for a worker beyond those executing.
  int64_t queueLimit = 256;
  // Wall-clock bound of one request's runs together in milliseconds (0: none).
  int64_t timeoutMs = 10'000;
};

// One worker per core but the event loop's, at least 1 and at most 8: a
// run uses one core, and the loop keeps one to itself.
int64_t defaultEvmWorkerCount() noexcept;

// Why the worker pool did not start: the operating system refused the
// wake-up signal or a thread.
enum class EvmWorkersErrorKind : uint8_t {
  noSignal,     // the signal could not be made; `osText` is the reason
  threadStart,  // a thread could not be started; `code` is the reason
};
struct EvmWorkersError {
  EvmWorkersErrorKind kind;
  std::string osText;
  std::error_code code;
};
// "EVM workers: <reason>", "EVM workers: cannot start a thread: <reason>".
void appendText(std::string& out, const EvmWorkersError& e);

class EvmWorkers : public std::enable_shared_from_this<EvmWorkers> {
 public:
  // How a handed-over run ended.
  enum class End : uint8_t {
    ran,       // the work ran to its end
    timedOut,  // stopped past the wall-clock bound; what it produced must not be used
  };

  static results::Result<std::shared_ptr<EvmWorkers>, EvmWorkersError> start(EvmWorkerSettings settings);
  // Stops the runs in flight at their next jump and joins the threads;
  // runs still waiting end cancelled without running.
  ~EvmWorkers();
  EvmWorkers(const EvmWorkers&) = delete;
  EvmWorkers& operator=(const EvmWorkers&) = delete;

  // Hands `work` to a worker. The future ends on this loop once no worker
  // holds the work any more; none when the queue is full. A cancellation
  // request stops the work at its next jump (or before it starts) and
  // cancels the future once the worker has let go of it. `spentNs` is what
  // earlier runs of the same request took: the work gets what remains of
  // the bound, and none (timed out without running) once it is spent.
  // Raises: CancelledError.
  results::Opt<orvane::Future<End>> submit(std::function<void()> work, int64_t spentNs = 0);

  int64_t threadCount() const noexcept { return static_cast<int64_t>(threads_.size()); }
  // Runs executing or waiting.
  int64_t inFlight() const noexcept { return static_cast<int64_t>(inFlight_.size()); }

 private:
  struct Job;
  struct Shared;
  EvmWorkers() = default;
  static void workerMain(std::shared_ptr<Shared> shared);
  void armPump();
  void drain();

  EvmWorkerSettings settings_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  orvane::ThreadSignalRef signal_;
  orvane::Future<void> waiting_;  // the pending wait on the signal, while runs are in flight
  // Each run handed over and not yet given back, with its future: futures
  // stay on this side, so that a worker never drops one.
  struct Waiter {
    std::shared_ptr<Job> job;
    orvane::Future<End> done;
  };
  std::unordered_map<const Job*, Waiter> inFlight_;
};
using EvmWorkersRef = std::shared_ptr<EvmWorkers>;

}  // namespace execution_chain
