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

// Waits for the next chunk of readQueue; `reading` is cleared however the
// wait ends.
Future<int> readWaiting(BufferStreamRef s, uint8_t* pbytes, int nbytes) {
  s->reading = true;
  std::vector<uint8_t> chunk;
  try {
    chunk = co_await s->readQueue->popFirst();
  } catch (...) {
    s->reading = false;
    throw;
  }
  s->reading = false;
  if (chunk.empty()) {
    SVP_TRACE("EOF", topics = "zeze2r bufferstream", ("s", s->shortLog()));
    s->isEof = true;
  } else {
    s->readBuf.push(std::move(chunk));
  }
  const int consumed = static_cast<int>(s->readBuf.consumeTo(pbytes, nbytes));
  s->activity = true;
  s->returnedEof = consumed == 0;
  co_return consumed;
}

Future<void> pushWaiting(BufferStreamRef s, std::vector<uint8_t> data) {
  s->pushing = true;
  try {
    co_await s->readQueue->addLast(std::move(data));
  } catch (...) {
    s->pushing = false;
    throw;
  }
  s->pushing = false;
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
  readQueue = orvane::newAsyncQueue<std::vector<uint8_t>>(1);
  SVP_TRACE("BufferStream created", topics = "zeze2r bufferstream", ("s", shortLog()));
}

int64_t BufferStream::len() const {
  int64_t n = readBuf.len();
  if (readQueue && !readQueue->empty()) n += static_cast<int64_t>((*readQueue)[0].size());
  return n;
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
  // Room in the queue: the chunk goes in at once (waking the reader).
  if (!readQueue->full()) {
    readQueue->addLastNoWait(std::move(data));
    return completed();
  }
  return pushWaiting(BufferStreamRef(this), std::move(data));
}

Future<void> BufferStream::pushEof() {
  if (pushedEof) return completed();
  if (pushing) concurrentPush(*this);
  pushedEof = true;
  SVP_TRACE("Pushing EOF", topics = "zeze2r bufferstream", ("s", shortLog()));
  if (!readQueue->full()) {
    readQueue->addLastNoWait({});
    return completed();
  }
  return pushWaiting(BufferStreamRef(this), {});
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
    if (readQueue->empty()) return readWaiting(BufferStreamRef(this), pbytes, nbytes);
    // A chunk is already there: taking it wakes a waiting pusher as the
    // waiting take would.
    std::vector<uint8_t> chunk = readQueue->popFirstNoWait();
    if (chunk.empty()) {
      SVP_TRACE("EOF", topics = "zeze2r bufferstream", ("s", shortLog()));
      isEof = true;
    } else {
      readBuf.push(std::move(chunk));
    }
  }
  const int consumed = static_cast<int>(readBuf.consumeTo(pbytes, nbytes));
  activity = true;
  returnedEof = consumed == 0;
  orvane::complete(f, consumed);
  return f;
}

Future<void> BufferStream::closeImpl() { return bufferStreamCloseImpl(); }

Future<void> BufferStream::bufferStreamCloseImpl() {
  SVP_TRACE("Closing BufferStream", topics = "zeze2r bufferstream", ("s", shortLog()), ("len", len()));
  isEof = true;
  pushedEof = true;
  if (reading && !pushing && readQueue->empty()) {
    readQueue->addLastNoWait({});
  } else if (pushing && !reading && !readQueue->empty()) {
    (void)readQueue->popFirstNoWait();
  }
  SVP_TRACE("Closed BufferStream", topics = "zeze2r bufferstream", ("s", shortLog()));
  return connectionCloseImpl();
}

}  // namespace zeze2r
