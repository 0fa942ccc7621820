#include "json_rpc/heap_return.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace json_rpc {

HeapReturn::HeapReturn(std::chrono::milliseconds quiet, std::function<void()> trim)
    : quiet_(quiet), trim_(std::move(trim)), thread_([this] { run(); }) {}

HeapReturn::~HeapReturn() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void HeapReturn::enter() {
  const std::lock_guard<std::mutex> guard(lock_);
  ++held_;
}

void HeapReturn::leave() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (--held_ > 0) return;
    ++ends_;
    due_ = true;
  }
  changed_.notify_all();
}

void HeapReturn::run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return quit_ || due_; });
    if (quit_) return;
    // Quiet means nothing held and no burst ended since this one.
    const uint64_t end = ends_;
    const bool stirred = changed_.wait_for(guard, quiet_, [this, end] { return quit_ || held_ > 0 || ends_ != end; });
    if (quit_) return;
    if (stirred) {
      // Held again: the end of that burst makes it due again. Another
      // burst that ended meanwhile starts the wait over.
      if (held_ > 0) due_ = false;
      continue;
    }
    due_ = false;
    guard.unlock();
    trim_();
    guard.lock();
  }
}

HeapReturn& HeapReturn::process() {
  // Never destroyed: a request may still end while the process exits.
  static HeapReturn* const instance = new HeapReturn(std::chrono::milliseconds(500), [] {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  });
  return *instance;
}

}  // namespace json_rpc
