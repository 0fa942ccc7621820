#include "execution_chain/rpc/evm_workers.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "execution_chain/evm/run_watch.hpp"

namespace execution_chain {

struct EvmWorkers::Job {
  std::function<void()> work;
  int64_t timeoutNs = 0;
  bool spent = false;              // the request's bound was used up by its earlier runs
  std::atomic<bool> abort{false};  // set by the loop: stop at the next jump, or do not start
  bool timedOut = false;           // written by the worker before it hands the job back
};

struct EvmWorkers::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> pending;
  std::vector<std::shared_ptr<Job>> finished;
  // Set once a worker fired the signal for what is in `finished`, until the
  // loop takes it: one fire per batch, not one per run.
  bool signalled = false;
  int idle = 0;  // workers asleep on `wake`
  bool stopping = false;
  orvane::ThreadSignalPtr signal = nullptr;
};

int64_t defaultEvmWorkerCount() noexcept {
  const int64_t cores = static_cast<int64_t>(std::thread::hardware_concurrency());
  return std::clamp<int64_t>(cores - 1, 1, 8);
}

namespace {

// How much higher than the loop's the workers' nice value is. The event
// loop, woken by a client, then takes a core it shares with a worker at
// once instead of waiting out the worker's time slice; a worker still gets
// about a quarter of a core it shares with another program, so that calls
// slow down on a busy host rather than stall.
constexpr int kWorkerNiceIncrement = 5;

// Called by each worker on itself, which starts with the loop's nice value
// and policy. On Linux both are a thread's own (elsewhere the nice value is
// the process's, the loop's with it: nothing changes there). SCHED_BATCH
// tells the scheduler the thread is bound by computation and need not be
// woken promptly. Neither change needs privilege; where one is refused
// anyway (a sandbox) the worker runs as the loop does, its work the same,
// the loop only slower to get a core back.
void yieldToTheLoop() noexcept {
#if defined(__linux__)
  sched_param param{};
  param.sched_priority = 0;
  (void)::sched_setscheduler(0, SCHED_BATCH, &param);
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, 0, std::min(nice + kWorkerNiceIncrement, 19));
#endif
}

}  // namespace

void EvmWorkers::workerMain(std::shared_ptr<Shared> sh) {
  yieldToTheLoop();
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(sh->mutex);
      if (!sh->stopping && sh->pending.empty()) {
        ++sh->idle;
        sh->wake.wait(lock, [&] { return sh->stopping || !sh->pending.empty(); });
        --sh->idle;
      }
      if (sh->pending.empty()) return;
      job = std::move(sh->pending.front());
      sh->pending.pop_front();
    }
    if (job->spent || job->abort.load(std::memory_order_relaxed)) {
      job->timedOut = true;
    } else {
      constexpr int64_t never = INT64_MAX;
      const int64_t now = monotonicNs();
      const int64_t deadline = job->timeoutNs > 0 && job->timeoutNs < never - now ? now + job->timeoutNs : never;
      RunWatch watch(deadline, &job->abort);
      job->work();
      job->timedOut = watch.expired();
    }
    bool fire = false;
    {
      std::lock_guard lock(sh->mutex);
      sh->finished.push_back(std::move(job));
      fire = !std::exchange(sh->signalled, true);
    }
    // The counter cannot fill up (2^64 - 2 fires unread); a failure leaves
    // the job to the next wake-up.
    if (fire) (void)orvane::fireSync(sh->signal);
  }
}

void appendText(std::string& out, const EvmWorkersError& e) {
  out += "EVM workers: ";
  if (e.kind == EvmWorkersErrorKind::noSignal) {
    out += e.osText;
  } else {
    out += "cannot start a thread: ";
    out += e.code.message();
  }
}

results::Result<EvmWorkersRef, EvmWorkersError> EvmWorkers::start(EvmWorkerSettings settings) {
  auto signal = orvane::newThreadSignal();
  if (!signal)
    return results::err(EvmWorkersError{EvmWorkersErrorKind::noSignal, orvane::osErrorMsg(signal.error()), {}});
  EvmWorkersRef w(new EvmWorkers());
  w->settings_ = settings;
  w->signal_ = std::move(signal.value());
  w->shared_ = std::make_shared<Shared>();
  w->shared_->signal = w->signal_.get();
  const int64_t count = settings.threads > 0 ? settings.threads : defaultEvmWorkerCount();
  try {
    for (int64_t i = 0; i < count; ++i) w->threads_.emplace_back(workerMain, w->shared_);
  } catch (const std::system_error& e) {
    // The destructor joins those already started.
    return results::err(EvmWorkersError{EvmWorkersErrorKind::threadStart, {}, e.code()});
  }
  return results::ok(std::move(w));
}

EvmWorkers::~EvmWorkers() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    for (auto& [job, waiter] : inFlight_) waiter.job->abort.store(true, std::memory_order_relaxed);
  }
  shared_->wake.notify_all();
  for (auto& t : threads_) t.join();
  for (auto& [job, waiter] : inFlight_) orvane::cancelAndSchedule(waiter.done);
  inFlight_.clear();
  if (waiting_ && !waiting_.finished()) orvane::cancelAndSchedule(waiting_);
  if (signal_) (void)orvane::close(std::move(signal_));
}

results::Opt<orvane::Future<EvmWorkers::End>> EvmWorkers::submit(std::function<void()> work, int64_t spentNs) {
  const int64_t limit = threadCount() + std::max<int64_t>(settings_.queueLimit, 0);
  if (inFlight() >= limit) return results::none();
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  job->timeoutNs =
      settings_.timeoutMs > 0 && settings_.timeoutMs < INT64_MAX / 1'000'000 ? settings_.timeoutMs * 1'000'000 : 0;
  if (job->timeoutNs > 0) {
    job->timeoutNs -= std::clamp<int64_t>(spentNs, 0, job->timeoutNs);
    job->spent = job->timeoutNs == 0;
  }
  auto done = orvane::newFuture<End>(std::source_location::current(), orvane::OwnCancelSchedule);
  // A cancellation waits for the worker: the work's state must outlive it.
  Job* raw = job.get();
  orvane::setCancelCallback(done, orvane::closure([raw](void*) { raw->abort.store(true, std::memory_order_relaxed); }));
  inFlight_.emplace(raw, Waiter{job, done});
  bool sleeping = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->pending.push_back(std::move(job));
    sleeping = shared_->idle > 0;
  }
  if (sleeping) shared_->wake.notify_one();
  armPump();
  return results::ok(std::move(done));
}

void EvmWorkers::armPump() {
  if (inFlight_.empty() || (waiting_ && !waiting_.finished())) return;
  waiting_ = orvane::wait(signal_);
  std::weak_ptr<EvmWorkers> self = weak_from_this();
  orvane::addCallback(waiting_, orvane::closure([self](void*) {
                        if (auto w = self.lock()) w->drain();
                      }));
}

void EvmWorkers::drain() {
  // A failed wait (the descriptor's registration) is retried by the next
  // one; what it missed is in `finished` all the same.
  std::vector<std::shared_ptr<Job>> done;
  {
    std::lock_guard lock(shared_->mutex);
    done.swap(shared_->finished);
    shared_->signalled = false;
  }
  for (auto& job : done) {
    auto it = inFlight_.find(job.get());
    if (it == inFlight_.end()) continue;
    orvane::Future<End> fut = std::move(it->second.done);
    inFlight_.erase(it);
    // Only a cancellation sets the flag while the pool runs.
    if (job->abort.load(std::memory_order_relaxed)) orvane::cancelAndSchedule(fut);
    else orvane::complete(fut, job->timedOut ? End::timedOut : End::ran);
  }
  armPump();
}

}  // namespace execution_chain
