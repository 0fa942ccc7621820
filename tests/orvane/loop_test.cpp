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

// Long work yields with nextTurn: one wait ends per turn, in the order
// queued, a cancelled one passing its turn by, while a chain of ordinary
// callbacks moves on every turn and the loop never blocks on the waits.
TEST(Loop, NextTurnEndsOneWaitPerTurnInOrder) {
  auto a = nextTurn();
  auto b = nextTurn();
  auto c = nextTurn();
  auto d = nextTurn();
  cancelSoon(b);
  EXPECT_FALSE(a.finished());
  int steps = 0;
  std::function<void()> step = [&] {
    ++steps;
    callSoon(closure([&](void*) { step(); }));
  };
  step();
  poll();
  EXPECT_TRUE(a.completed());
  EXPECT_FALSE(c.finished());
  poll();  // b's turn, passed by
  EXPECT_FALSE(c.finished());
  poll();
  EXPECT_TRUE(c.completed());
  EXPECT_FALSE(d.finished());
  poll();
  EXPECT_TRUE(d.completed());
  EXPECT_TRUE(getThreadDispatcher().turns.empty());
  EXPECT_GE(steps, 5);
  step = [&] { ++steps; };
  drain();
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

namespace {

// The test clock: a manual clock that timers and the loop's wait follow.
class TestClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drain();
    detail::setTestClockForTesting(true);
  }
  void TearDown() override { detail::setTestClockForTesting(false); }
};

Future<void> sleepTimes(int times, Duration each, std::vector<int64_t>* woke, Moment start) {
  for (int i = 0; i < times; ++i) {
    co_await sleepAsync(each);
    woke->push_back(milliseconds(Moment::now() - start));
  }
}

TEST_F(TestClockTest, StandsStillAndMovesOnlyWhenAdvanced) {
  const Moment start = Moment::now();
  auto s = sleepAsync(seconds(1));
  drain();
  EXPECT_EQ(Moment::now(), start);
  EXPECT_FALSE(s.finished());
  detail::advanceTestClockForTesting(milliseconds(999));
  EXPECT_FALSE(s.finished());
  EXPECT_EQ(Moment::now() - start, milliseconds(999));
  detail::advanceTestClockForTesting(milliseconds(1));
  EXPECT_TRUE(s.completed());
  // An hour passes without the loop waiting for it.
  auto h = sleepAsync(hours(1));
  detail::advanceTestClockForTesting(hours(1));
  EXPECT_TRUE(h.completed());
}

TEST_F(TestClockTest, DueTimersFireInDeadlineOrderAndTimersArmedOnTheWayToo) {
  const Moment start = Moment::now();
  std::vector<int64_t> woke;
  // A body re-arming its sleep wakes at each deadline within the span.
  auto body = sleepTimes(3, milliseconds(100), &woke, start);
  Trace t;
  auto t30 = setTimer(start + milliseconds(30), t.cb("30"));
  auto t10 = setTimer(start + milliseconds(10), t.cb("10"));
  auto t20 = setTimer(start + milliseconds(20), t.cb("20"));
  detail::advanceTestClockForTesting(milliseconds(250));
  EXPECT_EQ(t.take(), "10 20 30");
  EXPECT_EQ(woke, (std::vector<int64_t>{100, 200}));
  EXPECT_FALSE(body.finished());
  detail::advanceTestClockForTesting(milliseconds(50));
  EXPECT_TRUE(body.completed());
  EXPECT_EQ(woke.back(), 300);
}

TEST_F(TestClockTest, OffReadsTheMonotonicClockAgain) {
  detail::advanceTestClockForTesting(hours(5));
  const Moment manual = Moment::now();
  detail::setTestClockForTesting(false);
  EXPECT_LT(Moment::now(), manual);
  detail::setTestClockForTesting(true);
}

}  // namespace
