/*
 * Serves circuits to other peers: it grants reservations, connects a source to a reserved
 * destination, and copies bytes between the two streams until the circuit ends. A v2 stream enters
 * at `handleHopStreamV2`, which decodes one message and passes it to `handleReserve` or
 * `handleConnect`; `handleHop` takes v1 requests that are already decoded. All three paths share
 * the `rsvp` table and the per-peer counts, which guards raise and lower. `setup` must come before
 * requests are served, since the handlers get the host through `switchRef`. `start` and `stop`
 * govern just the loop that expires reservations.
 */
#include "zeze2r/protocols/connectivity/relay/relay.hpp"

#include <chrono>

#include "orvane/heartbeat.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/connectivity/relay/utils.hpp"
#include "zeze2r/utils/heartbeat_log.hpp"

namespace zeze2r::relay {

namespace {

constexpr const char* kTopics = "zeze2r relay";
constexpr int64_t kNanos = 1'000'000'000;

// Gives back a future that is already finished, for functions that do their work without waiting.
Future<void> completed() {
  auto f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

// Sets the gauge from the table's size instead of stepping it up and down, so it can't drift. Code
// that adds to or erases from `rsvp` has to call this afterwards.
void setGauge(const Relay& r) { relayMetrics().reservationsActive->set(static_cast<double>(r.rsvp.size())); }

// Raises a count on construction and lowers it on every way out.
struct CountGuard {
  int64_t& count;
  explicit CountGuard(int64_t& c) : count(c) { ++count; }
  ~CountGuard() { --count; }
  CountGuard(const CountGuard&) = delete;
  CountGuard& operator=(const CountGuard&) = delete;
};

// The two per-peer counts of one circuit; the table keeps no entry at 0.
struct PeerCountGuard {
  // An owning reference: the destructor writes to `peerCount`, so the relay has to live at least
  // as long as the guard.
  RelayRef r;
  PeerId src, dst;
  PeerCountGuard(RelayRef relay, PeerId s, PeerId d) : r(std::move(relay)), src(std::move(s)), dst(std::move(d)) {
    ++r->peerCount[src];
    ++r->peerCount[dst];
  }
  ~PeerCountGuard() {
    lower(src);
    lower(dst);
  }
  // Lowers one step and drops the entry at 0, which keeps the table limited to peers with circuits
  // in progress. If source and destination are the same peer, the constructor raises its entry by
  // 2; the first call here leaves 1 and the second erases it.
  void lower(const PeerId& p) {
    auto it = r->peerCount.find(p);
    if (it != r->peerCount.end() && --it->second <= 0) r->peerCount.erase(it);
  }
  PeerCountGuard(const PeerCountGuard&) = delete;
  PeerCountGuard& operator=(const PeerCountGuard&) = delete;
};

// Looks up with `find` because `operator[]` would insert a zero entry for every peer asked about.
int64_t countOf(const Relay& r, const PeerId& p) {
  auto it = r.peerCount.find(p);
  return it == r.peerCount.end() ? 0 : it->second;
}

Future<void> writeHop(const ConnectionRef& conn, const HopMessage& msg) { return conn->write(lpFrame(encode(msg))); }

}  // namespace

int64_t systemUtcNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The relay holds the host weakly and so doesn't keep it alive. Callers keep the returned
// reference in a local across their waits. Raises when `setup` has not run or the host is gone.
HostViewRef Relay::switchRef() const {
  HostViewRef s = sw.lock();
  if (!s) results::raiseAssertionDefect("relay used before setup");
  return s;
}

void Relay::setup(const HostViewRef& s) {
  sw = s;
  Relay* self = this;
  // The handler is kept in a member as well as registered, and it updates the gauge together with
  // the table.
  peerLeft_ = makePeerEventHandler([self](const PeerId& peer, const PeerEvent&) -> Future<void> {
    self->rsvp.erase(peer);
    setGauge(*self);
    return completed();
  });
  s->addPeerEventHandler(peerLeft_, PeerEventKind::Left);
}

Future<void> Relay::start() {
  if (reservationLoop) {
    SVP_WARN("Starting relay twice", topics = kTopics);
    return completed();
  }
  reservationLoop = deletesReservation(RelayRef(this));
  started = true;
  return completed();
}

Future<void> Relay::stop() {
  if (!reservationLoop) {
    SVP_WARN("Stopping relay without starting it", topics = kTopics);
    return completed();
  }
  started = false;
  relayMetrics().reservationsActive->set(0);
  orvane::cancelSoon(reservationLoop);
  // An empty future is what marks the loop as not running. Without this reset a later `start`
  // would take the loop for running and only log its warning.
  reservationLoop = Future<void>();
  return completed();
}

void Relay::expireReservations() {
  const int64_t now = utcNow();
  std::vector<PeerId> keys;
  keys.reserve(rsvp.size());
  // The keys are copied first because erasing an entry inside a range-for over the map would
  // invalidate the iterator the loop stands on.
  for (const auto& [peer, _] : rsvp) keys.push_back(peer);
  for (const PeerId& k : keys) {
    auto it = rsvp.find(k);
    if (it != rsvp.end() && it->second < now) rsvp.erase(it);
  }
  setGauge(*this);
}

Future<void> deletesReservation(RelayRef r) {
  // The loop holds the relay through a plain pointer: stop cancels it
  // before the relay can go.
  Relay* self = r.get();
  return orvane::heartbeat(
      "Reservation timeout", orvane::seconds(r->heartbeatSleepTime),
      [self] {
        self->expireReservations();
        return completed();
      },
      logMissedHeartbeat<"zeze2r relay">);
}

Future<void> Relay::handleHopStreamV2(ConnectionRef conn) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  // Holds a reference in the coroutine's frame, so the relay survives the waits below even if the
  // other owners let go. The other handlers do the same.
  const RelayRef self(this);
  // `msgSize` is passed as the bound on the frame read, 4096 by default.
  std::vector<uint8_t> frame = co_await readLp(conn, msgSize);
  auto decoded = HopMessage::decode(frame);
  if (!decoded) {
    co_await sendHopStatus(conn, StatusV2::MalformedMessage);
    co_return;
  }
  HopMessage msg = std::move(decoded).value();
  SVP_TRACE("relayv2 handle stream", topics = kTopics, ("hopMsg", toString(msg)));
  // The type is optional in a decoded message, so it has to be tested before the switch
  // dereferences it.
  if (!msg.msgType) {
    SVP_TRACE("relayv2 mesage type not set", topics = kTopics);
    co_await sendHopStatus(conn, StatusV2::MalformedMessage);
    co_return;
  }
  switch (*msg.msgType) {
    case HopMessageType::Reserve: co_await self->handleReserve(conn); break;
    case HopMessageType::Connect: co_await self->handleConnect(conn, std::move(msg)); break;
    default:
      SVP_TRACE("Unexpected relayv2 handshake", topics = kTopics, ("msgType", enumName(*msg.msgType)));
      co_await sendHopStatus(conn, StatusV2::MalformedMessage);
  }
}

Future<void> Relay::handleReserve(ConnectionRef conn) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  const RelayRef self(this);
  const RelayMetrics& m = relayMetrics();
  // The holder is the peer at the other end of the connection; the reserve request itself is not
  // consulted for an identity.
  const PeerId pid = conn->peerId;
  if (isRelayed(conn)) {
    m.reservationAttempts->inc(1, {"permission_denied"});
    SVP_TRACE("reservation attempt over relay connection", topics = kTopics, ("pid", shortLog(pid)));
    co_await sendHopStatus(conn, StatusV2::PermissionDenied);
    co_return;
  }
  // A holder renewing its own reservation is counted once: the renewal
  // replaces its entry instead of adding one.
  const int64_t held = static_cast<int64_t>(rsvp.size()) - (rsvp.contains(pid) ? 1 : 0);
  // The peer's own circuits and the reservations of others share one limit. With `maxCircuit` 128,
  // a table of 128 entries and no circuits for this peer, a newcomer has `held` 128 and is
  // refused, while a holder renewing has `held` 127 and passes.
  if (countOf(*this, pid) + held >= maxCircuit) {
    m.reservationAttempts->inc(1, {"limit"});
    SVP_TRACE("Too many reservations", topics = kTopics, ("pid", shortLog(pid)));
    co_await sendHopStatus(conn, StatusV2::ReservationRefused);
    co_return;
  }
  SVP_TRACE("reserving relay slot for", topics = kTopics, ("pid", shortLog(pid)));
  const HostViewRef s = switchRef();
  // The sum is in nanoseconds, the unit of the table. The division below rounds down to whole
  // seconds, so the expiry told to the holder is never later than the one stored here:
  // 5,900,000,000 ns is announced as second 5.
  const int64_t expiry = utcNow() + reservationTTL.value;
  const uint64_t expireSecs = static_cast<uint64_t>(expiry / kNanos);

  HopMessage answer;
  bool built = false;
  {
    Voucher v{s->peerInfo()->peerId, pid, expireSecs};
    auto env = signVoucher(s->peerInfo()->privateKey, s->peerInfo()->publicKey, v);
    auto suffix = MultiAddress::init("/p2p/" + toString(s->peerInfo()->peerId));
    if (env && suffix) {
      Reservation rsv;
      rsv.expire = expireSecs;
      rsv.svoucher = encode(env.value());
      // Set early and withdrawn if a single address can't be joined with the relay's `/p2p/`
      // suffix: the answer goes out with the full address list or not at all. A host without
      // addresses still yields a valid answer with an empty list.
      built = true;
      for (const MultiAddress& a : s->peerInfo()->addrs) {
        auto full = concat(a, suffix.value());
        if (!full) {
          built = false;
          break;
        }
        rsv.addrs.push_back(std::move(full).value());
      }
      answer.msgType = HopMessageType::Status;
      answer.reservation = std::move(rsv);
      answer.limit = limit;
      answer.status = StatusV2::Ok;
    }
  }
  if (!built) {
    m.reservationAttempts->inc(1, {"signing_error"});
    SVP_TRACE("error signing the voucher", topics = kTopics, ("pid", shortLog(pid)));
    co_return;
  }
  // The table changes only once the answer is complete, so a failure above leaves an earlier
  // reservation of this peer as it was. Storing comes before the write, so a connect request
  // handled while that write waits already finds the entry.
  rsvp[pid] = expiry;
  setGauge(*this);
  m.reservationAttempts->inc(1, {"success"});
  co_await writeHop(conn, answer);
}

namespace {

// The STOP handshake with the destination, then the source's Ok. Raises:
// SendStopError, LPStreamError kinds, CancelledError.
Future<void> sendStopMsg(RelayRef r, ConnectionRef conn, ConnectionRef stopStream, PeerId src) {
  co_await orvane::raises<SendStopError, LPStreamError, orvane::CancelledError>();
  StopMessage req;
  req.msgType = StopMessageType::Connect;
  req.peer = Peer{src, {}};
  req.limit = r->limit;
  // The destination is asked first and the source gets its Ok last. In the other order the source
  // could start sending into a circuit the destination then refuses.
  co_await stopStream->write(lpFrame(encode(req)));
  std::vector<uint8_t> frame = co_await readLp(stopStream, r->msgSize);
  auto answer = StopMessage::decode(frame);
  if (!answer) throw SendStopError("Malformed message");
  if (answer.value().msgType != StopMessageType::Status)
    throw SendStopError("Unexpected stop response, not a status message");
  if (answer.value().status != StatusV2::Ok) throw SendStopError("Relay stop failure");
  HopMessage ok;
  ok.msgType = HopMessageType::Status;
  ok.status = StatusV2::Ok;
  co_await writeHop(conn, ok);
}

}  // namespace

Future<void> Relay::handleConnect(ConnectionRef conn, HopMessage msg) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  const RelayRef self(this);
  const RelayMetrics& m = relayMetrics();
  if (isRelayed(conn)) {
    m.connections->inc(1, {"permission_denied"});
    SVP_TRACE("connection attempt over relay connection", topics = kTopics);
    co_await sendHopStatus(conn, StatusV2::PermissionDenied);
    co_return;
  }
  // Both levels are optional: the peer field may be missing, or present without an id. Testing
  // them here is what allows the dereference of `peerId` below.
  if (!msg.peer || !msg.peer->peerId) {
    co_await sendHopStatus(conn, StatusV2::MalformedMessage);
    co_return;
  }
  const PeerId src = conn->peerId;
  const PeerId dst = *msg.peer->peerId;
  // Only the destination needs a reservation, not the source. Presence in the table decides; the
  // expiry loop and the handler for leaving peers are what take entries out.
  if (!rsvp.contains(dst)) {
    m.connections->inc(1, {"no_reservation"});
    SVP_TRACE("refusing connection, no reservation", topics = kTopics, ("src", shortLog(src)), ("dst", shortLog(dst)));
    co_await sendHopStatus(conn, StatusV2::NoReservation);
    co_return;
  }
  PeerCountGuard counts(self, src, dst);
  // The guard has already counted this circuit, hence `>` and not `>=`. With a limit of 16, a peer
  // with 15 circuits goes to 16 and passes, and one with 16 goes to 17 and is refused. The refusal
  // path lowers the counts again when `counts` is destroyed.
  if (countOf(*this, src) > maxCircuitPerPeer || countOf(*this, dst) > maxCircuitPerPeer) {
    m.connections->inc(1, {"limit"});
    SVP_TRACE("too many connections", topics = kTopics, ("src", countOf(*this, src)), ("dst", countOf(*this, dst)),
              ("max", maxCircuitPerPeer));
    co_await sendHopStatus(conn, StatusV2::ResourceLimitExceeded);
    co_return;
  }
  const HostViewRef s = switchRef();
  ConnectionRef stopStream;
  try {
    stopStream = co_await s->dial(dst, std::string(RelayV2StopCodec));
  } catch (const DialFailedError& e) {
    m.connections->inc(1, {"dial_failed"});
    SVP_TRACE("error opening relay stream", topics = kTopics, ("dst", shortLog(dst)), ("description", e.message()));
  }
  if (!stopStream) {
    co_await sendHopStatus(conn, StatusV2::ConnectionFailed);
    co_return;
  }
  // C++ forbids `co_await` inside a catch handler, so the handlers only record what happened. The
  // status reply and the closing of `stopStream` follow outside, and a recorded exception is
  // rethrown at the very end.
  std::exception_ptr failure;
  std::optional<std::string> stopFailure;
  try {
    co_await sendStopMsg(self, conn, stopStream, src);
  } catch (const orvane::CancelledError&) {
    failure = std::current_exception();
  } catch (const results::CatchableError& e) {
    stopFailure = e.message();
  }
  if (stopFailure) {
    m.connections->inc(1, {"stop_failed"});
    SVP_TRACE("error sending stop message", topics = kTopics, ("description", *stopFailure));
    try {
      co_await sendHopStatus(conn, StatusV2::ConnectionFailed);
    } catch (const results::CatchableError&) {
      // Recorded instead of thrown at once, so that `stopStream` is still closed when the source
      // can't be told of the failure.
      failure = std::current_exception();
    }
  }
  if (!failure && !stopFailure) {
    SVP_TRACE("relaying connection", topics = kTopics, ("src", shortLog(src)), ("dst", shortLog(dst)));
    m.connections->inc(1, {"success"});
    m.circuitsActive->inc();
    // Each side gets its own wrapper, and a wrapper charges just the bytes written into it. The
    // two directions therefore have separate budgets of `limit.data` and don't share one. Both
    // timers start here, after the handshake, so its duration isn't charged.
    auto rconnSrc = RelayConnection::create(conn, limit.duration, limit.data);
    auto rconnDst = RelayConnection::create(stopStream, limit.duration, limit.data);
    try {
      co_await bridge(ConnectionRef(rconnSrc.get()), ConnectionRef(rconnDst.get()));
    } catch (const orvane::CancelledError&) {
      failure = std::current_exception();
    }
    co_await rconnSrc->close();
    co_await rconnDst->close();
    m.circuitsActive->dec();
  }
  // Reached on the failure paths too, where no wrapper was made that could have closed the stream.
  co_await stopStream->close();
  if (failure) std::rethrow_exception(failure);
}

Future<void> Relay::handleHop(ConnectionRef conn, RelayMessage msg) {
  co_await orvane::raises<orvane::CancelledError>();
  // Declared ahead of the guard so that it is destroyed after it: the guard lowers `streamCount`
  // inside the relay while the frame unwinds.
  const RelayRef self(this);
  CountGuard inProgress(streamCount);
  // The guard has counted this request already. With `maxCircuit` 128 and 100 reservations, the
  // 28th request in progress makes 28 + 100 = 128 and is refused.
  if (streamCount + static_cast<int64_t>(rsvp.size()) >= maxCircuit) {
    SVP_TRACE("refusing connection; too many active circuit", topics = kTopics, ("streamCount", streamCount),
              ("rsvp", rsvp.size()));
    co_await sendStatus(conn, StatusV1::HopCantSpeakRelay);
    co_return;
  }
  const HostViewRef s = switchRef();
  std::optional<StatusV1> refusal;
  // The order of the tests matters. The source must be the peer on this connection, so a peer can
  // ask only in its own name, and `dstPeer` is known to be set before the later branches
  // dereference it.
  if (!msg.srcPeer || !(msg.srcPeer->peerId == conn->peerId)) {
    refusal = StatusV1::HopSrcMultiaddrInvalid;
  } else if (!msg.dstPeer) {
    refusal = StatusV1::HopDstMultiaddrInvalid;
  } else if (msg.dstPeer->peerId == s->peerInfo()->peerId) {
    refusal = StatusV1::HopCantRelayToSelf;
  } else if (!s->isConnected(msg.dstPeer->peerId)) {
    SVP_TRACE("relay not connected to dst", topics = kTopics, ("dst", shortLog(msg.dstPeer->peerId)));
    refusal = StatusV1::HopNoConnToDst;
  }
  if (refusal) {
    co_await sendStatus(conn, *refusal);
    co_return;
  }
  const RelayPeer src = *msg.srcPeer;
  const RelayPeer dst = *msg.dstPeer;
  // Tested before the guard raises the counts, hence `>=`, where `handleConnect` raises first and
  // uses `>`. The bound is the same: a peer with 16 circuits gets no 17th. There is no wait
  // between a passed test and the guard, so the counts can't move in between.
  if (countOf(*this, src.peerId) >= maxCircuitPerPeer || countOf(*this, dst.peerId) >= maxCircuitPerPeer) {
    SVP_TRACE("refusing connection; too many connection from src or to dst", topics = kTopics,
              ("src", shortLog(src.peerId)), ("dst", shortLog(dst.peerId)));
    co_await sendStatus(conn, StatusV1::HopCantSpeakRelay);
    co_return;
  }
  PeerCountGuard counts(self, src.peerId, dst.peerId);
  ConnectionRef dstStream;
  try {
    dstStream = co_await s->dial(dst.peerId, std::string(RelayV1Codec));
  } catch (const DialFailedError& e) {
    SVP_TRACE("error opening relay stream", topics = kTopics, ("dst", shortLog(dst.peerId)),
              ("description", e.message()));
  }
  if (!dstStream) {
    co_await sendStatus(conn, StatusV1::HopCantDialDst);
    co_return;
  }
  std::exception_ptr cancelled;
  // A failed handshake and a cancellation are kept apart: the first is answered with a status to
  // the source, the second sends nothing more and only closes `dstStream` before it is rethrown.
  std::optional<StatusV1> failed;
  try {
    RelayMessage stop;
    stop.msgType = RelayType::Stop;
    stop.srcPeer = src;
    stop.dstPeer = dst;
    co_await dstStream->write(lpFrame(encode(stop)));
    std::vector<uint8_t> frame = co_await readLp(dstStream, msgSize);
    auto answer = RelayMessage::decode(frame);
    if (!answer) {
      SVP_TRACE("error reading stop response", topics = kTopics, ("response", answer.error().message));
      failed = StatusV1::HopCantOpenDstStream;
    } else if (answer.value().msgType != RelayType::Status || answer.value().status != StatusV1::Success) {
      SVP_TRACE("unexcepted relay stop response", topics = kTopics, ("msgRcvFromDst", toString(answer.value())));
      failed = StatusV1::HopCantOpenDstStream;
    }
  } catch (const orvane::CancelledError&) {
    cancelled = std::current_exception();
  } catch (const results::CatchableError& e) {
    SVP_TRACE("error writing stop handshake or reading stop response", topics = kTopics, ("description", e.message()));
    failed = StatusV1::HopCantOpenDstStream;
  }
  if (!cancelled) {
    try {
      if (failed) {
        co_await sendStatus(conn, *failed);
      } else {
        // Success has to be written before `bridge` starts, or bytes from the destination could
        // reach the source ahead of the status it is waiting for.
        co_await sendStatus(conn, StatusV1::Success);
        SVP_TRACE("relaying connection", topics = kTopics, ("src", shortLog(src.peerId)),
                  ("dst", shortLog(dst.peerId)));
        co_await bridge(conn, dstStream);
      }
    } catch (const orvane::CancelledError&) {
      cancelled = std::current_exception();
    }
  }
  co_await dstStream->close();
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace zeze2r::relay
