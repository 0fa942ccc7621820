#pragma once
// The event loop: one dispatcher per thread, created on first use and never
// replaced. One call of poll() is one turn: it runs the callbacks that are
// due, waits in epoll until a descriptor is ready or the nearest timer is
// due (or does not wait when work is queued), turns ready descriptors and
// expired timers into queued callbacks, and runs them. Callbacks queued
// during a turn run in the next one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane/deque.hpp"
#include "orvane/futures.hpp"
#include "orvane/selector.hpp"
#include "orvane/time.hpp"

namespace orvane {

// One armed timer; cleared (function emptied) timers stay in the heap until
// they reach its top.
struct TimerRecord final : RcObject {
  TimerRecord(Moment at, InternalAsyncCallback cb) : finishAt(at), function(std::move(cb)) {}
  Moment finishAt;
  InternalAsyncCallback function;
  bool inHeap = false;
};
using TimerCallback = Ref<TimerRecord>;

// A heap entry keeps the deadline beside the reference, so ordering the
// heap never has to reach into the records.
struct TimerEntry {
  Moment finishAt;
  TimerCallback timer;
  TimerRecord* get() const noexcept { return timer.get(); }
};

// Live-object counters under fixed names ("stream.transport", ...).
struct TrackerCounter {
  uint64_t opened = 0;
  uint64_t closed = 0;
};

// A callback handed over by another thread.
struct ThreadCallbackNode {
  std::atomic<ThreadCallbackNode*> next{nullptr};
  void (*function)(void* udata) = nullptr;
  void* udata = nullptr;
};

// Lock-free multi-producer, single-consumer queue with a stub node.
class ThreadCallbackQueue {
 public:
  ThreadCallbackQueue() noexcept : head_(&stub_), tail_(&stub_) {}
  void push(ThreadCallbackNode* n) noexcept;  // any thread
  ThreadCallbackNode* pop() noexcept;         // loop thread; nullptr when empty

 private:
  std::atomic<ThreadCallbackNode*> head_;
  ThreadCallbackNode* tail_;
  ThreadCallbackNode stub_;
};

class Dispatcher {
 public:
  Dispatcher();
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  std::vector<TimerEntry> timers;  // min-heap on finishAt
  size_t clearedTimers = 0;        // cleared entries still in the heap
  Deque<InternalAsyncCallback> callbacks;
  Deque<InternalAsyncCallback> idlers;
  Deque<InternalAsyncCallback> ticks;
  // Long work yielding to everything else (nextTurn): one of these joins
  // each turn's callbacks, after I/O, timers and ticks.
  Deque<InternalAsyncCallback> turns;
  std::unordered_map<std::string, TrackerCounter> counters;
  bool inEventLoop = false;
  ThreadCallbackQueue threadCallbacks;
  std::atomic<bool> waking{false};
  std::unique_ptr<Selector> selector;
  int wakeupFd = -1;
  std::vector<ReadyKey> keys;

  // Hands `fn(udata)` over to this loop from any thread; it is queued on the
  // loop's next turn after the wake-up.
  void handOver(void (*fn)(void*), void* udata);
  // Drops everything queued, armed or attached (at thread exit).
  void releaseAll();
};

Dispatcher& getThreadDispatcher();

// Appends to the end of the callback queue; never runs inside the call.
void callSoon(InternalAsyncCallback cb);
inline void callSoon(CallbackFn fn, void* udata) { callSoon(InternalAsyncCallback{fn, nullptr, udata}); }
// Appends to the tick queue (moved to the callbacks once per turn, after I/O
// and timers; ticks alone do not stop the loop from blocking).
void internalCallTick(InternalAsyncCallback cb);

// One turn of the loop. An error escaping a callback leaves poll at once;
// the callbacks after it stay queued and run first in the next turn.
void poll();

// The epoll wait for a timer `ns` nanoseconds away (ns > 0): rounded up to
// whole milliseconds, at most 2,147,483,647.
int epollTimeoutMs(int64_t ns) noexcept;

// Timers of the calling thread's loop.
TimerCallback setTimer(Moment at, InternalAsyncCallback cb);
void clearTimer(const TimerCallback& timer) noexcept;

void trackCounter(const std::string& name);
void untrackCounter(const std::string& name);
TrackerCounter getTrackerCounter(const std::string& name);

// Ends the process with `msg`, the error code and its text.
[[noreturn]] void raiseOsDefect(OSErrorCode error, std::string_view msg);

// Runs turns of the loop until `f` has finished.
void pollFor(const AnyFuture& f);

namespace detail {
// Test hook: moves the test clock (time.hpp; it must be on) forward by `d`
// on the calling thread's loop. It steps through the deadlines of the
// timers that fall due by then, earliest first: at each the clock stands at
// that deadline while the loop runs the due timers and everything they
// queue, so a timer armed on the way that falls due in the span fires too.
// Then the clock stands at the end of the span and the queued work runs.
// Turns run only while work is queued: nothing waits for a descriptor.
void advanceTestClockForTesting(Duration d);
}  // namespace detail

// Runs turns until `f` has finished; returns its value or raises its error
// (a cancelled future raises its CancelledError). No turn runs when `f` has
// already finished.
template <class T>
auto waitFor(const Future<T>& f) {
  pollFor(f);
  if constexpr (std::is_void_v<T>) {
    f.read();
  } else {
    return T(f.read());
  }
}
inline void waitFor(const AnyFuture& f) {
  pollFor(f);
  f.read();
}

}  // namespace orvane
