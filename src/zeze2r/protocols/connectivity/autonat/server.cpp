/*
 * Answers requests to be dialled back. A stream handler reads one message, checks the request
 * against the connection it came in on, and moves the offered addresses onto the IP observed for
 * that connection. The resulting candidates are dialled in parallel under a semaphore shared by
 * all requests, and the first attempt to complete decides the answer. Each request gets one
 * stream, which the handler closes after success, refusal, error or cancellation alike.
 */
#include "zeze2r/protocols/connectivity/autonat/server.hpp"

#include <unordered_set>

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/stream/lpstream.hpp"
#include "zeze2r/switch/dialer.hpp"
#include "zeze2r/utils/future.hpp"

namespace zeze2r::autonat {

using orvane::CancelledError;

namespace {

// A failed write is logged and swallowed, since the peer may have left and there is no one else to
// tell. The flag only picks the log text. Cancellation still reaches the caller.
Future<void> sendMessage(ConnectionRef conn, AutonatMsg msg, bool ok) {
  co_await orvane::raises<CancelledError>();
  try {
    auto bytes = encode(msg);
    co_await writeLp(conn, bytes);
  } catch (const LPStreamError& e) {
    if (ok) {
      SVP_TRACE("autonat failed to send response ok", topics = "zeze2r autonat", ("description", e.message()),
                ("stream", conn->shortLog()));
    } else {
      SVP_TRACE("autonat failed to send response error", topics = "zeze2r autonat", ("description", e.message()),
                ("stream", conn->shortLog()));
    }
  }
}

// The part of `ma` at `index`, none when it cannot be taken.
std::optional<MultiAddress> partAt(const MultiAddress& ma, int64_t index) {
  auto p = getPart(ma, index);
  if (!p) return std::nullopt;
  return std::move(p).value();
}

// Whether `ma` holds a p2p-circuit part; none when that cannot be read.
std::optional<bool> isRelayed(const MultiAddress& ma) {
  // Callers must tell an unreadable address from one that is not relayed, which is why this result
  // has three states.
  auto c = contains(ma, mc::p2pCircuit);
  if (!c) return std::nullopt;
  return c.value();
}

// `candidate` moved onto the observed IP, or none when it is not one to
// dial (relayed, not an IP or DNS address, unreadable).
std::optional<MultiAddress> rewritten(const MultiAddress& candidate, const MultiAddress& observedIp) {
  auto relayed = isRelayed(candidate);
  // An address that cannot be checked for a relay is treated like a relayed one and dropped.
  if (!relayed || *relayed) return std::nullopt;
  auto first = partAt(candidate, 0);
  if (!first || !match(patterns::DNS_OR_IP, *first)) return std::nullopt;
  // When the first part already equals the observed IP byte for byte, the candidate is returned as
  // it stands. Otherwise that part, a DNS name included, gives way to the observed IP: a private
  // IP with TCP port 4001 becomes the observed IP with TCP port 4001. Dial-backs thus go only to
  // the IP the request came from.
  if (first->data.buffer == observedIp.data.buffer) return candidate;
  auto rest = slice(candidate, 1, 1);  // the parts after the first (bounds inclusive)
  if (!rest) return std::nullopt;
  auto joined = concat(observedIp, rest.value());
  if (!joined) return std::nullopt;
  return std::move(joined).value();
}

Future<void> handleStream(AutonatRef self, ConnectionRef conn) {
  co_await orvane::raises<CancelledError>();
  std::exception_ptr cancelled;
  try {
    std::vector<uint8_t> frame = co_await readLp(conn, AutonatMsgMaxSize);
    auto decoded = AutonatMsg::decode(frame);
    if (!decoded) throw AutonatError(decoded.error().message);
    AutonatMsg msg = std::move(decoded).value();
    // A message without a type passes here and is judged by its dial part in handleDial.
    if (msg.msgType && *msg.msgType != MsgType::Dial) throw AutonatError("Message type should be dial");
    co_await self->handleDial(conn, std::move(msg));
  } catch (const CancelledError&) {
    SVP_TRACE("cancelled autonat handler", topics = "zeze2r autonat");
    // Kept until the stream is closed, because a coroutine cannot await inside a handler. Other
    // errors end here with a log entry, and the peer sees only the stream close.
    cancelled = std::current_exception();
  } catch (const results::CatchableError& e) {
    SVP_DEBUG("exception in autonat handler", topics = "zeze2r autonat", ("description", e.message()),
              ("stream", conn->shortLog()));
  }
  SVP_TRACE("exiting autonat handler", topics = "zeze2r autonat", ("stream", conn->shortLog()));
  co_await conn->close();
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace

Future<void> sendResponseOk(ConnectionRef conn, MultiAddress ma) {
  AutonatMsg msg;
  msg.msgType = MsgType::DialResponse;
  msg.response = AutonatDialResponse{ResponseStatus::Ok, std::string("Ok"), std::move(ma)};
  return sendMessage(std::move(conn), std::move(msg), true);
}

Future<void> sendResponseError(ConnectionRef conn, ResponseStatus status, std::string text) {
  AutonatMsg msg;
  msg.msgType = MsgType::DialResponse;
  msg.response = AutonatDialResponse{status, std::nullopt, std::nullopt};
  // An empty text leaves the field unset instead of sending an empty string.
  if (!text.empty()) msg.response->text = std::move(text);
  return sendMessage(std::move(conn), std::move(msg), false);
}

AutonatRef Autonat::create(const HostViewRef& sw, int64_t semSize, orvane::Duration dialTimeout) {
  AutonatRef a(new Autonat());
  a->sw = sw;
  a->dialTimeout = dialTimeout;
  // The semaphore's size is the number of requests that may be dialling back at one time.
  a->sem = orvane::newAsyncSemaphore(static_cast<intptr_t>(semSize));
  // A plain pointer: the protocol owns its handler.
  Autonat* self = a.get();
  a->setHandler([self](ConnectionRef conn, std::string) { return handleStream(AutonatRef(self), std::move(conn)); });
  a->setCodec(AutonatCodec);
  return a;
}

// Checks the request in order and answers the first failure with its own status. This is a plain
// function that returns the future of the chosen reply or of tryDial, so nothing is dialled until
// every check has passed.
Future<void> Autonat::handleDial(ConnectionRef conn, AutonatMsg msg) {
  if (!msg.dial) return sendResponseError(conn, ResponseStatus::BadRequest, "Missing Dial");
  if (!msg.dial->peerInfo) return sendResponseError(conn, ResponseStatus::BadRequest, "Missing Peer Info");
  const AutonatPeerInfo& info = *msg.dial->peerInfo;
  // The id is optional, but one that is given must match the peer on this connection, so a peer
  // can ask only on its own behalf.
  if (info.id && !(*info.id == conn->peerId))
    return sendResponseError(conn, ResponseStatus::BadRequest, "PeerId mismatch");
  if (!conn->observedAddr) return sendResponseError(conn, ResponseStatus::BadRequest, "Missing observed address");
  const MultiAddress observed = *conn->observedAddr;
  auto relayed = isRelayed(observed);
  if (!relayed) return sendResponseError(conn, ResponseStatus::DialRefused, "Invalid observed address");
  // A relayed connection shows the relay's address, not the peer's, so its IP is no basis for a
  // dial-back.
  if (*relayed)
    return sendResponseError(conn, ResponseStatus::DialRefused, "Refused to dial a relayed observed address");
  auto observedIp = partAt(observed, 0);
  if (!observedIp) return sendResponseError(conn, ResponseStatus::InternalError, "Wrong observed address");
  if (!match(patterns::IP, *observedIp))
    return sendResponseError(conn, ResponseStatus::InternalError, "Expected an IP address");

  std::unordered_set<MultiAddress> set(64);
  std::vector<MultiAddress> candidates;  // the set's members, in the order they joined
  auto addCandidate = [&](const MultiAddress& ma) {
    // Rewriting can make different candidates equal: two private IPs with the same port both
    // become the observed IP with that port, and are dialled once.
    if (set.insert(ma).second) candidates.push_back(ma);
  };
  // The observed address goes first and counts towards the limit below, so the request can add at
  // most one fewer than AutonatMaxCandidates.
  addCandidate(observed);
  SVP_TRACE("addrs received", topics = "zeze2r autonat", ("addrs", shortLog(info.addrs)));
  for (const MultiAddress& candidate : info.addrs) {
    auto dialable = rewritten(candidate, *observedIp);
    if (!dialable) continue;
    addCandidate(*dialable);
    if (set.size() >= AutonatMaxCandidates) break;
  }
  SVP_TRACE("trying to dial", topics = "zeze2r autonat", ("addrs", shortLog(candidates)));
  return tryDial(std::move(conn), std::move(candidates));
}

// Runs the dial-back under one semaphore slot. The timeout applies to the wait for the slot and
// again to the dialling, so with 15 s a request may take about 30 s before its answer is sent.
Future<void> Autonat::tryDial(ConnectionRef conn, std::vector<MultiAddress> addrs) {
  co_await orvane::raises<DialFailedError, CancelledError>();
  // Keeps the protocol, and with it the semaphore, alive across the waits below.
  const AutonatRef self(this);
  auto s = sw.lock();
  if (!s) co_return;
  // The slot wait is bounded: a queue of streams held open for as long as
  // others take would let any peer pin this host's streams.
  auto slot = sem->acquire();
  bool gotSlot = false;
  try {
    co_await orvane::wait(slot, dialTimeout);
    gotSlot = true;
  } catch (const orvane::AsyncTimeoutError&) {
  }
  // No slot is held on this path, so it returns before the part that releases one.
  if (!gotSlot) {
    co_await sendResponseError(conn, ResponseStatus::DialRefused, "Too many concurrent dial requests");
    co_return;
  }
  std::vector<Future<std::optional<MultiAddress>>> attempts;
  // Errors raised while the slot is held are kept here, so that the release and the cancellations
  // run before they are rethrown.
  std::exception_ptr failure;
  Future<MuxerRef> expected;
  try {
    // Registered before any attempt starts. If the host refuses the expectation, the request is
    // answered with DialRefused and nothing is dialled.
    expected = s->expectConnection(conn->peerId, Direction::Out);
    if (expected.failed()) {
      std::string text = "Already expecting an outgoing connection";
      try {
        expected.read();
      } catch (const AlreadyExpectingConnectionError& e) {
        text = e.message();
      }
      co_await sendResponseError(conn, ResponseStatus::DialRefused, text);
    } else {
      // One attempt for each address, so that a slow or dead address does not delay the others.
      for (const MultiAddress& ma : addrs) attempts.push_back(s->tryDial(conn->peerId, {ma}));
      // The handlers below only note the outcome, and the reply is sent after them, because a
      // coroutine cannot await inside a handler.
      enum class Outcome { Answered, AllFailed, Timeout } outcome = Outcome::Answered;
      std::string description;
      try {
        auto first = co_await orvane::wait(anyCompleted(attempts), dialTimeout);
        orvane::cancelSoon(expected);
        std::optional<MultiAddress> observedBack = first.read();
        // An attempt can complete without yielding an address. That is reported as DialError,
        // since an Ok reply has to name the address that was reached.
        if (observedBack) co_await sendResponseOk(conn, *observedBack);
        else co_await sendResponseError(conn, ResponseStatus::DialError, "Missing observed address");
      } catch (const AllFuturesFailedError& e) {
        outcome = Outcome::AllFailed;
        description = e.message();
      } catch (const orvane::AsyncTimeoutError& e) {
        outcome = Outcome::Timeout;
        description = e.message();
      }
      if (outcome != Outcome::Answered) {
        orvane::cancelSoon(expected);
        if (outcome == Outcome::AllFailed) {
          SVP_DEBUG("All dial attempts failed", topics = "zeze2r autonat", ("addrs", shortLog(addrs)),
                    ("description", description));
          co_await sendResponseError(conn, ResponseStatus::DialError, "All dial attempts failed");
        } else {
          SVP_DEBUG("Dial timeout", topics = "zeze2r autonat", ("addrs", shortLog(addrs)),
                    ("description", description));
          co_await sendResponseError(conn, ResponseStatus::DialError, "Dial timeout");
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Covers the paths on which an exception skipped the earlier cancellation of the expectation.
  if (expected && !expected.finished()) orvane::cancelSoon(expected);
  sem->release();
  // The first completed attempt settles the request, and a timeout settles it with none. Attempts
  // still running are cancelled so that they do not go on dialling after the answer.
  for (auto& a : attempts)
    if (!a.finished()) orvane::cancelSoon(a);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zeze2r::autonat
