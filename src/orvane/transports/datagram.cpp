/*
 * Runs a datagram socket on the event loop. newDatagramTransport opens, binds and optionally
 * connects it, then registers a reader that takes one datagram per event into a shared buffer and
 * spawns the user callback, which reads it through getMessage, peekMessage and getRemoteAddress.
 * sendTo queues a copy and arms a writer, which sends one datagram per event and disarms itself
 * once the queue is empty. close fails what is still queued, and the transport's future completes
 * after the socket is closed.
 */
#include "orvane/transports/datagram.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "orvane/combinators.hpp"
#include "orvane/loop.hpp"
#include "orvane/transports/ipnet.hpp"

namespace orvane {

namespace {

constexpr const char* kTracker = "datagram.transport";
constexpr const char* kClosedMsg = "Transport is already closed!";
using TS = TransportState;

// F must be stateless: the lambda captures nothing and makes a fresh F{} for each call. The
// transport travels as a counted reference, so it stays alive while the loop holds the callback.
template <class F>
InternalAsyncCallback bound(DatagramTransport* t, F) {
  return InternalAsyncCallback{[](RcObject* e, void*) { F{}(static_cast<DatagramTransport*>(e)); }, Ref<RcObject>(t),
                               nullptr};
}

struct ReceiveFn {
  void operator()(DatagramTransport* t) const {
    if (toInt(t->fd) == 0) return;
    if (t->state.has(TS::Closed)) {
      t->state.incl(TS::ReadPaused);
      return;
    }
    ssize_t res;
    do {
      // recvfrom overwrites ralen with the sender's address length, so the full size is restored
      // before each attempt, including a retry after EINTR.
      t->ralen = sizeof(t->raddr);
      res = ::recvfrom(toInt(t->fd), t->buffer.data(), t->buffer.size(), 0, reinterpret_cast<sockaddr*>(&t->raddr),
                       &t->ralen);
    } while (res < 0 && errno == EINTR);
    if (res >= 0) {
      t->buflen = int(res);
    } else {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Both lengths are cleared so that the callback cannot take the previous datagram or sender
      // for this one. The error waits until getMessage or peekMessage throws it.
      t->buflen = 0;
      t->ralen = 0;
      t->state.incl(TS::ReadError);
      t->error = std::make_exception_ptr(TransportOsError(osLastError()));
    }
    DatagramTransportRef self(t);
    // The callback's future is not awaited here, so a callback that suspends may find the buffer
    // refilled by a later receive; it has to copy the message before that.
    asyncSpawn(t->function(self, getRemoteAddress(self)));
  }
};

struct SendFn {
  void operator()(DatagramTransport* t) const {
    if (toInt(t->fd) == 0) return;
    if (t->state.has(TS::Closed)) {
      t->state.incl(TS::WritePaused);
      return;
    }
    while (!t->queue.empty()) {
      GramVector v = t->queue.popFirst();
      // A send whose future has already ended is dropped without using up this writable event.
      if (v.writer.finished()) continue;
      ssize_t res;
      do {
        if (v.kind == GramKind::WithAddress) {
          TransportAddress a = v.address;
          if (t->flags.has(ServerFlags::V4Mapped) && a.family == AddressFamily::IPv4) a = toIPv6Mapped(a);
          t->waddr = {};
          t->walen = 0;
          toSAddr(a, t->waddr, t->walen);
          res = ::sendto(toInt(t->fd), v.data.data(), v.buflen, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&t->waddr),
                         t->walen);
        } else {
          res = ::send(toInt(t->fd), v.data.data(), v.buflen, MSG_NOSIGNAL);
        }
      } while (res < 0 && errno == EINTR);
      if (res >= 0) {
        if (!v.writer.finished()) complete(v.writer);
      } else if (!v.writer.finished()) {
        // The datagram has left the queue by now, so an error ends this send alone and later ones
        // still get their turn.
        fail(v.writer, TransportOsError(osLastError()));
      }
      return;  // one datagram per writable event
    }
    // Reached with an empty queue. The flag tells the next sendTo to register the writer again;
    // left registered, it would keep waking the loop with nothing to send.
    t->state.incl(TS::WritePaused);
    (void)removeWriter2(t->fd);
  }
};

void failQueued(DatagramTransport* t) {
  while (!t->queue.empty()) {
    GramVector v = t->queue.popFirst();
    if (!v.writer.finished()) fail(v.writer, TransportUseClosedError(kClosedMsg));
  }
}

}  // namespace

DatagramTransportRef newDatagramTransport(DatagramCallback cbproc, const TransportAddress& local,
                                          const TransportAddress& remote, EnumSet<ServerFlags> flags, void* udata,
                                          int bufferSize, DualStackType dualstack) {
  SVP_ASSERT(static_cast<bool>(cbproc), "datagram callback must be set");
  auto t = makeRef<DatagramTransport>();
  int s;
  if (local.family == AddressFamily::Unix) {
    s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  } else {
    // A local address of family None yields domain -1, which socket() rejects, so a family is
    // required.
    int domain = local.family == AddressFamily::IPv4 ? AF_INET : local.family == AddressFamily::IPv6 ? AF_INET6 : -1;
    s = ::socket(domain, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP);
  }
  if (s < 0) raiseTransportOsError(osLastError());
  if (auto r = register2(AsyncFD(s)); !r) {
    (void)closeFd(s);
    raiseTransportOsError(r.error());
  }
  // Does not return, since raiseTransportOsError throws. Callers pass osLastError() as the
  // argument, so the code is read before the cleanup can change errno.
  auto failClose = [&](OSErrorCode c) {
    (void)unregisterAndCloseFd(AsyncFD(s));
    raiseTransportOsError(c);
  };
  // Done before bind, because Linux refuses to change the IPv6-only option on a bound socket.
  if (auto r = setDualstack(s, local.family, dualstack); !r) failClose(r.error());
  if (local.family != AddressFamily::None) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    toSAddr(local, ss, len);
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) failClose(osLastError());
    // A socket bound to [::] may see IPv4 peers as mapped addresses; the flag turns on the
    // conversions in SendFn and getRemoteAddress.
    if (isIPv6Any(local)) flags.incl(ServerFlags::V4Mapped);
  }
  if (remote.port != 0) {
    TransportAddress r = remote;
    if (flags.has(ServerFlags::V4Mapped) && r.family == AddressFamily::IPv4) r = toIPv6Mapped(r);
    toSAddr(r, t->waddr, t->walen);
    if (::connect(s, reinterpret_cast<sockaddr*>(&t->waddr), t->walen) != 0) failClose(osLastError());
    t->remote = r;
  }
  t->fd = AsyncFD(s);
  t->function = std::move(cbproc);
  t->udata = udata;
  t->flags = flags;
  // A size of zero or less becomes 1. A datagram longer than the buffer is cut to the buffer's
  // size.
  t->buffer.assign(size_t(std::max(bufferSize, 1)), 0);
  t->queue = Deque<GramVector>(4);
  t->state = {TS::ReadPaused, TS::WritePaused};
  t->future = newFuture<void>(ORVANE_SRCLOC("datagram.transport", "datagram"));
  // The transport refers to itself, so it outlives the caller's references until the callback in
  // close drops this one.
  t->loopHold = t;
  trackCounter(kTracker);
  if (auto r = addReader2(t->fd, bound(t.get(), ReceiveFn{})); !r) raiseTransportOsError(r.error());
  t->state.excl(TS::ReadPaused);
  return t;
}

Future<void> sendTo(const DatagramTransportRef& t, const TransportAddress& remote, std::span<const uint8_t> msg) {
  auto f = newFuture<void>(ORVANE_SRCLOC("datagram.transport.sendTo", "datagram"));
  struct Env final : RcObject {
    DatagramTransport* t;
  };
  auto env = makeRef<Env>();
  env->t = t.get();
  setCancelCallback(f, InternalAsyncCallback{[](RcObject* e, void* u) {
                                               auto* tr = static_cast<Env*>(e)->t;
                                               for (size_t i = 0; i < tr->queue.size(); ++i) {
                                                 if (tr->queue[i].writer.get() == u) {
                                                   tr->queue[i].data.clear();
                                                   tr->queue[i].buflen = 0;
                                                   break;
                                                 }
                                               }
                                             },
                                             env, nullptr});
  if (t->state.has(TS::Closed)) {
    fail(f, TransportUseClosedError(kClosedMsg));
    return f;
  }
  GramVector v;
  v.kind = GramKind::WithAddress;
  v.address = remote;
  v.data.assign(msg.begin(), msg.end());
  v.buflen = msg.size();
  v.writer = f;
  t->queue.addLast(std::move(v));
  // If registering fails, the entry stays queued with a finished future, which SendFn skips, and
  // WritePaused stays set so that the next sendTo tries again.
  if (t->state.has(TS::WritePaused)) {
    if (auto r = addWriter2(t->fd, bound(t.get(), SendFn{})); r) t->state.excl(TS::WritePaused);
    else fail(f, TransportOsError(r.error()));
  }
  return f;
}

namespace {

void raiseRecordedError(const DatagramTransportRef& t) {
  if (t->state.has(TS::ReadError)) {
    // Flag and pointer are cleared before the throw, so a second read after the same failed
    // receive returns an empty message.
    t->state.excl(TS::ReadError);
    auto e = std::move(t->error);
    t->error = nullptr;
    std::rethrow_exception(e);
  }
}

}  // namespace

std::vector<uint8_t> getMessage(const DatagramTransportRef& t) {
  auto m = peekMessage(t);
  return std::vector<uint8_t>(m.begin(), m.end());
}

std::span<const uint8_t> peekMessage(const DatagramTransportRef& t) {
  raiseRecordedError(t);
  return {t->buffer.data(), size_t(std::max(t->buflen, 0))};
}

TransportAddress getRemoteAddress(const DatagramTransportRef& t) {
  TransportAddress a;
  fromSAddr(&t->raddr, t->ralen, a);
  if (t->flags.has(ServerFlags::V4Mapped) && isV4Mapped(a)) a = toIPv4(a);
  return a;
}

TransportAddress localAddress(const DatagramTransportRef& t) {
  // The kernel is asked once and the answer cached, which also gives the port it chose for a bind
  // to port 0. The first call needs an open descriptor.
  if (t->local.family == AddressFamily::None) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(toInt(t->fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) raiseTransportOsError(osLastError());
    fromSAddr(&ss, len, t->local);
  }
  return t->local;
}

bool closed(const DatagramTransportRef& t) { return t->state.has(TS::Closed); }

void close(const DatagramTransportRef& t) {
  if (t->state.has(TS::Closed)) return;
  // Set before the queue is emptied, so a sendTo from here on fails at once instead of queueing.
  t->state.incl(TS::Closed);
  // Queued sends will never go out: end them now rather than leave them pending.
  failQueued(t.get());
  Ref<DatagramTransport> keep = t;
  // keep holds the transport through the callback, where resetting loopHold may drop the last
  // other reference.
  closeSocket(t->fd, closure([keep](void*) {
                if (!keep->future.finished()) {
                  untrackCounter(kTracker);
                  complete(keep->future);
                  keep->loopHold.reset();
                }
              }));
}

Future<void> join(const DatagramTransportRef& t) { return orvane::join(AnyFuture(t->future)); }

Future<void> closeWait(const DatagramTransportRef& t) {
  if (t->state.has(TS::Closed)) {
    auto f = newFuture<void>(ORVANE_SRCLOC("closeWait", "datagram"));
    complete(f);
    return f;
  }
  close(t);
  return noCancel(join(t));
}

}  // namespace orvane
