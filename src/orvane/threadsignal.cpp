#include "orvane/threadsignal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "orvane/fds.hpp"
#include "results/try.hpp"

namespace orvane {

using results::err;
using results::ok;

namespace {
// Blocks until `fd` is writable; false on time-out. poll(2) has no limit on
// descriptor numbers, unlike a select set.
results::Result<bool, OSErrorCode> waitWritable(int fd, Duration timeout) {
  int ms = -1;
  if (!timeout.isInfinite()) {
    int64_t ns = timeout.value < 0 ? 0 : timeout.value;
    ms = ns == 0 ? 0 : epollTimeoutMs(ns);
  }
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r > 0) return ok(true);
    if (r == 0) return ok(false);
    if (errno != EINTR) return err(osLastError());
  }
}

constexpr SrcLoc kWaitLoc{"asyncthreadsignal.wait", "asyncthreadsignal", 1};
constexpr SrcLoc kFinishLoc{"", "asyncthreadsignal", 2};

// The wait's own record: the descriptor number, never the signal, which
// close() may free while this wait's reader is already queued.
struct WaitState final : RcObject {
  Future<void> fut;
  int efd = -1;
  uint64_t buf = 0;
};

void failWith(const Future<void>& f, std::string msg) { fail(f, AsyncError(std::move(msg)), &kFinishLoc); }

void reader(RcObject* env, void*) {
  Ref<WaitState> s(static_cast<WaitState*>(env));
  // A reader queued by the loop may run after its wait was cancelled and a
  // new wait registered, or after the signal was closed (its descriptor
  // number perhaps reused): it acts only while it is still the descriptor's
  // registered reader.
  SelectorKey* key = getThreadDispatcher().selector->key(s->efd);
  if (key == nullptr || key->data.reader.env.get() != s.get()) return;
  AsyncFD fd = AsyncFD(s->efd);
  if (s->fut.finished()) {
    // Ended by other means: stop watching without consuming a fire.
    (void)removeReader2(fd);
    return;
  }
  ssize_t n;
  do {
    n = ::read(s->efd, &s->buf, sizeof s->buf);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof s->buf)) {
    auto r = removeReader2(fd);
    if (r) complete(s->fut, &kFinishLoc);
    else failWith(s->fut, osErrorMsg(r.error()));
  } else if (n >= 0) {
    (void)removeReader2(fd);
    failWith(s->fut, osErrorMsg(OSErrorCode(EINVAL)));
  } else if (errno == EAGAIN) {
    return;
  } else {
    int e = errno;
    (void)removeReader2(fd);
    failWith(s->fut, osErrorMsg(OSErrorCode(e)));
  }
}
}  // namespace

results::Result<ThreadSignalRef, OSErrorCode> newThreadSignal() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return err(osLastError());
  ThreadSignalRef s(new ThreadSignal());
  s->efd = fd;
  return ok(std::move(s));
}

results::Result<bool, OSErrorCode> fireSync(ThreadSignalPtr signal, Duration timeout) {
  for (;;) {
    uint64_t one = 1;
    ssize_t n = ::write(signal->efd, &one, sizeof one);
    if (n == static_cast<ssize_t>(sizeof one)) return ok(true);
    if (n >= 0) return err(OSErrorCode(EINVAL));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return err(osLastError());
    auto w = waitWritable(signal->efd, timeout);
    SVP_TRY(w);
    if (!w.value()) return ok(false);
  }
}

Future<void> wait(ThreadSignalPtr signal) {
  if (signal->waiter && !signal->waiter.finished()) {
    results::raiseAssertionDefect("ThreadSignal: a second wait while one is pending");
  }
  auto fut = newFuture<void>(&kWaitLoc);
  AsyncFD fd = AsyncFD(signal->efd);
  if (!contains(getThreadDispatcher(), fd)) {
    auto r = register2(fd);
    if (!r) {
      failWith(fut, osErrorMsg(r.error()));
      return fut;
    }
  }
  auto st = makeRef<WaitState>();
  st->fut = fut;
  st->efd = signal->efd;
  auto r = addReader2(fd, InternalAsyncCallback{&reader, st, nullptr});
  if (!r) {
    failWith(fut, osErrorMsg(r.error()));
    return fut;
  }
  signal->waiter = fut;
  setCancelCallback(fut, closure([fd, f = fut.get()](void*) {
                      if (!f->finished()) (void)removeReader2(fd);
                    }));
  return fut;
}

namespace {
results::Result<void, OSErrorCode> closeAndFree(ThreadSignal* signal) {
  const std::unique_ptr<ThreadSignal> owned(signal);
  results::Result<void, OSErrorCode> res = ok();
  AsyncFD fd = AsyncFD(signal->efd);
  bool canClose = true;
  if (contains(getThreadDispatcher(), fd)) {
    auto r = unregister2(fd);
    if (!r) {
      res = err(r.error());
      canClose = false;
    }
  }
  if (canClose && closeFd(signal->efd) != 0) res = err(osLastError());
  return res;
}
}  // namespace

results::Result<void, OSErrorCode> close(ThreadSignalRef signal) { return closeAndFree(signal.release()); }

void ThreadSignalCloser::operator()(ThreadSignal* signal) const noexcept { (void)closeAndFree(signal); }

}  // namespace orvane
