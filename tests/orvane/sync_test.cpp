// AsyncLock, AsyncEvent, AsyncSemaphore and AsyncQueue: FIFO hand-over,
// cancelled waiters, and the queue's hand-on of a wake-up.

#include <gtest/gtest.h>

#include "helpers.hpp"

using namespace orvane;
using orvanetest::drain;
using orvanetest::Trace;

namespace {

// A body that takes the lock, records itself and releases it when `gate`
// completes.
Future<void> holder(Ref<AsyncLock> lock, std::string name, Trace* t, Future<void> gate) {
  // The body runs inside the call until an await finds its future unfinished. With a free lock
  // `got` is already complete, so the name is recorded before the call returns; a body cancelled
  // at `co_await got` never reaches `release`, so it cannot free a lock it does not own.
  auto got = lock->acquire();
  co_await got;
  t->items.push_back(name);
  co_await gate;
  lock->release();
}

// Each holder has its own gate, so the test decides when each release happens. H's release passes
// the lock to A, and A's release must pass over B, whose acquire was cancelled, and reach C.
TEST(AsyncLock, HandsOverFifoSkippingCancelledWaiters) {
  Trace t;
  auto lock = newAsyncLock();
  auto gh = newFuture<void>(), ga = newFuture<void>(), gb = newFuture<void>(), gc = newFuture<void>();
  auto h = holder(lock, "H", &t, gh);
  auto a = holder(lock, "A", &t, ga);
  auto b = holder(lock, "B", &t, gb);
  auto c = holder(lock, "C", &t, gc);
  EXPECT_EQ(t.take(), "H");  // a free lock is taken inside the call
  cancelSoon(b);             // B is cancelled while waiting
  drain();
  EXPECT_TRUE(b.cancelled());
  complete(gh);
  drain();
  EXPECT_EQ(t.take(), "A");
  // A release with a live waiter hands the lock over without freeing it, so `locked` stays true
  // between holders and no newcomer can slip in ahead of the queue.
  EXPECT_TRUE(lock->locked());
  complete(ga);
  drain();
  EXPECT_EQ(t.take(), "C");
  complete(gc);
  drain();
  EXPECT_FALSE(lock->locked());
  EXPECT_EQ(lock->waitersLen(), 0u);
}

TEST(AsyncLock, ReleaseOfAFreeLockAndTryAcquire) {
  auto lock = newAsyncLock();
  try {
    lock->release();
    FAIL();
  } catch (const AsyncLockError& e) {
    EXPECT_STREQ(e.name(), "AsyncLockError");
    EXPECT_EQ(e.message(), "release called without acquire");
  }
  EXPECT_TRUE(lock->acquire().completed());
  // The acquire above took the lock at once and nothing has released it, so this one has to wait.
  // Cancelling it leaves the lock held with no live waiter.
  auto w = lock->acquire();
  cancelAndSchedule(w);
  EXPECT_FALSE(lock->tryAcquire());  // held, even with only cancelled waiters
  lock->release();                   // drops the cancelled waiter, frees
  EXPECT_FALSE(lock->locked());
  drain();
}

// The hand-over completes `w` inside `release`, with no loop turn in between. From then on `w`
// owns the lock: `tryCancel` returns false on the finished future, and the second `release` is the
// one owed by `w`.
TEST(AsyncLock, CompletedWaiterOwnsTheLockEvenIfCancelRequestedLater) {
  auto lock = newAsyncLock();
  ASSERT_TRUE(lock->tryAcquire());
  auto w = lock->acquire();
  lock->release();  // hands over to w
  EXPECT_TRUE(w.completed());
  EXPECT_FALSE(tryCancel(w));
  EXPECT_TRUE(lock->locked());
  lock->release();
  drain();
}

// Misuse of `release2` ends the process, where `release` reports the same mistake with an
// exception that can be caught.
TEST(AsyncLockDeathTest, Release2OfAFreeLockIsADefect) {
  EXPECT_DEATH(newAsyncLock()->release2(), "Lock is not acquired");
}

TEST(AsyncEvent, FireWakesRegisteredWaitersSkippingCancelled) {
  Trace t;
  auto ev = newAsyncEvent();
  auto w1 = ev->wait(), w2 = ev->wait(), w3 = ev->wait();
  addCallback(w1.get(), t.cb("1"));
  addCallback(w3.get(), t.cb("3"));
  EXPECT_TRUE(tryCancel(w2));
  // A cancelled waiter leaves the count at once, before the loop has turned.
  EXPECT_EQ(ev->waitersLen(), 2u);
  ev->fire();
  ev->fire();  // nothing
  EXPECT_TRUE(w1.completed() && w3.completed());
  EXPECT_TRUE(w2.cancelled());
  drain();
  EXPECT_EQ(t.take(), "1 3");
  // The event stays set after firing, so a later wait completes immediately until `clear` makes
  // waits pend again.
  EXPECT_TRUE(ev->wait().completed());
  ev->clear();
  auto w4 = ev->wait();
  EXPECT_FALSE(w4.finished());
  ev.reset();  // a waiter may outlive its event
  EXPECT_TRUE(tryCancel(w4));
  drain();
}

// Unlike `holder`, this body ends without giving its slot back, so the test makes every release by
// hand and can check the count between them.
Future<void> slotHolder(Ref<AsyncSemaphore> s, std::string name, Trace* t) {
  auto got = s->acquire();
  co_await got;
  t->items.push_back(name);
}

TEST(AsyncSemaphore, SlotsInArrivalOrderWithCancelledWaiters) {
  Trace t;
  auto s = newAsyncSemaphore(2);
  auto a = slotHolder(s, "A", &t);
  auto b = slotHolder(s, "B", &t);
  auto c = slotHolder(s, "C", &t);
  auto d = slotHolder(s, "D", &t);
  auto e = slotHolder(s, "E", &t);
  EXPECT_EQ(t.take(), "A B");
  EXPECT_EQ(s->availableSlots(), 0);
  EXPECT_FALSE(s->tryAcquire());
  cancelSoon(d);
  drain();
  s->release();
  drain();
  EXPECT_EQ(t.take(), "C");
  // The freed slot went straight to C, so the count never shows it as available.
  EXPECT_EQ(s->availableSlots(), 0);
  s->release();  // skips cancelled D
  drain();
  EXPECT_EQ(t.take(), "E");
  // A, B, C and E took four slots and two releases have been made. These two bring the count from
  // 0 back to the size of 2, so one more has no acquire to match and throws.
  s->release();
  s->release();
  EXPECT_EQ(s->availableSlots(), 2);
  try {
    s->release();
    FAIL();
  } catch (const AsyncSemaphoreError& err) {
    EXPECT_EQ(err.message(), "release called without acquire");
  }
}

TEST(AsyncSemaphoreDeathTest, SizeMustBePositive) {
  EXPECT_DEATH(newAsyncSemaphore(0), "AsyncSemaphore initial size must be bigger then 0");
}

TEST(AsyncQueue, BoundedUnboundedAndNoWaitErrors) {
  // Size 0 means no bound, so even `addLast` completes inside the call after 100 items.
  auto unbounded = newAsyncQueue<int>(0);
  for (int i = 0; i < 100; ++i) unbounded->addLastNoWait(i);
  EXPECT_TRUE(unbounded->addLast(100).completed());
  EXPECT_EQ((*unbounded)[0], 0);
  EXPECT_EQ(unbounded->len(), 101u);

  auto q = newAsyncQueue<int>(1);
  q->addLastNoWait(1);
  EXPECT_TRUE(q->full());
  try {
    q->addLastNoWait(2);
    FAIL();
  } catch (const AsyncQueueFullError& e) {
    EXPECT_EQ(e.message(), "AsyncQueue is full!");
  }
  auto put = q->addLast(2);
  EXPECT_EQ(put->internalLocation[0].procedure(), "addLast");
  EXPECT_FALSE(put.finished());
  // Taking 1 frees the only place and wakes the waiting put, but its body adds 2 only when the
  // loop resumes it, hence the `drain` before the next pop.
  EXPECT_EQ(q->popFirstNoWait(), 1);
  drain();
  EXPECT_TRUE(put.completed());
  EXPECT_EQ(q->popFirstNoWait(), 2);
  try {
    q->popFirstNoWait();
    FAIL();
  } catch (const AsyncQueueEmptyError& e) {
    EXPECT_EQ(e.message(), "AsyncQueue is empty!");
  }
}

TEST(AsyncQueue, GettersReceiveItemsInOrder) {
  auto q = newAsyncQueue<std::string>(0);
  auto g1 = q->popFirst(), g2 = q->get();
  EXPECT_EQ(g1->internalLocation[0].procedure(), "popFirst");
  // Both items arrive before either getter body resumes; the getter that asked first must still
  // receive the first item.
  q->addLastNoWait("x");
  q->addLastNoWait("y");
  drain();
  EXPECT_EQ(g1.value(), "x");
  EXPECT_EQ(g2.value(), "y");
}

TEST(AsyncQueue, CancelledGetterLeavesTheItemForTheNextReader) {
  auto q = newAsyncQueue<int>(0);
  auto g = q->popFirst();
  cancelSoon(g);
  drain();
  EXPECT_TRUE(g.cancelled());
  q->addLastNoWait(5);
  EXPECT_EQ(waitFor(q->popFirst()), 5);
}

TEST(AsyncQueue, WakeUpOfACancelledWaiterIsHandedOn) {
  auto q = newAsyncQueue<int>(0);
  auto first = q->popFirst();
  auto second = q->popFirst();
  q->addLastNoWait(9);  // wakes the first getter
  // The first body's future is ended from outside before the body resumes
  // (its getter has already completed): the item must not vanish into a
  // cancelled future, and the wake-up must pass to the second reader.
  auto firstGetter = first->internalChild;
  ASSERT_TRUE(firstGetter && firstGetter->completed());
  cancelAndSchedule(first);  // ends the body's future from outside
  drain();
  EXPECT_TRUE(first.cancelled());
  ASSERT_TRUE(second.completed());
  EXPECT_EQ(second.value(), 9);
  EXPECT_EQ(q->len(), 0u);
}

// The cancelled `a` is dropped without using up the wake-up, `b` is completed and removed, and the
// search stops there, so `c` stays queued and pending.
TEST(AsyncQueue, WakeupNextSkipsFinishedAndPrunes) {
  auto a = newFuture<void>(), b = newFuture<void>(), c = newFuture<void>();
  cancelAndSchedule(a);
  std::vector<Future<void>> waiters{a, b, c};
  detail::wakeupNext(waiters);
  EXPECT_TRUE(b.completed());
  EXPECT_EQ(waiters, (std::vector<Future<void>>{c}));
  drain();
}

}  // namespace

namespace {
TEST(AsyncQueue, CancelledPutterDoesNotAddItsItemAndHandsOn) {
  auto q = newAsyncQueue<int>(1);
  q->addLastNoWait(1);
  auto p1 = q->addLast(2);
  auto p2 = q->addLast(3);
  EXPECT_EQ(q->popFirstNoWait(), 1);  // wakes p1's putter
  // The first put has been woken but has not resumed, so its item 2 is never added. Its wake-up
  // must pass to the second put, which would otherwise wait beside a free place; the queue ends up
  // holding just 3.
  cancelAndSchedule(p1);
  drain();
  EXPECT_TRUE(p2.completed());
  ASSERT_EQ(q->len(), 1u);
  EXPECT_EQ((*q)[0], 3);
}
}  // namespace
