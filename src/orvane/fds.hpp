#pragma once
// Descriptors on the calling thread's loop: register a descriptor, attach
// or detach the callback that runs (from the loop) in every turn in which it
// is readable or writable, unregister and close it. The interest set
// follows the callbacks: Read while a reader is set, Write while a writer
// is set. Errors are the OS error codes; 9 (EBADF) means "not registered".

#include <cstdint>

#include "orvane/futures.hpp"
#include "orvane/loop.hpp"
#include "orvane/oserrors.hpp"
#include "results/results.hpp"

namespace orvane {

enum class AsyncFD : int32_t { Invalid = -1 };
inline int toInt(AsyncFD fd) noexcept { return static_cast<int>(fd); }

using OSResult = results::Result<void, OSErrorCode>;

// Registers with an empty interest and no callbacks (no system call).
OSResult register2(AsyncFD fd);
OSResult unregister2(AsyncFD fd);
bool contains(const Dispatcher& loop, AsyncFD fd);
// A reader or writer stays attached until removed: a one-shot wait removes
// itself.
OSResult addReader2(AsyncFD fd, InternalAsyncCallback cb);
OSResult removeReader2(AsyncFD fd);
OSResult addWriter2(AsyncFD fd, InternalAsyncCallback cb);
OSResult removeWriter2(AsyncFD fd);
// Unregisters, then closes.
OSResult unregisterAndCloseFd(AsyncFD fd);
// Closes through the loop: a pending reader and writer run once more while
// the descriptor is still open, then it is unregistered and closed, then
// `aftercb` runs (with an empty udata). Never reports failures.
void closeSocket(AsyncFD fd, InternalAsyncCallback aftercb = {});
// close(2), retried while interrupted; 0 or -1.
int closeFd(int fd);

}  // namespace orvane
