/*
 * Sends one payload to one peer and, for requests, reads one reply, keeping the stream in a
 * per-peer entry for the next request. The public send calls all lead to send, which finds or
 * makes the entry, takes its lock, gets a stream from prepStream and runs exchange on it, going
 * round again only when a kept stream failed. dropPeer and stop do not take the lock: they mark
 * entries invalidated and reset the kept streams, and prepStream checks the mark around its dial.
 * Work that outlives a send, such as late dials and closing streams, goes to the cleanups list,
 * which stop waits for.
 */
#include "zeze2r/protocols/kademlia/message_sender.hpp"

#include "orvane/combinators.hpp"
#include "orvane/on_cancel.hpp"
#include "results/exception_text.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"
#include "zeze2r/switch/dial.hpp"
#include "zeze2r/switch/host_view.hpp"

namespace zeze2r::kademlia {

using orvane::CancelledError;
using orvane::Duration;
using orvane::Future;
using orvane::Moment;
using results::err;
using results::ok;

std::string_view enumName(SendStage s) noexcept {
  switch (s) {
    case SendStage::waitStage: return "waitStage";
    case SendStage::dialStage: return "dialStage";
    case SendStage::refusedStage: return "refusedStage";
    case SendStage::writeStage: return "writeStage";
    case SendStage::readStage: return "readStage";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "waitStage";
}

// For example "dialStage: timed out dialing the peer".
std::string SendError::text() const { return std::string(enumName(stage)) + ": " + msg; }

namespace {

using PrepResult = results::Result<PreparedStream, SendError>;

// Moment subtraction is never negative, so a passed deadline gives zero. That is why the callers
// test for equality with ZeroDuration.
Duration timeLeft(Moment deadline) { return deadline - Moment::now(); }

SendError sendError(SendStage stage, std::string msg) { return SendError::init(stage, std::move(msg)); }

// The message of a failed future's error.
std::string failureText(const orvane::AnyFuture& f) {
  std::string text = results::exceptionText(f.error());
  return text.empty() ? "unknown error" : text;
}

// Finished futures are removed on each call, so the list does not grow with every stream ever
// closed.
void addCleanup(MessageSender& ms, Future<void> f) {
  std::erase_if(ms.cleanups, [](const Future<void>& c) { return c.finished(); });
  ms.cleanups.push_back(std::move(f));
}

void releaseLock(PeerMessageSender& entry) {
  try {
    entry.lock->release();
  } catch (const orvane::AsyncLockError& e) {
    results::raiseAssertionDefect(std::string("peer message sender lock released without acquire: ") + e.message());
  }
}

// A lock acquisition given up by its waiter: the lock is released once
// (if ever) it is granted.
void abandonAcquire(const PeerMessageSenderRef& entry, const Future<void>& acq) {
  // The grant can arrive in the same turn as the timeout or cancellation. The lock is then already
  // ours, and without this release every later send to the peer would wait in vain.
  if (acq.completed()) {
    releaseLock(*entry);
    return;
  }
  if (acq.finished()) return;
  struct Env final : orvane::RcObject {
    PeerMessageSenderRef entry;
    Future<void> acq;
  };
  auto env = orvane::makeRef<Env>();
  env->entry = entry;
  env->acq = acq;
  // Cancellation is only requested below, so the lock may still be granted before it takes effect.
  // The callback covers that case, and env keeps the entry and the future alive until then.
  orvane::addCallback(acq.get(), orvane::InternalAsyncCallback{[](orvane::RcObject* e, void*) {
                                                                 auto* s = static_cast<Env*>(e);
                                                                 if (s->acq.completed()) releaseLock(*s->entry);
                                                               },
                                                               env, nullptr});
  orvane::cancelSoon(acq);
}

Future<void> discardStream(PeerMessageSenderRef entry, ConnectionRef stream) {
  co_await orvane::raises<CancelledError>();
  // Cleared before the reset suspends, so that nobody picks up the dying stream. The comparison
  // leaves the field alone if it no longer holds this stream.
  if (entry->stream == stream) entry->stream = nullptr;
  co_await stream->resetStream();
}

// Tries an orderly close until the deadline and falls back to a reset. It raises nothing, so it
// can run unattended in the cleanups list.
Future<void> retireStream(ConnectionRef stream, Moment deadline) {
  co_await orvane::raises<>();
  const bool inTime = co_await orvane::noCancel(orvane::withTimeout(stream->closeWithEOF(), timeLeft(deadline)));
  if (!inTime) co_await orvane::noCancel(stream->resetStream());
}

// Waits for an abandoned dial to end by itself, then resets the stream it may have produced, which
// no entry would ever hold. As a cleanup it also makes stop wait for that dial.
Future<void> dropLateDial(Future<ConnectionRef> dial) {
  co_await orvane::raises<>();
  co_await orvane::noCancel(orvane::join(dial));
  if (dial.completed() && dial.value()) co_await orvane::noCancel(dial.value()->resetStream());
}

// Absent addresses are the address book's, read only when a stream must
// be dialled: a request on a kept stream needs none.
using DialAddrs = std::optional<std::vector<MultiAddress>>;

Future<PrepResult> prepStream(PeerMessageSenderRef entry, Moment deadline, MessageSenderRef ms, PeerId peerId,
                              DialAddrs addrs) {
  co_await orvane::raises<CancelledError>();
  if (entry->invalidated) co_return err(sendError(SendStage::dialStage, "peer message sender invalidated"));
  if (entry->stream) {
    ConnectionRef kept = entry->stream;
    // A kept stream may have ended while idle. Replacing it here avoids a doomed exchange and does
    // not count as a reuse failure.
    if (kept->closed() || kept->atEof()) {
      co_await discardStream(entry, kept);
    } else {
      kadMetrics().streamReuses->inc();
      co_return ok(PreparedStream{kept, true});
    }
  }
  // Measured after the discard above, which may have suspended and used up time.
  const Duration left = timeLeft(deadline);
  if (left == orvane::ZeroDuration) co_return err(sendError(SendStage::waitStage, "timed out before dialing"));
  auto sw = ms->sw.lock();
  if (!sw) co_return err(sendError(SendStage::dialStage, "message sender stopped"));
  // A list given by the caller is used even when empty; only an absent one is read from the
  // address book.
  std::vector<MultiAddress> dialAddrs = addrs ? std::move(*addrs) : sw->peerStore()->book<AddressBook>()[peerId];
  Future<ConnectionRef> dial = sw->dial(peerId, std::move(dialAddrs), ms->codec);
  bool inTime = false;
  // The wait goes through join, so that giving up ends the wait and leaves the dial to
  // dropLateDial.
  SVP_ON_CANCEL(inTime = co_await orvane::withTimeout(orvane::join(dial), left), addCleanup(*ms, dropLateDial(dial)));
  if (!inTime || !dial.finished()) {
    addCleanup(*ms, dropLateDial(dial));
    co_return err(sendError(SendStage::dialStage, "timed out dialing the peer"));
  }
  if (!dial.completed()) co_return err(sendError(SendStage::refusedStage, failureText(dial)));
  ConnectionRef stream = dial.value();
  // dropPeer or stop may have run during the dial. They have already dealt with the entry's
  // stream, so one stored now would be left without anyone to reset it.
  if (entry->invalidated) {
    co_await orvane::noCancel(stream->resetStream());
    co_return err(sendError(SendStage::dialStage, "peer message sender invalidated"));
  }
  entry->stream = stream;
  kadMetrics().streamsOpened->inc();
  co_return ok(PreparedStream{stream, false});
}

// Cancels `f` and waits for it to end, ignoring further cancellation.
Future<void> settle(const orvane::AnyFuture& f) { return orvane::noCancel(orvane::cancelAndWait(f)); }

// Writes the length-prefixed payload, then reads one reply if asked to, both against the same
// deadline. It leaves the stream as it is on failure; send discards it.
Future<SendResult> exchange(Moment deadline, ConnectionRef stream, std::vector<uint8_t> payload, bool awaitReply,
                            int64_t maxMsgSize) {
  co_await orvane::raises<CancelledError>();
  Duration left = timeLeft(deadline);
  if (left == orvane::ZeroDuration) co_return err(sendError(SendStage::writeStage, "timed out before writing"));
  Future<void> write = stream->write(lpFrame(payload));
  bool inTime = false;
  SVP_ON_CANCEL(inTime = co_await orvane::withTimeout(write, left), co_await settle(write));
  if (!inTime) {
    // The write is ended before returning, so it is no longer running when the caller resets the
    // stream.
    co_await settle(write);
    co_return err(sendError(SendStage::writeStage, "timed out writing"));
  }
  if (!write.completed()) co_return err(sendError(SendStage::writeStage, failureText(write)));
  // A one-way message succeeds with empty bytes, which sendMessage drops.
  if (!awaitReply) co_return ok(std::vector<uint8_t>{});

  left = timeLeft(deadline);
  if (left == orvane::ZeroDuration) co_return err(sendError(SendStage::readStage, "timed out waiting for reply"));
  Future<std::vector<uint8_t>> read = readLp(stream, maxMsgSize);
  SVP_ON_CANCEL(inTime = co_await orvane::withTimeout(read, left), co_await settle(read));
  if (!inTime) co_return err(sendError(SendStage::readStage, "timed out waiting for reply"));
  if (!read.completed()) co_return err(sendError(SendStage::readStage, failureText(read)));
  co_return ok(read.value());
}

// Step out of a send: the entry leaves the table once nobody uses it and
// it keeps no stream, unless a newer entry took its place.
struct UserGuard {
  MessageSenderRef ms;
  PeerMessageSenderRef entry;
  PeerId peerId;
  ~UserGuard() {
    entry->users -= 1;
    // Waiters count as users. Erasing the entry under them would let a new send make a second
    // entry with its own lock, and two sends could then talk to the peer at once.
    if (entry->users > 0 || entry->stream) return;
    auto it = ms->senders.find(peerId);
    if (it != ms->senders.end() && it->second == entry) ms->senders.erase(it);
  }
};

struct LockGuard {
  PeerMessageSenderRef entry;
  ~LockGuard() { releaseLock(*entry); }
};

Future<SendResult> send(MessageSenderRef ms, PeerId peerId, Duration timeout, DialAddrs addrs,
                        std::vector<uint8_t> payload, bool awaitReply) {
  co_await orvane::raises<CancelledError>();
  if (ms->stopped) co_return err(sendError(SendStage::dialStage, "message sender stopped"));
  PeerMessageSenderRef& slot = ms->senders[peerId];
  if (!slot) slot = std::make_shared<PeerMessageSender>();
  // A copy, since dropPeer may erase the table's slot while this send is suspended.
  PeerMessageSenderRef entry = slot;
  entry->users += 1;
  UserGuard users{ms, entry, peerId};

  // Taken before the lock is waited for, so that wait uses up time as well. With a timeout of 10
  // s, 2 s of waiting, 3 s of dialing and 1 s of writing leave 4 s for the reply.
  const Moment deadline = Moment::now() + timeout;
  Future<void> acq = entry->lock->acquire();
  bool inTime = false;
  SVP_ON_CANCEL(inTime = co_await orvane::withTimeout(acq, timeout), abandonAcquire(entry, acq));
  if (!inTime || !acq.completed()) {
    abandonAcquire(entry, acq);
    co_return err(sendError(SendStage::waitStage, "timed out waiting for the peer's stream"));
  }
  // Declared after users and so destroyed first: the lock is released before the user count falls.
  LockGuard held{entry};

  for (;;) {
    // addrs is passed as a copy, because prepStream moves from its own and a second round needs
    // them again.
    PrepResult prepared = co_await prepStream(entry, deadline, ms, peerId, addrs);
    if (prepared.isErr()) co_return err(prepared.error());
    const ConnectionRef stream = prepared.value().stream;
    const bool reused = prepared.value().reused;
    Future<SendResult> ex = exchange(deadline, stream, payload, awaitReply, ms->maxMsgSize);
    SendResult sendRes;
    // A cancelled exchange may leave a reply under way, which the next request would take for its
    // own, so the stream cannot be kept.
    SVP_ON_CANCEL(sendRes = co_await ex, co_await orvane::noCancel(discardStream(entry, stream)));
    if (sendRes.isErr()) {
      co_await discardStream(entry, stream);
      // A kept stream may have died unnoticed since its last use, so its failure earns another
      // try. The discard left the entry without a stream, so the next round dials a new one, whose
      // failure is final. The peer may thus receive the payload twice.
      if (reused && timeLeft(deadline) > orvane::ZeroDuration) {
        entry->reuseFailures += 1;
        kadMetrics().streamReuseFailures->inc();
        continue;
      }
      co_return sendRes;
    }
    // Streams are not kept after one-way messages, nor once the entry has reached its limit of
    // reuse failures. With a limit of 3, the third failure still gets its retry, but that new
    // stream is retired after the reply.
    if (!awaitReply || entry->reuseFailures >= ms->maxReuseFailures) {
      if (entry->stream == stream) entry->stream = nullptr;
      // Closing runs in the background with a fresh timeout, so the caller gets the result without
      // waiting for it.
      addCleanup(*ms, retireStream(stream, Moment::now() + timeout));
    }
    co_return sendRes;
  }
}

Future<void> onPeerDisconnected(std::weak_ptr<MessageSender> weak, PeerId peerId) {
  co_await orvane::raises<CancelledError>();
  auto ms = weak.lock();
  if (!ms) co_return;
  auto sw = ms->sw.lock();
  // Other connections to the peer may remain, and the kept stream may run over one of them.
  if (sw && sw->isConnected(peerId)) co_return;
  co_await dropPeer(ms, peerId);
}

}  // namespace

MessageSenderRef newMessageSender(const std::shared_ptr<HostView>& sw, std::string codec, int64_t maxMsgSize,
                                  int64_t maxReuseFailures) {
  auto ms = std::make_shared<MessageSender>();
  ms->sw = sw;
  ms->codec = std::move(codec);
  ms->maxMsgSize = maxMsgSize;
  ms->maxReuseFailures = maxReuseFailures;
  // The sender owns this handler, so a strong reference inside it would form a cycle and keep the
  // sender alive for good.
  std::weak_ptr<MessageSender> weak = ms;
  ms->onDisconnect =
      makeConnEventHandler([weak](const PeerId& peerId, const ConnEvent&) { return onPeerDisconnected(weak, peerId); });
  if (sw) sw->addConnEventHandler(ms->onDisconnect, ConnEventKind::Disconnected);
  return ms;
}

Future<SendResult> sendRequest(MessageSenderRef ms, PeerId peerId, std::vector<MultiAddress> addrs,
                               std::vector<uint8_t> payload, Duration timeout) {
  return send(std::move(ms), std::move(peerId), timeout, std::move(addrs), std::move(payload), true);
}

Future<SendResult> sendRequestToKnownPeer(MessageSenderRef ms, PeerId peerId, std::vector<uint8_t> payload,
                                          Duration timeout) {
  return send(std::move(ms), std::move(peerId), timeout, std::nullopt, std::move(payload), true);
}

Future<results::Result<void, SendError>> sendMessage(MessageSenderRef ms, PeerId peerId,
                                                     std::vector<MultiAddress> addrs, std::vector<uint8_t> payload,
                                                     Duration timeout) {
  co_await orvane::raises<CancelledError>();
  SendResult r = co_await send(std::move(ms), std::move(peerId), timeout, std::move(addrs), std::move(payload), false);
  if (r.isErr()) co_return err(r.error());
  co_return ok();
}

Future<void> dropPeer(MessageSenderRef ms, PeerId peerId) {
  co_await orvane::raises<CancelledError>();
  auto it = ms->senders.find(peerId);
  if (it == ms->senders.end()) co_return;
  PeerMessageSenderRef entry = it->second;
  // Erased before the reset suspends, so a send that starts meanwhile gets a new entry. Sends
  // already holding the old one fail at prepStream's check.
  ms->senders.erase(it);
  entry->invalidated = true;
  ConnectionRef stream = std::move(entry->stream);
  entry->stream = nullptr;
  if (stream) co_await stream->resetStream();
}

Future<void> stop(MessageSenderRef ms) {
  co_await orvane::raises<>();
  if (ms->stopped) co_return;
  // Set before anything suspends, so new sends are refused and a second call returns at once,
  // without waiting for the first.
  ms->stopped = true;
  if (auto sw = ms->sw.lock()) sw->removeConnEventHandler(ms->onDisconnect, ConnEventKind::Disconnected);
  // Moved out because the loop suspends, and sends that end meanwhile erase from ms->senders,
  // which would upset the iteration.
  auto senders = std::move(ms->senders);
  ms->senders.clear();
  for (auto& [peer, entry] : senders) {
    entry->invalidated = true;
    ConnectionRef stream = std::move(entry->stream);
    entry->stream = nullptr;
    if (stream) co_await orvane::noCancel(stream->resetStream());
  }
  // Taken after the loop, so clean-ups added while the streams were being reset are waited for
  // too.
  auto cleanups = std::move(ms->cleanups);
  ms->cleanups.clear();
  co_await orvane::noCancel(orvane::allFutures(cleanups));
}

}  // namespace zeze2r::kademlia
