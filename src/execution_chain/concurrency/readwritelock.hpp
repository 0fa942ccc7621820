#pragma once
// A read-write lock for threads that prefers writers: many readers share
// it; a writer announces itself by making `numPending` negative, after which
// arriving readers wait, and the writer waits only for the readers already
// inside (the last of them wakes it). Readers never touch the mutex while
// no writer is around. Writers are serialised by `lock`.

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "execution_chain/concurrency/semaphore.hpp"

namespace execution_chain {

inline constexpr int32_t MAX_READERS = 1 << 30;

struct ReadWriteLock {
  // Readers holding or entering; lowered by MAX_READERS while a writer holds
  // or waits for the lock.
  alignas(64) std::atomic<int32_t> numPending{0};
  // Readers a waiting writer still has to wait for (its own cache line).
  alignas(64) std::atomic<int32_t> readersDeparting{0};
  alignas(64) pthread_mutex_t lock{};
  Semaphore writerWait;
  Semaphore readerWait;
  SyncState state = SyncState::UNINITIALIZED;
};

namespace readwritelock {
void init(ReadWriteLock& l);
void lockRead(ReadWriteLock& l);
void unlockRead(ReadWriteLock& l);
void lockWrite(ReadWriteLock& l);
void unlockWrite(ReadWriteLock& l);
// Disposing twice does nothing the second time.
void dispose(ReadWriteLock& l);
}  // namespace readwritelock

}  // namespace execution_chain
