#include "execution_chain/concurrency/semaphore.hpp"

#include "results/errors.hpp"

namespace execution_chain::semaphore {

void init(Semaphore& s, int64_t initial) {
  SVP_ASSERT(s.state == SyncState::UNINITIALIZED, "`s.state == State.UNINITIALIZED`");
  pthread_mutex_init(&s.lock, nullptr);
  pthread_cond_init(&s.cond, nullptr);
  s.count.store(initial);
  s.waiters.store(0);
  s.state = SyncState::INITIALIZED;
}

bool tryWait(Semaphore& s) noexcept {
  int64_t c = s.count.load();
  while (c > 0) {
    if (s.count.compare_exchange_weak(c, c - 1, std::memory_order_seq_cst)) return true;
  }
  return false;
}

void wait(Semaphore& s) {
  for (int i = 0; i < 64; ++i) {
    if (tryWait(s)) return;
  }
  pthread_mutex_lock(&s.lock);
  s.waiters.fetch_add(1);
  while (!tryWait(s)) {
    // A signal sets the count before it looks at `waiters` and takes the
    // mutex to notify, so a permit can't slip in between the test and the
    // wait unnoticed.
    if (s.count.load() == 0) pthread_cond_wait(&s.cond, &s.lock);
  }
  s.waiters.fetch_sub(1);
  pthread_mutex_unlock(&s.lock);
}

void signal(Semaphore& s) {
  s.count.fetch_add(1);
  if (s.waiters.load() > 0) {
    pthread_mutex_lock(&s.lock);
    pthread_cond_signal(&s.cond);
    pthread_mutex_unlock(&s.lock);
  }
}

void dispose(Semaphore& s) {
  if (s.state != SyncState::INITIALIZED) return;
  SVP_ASSERT(s.waiters.load() == 0, "`s.waiters.load() == 0`");
  pthread_cond_destroy(&s.cond);
  pthread_mutex_destroy(&s.lock);
  s.count.store(0);
  s.waiters.store(0);
  s.state = SyncState::DISPOSED;
}

}  // namespace execution_chain::semaphore
