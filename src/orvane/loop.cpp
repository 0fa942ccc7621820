#include "orvane/loop.hpp"

#include <sys/eventfd.h>

#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <memory>

namespace orvane {

namespace {

// The dispatcher of a thread lives as long as the thread; at thread exit
// whatever is still queued or armed is released (suspended bodies are freed).
// tDispatcher is the fast way in; tHolder owns the dispatcher.
thread_local Dispatcher* tDispatcher = nullptr;

struct DispatcherHolder {
  std::unique_ptr<Dispatcher> owned;
  ~DispatcherHolder() {
    if (owned == nullptr) return;
    owned->releaseAll();
    owned.reset();
    tDispatcher = nullptr;
  }
};
thread_local DispatcherHolder tHolder;

void sentinelCallbackImpl(RcObject*, void*) {
  results::raiseDefect("Defect", "Sentinel callback MUST not be scheduled");
}
InternalAsyncCallback sentinelCallback() { return InternalAsyncCallback{&sentinelCallbackImpl, nullptr, nullptr}; }
bool isSentinel(const InternalAsyncCallback& cb) {
  return cb.function == &sentinelCallbackImpl && !cb.env && cb.udata == nullptr;
}

bool timerLater(const TimerEntry& a, const TimerEntry& b) { return a.finishAt > b.finishAt; }

TimerCallback popTimer(Dispatcher& d) {
  std::pop_heap(d.timers.begin(), d.timers.end(), timerLater);
  TimerCallback t = std::move(d.timers.back().timer);
  d.timers.pop_back();
  t->inHeap = false;
  return t;
}

// Cleared timers normally leave the heap when they reach its top; once they
// are the majority, dropping them all in one linear pass is cheaper than
// popping each (arming and cancelling many timeouts is the common case).
void compactTimers(Dispatcher& d) {
  if (d.clearedTimers < 64 || d.clearedTimers * 2 < d.timers.size()) return;
  std::erase_if(d.timers, [](TimerEntry& e) {
    if (e.timer->function) return false;
    e.timer->inHeap = false;
    return true;
  });
  std::make_heap(d.timers.begin(), d.timers.end(), timerLater);
  d.clearedTimers = 0;
}

// Moves the callbacks of expired timers to the queue; returns the epoll
// timeout that the first pending timer gives (-1 when none).
int processTimers(Dispatcher& d, Moment cur) {
  compactTimers(d);
  while (!d.timers.empty()) {
    TimerRecord* top = d.timers.front().get();
    if (!top->function) {
      popTimer(d);
      if (d.clearedTimers > 0) --d.clearedTimers;
      continue;
    }
    if (top->finishAt > cur) return epollTimeoutMs(top->finishAt.value - cur.value);
    TimerCallback t = popTimer(d);
    d.callbacks.addLast(std::move(t->function));
    t->function.reset();
  }
  return -1;
}

void runCallbacks(Dispatcher& d) {
  while (!d.callbacks.empty()) {
    InternalAsyncCallback cb = d.callbacks.popFirst();
    if (isSentinel(cb)) break;
    if (!cb.function) continue;
    cb.function(cb.env.get(), cb.udata);
  }
}

// A handed-over callback runs through this trampoline, which frees its node.
void threadCallbackTrampoline(RcObject*, void* udata) {
  std::unique_ptr<ThreadCallbackNode> node(static_cast<ThreadCallbackNode*>(udata));
  auto fn = node->function;
  void* u = node->udata;
  node.reset();
  fn(u);
}

struct InLoop {
  explicit InLoop(Dispatcher& d) : d_(d) { d_.inEventLoop = true; }
  ~InLoop() { d_.inEventLoop = false; }
  Dispatcher& d_;
};

}  // namespace

void ThreadCallbackQueue::push(ThreadCallbackNode* n) noexcept {
  n->next.store(nullptr, std::memory_order_relaxed);
  ThreadCallbackNode* prev = head_.exchange(n, std::memory_order_acq_rel);
  prev->next.store(n, std::memory_order_release);
}

ThreadCallbackNode* ThreadCallbackQueue::pop() noexcept {
  for (;;) {
    ThreadCallbackNode* tail = tail_;
    ThreadCallbackNode* next = tail->next.load(std::memory_order_acquire);
    if (tail == &stub_) {
      if (next == nullptr) {
        if (head_.load(std::memory_order_acquire) == &stub_) return nullptr;
        continue;  // a producer is in the middle of a push
      }
      tail_ = next;
      continue;
    }
    if (next != nullptr) {
      tail_ = next;
      return tail;
    }
    if (tail != head_.load(std::memory_order_acquire)) continue;  // push in progress
    push(&stub_);
  }
}

Dispatcher::Dispatcher() : callbacks(32), idlers(4), keys(32) {
  // A peer that closes while we write must become an error on that write,
  // not a signal that ends the process; once for the whole process.
  static const bool sigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipeIgnored;
  auto sel = Selector::create();
  if (!sel) results::raiseDefect("ResultDefect", "Selector");
  selector = std::move(sel).value();
  callbacks.addLast(sentinelCallback());
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) raiseOsDefect(osLastError(), "newDispatcher(): Unable to create eventfd");
  // Without its wake-up descriptor the loop could miss handed-over work, so
  // a failed registration is as fatal as a failed creation.
  auto reg = selector->registerHandle2(fd, {Event::Read}, SelectorData{});
  if (!reg) raiseOsDefect(reg.error(), "newDispatcher(): Unable to register eventfd");
  wakeupFd = fd;
}

Dispatcher::~Dispatcher() {
  if (wakeupFd >= 0) ::close(wakeupFd);
}

void Dispatcher::handOver(void (*fn)(void*), void* udata) {
  auto node = std::make_unique<ThreadCallbackNode>();
  node->function = fn;
  node->udata = udata;
  threadCallbacks.push(node.release());  // the queue owns it until the trampoline runs
  waking.store(true, std::memory_order_release);
  uint64_t one = 1;
  while (::write(wakeupFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Dispatcher& getThreadDispatcher() {
  if (tDispatcher == nullptr) [[unlikely]] {
    tHolder.owned = std::make_unique<Dispatcher>();
    tDispatcher = tHolder.owned.get();
  }
  return *tDispatcher;
}

void Dispatcher::releaseAll() {
  // Releasing a callback can free a future whose suspended body then runs
  // destructors that queue more work here: repeat until nothing is left.
  for (int round = 0; round < 64; ++round) {
    std::vector<TimerEntry> t = std::move(timers);
    timers.clear();
    clearedTimers = 0;
    Deque<InternalAsyncCallback> c = std::move(callbacks), k = std::move(ticks), i = std::move(idlers),
                                 n = std::move(turns);
    std::vector<InternalAsyncCallback> fdCallbacks = selector->takeCallbacks();
    bool any = !t.empty() || c.size() > 1 || !k.empty() || !i.empty() || !n.empty() || !fdCallbacks.empty();
    t.clear();
    c.clear();
    k.clear();
    i.clear();
    n.clear();
    fdCallbacks.clear();
    if (!any) break;
  }
  while (ThreadCallbackNode* n = threadCallbacks.pop()) std::unique_ptr<ThreadCallbackNode> freed(n);
}

void callSoon(InternalAsyncCallback cb) {
  SVP_ASSERT(static_cast<bool>(cb), "not isNil(cbproc)");
  getThreadDispatcher().callbacks.addLast(std::move(cb));
}

void internalCallTick(InternalAsyncCallback cb) {
  SVP_ASSERT(static_cast<bool>(cb), "not isNil(cbproc)");
  getThreadDispatcher().ticks.addLast(std::move(cb));
}

int epollTimeoutMs(int64_t ns) noexcept {
  int64_t ms = std::min<int64_t>(ns / 1'000'000, 2'147'483'646);
  if (ns % 1'000'000 != 0) ++ms;
  return static_cast<int>(ms);
}

void poll() {
  Dispatcher& d = getThreadDispatcher();
  InLoop guard(d);
  Moment curTime = Moment::now();
  runCallbacks(d);

  int timeout = processTimers(d, curTime);
  // The test clock stands still: a timer not yet due on it cannot end the
  // wait, only the test moving the clock can.
  if (timeout > 0 && detail::testClockOnForTesting()) timeout = -1;
  if (!d.callbacks.empty() || !d.idlers.empty() || !d.turns.empty()) timeout = 0;

  auto sel = d.selector->selectInto2(timeout, d.keys);
  if (!sel) raiseOsDefect(sel.error(), "poll(): Unable to get OS events");
  int count = sel.value();

  bool woken = false;
  for (int i = 0; i < count; ++i) {
    const ReadyKey& rk = d.keys[static_cast<size_t>(i)];
    SelectorKey* k = d.selector->key(static_cast<int>(rk.fd));
    if (k == nullptr) continue;
    if (rk.events.has(Event::Read) || rk.events.has(Event::Error)) {
      if (k->data.reader) d.callbacks.addLast(k->data.reader);
      else woken = true;
    }
    if (rk.events.has(Event::Write) || rk.events.has(Event::Error)) {
      if (k->data.writer) d.callbacks.addLast(k->data.writer);
    }
  }
  if (static_cast<size_t>(count) == d.keys.size() && count <= 63) {
    d.keys.resize(std::min<size_t>(2 * static_cast<size_t>(count), 64));
  }

  if (woken) {
    uint64_t buf;
    while (::read(d.wakeupFd, &buf, sizeof buf) < 0 && errno == EINTR) {
    }
    d.waking.store(false, std::memory_order_release);
    while (ThreadCallbackNode* n = d.threadCallbacks.pop()) {
      d.callbacks.addLast(InternalAsyncCallback{&threadCallbackTrampoline, nullptr, n});
    }
  }

  processTimers(d, Moment::now());

  if (count == 0 && !d.idlers.empty()) d.callbacks.addLast(d.idlers.popFirst());
  while (!d.ticks.empty()) d.callbacks.addLast(d.ticks.popFirst());
  if (!d.turns.empty()) d.callbacks.addLast(d.turns.popFirst());

  d.callbacks.addLast(sentinelCallback());
  runCallbacks(d);
  d.callbacks.addFirst(sentinelCallback());
}

TimerCallback setTimer(Moment at, InternalAsyncCallback cb) {
  Dispatcher& d = getThreadDispatcher();
  auto t = makeRef<TimerRecord>(at, std::move(cb));
  t->inHeap = true;
  d.timers.push_back(TimerEntry{at, t});
  std::push_heap(d.timers.begin(), d.timers.end(), timerLater);
  return t;
}

void clearTimer(const TimerCallback& timer) noexcept {
  if (!timer || !timer->function) return;
  timer->function.reset();
  if (timer->inHeap) ++getThreadDispatcher().clearedTimers;
}

void trackCounter(const std::string& name) { ++getThreadDispatcher().counters[name].opened; }
void untrackCounter(const std::string& name) { ++getThreadDispatcher().counters[name].closed; }
TrackerCounter getTrackerCounter(const std::string& name) {
  auto& c = getThreadDispatcher().counters;
  auto it = c.find(name);
  return it == c.end() ? TrackerCounter{} : it->second;
}

void raiseOsDefect(OSErrorCode error, std::string_view msg) {
  std::string m(msg);
  m += "\n[";
  m += std::to_string(toInt(error));
  m += "] ";
  m += osErrorMsg(error);
  m += "\n";
  if (auto provider = results::stackTraceProvider()) m += provider();
  results::raiseDefect("Defect", m);
}

namespace {
// The earliest deadline of an armed timer; cleared ones at the top leave.
results::Opt<Moment> nextTimerAt(Dispatcher& d) {
  while (!d.timers.empty() && !d.timers.front().get()->function) {
    popTimer(d);
    if (d.clearedTimers > 0) --d.clearedTimers;
  }
  if (d.timers.empty()) return results::none();
  return results::ok(d.timers.front().finishAt);
}

bool workQueued(const Dispatcher& d) { return d.callbacks.size() > 1 || !d.ticks.empty(); }

// Turns until nothing is queued; bounded, so a body that re-queues itself
// forever fails the test instead of hanging it.
void runQueued(Dispatcher& d) {
  for (int i = 0; i < 1'000'000 && workQueued(d); ++i) poll();
  SVP_ASSERT(!workQueued(d), "advanceTestClock: work keeps coming");
}
}  // namespace

void detail::advanceTestClockForTesting(Duration d) {
  SVP_ASSERT(testClockOnForTesting(), "advanceTestClock: the test clock is off");
  Dispatcher& disp = getThreadDispatcher();
  SVP_ASSERT(!disp.inEventLoop, "advanceTestClock: called from inside the loop");
  const Moment target = Moment::now() + d;
  runQueued(disp);
  for (;;) {
    auto next = nextTimerAt(disp);
    if (!next || next.value() > target) break;
    moveTestClockForTesting(next.value());
    poll();  // the due timers are queued and run in this turn
    runQueued(disp);
  }
  moveTestClockForTesting(target);
  runQueued(disp);
}

void pollFor(const AnyFuture& f) {
  if (f.finished()) return;
  struct Flag final : RcObject {
    bool done = false;
  };
  auto flag = makeRef<Flag>();
  addCallback(f.get(),
              InternalAsyncCallback{[](RcObject* e, void*) { static_cast<Flag*>(e)->done = true; }, flag, nullptr});
  while (!flag->done) poll();
}

}  // namespace orvane
