/*
 * Runs one channel of a shared connection as coroutines, each holding a counted reference so the
 * channel lives until they end. A write passes through startWrite, which sends the frame directly
 * or by the checked path prepareWrite, and finishes in completeWrite, which counts it and handles
 * its failure. A read takes bytes from the base buffer that the muxer's read loop fills. Close and
 * reset share the flags closedLocal, localReset and remoteReset and set them before any frame is
 * sent, so overlapping calls see the new state at once.
 */
#include "zeze2r/muxers/mplex/lpchannel.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"

namespace zeze2r {

using orvane::CancelledError;

namespace {

constexpr const char* kTopic = "zeze2r mplexchannel";

Future<void> openBody(LPChannelRef s) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  SVP_TRACE("Opening channel", topics = kTopic, ("s", s->shortLog()), ("conn", s->conn->shortLog()));
  // isOpen stays false on this path, so a later close or reset sends no frame for a channel that
  // was never announced.
  if (s->conn->isClosed) co_return;
  std::exception_ptr failure;
  std::string description;
  try {
    co_await writeMsg(s->conn, s->id, MessageType::New,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s->name.data()), s->name.size()));
    s->isOpen = true;
  } catch (const LPStreamError& e) {
    failure = std::current_exception();
    description = e.message();
  }
  // Handled after the try block because C++ does not allow co_await inside a catch handler; the
  // same pattern recurs in the functions below.
  if (failure) {
    co_await s->conn->close();
    throw LPStreamError("Opening LPChannel failed: " + description, failure);
  }
}

Future<int> readBody(LPChannelRef s, uint8_t* pbytes, int nbytes) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  // The order of these checks picks the error a caller sees: a reset wins over the end of data,
  // and that wins over a lost connection.
  if (s->remoteReset) {
    SVP_TRACE("reset stream in readOnce", topics = kTopic, ("s", s->shortLog()));
    throw newLPStreamResetError();
  }
  if (s->localReset) throw newLPStreamClosedError();
  if (s->atEof()) throw newLPStreamRemoteClosedError();
  if (s->conn->closed()) throw newLPStreamConnDownError();
  int bytes = 0;
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    // The qualified call skips virtual dispatch; a plain readOnce would come back to this override
    // and recurse.
    bytes = co_await s->BufferStream::readOnce(pbytes, nbytes);
  } catch (const CancelledError&) {
    failure = std::current_exception();
    cancelled = true;
  } catch (const LPStreamError&) {
    failure = std::current_exception();
  }
  // A cancelled read resets the channel as well, but the cancellation is rethrown unchanged. Other
  // failures become a connection-down error that carries the cause.
  if (failure) {
    co_await s->resetStream();
    if (cancelled) std::rethrow_exception(failure);
    throw newLPStreamConnDownError(failure);
  }
  SVP_TRACE("readOnce", topics = kTopic, ("s", s->shortLog()), ("bytes", bytes));
  // Zero bytes means the peer has finished. If this side closed earlier, closeBody could not close
  // the buffer yet, so it is done here; otherwise the call does nothing.
  if (bytes == 0) co_await s->closeUnderlying();
  co_return bytes;
}

// The slow path of write: checks, the in-flight limit, a lazy open. The
// bytes are `shared` when it is set, else `owned`; either is kept until
// the frame is written.
Future<void> prepareWrite(LPChannelRef s, std::vector<uint8_t> owned, SharedBuffer shared) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  // The span views this coroutine's own parameters, so it stays valid across the waits below.
  const std::span<const uint8_t> msg = shared ? std::span<const uint8_t>(*shared) : std::span<const uint8_t>(owned);
  if (s->remoteReset) {
    SVP_TRACE("stream is reset when prepareWrite", topics = kTopic, ("s", s->shortLog()));
    throw newLPStreamResetError();
  }
  if (s->closedLocal) throw newLPStreamClosedError();
  if (s->conn->closed()) throw newLPStreamConnDownError();
  // Tested after the state checks: an empty write on a closed channel still fails, while on a
  // usable one it succeeds without a frame and without opening a lazy channel.
  if (msg.empty()) co_return;
  // With 1023 writes counted, startWrite still sends an open channel's next one directly; with
  // 1024 its test fails and the write is sent here.
  if (s->writes >= LPChannel::MaxInFlightWrites) {
    SVP_DEBUG("Closing connection, too many in-flight writes on channel", topics = kTopic, ("s", s->shortLog()),
              ("conn", s->conn->shortLog()), ("writes", s->writes));
    co_await s->resetStream();
    co_await s->conn->close();
    co_return;
  }
  // New has to be written before the first data frame, or the peer would get data for an id it
  // does not know. Overlapping first writes wait for the same New.
  if (!s->isOpen) co_await s->open();
  co_await writeMsg(s->conn, s->id, s->msgCode, msg);
}

// Counts the write while it is in flight and turns frame-write failures
// into the channel's outcome.
Future<void> completeWrite(LPChannelRef s, Future<void> inner) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  // Undoes the increment made in startWrite. As a destructor it runs on success, on error and on
  // cancellation alike, so the count cannot drift.
  struct InFlight {
    LPChannel* s;
    ~InFlight() { --s->writes; }
  } inFlight{s.get()};
  std::exception_ptr failure;
  bool connDown = false;
  // Handlers are tried from the top, so the specific kinds must stand before LPStreamError.
  // Cancellation matches none of them and leaves directly, without touching the channel or the
  // connection.
  try {
    co_await inner;
    s->activity = true;
    co_return;
  } catch (const LPStreamConnDownError&) {
    failure = std::current_exception();
    connDown = true;
  } catch (const LPStreamEOFError&) {
    throw;
  } catch (const LPStreamError& e) {
    SVP_TRACE("exception in lpchannel write handler", topics = kTopic, ("s", s->shortLog()),
              ("description", e.message()));
    failure = std::current_exception();
  }
  co_await s->resetStream();
  co_await s->conn->close();
  if (connDown) std::rethrow_exception(failure);
  throw newLPStreamConnDownError(failure);
}

Future<void> closeBody(LPChannelRef s) {
  co_await orvane::raises<>();
  if (s->closedLocal) {
    SVP_TRACE("Already closed", topics = kTopic, ("s", s->shortLog()));
    co_return;
  }
  // Set before the Close frame is written: writes started meanwhile are refused, and a second
  // close returns at once, possibly before the first has finished.
  s->closedLocal = true;
  SVP_TRACE("Closing channel", topics = kTopic, ("s", s->shortLog()), ("conn", s->conn->shortLog()), ("len", s->len()));
  if (s->isOpen && !s->conn->isClosed) {
    bool failed = false;
    std::string description;
    try {
      co_await writeMsg(s->conn, s->id, s->closeCode);
    } catch (const CancelledError&) {
      // Leaves description empty, so a cancelled close shuts the connection without the trace
      // below. The cancellation goes no further, as close may raise nothing.
      failed = true;
    } catch (const LPStreamError& e) {
      failed = true;
      description = e.message();
    }
    if (failed) {
      co_await s->conn->close();
      if (!description.empty())
        SVP_TRACE("Cannot send close message", topics = kTopic, ("s", s->shortLog()), ("id", s->id),
                  ("description", description));
    }
  }
  // Does nothing while the peer may still send; the read that meets the end of data then closes
  // the buffer.
  co_await s->closeUnderlying();
  SVP_TRACE("Closed channel", topics = kTopic, ("s", s->shortLog()), ("len", s->len()));
}

Future<void> resetMessage(LPChannelRef s) {
  co_await orvane::raises<>();
  SVP_TRACE("sending reset message", topics = kTopic, ("s", s->shortLog()), ("conn", s->conn->shortLog()));
  std::string description;
  bool failed = false;
  try {
    // Shielded from cancellation, so only stream errors need handling. resetBody starts this in
    // the background and the muxer's close waits for it.
    co_await orvane::noCancel(writeMsg(s->conn, s->id, s->resetCode));
  } catch (const LPStreamError& e) {
    failed = true;
    description = e.message();
  }
  if (failed) {
    SVP_TRACE("Can't send reset message", topics = kTopic, ("s", s->shortLog()), ("conn", s->conn->shortLog()),
              ("description", description));
    co_await s->conn->close();
  }
}

Future<void> resetBody(LPChannelRef s, bool isLocal) {
  co_await orvane::raises<>();
  // The first reset wins: exactly one of the two flags is ever set, and readBody chooses its error
  // by it.
  if (s->localReset || s->remoteReset) {
    SVP_TRACE("Already reset", topics = kTopic, ("s", s->shortLog()));
    co_return;
  }
  s->isClosed = true;
  s->closedLocal = true;
  s->localReset = isLocal;
  s->remoteReset = !isLocal;
  SVP_TRACE("Resetting channel", topics = kTopic, ("s", s->shortLog()), ("len", s->len()));
  // Only a local reset of an announced channel tells the peer. The write is not awaited, so a
  // blocked connection cannot hold up the reset; the future is kept for the muxer to wait on.
  if (isLocal && s->isOpen && !s->conn->isClosed) s->resetMessageFut = resetMessage(s);
  // A peer's reset of a channel that has already closed marks it only: its
  // buffer (and the stream's counts) were closed once already.
  if (!s->closeEvent->isSet()) co_await s->BufferStream::closeImpl();
  s->dropUnread();  // no read reaches it after a reset
  SVP_TRACE("Channel reset", topics = kTopic, ("s", s->shortLog()));
}

}  // namespace

LPChannelRef LPChannel::init(uint64_t id, ConnectionRef conn, bool initiator, std::string name,
                             orvane::Duration timeout) {
  LPChannelRef s(new LPChannel());
  s->id = id;
  s->name = std::move(name);
  s->conn = std::move(conn);
  s->initiator = initiator;
  s->timeout = timeout;
  // A channel of the peer exists because its New arrived, so it starts open; one of this side
  // waits for open().
  s->isOpen = !initiator;
  s->msgCode = initiator ? MessageType::MsgOut : MessageType::MsgIn;
  s->closeCode = initiator ? MessageType::CloseOut : MessageType::CloseIn;
  s->resetCode = initiator ? MessageType::ResetOut : MessageType::ResetIn;
  s->dir = initiator ? Direction::Out : Direction::In;
  s->initStream();
  // openBody sends this text as the body of New, so the peer sees the oid as the name of an
  // unnamed channel.
  if (s->name.empty()) s->name = toString(s->oid);
  SVP_TRACE("Created new lpchannel", topics = "zeze2r mplex", ("s", s->shortLog()), ("id", id),
            ("initiator", initiator));
  return s;
}

void LPChannel::initStream() {
  if (objName.empty()) objName = kClassName;
  // The inactivity monitor holds the channel while it runs the handler.
  timeoutHandler = [this]() -> Future<void> {
    SVP_TRACE("Idle timeout expired, resetting LPChannel", topics = kTopic, ("s", shortLog()));
    return resetStream();
  };
  bufferStreamInitStream();
}

Future<void> LPChannel::open() {
  // Callers that overlap share one New. prepareWrite comes here only while isOpen is false.
  if (opening_ && !opening_.finished()) return opening_;
  opening_ = openBody(LPChannelRef(this));
  return opening_;
}

Future<int> LPChannel::readOnce(uint8_t* pbytes, int nbytes) { return readBody(LPChannelRef(this), pbytes, nbytes); }

Future<void> LPChannel::write(std::vector<uint8_t> msg) { return startWrite(std::move(msg), nullptr); }

// The frame is built from the shared bytes while the call runs; only the
// slow path, which may wait first, keeps a reference to them.
Future<void> LPChannel::writeShared(const SharedBuffer& msg) { return startWrite({}, msg); }

Future<void> LPChannel::startWrite(std::vector<uint8_t> owned, const SharedBuffer& shared) {
  const std::span<const uint8_t> msg = shared ? std::span<const uint8_t>(*shared) : std::span<const uint8_t>(owned);
  Future<void> inner;
  // These tests mirror the checks in prepareWrite, which deals with whatever fails here. A reset
  // needs no test of its own, since resetBody sets closedLocal too.
  if (!closedLocal && !conn->closed() && !msg.empty() && writes < MaxInFlightWrites && isOpen)
    inner = writeMsg(conn, id, msgCode, msg);
  else inner = prepareWrite(LPChannelRef(this), std::move(owned), shared);
  // Must precede completeWrite, which takes the count down again when it ends.
  ++writes;
  return completeWrite(LPChannelRef(this), std::move(inner));
}

Future<void> LPChannel::close() { return closeBody(LPChannelRef(this)); }

Future<void> LPChannel::resetImpl() { return resetChannel(true); }

Future<void> LPChannel::resetChannel(bool isLocal) { return resetBody(LPChannelRef(this), isLocal); }

Future<void> LPChannel::closeUnderlying() {
  // Whichever direction ends last gets past this test. The base close is named explicitly because
  // the override would find closedLocal set and return with the buffer still open.
  if (closedLocal && atEof()) return LPStream::close();
  auto f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

std::string LPChannel::shortLog() const {
  std::string s = Connection::shortLog();
  // A channel named "chat" logs as the connection's form followed by ":chat"; a name that is only
  // the oid's text is left out.
  if (!name.empty() && name != toString(oid)) s += ":" + name;
  return s;
}

}  // namespace zeze2r
