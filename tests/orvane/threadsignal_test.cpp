// The cross-thread signal: fires from other threads complete one pending
// wait on the loop.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <thread>

#include "helpers.hpp"

using namespace orvane;
using orvanetest::drain;
using orvanetest::pollUntil;

namespace {

struct Signal {
  ThreadSignalRef s = newThreadSignal().value();
  ~Signal() {
    if (s) {
      EXPECT_TRUE(close(std::move(s)));
    }
  }
};

TEST(ThreadSignal, FireFromAnotherThreadCompletesThePendingWait) {
  Signal sig;
  auto w = wait(sig.s);
  EXPECT_EQ(w->internalLocation[0].procedure(), "asyncthreadsignal.wait");
  std::thread t([p = sig.s.get()] { EXPECT_TRUE(fireSync(p).value()); });
  waitFor(w);
  t.join();
  EXPECT_TRUE(w.completed());
}

TEST(ThreadSignal, SeveralFiresCompleteOneWaitAndEarlyFiresAreKept) {
  Signal sig;
  ASSERT_TRUE(fireSync(sig.s).value());  // before any wait: remembered
  ASSERT_TRUE(fireSync(sig.s).value());
  auto w1 = wait(sig.s);
  EXPECT_FALSE(w1.finished());
  ASSERT_TRUE(pollUntil([&] { return w1.finished(); }, 10));
  EXPECT_TRUE(w1.completed());
  auto w2 = wait(sig.s);
  for (int i = 0; i < 2; ++i) {
    callSoon(closure([](void*) {}));
    poll();
  }
  EXPECT_FALSE(w2.finished());  // both fires went to the first wait
  std::thread([p = sig.s.get()] { (void)fireSync(p); }).join();
  waitFor(w2);
}

TEST(ThreadSignal, CancelledWaitLeavesTheFireForTheNextWait) {
  Signal sig;
  auto w1 = wait(sig.s);
  EXPECT_TRUE(tryCancel(w1));
  ASSERT_TRUE(fireSync(sig.s).value());
  auto w2 = wait(sig.s);
  waitFor(w2);
  EXPECT_TRUE(w1.cancelled());
}

// The loop may already have queued a wait's reader when, earlier in the same
// turn, the wait is cancelled and replaced, or the signal closed: that stale
// reader must neither detach the new wait nor touch the freed signal.
TEST(ThreadSignal, StaleQueuedReaderLeavesTheNextWaitAndAClosedSignalAlone) {
  Signal sig;
  auto w1 = wait(sig.s);
  Future<void> w2;
  callSoon(closure([&](void*) {
    EXPECT_TRUE(tryCancel(w1));
    w2 = wait(sig.s);
  }));
  ASSERT_TRUE(fireSync(sig.s).value());
  poll();  // one turn: the callback above, then w1's queued reader
  ASSERT_TRUE(w2);
  // The fire is still there for w2 (bounded: a detached w2 would never end).
  auto guard = sleepAsync(milliseconds(500));
  pollUntil([&] { return w2.finished() || guard.finished(); });
  EXPECT_TRUE(w2.completed());
  EXPECT_TRUE(w1.cancelled());
  cancelAndWait(guard);
  drain();

  auto s = newThreadSignal().value();
  auto w = wait(s);
  bool closed = false;
  callSoon(closure([&](void*) { closed = static_cast<bool>(close(std::move(s))); }));
  ASSERT_TRUE(fireSync(s).value());
  poll();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(w.completed());
}

TEST(ThreadSignal, CloseWithoutWaitDoesNotTouchTheLoop) {
  auto s = newThreadSignal().value();
  int fd = s->efd;
  EXPECT_FALSE(contains(getThreadDispatcher(), AsyncFD(fd)));
  EXPECT_TRUE(close(std::move(s)));
}

// An owner dropped without close() still unregisters and closes: the loop
// no longer watches the descriptor and the descriptor is gone.
TEST(ThreadSignal, DroppedOwnerClosesTheSignal) {
  int fd = -1;
  {
    auto s = newThreadSignal().value();
    fd = s->efd;
    auto w = wait(s);
    EXPECT_TRUE(contains(getThreadDispatcher(), AsyncFD(fd)));
    EXPECT_TRUE(tryCancel(w));
    drain();
  }
  EXPECT_FALSE(contains(getThreadDispatcher(), AsyncFD(fd)));
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(ThreadSignalDeathTest, SecondConcurrentWaitIsRefused) {
  EXPECT_DEATH(
      {
        auto s = newThreadSignal().value();
        auto w1 = wait(s);
        auto w2 = wait(s);
      },
      "a second wait while one is pending");
}

}  // namespace
