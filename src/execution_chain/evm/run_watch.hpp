#pragma once
// A wall-clock bound on one execution, for runs made off the event loop.
// The thread that runs an execution installs a RunWatch for its duration;
// the interpreter ticks it at every taken jump (every loop of bytecode
// jumps) and, once it has expired, fails each jump out of gas, so every
// frame of the run ends at its next jump. The clock is read once per
// `interval` ticks, and a tick on a thread without a watch costs one
// thread-local load.
//
// Code without jumps can still work for seconds: a straight line of costly
// precompile calls, hashes or copies of large memory. So the clock is also
// read before each costly precompile, and once per `workGas` of the dynamic
// gas that out-of-line operations charge in amounts of `smallGas` or more
// (what grows with their input);
// once expired, either fails the operation out of gas.
//
// The run's result is then not the EVM's answer: the caller asks
// `expired()` and reports a time-out instead.

#include <atomic>
#include <cstdint>

namespace execution_chain {

class RunWatch;
namespace run_watch_detail {
// Constant-initialised, so reading it needs no per-thread initialisation call.
inline constinit thread_local RunWatch* current = nullptr;
}  // namespace run_watch_detail

class RunWatch {
 public:
  static constexpr uint32_t interval = 1024;
  static constexpr uint64_t workGas = uint64_t{1} << 20;
  static constexpr uint64_t smallGas = 256;

  // `deadlineNs` on the monotonic clock (monotonicNs); `abort`, when given,
  // ends the run as soon as another thread sets it. A `trial` watch bounds
  // a first attempt that must stay short: it also ends the run at a
  // precompile whose time grows with its input (refusesCostlyPrecompile),
  // which no jump would interrupt.
  RunWatch(int64_t deadlineNs, const std::atomic<bool>* abort, bool trial = false) noexcept;
  ~RunWatch();
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  // True once the deadline passed or the abort flag was seen set.
  bool expired() const noexcept { return expired_; }

  // Before a precompile runs: true (and the watch expired) when the calling
  // thread runs a trial and the precompile is `costly`, or when the run
  // must stop; a costly one reads the clock first.
  static bool refusesCostlyPrecompile(bool costly) noexcept {
    RunWatch* w = run_watch_detail::current;
    if (w == nullptr) return false;
    if (w->expired_ || !costly) return w->expired_;
    if (w->trial_) {
      w->expired_ = true;
      return true;
    }
    return w->check();
  }

  // Dynamic gas `gas` charged by an out-of-line operation: true when the
  // calling thread's run must stop.
  // Charges below `smallGas` are not counted: only costly work runs long
  // without a jump, and the hot small charges (memory growth by a few words)
  // then cost one compare.
  [[gnu::always_inline]] static inline bool spend(uint64_t gas) noexcept {
    if (gas < smallGas) [[likely]]
      return false;
    RunWatch* w = run_watch_detail::current;
    if (w == nullptr) [[likely]]
      return false;
    if (w->expired_) return true;
    if (gas < w->workLeft_) [[likely]] {
      w->workLeft_ -= gas;
      return false;
    }
    w->workLeft_ = workGas;
    return w->check();
  }

  // True when the calling thread's run must stop.
  [[gnu::always_inline]] static inline bool tick() noexcept {
    RunWatch* w = run_watch_detail::current;
    if (w == nullptr) [[likely]]
      return false;
    return w->count();
  }

 private:
  [[gnu::always_inline]] inline bool count() noexcept {
    if (expired_) return true;
    if (--countdown_ != 0) [[likely]]
      return false;
    return check();
  }
  bool check() noexcept;

  int64_t deadlineNs_;
  const std::atomic<bool>* abort_;
  uint32_t countdown_ = interval;
  uint64_t workLeft_ = workGas;
  bool expired_ = false;
  bool trial_ = false;
  RunWatch* outer_;
};

// The monotonic clock in nanoseconds (CLOCK_MONOTONIC, the event loop's).
int64_t monotonicNs() noexcept;

}  // namespace execution_chain
