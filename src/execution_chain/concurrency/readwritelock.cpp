/*
 * Two counters carry the protocol, and the semaphores are used only when one side has to block.
 * Subtracting MAX_READERS turns `numPending` negative, which sends arriving readers to
 * `readerWait` and makes departing ones count down `readersDeparting`. lockWrite returns with the
 * mutex held and unlockWrite releases it, so both must run on the same thread.
 */
#include "execution_chain/concurrency/readwritelock.hpp"

#include "results/errors.hpp"

namespace execution_chain::readwritelock {

void init(ReadWriteLock& l) {
  SVP_ASSERT(l.state == SyncState::UNINITIALIZED, "`l.state == State.UNINITIALIZED`");
  pthread_mutex_init(&l.lock, nullptr);
  semaphore::init(l.writerWait, 0);
  semaphore::init(l.readerWait, 0);
  l.numPending.store(0);
  l.readersDeparting.store(0);
  l.state = SyncState::INITIALIZED;
}

void lockRead(ReadWriteLock& l) {
  int32_t r;
  SVP_ASSERT(!__builtin_add_overflow(l.numPending.fetch_add(1, std::memory_order_acquire), 1, &r),
             "reader count overflow");
  if (r < 0) semaphore::wait(l.readerWait);  // a writer holds or waits
}

void unlockRead(ReadWriteLock& l) {
  const int32_t r = l.numPending.fetch_sub(1, std::memory_order_release) - 1;
  if (r >= 0) return;
  // The value before the decrement was 0 if nobody held the lock, or -MAX_READERS if only a writer
  // did.
  SVP_ASSERT(r + 1 != 0 && r + 1 != -MAX_READERS, "`r + 1 != 0 and r + 1 != -MAX_READERS`");
  if (l.readersDeparting.fetch_sub(1, std::memory_order_acq_rel) - 1 == 0) semaphore::signal(l.writerWait);
}

void lockWrite(ReadWriteLock& l) {
  pthread_mutex_lock(&l.lock);
  const int32_t r = l.numPending.fetch_sub(MAX_READERS, std::memory_order_acq_rel);
  if (r == 0) return;
  // Readers may leave before this add and push the count below zero. With 3 readers inside and 2
  // already gone, -2 + 3 = 1, so the writer sleeps; with all 3 gone the sum is 0 and no signal
  // will come.
  if (l.readersDeparting.fetch_add(r, std::memory_order_acq_rel) + r != 0) semaphore::wait(l.writerWait);
}

void unlockWrite(ReadWriteLock& l) {
  const int32_t r = l.numPending.fetch_add(MAX_READERS, std::memory_order_release) + MAX_READERS;
  SVP_ASSERT(r < MAX_READERS, "`r < MAX_READERS`");
  // r is now the number of readers that arrived during the write; each is owed one permit.
  for (int32_t i = 0; i < r; ++i) semaphore::signal(l.readerWait);
  pthread_mutex_unlock(&l.lock);
}

void dispose(ReadWriteLock& l) {
  if (l.state != SyncState::INITIALIZED) return;
  pthread_mutex_destroy(&l.lock);
  semaphore::dispose(l.writerWait);
  semaphore::dispose(l.readerWait);
  l.state = SyncState::DISPOSED;
}

}  // namespace execution_chain::readwritelock
