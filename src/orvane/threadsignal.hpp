#pragma once
// ThreadSignal: lets a thread without a loop wake asynchronous code on a
// loop thread. An eventfd shared between threads: any thread fires it
// (fireSync); the loop thread awaits wait(), which completes once the
// eventfd has been fired at least once since the last completed wait.
// Several fires before one wait complete that one wait.

#include <memory>
#include <string>

#include "orvane/futures.hpp"
#include "orvane/oserrors.hpp"
#include "orvane/time.hpp"
#include "results/results.hpp"

namespace orvane {

struct ThreadSignal {
  int efd = -1;
  // Loop thread only: the pending wait, if any. One wait at a time: a
  // second would steal the first one's wake-up.
  Future<void> waiter;
};
// A non-owning handle: what other threads are given to fire the signal.
using ThreadSignalPtr = ThreadSignal*;

// The owner, on the loop thread: dropping it without close() closes the
// signal all the same (unregistered, descriptor closed, freed; errors are
// lost). Handles given to other threads must not outlive it.
struct ThreadSignalCloser {
  void operator()(ThreadSignal* signal) const noexcept;
};
using ThreadSignalRef = std::unique_ptr<ThreadSignal, ThreadSignalCloser>;

// The errors are the OS error numbers (osErrorMsg gives their text).
// A new signal (eventfd with count 0).
results::Result<ThreadSignalRef, OSErrorCode> newThreadSignal();
// Any thread: adds 1 to the counter; blocks while the counter is full.
// true: fired; false: still full after `timeout`.
results::Result<bool, OSErrorCode> fireSync(ThreadSignalPtr signal, Duration timeout = InfiniteDuration);
// Loop thread: completes when the signal has been fired. A second wait while
// one is pending is a defect. Raises: AsyncError, CancelledError.
Future<void> wait(ThreadSignalPtr signal);
inline Future<void> wait(const ThreadSignalRef& signal) { return wait(signal.get()); }
inline results::Result<bool, OSErrorCode> fireSync(const ThreadSignalRef& signal, Duration timeout = InfiniteDuration) {
  return fireSync(signal.get(), timeout);
}
// Loop thread: unregisters, closes and frees the signal (freed even when
// the result is an error).
results::Result<void, OSErrorCode> close(ThreadSignalRef signal);

}  // namespace orvane
