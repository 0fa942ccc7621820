// The event loop's turn order, timers, the epoll timeout rounding and
// callbacks handed over from other threads.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "helpers.hpp"

using namespace orvane;
using orvanetest::drain;
using orvanetest::Trace;

namespace {

TEST(Loop, EpollTimeoutRoundsUpToWholeMilliseconds) {
  EXPECT_EQ(epollTimeoutMs(1), 1);
  EXPECT_EQ(epollTimeoutMs(2'000'000), 2);
  EXPECT_EQ(epollTimeoutMs(2'500'000), 3);
  EXPECT_EQ(epollTimeoutMs(INT64_MAX), 2'147'483'647);
}

struct SocketPair {
  int fds[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(Loop, OrderOfWorkWithinOneTurn) {
  Trace t;
  SocketPair sp;
  AsyncFD fd = AsyncFD(sp.fds[0]);
  ASSERT_TRUE(register2(fd));
  ASSERT_TRUE(addReader2(fd, closure([&](void*) {
                           char buf[8];
                           (void)::read(sp.fds[0], buf, sizeof buf);
                           t.items.push_back("reader");
                         })));
  ASSERT_EQ(::write(sp.fds[1], "x", 1), 1);
  // A tick queued before the turn, a callback that queues another, an
  // expired timer (queued late, runs after earlier callbacks) and a
  // callback handed over by another thread.
  internalCallTick(t.cb("tick"));
  callSoon(closure([&](void*) {
    t.items.push_back("queued");
    callSoon(t.cb("next-turn"));
  }));
  setTimer(Moment::now() - milliseconds(1), t.cb("timer"));
  static Trace* gt;
  gt = &t;
  std::thread([] {
    getThreadDispatcher();  // a loop of its own, not used
  }).join();
  Dispatcher& d = getThreadDispatcher();
  std::thread([&d] { d.handOver([](void*) { gt->items.push_back("handed-over"); }, nullptr); }).join();
  poll();
  EXPECT_EQ(t.take(), "queued timer reader handed-over tick");
  poll();
  EXPECT_EQ(t.take(), "next-turn");
  ASSERT_TRUE(unregister2(fd));
  drain();
}

TEST(Loop, TimersWithTheSameDeadlineRunInTheSameTurnClearedOnesNever) {
  Trace t;
  Moment at = Moment::now() + milliseconds(2);
  setTimer(at, t.cb("a"));
  auto cleared = setTimer(at - milliseconds(1), t.cb("cleared"));
  setTimer(at, t.cb("b"));
  clearTimer(cleared);
  orvanetest::pollUntil([&] { return !t.items.empty(); });
  std::string s = t.take();
  EXPECT_TRUE(s == "a b" || s == "b a") << s;
  EXPECT_TRUE(getThreadDispatcher().timers.empty());
}

TEST(Loop, SleepZeroCompletesOnTheNextTimerCheckNotInsideTheCall) {
  auto f = sleepAsync(ZeroDuration);
  EXPECT_FALSE(f.finished());
  poll();
  EXPECT_TRUE(f.completed());
}

TEST(Loop, InfiniteOrHugeSleepArmsNothingAndCancels) {
  size_t before = getThreadDispatcher().timers.size();
  auto f = sleepAsync(InfiniteDuration);
  auto g = sleepAsync(Duration(INT64_MAX - 1));
  EXPECT_EQ(getThreadDispatcher().timers.size(), before);
  cancelSoon(f);
  cancelSoon(g);
  EXPECT_TRUE(f.cancelled() && g.cancelled());
  drain();
}

TEST(Loop, CancellingASleepClearsItsTimer) {
  auto f = sleepAsync(hours(1));
  auto& timers = getThreadDispatcher().timers;
  ASSERT_FALSE(timers.empty());
  TimerRecord* rec = timers.back().get();
  cancelSoon(f);
  EXPECT_FALSE(rec->function);
  drain();
  // The cleared timer leaves the heap when it reaches the top.
  callSoon(closure([](void*) {}));
  poll();
  EXPECT_TRUE(timers.empty());
}

TEST(Loop, EventLimitGrowsTo64AfterAFullTurn) {
  Dispatcher& d = getThreadDispatcher();
  std::vector<std::unique_ptr<SocketPair>> pairs;
  int runs = 0;
  for (size_t i = 0; i < 70; ++i) {
    pairs.push_back(std::make_unique<SocketPair>());
    AsyncFD fd = AsyncFD(pairs.back()->fds[1]);
    ASSERT_TRUE(register2(fd));
    ASSERT_TRUE(addWriter2(fd, closure([&](void*) { ++runs; })));  // always writable
  }
  ASSERT_EQ(d.keys.size(), 32u);
  poll();
  EXPECT_EQ(runs, 32);
  EXPECT_EQ(d.keys.size(), 64u);
  poll();
  EXPECT_EQ(runs, 32 + 64);
  for (auto& p : pairs) ASSERT_TRUE(unregister2(AsyncFD(p->fds[1])));
  drain();
}

TEST(Loop, TrackerCountersCountOpenedAndClosed) {
  trackCounter("test.obj");
  trackCounter("test.obj");
  untrackCounter("test.obj");
  auto c = getTrackerCounter("test.obj");
  EXPECT_EQ(c.opened, 2u);
  EXPECT_EQ(c.closed, 1u);
}

TEST(LoopDeathTest, SentinelMustNotRunAndEmptyCallbackIsADefect) {
  EXPECT_DEATH(callSoon(InternalAsyncCallback{}), "not isNil\\(cbproc\\)");
}

}  // namespace
