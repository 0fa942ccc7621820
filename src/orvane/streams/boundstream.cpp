/*
 * Holds a stream layer to a byte count on top of a parent stream. Reads go through the layer's
 * table to boundedReadOnce, which asks the parent for no more than the bound still allows; in
 * Equal mode, reads of the whole rest go to readBounded, which comes back to that path through
 * readExactly. Writes are checked against the bound before they reach the parent. The comparison
 * mode decides whether stopping short of the bound is an error or a normal end.
 */
#include "orvane/streams/boundstream.hpp"

#include <algorithm>

#include <climits>

namespace orvane {

namespace {

using S = AsyncStreamState;

// The coroutines take this Ref by value, so their frame keeps the reader alive while a read is
// suspended.
Ref<BoundedStreamReader> asBounded(AsyncStreamReader& r) {
  return Ref<BoundedStreamReader>(static_cast<BoundedStreamReader*>(&r));
}

// The parent ended before the bound. Under Equal this raises and leaves the reader in Error; the
// Finished line is reached only under LessOrEqual.
void endEarly(BoundedStreamReader& r) {
  if (r.cmpop == BoundCmp::Equal) setErrorAndRaise(r, BoundedStreamIncompleteError());
  r.state = S::Finished;
}

Future<int> boundedReadOnce(Ref<BoundedStreamReader> r, uint8_t* p, int nbytes) {
  if (nbytes == 0) co_return 0;
  int n = nbytes;
  if (r->boundSize) {
    if (r->offset == *r->boundSize) {
      r->state = S::Finished;
      co_return 0;
    }
    // With bound 10 and offset 7, a request for 16 bytes asks the parent for 3, so what follows
    // the bound stays in the parent.
    n = int(std::min<int64_t>(nbytes, numRemainingBytes(*r)));
  }
  int k;
  try {
    k = co_await readOnce(r->rsource, p, n);
  } catch (const CancelledError&) {
    r->state = S::Stopped;
    throw;
  } catch (const AsyncStreamError&) {
    setErrorAndRaise(*r, std::current_exception());
  }
  if (k == 0) {
    if (r->boundSize && r->offset != *r->boundSize) endEarly(*r);
    else r->state = S::Finished;
    co_return 0;
  }
  r->offset += uint64_t(k);
  co_return k;
}

// Bytes still to hand out: those not yet taken from the parent plus those
// an earlier readLine/readUntil left in the read-ahead buffer.
int64_t unreadBytes(const BoundedStreamReader& r) {
  // Buffered bytes are already counted in offset. With bound 100, offset 60 and 40 bytes still
  // buffered, 40 + 40 = 80 are unread.
  int64_t buffered = r.buffer ? int64_t(r.buffer->backend.len()) : 0;
  int64_t remaining = numRemainingBytes(r);
  return remaining > INT64_MAX - buffered ? INT64_MAX : remaining + buffered;
}

Future<std::vector<uint8_t>> readBounded(Ref<BoundedStreamReader> r) {
  // The bound comes from the peer (a Content-Length), so memory grows with
  // the bytes that actually arrive, one piece at a time, never up front.
  constexpr uint64_t kPiece = 65536;
  const int64_t unread = unreadBytes(*r);
  uint64_t remaining = unread > 0 ? uint64_t(unread) : 0;
  std::vector<uint8_t> out;
  if (remaining == 0) {
    if (r->state == S::Running) r->state = S::Finished;
    co_return out;
  }
  try {
    while (remaining > 0) {
      const size_t piece = size_t(std::min(remaining, kPiece));
      const size_t at = out.size();
      out.resize(at + piece);
      // The address is taken anew on each pass because resize may move the storage. A body of
      // 150000 bytes is read as 65536, 65536 and 18928.
      co_await readExactly(AsyncStreamReaderRef(r), out.data() + at, int(piece));
      remaining -= piece;
    }
  } catch (const CancelledError&) {
    r->state = S::Stopped;
    throw;
  } catch (const AsyncStreamIncompleteError&) {
    throw BoundedStreamIncompleteError();
  }
  co_return out;
}

Future<void> boundedWrite(Ref<BoundedStreamWriter> w, const uint8_t* p, int nbytes) {
  // A write that would cross the bound is refused whole, before any byte is sent: at offset 8 of
  // 10, a 3-byte write fails and offset stays 8.
  if (w->offset + uint64_t(nbytes) > w->boundSize) {
    w->state = S::Error;
    w->error = std::make_exception_ptr(BoundedStreamOverflowError());
    std::rethrow_exception(w->error);
  }
  // Counted before the write suspends, so that another write started meanwhile is checked against
  // the space already claimed.
  w->offset += uint64_t(nbytes);
  try {
    co_await write(w->wsource, p, nbytes);
  } catch (const CancelledError&) {
    w->state = S::Stopped;
    throw;
  } catch (const AsyncStreamError&) {
    setErrorAndRaise(*w, std::current_exception());
  }
}

}  // namespace

int64_t numRemainingBytes(const BoundedStreamReader& r) {
  uint64_t d = r.boundSize.value_or(0) - r.offset;
  return d > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(d);
}

Ref<BoundedStreamReader> newBoundedStreamReader(const AsyncStreamReaderRef& rsource, uint64_t boundSize,
                                                BoundCmp comparison, int bufferSize) {
  auto r = makeRef<BoundedStreamReader>();
  r->rsource = rsource;
  r->tsource = rsource->tsource;
  r->boundSize = boundSize;
  r->cmpop = comparison;
  auto v = initSimpleVtbl(
      [](AsyncStreamReaderRef s, uint8_t* p, int n) { return boundedReadOnce(asBounded(*s), p, n); }, bufferSize);
  auto simpleReadN = v.readN;
  v.readN = [simpleReadN](AsyncStreamReader& s, int n) {
    auto& b = static_cast<BoundedStreamReader&>(s);
    // LessOrEqual keeps the simple path, since a body shorter than the bound is valid there and
    // readExactly would fail on it.
    if (b.boundSize && b.boundary.empty() && b.cmpop == BoundCmp::Equal && (n == 0 || n == unreadBytes(b)))
      return readBounded(asBounded(s));
    return simpleReadN(s, n);
  };
  init(AsyncStreamReaderRef(r), std::move(v));
  if (boundSize == 0) r->state = S::Finished;
  return r;
}

Ref<BoundedStreamWriter> newBoundedStreamWriter(const AsyncStreamWriterRef& wsource, uint64_t boundSize,
                                                BoundCmp comparison) {
  auto w = makeRef<BoundedStreamWriter>();
  w->wsource = wsource;
  w->tsource = wsource->tsource;
  w->boundSize = boundSize;
  w->cmpop = comparison;
  auto v = initSimpleVtbl([](AsyncStreamWriterRef s, const uint8_t* p, int n) {
    return boundedWrite(Ref<BoundedStreamWriter>(static_cast<BoundedStreamWriter*>(s.get())), p, n);
  });
  v.finish = [](AsyncStreamWriter& s) -> Future<void> {
    auto& b = static_cast<BoundedStreamWriter&>(s);
    auto f = newFuture<void>(ORVANE_SRCLOC("", "boundstream"));
    // Finishing settles only this layer and does not call the parent's finish. The returned future
    // is already completed or failed.
    if (b.offset == b.boundSize || b.cmpop == BoundCmp::LessOrEqual) {
      b.state = S::Finished;
      complete(f);
    } else {
      b.state = S::Error;
      b.error = std::make_exception_ptr(BoundedStreamIncompleteError());
      fail(f, b.error);
    }
    return f;
  };
  init(AsyncStreamWriterRef(w), std::move(v));
  return w;
}

}  // namespace orvane
