#pragma once
// AsyncLock, AsyncEvent, AsyncSemaphore and AsyncQueue for asynchronous
// bodies sharing the loop thread. To wait is to await a pending waiter
// future; to wake is to complete it (its callbacks then run from the loop).
// None of them ever cancels anything.
//
// A completed lock or semaphore waiter represents ownership even if the
// awaiting body receives a cancellation request before it resumes: the
// body resumes holding the lock or slot and must release it.

#include <cstdint>
#include <utility>
#include <vector>

#include "orvane/deque.hpp"
#include "orvane/futures.hpp"
#include "orvane/on_cancel.hpp"

namespace orvane {

SVP_DECLARE_ERROR(AsyncLockError, AsyncError);
SVP_DECLARE_ERROR(AsyncSemaphoreError, AsyncError);
SVP_DECLARE_ERROR(AsyncQueueFullError, AsyncError);
SVP_DECLARE_ERROR(AsyncQueueEmptyError, AsyncError);

namespace detail {
inline constexpr SrcLoc kSyncFinishLoc{"", "asyncsync", 0};
}

// Mutual exclusion handed to waiters strictly in arrival order.
class AsyncLock final : public RcObject {
 public:
  // Completes when the caller holds the lock (at once when it is free).
  // Raises: CancelledError.
  Future<void> acquire();
  // Takes the lock when free; never waits.
  bool tryAcquire() noexcept;
  // Hands the lock to the oldest pending waiter, or frees it. Raises
  // AsyncLockError "release called without acquire" on a free lock.
  void release();
  // As release; a free lock is the defect "Lock is not acquired".
  void release2();
  bool locked() const noexcept { return locked_; }
  size_t waitersLen() const noexcept { return waiters_.size(); }

 private:
  void handOver();
  bool locked_ = false;
  Deque<Future<void>> waiters_;
};
Ref<AsyncLock> newAsyncLock();

// A flag that bodies wait on; fire wakes every waiter registered before it.
class AsyncEvent final : public RcObject {
 public:
  ~AsyncEvent() override;
  // Completes when the flag is or becomes set. Raises: CancelledError.
  Future<void> wait();
  void fire();
  void clear() noexcept { flag_ = false; }
  bool isSet() const noexcept { return flag_; }
  size_t waitersLen() const noexcept { return waiters_.size(); }

 private:
  bool flag_ = false;
  std::vector<Future<void>> waiters_;
};
Ref<AsyncEvent> newAsyncEvent();

// A counting semaphore whose slots go to waiters in arrival order.
class AsyncSemaphore final : public RcObject {
 public:
  explicit AsyncSemaphore(intptr_t size);
  // Completes when the caller holds a slot. Raises: CancelledError.
  Future<void> acquire();
  bool tryAcquire() noexcept;
  // Hands the slot to the oldest pending waiter or frees it. Raises
  // AsyncSemaphoreError "release called without acquire" when every slot
  // is free.
  void release();
  intptr_t availableSlots() const noexcept { return availableSlots_; }
  intptr_t size() const noexcept { return size_; }

 private:
  intptr_t size_;
  intptr_t availableSlots_;
  Deque<Future<void>> waiters_;
};
// size 0 or less is the defect "AsyncSemaphore initial size must be bigger then 0".
Ref<AsyncSemaphore> newAsyncSemaphore(intptr_t size);

namespace detail {
inline constexpr SrcLoc kPutterLoc{"AsyncQueue.addLast", "asyncsync", 1};
inline constexpr SrcLoc kGetterLoc{"AsyncQueue.popFirst", "asyncsync", 2};
inline constexpr SrcLoc kAddLastLoc{"addLast", "asyncsync", 3};
inline constexpr SrcLoc kPopFirstLoc{"popFirst", "asyncsync", 4};

// Completes the oldest pending waiter and drops every entry up to it.
void wakeupNext(std::vector<Future<void>>& waiters);
}  // namespace detail

// A first-in, first-out queue; bounded when maxsize > 0.
template <class T>
class AsyncQueue final : public RcObject {
 public:
  explicit AsyncQueue(intptr_t maxsize) : maxsize_(maxsize) {}

  size_t len() const noexcept { return queue_.size(); }
  bool empty() const noexcept { return queue_.empty(); }
  bool full() const noexcept { return maxsize_ > 0 && static_cast<intptr_t>(queue_.size()) >= maxsize_; }
  intptr_t maxsize() const noexcept { return maxsize_; }
  // The item at `i` counted from the oldest; outside the items is a defect.
  T& operator[](size_t i) { return queue_[i]; }

  // Adds at once, or raises AsyncQueueFullError "AsyncQueue is full!".
  void addLastNoWait(T item) {
    if (full()) throw AsyncQueueFullError("AsyncQueue is full!");
    queue_.addLast(std::move(item));
    detail::wakeupNext(getters_);
  }
  void putNoWait(T item) { addLastNoWait(std::move(item)); }
  // The oldest item, or raises AsyncQueueEmptyError "AsyncQueue is empty!".
  T popFirstNoWait() {
    if (empty()) throw AsyncQueueEmptyError("AsyncQueue is empty!");
    T item = queue_.popFirst();
    detail::wakeupNext(putters_);
    return item;
  }
  T getNoWait() { return popFirstNoWait(); }

  // Completes once the item is in the queue (waits while full).
  // Raises: CancelledError.
  Future<void> addLast(T item) {
    auto f = addLastBody(Ref<AsyncQueue>(this), std::move(item));
    f->internalLocation[0] = &detail::kAddLastLoc;
    return f;
  }
  // Completes with the oldest item (waits while empty). Raises: CancelledError.
  Future<T> popFirst() {
    auto f = popFirstBody(Ref<AsyncQueue>(this));
    f->internalLocation[0] = &detail::kPopFirstLoc;
    return f;
  }
  Future<T> get() { return popFirst(); }

 private:
  // A body whose future was ended from outside while it waited cannot hand
  // its result to anyone: it takes nothing, adds nothing and passes the
  // wake-up it received on to the next waiter.
  static Future<void> addLastBody(Ref<AsyncQueue> q, T item) {
    co_await raises<CancelledError>();
    AnyFuture self = co_await thisFuture();
    while (q->full()) {
      auto putter = newFuture<void>(&detail::kPutterLoc);
      putter->internalRaises = raisesSpec<CancelledError>();
      q->putters_.push_back(putter);
      // A wake-up that reached a body being cancelled goes on to the next.
      SVP_ON_CANCEL(co_await putter, if (!q->full() && !putter.cancelled()) detail::wakeupNext(q->putters_));
      if (self.cancelled()) {
        if (!q->full()) detail::wakeupNext(q->putters_);
        throw CancelledError("Future operation cancelled!");
      }
    }
    q->queue_.addLast(std::move(item));
    detail::wakeupNext(q->getters_);
  }
  static Future<T> popFirstBody(Ref<AsyncQueue> q) {
    co_await raises<CancelledError>();
    AnyFuture self = co_await thisFuture();
    while (q->empty()) {
      auto getter = newFuture<void>(&detail::kGetterLoc);
      getter->internalRaises = raisesSpec<CancelledError>();
      q->getters_.push_back(getter);
      SVP_ON_CANCEL(co_await getter, if (!q->empty() && !getter.cancelled()) detail::wakeupNext(q->getters_));
      if (self.cancelled()) {
        if (!q->empty()) detail::wakeupNext(q->getters_);
        throw CancelledError("Future operation cancelled!");
      }
    }
    T item = q->queue_.popFirst();
    detail::wakeupNext(q->putters_);
    co_return item;
  }

  std::vector<Future<void>> getters_;
  std::vector<Future<void>> putters_;
  Deque<T> queue_;
  intptr_t maxsize_;
};

template <class T>
Ref<AsyncQueue<T>> newAsyncQueue(intptr_t maxsize = 0) {
  return makeRef<AsyncQueue<T>>(maxsize);
}

}  // namespace orvane
