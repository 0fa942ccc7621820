/*
 * Bodies wait here on futures that a later release, fire or wake-up completes. The lock and the
 * semaphore pass ownership straight to a waiter, so a release changes their state only when no
 * pending waiter is left. Waiters cancelled in the middle of those queues stay until they reach an
 * end or a hand-over skips them, while the event drops its own through a cancel callback.
 */
#include "orvane/sync.hpp"

namespace orvane {

using detail::kSyncFinishLoc;

namespace {
constexpr SrcLoc kAcquireLoc{"acquire", "asyncsync", 1};
constexpr SrcLoc kEventWaitLoc{"AsyncEvent.wait", "asyncsync", 2};

// Drops waiters cancelled meanwhile from both ends of the queue.
void tidy(Deque<Future<void>>& waiters) {
  while (!waiters.empty() && waiters.peekFirst().finished()) waiters.popFirst();
  while (!waiters.empty() && waiters.peekLast().finished()) waiters.popLast();
}
}  // namespace

Ref<AsyncLock> newAsyncLock() { return makeRef<AsyncLock>(); }

Future<void> AsyncLock::acquire() {
  auto w = newFuture<void>(&kAcquireLoc);
  w->internalRaises = raisesSpec<CancelledError>();
  if (tryAcquire()) {
    complete(w, &kSyncFinishLoc);
    return w;
  }
  tidy(waiters_);
  waiters_.addLast(w);
  return w;
}

bool AsyncLock::tryAcquire() noexcept {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncLock::handOver() {
  // locked_ stays true while a waiter is completed, so a tryAcquire made before that waiter
  // resumes fails instead of taking its lock.
  while (!waiters_.empty()) {
    Future<void> w = waiters_.popFirst();
    if (!w.finished()) {
      complete(w, &kSyncFinishLoc);
      return;
    }
  }
  locked_ = false;
}

void AsyncLock::release() {
  if (!locked_) throw AsyncLockError("release called without acquire");
  handOver();
}

void AsyncLock::release2() {
  SVP_ASSERT(locked_, "Lock is not acquired");
  handOver();
}

Ref<AsyncEvent> newAsyncEvent() { return makeRef<AsyncEvent>(); }

AsyncEvent::~AsyncEvent() {
  // Pending waiters outlive the event: their cancellation must not reach it.
  for (auto& w : waiters_) {
    if (!w.finished()) setCancelCallback(w, {});
  }
}

Future<void> AsyncEvent::wait() {
  auto w = newFuture<void>(&kEventWaitLoc);
  w->internalRaises = raisesSpec<CancelledError>();
  if (flag_) {
    complete(w, &kSyncFinishLoc);
    return w;
  }
  AsyncEvent* self = this;
  // The callback holds a bare pointer to the event, so the destructor has to detach it from
  // waiters still pending.
  setCancelCallback(w, closure([self](void* u) {
                      std::erase_if(self->waiters_, [u](const Future<void>& f) { return f.get() == u; });
                    }));
  waiters_.push_back(w);
  return w;
}

void AsyncEvent::fire() {
  if (flag_) return;
  flag_ = true;
  std::vector<Future<void>> list = std::move(waiters_);
  waiters_.clear();
  // These waiters complete whatever the flag does next: a clear right after fire does not take
  // their wake-up back.
  for (auto& w : list) {
    if (!w.finished()) complete(w, &kSyncFinishLoc);
  }
}

AsyncSemaphore::AsyncSemaphore(intptr_t size) : size_(size), availableSlots_(size) {
  SVP_ASSERT(size > 0, "AsyncSemaphore initial size must be bigger then 0");
}

Ref<AsyncSemaphore> newAsyncSemaphore(intptr_t size) { return makeRef<AsyncSemaphore>(size); }

Future<void> AsyncSemaphore::acquire() {
  auto w = newFuture<void>(&kAcquireLoc);
  w->internalRaises = raisesSpec<CancelledError>();
  if (tryAcquire()) {
    complete(w, &kSyncFinishLoc);
    return w;
  }
  tidy(waiters_);
  waiters_.addLast(w);
  return w;
}

bool AsyncSemaphore::tryAcquire() noexcept {
  if (availableSlots_ <= 0) return false;
  --availableSlots_;
  return true;
}

void AsyncSemaphore::release() {
  if (availableSlots_ == size_) throw AsyncSemaphoreError("release called without acquire");
  while (!waiters_.empty()) {
    Future<void> w = waiters_.popFirst();
    if (!w.finished()) {
      // The count is left alone: with size 2, both slots held and one waiter, this release keeps
      // availableSlots_ at 0, and the next one raises it to 1.
      complete(w, &kSyncFinishLoc);
      return;
    }
  }
  ++availableSlots_;
}

namespace detail {
void wakeupNext(std::vector<Future<void>>& waiters) {
  for (size_t i = 0; i < waiters.size(); ++i) {
    if (!waiters[i].finished()) {
      complete(waiters[i], &kSyncFinishLoc);
      // For entries finished, finished, pending, pending, i is 2: the first three go and the last
      // waits for another call.
      waiters.erase(waiters.begin(), waiters.begin() + static_cast<ptrdiff_t>(i) + 1);
      return;
    }
  }
  waiters.clear();
}
}  // namespace detail

}  // namespace orvane
