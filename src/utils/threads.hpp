#pragma once
// Thread identity for the whole program: the kernel's id of a thread, and
// the one main thread (the thread that ran start-up and runs the proxy's
// event loop). Every module asks here, so "the main thread" means one
// thing everywhere.
//
// Thread safety: all functions may be called from any thread.

#include <cstdint>

namespace utils {

// The kernel's id of the calling thread (cached per thread).
int64_t currentThreadId() noexcept;

// Records the calling thread as the main thread.
void setMainThread() noexcept;
// The main thread's id; 0 before setMainThread.
int64_t mainThreadId() noexcept;
bool isMainThread() noexcept;

}  // namespace utils
