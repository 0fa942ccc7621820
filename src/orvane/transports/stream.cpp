/*
 * Carries byte streams over non-blocking descriptors on the event loop, from connect or accept
 * through reads and writes to close. The read operations share one loop: check the state, drain
 * the buffer, then wait until a receive has filled the buffer or the caller's memory. Writes go to
 * the kernel at once, and what it refuses is queued for a writer callback. ReadPaused and
 * WritePaused record that no callback is registered for that direction, so both start out set.
 * Sockets and servers hold a reference to themselves, which the loop's close callback drops after
 * completing their lifetime future.
 */
#include "orvane/transports/stream.hpp"

#include <atomic>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "orvane/combinators.hpp"
#include "orvane/loop.hpp"
#include "orvane/on_cancel.hpp"
#include "orvane/transports/ipnet.hpp"
#include "results/try_value.hpp"

namespace orvane {

namespace {

constexpr const char* kTransportTracker = "stream.transport";
constexpr const char* kServerTracker = "stream.server";
constexpr const char* kClosedMsg = "Transport is already closed!";
constexpr const char* kPendingMsg = "Read operation already pending!";

using TS = TransportState;

std::exception_ptr osErr(OSErrorCode c) { return std::make_exception_ptr(TransportOsError(c)); }

// F is passed for its type alone: the lambda captures nothing and builds a fresh F{} on each call,
// so F has to be stateless. The cast back to T relies on the environment being the very object
// given as self.
template <class T, class F>
InternalAsyncCallback boundCb(T* self, F) {
  // The environment keeps the object alive while the loop holds the callback.
  return InternalAsyncCallback{[](RcObject* e, void*) { F{}(static_cast<T*>(e)); }, Ref<RcObject>(self), nullptr};
}

int domainOf(const TransportAddress& a) {
  switch (a.family) {
    case AddressFamily::IPv4: return AF_INET;
    case AddressFamily::IPv6: return AF_INET6;
    case AddressFamily::Unix: return AF_UNIX;
    case AddressFamily::None: return AF_UNSPEC;
  }
  // Reached only for a value outside the enumerators; it is then treated like None.
  return AF_UNSPEC;
}

// ---------------------------------------------------------------------------
// Receiving

bool readIntoBuffer(StreamTransport* t) {
  // Returns false when the kernel has nothing to give yet. True means the state changed: bytes
  // arrived, the stream ended or an error was stored, so the caller has to look again.
  uint8_t* dst;
  int size;
  bool direct = false;
  // Bytes already buffered come before anything still in the kernel, so a receive may bypass the
  // buffer only when it is empty; otherwise the reader would see data out of order.
  if (t->buffer.len() > 0) {
    std::tie(dst, size) = t->buffer.reserve();
  } else {
    t->buffer.a = t->buffer.b = {};
    // Large reads skip the copy through the buffer. With a capacity of 4096 and 10000 bytes
    // wanted, the receive goes straight to the caller; if 7000 arrive, the remaining 3000 are
    // below the capacity and the next receive uses the buffer. Operations that set no destination
    // leave directSize at 0 and so are buffered.
    if (t->directSize >= t->buffer.capacity()) {
      dst = t->directData;
      size = t->directSize;
      direct = true;
    } else {
      std::tie(dst, size) = t->buffer.reserve();
    }
  }
  ssize_t res;
  do {
    if (t->kind == TransportKind::Socket) res = ::recv(toInt(t->fd), dst, size_t(size), 0);
    else res = ::read(toInt(t->fd), dst, size_t(size));
  } while (res < 0 && errno == EINTR);
  // errno is saved here because the calls below may overwrite it before it is examined.
  int e = res < 0 ? errno : 0;
  int got = res > 0 ? int(res) : 0;
  if (direct) {
    t->directData += got;
    t->directSize -= got;
  } else {
    // Runs with 0 as well, so a reservation is closed even when the receive failed or the stream
    // ended.
    t->buffer.commit(got);
  }
  // A request for zero bytes would also return 0 and pass for end of stream, so a receive must not
  // be started on a full buffer; the reader callback stops once no space is left.
  if (res == 0) {
    t->state.incl(TS::ReadEof);
    return true;
  }
  if (res < 0) {
    if (e == EAGAIN || e == EWOULDBLOCK) return false;
    // A connection dropped by the peer counts as end of stream rather than as an error: read and
    // readLine then return what they have, while readExactly and readUntil raise an incomplete
    // error.
    if (e == ECONNRESET || e == EPIPE) {
      t->state.incl(TS::ReadEof);
    } else {
      t->state.incl(TS::ReadError);
      // Kept for checkPass, which rethrows it once the buffered bytes have been used up.
      t->error = osErr(OSErrorCode(e));
    }
  }
  return true;
}

// Ends the current wait. The slot is emptied before the future completes, so code run by the
// completion finds no read pending and may start its own. A future that is already finished, for
// instance by cancellation, is just dropped.
void wakeReader(StreamTransport* t) {
  if (t->reader && !t->reader.finished()) {
    auto r = std::move(t->reader);
    t->reader = Future<void>();
    complete(r);
  } else if (t->reader) {
    t->reader = Future<void>();
  }
}

// Runs when the loop reports the descriptor readable. It receives once, decides whether to stay
// registered, and then wakes the waiting read.
struct ReaderCbFn {
  void operator()(StreamTransport* t) const {
    if (!t->state.has(TS::ReadPaused) && !t->closed()) {
      if (readIntoBuffer(t)) {
        // Reading ahead goes on only while there is buffered data and room for more. After a
        // receive straight into the caller's memory the buffer is empty, so reading pauses; the
        // callback thus does not go on writing into a destination whose operation may have ended.
        bool keep =
            !t->state.has(TS::ReadEof) && !t->state.has(TS::ReadError) && t->buffer.len() > 0 && t->buffer.hasSpace();
        if (!keep) {
          t->state.incl(TS::ReadPaused);
          auto r = removeReader2(t->fd);
          // An error already stored by the receive is the earlier cause and is not replaced by the
          // failure to unregister.
          if (!r && !t->state.has(TS::ReadError)) {
            t->state.incl(TS::ReadError);
            t->error = osErr(r.error());
          }
        }
      }
    }
    // This wake-up also happens when nothing was received. That is harmless because the read loops
    // check their condition again and go back to waiting.
    wakeReader(t);
  }
};

// Registers the reader callback unless it is registered already. On failure ReadPaused is put
// back, which keeps the flag in step with the loop.
void resumeRead(StreamTransport* t) {
  if (!t->state.has(TS::ReadPaused)) return;
  t->state.excl(TS::ReadPaused);
  auto r = addReader2(t->fd, boundCb(t, ReaderCbFn{}));
  if (!r) {
    // ESRCH from the registration is reported as end of stream, so it reaches the caller the same
    // way as a peer that has finished sending.
    if (toInt(r.error()) == ESRCH) {
      t->state.incl(TS::ReadPaused);
      t->state.incl(TS::ReadEof);
    } else {
      t->state.incl(TS::ReadError);
      t->error = osErr(r.error());
      t->state.incl(TS::ReadPaused);
    }
    // No callback will come after a failed registration, so the waiting future has to be completed
    // here or the read would hang.
    wakeReader(t);
  }
}

// Has to run before an operation sets directData and directSize, because a second read would
// otherwise redirect the receive that the first one is still waiting for.
void checkStart(StreamTransport* t) {
  if (t->closed()) throw TransportUseClosedError(kClosedMsg);
  if (t->reader) throw TransportError(kPendingMsg);
}

// Steps shared by every pass of the read loop; false when the pass must not
// run (never: errors raise).
void checkPass(StreamTransport* t) {
  // The closed test applies at once, but a receive error is held back while bytes remain. With 10
  // bytes buffered ahead of an error, a read gets those 10 first and the next pass over the empty
  // buffer raises.
  if (t->closed()) throw TransportUseClosedError("Attempt to read data from closed stream");
  if (t->buffer.len() == 0 && t->state.has(TS::ReadError)) std::rethrow_exception(t->error);
}

// The buffer is empty and the operation needs more: receive once at once
// when reading is paused, else wait for the reader callback.
Future<void> waitMore(StreamTransportRef t, const SrcLoc* name) {
  if (t->reader) throw TransportError(kPendingMsg);
  // While paused, no callback competes for the descriptor, so it can be read here directly. If
  // something is already there, the caller loops again without a round trip through the event
  // loop.
  if (t->state.has(TS::ReadPaused) && readIntoBuffer(t.get())) co_return;
  auto f = newFuture<void>(name);
  // A cancelled read gives up its destination at once: the reader callback
  // must not receive into it before the waiting body has unwound.
  setCancelCallback(f, InternalAsyncCallback{[](RcObject* e, void*) {
                                               auto* tr = static_cast<StreamTransport*>(e);
                                               tr->directData = nullptr;
                                               tr->directSize = 0;
                                             },
                                             Ref<RcObject>(t.get()), nullptr});
  // The future must be in the slot before resumeRead runs: a failed registration wakes whatever is
  // in the slot, and with the order reversed this wait would have nobody to end it.
  t->reader = f;
  resumeRead(t.get());
  // The slot is cleared only if it still holds this future, so that a later read's future is left
  // in place.
  SVP_ON_CANCEL(co_await f, if (t->reader == f) t->reader = Future<void>());
}

// Withdraws the caller's memory on every way out of the coroutine, exceptions included, so that no
// later receive writes to a destination that may be gone. A co_return expression is evaluated
// before this destructor runs, which lets readOnce still use directSize for its result.
struct DirectGuard {
  StreamTransport* t;
  ~DirectGuard() {
    t->directData = nullptr;
    t->directSize = 0;
  }
};

const SrcLoc* locReadOnce() { return ORVANE_SRCLOC("stream.transport.readOnce", "stream"); }
const SrcLoc* locReadExactly() { return ORVANE_SRCLOC("stream.transport.readExactly", "stream"); }
const SrcLoc* locReadUntil() { return ORVANE_SRCLOC("stream.transport.readUntil", "stream"); }
const SrcLoc* locReadLine() { return ORVANE_SRCLOC("stream.transport.readLine", "stream"); }
const SrcLoc* locRead() { return ORVANE_SRCLOC("stream.transport.read", "stream"); }
const SrcLoc* locConsume() { return ORVANE_SRCLOC("stream.transport.consume", "stream"); }
const SrcLoc* locReadMessage() { return ORVANE_SRCLOC("stream.transport.readMessage", "stream"); }

}  // namespace

// Delivers whatever comes first, from 1 to nbytes bytes, without waiting to fill the destination.
// A result of 0 means the stream has ended.
Future<int> readOnce(StreamTransportRef t, uint8_t* pbytes, int nbytes) {
  SVP_ASSERT(pbytes != nullptr, "pbytes must not be nil");
  SVP_ASSERT(nbytes > 0, "nbytes must be positive integer");
  checkStart(t.get());
  t->directData = pbytes;
  t->directSize = nbytes;
  DirectGuard guard{t.get()};
  while (true) {
    checkPass(t.get());
    bool done;
    if (t->buffer.len() > 0) {
      // What does not fit stays buffered for the next operation: with 250 bytes buffered and 100
      // wanted, 100 are copied and 150 remain.
      int n = t->buffer.copyInto(t->directData, t->directSize);
      t->directData += n;
      t->directSize -= n;
      t->buffer.consume(n);
      done = true;
    } else if (t->directSize == nbytes) {
      // An untouched directSize shows that no receive has written to the destination, so only end
      // of stream can finish the call here, giving 0.
      done = t->state.has(TS::ReadEof);
    } else {
      // The receive wrote straight into the destination and has already moved directSize, so those
      // bytes are the result.
      done = true;
    }
    if (done) break;
    if (t->buffer.len() > 0) continue;
    co_await waitMore(t, locReadOnce());
  }
  co_return nbytes - t->directSize;
}

// directSize counts what is still missing, whether bytes come through the buffer or straight from
// the kernel, and the loop ends when it reaches 0.
Future<void> readExactly(StreamTransportRef t, uint8_t* pbytes, int nbytes) {
  SVP_ASSERT(pbytes != nullptr || nbytes == 0, "pbytes must not be nil");
  SVP_ASSERT(nbytes >= 0, "nbytes must be non-negative integer");
  if (nbytes == 0) co_return;
  checkStart(t.get());
  t->directData = pbytes;
  t->directSize = nbytes;
  DirectGuard guard{t.get()};
  while (true) {
    checkPass(t.get());
    // The test on directSize lets a read that was filled completely succeed even though the stream
    // has ended. If 10 bytes are wanted and 6 arrive before the end, those 6 are already in the
    // destination but the call raises.
    if (t->buffer.len() == 0 && t->directSize > 0 && t->state.has(TS::ReadEof))
      throw TransportIncompleteError("Data incomplete!");
    // Copies nothing after a direct receive, since the buffer is empty then; the test on
    // directSize below picks up that progress.
    int n = t->buffer.copyInto(t->directData, t->directSize);
    t->directData += n;
    t->directSize -= n;
    t->buffer.consume(n);
    if (t->directSize == 0) break;
    if (t->buffer.len() > 0) continue;
    co_await waitMore(t, locReadExactly());
  }
}

// Sets no direct destination, so receives land in the buffer, where the separator is searched for.
// Bytes copied before a failure are consumed from the stream and stay in pbytes.
Future<int> readUntil(StreamTransportRef t, uint8_t* pbytes, int nbytes, std::vector<uint8_t> sep) {
  SVP_ASSERT(pbytes != nullptr, "pbytes must not be nil");
  SVP_ASSERT(!sep.empty(), "separator must not be empty");
  SVP_ASSERT(nbytes >= 0, "nbytes must be non-negative integer");
  if (nbytes == 0) throw TransportLimitError("Limit reached!");
  checkStart(t.get());
  // Both live outside the loop: total is the write position in pbytes, and k carries the separator
  // match from one pass to the next, as when one receive ends in "\r" and the next begins with
  // "\n".
  int k = 0, total = 0;
  while (true) {
    checkPass(t.get());
    // Tested before the limit, so when the stream has ended and the destination is full as well,
    // the caller gets the incomplete error.
    if (t->buffer.len() == 0 && t->state.has(TS::ReadEof)) throw TransportIncompleteError("Data incomplete!");
    if (total == nbytes) throw TransportLimitError("Limit reached!");
    auto [n, found] = t->buffer.copyUntil(pbytes + total, nbytes - total, k, sep);
    total += n;
    t->buffer.consume(n);
    if (found) break;
    if (t->buffer.len() > 0) continue;
    co_await waitMore(t, locReadUntil());
  }
  co_return total;
}

// End of stream finishes the line normally with whatever was gathered. An empty result can
// therefore mean an empty line or a stream with nothing left.
Future<std::string> readLine(StreamTransportRef t, int limit, std::string sep) {
  checkStart(t.get());
  std::string line;
  int k = 0;
  while (true) {
    checkPass(t.get());
    if (t->buffer.len() == 0 && t->state.has(TS::ReadEof)) break;
    auto [n, done] = t->buffer.addLineInto(line, k, limit, sep);
    t->buffer.consume(n);
    if (done) break;
    if (t->buffer.len() > 0) continue;
    co_await waitMore(t, locReadLine());
  }
  co_return line;
}

// Gathers up to n bytes; with n of 0 or less there is no limit and it reads until the stream ends.
// A result shorter than a positive n means the end came first.
Future<std::vector<uint8_t>> read(StreamTransportRef t, int n) {
  checkStart(t.get());
  std::vector<uint8_t> out;
  while (true) {
    checkPass(t.get());
    if (t->buffer.len() == 0 && t->state.has(TS::ReadEof)) break;
    int take = t->buffer.len();
    // Takes no more than is still missing: with n of 10, 8 bytes gathered and 5 buffered, 2 are
    // taken and 3 stay for the next read.
    if (n > 0) take = std::min(take, n - int(out.size()));
    size_t old = out.size();
    out.resize(old + size_t(take));
    t->buffer.copyInto(out.data() + old, take);
    t->buffer.consume(take);
    if (n > 0 && int(out.size()) == n) break;
    if (t->buffer.len() > 0) continue;
    co_await waitMore(t, locRead());
  }
  co_return out;
}

// Counts like read, including the meaning of n at 0 or below, but discards the bytes instead of
// copying them.
Future<int> consume(StreamTransportRef t, int n) {
  checkStart(t.get());
  int total = 0;
  while (true) {
    checkPass(t.get());
    if (t->buffer.len() == 0 && t->state.has(TS::ReadEof)) break;
    int take = t->buffer.len();
    if (n > 0) take = std::min(take, n - total);
    t->buffer.consume(take);
    total += take;
    if (n > 0 && total == n) break;
    if (t->buffer.len() > 0) continue;
    co_await waitMore(t, locConsume());
  }
  co_return total;
}

Future<void> readMessage(StreamTransportRef t, ReadMessagePredicate predicate) {
  checkStart(t.get());
  while (true) {
    checkPass(t.get());
    std::pair<int, bool> r{0, false};
    // Only the first contiguous region is offered, so data that wraps round the buffer reaches the
    // predicate in separate calls. At end of stream it gets an empty span, its chance to report
    // that it is done.
    if (t->buffer.len() > 0) r = predicate(t->buffer.firstRegion());
    else if (t->state.has(TS::ReadEof)) r = predicate({});
    SVP_ASSERT(r.first >= 0, "consumed must not be negative");
    // Consumed before the done flag is looked at, so a predicate can take its last bytes and
    // finish in one call; bytes it did not claim stay for the next read.
    t->buffer.consume(r.first);
    if (r.second) break;
    if (t->buffer.len() > 0) continue;
    co_await waitMore(t, locReadMessage());
  }
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Each entry is taken off the queue before its future fails, so code reacting to the failure sees
// a queue without it. Futures that are already finished, such as cancelled ones, are skipped.
void failPendingWriteQueue(Deque<StreamVector>& q, const std::exception_ptr& e) {
  while (!q.empty()) {
    StreamVector v = std::move(q.peekFirst());
    q.popFirst();
    if (!v.writer.finished()) fail(v.writer, e);
  }
}

// A result of 0 is how a write reports that the peer has dropped the connection.
void completeAllWith0(Deque<StreamVector>& q) {
  while (!q.empty()) {
    StreamVector v = std::move(q.peekFirst());
    q.popFirst();
    if (!v.writer.finished()) complete(v.writer, 0);
  }
}

// Sends queued writes in order whenever the loop reports the descriptor writable, going on until
// the queue is empty or the kernel takes no more.
struct WriterCbFn {
  void operator()(StreamTransport* t) const {
    if (t->closed()) {
      if (!t->queue.empty())
        failPendingWriteQueue(t->queue, std::make_exception_ptr(TransportUseClosedError(kClosedMsg)));
      return;
    }
    while (!t->queue.empty()) {
      StreamVector& v = t->queue.peekFirst();
      // A cancelled write leaves its entry behind with the buffer detached, so it has to be
      // removed before any send looks at it.
      if (v.writer.finished()) {
        t->queue.popFirst();
        continue;
      }
      ssize_t res;
      do {
        if (t->kind == TransportKind::Socket) res = ::send(toInt(t->fd), v.buf, size_t(v.buflen), MSG_NOSIGNAL);
        else res = ::write(toInt(t->fd), v.buf, size_t(v.buflen));
      } while (res < 0 && errno == EINTR);
      if (res >= 0) {
        if (int(res) == v.buflen) {
          // The entry is moved out first because v refers to the queue slot that popFirst removes.
          // The result is the full request: of a 1000-byte write with 300 sent at once and 700
          // queued, buflen here is at most 700 but the future gets 1000.
          StreamVector done = std::move(v);
          t->queue.popFirst();
          complete(done.writer, done.size);
        } else {
          // After a short send the entry stays at the front with its remainder, so later writes
          // cannot overtake it.
          v.buf += res;
          v.buflen -= int(res);
        }
        continue;
      }
      int e = errno;
      // The callback stays registered and WritePaused stays clear, so the loop calls again when
      // there is room.
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == ECONNRESET || e == EPIPE) {
        // Set before the futures complete, so a write started in reaction to them is refused in
        // writeImpl instead of joining the queue being emptied.
        t->state.incl(TS::WriteEof);
        completeAllWith0(t->queue);
        t->state.incl(TS::WritePaused);
        (void)removeWriter2(t->fd);
        return;
      }
      t->state.incl(TS::WriteError);
      // Leaves the queue empty, so the loop ends and the unregistering below runs for this case
      // too.
      failPendingWriteQueue(t->queue, osErr(OSErrorCode(e)));
    }
    // A socket with free send space stays writable, so a callback left registered with nothing to
    // send would keep waking the loop.
    t->state.incl(TS::WritePaused);
    (void)removeWriter2(t->fd);
  }
};

// Keeps the rule that the writer callback is registered while the queue holds entries. Only the
// first entry registers it; later ones are picked up by the callback already in place.
void queueWrite(StreamTransport* t, StreamVector v) {
  bool wasEmpty = t->queue.empty();
  t->queue.addLast(std::move(v));
  if (wasEmpty) {
    SVP_ASSERT(t->state.has(TS::WritePaused), "`WritePaused in transp.state` ");
    t->state.excl(TS::WritePaused);
    auto r = addWriter2(t->fd, boundCb(t, WriterCbFn{}));
    if (!r) {
      // Without a callback nothing would drain the queue, so the write fails now and WritePaused
      // is restored for the next attempt.
      failPendingWriteQueue(t->queue, osErr(r.error()));
      t->state.incl(TS::WritePaused);
    }
  }
}

// Tries the kernel first and queues only what it does not take. seq serves as a flag: when it is
// not null, the bytes left to queue are copied; otherwise the caller's memory must stay valid
// until the future finishes.
Future<int> writeImpl(const StreamTransportRef& t, const uint8_t* p, int nbytes, const std::vector<uint8_t>* seq,
                      const SrcLoc* loc) {
  auto f = newFuture<int>(loc);
  // Cancelling a queued write detaches the caller's bytes.
  struct Env final : RcObject {
    StreamTransport* t;
  };
  auto env = makeRef<Env>();
  env->t = t.get();
  setCancelCallback(f, InternalAsyncCallback{[](RcObject* e, void* u) {
                                               auto* tr = static_cast<Env*>(e)->t;
                                               auto* fut = static_cast<FutureBase*>(u);
                                               for (size_t i = 0; i < tr->queue.size(); ++i) {
                                                 auto& v = tr->queue[i];
                                                 if (v.writer.get() == fut) {
                                                   // The entry stays in the queue for WriterCbFn to
                                                   // discard. Removing it here could empty the queue
                                                   // while WritePaused is still clear, and the
                                                   // assertion in queueWrite would then fail on the
                                                   // next write.
                                                   v.buf = nullptr;
                                                   v.buflen = 0;
                                                   break;
                                                 }
                                               }
                                             },
                                             env, nullptr});
  if (t->closed()) {
    fail(f, TransportUseClosedError(kClosedMsg));
    return f;
  }
  if (t->state.has(TS::WriteEof)) {
    fail(f, TransportUseEofError("Transport connection is already dropped!"));
    return f;
  }
  auto enqueue = [&](const uint8_t* at, int left) {
    StreamVector v;
    v.buflen = left;
    // buflen shrinks as bytes go out, while size keeps the full length that the future reports.
    v.size = nbytes;
    v.writer = f;
    if (seq) {
      v.owned = std::make_shared<std::vector<uint8_t>>(at, at + left);
      v.buf = v.owned->data();
    } else {
      v.buf = at;
    }
    queueWrite(t.get(), std::move(v));
  };
  // Sending now would put these bytes ahead of writes that are still queued.
  if (!t->queue.empty()) {
    enqueue(p, nbytes);
    return f;
  }
  int left = nbytes;
  // With nbytes of 0 and an empty queue the loop does not run, and the future completes at once
  // with 0.
  while (left > 0) {
    ssize_t res;
    do {
      if (t->kind == TransportKind::Socket) res = ::send(toInt(t->fd), p, size_t(left), MSG_NOSIGNAL);
      else res = ::write(toInt(t->fd), p, size_t(left));
    } while (res < 0 && errno == EINTR);
    if (res < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // p and left have already moved past what was sent, so only the tail is queued, and copied
        // if a copy is needed.
        enqueue(p, left);
        return f;
      }
      if (e == ECONNRESET || e == EPIPE) {
        t->state.incl(TS::WriteEof);
        complete(f, 0);
        return f;
      }
      t->state.incl(TS::WriteError);
      fail(f, osErr(OSErrorCode(e)));
      return f;
    }
    p += res;
    left -= int(res);
  }
  complete(f, nbytes);
  return f;
}

}  // namespace

Future<int> write(const StreamTransportRef& t, const uint8_t* p, int nbytes) {
  return writeImpl(t, p, nbytes, nullptr, ORVANE_SRCLOC("stream.transport.write(pointer)", "stream"));
}

Future<int> write(const StreamTransportRef& t, std::span<const uint8_t> data) {
  // Its contents are not read; its address merely tells writeImpl to copy bytes it has to queue,
  // since the span's memory need not outlive this call.
  static const std::vector<uint8_t> marker;
  return writeImpl(t, data.data(), int(data.size()), &marker, ORVANE_SRCLOC("stream.transport.write(seq)", "stream"));
}

Future<void> shutdownWait(const StreamTransportRef& t) {
  SVP_ASSERT(t->kind == TransportKind::Socket, "`transp.kind == TransportKind.Socket` ");
  auto f = newFuture<void>(ORVANE_SRCLOC("stream.transport.shutdown", "stream"));
  if (t->closed()) {
    fail(f, TransportUseClosedError(kClosedMsg));
    return f;
  }
  // A socket that is no longer connected has nothing left to shut down, so ENOTCONN counts as
  // success. From here on new writes fail with the end-of-stream error.
  if (::shutdown(toInt(t->fd), SHUT_WR) == 0 || errno == ENOTCONN) {
    t->state.incl(TS::WriteEof);
    // Completion is handed to the loop rather than done inside this call, so the caller gets a
    // future that is still pending.
    callSoon(closure([f](void*) { complete(f); }));
  } else {
    fail(f, osErr(osLastError()));
  }
  return f;
}

void close(const StreamTransportRef& t) {
  if (t->closed()) return;
  // Marked before the descriptor is closed, so further calls return early and reads or writes
  // started meanwhile are refused.
  t->state.incl(TS::Closed);
  if (t->kind == TransportKind::File) return;
  // The callback needs its own reference, because resetting loopHold may drop the last other one
  // while the object is still in use.
  Ref<StreamTransport> keep = t;
  closeSocket(t->fd, closure([keep](void*) {
                if (!keep->future.finished()) {
                  untrackCounter(kTransportTracker);
                  complete(keep->future);
                  keep->loopHold.reset();
                }
              }));
}

Future<void> join(const StreamTransportRef& t) { return orvane::join(AnyFuture(t->future)); }

Future<void> closeWait(const StreamTransportRef& t) {
  // Nothing is waited for when the transport is already marked closed, even if the close callback
  // of an earlier call has yet to run.
  if (t->closed()) {
    auto f = newFuture<void>(ORVANE_SRCLOC("closeWait", "stream"));
    complete(f);
    return f;
  }
  close(t);
  return noCancel(join(t));
}

results::Result<TransportAddress, OSErrorCode> remoteAddress2(const StreamTransportRef& t) {
  // A successful lookup is kept, so the address stays available after the peer has gone. A failed
  // one is not stored, and the next call asks the kernel again.
  if (t->remote.family == AddressFamily::None) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getpeername(toInt(t->fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return results::err(osLastError());
    TransportAddress a;
    fromSAddr(&ss, len, a);
    // On a dual-stack socket the kernel shows an IPv4 peer as an IPv4-mapped IPv6 address; callers
    // get the plain IPv4 form instead.
    if (t->flags.has(TransportFlags::V4Mapped) && isV4Mapped(a)) a = toIPv4(a);
    t->remote = a;
  }
  return results::ok(t->remote);
}

TransportAddress remoteAddress(const StreamTransportRef& t) { return results::tryValue(remoteAddress2(t)); }

TransportAddress localAddress(const StreamTransportRef& t) {
  if (t->local.family == AddressFamily::None) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(toInt(t->fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) raiseTransportOsError(osLastError());
    // Stored as the kernel reports it; unlike the remote address, a mapped address is not
    // converted here.
    fromSAddr(&ss, len, t->local);
  }
  return t->local;
}

// ---------------------------------------------------------------------------
// Connecting

StreamTransportRef newStreamSocketTransport(AsyncFD sock, int bufferSize, EnumSet<TransportFlags> flags) {
  auto t = makeRef<StreamTransport>();
  t->fd = sock;
  t->flags = flags;
  // The default is a lower bound: 0 or any smaller request gives a buffer of
  // DefaultStreamBufferSize.
  t->buffer = BipBuffer(std::max(bufferSize, DefaultStreamBufferSize));
  t->state = {TS::ReadPaused, TS::WritePaused};
  t->queue = Deque<StreamVector>(4);
  t->future = newFuture<void>(ORVANE_SRCLOC("socket.stream.transport", "stream"));
  // The object now owns itself, so dropping the outside references does not free it; that takes a
  // close, whose callback resets this field. Callers also add to the tracker count, which the same
  // callback takes back.
  t->loopHold = t;
  return t;
}

namespace {

// Shared by the writable callback and the cancel callback of one attempt; it holds the descriptor
// until finishConnect hands it to a transport.
struct ConnectState final : RcObject {
  Future<StreamTransportRef> f;
  AsyncFD fd = AsyncFD::Invalid;
  int bufferSize = 0;
  EnumSet<TransportFlags> flags;
};

void finishConnect(ConnectState* st) {
  auto t = newStreamSocketTransport(st->fd, st->bufferSize, st->flags);
  trackCounter(kTransportTracker);
  complete(st->f, t);
}

}  // namespace

namespace {
// Null means that no check is installed and addresses go through.
std::atomic<detail::ConnectGuard> connectGuard{nullptr};
}  // namespace

void detail::setConnectGuardForTesting(ConnectGuard guard) noexcept { connectGuard.store(guard); }

// Creates and prepares the socket, starts the connection and returns a future. Failures are
// reported through that future, and the descriptor is closed on each failing path once it exists.
Future<StreamTransportRef> connect(TransportAddress address, int bufferSize, TransportAddress localAddress,
                                   EnumSet<SocketFlags> flags, DualStackType dualstack) {
  auto st = makeRef<ConnectState>();
  st->f = newFuture<StreamTransportRef>(ORVANE_SRCLOC("stream.transport.connect", "stream"));
  // The guard is loaded once, so the null test and the call use the same function even if it is
  // replaced meanwhile. It runs before a socket exists, so a refusal has nothing to clean up.
  if (const detail::ConnectGuard guard = connectGuard.load(); guard != nullptr && !guard(address)) {
    fail(st->f, osErr(OSErrorCode(EPERM)));
    return st->f;
  }
  st->bufferSize = bufferSize;
  sockaddr_storage ss{};
  socklen_t slen = 0;
  toSAddr(address, ss, slen);
  int proto = address.family == AddressFamily::Unix ? 0 : IPPROTO_TCP;
  int s = ::socket(domainOf(address), SOCK_STREAM | SOCK_NONBLOCK, proto);
  OSErrorCode ec = OSErrorCode(0);
  if (s < 0) {
    ec = osLastError();
  } else if (auto r = register2(AsyncFD(s)); !r) {
    // An unregistered descriptor is closed directly; the later failure paths also have to take it
    // out of the loop.
    ec = r.error();
    (void)closeFd(s);
  }
  if (toInt(ec) != 0) {
    if (toInt(ec) == EMFILE) fail(st->f, TransportTooManyError("Too many open transports"));
    else fail(st->f, osErr(ec));
    return st->f;
  }
  st->fd = AsyncFD(s);
  auto failClose = [&](OSErrorCode c) {
    closeSocket(st->fd);
    fail(st->f, osErr(c));
    return st->f;
  };
  if (address.family == AddressFamily::IPv4 || address.family == AddressFamily::IPv6) {
    if (flags.has(SocketFlags::TcpNoDelay))
      if (auto r = setSockOpt2(s, IPPROTO_TCP, TCP_NODELAY, 1); !r) return failClose(r.error());
  }
  if (flags.has(SocketFlags::ReuseAddr))
    if (auto r = setSockOpt2(s, SOL_SOCKET, SO_REUSEADDR, 1); !r) return failClose(r.error());
  if (flags.has(SocketFlags::ReusePort))
    if (auto r = setSockOpt2(s, SOL_SOCKET, SO_REUSEPORT, 1); !r) return failClose(r.error());
  // Has to come before bind, since Linux does not allow the IPv6-only option to change on a bound
  // socket.
  if (auto r = setDualstack(s, address.family, dualstack); !r) return failClose(r.error());
  if (isIPv6Any(localAddress) && dualstack != DualStackType::Disabled) st->flags.incl(TransportFlags::V4Mapped);
  if (localAddress.family != AddressFamily::None) {
    sockaddr_storage ls{};
    socklen_t llen = 0;
    toSAddr(localAddress, ls, llen);
    if (::bind(s, reinterpret_cast<sockaddr*>(&ls), llen) != 0) return failClose(osLastError());
  }
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&ss), slen);
  } while (false);
  if (rc == 0) {
    finishConnect(st.get());
    return st->f;
  }
  int e = errno;
  // A connect interrupted by a signal carries on in the kernel just like EINPROGRESS, and calling
  // it again would not restart it. Both cases wait for the socket to become writable.
  if (e != EINTR && e != EINPROGRESS) {
    (void)unregisterAndCloseFd(st->fd);
    fail(st->f, osErr(OSErrorCode(e)));
    return st->f;
  }
  auto r = addWriter2(
      st->fd, InternalAsyncCallback{[](RcObject* env, void*) {
                                      auto* c = static_cast<ConnectState*>(env);
                                      // The attempt may have been cancelled before this event is
                                      // delivered; its descriptor then belongs to the cancel
                                      // callback.
                                      if (c->f.finished()) return;
                                      auto rr = removeWriter2(c->fd);
                                      // Becoming writable only says that the attempt is over.
                                      // SO_ERROR holds the outcome, with 0 for a connection that
                                      // was made.
                                      int perr = 0;
                                      socklen_t plen = sizeof(perr);
                                      OSErrorCode code = OSErrorCode(0);
                                      if (!rr) code = rr.error();
                                      else if (::getsockopt(toInt(c->fd), SOL_SOCKET, SO_ERROR, &perr, &plen) != 0)
                                        code = osLastError();
                                      else code = OSErrorCode(perr);
                                      if (toInt(code) != 0) {
                                        (void)unregisterAndCloseFd(c->fd);
                                        fail(c->f, osErr(code));
                                        return;
                                      }
                                      finishConnect(c);
                                    },
                                    st, nullptr});
  if (!r) return failClose(r.error());
  setCancelCallback(st->f, InternalAsyncCallback{[](RcObject* env, void*) {
                                                   auto* c = static_cast<ConnectState*>(env);
                                                   // Cancelling abandons the attempt by closing the
                                                   // socket, which no transport owns yet.
                                                   if (!c->f.finished()) closeSocket(c->fd);
                                                 },
                                                 st, nullptr});
  return st->f;
}

// ---------------------------------------------------------------------------
// Server

namespace {

std::exception_ptr acceptError(int e) {
  switch (e) {
    case EAGAIN: return std::make_exception_ptr(TransportUseClosedError("Server is already closed!"));
    case EMFILE: return std::make_exception_ptr(TransportTooManyError("[EMFILE] Too many open files in the process"));
    case ENFILE: return std::make_exception_ptr(TransportTooManyError("[ENFILE] Too many open files in system"));
    case ENOBUFS: return std::make_exception_ptr(TransportTooManyError("[ENOBUFS] No buffer space available"));
    case ENOMEM: return std::make_exception_ptr(TransportTooManyError("[ENOMEM] Not enough memory availble"));
    case ECONNABORTED:
      return std::make_exception_ptr(
          TransportAbortedError("[ECONNABORTED] Connection has been aborted before being accepted"));
    case EPERM: return std::make_exception_ptr(TransportAbortedError("[EPERM] Firewall rules forbid connection"));
    case ETIMEDOUT: return std::make_exception_ptr(TransportAbortedError("[ETIMEDOUT] Operation has been timed out"));
    default: return osErr(OSErrorCode(e));
  }
}

// The text starts with ECONNABORTED whatever the code was, because the peer did connect and the
// failure came while setting up the accepted socket; the rest gives the actual cause.
std::exception_ptr abortedFor(OSErrorCode c) {
  std::string text = osErrorMsg(c);
  if (text.empty()) text = "Connection has been aborted before being accepted";
  return std::make_exception_ptr(TransportAbortedError("[ECONNABORTED] " + text));
}

// The new socket has to be non-blocking, because reads and writes here rely on EAGAIN to know when
// to wait. The peer address is not requested; remoteAddress2 looks it up when asked.
int accept4Retry(AsyncFD sock) {
  int r;
  do {
    r = ::accept4(toInt(sock), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  return r;
}

EnumSet<TransportFlags> acceptedFlags(const StreamServer* s) {
  EnumSet<TransportFlags> f;
  if (s->flags.has(ServerFlags::V4Mapped)) f.incl(TransportFlags::V4Mapped);
  return f;
}

// Serves a single accept(): apart from a spurious wake-up, each outcome ends the registration and
// finishes the future.
struct AcceptContFn {
  void operator()(StreamServer* s) const {
    auto f = s->pendingAccept;
    if (!f || f.finished()) return;
    // Emptied before the outcome is delivered, so code reacting to it can call accept again
    // without finding this one pending.
    s->pendingAccept = Future<StreamTransportRef>();
    if (s->status == ServerStatus::Stopped || s->status == ServerStatus::Closed) {
      if (s->status != ServerStatus::Closed) (void)removeReader2(s->sock);
      fail(f, TransportUseClosedError("Server is already closed!"));
      return;
    }
    int ns = accept4Retry(s->sock);
    if (ns < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // Spurious wake-up: keep waiting.
        s->pendingAccept = f;
        return;
      }
      fail(f, acceptError(e));
      (void)removeReader2(s->sock);
      return;
    }
    if (auto r = register2(AsyncFD(ns)); !r) {
      (void)removeReader2(s->sock);
      (void)closeFd(ns);
      fail(f, abortedFor(r.error()));
      return;
    }
    // The new socket is in the loop by now, so this failure path must unregister as well as close
    // it, unlike the one above.
    if (auto r = removeReader2(s->sock); !r) {
      (void)unregisterAndCloseFd(AsyncFD(ns));
      fail(f, abortedFor(r.error()));
      return;
    }
    auto t = newStreamSocketTransport(AsyncFD(ns), s->bufferSize, acceptedFlags(s));
    trackCounter(kTransportTracker);
    complete(f, t);
  }
};

// Accepts one connection per call. Others still waiting keep the listening socket readable, so the
// loop calls again.
struct AcceptCbFn {
  void operator()(StreamServer* s) const {
    if (s->status == ServerStatus::Stopped || s->status == ServerStatus::Closed) return;
    int ns = accept4Retry(s->sock);
    if (ns < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == ECONNABORTED || e == EPERM || e == ETIMEDOUT) return;  // one lost attempt
      // Out of descriptors or memory: stop listening for a moment instead of
      // spinning on a socket that stays readable.
      std::fprintf(stderr, "acceptCb(): Unable to accept connection: %s\n",
                   transportOsErrorMessage(OSErrorCode(e)).c_str());
      if (s->onExhausted) s->onExhausted();
      if (removeReader2(s->sock)) {
        // Keeps the server alive until the timer fires. Its status is tested again there, because
        // the server may have been stopped or closed during the 100 ms, and it must not start
        // listening again then.
        Ref<StreamServer> keep(s);
        setTimer(Moment::now() + milliseconds(100), closure([keep](void*) {
                   if (keep->status == ServerStatus::Running) {
                     (void)addReader2(keep->sock, boundCb(keep.get(), AcceptCbFn{}));
                   }
                 }));
      }
      return;
    }
    if (auto r = register2(AsyncFD(ns)); !r) {
      (void)closeFd(ns);
      return;
    }
    auto t = newStreamSocketTransport(AsyncFD(ns), s->bufferSize, acceptedFlags(s));
    trackCounter(kTransportTracker);
    // The handler runs on its own while the server goes on accepting. It receives the transport,
    // and closing it is up to the handler.
    asyncSpawn(s->function(StreamServerRef(s), t));
  }
};

}  // namespace

// Prepares a listening socket but accepts nothing yet; start() or accept() registers the callback.
// Errors raise. The server object is built last, so the failure paths have no tracker count or
// self-reference to undo.
StreamServerRef createStreamServer(const TransportAddress& host, StreamServerSettings settings) {
  const int64_t backlog = settings.backlog;
  const DualStackType dualstack = settings.dualstack;
  EnumSet<ServerFlags> flags = settings.flags;
  SVP_ASSERT(backlog >= 0 && backlog <= INT32_MAX, "`backlog >= 0 and backlog <= high(int32)` ");
  // Decides who cleans up: a socket created here is closed on failure, while one passed in stays
  // open for its owner.
  bool own = settings.sock == -1;
  int s = settings.sock;
  if (own) {
    int proto = host.family == AddressFamily::Unix ? 0 : IPPROTO_TCP;
    s = ::socket(domainOf(host), SOCK_STREAM | SOCK_NONBLOCK, proto);
    if (s < 0) raiseTransportOsError(osLastError());
    if (auto r = register2(AsyncFD(s)); !r) {
      (void)closeFd(s);
      raiseTransportOsError(r.error());
    }
  } else {
    // A socket passed in may be blocking or inheritable by child processes. Each flag is read
    // first and added only if missing, which keeps the others as they were.
    int fl;
    do fl = ::fcntl(s, F_GETFL);
    while (fl < 0 && errno == EINTR);
    if (fl < 0) raiseTransportOsError(osLastError());
    if (!(fl & O_NONBLOCK)) {
      int rc;
      do rc = ::fcntl(s, F_SETFL, fl | O_NONBLOCK);
      while (rc < 0 && errno == EINTR);
      if (rc < 0) raiseTransportOsError(osLastError());
    }
    do fl = ::fcntl(s, F_GETFD);
    while (fl < 0 && errno == EINTR);
    if (fl < 0) raiseTransportOsError(osLastError());
    if (!(fl & FD_CLOEXEC)) {
      int rc;
      do rc = ::fcntl(s, F_SETFD, fl | FD_CLOEXEC);
      while (rc < 0 && errno == EINTR);
      if (rc < 0) raiseTransportOsError(osLastError());
    }
    if (auto r = register2(AsyncFD(s)); !r) raiseTransportOsError(r.error());
  }
  // Does not return, since it raises; the code after each call relies on that.
  auto failWith = [&](OSErrorCode c) {
    if (own) (void)unregisterAndCloseFd(AsyncFD(s));
    raiseTransportOsError(c);
  };
  if (host.family == AddressFamily::IPv4 || host.family == AddressFamily::IPv6) {
    if (flags.has(ServerFlags::ReuseAddr))
      if (auto r = setSockOpt2(s, SOL_SOCKET, SO_REUSEADDR, 1); !r) failWith(r.error());
    if (flags.has(ServerFlags::ReusePort))
      if (auto r = setSockOpt2(s, SOL_SOCKET, SO_REUSEPORT, 1); !r) failWith(r.error());
    if (flags.has(ServerFlags::TcpNoDelay))
      if (auto r = setSockOpt2(s, IPPROTO_TCP, TCP_NODELAY, 1); !r) failWith(r.error());
    AddressFamily fam = host.family;
    // A socket passed in may have another family than host, so the socket itself is asked before
    // the dual-stack option is applied.
    if (!own) {
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      bool okName = ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
      if (dualstack != DualStackType::Auto) {
        if (!okName) failWith(osLastError());
        if (ss.ss_family == AF_INET) fam = AddressFamily::IPv4;
        else if (ss.ss_family == AF_INET6) fam = AddressFamily::IPv6;
        else if (ss.ss_family == AF_UNIX) fam = AddressFamily::Unix;
        else failWith(OSErrorCode(EAFNOSUPPORT));
      } else {
        // In Auto mode a failed lookup is tolerated and the family is taken as IPv6, while the
        // other modes raise above.
        fam = okName && ss.ss_family == AF_INET   ? AddressFamily::IPv4
              : okName && ss.ss_family == AF_UNIX ? AddressFamily::Unix
                                                  : AddressFamily::IPv6;
      }
    }
    if (auto r = setDualstack(s, fam, dualstack); !r) failWith(r.error());
  }
  // Binding to an existing path fails, so a socket file left from an earlier run has to go first.
  // Whatever file is at that path is removed.
  if (host.family == AddressFamily::Unix) {
    std::string path = toString(host);
    (void)::unlink(path.c_str());
  }
  if (isIPv6Any(host) && dualstack != DualStackType::Disabled) flags.incl(ServerFlags::V4Mapped);
  sockaddr_storage ss{};
  socklen_t slen = 0;
  toSAddr(host, ss, slen);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), slen) != 0) failWith(osLastError());
  // Read back after bind because the kernel may have filled in details: with port 0 requested,
  // this is where the chosen port becomes known.
  sockaddr_storage ls{};
  socklen_t llen = sizeof(ls);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ls), &llen) != 0) failWith(osLastError());
  TransportAddress local;
  fromSAddr(&ls, llen, local);
  if (::listen(s, int(backlog)) != 0) failWith(osLastError());
  auto srv = makeRef<StreamServer>();
  srv->sock = AsyncFD(s);
  srv->flags = flags;
  srv->function = std::move(settings.cbproc);
  srv->status = ServerStatus::Starting;
  srv->bufferSize = settings.bufferSize;
  srv->loopFuture = newFuture<void>(ORVANE_SRCLOC("stream.transport.server", "stream"));
  srv->udata = settings.udata;
  srv->dualstack = dualstack;
  srv->local = local;
  trackCounter(kServerTracker);
  srv->loopHold = srv;
  return srv;
}

// Takes one connection per call, registering the listener for just that long. Only for servers not
// running through start(), whose own callback would compete for the same connections.
Future<StreamTransportRef> accept(const StreamServerRef& server) {
  SVP_ASSERT(server->status != ServerStatus::Running, "You could not use accept() if server was started with start()");
  auto f = newFuture<StreamTransportRef>(ORVANE_SRCLOC("stream.server.accept", "stream"));
  if (server->status == ServerStatus::Closed) {
    fail(f, TransportUseClosedError("Server is already closed!"));
    return f;
  }
  if (server->pendingAccept && !server->pendingAccept.finished()) {
    // One listening callback serves one accept; a second would silently
    // take over the first one's completion.
    fail(f, TransportError("Accept operation already pending!"));
    return f;
  }
  if (auto r = addReader2(server->sock, boundCb(server.get(), AcceptContFn{})); !r) {
    fail(f, osErr(r.error()));
    return f;
  }
  server->pendingAccept = f;
  StreamServer* raw = server.get();
  setCancelCallback(f, InternalAsyncCallback{[](RcObject* e, void*) {
                                               auto* s = static_cast<StreamServer*>(e);
                                               // A closed server's socket is no longer in the loop,
                                               // so there is nothing to unregister.
                                               if (s->status != ServerStatus::Closed) (void)removeReader2(s->sock);
                                               s->pendingAccept = Future<StreamTransportRef>();
                                             },
                                             Ref<RcObject>(raw), nullptr});
  return f;
}

namespace {
// Gives a negative value on failure, which the callers store as it is; reserveFd below 0 then
// simply means that no reserve is held.
int openReserve() {
  int fd;
  do fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}
}  // namespace

void keepReserveDescriptor(const StreamServerRef& server) {
  if (server->reserveFd < 0 && server->status != ServerStatus::Closed) server->reserveFd = openReserve();
}

// Turns away one waiting connection when descriptors have run out. Giving up the reserve frees a
// slot in which accept can succeed, and closing the new socket tells the peer at once instead of
// leaving it waiting. Returns whether a connection was refused.
bool refusePending(const StreamServerRef& server) {
  if (server->reserveFd < 0 || server->status == ServerStatus::Closed) return false;
  (void)closeFd(server->reserveFd);
  server->reserveFd = -1;
  int ns = accept4Retry(server->sock);
  // Must precede openReserve, which needs the slot this socket occupies.
  if (ns >= 0) (void)closeFd(ns);
  server->reserveFd = openReserve();
  return ns >= 0;
}

void start(const StreamServerRef& server) {
  SVP_ASSERT(static_cast<bool>(server->function),
             "You should not start the server unless you have processing callback configured!");
  // A repeated call does nothing, and a stopped server cannot be started again.
  if (server->status != ServerStatus::Starting) return;
  if (auto r = addReader2(server->sock, boundCb(server.get(), AcceptCbFn{})); !r) raiseTransportOsError(r.error());
  // Set after the registration succeeds, so a failure leaves the server in Starting and start()
  // can be tried again.
  server->status = ServerStatus::Running;
}

void stop(const StreamServerRef& server) {
  if (server->status == ServerStatus::Running) {
    if (server->function)
      if (auto r = removeReader2(server->sock); !r) raiseTransportOsError(r.error());
    server->status = ServerStatus::Stopped;
  } else if (server->status == ServerStatus::Starting) {
    // An accept still pending at this point fails when its callback next runs and sees the new
    // status.
    server->status = ServerStatus::Stopped;
  }
}

void close(const StreamServerRef& server) {
  // A running server has to be stopped first; for it, as for one already closed, this call does
  // nothing.
  if (server->status != ServerStatus::Starting && server->status != ServerStatus::Stopped) return;
  server->status = ServerStatus::Closed;
  if (server->reserveFd >= 0) {
    (void)closeFd(server->reserveFd);
    server->reserveFd = -1;
  }
  // As with transports, the callback holds a reference so that resetting loopHold does not destroy
  // the server while it is still in use.
  Ref<StreamServer> keep = server;
  closeSocket(server->sock, closure([keep](void*) {
                if (!keep->loopFuture.finished()) {
                  untrackCounter(kServerTracker);
                  complete(keep->loopFuture);
                  keep->loopHold.reset();
                }
              }));
}

Future<void> closeWait(const StreamServerRef& server) {
  if (server->status == ServerStatus::Closed) {
    auto f = newFuture<void>(ORVANE_SRCLOC("closeWait", "stream"));
    complete(f);
    return f;
  }
  close(server);
  return noCancel(orvane::join(AnyFuture(server->loopFuture)));
}

}  // namespace orvane
