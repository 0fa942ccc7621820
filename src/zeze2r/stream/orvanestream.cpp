/*
 * Converts the transport's futures into stream futures along two paths. An operation that has
 * already finished when the transport call returns is converted on the spot; a pending one goes to
 * a coroutine that holds a reference to the stream until it ends. On both paths failures pass
 * through toStreamError, cancellation stays cancellation, and bytes are counted only after
 * success. A stream is made through init, which fills the fields before initStream installs the
 * idle handler.
 */
#include "zeze2r/stream/orvanestream.hpp"

#include "strelko/log.hpp"

namespace zeze2r {

using orvane::newFuture;

namespace {

constexpr orvane::SrcLoc kReadLoc{"OrvaneStream.readOnce", "orvanestream", 1};
constexpr orvane::SrcLoc kWriteLoc{"OrvaneStream.write", "orvanestream", 2};

void countIn(OrvaneStream& s, int n) {
  s.activity = true;
  streamMetrics().networkBytes->inc(n, {"in"});
}

void countOut(OrvaneStream& s, size_t n) {
  s.activity = true;
  streamMetrics().networkBytes->inc(static_cast<double>(n), {"out"});
}

// The reference taken by value sits in the coroutine frame, so the stream outlives a caller that
// drops it during the read. A cancelled or failed read leaves the activity flag and the byte count
// as they were.
Future<int> readWaiting(OrvaneStreamRef s, Future<int> read) {
  int n = 0;
  std::exception_ptr error;
  try {
    n = co_await read;
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) std::rethrow_exception(toStreamError(error));
  countIn(*s, n);
  co_return n;
}

Future<void> completeWrite(OrvaneStreamRef s, Future<int> written, std::vector<uint8_t> msg) {
  int n = 0;
  std::exception_ptr error;
  try {
    n = co_await written;
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) std::rethrow_exception(toStreamError(error));
  // A short count is an error even though the transport reported success: 3 bytes written of a 10
  // byte message raises here and none of the 3 are counted.
  if (static_cast<size_t>(n) < msg.size()) throw LPStreamClosedError("Write couldn't finish writing");
  countOut(*s, msg.size());
}

std::string remoteText(const orvane::StreamTransportRef& t) { return toString(orvane::remoteAddress(t)); }

}  // namespace

// Rethrowing is how the dynamic type of a stored exception is found. The first matching handler
// wins, so the specific transport errors must stay above the general TransportError, which becomes
// end of file. Other errors come back unchanged.
std::exception_ptr toStreamError(const std::exception_ptr& transportError) {
  try {
    std::rethrow_exception(transportError);
  } catch (const orvane::CancelledError&) {
    return transportError;
  } catch (const orvane::TransportIncompleteError&) {
    return std::make_exception_ptr(newLPStreamIncompleteError());
  } catch (const orvane::TransportLimitError&) {
    return std::make_exception_ptr(newLPStreamLimitError());
  } catch (const orvane::TransportError&) {
    return std::make_exception_ptr(newLPStreamEOFError());
  } catch (...) {
    return transportError;
  }
}

OrvaneStreamRef OrvaneStream::init(orvane::StreamTransportRef client, Direction dir, orvane::Duration timeout,
                                   std::optional<MultiAddress> observedAddr, std::optional<MultiAddress> localAddr) {
  OrvaneStreamRef s(new OrvaneStream());
  s->client = std::move(client);
  s->dir = dir;
  s->timeout = timeout;
  s->observedAddr = std::move(observedAddr);
  s->localAddr = std::move(localAddr);
  s->initStream();
  return s;
}

void OrvaneStream::initStream() {
  // A name set earlier is kept.
  if (objName.empty()) objName = kClassName;
  // The monitor holds the stream while it runs the handler.
  timeoutHandler = [this]() -> Future<void> {
    SVP_TRACE("Idle timeout expired, closing OrvaneStream", topics = "zeze2r orvanestream", ("s", shortLog()));
    return close();
  };
  connectionInitStream();
}

Future<int> OrvaneStream::readOnce(uint8_t* pbytes, int nbytes) {
  if (atEof()) {
    auto f = newFuture<int>(&kReadLoc);
    orvane::fail(f, newLPStreamEOFError());
    return f;
  }
  Future<int> read = orvane::readOnce(client, pbytes, nbytes);
  // Only a pending read pays for a coroutine; the code below handles one that is already finished.
  if (!read.finished()) return readWaiting(OrvaneStreamRef(this), std::move(read));
  auto f = newFuture<int>(&kReadLoc);
  if (read.completed()) {
    countIn(*this, read.value());
    orvane::complete(f, read.value());
  } else if (read.failed()) {
    orvane::fail(f, toStreamError(read.error()));
  } else {
    orvane::cancelAndSchedule(f);
  }
  return f;
}

Future<void> OrvaneStream::write(std::vector<uint8_t> msg) {
  auto f = newFuture<void>(&kWriteLoc);
  // This test precedes the closed test, so an empty message succeeds even on a closed stream.
  if (msg.empty()) {
    SVP_TRACE("Empty byte seq, nothing to write", topics = "zeze2r orvanestream");
    orvane::complete(f);
    return f;
  }
  if (closed()) {
    orvane::fail(f, newLPStreamClosedError());
    return f;
  }
  // The transport keeps a pointer to the bytes while the write is queued;
  // the completion keeps the buffer alive until then (a cancelled write
  // detaches it first).
  Future<int> written = orvane::write(client, msg.data(), static_cast<int>(msg.size()));
  // Moving the vector hands over its heap buffer without relocating it, so the pointer already
  // given to the transport stays valid.
  if (!written.finished()) return completeWrite(OrvaneStreamRef(this), std::move(written), std::move(msg));
  if (written.completed() && static_cast<size_t>(written.value()) == msg.size()) {
    countOut(*this, msg.size());
    orvane::complete(f);
  } else if (written.completed()) {
    orvane::fail(f, LPStreamClosedError("Write couldn't finish writing"));
  } else if (written.cancelled()) {
    orvane::cancelAndSchedule(f);
  } else {
    orvane::fail(f, toStreamError(written.error()));
  }
  return f;
}

Future<void> OrvaneStream::closeImpl() {
  OrvaneStreamRef s(this);
  // The lambda captures nothing and takes the stream as a parameter, because parameters are kept
  // in the coroutine frame while captures would vanish with the temporary lambda.
  return [](OrvaneStreamRef st) -> Future<void> {
    co_await orvane::raises<>();
    SVP_TRACE("Shutting down orvane stream", topics = "zeze2r orvanestream", ("address", remoteText(st->client)),
              ("s", st->shortLog()));
    if (!st->client->closed()) co_await orvane::closeWait(st->client);
    SVP_TRACE("Shutdown orvane stream", topics = "zeze2r orvanestream", ("address", remoteText(st->client)),
              ("s", st->shortLog()));
    // The base close runs last, once the socket is down.
    co_await st->connectionCloseImpl();
  }(std::move(s));
}

}  // namespace zeze2r
