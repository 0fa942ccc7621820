/*
 * Makes a watch the calling thread's current one for its lifetime, and reads the abort flag and
 * the clock when asked.
 */
#include "execution_chain/evm/run_watch.hpp"

#include <time.h>

namespace execution_chain {

RunWatch::RunWatch(int64_t deadlineNs, const std::atomic<bool>* abort, bool trial) noexcept
    : deadlineNs_(deadlineNs), abort_(abort), trial_(trial), outer_(run_watch_detail::current) {
  run_watch_detail::current = this;
}

// Restores the enclosing watch, so nested watches must end in reverse order, on the thread that
// created them.
RunWatch::~RunWatch() { run_watch_detail::current = outer_; }

bool RunWatch::check() noexcept {
  countdown_ = interval;
  if ((abort_ != nullptr && abort_->load(std::memory_order_relaxed)) || monotonicNs() >= deadlineNs_) expired_ = true;
  return expired_;
}

int64_t monotonicNs() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace execution_chain
