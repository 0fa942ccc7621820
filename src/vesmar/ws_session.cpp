#include "vesmar/ws_session.hpp"

#include <algorithm>
#include <cstring>

#include "orvane/combinators.hpp"
#include "orvane/http/httpbodyrw.hpp"
#include "orvane/timer.hpp"
#include "results/exception_text.hpp"
#include "results/memory.hpp"
#include "strelko/log.hpp"
#include "strelko/server_text.hpp"
#include "vesmar/ws_http.hpp"

namespace vesmar {

using namespace orvane;

namespace {
std::string_view opName(Opcode op) { return enumName(op); }
std::string_view stateName(ReadyState s) { return enumName(s); }

}  // namespace

WSSession::~WSSession() {
  for (auto& e : extensions)
    if (e && e->session == this) e->session = nullptr;
}

WSSessionRef newSession(AsyncStream stream, SessionSettings settings) {
  auto ws = makeRef<WSSession>();
  ws->stream = std::move(stream);
  ws->readyState = ReadyState::Open;
  ws->masked = settings.masked;
  ws->extensions = std::move(settings.extensions);
  ws->proto = std::move(settings.proto);
  ws->rng = std::move(settings.rng);
  ws->frameSize = std::max<int64_t>(1, settings.frameSize);
  ws->onPing = std::move(settings.onPing);
  ws->onPong = std::move(settings.onPong);
  ws->onClose = std::move(settings.onClose);
  ws->activity = std::move(settings.activity);
  for (auto& e : ws->extensions) e->session = ws.get();
  return ws;
}

// ---------------------------------------------------------------------------
// Sending

namespace {

MaskKey drawKey(WSSession& ws) {
  if (!ws.masked) return MaskKey{};
  if (ws.keyPoolPos + 4 > ws.keyPool.size()) {
    if (!generate(ws.rng, ws.keyPool)) throw WSRngError(kRngFailedMsg);
    ws.keyPoolPos = 0;
  }
  MaskKey key;
  std::memcpy(key.data(), ws.keyPool.data() + ws.keyPoolPos, 4);
  ws.keyPoolPos += 4;
  return key;
}

Future<void> writeMessage(WSSessionRef ws, std::vector<uint8_t> data, Opcode opcode, MaskKey maskKey,
                          std::vector<ExtRef> extensions) {
  size_t i = 0;
  const size_t limit = static_cast<size_t>(std::max<int64_t>(1, ws->frameSize));
  for (;;) {
    if (ws->readyState == ReadyState::Closing || ws->readyState == ReadyState::Closed) co_return;
    const size_t len = std::min(data.size() - i, limit);
    auto frame = makeRef<Frame>();
    frame->fin = i + len >= data.size();
    frame->opcode = i == 0 ? opcode : Opcode::Cont;
    frame->mask = ws->masked;
    if (i == 0 && len == data.size()) frame->data = std::move(data);  // the common single-frame case
    else frame->data.assign(data.begin() + static_cast<ptrdiff_t>(i), data.begin() + static_cast<ptrdiff_t>(i + len));
    frame->maskKey = i == 0 ? maskKey : drawKey(*ws);
    std::vector<uint8_t> bytes;
    if (extensions.empty()) bytes = encodeFrame(*frame);
    else bytes = co_await encode(frame, extensions);
    co_await writeAll(ws->stream.writer, bytes.data(), bytes.size(), ws->activity);
    i += len;
    if (i >= data.size() || frame->fin) break;
  }
}

Future<void> writeControl(WSSessionRef ws, std::vector<uint8_t> data, Opcode opcode, MaskKey maskKey) {
  Frame frame;
  frame.fin = true;
  frame.opcode = opcode;
  frame.mask = ws->masked;
  frame.data = std::move(data);
  frame.maskKey = maskKey;
  const size_t size = frame.data.size();
  co_await write(ws->stream.writer, encodeFrame(frame));
  SVP_TRACE("Wrote control frame", topics = "tavrin ws-session", ("opcode", opName(opcode)), ("dataSize", size),
            ("masked", ws->masked));
}

// The messages of a batch, each its own message: one write for all of them
// when each fits a single plain frame, else one message after another.
Future<void> writeBatch(WSSessionRef ws, std::vector<std::string> texts, Opcode opcode) {
  if (ws->readyState == ReadyState::Closed) throw WSClosedError(closedText(*ws));
  const size_t limit = static_cast<size_t>(std::max<int64_t>(1, ws->frameSize));
  const bool plain = !ws->masked && ws->extensions.empty() &&
                     std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.size() <= limit; });
  if (!plain) {
    for (auto& text : texts) {
      if (ws->readyState != ReadyState::Open) co_return;
      co_await doSend(ws, std::vector<uint8_t>(text.begin(), text.end()), opcode);
    }
    co_return;
  }
  if (ws->readyState != ReadyState::Open) co_return;
  size_t total = 0;
  for (const auto& t : texts) total += t.size() + 10;
  std::vector<uint8_t> bytes;
  bytes.reserve(total);
  for (const auto& t : texts)
    appendUnmaskedFrame(bytes, opcode, std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  texts.clear();
  SVP_TRACE("Sending a batch of messages", topics = "tavrin ws-session", ("opcode", opName(opcode)),
            ("dataSize", bytes.size()));
  co_await writeAll(ws->stream.writer, bytes.data(), bytes.size(), ws->activity);
}

bool missedWriteDeadline(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const orvane::WriteDeadlineError&) {
    return true;
  } catch (...) {
    return false;
  }
}

Future<void> runSendLoop(WSSessionRef ws) {
  while (!ws->sendQueue.empty()) {
    SendTask task = std::move(ws->sendQueue.front());
    ws->sendQueue.pop_front();
    if (task.fut.cancelled()) continue;
    // A frame is never cut: a cancellation request to this loop only
    // detaches the wait, and the write runs to its end.
    auto inner = task.batch.empty() ? doSend(ws, std::move(task.data), task.opcode)
                                    : writeBatch(ws, std::move(task.batch), task.opcode);
    while (!inner.finished()) {
      try {
        co_await join(inner);
      } catch (const CancelledError&) {
      }
    }
    if (inner.completed()) complete(task.fut);
    else if (inner.failed()) fail(task.fut, inner.error());
    else cancelAndSchedule(task.fut);
    if (inner.failed() && missedWriteDeadline(inner.error())) {
      // A peer that does not read gets no close handshake: the session
      // ends here, its reader with it, and what waits to be sent fails.
      SVP_DEBUG("Closing a session whose peer does not read", topics = "tavrin ws-session");
      ws->readyState = ReadyState::Closed;
      for (auto& rest : ws->sendQueue)
        if (!rest.fut.finished()) fail(rest.fut, inner.error());
      ws->sendQueue.clear();
      co_await noCancel(closeWait(ws->stream));
    }
  }
}

}  // namespace

Future<void> doSend(WSSessionRef ws, std::vector<uint8_t> data, Opcode opcode) {
  if (ws->readyState == ReadyState::Closed) throw WSClosedError(closedText(*ws));
  if (ws->readyState == ReadyState::Closing && opcode != Opcode::Close) {
    SVP_TRACE("Can only respond with Close opcode to a closing connection", topics = "tavrin ws-session");
    co_return;
  }
  SVP_TRACE("Sending data to remote", topics = "tavrin ws-session", ("opcode", opName(opcode)),
            ("dataSize", data.size()), ("masked", ws->masked));
  MaskKey key = drawKey(*ws);
  if (!isControl(opcode)) co_await writeMessage(ws, std::move(data), opcode, key, ws->extensions);
  else co_await writeControl(ws, std::move(data), opcode, key);
}

Future<void> send(WSSessionRef ws, std::vector<uint8_t> data, Opcode opcode) {
  if (isControl(opcode)) return doSend(ws, std::move(data), opcode);
  auto fut = newFuture<void>();
  ws->sendQueue.push_back(SendTask{std::move(data), opcode, fut, {}});
  if (!ws->sendLoop || ws->sendLoop.finished()) ws->sendLoop = runSendLoop(ws);
  return fut;
}

Future<void> sendBatch(WSSessionRef ws, std::vector<std::string> texts, Opcode opcode) {
  if (isControl(opcode)) results::raiseAssertionDefect("a batch holds data messages only");
  auto fut = newFuture<void>();
  ws->sendQueue.push_back(SendTask{{}, opcode, fut, std::move(texts)});
  if (!ws->sendLoop || ws->sendLoop.finished()) ws->sendLoop = runSendLoop(ws);
  return fut;
}

Future<void> send(WSSessionRef ws, std::string text, Opcode opcode) {
  return send(std::move(ws), std::vector<uint8_t>(text.begin(), text.end()), opcode);
}

// ---------------------------------------------------------------------------
// Receiving

Future<FrameRef> readFrame(WSSessionRef ws, std::vector<ExtRef> extensions, FrameHead head) {
  while (ws->readyState != ReadyState::Closed) {
    FrameRef frame = co_await decode(ws->stream.reader, ws->masked, extensions, std::exchange(head, std::nullopt));
    ++ws->heard;
    SVP_TRACE("Decoded new frame", topics = "tavrin ws-session", ("opcode", opName(frame->opcode)),
              ("len", frame->length), ("mask", frame->mask), ("fin", frame->fin));
    if (!isControl(frame->opcode)) co_return frame;
    co_await handleControl(ws, frame);
  }
  co_return FrameRef();
}

Future<void> handleControl(WSSessionRef ws, FrameRef frame) {
  SVP_TRACE("Handling control frame", topics = "tavrin ws-session", ("fin", frame->fin), ("masked", frame->mask),
            ("opcode", opName(frame->opcode)), ("readyState", stateName(ws->readyState)), ("len", frame->length));
  if (!frame->fin) throw WSFragmentedControlFrameError("Control frame cannot be fragmented!");
  if (frame->length > 125) throw WSPayloadTooLarge("Control message payload is greater than 125 bytes!");
  std::vector<uint8_t> payload(static_cast<size_t>(frame->length));
  if (!payload.empty()) {
    co_await readExactly(ws->stream.reader, payload.data(), static_cast<int>(payload.size()));
    ws->heard += payload.size();
    if (frame->mask) mask(payload, frame->maskKey, 0);
  }
  switch (frame->opcode) {
    case Opcode::Ping:
      if (ws->onPing) ws->onPing(payload);
      co_await send(ws, std::move(payload), Opcode::Pong);
      break;
    case Opcode::Pong:
      if (ws->onPong) ws->onPong(payload);
      break;
    case Opcode::Close: co_await handleClose(ws, frame, std::move(payload)); break;
    default: break;
  }
}

namespace {

// Reads and drops what the peer still sends, until it falls quiet for a
// moment, ends, or `limit` passes: closing a connection with unread bytes
// resets it, and the peer would lose the Close frame sent just before.
Future<void> drainPeer(WSSessionRef ws, Duration limit) {
  const Moment until = Moment::now() + limit;
  std::vector<uint8_t> sink(65536);
  for (;;) {
    const Duration left = until - Moment::now();
    if (left.isZero()) co_return;
    auto reading =
        wait(readOnce(ws->stream.reader, sink.data(), static_cast<int>(sink.size())), shorter(left, milliseconds(200)));
    if (co_await reading == 0) co_return;
  }
}

// Ends a session whose peer broke a message rule: a Close frame with
// `code` (best effort, bounded), the state Closed, the stream closed.
Future<void> failSession(WSSessionRef ws, StatusCodes code) {
  if (ws->readyState == ReadyState::Open) {
    ws->readyState = ReadyState::Closing;
    try {
      co_await withTimeout(doSend(ws, prepareCloseBody(code, ""), Opcode::Close), seconds(5));
      co_await drainPeer(ws, seconds(2));
    } catch (const CancelledError&) {
    } catch (const AsyncTimeoutError&) {
    } catch (const AsyncStreamError&) {
    }
  }
  ws->readyState = ReadyState::Closed;
  co_await closeWait(ws->stream);
}

// A read of the message under way, held to its deadline (AsyncTimeoutError).
template <class T>
Future<T> withinMessage(const WSSession& ws, Future<T> op) {
  if (ws.messageDeadline == kNever) return op;
  return wait(op, timeLeft(ws.messageDeadline));
}

// Clears a timer when the wait that armed it ends in any way.
struct TimerGuard {
  Future<void> timer;
  ~TimerGuard() {
    if (timer && !timer.finished()) cancelSoon(timer);
  }
};

// The first two bytes of the next frame. A session with an idle limit
// that stays silent that long is pinged; silent as long again, it is
// closed with 1001. Bytes already on their way are never lost: the read
// stays pending across the ping.
Future<std::array<uint8_t, 2>> waitForFrameHead(WSSessionRef ws) {
  std::array<uint8_t, 2> h{};
  if (ws->idleTimeout == InfiniteDuration) {
    co_await readExactly(ws->stream.reader, h.data(), 2);
    co_return h;
  }
  auto first = readOnce(ws->stream.reader, h.data(), 2);
  bool pinged = false;
  while (!first.finished()) {
    TimerGuard guard{sleepAsync(ws->idleTimeout)};
    auto racing = race(AnyFuture(first), AnyFuture(guard.timer));
    // The race leaves the read running when this wait is cancelled (the
    // session's reader stopped while idle): the read writes into `h`, so it
    // ends before this frame does.
    bool cancelled = false;
    try {
      co_await racing;
    } catch (const CancelledError&) {
      cancelled = true;
    }
    if (cancelled) {
      co_await cancelAndWait(first);
      throw CancelledError("Future operation cancelled!");
    }
    if (first.finished()) break;
    if (pinged) {
      co_await cancelAndWait(first);
      co_await failSession(ws, StatusGoingAway);
      throw WSTimeoutError("Connection idle: no answer to a ping");
    }
    pinged = true;
    co_await send(ws, std::vector<uint8_t>{}, Opcode::Ping);
  }
  const int got = co_await first;
  if (got < 2) {
    // One byte of the head (or the end of the stream): the rest within the
    // idle limit, or the session ends as a silent one does.
    bool late = false;
    try {
      auto rest = wait(readExactly(ws->stream.reader, h.data() + got, 2 - got), ws->idleTimeout);
      co_await rest;
    } catch (const AsyncTimeoutError&) {
      late = true;
    }
    if (late) {
      co_await failSession(ws, StatusPolicyViolation);
      throw WSTimeoutError("Frame not received in time");
    }
  }
  co_return h;
}

// The next data frame, control frames handled on the way; null once the
// session is Closed. The frame's message must be whole by the session's
// message limit from here.
Future<FrameRef> nextDataFrame(WSSessionRef ws) {
  while (ws->readyState != ReadyState::Closed) {
    // An idle session waits here, on the stream itself; the rest of the
    // header is then normally buffered and decodes without waiting.
    std::array<uint8_t, 2> head = co_await waitForFrameHead(ws);
    ++ws->heard;
    ws->messageDeadline = deadlineIn(shorter(ws->messageTimeout, ws->idleTimeout));
    FrameRef frame;
    bool late = false;
    try {
      auto decoding = decode(ws->stream.reader, ws->masked, ws->extensions, head);
      auto bounded = withinMessage(*ws, decoding);
      frame = co_await bounded;
    } catch (const AsyncTimeoutError&) {
      late = true;
    }
    if (late) {
      co_await failSession(ws, StatusPolicyViolation);
      throw WSTimeoutError("Frame not received in time");
    }
    SVP_TRACE("Decoded new frame", topics = "tavrin ws-session", ("opcode", opName(frame->opcode)),
              ("len", frame->length), ("mask", frame->mask), ("fin", frame->fin));
    if (!isControl(frame->opcode)) {
      ws->messageDeadline = deadlineIn(ws->messageTimeout);
      co_return frame;
    }
    ws->messageDeadline = kNever;
    co_await handleControl(ws, frame);
  }
  co_return FrameRef();
}

// Makes the session's lease cover a message of `total` bytes (see
// orvane::cover): a message that cannot get its share is closed with 1013,
// one larger than the whole budget with 1009.
Future<void> coverMessage(WSSessionRef ws, int64_t total) {
  auto covering = cover(&ws->messageLease, total, ws->messageDeadline);
  const CoverOutcome outcome = co_await covering;
  if (outcome == CoverOutcome::covered) co_return;
  co_await failSession(ws, outcome == CoverOutcome::busy ? StatusTryAgainLater : StatusTooLarge);
  if (outcome == CoverOutcome::busy) throw WSBusyError("Server busy: too many large messages at once");
  throw WSMaxMessageSizeError("Message exceeds the server's memory for requests");
}

// What recvMsg touches of its buffer ahead of the bytes that fill it.
constexpr int kMessagePiece = 1 << 20;

// The body of both recv forms and of recvMsg, which owns its vector and
// checks the whole message at the end. One coroutine for all three keeps
// the chain of suspended bodies short: each level costs a loop turn when
// the data arrives.
template <bool Msg>
Future<std::conditional_t<Msg, std::vector<uint8_t>, int>> recvCore(WSSessionRef ws, uint8_t* data, int size) {
  std::vector<uint8_t> message;
  std::vector<uint8_t>* vec = Msg ? &message : nullptr;
  SVP_ASSERT(!ws->reading, "Only one concurrent read allowed");
  ws->reading = true;
  struct Reset {
    WSSession* s;
    ~Reset() { s->reading = false; }
  } reset{ws.get()};
  int consumed = 0;
  std::exception_ptr error;
  if constexpr (Msg) ws->messageLease.release();
  bool late = false;
  bool frameTooBig = false;
  bool noMemory = false;  // the host refused the message's buffer
  // A large message read from a fast peer is read a piece per turn of the
  // loop, as a large HTTP body is, so that other connections are served
  // between its pieces.
  int sinceTurn = 0;
  try {
    if (!ws->frame) {
      ws->frame = co_await nextDataFrame(ws);
      ws->first = true;
    }
    while (consumed < size) {
      FrameRef frame = ws->frame;
      if (!frame) {
        SVP_ASSERT(ws->readyState == ReadyState::Closed, "a session without a frame is closed");
        SVP_TRACE("Closed connection, breaking", topics = "tavrin ws-session");
        break;
      }
      if (ws->first == (frame->opcode == Opcode::Cont)) {
        SVP_ERROR("Opcode mismatch!", topics = "tavrin ws-session", ("first", ws->first), ("fin", frame->fin),
                  ("len", frame->length), ("consumed", frame->consumed), ("opcode", opName(frame->opcode)));
        throw WSOpcodeMismatchError(std::string("Opcode mismatch: first: ") + (ws->first ? "true" : "false") +
                                    ", opcode: " + enumName(frame->opcode));
      }
      if (ws->first) {
        ws->binary = frame->opcode == Opcode::Binary;
        SVP_TRACE("Setting binary flag", topics = "tavrin ws-session", ("first", ws->first), ("binary", ws->binary));
      }
      if (frame->length > frame->consumed) {
        const uint64_t remainder = frame->length - frame->consumed;
        // A whole message that cannot fit is refused by its frame's header,
        // before its bytes are read.
        if (Msg && remainder > static_cast<uint64_t>(size - consumed)) break;
        const int len = static_cast<int>(std::min<uint64_t>(remainder, static_cast<uint64_t>(size - consumed)));
        SVP_TRACE("Reading bytes from frame stream", topics = "tavrin ws-session", ("len", frame->length),
                  ("consumed", frame->consumed), ("remainder", remainder));
        uint8_t* dst;
        int want = len;
        if (vec) {
          const int64_t total = static_cast<int64_t>(consumed) + len;
          if (ws->messageLease.shortfall(total) > 0) co_await coverMessage(ws, total);
          want = std::min(len, kMessagePiece);
          if (!results::allocated([&] { vec->resize(static_cast<size_t>(consumed) + static_cast<size_t>(want)); })) {
            noMemory = true;
            break;
          }
          dst = vec->data() + consumed;
        } else {
          dst = data + consumed;
        }
        auto reading = withinMessage(*ws, read(frame, ws->stream.reader, dst, want));
        int got = co_await reading;
        if (got == 0) {
          SVP_TRACE("Didn't read any bytes, stopping", topics = "tavrin ws-session");
          throw WSClosedError(kWsClosedMsg);
        }
        SVP_TRACE("Read data from frame", topics = "tavrin ws-session", ("read", got));
        ws->heard += static_cast<uint64_t>(got);
        consumed += got;
        if (vec) vec->resize(static_cast<size_t>(consumed));
        sinceTurn += got;
        if (vec && sinceTurn >= kMessagePiece && !(frame->fin && frame->length == frame->consumed)) {
          sinceTurn = 0;
          co_await nextTurn();
        }
      }
      if (frame->length == frame->consumed) {
        ws->first = false;
        if (frame->fin) {
          SVP_TRACE("Read all frames, breaking", topics = "tavrin ws-session");
          ws->frame = nullptr;
          ws->messageDeadline = kNever;
          break;
        }
        auto next = withinMessage(*ws, readFrame(ws, ws->extensions));
        ws->frame = co_await next;
      }
    }
  } catch (const CancelledError&) {
    error = std::current_exception();
  } catch (const AsyncStreamError&) {
    error = std::current_exception();
  } catch (const WSFrameTooBigError&) {
    error = std::current_exception();
    frameTooBig = true;
  } catch (const WebSocketError&) {
    error = std::current_exception();
  } catch (const AsyncTimeoutError&) {
    late = true;
  }
  if (late) {
    co_await failSession(ws, StatusPolicyViolation);
    error = std::make_exception_ptr(WSTimeoutError("Message not received in time"));
  }
  // A message the host has no memory for now is refused as one that finds
  // the budget spent (1013): the peer may send it again later.
  if (noMemory) {
    co_await failSession(ws, StatusTryAgainLater);
    error = std::make_exception_ptr(WSBusyError("Server busy: no memory for the message"));
  }
  // A frame past the codec's payload limit is refused as a message too
  // big (1009), not dropped: the peer learns to send smaller frames.
  if (frameTooBig) co_await failSession(ws, StatusTooLarge);
  if (error) {
    SVP_TRACE("Exception reading frames", topics = "tavrin ws-session", ("exc", results::exceptionText(error)));
    ws->readyState = ReadyState::Closed;
    co_await closeWait(ws->stream);
    std::rethrow_exception(error);
  }
  if constexpr (Msg) {
    ws->reading = false;
    if (ws->readyState == ReadyState::Closed) throw WSClosedError(closedText(*ws));
    // A frame still current means the message did not end within `size`.
    if (ws->frame) {
      co_await failSession(ws, StatusTooLarge);
      throw WSMaxMessageSizeError("Max message size exceeded");
    }
    if (!ws->binary && !validateUTF8(message)) {
      co_await failSession(ws, StatusDataInconsistent);
      throw WSInvalidUTF8("Invalid UTF8 sequence detected");
    }
    co_return std::move(message);
  } else {
    co_return consumed;
  }
}

}  // namespace

Future<int> recv(WSSessionRef ws, uint8_t* data, int size) { return recvCore<false>(std::move(ws), data, size); }

Future<std::vector<uint8_t>> recvMsg(WSSessionRef ws, int size) { return recvCore<true>(std::move(ws), nullptr, size); }

// ---------------------------------------------------------------------------
// Closing

std::string closedText(const WSSession& ws) {
  if (ws.peerCloseCode == 0) return kWsClosedMsg;
  if (ws.peerCloseCode == StatusNoStatus) return "WebSocket is closed by the peer, without a status code";
  std::string text = "WebSocket is closed by the peer: " + std::to_string(ws.peerCloseCode);
  const std::string reason = strelko::shownServerText(ws.peerCloseReason, "");
  if (!reason.empty()) text += " " + reason;
  return text;
}

std::vector<uint8_t> prepareCloseBody(StatusCodes code, const std::string& reason) {
  std::vector<uint8_t> out;
  out.reserve(reason.size() + 2);
  if (code > 999) {
    out.push_back(static_cast<uint8_t>(code >> 8));
    out.push_back(static_cast<uint8_t>(code));
  }
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

namespace {

Future<void> gentleCloser(WSSessionRef ws, std::vector<uint8_t> closeBody) {
  co_await doSend(ws, std::move(closeBody), Opcode::Close);
  while (ws->readyState != ReadyState::Closed) {
    try {
      FrameRef frame = co_await readFrame(ws, {});
      if (!frame) break;
      // Discard the payload of whatever data frame arrives meanwhile.
      std::vector<uint8_t> sink(4096);
      while (frame->consumed < frame->length) {
        int want = static_cast<int>(std::min<uint64_t>(sink.size(), frame->length - frame->consumed));
        if (co_await read(frame, ws->stream.reader, sink.data(), want) == 0) co_return;
      }
    } catch (const CancelledError&) {
      throw;
    } catch (const results::CatchableError&) {
      co_return;
    }
  }
}

}  // namespace

Future<void> close(WSSessionRef ws, StatusCodes code, std::string reason) {
  if (ws->readyState != ReadyState::Open) co_return;
  ws->readyState = ReadyState::Closing;
  std::exception_ptr cancelled;
  try {
    co_await wait(gentleCloser(ws, prepareCloseBody(code, reason)), seconds(10));
  } catch (const CancelledError& e) {
    SVP_TRACE("Cancellation when closing!", topics = "tavrin ws-session", ("exc", std::string(e.what())));
    cancelled = std::current_exception();
  } catch (const results::CatchableError& e) {
    SVP_TRACE("Exception closing", topics = "tavrin ws-session", ("exc", std::string(e.what())));
  }
  co_await closeWait(ws->stream);
  ws->readyState = ReadyState::Closed;
  if (cancelled) std::rethrow_exception(cancelled);
}

Future<void> handleClose(WSSessionRef ws, FrameRef frame, std::vector<uint8_t> payload) {
  SVP_TRACE("Handling close", topics = "tavrin ws-session", ("fin", frame->fin), ("masked", frame->mask),
            ("opcode", opName(frame->opcode)), ("readyState", stateName(ws->readyState)));
  if (ws->readyState != ReadyState::Open && ws->readyState != ReadyState::Closing) {
    SVP_TRACE("Connection isn't open, aborting close sequence!", topics = "tavrin ws-session", ("fin", frame->fin),
              ("masked", frame->mask), ("opcode", opName(frame->opcode)), ("readyState", stateName(ws->readyState)));
    co_return;
  }
  StatusCodes code = StatusFulfilled;
  std::string reason;
  if (payload.size() == 1) throw WSPayloadLengthError("Invalid close frame with payload length 1!");
  if (payload.empty()) {
    code = StatusNoStatus;
  } else {
    const unsigned c = (unsigned(payload[0]) << 8) | payload[1];
    if (c > 4999) throw WSInvalidCloseCodeError("Status code out of range!");
    if (c <= 999 || (c >= 1016 && c <= 2999) || c == 1004 || c == 1005 || c == 1006)
      throw WSInvalidCloseCodeError("Can't use reserved status code: " + std::to_string(c));
    code = static_cast<StatusCodes>(c);
    reason.assign(payload.begin() + 2, payload.end());
    if (!ws->binary && !validateUTF8(reason)) throw WSInvalidUTF8("Invalid UTF8 sequence detected in close reason");
  }
  ws->peerCloseCode = code;
  ws->peerCloseReason = reason;
  SVP_TRACE("Handling close message", topics = "tavrin ws-session", ("code", code), ("reason", reason),
            ("fin", frame->fin), ("masked", frame->mask), ("opcode", opName(frame->opcode)),
            ("readyState", stateName(ws->readyState)));
  CloseResult answer;
  if (ws->onClose) answer = ws->onClose(code, reason);
  if (ws->readyState != ReadyState::Closing) {
    ws->readyState = ReadyState::Closing;
    SVP_TRACE("Sending close", topics = "tavrin ws-session", ("code", answer.code), ("reason", answer.reason),
              ("fin", frame->fin), ("masked", frame->mask), ("opcode", opName(frame->opcode)),
              ("readyState", stateName(ws->readyState)));
    std::string failure;
    try {
      co_await wait(doSend(ws, prepareCloseBody(answer.code, answer.reason), Opcode::Close), seconds(5));
    } catch (const results::CatchableError& e) {
      failure = e.what();
    }
    if (!failure.empty())
      SVP_TRACE("Failed to send Close opcode", topics = "tavrin ws-session", ("err", failure), ("fin", frame->fin),
                ("masked", frame->mask), ("opcode", opName(frame->opcode)), ("readyState", stateName(ws->readyState)));
    ws->readyState = ReadyState::Closed;
  }
  co_await sleepAsync(milliseconds(10));
  co_await closeWait(ws->stream);
}

}  // namespace vesmar
