#pragma once
// Memory a burst of large requests leaves behind, given back to the system.
// The allocator keeps what they freed for later use, spread over the arenas
// of the threads that freed it: a proxy that took 400 MB for a minute of
// large batches would hold half of it for good. Once no large request has
// been in for a moment, the heap is trimmed on a thread of its own (a trim
// of a heap of some hundred megabytes takes tens of milliseconds, which no
// event loop should spend).
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace json_rpc {

class HeapReturn {
 public:
  // Calls `trim` on its own thread once no large request has been held
  // for `quiet`, after each burst.
  HeapReturn(std::chrono::milliseconds quiet, std::function<void()> trim);
  ~HeapReturn();
  HeapReturn(const HeapReturn&) = delete;
  HeapReturn& operator=(const HeapReturn&) = delete;

  // A large request is being answered; and its answer is done.
  void enter();
  void leave();

  // The process's own, trimming the C heap half a second after a burst;
  // its thread starts with the first large request.
  static HeapReturn& process();

 private:
  void run();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> trim_;
  std::mutex lock_;
  std::condition_variable changed_;
  size_t held_ = 0;
  // Bumped at each end of a burst: a trim waits for one quiet period
  // after the latest.
  uint64_t ends_ = 0;
  bool due_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// Marks one large request for the process's HeapReturn while it lives.
class LargeRequest {
 public:
  LargeRequest() { HeapReturn::process().enter(); }
  LargeRequest(LargeRequest&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  LargeRequest& operator=(LargeRequest&& o) noexcept {
    if (this != &o) {
      if (held_) HeapReturn::process().leave();
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  ~LargeRequest() {
    if (held_) HeapReturn::process().leave();
  }

 private:
  bool held_ = true;
};

}  // namespace json_rpc
