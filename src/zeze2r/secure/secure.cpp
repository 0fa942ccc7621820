/*
 * Upgrades raw connections through a channel's handshake and serves the decrypted messages as an
 * ordinary byte stream. Inbound streams arrive through the handler that init installs, while
 * connections given to secure take their role from their direction; both paths meet in handleConn.
 * After a successful handshake a cleanup task watches both connections and closes them together.
 * Reads drain the buffer first and fetch another message only when it is empty. A concrete channel
 * must override handshake and readMessage, since the base versions raise a defect.
 */
#include "zeze2r/secure/secure.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"

namespace zeze2r {

namespace {

// Closes each connection when the other closes. Never fails; a
// cancellation ends it quietly.
Future<void> cleanup(ConnectionRef conn, SecureConnRef sconn) {
  co_await orvane::raises<>();
  try {
    Future<void> fut1 = conn->join();
    Future<void> fut2 = sconn->join();
    co_await orvane::race(fut1, fut2);
    // The race leaves the slower join pending, so it is cancelled and awaited before the closes
    // start.
    if (!fut1.finished()) co_await orvane::cancelAndWait(fut1);
    if (!fut2.finished()) co_await orvane::cancelAndWait(fut2);
    Future<void> c1 = sconn->close();
    Future<void> c2 = conn->close();
    co_await orvane::allFutures(c1, c2);
  } catch (const orvane::CancelledError&) {
  }
}

Future<void> handleIncoming(Ref<Secure> s, ConnectionRef stream, std::string proto) {
  co_await orvane::raises<orvane::CancelledError>();
  SVP_TRACE("handling connection upgrade", topics = "zeze2r secure", ("proto", proto), ("stream", shortLog(stream)));
  // C++ does not allow co_await inside a catch block, so the cancellation is kept here and
  // rethrown after the stream is closed.
  std::exception_ptr cancelled;
  try {
    Future<ConnectionRef> secured = s->handleConn(stream, false, std::nullopt);
    (void)co_await secured;
    SVP_TRACE("connection secured", topics = "zeze2r secure", ("stream", shortLog(stream)));
  } catch (const orvane::CancelledError&) {
    SVP_WARN("securing connection canceled", topics = "zeze2r secure", ("stream", shortLog(stream)));
    cancelled = std::current_exception();
  } catch (const LPStreamError& exc) {
    SVP_WARN("securing connection failed", topics = "zeze2r secure", ("description", exc.message()),
             ("stream", shortLog(stream)));
  }
  // Reached after success, a stream error or a cancellation. noCancel lets the close finish even
  // if this task is cancelled meanwhile. Stream errors end here with a log line; only a
  // cancellation is passed on.
  co_await orvane::noCancel(stream->close());
  if (cancelled) std::rethrow_exception(cancelled);
}

Future<int> readOnceBody(SecureConnRef s, uint8_t* pbytes, int nbytes) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  // After an end of stream has been seen, later reads fail at once without calling readMessage
  // again.
  if (s->isEof) throw newLPStreamEOFError();
  if (s->buf.isEmpty()) {
    std::exception_ptr failure;
    try {
      Future<std::vector<uint8_t>> next = s->readMessage();
      std::vector<uint8_t> msg = co_await orvane::take(next);
      s->activity = true;
      s->buf.push(std::move(msg));
    } catch (const LPStreamEOFError& err) {
      s->isEof = true;
      failure = std::make_exception_ptr(
          LPStreamEOFError("Secure connection EOF: " + err.message(), std::current_exception()));
    } catch (const orvane::CancelledError&) {
      // A cancelled read is not a broken connection, so it passes through without closing
      // anything.
      throw;
    } catch (const LPStreamError& err) {
      SVP_DEBUG("Error while reading message from secure connection, closing.", topics = "zeze2r secure",
                ("error", err.name()), ("message", err.message()), ("connection", s->shortLog()));
      failure = std::make_exception_ptr(
          LPStreamError("Secure connection read error: " + err.message(), std::current_exception()));
    }
    if (failure) {
      // Closing waits until the catch blocks are left, because it needs co_await. The reader sees
      // the error only once the connection is closed.
      co_await orvane::noCancel(s->close());
      std::rethrow_exception(failure);
    }
  }
  // What does not fit stays buffered: a 100-byte message read 40 bytes at a time yields 40, 40 and
  // 20.
  co_return static_cast<int>(s->buf.consumeTo(pbytes, nbytes));
}

}  // namespace

void SecureConn::secureConnInit(ConnectionRef conn, PeerId id, std::optional<MultiAddress> observed) {
  stream = conn;
  peerId = std::move(id);
  observedAddr = std::move(observed);
  timeout = DefaultConnectionTimeout;
  // A null connection is accepted; the local address and direction then keep their earlier values.
  if (conn) {
    localAddr = conn->localAddr;
    dir = conn->dir;
  }
  initStream();
}

void SecureConn::initStream() {
  // Only an empty name is filled in, so a derived class can set its own before calling this.
  if (objName.empty()) objName = kClassName;
  connectionInitStream();
}

Future<std::vector<uint8_t>> SecureConn::readMessage() {
  results::raiseAssertionDefect("[SecureConn.readMessage] abstract method not implemented!");
}

Future<int> SecureConn::readOnce(uint8_t* pbytes, int nbytes) {
  SVP_ASSERT(nbytes > 0, "nbytes must be positive integer");
  return readOnceBody(SecureConnRef(this), pbytes, nbytes);
}

Future<void> SecureConn::closeImpl() { return secureConnCloseImpl(); }

Future<void> SecureConn::secureConnCloseImpl() {
  SVP_TRACE("Closing secure conn", topics = "zeze2r secure", ("s", shortLog()), ("dir", dir));
  // The cancellation is requested but not awaited, because the cleanup task may itself be the one
  // closing this connection and waiting for it would deadlock.
  if (cleanupFut && !cleanupFut.finished()) orvane::cancelSoon(cleanupFut);
  // The lambda takes the reference as a parameter rather than a capture: parameters are kept in
  // the coroutine frame, while captures would die with the temporary lambda. The reference keeps
  // this object alive until the close ends.
  return [](SecureConnRef s) -> Future<void> {
    co_await orvane::raises<>();
    if (s->stream) co_await s->stream->close();
    co_await s->connectionCloseImpl();
  }(SecureConnRef(this));
}

Future<void> SecureConn::resetImpl() {
  SVP_TRACE("Resetting secure conn", topics = "zeze2r secure", ("s", shortLog()), ("dir", dir));
  if (cleanupFut && !cleanupFut.finished()) orvane::cancelSoon(cleanupFut);
  return [](SecureConnRef s) -> Future<void> {
    co_await orvane::raises<>();
    if (s->stream) co_await s->stream->resetStream();
    co_await s->connectionCloseImpl();
  }(SecureConnRef(this));
}

Future<SecureConnRef> Secure::handshake(ConnectionRef, bool, std::optional<PeerId>) {
  results::raiseAssertionDefect("[Secure.handshake] abstract method not implemented!");
}

Future<ConnectionRef> Secure::handleConn(ConnectionRef conn, bool initiator, std::optional<PeerId> peerId) {
  return [](Ref<Secure> s, ConnectionRef conn, bool initiator, std::optional<PeerId> peerId) -> Future<ConnectionRef> {
    co_await orvane::raises<LPStreamError, orvane::CancelledError>();
    Future<SecureConnRef> hs = s->handshake(conn, initiator, std::move(peerId));
    SecureConnRef sconn = co_await hs;
    // A handshake may return null without throwing; the caller then gets a null connection and no
    // cleanup task is started.
    if (!sconn) co_return ConnectionRef();
    sconn->transportDir = initiator ? Direction::Out : Direction::In;
    sconn->cleanupFut = cleanup(conn, sconn);
    co_return ConnectionRef(sconn.get());
  }(Ref<Secure>(this), std::move(conn), initiator, std::move(peerId));
}

Future<ConnectionRef> Secure::secure(ConnectionRef conn, std::optional<PeerId> peerId) {
  // Read before the call, since `conn` is moved from in its arguments.
  const bool initiator = conn->dir == Direction::Out;
  return handleConn(std::move(conn), initiator, std::move(peerId));
}

void Secure::init() {
  // The table holds the protocol while its handler runs.
  setHandler([this](ConnectionRef stream, std::string proto) {
    return handleIncoming(Ref<Secure>(this), std::move(stream), std::move(proto));
  });
}

}  // namespace zeze2r
