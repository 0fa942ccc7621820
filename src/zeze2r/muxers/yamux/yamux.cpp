/*
 * Multiplexes channels over one connection. Incoming frames go through yamuxHandle and onFrame to
 * onChannel, which puts payloads into the channel's receive queue; readBody drains that queue and
 * returns credit to the peer. Outgoing writes are queued by queueWrite and packed into Data frames
 * by the channel's single send loop, which stops without credit and is restarted by
 * grantSendCredit. Once both ends of a channel are closed and its send queue is empty, its close
 * event lets cleanupChannel take it out of the muxer's table.
 */
#include "zeze2r/muxers/yamux/yamux.hpp"

#include <algorithm>
#include <cstring>

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/utils/shortlog.hpp"

namespace zeze2r {

using orvane::CancelledError;

namespace {

constexpr const char* kTopic = "zeze2r yamux";
// The largest value a 32-bit length field can hold. Send credit is capped here, so a Data frame's
// length fits the field.
constexpr int64_t kMaxWindow = 4294967295LL;

// An already completed future, for a plain function that has nothing to wait for but whose callers
// co_await its result.
Future<void> finished() {
  auto f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

// A header-only frame whose failure does not matter to the sender.
Future<void> writeQuietly(ConnectionRef conn, YamuxHeader h) {
  co_await orvane::raises<>();
  try {
    co_await write(conn, h);
  } catch (const LPStreamError&) {
  } catch (const CancelledError&) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Frames on a connection

Future<YamuxHeader> readHeader(ConnectionRef conn) {
  co_await orvane::raises<LPStreamError, MuxerError, CancelledError>();
  std::array<uint8_t, YamuxHeaderSize> buf{};
  co_await readExactly(conn, buf.data(), YamuxHeaderSize);
  auto h = decodeHeader(buf);
  // The read loop answers this error with a ProtocolError go-away and closes the muxer.
  if (h.isErr()) throw YamuxError("Wrong header");
  co_return h.value();
}

Future<void> write(const ConnectionRef& conn, const YamuxHeader& header) {
  SVP_TRACE("write directly on stream", topics = kTopic, ("h", toString(header)));
  const auto enc = encode(header);
  return conn->write(std::vector<uint8_t>(enc.begin(), enc.end()));
}

// ---------------------------------------------------------------------------
// The channel

YamuxChannelRef YamuxChannel::make(const Setup& setup) {
  YamuxChannelRef c(new YamuxChannel());
  c->id = setup.id;
  // The peer may send the default 256 KiB before it hears from us, so the credit starts no lower
  // even when the configured window is smaller. maxRecvWindow keeps the configured value, which
  // later grants aim for.
  c->recvWindow = std::max<int64_t>(setup.recvWindow, YamuxDefaultWindowSize);
  c->sendWindow = YamuxDefaultWindowSize;
  c->maxRecvWindow = setup.recvWindow;
  c->maxSendQueueSize = setup.maxSendQueueSize;
  c->isSrc = setup.isSrc;
  c->conn = setup.conn;
  c->receivedData = orvane::newAsyncEvent();
  c->closedRemotely = orvane::newAsyncEvent();
  return c;
}

Future<void> YamuxChannel::openBody(YamuxChannelRef s) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  if (s->opened) {
    SVP_TRACE("Try to open channel twice", topics = kTopic);
    co_return;
  }
  // Set before the write suspends, so a second call made meanwhile returns at the check above and
  // sends no second opening frame.
  s->opened = true;
  s->isReset = false;
  // Announces just the part above the default that the peer already assumes: a 1 MiB window gives
  // a delta of 786432, and a window of 256 KiB or less gives 0.
  const auto delta = static_cast<uint32_t>(std::max<int64_t>(s->maxRecvWindow - YamuxDefaultWindowSize, 0));
  co_await zeze2r::write(s->conn, YamuxHeader::windowUpdate(s->id, delta, s->isSrc ? MsgFlag::Syn : MsgFlag::Ack));
}

// After a reset a read throws at once. After a plain remote close the unread bytes are still
// delivered; then one read returns 0 and sets isEof, and later reads throw the remote-closed
// error.
Future<int> YamuxChannel::readBody(YamuxChannelRef s, uint8_t* pbytes, int nbytes) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  if (s->isReset) {
    if (s->remoteReset) {
      SVP_TRACE("stream is remote reset when readOnce", topics = kTopic, ("channel", s->toText()));
      throw newLPStreamResetError();
    }
    if (s->closedLocally) {
      SVP_TRACE("stream is closed locally when readOnce", topics = kTopic, ("channel", s->toText()));
      throw newLPStreamClosedError();
    }
    SVP_TRACE("stream is down when readOnce", topics = kTopic, ("channel", s->toText()));
    throw newLPStreamConnDownError();
  }
  if (s->isEof) {
    s->clearQueues();
    throw newLPStreamRemoteClosedError();
  }
  if (s->recvQueue.isEmpty()) {
    // The event can still be set from data that was already consumed. Left set, it would end the
    // wait below at once with an empty queue. There is no co_await between the empty check and the
    // wait, so no arrival slips in between within this coroutine.
    s->receivedData->clear();
    Future<void> closedWait = s->closedRemotely->wait();
    Future<void> dataWait = s->receivedData->wait();
    std::exception_ptr failure;
    try {
      Future<void> either = orvane::or_(orvane::AnyFuture(closedWait.ref()), orvane::AnyFuture(dataWait.ref()));
      co_await either;
    } catch (const CancelledError&) {
      // co_await is not allowed in a catch handler, so the cancellation is kept here and rethrown
      // after the unfinished waits have been cancelled.
      failure = std::current_exception();
    }
    std::vector<orvane::AnyFuture> pending;
    if (!closedWait.finished()) pending.emplace_back(closedWait.ref());
    if (!dataWait.finished()) pending.emplace_back(dataWait.ref());
    if (!pending.empty()) co_await orvane::cancelAndWait(pending);
    if (failure) std::rethrow_exception(failure);
    // Both events may have fired. Queued data wins, and end of stream is reported once nothing is
    // left to read.
    if (s->closedRemotely->isSet() && s->recvQueue.isEmpty()) {
      s->isEof = true;
      s->clearQueues();
      co_return 0;
    }
  }
  const int consumed = static_cast<int>(s->recvQueue.consumeTo(pbytes, nbytes));
  co_await s->updateRecvWindow();
  s->activity = true;
  co_return consumed;
}

// Tops the peer's credit up to the full window, but not before half of it is used up. With a
// window of 262144, let the peer send 200000 bytes: credit is 62144. After 100000 are read, credit
// plus unread is 162144, above 131072, so nothing is sent. After 50000 more it is 112144, so
// 150000 is granted; credit 212144 and 50000 unread make 262144 again.
Future<void> YamuxChannel::updateBody(YamuxChannelRef s) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  const int64_t open = s->recvWindow + s->recvQueue.len();
  if (open > s->maxRecvWindow / 2) co_return;
  const int64_t delta = s->maxRecvWindow - open;
  // Raised before the write suspends, so an update running meanwhile counts this grant and does
  // not send it twice.
  s->recvWindow += delta;
  co_await zeze2r::write(s->conn, YamuxHeader::windowUpdate(s->id, static_cast<uint32_t>(delta)));
  SVP_TRACE("increasing the recvWindow", topics = kTopic, ("delta", delta));
}

Future<void> YamuxChannel::sendLoopBody(YamuxChannelRef s) {
  co_await orvane::raises<>();
  // One loop at a time: two would interleave their frames and spend the same credit twice. A
  // running loop finds newly queued writes when it tests the queue again.
  if (s->isSending) co_return;
  s->isSending = true;
  // Clears the flag however the coroutine ends. A flag left set would keep queueWrite and
  // grantSendCredit from starting the loop again.
  struct Sending {
    YamuxChannel* s;
    ~Sending() { s->isSending = false; }
  } sending{s.get()};
  while (!s->sendQueue.empty()) {
    // A write whose future has already finished gives up its unsent bytes, so they use no credit.
    // This can empty the queue, in which case the frame below carries no payload.
    std::erase_if(s->sendQueue, [](const auto& e) { return e->fut.finished(); });
    // Without credit the queue stays as it is and the loop ends; grantSendCredit starts it again.
    // The queue limit is tested here alone, so a long queue is no reason for a reset while credit
    // remains.
    if (s->sendWindow <= 0) {
      SVP_TRACE("trying to send while the sendWindow is empty", topics = kTopic);
      if (s->lengthSendQueueWithLimit() > s->maxSendQueueSize) {
        SVP_TRACE("channel send queue too big, resetting", topics = kTopic, ("maxSendQueueSize", s->maxSendQueueSize),
                  ("currentQueueSize", s->lengthSendQueueWithLimit()));
        co_await s->reset(true);
      }
      break;
    }
    const int64_t bytesAvailable = s->lengthSendQueue();
    const int64_t numBytesToSend = std::min(s->sendWindow, bytesAvailable);
    std::vector<uint8_t> frame(YamuxHeaderSize + static_cast<size_t>(numBytesToSend));
    MsgFlags flags;
    // The half-close follows the last bytes in a frame of its own: peers
    // that act on Fin before a frame's payload would drop those bytes.
    bool finAfter = false;
    // closeBody sends no Fin while writes are queued, so the loop owes it once this frame takes
    // the last of them.
    if (numBytesToSend >= bytesAvailable && s->closedLocally) {
      SVP_TRACE("last buffer we will send on this channel", topics = kTopic, ("numBytesToSend", numBytesToSend),
                ("bytesAvailable", bytesAvailable));
      // Credit is positive here and queueWrite queues no empty write, so zero bytes means that the
      // queue was emptied above. With no payload to lose, Fin can go in this frame.
      if (numBytesToSend == 0) flags = MsgFlag::Fin;
      else finAfter = true;
    }
    // A channel created lazily announces itself with its first frame.
    if (!s->opened && s->isSrc) {
      flags = flags | MsgFlag::Syn;
      s->opened = true;
    }
    const YamuxHeader h = YamuxHeader::data(s->id, static_cast<uint32_t>(numBytesToSend), flags);
    const auto enc = encode(h);
    std::memcpy(frame.data(), enc.data(), enc.size());
    int64_t inBuffer = 0;
    std::vector<Future<void>> done;
    while (inBuffer < numBytesToSend) {
      auto& e = *s->sendQueue.front();
      // A write may be split over frames. With credit 10 and writes of 6 and 8 bytes, the frame
      // takes 6 and then 4; the second write stays at the front with sent = 4 and goes on in a
      // later frame.
      const int64_t n = std::min<int64_t>(e.left(), numBytesToSend - inBuffer);
      std::memcpy(frame.data() + YamuxHeaderSize + inBuffer, e.bytes().data() + e.sent, static_cast<size_t>(n));
      e.sent += n;
      inBuffer += n;
      if (e.left() == 0) {
        // The future outlives its queue entry, because the writer is told the result after the
        // connection write below has ended. It is taken before pop_front, which invalidates e.
        done.push_back(e.fut);
        s->sendQueue.pop_front();
      }
    }
    SVP_TRACE("try to send the buffer", topics = kTopic, ("h", toString(h)));
    std::exception_ptr failure;
    std::string description;
    bool cancelled = false;
    try {
      co_await s->conn->write(std::move(frame));
    } catch (const CancelledError&) {
      cancelled = true;
    } catch (const LPStreamError& e) {
      failure = std::current_exception();
      description = e.message();
    }
    if (failure) {
      SVP_ERROR("failed to send the buffer", topics = kTopic, ("description", description));
      // Writes packed in full into this frame get the connection-down error. Those still queued
      // are failed by the reset, which is called as a remote one so that no Rst is written to the
      // failed connection.
      auto connDown = std::make_exception_ptr(newLPStreamConnDownError(failure));
      for (auto& f : done)
        if (!f.finished()) orvane::fail(f, connDown);
      co_await s->reset(false);
      break;
    }
    // Subtracts from the current value, because a window update may have added credit while the
    // write was suspended.
    if (!cancelled) s->sendWindow -= inBuffer;
    if (finAfter) co_await writeQuietly(s->conn, YamuxHeader::data(s->id, 0, MsgFlag::Fin));
    for (auto& f : done)
      if (!f.finished()) orvane::complete(f);
    s->activity = true;
  }
}

Future<void> YamuxChannel::resetBody(YamuxChannelRef s, bool isLocal) {
  co_await orvane::raises<>();
  if (s->isReset) co_return;
  SVP_TRACE("Reset channel", topics = kTopic);
  // Set before the first co_await, so a nested or repeated reset returns at once, and closeBody,
  // called below, sees it and sends no Fin.
  s->isReset = true;
  s->remoteReset = !isLocal;
  s->isClosed = true;
  // Drops unread data as well as queued writes. It must come before the close calls, since
  // actuallyClose does nothing while the send queue holds entries.
  s->clearQueues(std::make_exception_ptr(newLPStreamEOFError()));
  s->sendWindow = 0;
  if (!s->closedLocally) {
    // A lazy channel the peer never heard of is reset silently.
    if (isLocal && !s->isSending && s->opened)
      co_await writeQuietly(s->conn, YamuxHeader::data(s->id, 0, MsgFlag::Rst));
    co_await s->closeImpl();
  }
  if (!s->closedRemotely->isSet()) co_await s->remoteClosed();
  s->receivedData->fire();
  // After a local reset the remaining credit is kept: cleanupChannel records it as what the peer
  // may still have on the way. Zero leaves nothing to record.
  if (!isLocal) s->recvWindow = 0;
}

// Closes our sending side; the peer may go on sending until it closes too. Later writes fail,
// while those already queued remain for the send loop.
Future<void> YamuxChannel::closeBody(YamuxChannelRef s) {
  co_await orvane::raises<>();
  if (s->closedLocally) co_return;
  SVP_TRACE("Closing yamux channel locally", topics = kTopic, ("streamId", s->id), ("conn", s->conn->shortLog()));
  s->closedLocally = true;
  // With writes still queued, the send loop sends Fin behind them. A lazy channel that sent
  // nothing needs none, as the peer does not know of it.
  if (!s->isReset && s->sendQueue.empty() && s->opened)
    co_await writeQuietly(s->conn, YamuxHeader::data(s->id, 0, MsgFlag::Fin));
  co_await s->actuallyClose();
}

Future<void> YamuxChannel::gotDataBody(YamuxChannelRef s, std::vector<uint8_t> bytes) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  // onChannel has compared the size with the credit beforehand, so this does not go below zero.
  // Credit lost here reappears as unread bytes, and their sum, which updateBody looks at, stays
  // the same.
  s->recvWindow -= static_cast<int64_t>(bytes.size());
  s->recvQueue.push(std::move(bytes));
  s->receivedData->fire();
  co_await s->updateRecvWindow();
}

Future<void> YamuxChannel::remoteClosedBody(YamuxChannelRef s) {
  co_await orvane::raises<>();
  if (!s->closedRemotely->isSet()) {
    // Fired before actuallyClose, which tests this event. The receive queue is left alone so that
    // a reader can still drain it.
    s->closedRemotely->fire();
    co_await s->actuallyClose();
  }
  s->isClosedRemotely = true;
}

Future<void> YamuxChannel::forceCloseBody(YamuxChannelRef s) {
  co_await orvane::raises<>();
  // Fires without looking at the current state, because closeWithMuxer needs both ends closed at
  // once. The last fire wakes a reader waiting for data.
  s->closedRemotely->fire();
  s->isClosedRemotely = true;
  if (!s->closeEvent->isSet()) co_await s->actuallyClose();
  s->receivedData->fire();
}

Future<void> YamuxChannel::open() { return openBody(YamuxChannelRef(this)); }
Future<int> YamuxChannel::readOnce(uint8_t* pbytes, int nbytes) {
  return readBody(YamuxChannelRef(this), pbytes, nbytes);
}

Future<void> YamuxChannel::write(std::vector<uint8_t> msg) { return queueWrite(std::move(msg), nullptr); }

Future<void> YamuxChannel::writeShared(const SharedBuffer& msg) { return queueWrite({}, msg); }

// Errors are reported through the returned future and not thrown. The same future sits in the
// queue entry, where the send loop or clearQueues finishes it. The caller passes either owned
// bytes or a shared buffer; a shared one takes precedence.
Future<void> YamuxChannel::queueWrite(std::vector<uint8_t> owned, const SharedBuffer& shared) {
  auto f = orvane::newFuture<void>();
  f->internalRaises = orvane::raisesSpec<LPStreamError, CancelledError>();
  if (remoteReset) {
    SVP_TRACE("stream is reset when write", topics = kTopic, ("channel", toText()));
    orvane::fail(f, newLPStreamResetError());
    return f;
  }
  if (closedLocally || isReset) {
    orvane::fail(f, newLPStreamClosedError());
    return f;
  }
  // An empty write succeeds without a frame. The send loop relies on queued entries having bytes
  // left.
  if (shared ? shared->empty() : owned.empty()) {
    orvane::complete(f);
    return f;
  }
  sendQueue.push_back(std::make_shared<ToSend>(ToSend{std::move(owned), shared, 0, f}));
  if (!isSending) sendLoopFut = sendLoop();
  return f;
}

Future<void> YamuxChannel::closeImpl() { return closeBody(YamuxChannelRef(this)); }
Future<void> YamuxChannel::resetImpl() { return reset(true); }
Future<void> YamuxChannel::reset(bool isLocal) { return resetBody(YamuxChannelRef(this), isLocal); }
Future<void> YamuxChannel::remoteClosed() { return remoteClosedBody(YamuxChannelRef(this)); }
Future<void> YamuxChannel::forceClose() { return forceCloseBody(YamuxChannelRef(this)); }
Future<void> YamuxChannel::sendLoop() { return sendLoopBody(YamuxChannelRef(this)); }
Future<void> YamuxChannel::gotDataFromRemote(std::vector<uint8_t> bytes) {
  return gotDataBody(YamuxChannelRef(this), std::move(bytes));
}
Future<void> YamuxChannel::updateRecvWindow() { return updateBody(YamuxChannelRef(this)); }

void YamuxChannel::grantSendCredit(uint32_t delta) {
  // The sum is made in 64 bits and cannot wrap: 4294967000 plus 1000 is cut to 4294967295.
  sendWindow = std::min<int64_t>(sendWindow + delta, kMaxWindow);
  if (!isSending) sendLoopFut = sendLoop();
}

// The flags are set before forceClose so that actuallyClose finds its conditions met and no Fin or
// Rst is written. Zero receive credit also keeps cleanupChannel from recording an allowance.
Future<void> YamuxChannel::closeWithMuxer() {
  clearQueues(std::make_exception_ptr(newLPStreamEOFError()));
  recvWindow = 0;
  sendWindow = 0;
  closedLocally = true;
  isReset = true;
  opened = false;
  isClosed = true;
  return forceClose();
}

void YamuxChannel::addTasks(std::vector<orvane::AnyFuture>& into) const {
  // createStream sets the cleanup task for its channels. The other two exist only if a handler was
  // started or the send loop has run.
  into.emplace_back(cleanupFut.ref());
  if (handlerFut) into.emplace_back(handlerFut.ref());
  if (sendLoopFut) into.emplace_back(sendLoopFut.ref());
}

// Local close, an empty send queue and remote close can come about in different orders, so each
// closing path calls this and the call that finds all three met performs the close.
Future<void> YamuxChannel::actuallyClose() {
  // The close event fires once, however many ends meet here.
  if (closedLocally && sendQueue.empty() && closedRemotely->isSet() && !closeEvent->isSet())
    return connectionCloseImpl();
  return finished();
}

// Without an error, pending writes complete as if sent; with one, they fail with it. Futures that
// have already finished are left as they are.
void YamuxChannel::clearQueues(std::exception_ptr error) {
  for (auto& e : sendQueue) {
    if (e->fut.finished()) continue;
    if (error) orvane::fail(e->fut, error);
    else orvane::complete(e->fut);
  }
  sendQueue.clear();
  recvQueue.clear();
}

int64_t YamuxChannel::lengthSendQueue() const {
  int64_t n = 0;
  for (const auto& e : sendQueue) n += e->left();
  return n;
}

// Counts at most a third of the limit per write, so up to three writes of whatever size stay
// within it. With a limit of 1048576 a write counts for at most 349525: three give 1048575, and a
// fourth can pass the limit.
int64_t YamuxChannel::lengthSendQueueWithLimit() const {
  int64_t n = 0;
  for (const auto& e : sendQueue) n += std::min(e->left(), maxSendQueueSize / 3);
  return n;
}

std::string YamuxChannel::toText() const {
  // The arrow shows the direction of the underlying connection, not which side opened the channel.
  std::string s = (conn && conn->dir == Direction::Out) ? "=> " : "<= ";
  s += std::to_string(id);
  std::vector<const char*> states;
  if (closedRemotely && closedRemotely->isSet()) states.push_back("ClosedRemotely");
  if (closedLocally) states.push_back("ClosedLocally");
  if (isReset) states.push_back("Reset");
  if (!states.empty()) {
    s += " {";
    for (size_t i = 0; i < states.size(); ++i) s += (i ? ", " : "") + std::string(states[i]);
    s += "}";
  }
  return s;
}

std::string YamuxChannel::shortLog() const { return toText(); }

// ---------------------------------------------------------------------------
// The muxer

namespace {

Future<void> drainChannelTasks(std::vector<YamuxChannelRef> channels) {
  std::vector<orvane::AnyFuture> futs;
  for (const auto& c : channels) c->addTasks(futs);
  return orvane::noCancel(orvane::allFutures(futs));
}

// Reads and drops `n` payload bytes.
Future<void> skipPayload(ConnectionRef conn, uint32_t n) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  // Bounds the memory used whatever length the peer names: 150000 bytes are read as 65536, 65536
  // and 18928.
  std::vector<uint8_t> scratch(std::min<uint32_t>(n, 64 * 1024));
  uint32_t left = n;
  while (left > 0) {
    const uint32_t k = std::min<uint32_t>(left, static_cast<uint32_t>(scratch.size()));
    co_await readExactly(conn, scratch.data(), k);
    left -= k;
  }
}

}  // namespace

// Runs beside a channel from its creation and waits for it to close. Its parameters keep both the
// muxer and the channel alive until then.
Future<void> Yamux::cleanupChannel(YamuxRef m, YamuxChannelRef c) {
  co_await orvane::raises<>();
  try {
    co_await c->join();
  } catch (const CancelledError&) {
  }
  auto it = m->channels.find(c->streamId());
  // Compares the channel as well as the id, so that another channel stored under the same id is
  // not removed.
  if (it != m->channels.end() && it->second == c) m->channels.erase(it);
  if (c->wasReset() && c->recvCredit() > 0) m->rememberFlushed(c->streamId(), c->recvCredit());
}

Future<void> Yamux::handleStream(YamuxRef m, YamuxChannelRef c) {
  co_await orvane::raises<>();
  // A local copy keeps the callable alive while it is suspended, even if the muxer's handler is
  // replaced.
  auto handler = m->streamHandler;
  co_await handler(c);
  SVP_TRACE("finished handling stream", topics = kTopic);
  // A handler has to close or reset its channel before it finishes; returning with it open is
  // treated as a programming error.
  if (!c->isClosed) results::raiseAssertionDefect("connection not closed by handler!");
}

Future<void> Yamux::onChannel(YamuxRef m, YamuxHeader h) {
  co_await orvane::raises<LPStreamError, MuxerError, CancelledError>();
  auto it = m->channels.find(h.streamId);
  // For a new stream, onFrame awaits open() before coming here, and the channel may have been
  // cleaned up in that time.
  if (it == m->channels.end())
    throw YamuxError("Stream was cleaned up before handling data: " + std::to_string(h.streamId) +
                     " : key not found: " + std::to_string(h.streamId));
  YamuxChannelRef c = it->second;
  if (h.msgType == MsgType::WindowUpdate) {
    c->grantSendCredit(h.length);
  } else {
    // Checked before the buffer is allocated, so the length the peer names cannot make us reserve
    // more than the credit it was given.
    if (int64_t(h.length) > c->recvCredit()) throw YamuxError("Peer exhausted the recvWindow");
    if (h.length > 0) {
      std::vector<uint8_t> buf(h.length);
      co_await readExactly(m->connection, buf.data(), h.length);
      SVP_TRACE("Msg Rcv", topics = kTopic, ("description", zeze2r::shortLog(std::span<const uint8_t>(buf))));
      co_await c->gotDataFromRemote(std::move(buf));
    }
  }
  // Handled after the payload, so the last bytes are in the queue before the reader learns of the
  // close.
  if (h.flags.has(MsgFlag::Fin)) {
    SVP_TRACE("remote closed channel", topics = kTopic);
    co_await c->remoteClosed();
  }
  if (h.flags.has(MsgFlag::Rst)) {
    SVP_TRACE("remote reset channel", topics = kTopic);
    co_await c->reset(false);
  }
}

// Returns false when the read loop should end (a GoAway).
Future<bool> Yamux::onFrame(YamuxRef m, YamuxHeader h) {
  co_await orvane::raises<LPStreamError, MuxerError, CancelledError>();
  switch (h.msgType) {
    case MsgType::Ping:
      // The reply returns the same value. A ping without Syn gets no reply.
      if (h.flags.has(MsgFlag::Syn)) co_await write(m->connection, YamuxHeader::ping(MsgFlag::Ack, h.length));
      co_return true;
    case MsgType::GoAway:
      if (h.length <= 2) {
        SVP_TRACE("Received go away", topics = kTopic, ("status", enumName(static_cast<GoAwayStatus>(h.length))));
      } else {
        SVP_TRACE("Received unexpected error go away", topics = kTopic);
      }
      co_return false;
    default: break;
  }
  if (h.flags.has(MsgFlag::Syn)) {
    // A repeated Syn is handled as an ordinary frame of the open channel, so its payload is still
    // read off the connection.
    if (m->channels.count(h.streamId) != 0) {
      SVP_DEBUG("Trying to create an existing channel, skipping", topics = kTopic, ("id", h.streamId));
      co_await onChannel(m, h);
      co_return true;
    }
    // The id starts afresh, so an allowance left from an earlier stream must not be charged for
    // the new one's data.
    m->forgetFlushed(h.streamId);
    // currentId moves in steps of 2 and keeps its parity. If ours is 7, a peer's stream 4 is
    // accepted and its stream 3 is an error.
    if ((h.streamId % 2) == (m->currentId % 2)) {
      SVP_DEBUG("Peer used our reserved stream id, skipping", topics = kTopic, ("id", h.streamId),
                ("currentId", m->currentId), ("peerId", zeze2r::shortLog(m->connection->peerId)));
      throw YamuxError("Peer used our reserved stream id");
    }
    YamuxChannelRef c = m->createStream(h.streamId, false, m->windowSize, m->maxSendQueueSize);
    // The new channel is already in the table, so with a limit of 200 it is the 201st that is
    // refused. Channels opened by either side count.
    if (static_cast<int64_t>(m->channels.size()) > m->maxChannCount) {
      SVP_DEBUG("too many channels created by remote peer", topics = kTopic,
                ("peerId", zeze2r::shortLog(m->connection->peerId)), ("allowedMax", m->maxChannCount));
      co_await c->reset(false);
      // The refused stream's payload is read and dropped.
      if (h.msgType == MsgType::Data && h.length > 0) co_await skipPayload(m->connection, h.length);
      co_return true;
    }
    // The Ack window update is written before the handler starts, so it precedes what the handler
    // sends. The opening frame's own credit or payload is then processed by onChannel.
    co_await c->open();
    c->keepHandler(handleStream(m, c));
    co_await onChannel(m, h);
    co_return true;
  }
  if (m->channels.count(h.streamId) == 0) {
    auto fl = m->flushed.find(h.streamId);
    if (fl != m->flushed.end() && h.msgType == MsgType::Data) {
      // With 262144 remembered, 200000 bytes leave 62144; another 70000 would give -7856 and end
      // the muxer.
      fl->second -= h.length;
      if (fl->second < 0) throw YamuxError("Peer exhausted the recvWindow after reset");
      // Worked out before skipPayload suspends, since the entry may be erased in the meantime and
      // the iterator would then be invalid.
      const bool used = fl->second == 0;
      if (h.length > 0) co_await skipPayload(m->connection, h.length);
      if (used) m->forgetFlushed(h.streamId);
    } else if (h.msgType == MsgType::Data && h.length > 0) {
      // Unknown or forgotten: the payload is dropped so that the next
      // header is read where it starts. Its length still counts against
      // the window a stream may have.
      if (int64_t(h.length) > std::max<int64_t>(m->windowSize, YamuxDefaultWindowSize))
        throw YamuxError("Peer exhausted the recvWindow");
      co_await skipPayload(m->connection, h.length);
    }
    SVP_TRACE("unknown stream id", topics = kTopic, ("id", h.streamId));
    co_return true;
  }
  co_await onChannel(m, h);
  co_return true;
}

Future<void> Yamux::yamuxHandle(YamuxRef m) {
  co_await orvane::raises<>();
  SVP_TRACE("Starting yamux handler", topics = kTopic, ("pid", zeze2r::shortLog(m->connection->peerId)));
  bool goAway = false;
  try {
    while (!m->connection->atEof()) {
      SVP_TRACE("waiting for header", topics = kTopic);
      YamuxHeader h = co_await readHeader(m->connection);
      SVP_TRACE("got message", topics = kTopic, ("h", toString(h)));
      // Awaited to the end before the next header is read, because a payload follows its header on
      // the same connection and has to be consumed first.
      const bool more = co_await onFrame(m, h);
      if (!more) break;
    }
  } catch (const CancelledError& e) {
    SVP_DEBUG("Unexpected cancellation in yamux handler", topics = kTopic, ("description", e.message()));
  } catch (const LPStreamEOFError& e) {
    SVP_TRACE("Stream EOF", topics = kTopic, ("description", e.message()));
  } catch (const LPStreamError& e) {
    SVP_TRACE("Unexpected stream exception in yamux read loop", topics = kTopic, ("description", e.message()));
  } catch (const YamuxError& e) {
    SVP_TRACE("Closing yamux connection", topics = kTopic, ("description", e.message()));
    goAway = true;
  } catch (const MuxerError& e) {
    SVP_DEBUG("Unexpected muxer exception in yamux read loop", topics = kTopic, ("description", e.message()));
    goAway = true;
  }
  // Sent after the try block because a catch handler cannot co_await. Faults of the connection
  // itself skip it.
  if (goAway) co_await writeQuietly(m->connection, YamuxHeader::goAway(GoAwayStatus::ProtocolError));
  co_await m->close();
  SVP_TRACE("Stopped yamux handler", topics = kTopic);
}

Future<void> Yamux::yamuxClose(YamuxRef m) {
  co_await orvane::raises<>();
  if (m->isClosed) {
    SVP_TRACE("Already closed", topics = kTopic);
    co_return;
  }
  SVP_TRACE("Closing yamux", topics = kTopic);
  std::vector<YamuxChannelRef> snapshot;
  // Closing a channel lets its cleanup task erase it from the table, which would break iteration
  // across a co_await. The copy is also needed below to wait for the channels' tasks.
  for (const auto& [id, c] : m->channels) snapshot.push_back(c);
  for (const auto& c : snapshot) {
    co_await c->closeWithMuxer();
  }
  std::string description;
  bool cancelled = false;
  try {
    co_await write(m->connection, YamuxHeader::goAway(GoAwayStatus::NormalTermination));
  } catch (const CancelledError& e) {
    cancelled = true;
    description = e.message();
  } catch (const LPStreamError& e) {
    description = e.message();
  }
  if (cancelled) SVP_TRACE("cancelled sending goAway", topics = kTopic, ("description", description));
  else if (!description.empty()) SVP_TRACE("failed to send goAway", topics = kTopic, ("description", description));
  // Closed whether or not the go-away was sent, and before waiting for the tasks: one blocked on
  // the connection might otherwise not end.
  co_await m->connection->close();
  co_await drainChannelTasks(snapshot);
  m->isClosed = true;
  SVP_TRACE("Closed yamux", topics = kTopic);
}

Future<ConnectionRef> Yamux::yamuxNewStream(YamuxRef m, bool lazy) {
  co_await orvane::raises<LPStreamError, MuxerError, CancelledError>();
  // Tested before the channel is created, so with a limit of 200 a new one is refused once 200 are
  // open.
  if (static_cast<int64_t>(m->channels.size()) > m->maxChannCount - 1) throw TooManyChannels(kMaxChannelCountText);
  YamuxChannelRef c = m->createStream(m->currentId, true, m->windowSize, m->maxSendQueueSize);
  // Advanced before open() suspends, so an overlapping call takes a different id. A lazy channel
  // sends nothing yet; its first Data frame carries the Syn.
  m->currentId += 2;
  if (!lazy) co_await c->open();
  co_return ConnectionRef(c);
}

YamuxRef Yamux::create(ConnectionRef conn, bool dialer, const YamuxSettings& s) {
  YamuxRef m(new Yamux());
  m->connection = std::move(conn);
  m->currentId = dialer ? 1 : 2;
  m->maxChannCount = s.maxChannCount;
  m->windowSize = s.windowSize;
  m->maxSendQueueSize = s.maxSendQueueSize;
  m->inTimeout = s.inTimeout;
  m->outTimeout = s.outTimeout;
  return m;
}

YamuxChannelRef Yamux::createStream(uint32_t id, bool isSrc, int64_t recvWindow, int64_t maxSendQueue) {
  YamuxChannelRef c = YamuxChannel::make({id, isSrc, recvWindow, maxSendQueue, connection});
  c->objName = YamuxChannel::kClassName;
  c->dir = isSrc ? Direction::Out : Direction::In;
  c->timeout = isSrc ? outTimeout : inTimeout;
  YamuxChannel* raw = c.get();
  // The handler is stored in the channel itself, so capturing a counted reference would keep the
  // channel from ever being freed.
  c->timeoutHandler = [raw]() -> Future<void> {
    SVP_TRACE("Idle timeout expired, resetting YamuxChannel", topics = kTopic);
    return raw->reset(true);
  };
  c->initStream();
  c->peerId = connection->peerId;
  c->observedAddr = connection->observedAddr;
  c->localAddr = connection->localAddr;
  c->transportDir = connection->transportDir;
  channels[id] = c;
  c->keepCleanup(cleanupChannel(YamuxRef(this), c));
  SVP_TRACE("created channel", topics = kTopic, ("id", id), ("pid", zeze2r::shortLog(connection->peerId)));
  return c;
}

// Keeps at most maxChannCount ids and drops the oldest first: with room for 2, remembering 1, 3
// and 5 forgets 1. An id already present gets the new allowance but keeps its place in the order.
void Yamux::rememberFlushed(uint32_t id, int64_t allowance) {
  const size_t capacity = static_cast<size_t>(std::max<int64_t>(maxChannCount, 0));
  if (flushed.count(id) == 0) flushedOrder.push_back(id);
  flushed[id] = allowance;
  while (flushedOrder.size() > capacity) {
    flushed.erase(flushedOrder.front());
    flushedOrder.pop_front();
  }
}

std::optional<int64_t> Yamux::flushedAllowance(uint32_t id) const {
  auto it = flushed.find(id);
  if (it == flushed.end()) return std::nullopt;
  return it->second;
}

// The map and the order list have to change together. An id left in the list could later evict a
// newer allowance for the same id. An unknown id changes nothing.
void Yamux::forgetFlushed(uint32_t id) {
  flushed.erase(id);
  auto it = std::find(flushedOrder.begin(), flushedOrder.end(), id);
  if (it != flushedOrder.end()) flushedOrder.erase(it);
}

// The stream name is ignored.
Future<ConnectionRef> Yamux::newStream(std::string, bool lazy) { return yamuxNewStream(YamuxRef(this), lazy); }
Future<void> Yamux::close() { return yamuxClose(YamuxRef(this)); }
Future<void> Yamux::handle() { return yamuxHandle(YamuxRef(this)); }

}  // namespace zeze2r
