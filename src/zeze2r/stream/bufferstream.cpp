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

BufferStreamRef BufferStream::create(Direction dir, orvane::Duration timeout) {
  BufferStreamRef s(new BufferStream());
  s->dir = dir;
  s->timeout = timeout;
  s->initStream();
  return s;
}

void BufferStream::initStream() { bufferStreamInitStream(); }

void BufferStream::bufferStreamInitStream() {
  if (objName.empty()) objName = kClassName;
  connectionInitStream();
  readQueue.reset();
  SVP_TRACE("BufferStream created", topics = "zeze2r bufferstream", ("s", shortLog()));
}

int64_t BufferStream::len() const {
  return readBuf.len() + (readQueue ? static_cast<int64_t>(readQueue->size()) : 0);
}

std::vector<uint8_t> BufferStream::takeQueued() {
  std::vector<uint8_t> chunk = std::move(*readQueue);
  readQueue.reset();
  if (waitingPush_) {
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
  returnedEof = consumed == 0;
  return consumed;
}

void BufferStream::finishRead(std::vector<uint8_t> chunk, uint8_t* pbytes, int nbytes, const Future<int>& done) {
  if (chunk.empty()) {
    SVP_TRACE("EOF", topics = "zeze2r bufferstream", ("s", shortLog()));
    isEof = true;
  } else {
    readBuf.push(std::move(chunk));
  }
  orvane::complete(done, finishRead(pbytes, nbytes));
}

Future<void> BufferStream::enqueue(std::vector<uint8_t> data) {
  // A reader waiting for a chunk takes this one at once.
  if (waitingRead_) {
    WaitingRead r = *waitingRead_;
    waitingRead_.reset();
    reading = false;
    finishRead(std::move(data), r.pbytes, r.nbytes, r.done);
    return completed();
  }
  if (!readQueue) {
    readQueue = std::move(data);
    return completed();
  }
  // The queue is full: the push waits until the reader takes the chunk.
  pushing = true;
  auto f = newFuture<void>(&kPushLoc);
  f->internalRaises = orvane::raisesSpec<orvane::CancelledError>();
  waitingPush_ = WaitingPush{std::move(data), f};
  orvane::setCancelCallback(f, orvane::InternalAsyncCallback{[](orvane::RcObject* e, void*) {
                                                               auto* s = static_cast<BufferStream*>(e);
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
  if (data.empty()) return completed();
  SVP_TRACE("Pushing data", topics = "zeze2r bufferstream", ("s", shortLog()), ("data", data.size()));
  return enqueue(std::move(data));
}

Future<void> BufferStream::pushEof() {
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
  if (!isEof && readBuf.len() < nbytes) {
    if (readQueue) {
      finishRead(takeQueued(), pbytes, nbytes, f);
      return f;
    }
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
  orvane::complete(f, finishRead(pbytes, nbytes));
  return f;
}

Future<void> BufferStream::closeImpl() { return bufferStreamCloseImpl(); }

Future<void> BufferStream::bufferStreamCloseImpl() {
  SVP_TRACE("Closing BufferStream", topics = "zeze2r bufferstream", ("s", shortLog()), ("len", len()));
  isEof = true;
  pushedEof = true;
  if (reading && !pushing && !readQueue) {
    // The waiting reader gets the end of stream.
    WaitingRead r = *waitingRead_;
    waitingRead_.reset();
    reading = false;
    finishRead({}, r.pbytes, r.nbytes, r.done);
  } else if (pushing && !reading && readQueue) {
    // The queued chunk is dropped and the waiting pusher's chunk takes its
    // place, never to be read.
    (void)takeQueued();
  }
  SVP_TRACE("Closed BufferStream", topics = "zeze2r bufferstream", ("s", shortLog()));
  return connectionCloseImpl();
}

}  // namespace zeze2r
