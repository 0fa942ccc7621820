#include "utils/threads.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace utils {

namespace {
std::atomic<int64_t> gMainThreadId{0};
}  // namespace

int64_t currentThreadId() noexcept {
  thread_local const int64_t id = static_cast<int64_t>(::syscall(SYS_gettid));
  return id;
}

void setMainThread() noexcept { gMainThreadId.store(currentThreadId(), std::memory_order_relaxed); }

int64_t mainThreadId() noexcept { return gMainThreadId.load(std::memory_order_relaxed); }

bool isMainThread() noexcept { return currentThreadId() == mainThreadId(); }

}  // namespace utils
