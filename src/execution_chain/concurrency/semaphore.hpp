#pragma once
// A counting semaphore for threads: a few non-blocking attempts, then a
// POSIX mutex and condition variable. A plain value with an explicit life
// cycle (init, dispose), embedded in its owner.

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace execution_chain {

enum class SyncState : uint8_t { UNINITIALIZED = 0, INITIALIZED = 1, DISPOSED = 2 };

struct Semaphore {
  std::atomic<int64_t> count{0};    // available permits
  std::atomic<int64_t> waiters{0};  // threads blocked (or about to block) in wait
  pthread_mutex_t lock{};
  pthread_cond_t cond{};
  SyncState state = SyncState::UNINITIALIZED;
};

namespace semaphore {
void init(Semaphore& s, int64_t initial);
// Takes one permit when one is available, without blocking.
bool tryWait(Semaphore& s) noexcept;
// Takes one permit, blocking until one is available.
void wait(Semaphore& s);
// Adds one permit and wakes one waiter.
void signal(Semaphore& s);
// REQUIRES: no thread waits. A semaphore not initialised is left alone.
void dispose(Semaphore& s);
}  // namespace semaphore

}  // namespace execution_chain
