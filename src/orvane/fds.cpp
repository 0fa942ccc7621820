#include "orvane/fds.hpp"

#include <unistd.h>

namespace orvane {

using results::err;
using results::ok;

namespace {
Selector& sel() { return *getThreadDispatcher().selector; }

EventSet interestOf(const SelectorData& d) {
  EventSet e;
  if (d.reader) e.incl(Event::Read);
  if (d.writer) e.incl(Event::Write);
  return e;
}

template <class F>
OSResult changeCallbacks(AsyncFD fd, F change) {
  SelectorKey* k = sel().key(toInt(fd));
  if (k == nullptr) return err(OSErrorCode(EBADF));
  change(k->data);
  return sel().updateHandle2(toInt(fd), interestOf(k->data));
}
}  // namespace

OSResult register2(AsyncFD fd) { return sel().registerHandle2(toInt(fd), {}, SelectorData{}); }
OSResult unregister2(AsyncFD fd) { return sel().unregister2(toInt(fd)); }
bool contains(const Dispatcher& loop, AsyncFD fd) { return loop.selector->contains(toInt(fd)); }

OSResult addReader2(AsyncFD fd, InternalAsyncCallback cb) {
  return changeCallbacks(fd, [&](SelectorData& d) { d.reader = std::move(cb); });
}
OSResult removeReader2(AsyncFD fd) {
  return changeCallbacks(fd, [](SelectorData& d) { d.reader.reset(); });
}
OSResult addWriter2(AsyncFD fd, InternalAsyncCallback cb) {
  return changeCallbacks(fd, [&](SelectorData& d) { d.writer = std::move(cb); });
}
OSResult removeWriter2(AsyncFD fd) {
  return changeCallbacks(fd, [](SelectorData& d) { d.writer.reset(); });
}

int closeFd(int fd) {
  for (;;) {
    int r = ::close(fd);
    if (r == 0 || errno != EINTR) return r;
  }
}

OSResult unregisterAndCloseFd(AsyncFD fd) {
  SVP_ASSERT(fd != AsyncFD::Invalid, "fd != AsyncFD(osdefs.INVALID_SOCKET)");
  auto r = sel().unregister2(toInt(fd));
  if (!r) return r;
  if (closeFd(toInt(fd)) != 0) return err(osLastError());
  return ok();
}

namespace {
struct CloseState final : RcObject {
  AsyncFD fd;
  InternalAsyncCallback aftercb;
};
}  // namespace

void closeSocket(AsyncFD fd, InternalAsyncCallback aftercb) {
  auto st = makeRef<CloseState>();
  st->fd = fd;
  st->aftercb = std::move(aftercb);
  if (SelectorKey* k = sel().key(toInt(fd))) {
    if (k->data.reader) {
      callSoon(std::move(k->data.reader));
      k->data.reader.reset();
    }
    if (k->data.writer) {
      callSoon(std::move(k->data.writer));
      k->data.writer.reset();
    }
  }
  callSoon(InternalAsyncCallback{[](RcObject* e, void*) {
                                   auto* s = static_cast<CloseState*>(e);
                                   if (sel().contains(toInt(s->fd))) (void)sel().unregister2(toInt(s->fd));
                                   (void)closeFd(toInt(s->fd));
                                   if (s->aftercb) s->aftercb.function(s->aftercb.env.get(), nullptr);
                                 },
                                 st, nullptr});
}

}  // namespace orvane
