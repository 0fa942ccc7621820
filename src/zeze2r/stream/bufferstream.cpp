/*
 * Hands bytes from one pusher to one reader through a queue of one chunk, optionally under a byte
 * budget shared between streams. A push goes through enqueue, where it meets a waiting reader,
 * fills the empty queue or parks in waitingPush_. A read moves a chunk into readBuf and copies out
 * of that, or parks in waitingRead_. After the unread bytes change, recount brings the budget's
 * total up to date and retries pushes waiting for room. The flags `pushing` and `reading` must be
 * set and cleared together with the parked records.
 */
#include "zeze2r/stream/bufferstream.hpp"

#include "strelko/log.hpp"

namespace zeze2r {

using orvane::newFuture;

namespace {

constexpr orvane::SrcLoc kReadLoc{"BufferStream.readOnce", "bufferstream", 1};
constexpr orvane::SrcLoc kPushLoc{"BufferStream.pushData", "bufferstream", 2};

Future<void> completed() {
  auto f = newFuture<void>(&kPushLoc);
  orvane::complete(f);
  return f;
}

[[noreturn]] void concurrentPush(const BufferStream& s) {
  results::raiseAssertionDefect("Only one concurrent push allowed for stream " + s.shortLog());
}

}  // namespace

void ReadBudget::release() {
  // A push let go leaves the list; each may queue bytes of its own.
  const std::vector<BufferStream*> now = waiting_;
  for (BufferStream* s : now) (void)s->retryRoom();
}

BufferStreamRef BufferStream::create(Direction dir, orvane::Duration timeout) {
  BufferStreamRef s(new BufferStream());
  s->dir = dir;
  s->timeout = timeout;
  s->initStream();
  return s;
}

BufferStream::~BufferStream() {
  if (!readBudget) return;
  std::erase(readBudget->waiting_, this);
  // Unread bytes die with the stream, so their share goes back to the budget and pushes of other
  // streams may now fit.
  readBudget->held -= counted_;
  if (counted_ > 0) readBudget->release();
}

void BufferStream::initStream() { bufferStreamInitStream(); }

void BufferStream::bufferStreamInitStream() {
  // Set before the base init, which fills in its own class name when this is empty;
  // lpStreamInitStream then uses the name as a metric label.
  if (objName.empty()) objName = kClassName;
  connectionInitStream();
  readQueue.reset();
  SVP_TRACE("BufferStream created", topics = "zeze2r bufferstream", ("s", shortLog()));
}

int64_t BufferStream::len() const { return readBuf.len() + (readQueue ? static_cast<int64_t>(readQueue->size()) : 0); }

void BufferStream::recount() {
  if (!readBudget) return;
  const int64_t now = len();
  // With 100 bytes counted and 30 left, change is -70: held drops by 70 and waiting pushes are
  // retried. Growth makes no room, so it retries none.
  const int64_t change = now - counted_;
  counted_ = now;
  readBudget->held += change;
  if (change < 0) readBudget->release();
}

// The test of counted_ keeps a stream with nothing unread from being held up by the bytes of
// others.
bool BufferStream::overCap() const { return counted_ > 0 && readBudget->held > readBudget->cap; }

// Needs a waitingPush_. The state is cleared before `done` completes, so that the pusher finds the
// stream ready for its next push.
void BufferStream::finishPush() {
  WaitingPush w = std::move(*waitingPush_);
  waitingPush_.reset();
  pushing = false;
  if (w.forRoom) std::erase(readBudget->waiting_, this);
  orvane::complete(w.done);
}

bool BufferStream::retryRoom() {
  if (!waitingPush_ || !waitingPush_->forRoom) return false;
  WaitingPush& w = *waitingPush_;
  // A chunk already handed over waits for the total to come down to the cap, one held back for its
  // own size to fit. With a cap of 100 and 80 held, 30 bytes stay back (110) and go in once held
  // is 70.
  if (w.delivered ? overCap() : !readBudget->fits(static_cast<int64_t>(w.data.size()))) return false;
  if (!w.delivered) readQueue = std::move(w.data);
  finishPush();
  recount();
  return true;
}

void BufferStream::dropUnread() {
  readBuf.clear();
  readQueue.reset();
  recount();
}

std::vector<uint8_t> BufferStream::takeQueued() {
  // Needs a queued chunk. Its bytes stay in counted_ until finishRead has moved them to readBuf
  // and recounted.
  std::vector<uint8_t> chunk = std::move(*readQueue);
  readQueue.reset();
  if (waitingPush_ && readBudget && !waitingPush_->forRoom) {
    // The waiting chunk goes in once the reader's share is counted, if it
    // fits then.
    waitingPush_->forRoom = true;
    readBudget->waiting_.push_back(this);
  } else if (waitingPush_ && !readBudget) {
    // The waiting pusher's chunk goes in; its push is complete.
    WaitingPush w = std::move(*waitingPush_);
    waitingPush_.reset();
    readQueue = std::move(w.data);
    pushing = false;
    orvane::complete(w.done);
  }
  return chunk;
}

int BufferStream::finishRead(uint8_t* pbytes, int nbytes) {
  const int consumed = static_cast<int>(readBuf.consumeTo(pbytes, nbytes));
  activity = true;
  // Callers get here with bytes in readBuf or with isEof set, so 0 can only mean the end; from
  // then on readOnce fails with LPStreamEOFError.
  returnedEof = consumed == 0;
  recount();
  return consumed;
}

void BufferStream::finishRead(std::vector<uint8_t> chunk, uint8_t* pbytes, int nbytes, const Future<int>& done) {
  if (chunk.empty()) {
    SVP_TRACE("EOF", topics = "zeze2r bufferstream", ("s", shortLog()));
    isEof = true;
  } else {
    readBuf.push(std::move(chunk));
  }
  // Taking a held-back chunk can raise the count, and then recount releases nothing, so this
  // stream's own push is retried afterwards. At the end marker, bytes left in readBuf still go out
  // first: with 3 left this read returns 3 and the next one 0.
  const int consumed = finishRead(pbytes, nbytes);
  (void)retryRoom();
  orvane::complete(done, consumed);
}

Future<void> BufferStream::enqueue(std::vector<uint8_t> data) {
  const int64_t size = static_cast<int64_t>(data.size());
  // A reader waiting for a chunk takes this one at once.
  if (waitingRead_) {
    WaitingRead r = *waitingRead_;
    waitingRead_.reset();
    reading = false;
    // With a cap of 100, 90 held by other streams, an empty readBuf and a chunk of 50 for a reader
    // of 20 bytes, 30 stay unread, held becomes 120 and the push waits.
    finishRead(std::move(data), r.pbytes, r.nbytes, r.done);
    // What the reader left unread may pass the cap: the push waits until
    // it is read or the reader asks for more.
    if (readBudget && size > 0 && overCap()) return waitForPush({}, true, true);
    return completed();
  }
  if (!readQueue) {
    if (readBudget && size > 0 && !readBudget->fits(size)) return waitForPush(std::move(data), true, false);
    readQueue = std::move(data);
    recount();
    return completed();
  }
  // The queue is full: the push waits until the reader takes the chunk.
  return waitForPush(std::move(data), false, false);
}

Future<void> BufferStream::waitForPush(std::vector<uint8_t> data, bool forRoom, bool delivered) {
  pushing = true;
  auto f = newFuture<void>(&kPushLoc);
  f->internalRaises = orvane::raisesSpec<orvane::CancelledError>();
  waitingPush_ = WaitingPush{std::move(data), f, forRoom, delivered};
  if (forRoom) readBudget->waiting_.push_back(this);
  // Cancelling drops a chunk that was not handed over; one already delivered stays with the reader
  // and only the wait ends. The callback holds a reference to the stream, so the raw pointer it
  // uses stays valid.
  orvane::setCancelCallback(f, orvane::InternalAsyncCallback{[](orvane::RcObject* e, void*) {
                                                               auto* s = static_cast<BufferStream*>(e);
                                                               if (s->waitingPush_ && s->waitingPush_->forRoom)
                                                                 std::erase(s->readBudget->waiting_, s);
                                                               s->waitingPush_.reset();
                                                               s->pushing = false;
                                                             },
                                                             Ref<orvane::RcObject>(this), nullptr});
  return f;
}

Future<void> BufferStream::pushData(std::vector<uint8_t> data) {
  if (pushing) concurrentPush(*this);
  if (isClosed || pushedEof) {
    auto f = newFuture<void>(&kPushLoc);
    orvane::fail(f, newLPStreamClosedError());
    return f;
  }
  // In the queue an empty chunk means the end of the stream, so an empty push must not get there.
  if (data.empty()) return completed();
  SVP_TRACE("Pushing data", topics = "zeze2r bufferstream", ("s", shortLog()), ("data", data.size()));
  return enqueue(std::move(data));
}

Future<void> BufferStream::pushEof() {
  // Tested before `pushing`, so a repeated call completes at once even while the first marker
  // still waits.
  if (pushedEof) return completed();
  if (pushing) concurrentPush(*this);
  pushedEof = true;
  SVP_TRACE("Pushing EOF", topics = "zeze2r bufferstream", ("s", shortLog()));
  return enqueue({});
}

Future<int> BufferStream::readOnce(uint8_t* pbytes, int nbytes) {
  SVP_ASSERT(nbytes > 0, "nbytes must be positive integer");
  if (reading) results::raiseAssertionDefect("Only one concurrent read allowed for stream " + shortLog());
  auto f = newFuture<int>(&kReadLoc);
  if (returnedEof) {
    orvane::fail(f, newLPStreamEOFError());
    return f;
  }
  // A read takes in one chunk at most: with 3 bytes in readBuf, 10 asked for and 4 queued, it
  // returns 7. With no chunk at hand it waits, even if readBuf holds a few bytes.
  if (!isEof && readBuf.len() < nbytes) {
    if (readQueue) {
      finishRead(takeQueued(), pbytes, nbytes, f);
      return f;
    }
    if (waitingPush_ && waitingPush_->forRoom && !waitingPush_->delivered) {
      // A chunk held back for room: this reader takes it now.
      waitingPush_->delivered = true;
      finishRead(std::move(waitingPush_->data), pbytes, nbytes, f);
      return f;
    }
    // The reader asks for more than it holds: it keeps up, so a push held
    // for what it left unread is done.
    if (waitingPush_ && waitingPush_->forRoom) finishPush();
    // Wait for the next chunk; a cancelled wait leaves everything as it was.
    reading = true;
    f->internalRaises = orvane::raisesSpec<LPStreamError, orvane::CancelledError>();
    waitingRead_ = WaitingRead{pbytes, nbytes, f};
    orvane::setCancelCallback(f, orvane::InternalAsyncCallback{[](orvane::RcObject* e, void*) {
                                                                 auto* s = static_cast<BufferStream*>(e);
                                                                 s->waitingRead_.reset();
                                                                 s->reading = false;
                                                               },
                                                               Ref<orvane::RcObject>(this), nullptr});
    return f;
  }
  // Either readBuf covers the whole request or the end was seen; in the second case this returns
  // what is left, then 0.
  orvane::complete(f, finishRead(pbytes, nbytes));
  return f;
}

Future<void> BufferStream::closeImpl() { return bufferStreamCloseImpl(); }

Future<void> BufferStream::bufferStreamCloseImpl() {
  SVP_TRACE("Closing BufferStream", topics = "zeze2r bufferstream", ("s", shortLog()), ("len", len()));
  isEof = true;
  pushedEof = true;
  // A reader with bytes left in readBuf is given those here and gets the 0 on its next read.
  if (reading && !pushing && !readQueue) {
    // The waiting reader gets the end of stream.
    WaitingRead r = *waitingRead_;
    waitingRead_.reset();
    reading = false;
    finishRead({}, r.pbytes, r.nbytes, r.done);
  } else if (pushing) {
    // The queued chunk and the waiting pusher's are never read: both go.
    finishPush();
  }
  // Only the queued chunk goes; bytes already in readBuf can still be read after the close. The
  // recount gives the dropped share back to the budget.
  readQueue.reset();
  recount();
  SVP_TRACE("Closed BufferStream", topics = "zeze2r bufferstream", ("s", shortLog()));
  return connectionCloseImpl();
}

}  // namespace zeze2r
