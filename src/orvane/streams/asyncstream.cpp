/*
 * Implements layered byte streams, each reader or writer driven by a table of functions. The
 * public calls check arguments and the closed state, then go through that table, which works over
 * a transport with its errors translated, forwards to a source stream, or is built by
 * initSimpleVtbl around one read or write function. Simple readers keep a read-ahead buffer and
 * obey the stream's state, which layerRead and setErrorAndRaise change on failure. Starting a
 * stream creates its join future, and closeImpl completes that future after the table's close has
 * finished.
 */
#include "orvane/streams/asyncstream.hpp"

#include <climits>

#include "orvane/combinators.hpp"
#include "orvane/loop.hpp"

namespace orvane {

namespace {

constexpr const char* kReaderTracker = "async.stream.reader";
constexpr const char* kWriterTracker = "async.stream.writer";
using S = AsyncStreamState;

// Rethrowing is the way to look inside an exception_ptr, so `p` must not be null. An error that is
// not a CatchableError shows as "Read stream failed, originated from [unknown] ".
std::string originated(const char* head, const std::exception_ptr& p) {
  std::string m = head;
  m += ", originated from [";
  try {
    std::rethrow_exception(p);
  } catch (const results::CatchableError& e) {
    m += e.name();
    m += "] ";
    m += e.message();
  } catch (...) {
    m += "unknown] ";
  }
  return m;
}

Future<void> completed() {
  auto f = newFuture<void>(ORVANE_SRCLOC("", "asyncstream"));
  complete(f);
  return f;
}
// Puts the error in the returned future instead of throwing from the call, so a plain function
// reports failure at the await, just as a coroutine does.
template <class T>
Future<T> failedWith(std::exception_ptr e) {
  auto f = newFuture<T>(ORVANE_SRCLOC("", "asyncstream"));
  fail(f, std::move(e));
  return f;
}
template <class T, class E>
Future<T> failedWith(E e) {
  return failedWith<T>(std::make_exception_ptr(std::move(e)));
}

// Cancelling this future directly is a defect, since it marks the end of the stream for everyone
// waiting. The functions below therefore give out orvane::join() of it, not the future itself.
Future<void> newJoinFuture(const SrcLoc* loc) {
  auto f = newFuture<void>(loc, OwnCancelSchedule);
  setCancelCallback(
      f, InternalAsyncCallback{
             [](RcObject*, void*) { results::raiseAssertionDefect("Cancellation request for non-cancellable future"); },
             nullptr, nullptr});
  return f;
}

// Call once per stream: closeImpl takes the tracker count back only once, and a second call would
// replace a join future that somebody may already await.
void startReader(AsyncStreamReader& r) {
  r.state = S::Running;
  r.future = newJoinFuture(ORVANE_SRCLOC("async.stream.empty.reader", "asyncstream"));
  trackCounter(kReaderTracker);
}
void startWriter(AsyncStreamWriter& w) {
  w.state = S::Running;
  w.future = newJoinFuture(ORVANE_SRCLOC("async.stream.empty.writer", "asyncstream"));
  trackCounter(kWriterTracker);
}

// Works because the count lives in the object, so a new Ref joins the existing ones. Some other
// Ref must already hold the stream, or dropping this one would delete it.
AsyncStreamReaderRef refOf(AsyncStreamReader& r) { return AsyncStreamReaderRef(&r); }
AsyncStreamWriterRef refOf(AsyncStreamWriter& w) { return AsyncStreamWriterRef(&w); }

// --- transport table ------------------------------------------------------

template <class T, class Op>
Future<T> translateRead(Op op, bool incomplete, bool limit) {
  // `op` runs inside the coroutine, so an error from the call itself is translated like one from
  // the await. The two flags pick which transport errors keep a stream type of their own:
  // readUntil sets both, while for readOnce a TransportLimitError becomes an AsyncStreamReadError.
  // Errors that none of the handlers match pass unchanged.
  try {
    if constexpr (std::is_void_v<T>) co_await op();
    else co_return co_await op();
  } catch (const TransportIncompleteError&) {
    if (incomplete) throw AsyncStreamIncompleteError();
    throw newAsyncStreamReadError(std::current_exception());
  } catch (const TransportLimitError&) {
    if (limit) throw AsyncStreamLimitError();
    throw newAsyncStreamReadError(std::current_exception());
  } catch (const TransportError&) {
    throw newAsyncStreamReadError(std::current_exception());
  }
}

// The transport reference is held by value for the whole write, but the bytes are not copied here:
// `p` must stay valid until the future finishes.
Future<void> transportWrite(StreamTransportRef t, const uint8_t* p, int n) {
  int res;
  try {
    res = co_await write(t, p, n);
  } catch (const TransportError&) {
    throw newAsyncStreamWriteError(std::current_exception());
  }
  if (res != n) throw AsyncStreamIncompleteError();
}

// --- simple tables --------------------------------------------------------

struct SimpleReaderEnv {
  // Shared by the closures of one reader table; the coroutines hold it by shared_ptr, so it lasts
  // through a pending read even if the table is replaced.
  ReadOnceImpl impl;
  int bufferSize;
};

Future<int> simpleWrapper(AsyncStreamReaderRef r, const std::shared_ptr<SimpleReaderEnv>& env, uint8_t* p, int n) {
  // Error replays the stored error on each call, and Finished reads as zero bytes, the end mark
  // the loops below rely on. States such as Stopped or Closing fail as use of a closed stream.
  switch (r->state) {
    case S::Running: return env->impl(r, p, n);
    case S::Error: return failedWith<int>(r->error);
    case S::Finished: {
      auto f = newFuture<int>(ORVANE_SRCLOC("", "asyncstream"));
      complete(f, 0);
      return f;
    }
    default: return failedWith<int>(AsyncStreamUseClosedError());
  }
}

// Bytes an earlier readUntil/readLine/readMessage left in the read-ahead
// buffer come first, then the layer's own reads: skipping them would lose data.
Future<int> bufferedOrWrapper(AsyncStreamReaderRef r, const std::shared_ptr<SimpleReaderEnv>& env, uint8_t* p, int n) {
  if (r->buffer && r->buffer->backend.len() > 0) {
    // Hands over what is there without topping up from the layer: with 3 bytes buffered and n = 10
    // it returns 3, and callers that need more loop.
    int k = r->buffer->backend.copyInto(p, n);
    r->buffer->backend.consume(k);
    auto f = newFuture<int>(ORVANE_SRCLOC("", "asyncstream"));
    complete(f, k);
    return f;
  }
  return simpleWrapper(std::move(r), env, p, n);
}

AsyncBuffer& bufferOf(AsyncStreamReader& r, int size) {
  if (!r.buffer) r.buffer = std::make_unique<AsyncBuffer>(size);
  return *r.buffer;
}

// The fill step: false when the operation must end with its empty result.
Future<bool> fill(AsyncStreamReaderRef r, std::shared_ptr<SimpleReaderEnv> env) {
  // The caller must have run bufferOf first. A read of zero bytes still returns true, so callers
  // must look at the state or the buffer themselves; false means the stream was Finished before
  // the read.
  switch (r->state) {
    case S::Running: {
      auto& b = r->buffer->backend;
      auto [p, n] = b.reserve();
      int k = co_await env->impl(r, p, n);
      r->buffer->backend.commit(k);
      co_return true;
    }
    case S::Error: std::rethrow_exception(r->error);
    case S::Finished: co_return false;
    default: throw AsyncStreamUseClosedError();
  }
}

Future<void> simpleReadExactly(AsyncStreamReaderRef r, std::shared_ptr<SimpleReaderEnv> env, uint8_t* p, int n) {
  int total = 0;
  while (total < n) {
    int k = co_await bufferedOrWrapper(r, env, p + total, n - total);
    if (k == 0) throw AsyncStreamIncompleteError();
    total += k;
  }
}

Future<int> simpleReadUntil(AsyncStreamReaderRef r, std::shared_ptr<SimpleReaderEnv> env, uint8_t* p, int n,
                            std::vector<uint8_t> sep) {
  auto& buf = bufferOf(*r, env->bufferSize);
  // `k` outlives each pass because it carries a partly matched separator over to the next chunk:
  // with CR LF, one chunk can end in CR and the next begin with LF.
  int total = 0, k = 0;
  while (true) {
    if (buf.backend.len() == 0)
      if (!co_await fill(r, env)) co_return 0;
    if (r->vtbl.atEof(*r)) throw AsyncStreamIncompleteError();
    if (total == n) throw AsyncStreamLimitError();
    auto [cnt, found] = buf.backend.copyUntil(p + total, n - total, k, sep);
    total += cnt;
    // A separator that ends exactly at n still succeeds: n = 4 with "ab" CR LF returns 4. Without
    // a match the copied bytes are consumed before the limit error, so the next read starts after
    // them.
    if (!found && total == n) {
      buf.backend.consume(cnt);
      throw AsyncStreamLimitError();
    }
    buf.backend.consume(cnt);
    if (found) co_return total;
  }
}

Future<std::string> simpleReadLine(AsyncStreamReaderRef r, std::shared_ptr<SimpleReaderEnv> env, int limit,
                                   std::string sep) {
  auto& buf = bufferOf(*r, env->bufferSize);
  std::string line;
  int k = 0;
  while (true) {
    // The end of the stream is no error here: the caller gets the part of the line read so far,
    // possibly empty.
    if (buf.backend.len() == 0)
      if (!co_await fill(r, env)) co_return line;
    if (r->vtbl.atEof(*r)) co_return line;
    auto [cnt, done] = buf.backend.addLineInto(line, k, limit, sep);
    buf.backend.consume(cnt);
    if (done) co_return line;
  }
}

Future<std::vector<uint8_t>> simpleReadN(AsyncStreamReaderRef r, std::shared_ptr<SimpleReaderEnv> env, int n) {
  SVP_ASSERT(n >= 0, "value out of range");
  // n = 0 means up to the end of the stream. The vector grows as data arrives instead of taking
  // all of n at once: for 200000 it goes 65536, 131072, 200000.
  size_t cap = n == 0 ? size_t(INT_MAX) : size_t(n);
  std::vector<uint8_t> out(std::min<size_t>(cap, 65536));
  size_t got = 0;
  while (got < cap) {
    int k = co_await bufferedOrWrapper(r, env, out.data() + got, int(out.size() - got));
    if (k == 0) break;
    got += size_t(k);
    if (got == out.size() && out.size() < cap) out.resize(std::min(out.size() * 2, cap));
  }
  out.resize(got);
  co_return out;
}

Future<int> simpleConsumeN(AsyncStreamReaderRef r, std::shared_ptr<SimpleReaderEnv> env, int n) {
  // A negative n skips nothing and 0 skips up to the end; data passes through the scratch block in
  // pieces of at most 4096 bytes.
  if (n < 0) co_return 0;
  int cap = n == 0 ? INT_MAX : n;
  std::vector<uint8_t> scratch(4096);
  int skipped = 0;
  while (skipped < cap) {
    int k = co_await bufferedOrWrapper(r, env, scratch.data(), std::min(cap - skipped, 4096));
    if (k == 0) break;
    skipped += k;
  }
  co_return skipped;
}

Future<void> simpleReadMessage(AsyncStreamReaderRef r, std::shared_ptr<SimpleReaderEnv> env,
                               ReadMessagePredicate pred) {
  auto& buf = bufferOf(*r, env->bufferSize);
  while (true) {
    if (buf.backend.len() == 0)
      if (!co_await fill(r, env)) co_return;
    // The predicate sees only the first region of the buffer and answers with how many bytes to
    // drop and whether it is done. After a fill of zero bytes it runs with nothing buffered, which
    // lets it notice the end.
    auto res = pred(buf.backend.firstRegion());
    SVP_ASSERT(res.first >= 0, "value out of range");
    buf.backend.consume(res.first);
    if (res.second) co_return;
  }
}

// --- closing ---------------------------------------------------------------

template <class RW>
void closeImpl(RW& rw, const char* tracker) {
  // Repeated closes stop here, so the table's close and the untracking happen once.
  if (rw.state == S::Closing || rw.state == S::Closed) return;
  rw.state = S::Closing;
  auto f = rw.vtbl.close(rw);
  // The callback holds a reference, so the stream survives until its close is complete even when
  // its user drops theirs. udata goes only then, as the table's close may still need it.
  Ref<RW> keep(&rw);
  addCallback(f.get(), closure([keep, tracker](void*) {
                keep->udata.reset();
                if (!keep->future.finished()) complete(keep->future);
                untrackCounter(tracker);
                keep->state = S::Closed;
              }));
}

template <class RW>
Future<void> closeWaitImpl(const Ref<RW>& rw, const char* tracker) {
  // A later caller gets a finished future at once, even while the first close is still running;
  // join() is the call that waits for the end.
  if (rw->state == S::Closing || rw->state == S::Closed) return completed();
  closeImpl(*rw, tracker);
  return noCancel(orvane::join(AnyFuture(rw->future)));
}

}  // namespace

AsyncBuffer::AsyncBuffer(int size) : backend(size) {
  SVP_ASSERT(size >= 0, "value out of range");
  events[0] = newAsyncEvent();
  events[1] = newAsyncEvent();
}

AsyncStreamReadError newAsyncStreamReadError(std::exception_ptr p) {
  return AsyncStreamReadError(originated("Read stream failed", p), p);
}
AsyncStreamWriteError newAsyncStreamWriteError(std::exception_ptr p) {
  return AsyncStreamWriteError(originated("Write stream failed", p), p);
}
void raiseAsyncStreamUseClosedError() { throw AsyncStreamUseClosedError(); }
void raiseAsyncStreamWriteEOFError() { throw AsyncStreamWriteEOFError(); }

// State and error are stored before the throw, so later reads on a simple table meet the same
// error object. Control does not return to the caller.
void setErrorAndRaise(AsyncStreamReader& r, std::exception_ptr error) {
  r.state = S::Error;
  r.error = error;
  std::rethrow_exception(error);
}
void setErrorAndRaise(AsyncStreamWriter& w, std::exception_ptr error) {
  w.state = S::Error;
  w.error = error;
  std::rethrow_exception(error);
}

AsyncStreamReaderRef newAsyncStreamReader(const StreamTransportRef& t) {
  auto r = makeRef<AsyncStreamReader>();
  r->tsource = t;
  auto& v = r->vtbl;
  v.atEof = [t](AsyncStreamReader&) { return t->atEof(); };
  v.stopped = [](AsyncStreamReader&) { return false; };
  v.running = [t](AsyncStreamReader&) { return t->running(); };
  v.failed = [t](AsyncStreamReader&) { return t->failed(); };
  v.readOnce = [t](AsyncStreamReader&, uint8_t* p, int n) {
    return translateRead<int>([=] { return readOnce(t, p, n); }, false, false);
  };
  v.readExactly = [t](AsyncStreamReader&, uint8_t* p, int n) {
    return translateRead<void>([=] { return readExactly(t, p, n); }, true, false);
  };
  v.readUntil = [t](AsyncStreamReader&, uint8_t* p, int n, std::vector<uint8_t> sep) {
    return translateRead<int>([=] { return readUntil(t, p, n, sep); }, true, true);
  };
  v.readLine = [t](AsyncStreamReader&, int limit, std::string sep) {
    return translateRead<std::string>([=] { return readLine(t, limit, sep); }, false, false);
  };
  v.readN = [t](AsyncStreamReader&, int n) {
    return translateRead<std::vector<uint8_t>>([=] { return read(t, n); }, false, false);
  };
  v.consumeN = [t](AsyncStreamReader&, int n) {
    return translateRead<int>([=] { return consume(t, n); }, false, true);
  };
  v.readMessage = [t](AsyncStreamReader&, ReadMessagePredicate pred) {
    return translateRead<void>([=] { return readMessage(t, pred); }, false, false);
  };
  // Closing the reader does not close the transport, which must be closed separately.
  v.close = [](AsyncStreamReader&) { return completed(); };
  startReader(*r);
  return r;
}

AsyncStreamWriterRef newAsyncStreamWriter(const StreamTransportRef& t) {
  auto w = makeRef<AsyncStreamWriter>();
  w->tsource = t;
  auto& v = w->vtbl;
  v.atEof = [t](AsyncStreamWriter&) { return t->atEof(); };
  v.stopped = [](AsyncStreamWriter&) { return false; };
  v.running = [t](AsyncStreamWriter&) { return t->running(); };
  v.failed = [t](AsyncStreamWriter&) { return t->failed(); };
  v.write = [t](AsyncStreamWriter&, const uint8_t* p, int n) { return transportWrite(t, p, n); };
  // Neither finish nor close touches the transport, so the peer sees no end of stream from them.
  v.finish = [](AsyncStreamWriter&) { return completed(); };
  v.close = [](AsyncStreamWriter&) { return completed(); };
  startWriter(*w);
  return w;
}

void init(const AsyncStreamReaderRef& child, const AsyncStreamReaderRef& src) {
  child->rsource = src;
  child->tsource = src->tsource;
  auto& v = child->vtbl;
  v.atEof = [src](AsyncStreamReader&) { return src->vtbl.atEof(*src); };
  v.stopped = [src](AsyncStreamReader&) { return src->vtbl.stopped(*src); };
  v.running = [src](AsyncStreamReader&) { return src->vtbl.running(*src); };
  v.failed = [src](AsyncStreamReader&) { return src->vtbl.failed(*src); };
  // Goes through the public function, not src's table, so the source's closed check and its
  // read-ahead bytes come first.
  v.readOnce = [src](AsyncStreamReader&, uint8_t* p, int n) { return readOnce(src, p, n); };
  v.readExactly = [src](AsyncStreamReader&, uint8_t* p, int n) { return readExactly(src, p, n); };
  v.readUntil = [src](AsyncStreamReader&, uint8_t* p, int n, std::vector<uint8_t> sep) {
    return readUntil(src, p, n, std::move(sep));
  };
  v.readLine = [src](AsyncStreamReader&, int limit, std::string sep) { return readLine(src, limit, std::move(sep)); };
  v.readN = [src](AsyncStreamReader&, int n) { return read(src, n); };
  v.consumeN = [src](AsyncStreamReader&, int n) { return consume(src, n); };
  v.readMessage = [src](AsyncStreamReader&, ReadMessagePredicate pred) { return readMessage(src, std::move(pred)); };
  v.close = [](AsyncStreamReader&) { return completed(); };
  startReader(*child);
}

void init(const AsyncStreamWriterRef& child, const AsyncStreamWriterRef& src) {
  child->wsource = src;
  child->tsource = src->tsource;
  auto& v = child->vtbl;
  v.atEof = [src](AsyncStreamWriter&) { return src->vtbl.atEof(*src); };
  v.stopped = [src](AsyncStreamWriter&) { return src->vtbl.stopped(*src); };
  v.running = [src](AsyncStreamWriter&) { return src->vtbl.running(*src); };
  v.failed = [src](AsyncStreamWriter&) { return src->vtbl.failed(*src); };
  v.write = [src](AsyncStreamWriter&, const uint8_t* p, int n) { return write(src, p, n); };
  v.finish = [src](AsyncStreamWriter&) { return finish(src); };
  v.close = [](AsyncStreamWriter&) { return completed(); };
  startWriter(*child);
}

void init(const AsyncStreamReaderRef& r, AsyncStreamReaderVtbl vtbl) {
  r->vtbl = std::move(vtbl);
  startReader(*r);
}
void init(const AsyncStreamWriterRef& w, AsyncStreamWriterVtbl vtbl) {
  w->vtbl = std::move(vtbl);
  startWriter(*w);
}

AsyncStreamReaderVtbl initSimpleVtbl(ReadOnceImpl impl, int streamBufferSize) {
  auto env = std::make_shared<SimpleReaderEnv>(SimpleReaderEnv{std::move(impl), streamBufferSize});
  AsyncStreamReaderVtbl v;
  // Anything but Running counts as the end, so failed, stopped and closing streams answer true as
  // well as finished ones.
  v.atEof = [](AsyncStreamReader& r) { return r.state != S::Running; };
  v.stopped = [](AsyncStreamReader& r) { return r.state == S::Stopped; };
  v.running = [](AsyncStreamReader& r) { return r.state == S::Running; };
  v.failed = [](AsyncStreamReader& r) { return r.state == S::Error; };
  // The table receives a plain reference, so refOf makes the counted one that keeps the stream
  // alive while a read is pending.
  v.readOnce = [env](AsyncStreamReader& r, uint8_t* p, int n) { return simpleWrapper(refOf(r), env, p, n); };
  v.readExactly = [env](AsyncStreamReader& r, uint8_t* p, int n) { return simpleReadExactly(refOf(r), env, p, n); };
  v.readUntil = [env](AsyncStreamReader& r, uint8_t* p, int n, std::vector<uint8_t> sep) {
    return simpleReadUntil(refOf(r), env, p, n, std::move(sep));
  };
  v.readLine = [env](AsyncStreamReader& r, int limit, std::string sep) {
    return simpleReadLine(refOf(r), env, limit, std::move(sep));
  };
  v.readN = [env](AsyncStreamReader& r, int n) { return simpleReadN(refOf(r), env, n); };
  v.consumeN = [env](AsyncStreamReader& r, int n) { return simpleConsumeN(refOf(r), env, n); };
  v.readMessage = [env](AsyncStreamReader& r, ReadMessagePredicate pred) {
    return simpleReadMessage(refOf(r), env, std::move(pred));
  };
  v.close = [](AsyncStreamReader&) { return completed(); };
  return v;
}

AsyncStreamWriterVtbl initSimpleVtbl(WriteImpl impl) {
  AsyncStreamWriterVtbl v;
  v.atEof = [](AsyncStreamWriter& w) { return w.state != S::Running; };
  v.stopped = [](AsyncStreamWriter& w) { return w.state == S::Stopped; };
  v.running = [](AsyncStreamWriter& w) { return w.state == S::Running; };
  v.failed = [](AsyncStreamWriter& w) { return w.state == S::Error; };
  v.write = [impl](AsyncStreamWriter& w, const uint8_t* p, int n) {
    switch (w.state) {
      case S::Running: return impl(refOf(w), p, n);
      case S::Error: return failedWith<void>(w.error);
      default: return failedWith<void>(AsyncStreamUseClosedError());
    }
  };
  // Only flips the state and writes nothing; from then on atEof is true and the public write
  // refuses more data.
  v.finish = [](AsyncStreamWriter& w) {
    w.state = S::Finished;
    return completed();
  };
  v.close = [](AsyncStreamWriter&) { return completed(); };
  return v;
}

// Records how a layer's read ended: cancellation makes the stream Stopped, an AsyncStreamError
// makes it Error with that error kept, unless one was stored already. Other errors pass without
// touching the state.
Future<int> layerRead(AsyncStreamReaderRef r, Future<int> reading) {
  try {
    co_return co_await reading;
  } catch (const CancelledError&) {
    r->state = S::Stopped;
    throw;
  } catch (const AsyncStreamError&) {
    if (r->state != S::Error) setErrorAndRaise(*r, std::current_exception());
    throw;
  }
}

bool atEof(const AsyncStreamReaderRef& r) { return r->vtbl.atEof(*r); }
bool atEof(const AsyncStreamWriterRef& w) { return w->vtbl.atEof(*w); }
bool closed(const AsyncStreamReader& r) noexcept { return r.state == S::Closing || r.state == S::Closed; }
bool closed(const AsyncStreamWriter& w) noexcept { return w.state == S::Closing || w.state == S::Closed; }
void close(const AsyncStreamReaderRef& r) { closeImpl(*r, kReaderTracker); }
void close(const AsyncStreamWriterRef& w) { closeImpl(*w, kWriterTracker); }
// Waits without starting a close: closeImpl is what completes the future, so reaching the end of
// the data is not enough.
Future<void> join(const AsyncStreamReaderRef& r) { return orvane::join(AnyFuture(r->future)); }
Future<void> join(const AsyncStreamWriterRef& w) { return orvane::join(AnyFuture(w->future)); }
Future<void> closeWait(const AsyncStreamReaderRef& r) { return closeWaitImpl(r, kReaderTracker); }
Future<void> closeWait(const AsyncStreamWriterRef& w) { return closeWaitImpl(w, kWriterTracker); }

// --- public reads ------------------------------------------------------------

namespace {
int takeBuffered(AsyncStreamReader& r, uint8_t* p, int n) {
  if (!r.buffer || r.buffer->backend.len() == 0) return 0;
  int k = r.buffer->backend.copyInto(p, n);
  r.buffer->backend.consume(k);
  return k;
}
}  // namespace

Future<int> readOnce(const AsyncStreamReaderRef& r, uint8_t* pbytes, int nbytes) {
  SVP_ASSERT(pbytes != nullptr, "pbytes must not be nil");
  SVP_ASSERT(nbytes > 0, "nbytes must be positive value");
  if (closed(*r)) return failedWith<int>(AsyncStreamUseClosedError());
  // Buffered bytes answer alone, even if fewer than nbytes, and without asking the table.
  if (int k = takeBuffered(*r, pbytes, nbytes); k > 0) {
    auto f = newFuture<int>(ORVANE_SRCLOC("", "asyncstream"));
    complete(f, k);
    return f;
  }
  return r->vtbl.readOnce(*r, pbytes, nbytes);
}

Future<void> readExactly(const AsyncStreamReaderRef& r, uint8_t* pbytes, int nbytes) {
  SVP_ASSERT(pbytes != nullptr || nbytes == 0, "pbytes must not be nil");
  SVP_ASSERT(nbytes >= 0, "nbytes must be non-negative integer");
  if (closed(*r)) return failedWith<void>(AsyncStreamUseClosedError());
  if (nbytes == 0) return completed();
  int k = takeBuffered(*r, pbytes, nbytes);
  // The table reads only the rest: for 10 bytes with 4 buffered it gets pbytes + 4 and 6. The
  // buffered part has already left the stream if the rest then fails.
  return r->vtbl.readExactly(*r, pbytes + k, nbytes - k);
}

Future<int> readUntil(const AsyncStreamReaderRef& r, uint8_t* pbytes, int nbytes, std::vector<uint8_t> sep) {
  SVP_ASSERT(pbytes != nullptr, "pbytes must not be nil");
  SVP_ASSERT(!sep.empty(), "separator must not be empty");
  SVP_ASSERT(nbytes >= 0, "nbytes must be non-negative value");
  if (closed(*r)) return failedWith<int>(AsyncStreamUseClosedError());
  // There is no room for even the separator. Otherwise the read-ahead bytes are not taken here but
  // left in place for the table to search.
  if (nbytes == 0) return failedWith<int>(AsyncStreamLimitError());
  return r->vtbl.readUntil(*r, pbytes, nbytes, std::move(sep));
}

Future<std::string> readLine(const AsyncStreamReaderRef& r, int limit, std::string sep) {
  if (closed(*r)) return failedWith<std::string>(AsyncStreamUseClosedError());
  return r->vtbl.readLine(*r, limit, std::move(sep));
}

Future<std::vector<uint8_t>> read(const AsyncStreamReaderRef& r, int n) {
  SVP_ASSERT(n >= 0, "value out of range");
  if (closed(*r)) return failedWith<std::vector<uint8_t>>(AsyncStreamUseClosedError());
  return r->vtbl.readN(*r, n);
}

Future<int> consume(const AsyncStreamReaderRef& r, int n) {
  if (closed(*r)) return failedWith<int>(AsyncStreamUseClosedError());
  return r->vtbl.consumeN(*r, n);
}

Future<void> readMessage(const AsyncStreamReaderRef& r, ReadMessagePredicate pred) {
  SVP_ASSERT(static_cast<bool>(pred), "`predicate` callback should not be `nil`");
  if (closed(*r)) return failedWith<void>(AsyncStreamUseClosedError());
  return r->vtbl.readMessage(*r, std::move(pred));
}

// --- public writes -----------------------------------------------------------

Future<void> write(const AsyncStreamWriterRef& w, const uint8_t* pbytes, int nbytes) {
  // Closed is tested first because a simple table's atEof is also true for a closed stream. With
  // such a table, writing after finish() or after an error gives AsyncStreamWriteEOFError.
  if (closed(*w)) return failedWith<void>(AsyncStreamUseClosedError());
  if (w->vtbl.atEof(*w)) return failedWith<void>(AsyncStreamWriteEOFError());
  return w->vtbl.write(*w, pbytes, nbytes);
}

// A zero or negative msglen means all bytes and a larger one is cut: 8 with 5 bytes sends 5.
// `sbytes` is taken by value so that it lives in the coroutine until the write through its pointer
// is done.
Future<void> write(AsyncStreamWriterRef w, std::vector<uint8_t> sbytes, int msglen) {
  size_t len = msglen <= 0 ? sbytes.size() : std::min(size_t(msglen), sbytes.size());
  co_await write(w, sbytes.empty() ? nullptr : sbytes.data(), int(len));
}

Future<void> write(AsyncStreamWriterRef w, std::string sbytes, int msglen) {
  size_t len = msglen <= 0 ? sbytes.size() : std::min(size_t(msglen), sbytes.size());
  co_await write(w, sbytes.empty() ? nullptr : reinterpret_cast<const uint8_t*>(sbytes.data()), int(len));
}

Future<void> finish(AsyncStreamWriterRef w) {
  // Inside a coroutine this throw lands in the returned future. A second finish() on a simple
  // table returns at the next check, because atEof is already true.
  if (closed(*w)) throw AsyncStreamUseClosedError();
  if (w->vtbl.atEof(*w)) co_return;
  co_await w->vtbl.finish(*w);
}

}  // namespace orvane
