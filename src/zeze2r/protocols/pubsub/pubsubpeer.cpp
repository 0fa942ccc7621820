/*
 * Runs the connection life and the send path of one remote peer as coroutines that share the state
 * in PubSubPeer. The connect task dials, stores the stream in sendStream, completes connectedFut,
 * reads that stream until it ends and then dials again; inbound streams go through the same read
 * loop under handleRecvStream. Outgoing RPCs pass through sendEncodedImpl, which writes at once,
 * queues for sendNonHighPriorityTask, drops the message, or disconnects a peer with too many
 * writes pending. The stopped flag ties both halves together: nothing here clears it, and since it
 * can change during a suspension, code that resumes from a wait often tests it again.
 */
#include "zeze2r/protocols/pubsub/pubsubpeer.hpp"

#include "orvane/combinators.hpp"
#include "results/errors.hpp"
#include "strelko/log.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"
#include "zeze2r/stream/lpstream.hpp"
#include "zeze2r/transports/transport.hpp"
#include "zeze2r/utils/shortlog.hpp"

namespace zeze2r::pubsub {

using orvane::Future;

namespace {

Future<void> done() {
  auto f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

// The guard lets several paths finish the same future: connectOnce, connectImpl and
// closeSendStream each complete connectedFut without knowing whether another did so first.
void completePending(const Future<void>& f) {
  if (f && !f.finished()) orvane::complete(f);
}

std::string hexShort(std::span<const uint8_t> b) { return zeze2r::shortLog(b); }

Future<void> sendNonHighPriorityTask(PubSubPeerRef p);
Future<void> connectImpl(PubSubPeerRef p);

// A task already stored is left alone, so the two waiting queues have a single consumer.
void startSendNonHighPriorityTask(const PubSubPeerRef& p) {
  SVP_DEBUG("starting sendNonHighPriorityTask", topics = "zeze2r pubsubpeer", ("p", shortLog(p)));
  if (!p->rpcmessagequeue.sendNonHighPriorityTask)
    p->rpcmessagequeue.sendNonHighPriorityTask = sendNonHighPriorityTask(p);
}

}  // namespace

std::string shortLog(const PubSubPeerRef& p) { return p ? zeze2r::shortLog(p->peerId) : "PubSubPeer(nil)"; }

PubSubPeerRef PubSubPeer::create(PubSubPeerSettings s) {
  auto p = orvane::makeRef<PubSubPeer>(std::move(s.peerId));
  p->getStream = std::move(s.getStream);
  p->onEvent = std::move(s.onEvent);
  p->codec = std::move(s.codec);
  p->maxMessageSize = s.maxMessageSize;
  p->handler = std::move(s.handler);
  p->maxHighPriorityQueueLen = s.maxHighPriorityQueueLen;
  p->maxMediumPriorityQueueLen = s.maxMediumPriorityQueueLen;
  p->maxLowPriorityQueueLen = s.maxLowPriorityQueueLen;
  p->overheadRateLimitOpt = std::move(s.overheadRateLimitOpt);
  p->customStreamCallbacks = std::move(s.customStreamCallbacks);
  // Pending from the start, so a send made before the first connect waits for a stream instead of
  // finding a finished future and giving up.
  p->connectedFut = orvane::newFuture<void>();
  p->rpcmessagequeue.dataAvailableEvent = orvane::makeRef<orvane::AsyncEvent>();
  // Both histories start with one empty set, so there is a front set to add to from the beginning.
  p->sentIHaves.emplace_front();
  p->iDontWants.emplace_front();
  // Comes last because the task waits on dataAvailableEvent, which must exist by then.
  startSendNonHighPriorityTask(p);
  return p;
}

// Observers run in list order on the same mutable message, so a later one sees what an earlier one
// changed.
void recvObservers(const PubSubPeerRef& p, RPCMsg& msg) {
  if (!p->observers) return;
  for (const auto& o : *p->observers)
    if (o->onRecv) o->onRecv(p, msg);
}

void sendObservers(const PubSubPeerRef& p, RPCMsg& msg) {
  if (!p->observers) return;
  for (const auto& o : *p->observers)
    if (o->onSend) o->onSend(p, msg);
}

// ---- streams and the receive loop ----

namespace {

// Serves the send stream and inbound streams alike. It ends on stop, end of stream, a stream error
// or a rate limit; other exceptions, cancellation among them, pass through to the caller.
Future<void> runHandleLoop(PubSubPeerRef p, ConnectionRef conn) {
  std::string stream = conn->shortLog();
  SVP_DEBUG("starting pubsub read loop", topics = "zeze2r pubsubpeer", ("stream", stream), ("peer", shortLog(p)),
            ("closed", conn->closed()));
  // Logs the exit on every way out, exceptions included. It holds references to the coroutine's
  // own variables, which is valid because it is declared after them and so destroyed first.
  struct Exit {
    const std::string& stream;
    const PubSubPeerRef& p;
    const ConnectionRef& conn;
    ~Exit() {
      SVP_DEBUG("exiting pubsub read loop", topics = "zeze2r pubsubpeer", ("stream", stream), ("peer", shortLog(p)),
                ("closed", conn->closed()));
    }
  } exit{stream, p, conn};
  while (!p->stopped && !conn->atEof()) {
    SVP_TRACE("waiting for data", topics = "zeze2r pubsubpeer", ("stream", stream), ("peer", shortLog(p)));
    std::vector<uint8_t> frame;
    try {
      frame = co_await readLp(conn, p->maxMessageSize);
    } catch (const LPStreamEOFError&) {
      break;
    } catch (const LPStreamError& e) {
      SVP_DEBUG("Exception occurred reading message PubSubPeer.handle", topics = "zeze2r pubsubpeer",
                ("stream", stream), ("peer", shortLog(p)), ("closed", conn->closed()), ("description", e.message()));
      break;
    }
    // The peer may have been stopped while the read was suspended; the frame is then discarded,
    // not handed to the handler.
    if (p->stopped) break;
    SVP_TRACE("read data from peer", topics = "zeze2r pubsubpeer", ("stream", stream), ("peer", shortLog(p)),
              ("data", hexShort(frame)));
    if (!p->handler) {
      SVP_DEBUG("Ignoring pubsub message without handler", topics = "zeze2r pubsubpeer", ("stream", stream),
                ("peer", shortLog(p)));
      // Without a handler the frame is dropped but reading goes on, so the stream is still drained
      // and its end still noticed.
      continue;
    }
    // C++ does not allow co_await inside a catch block, so the handler only sets this flag and the
    // stream is closed after it.
    bool limited = false;
    try {
      co_await p->handler(p, std::move(frame));
    } catch (const PeerRateLimitError& e) {
      SVP_TRACE("peer rate limit exceeded in peerHandler", topics = "zeze2r pubsubpeer", ("description", e.message()),
                ("stream", stream), ("peer", shortLog(p)));
      limited = true;
    }
    if (limited) {
      co_await conn->closeWithEOF();
      break;
    }
  }
}

// Takes its RecvStream by value, since the entry in recvStreams can be erased while this is
// suspended.
Future<void> stopRecv(RecvStream s) {
  co_await s.stream->resetStream();
  co_await orvane::cancelAndWait(s.loop);
}

void removeRecv(const PubSubPeerRef& p, const ConnectionRef& conn) {
  std::erase_if(p->recvStreams, [&](const RecvStream& r) { return r.stream == conn; });
}

// One full cycle of the send stream: dial, announce, read until the end, clean up. It returns
// normally when the stream ends, which makes connectImpl dial again, and rethrows a failure only
// after the cleanup.
Future<void> connectOnce(PubSubPeerRef p) {
  std::exception_ptr failure;
  try {
    // A finished future belongs to the previous cycle. Replacing it makes sends that find no
    // stream wait for this attempt; on the first cycle the pending one from create is kept, as
    // sends may already be waiting on it.
    if (p->connectedFut.finished()) p->connectedFut = orvane::newFuture<void>();
    ConnectionRef stream;
    try {
      stream = co_await orvane::wait(p->getStream(), orvane::seconds(5));
    } catch (const orvane::AsyncTimeoutError&) {
      // Turned into a dial error so that connectImpl treats five seconds without a stream like any
      // other failed dial and ends its loop.
      throw GetStreamDialError("establishing stream timed out");
    }
    if (p->stopped) {
      // Stopped while dialling: the stream was never stored in sendStream, so closeSendStream
      // below would not find it and it has to be closed here.
      co_await stream->close();
    } else {
      SVP_TRACE("Get new send stream", topics = "zeze2r pubsubpeer", ("p", shortLog(p)),
                ("newStream", stream->shortLog()));
      // Set before connectedFut completes, because a waiting sendMsgSlow looks at sendStream as
      // soon as it resumes.
      p->sendStream = stream;
      p->address = stream->observedAddr;
      // Only fills an empty codec, so a value from the settings or from an earlier stream stays.
      if (p->codec.empty()) p->codec = stream->protocol;
      completePending(p->connectedFut);
      if (p->onEvent) p->onEvent(p, PubSubPeerEvent{PubSubPeerEventKind::StreamOpened});
      co_await runHandleLoop(p, stream);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after a failed dial too: it releases the sends waiting on connectedFut, and the owner
  // gets StreamClosed even when no StreamOpened came before it. Cancellation also passes here,
  // which is how stopTasks gets the send stream closed.
  co_await closeSendStream(p, PubSubPeerEventKind::StreamClosed);
  if (failure) std::rethrow_exception(failure);
}

// Redials for as long as cycles end normally. A dial error or a cancellation ends the task
// quietly; after a dial error, a later connect may start a new one.
Future<void> connectImpl(PubSubPeerRef p) {
  try {
    for (;;) {
      if (p->stopped) {
        completePending(p->connectedFut);
        co_return;
      }
      co_await connectOnce(p);
    }
  } catch (const GetStreamDialError& e) {
    SVP_DEBUG("Could not establish send stream", topics = "zeze2r pubsubpeer", ("description", e.message()));
  } catch (const orvane::CancelledError&) {
  }
}

}  // namespace

void connect(const PubSubPeerRef& p) {
  if (p->stopped || p->connected()) return;
  // A finished task means an earlier attempt gave up, so it may be replaced. A running one already
  // redials by itself, and a second would compete for sendStream.
  if (!p->connectFut || p->connectFut.finished()) p->connectFut = connectImpl(p);
}

Future<void> handleRecvStream(PubSubPeerRef p, ConnectionRef conn) {
  // Makes room before adding: with four streams registered the oldest is stopped, leaving three,
  // and the new one makes four again. The size is tested anew each time because other streams can
  // come or go during the wait.
  while (!p->stopped && p->recvStreams.size() > 3) {
    RecvStream oldest = p->recvStreams.front();
    co_await stopRecv(oldest);
    removeRecv(p, oldest.stream);
  }
  // The peer can be stopped during the evictions above. The new stream is then reset, since
  // stopTasks has already taken its list of streams and would miss this one.
  if (p->stopped) {
    co_await conn->resetStream();
    co_return;
  }
  auto loop = runHandleLoop(p, conn);
  // Registered before the loop is awaited, so that stopTasks and later evictions can reach both
  // the stream and its loop.
  p->recvStreams.push_back(RecvStream{conn, loop});
  std::exception_ptr failure;
  try {
    co_await loop;
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs whether the loop ended normally or by an exception; removing a stream that an eviction
  // has already removed does nothing.
  removeRecv(p, conn);
  if (failure) std::rethrow_exception(failure);
}

Future<void> closeSendStream(PubSubPeerRef p, PubSubPeerEventKind closedEvent) {
  if (p->sendStream) {
    SVP_TRACE("Removing send stream", topics = "zeze2r pubsubpeer", ("p", shortLog(p)),
              ("stream", p->sendStream->shortLog()));
    co_await p->sendStream->close();
    p->sendStream = nullptr;
  }
  // Wakes sends waiting for a connection even when there was no stream to close; they find none
  // and drop their message.
  completePending(p->connectedFut);
  if (p->onEvent) p->onEvent(p, PubSubPeerEvent{closedEvent});
}

Future<void> stopTasks(PubSubPeerRef p) {
  // Set before anything is cancelled, so the connect loop does not redial and new sends are
  // refused while the shutdown waits.
  p->stopped = true;
  std::vector<orvane::AnyFuture> stops;
  auto recv = p->recvStreams;  // the loops remove themselves while stopping
  std::vector<Future<void>> recvStops;
  for (const auto& r : recv) recvStops.push_back(stopRecv(r));
  std::vector<orvane::AnyFuture> toCancel;
  for (const auto& f : p->sendFuts) toCancel.push_back(f);
  if (p->connectFut) toCancel.push_back(p->connectFut);
  auto& q = p->rpcmessagequeue;
  if (q.sendNonHighPriorityTask) {
    SVP_TRACE("stopping sendNonHighPriorityTask", topics = "zeze2r pubsubpeer", ("peer", shortLog(p)));
    toCancel.push_back(q.sendNonHighPriorityTask);
  }
  for (const auto& f : q.sendPriorityQueue) toCancel.push_back(f);
  auto cancelled = orvane::cancelAndWait(toCancel);
  co_await orvane::noCancel(cancelled);
  for (auto& f : recvStops) co_await orvane::noCancel(f);
  // The futures are released and the queues emptied only after the tasks have ended, as those
  // tasks still use them. Clearing the futures also breaks the cycle in which the peer holds its
  // tasks and the tasks hold the peer.
  p->connectFut = Future<void>();
  p->sendFuts.clear();
  q.sendNonHighPriorityTask = Future<void>();
  q.sendPriorityQueue.clear();
  q.mediumPriorityQueue.clear();
  q.lowPriorityQueue.clear();
}

// ---- the send path ----

QueueAction determineQueueAction(MessagePriority priority, size_t high, size_t medium, size_t low, int64_t,
                                 int64_t maxMedium, int64_t maxLow) {
  // High never queues or drops here; its limit is applied in sendEncodedImpl, which is why that
  // parameter has no name.
  if (priority == MessagePriority::High) return QueueAction::SendNow;
  // With nothing pending, lower priorities also go at once. Otherwise they wait, even if only one
  // high send is in flight: with high 1 and a medium limit of 512, a medium message is queued
  // while medium is at most 511 and dropped at 512.
  if (high == 0 && medium == 0 && low == 0) return QueueAction::SendNow;
  if (priority == MessagePriority::Medium)
    return static_cast<int64_t>(medium) < maxMedium ? QueueAction::Enqueue : QueueAction::Drop;
  return static_cast<int64_t>(low) < maxLow ? QueueAction::Enqueue : QueueAction::Drop;
}

namespace {

// Trims only the two ends. A finished send between two pending ones stays and still counts towards
// the queue's length: done, pending, done, pending becomes pending, done, pending, which counts as
// three.
void dropFinishedSends(std::deque<Future<void>>& q) {
  while (!q.empty() && q.front().finished()) q.pop_front();
  while (!q.empty() && q.back().finished()) q.pop_back();
}

// In line in every send: the queue is nearly always empty.
[[gnu::always_inline]] inline void clearSendPriorityQueue(PubSubPeer& p) {
  auto& q = p.rpcmessagequeue.sendPriorityQueue;
  if (!q.empty()) dropFinishedSends(q);
}

Future<void> disconnectSlowPeer(const PubSubPeerRef& p) {
  if (p->stopped) return done();
  // Set before the close so that the connect task, once its read loop ends, does not dial this
  // peer again.
  p->stopped = true;
  return closeSendStream(p, PubSubPeerEventKind::DisconnectionRequested);
}

// Finishes a write that could not end at once. A stream error closes the stream and goes no
// further, while cancellation is passed on to whoever cancelled the send.
Future<void> sendMsgContinue(ConnectionRef conn, Future<void> write) {
  bool failed = false;
  try {
    co_await write;
    SVP_TRACE("sent pubsub message to remote", topics = "zeze2r pubsubpeer", ("stream", conn->shortLog()));
  } catch (const orvane::CancelledError& e) {
    SVP_TRACE("sendMsgContinue cancelled", topics = "zeze2r pubsubpeer", ("stream", conn->shortLog()),
              ("description", e.message()));
    throw;
  } catch (const LPStreamError& e) {
    SVP_TRACE("Unexpected exception in sendMsgContinue", topics = "zeze2r pubsubpeer", ("stream", conn->shortLog()),
              ("description", e.message()));
    failed = true;
  }
  if (failed) co_await conn->close();
}

// The bytes of one send: a view, the vector behind it when the caller
// handed it over, and their length-prefixed frame when the caller built it
// once for several peers (a view, or a buffer the streams may share).
// Bytes that must outlive the call are taken once.
struct Payload {
  std::span<const uint8_t> bytes;
  std::vector<uint8_t>* owned = nullptr;
  std::span<const uint8_t> frame;
  const SharedBuffer* sharedFrame = nullptr;
  // With an owned vector this moves its storage out, so a second call would yield an empty vector,
  // and bytes then points into the returned one. Without one it copies, which is what lets one
  // Payload serve several peers.
  std::vector<uint8_t> take() const {
    return owned ? std::move(*owned) : std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
};

// No send stream yet, or a closed one: waits for the connection attempt.
Future<void> sendMsgSlow(PubSubPeerRef p, std::vector<uint8_t> msg) {
  if (!p->sendStream) {
    auto connected = orvane::race(std::vector<orvane::AnyFuture>{p->connectedFut});
    co_await connected;
  }
  // A closed stream gets no wait at all, and a finished wait may still bring no stream because the
  // dial failed. Either way the message is dropped with only a log line.
  if (!p->sendStream || p->sendStream->closed()) {
    SVP_DEBUG("No send stream", topics = "zeze2r pubsubpeer", ("p", shortLog(p)), ("encoded", hexShort(msg)));
    co_return;
  }
  // Keeps its own reference, since closeSendStream may clear the peer's field while the write is
  // suspended.
  ConnectionRef conn = p->sendStream;
  SVP_TRACE("sending encoded msg to peer", topics = "zeze2r pubsubpeer", ("stream", conn->shortLog()),
            ("encoded", hexShort(msg)));
  co_await sendMsgContinue(conn, writeLp(conn, msg));
}

// Starts writing one frame on the best stream at hand. A write that ends
// at once needs no task: the result is then an empty future. Otherwise
// the task that finishes the send; it fails only when cancelled. In line
// in every send, so that each folds away the branches its payload and
// stream choice rule out.
[[gnu::always_inline]] inline Future<void> startSendMsg(const PubSubPeerRef& p, const Payload& msg,
                                                        bool useCustomStream) {
  ConnectionRef conn;
  const char* streamType = "ctSend";
  // The callback may return no stream, in which case the send falls back to the ordinary send
  // stream below.
  if (useCustomStream && p->customStreamCallbacks && p->customStreamCallbacks->customStreamCreationCB) {
    conn = p->customStreamCallbacks->customStreamCreationCB(p->address, p->peerId, p->codec);
    streamType = "ctCustom";
  }
  if (!conn && p->sendStream && !p->sendStream->closed()) {
    conn = p->sendStream;
    streamType = "ctSend";
  }
  if (!conn) {
    SVP_TRACE("sending encoded msg to peer via slow path", topics = "zeze2r pubsubpeer");
    // The slow path outlives this call, so it needs bytes of its own. It takes only the message
    // and not the prebuilt frame; writeLp frames it again later.
    return sendMsgSlow(p, msg.take());
  }
  SVP_TRACE("sending encoded msg to peer", topics = "zeze2r pubsubpeer", ("streamType", streamType),
            ("stream", conn->shortLog()), ("encoded", hexShort(msg.bytes)));
  // A frame in a view gets a copy of its own: the caller may reuse it.
  Future<void> write = msg.sharedFrame     ? conn->writeShared(*msg.sharedFrame)
                       : msg.frame.empty() ? writeLp(conn, msg.bytes)
                                           : conn->write(std::vector<uint8_t>(msg.frame.begin(), msg.frame.end()));
  if (write.completed()) {
    SVP_TRACE("sent pubsub message to remote", topics = "zeze2r pubsubpeer", ("stream", conn->shortLog()));
    return Future<void>();
  }
  return sendMsgContinue(conn, std::move(write));
}

Future<void> sendMsg(PubSubPeerRef p, std::vector<uint8_t> msg, bool useCustomStream) {
  // Points at this coroutine's own parameter, so the slow path can move the bytes instead of
  // copying them.
  Future<void> sending = startSendMsg(p, Payload{msg, &msg, {}}, useCustomStream);
  if (sending) co_await sending;
}

Future<void> sendNonHighPriorityTask(PubSubPeerRef p) {
  auto& q = p->rpcmessagequeue;
  for (;;) {
    // The queues are tested again after every wake-up, because the event can still be set from a
    // message that an earlier round has already taken.
    while (q.mediumPriorityQueue.empty() && q.lowPriorityQueue.empty()) {
      co_await q.dataAvailableEvent->wait();
      q.dataAvailableEvent->clear();
    }
    // Chosen afresh for each message, so a low one is taken only while no medium one is waiting.
    auto& from = q.mediumPriorityQueue.empty() ? q.lowPriorityQueue : q.mediumPriorityQueue;
    // Taken out before the next wait, since the queue can grow or be cleared while this task is
    // suspended.
    QueuedMessage m = std::move(from.front());
    from.pop_front();
    // Holds the message back until no immediate send is pending. Waiting on the newest is not
    // enough by itself: older ones may still run and new ones may have joined, so the queue is
    // trimmed and tested again.
    while (!q.sendPriorityQueue.empty()) {
      clearSendPriorityQueue(*p);
      if (q.sendPriorityQueue.empty()) break;
      auto last = orvane::race(std::vector<orvane::AnyFuture>{q.sendPriorityQueue.back()});
      co_await last;
    }
    co_await sendMsg(p, std::move(m.data), m.useCustomStream);
  }
}

// Keeps a send that is still running; an empty future is a send that has
// nothing left to do.
[[gnu::always_inline]] inline void trackSend(const PubSubPeerRef& p, Future<void>&& f) {
  if (f) trackFut(p->sendFuts, std::move(f));
}

// sendEncoded's steps. The result is empty unless the peer is being
// disconnected, which the caller keeps.
[[gnu::always_inline]] inline Future<void> sendEncodedImpl(const PubSubPeerRef& p, const Payload& msg,
                                                           MessagePriority priority, bool useCustomStream) {
  SVP_ASSERT(static_cast<bool>(p), "pubsubpeer nil!");
  if (p->stopped) return Future<void>();
  // Done before the queues are measured, so that finished writes at either end do not make the
  // peer look busy or slow.
  clearSendPriorityQueue(*p);
  if (msg.bytes.empty()) {
    SVP_DEBUG("empty message, skipping", topics = "zeze2r pubsubpeer", ("p", shortLog(p)), ("encoded", ""));
    return Future<void>();
  }
  if (static_cast<int64_t>(msg.bytes.size()) > p->maxMessageSize) {
    SVP_INFO("trying to send a msg too big for pubsub", topics = "zeze2r pubsubpeer", ("maxSize", p->maxMessageSize),
             ("msgSize", static_cast<int64_t>(msg.bytes.size())));
    return Future<void>();
  }
  auto& q = p->rpcmessagequeue;
  // Idle queues, the common case, send at once without counting them.
  const bool idle = q.sendPriorityQueue.empty() && q.mediumPriorityQueue.empty() && q.lowPriorityQueue.empty();
  // Idle gives the same answer determineQueueAction would give for three empty queues.
  const QueueAction action =
      idle ? QueueAction::SendNow
           : determineQueueAction(priority, q.sendPriorityQueue.size(), q.mediumPriorityQueue.size(),
                                  q.lowPriorityQueue.size(), p->maxHighPriorityQueueLen, p->maxMediumPriorityQueueLen,
                                  p->maxLowPriorityQueueLen);
  switch (action) {
    case QueueAction::SendNow: {
      const int64_t queued = idle ? 0 : static_cast<int64_t>(q.sendPriorityQueue.size());
      // With a limit of 256, the send that finds 255 pending still goes out, and the one that
      // finds 256 disconnects the peer. Sends waiting for a connection count too, because
      // sendMsgSlow's futures are kept in the same queue.
      if (queued >= p->maxHighPriorityQueueLen) return disconnectSlowPeer(p);
      Future<void> f = startSendMsg(p, msg, useCustomStream);
      // A pending send is kept here and not returned, so callers do not store it a second time in
      // sendFuts.
      if (f && !f.finished()) q.sendPriorityQueue.push_back(std::move(f));
      return Future<void>();
    }
    case QueueAction::Enqueue:
      (priority == MessagePriority::Medium ? q.mediumPriorityQueue : q.lowPriorityQueue)
          .push_back(QueuedMessage{msg.take(), useCustomStream});
      // Wakes sendNonHighPriorityTask, which may be sleeping on empty queues.
      q.dataAvailableEvent->fire();
      return Future<void>();
    case QueueAction::Drop: break;
  }
  // Reached only for a dropped message, as the other cases have returned; each drop adds one to
  // the peer's penalty.
  p->slowPeerPenalty += 1.0;
  if (priority == MessagePriority::Medium)
    SVP_TRACE("medium priority queue full, dropping message", topics = "zeze2r pubsubpeer", ("p", shortLog(p)));
  else SVP_TRACE("low priority queue full, dropping message", topics = "zeze2r pubsubpeer", ("p", shortLog(p)));
  return Future<void>();
}

void sendPiece(const PubSubPeerRef& p, const RPCMsg& piece, bool anonymize, MessagePriority priority,
               bool useCustomStream) {
  SVP_TRACE("sending msg to peer", topics = "zeze2r pubsubpeer", ("peer", shortLog(p)), ("rpcMsg", shortLog(piece)));
  auto encoded = encode(piece, anonymize);
  trackSend(p, sendEncodedImpl(p, Payload{encoded, &encoded, {}}, priority, useCustomStream));
}

}  // namespace

Future<void> sendEncoded(const PubSubPeerRef& p, std::vector<uint8_t> msg, MessagePriority priority,
                         bool useCustomStream) {
  Future<void> f = sendEncodedImpl(p, Payload{msg, &msg, {}}, priority, useCustomStream);
  // The inner result is empty unless the peer is being disconnected, so a finished future stands
  // in and the caller can await the result either way.
  return f ? f : done();
}

void sendShared(const PubSubPeerRef& p, std::span<const uint8_t> msg, MessagePriority priority,
                std::span<const uint8_t> frame) {
  trackSend(p, sendEncodedImpl(p, Payload{msg, nullptr, frame}, priority, false));
}

void sendShared(const PubSubPeerRef& p, std::span<const uint8_t> msg, MessagePriority priority,
                const SharedBuffer& frame) {
  trackSend(p, sendEncodedImpl(p, Payload{msg, nullptr, {}, &frame}, priority, false));
}

void sendShared(std::span<const PubSubPeerRef> peers, std::span<const uint8_t> msg, MessagePriority priority,
                const SharedBuffer& frame) {
  // One payload serves all the peers because it owns no vector: a peer whose message must wait
  // takes a copy and leaves the bytes intact for the next.
  const Payload payload{msg, nullptr, {}, &frame};
  for (const auto& p : peers) trackSend(p, sendEncodedImpl(p, payload, priority, false));
}

void send(const PubSubPeerRef& p, const RPCMsg& msg, bool anonymize, MessagePriority priority, bool useCustomStream) {
  std::vector<uint8_t> encoded;
  if (p->hasObservers()) {
    // Observers may change the message, so they get a copy and the caller's RPC stays as it was.
    RPCMsg copy = msg;
    sendObservers(p, copy);
    encoded = encode(copy, anonymize);
  } else {
    encoded = encode(msg, anonymize);
  }
  // A frame limit of 1000 gives a threshold of 900. An RPC with a single message is not split
  // however large; sendEncodedImpl then checks it against the full limit.
  const size_t threshold = static_cast<size_t>(p->maxMessageSize) * 90 / 100;
  if (encoded.size() > threshold && msg.messages.size() > 1) {
    RPCMsg piece;
    size_t running = 0;
    // Packs messages in order. With a threshold of 900 and sizes 400, 400, 300, 950, the third
    // would make 1100, so the first two go out as one piece; 950 exceeds the threshold alone and
    // is skipped, and the 300 is sent after the loop.
    for (const auto& m : msg.messages) {
      size_t size = byteSize(m);
      if (running + size > threshold) {
        if (size > threshold) {
          SVP_WARN("message too big to sent", topics = "zeze2r pubsubpeer", ("peer", shortLog(p)),
                   ("rpcMsg", shortLog(m)));
          continue;
        }
        // The piece is never empty here: this message fits by itself, so the sum can only pass the
        // threshold if earlier messages are already in it.
        sendPiece(p, piece, anonymize, priority, useCustomStream);
        piece = RPCMsg{};
        running = 0;
      }
      piece.messages.push_back(m);
      running += size;
    }
    // Nothing is left over when every message was too big and skipped.
    if (!piece.messages.empty()) sendPiece(p, piece, anonymize, priority, useCustomStream);
    return;
  }
  SVP_TRACE("sending msg to peer", topics = "zeze2r pubsubpeer", ("peer", shortLog(p)), ("rpcMsg", shortLog(msg)));
  trackSend(p, sendEncodedImpl(p, Payload{encoded, &encoded, {}}, priority, useCustomStream));
}

}  // namespace zeze2r::pubsub
