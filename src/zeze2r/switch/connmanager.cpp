/*
 * Keeps the register of connected peers, from the slot a connection takes to the events that
 * announce its end. Slots come from semaphores and return when the connection ends; storeMuxer
 * registers a muxer, starts its close watcher, wakes those waiting for the peer and raises the
 * Connected and Joined events. Departures run through onClose, dropPeer or close, which meet in
 * onPeerDisconnected. When a watermark is set, crossing it starts a trim that drops the lowest
 * scored peers. Background futures are kept in lists so that close can cancel or drain them, and
 * coroutines that use the manager hold a reference to it while suspended.
 */
#include "zeze2r/switch/connmanager.hpp"

#include <algorithm>

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/transports/transport.hpp"

namespace zeze2r {

const ConnManagerMetrics& connManagerMetrics() {
  static const ConnManagerMetrics m{
      metrics::newGauge("zeze2r_peers", "total connected peers"),
      metrics::newCounter("zeze2r_connections_opened", "connections opened", {"direction"}),
      metrics::newCounter("zeze2r_connections_closed", "connections closed", {"direction"}),
      metrics::newCounter("zeze2r_connmgr_trim_total", "total connection manager trim cycles"),
      metrics::newCounter("zeze2r_connmgr_pruned_peers_total", "total peers pruned by connection manager"),
  };
  return m;
}

// The -1 values keep create away from separate in and out limits, which it uses only when both are
// positive.
ConnectionLimits ConnectionLimits::maxTotal(int64_t maxConnections) {
  SVP_ASSERT(maxConnections > 0, "maxConnections must be > 0");
  return ConnectionLimits{maxConnections, -1, -1};
}

// Picks the first rule that applies: separate limits, one shared total, a shared default of 50, or
// no semaphore when only a watermark bounds the peers. With maxIn 20, maxOut 0 and maxConnections
// 100 the separate limits are passed over and both directions share 100 slots.
ConnManagerRef ConnManager::create(int64_t maxConnsPerPeer, std::optional<ConnectionLimits> limits,
                                   std::optional<WatermarkPolicy> watermark, PeerScoring scoring) {
  auto c = std::make_shared<ConnManager>();
  if (limits && limits->maxIn > 0 && limits->maxOut > 0) {
    c->inSema = orvane::newAsyncSemaphore(limits->maxIn);
    c->outSema = orvane::newAsyncSemaphore(limits->maxOut);
    c->maxConnectionsIn = limits->maxIn;
    c->maxConnectionsOut = limits->maxOut;
  } else if (limits && limits->maxConnections > 0) {
    // Both members point to one semaphore, so inbound and outbound connections draw on the same
    // pool.
    c->inSema = c->outSema = orvane::newAsyncSemaphore(limits->maxConnections);
    c->maxConnectionsIn = c->maxConnectionsOut = limits->maxConnections;
  } else if (!watermark) {
    c->inSema = c->outSema = orvane::newAsyncSemaphore(50);
    c->maxConnectionsIn = c->maxConnectionsOut = 50;
  } else {
    c->maxConnectionsIn = c->maxConnectionsOut = kUnlimitedSlots;
  }
  // Zero or a negative value selects the default of 2.
  c->maxConnsPerPeer = maxConnsPerPeer > 0 ? maxConnsPerPeer : 2;
  c->watermark = watermark;
  c->scoring = scoring;
  return c;
}

int64_t ConnManager::availableSlots(Direction dir) const {
  const auto& sema = semaphore(dir);
  return sema ? static_cast<int64_t>(sema->availableSlots()) : kUnlimitedSlots;
}

// Gives no slot when the pool is exhausted instead of waiting. The slot holds a shared pointer to
// the manager, so the manager must itself be owned by one. A slot handed out has to be returned
// once, through release or by passing it to trackConnection.
std::optional<ConnectionSlot> ConnManager::tryGetIncomingSlot() {
  if (inSema && !inSema->tryAcquire()) return std::nullopt;
  return ConnectionSlot{shared_from_this(), Direction::In};
}

// At the limit an ordinary dial throws, while a forced one still gets its slot.
ConnectionSlot ConnManager::getOutgoingSlot(bool forceDial) {
  if (outSema) {
    if (forceDial) {
      (void)outSema->acquire();  // taken at once, or queued for the next slot given back
    } else if (!outSema->tryAcquire()) {
      SVP_TRACE("Total outgoing connections limit reached", topics = "zeze2r connmanager");
      throw TooManyConnectionsError("Total outgoing connections limit reached");
    }
  }
  return ConnectionSlot{shared_from_this(), Direction::Out};
}

// Not idempotent: each call gives back one permit, and giving back more than were taken is raised
// as a defect. Without a semaphore there is nothing to return.
void release(const ConnectionSlot& slot) {
  const auto& sema = slot.connManager->semaphore(slot.direction);
  if (!sema) return;
  try {
    sema->release();
  } catch (const orvane::AsyncSemaphoreError&) {
    results::raiseAssertionDefect("semaphore released without acquire");
  }
}

namespace {

orvane::Future<void> slotMonitor(ConnectionSlot slot, ConnectionRef conn) {
  // The destructor returns the slot however the coroutine ends: connection finished, join failed
  // or monitor cancelled. Calling release after the wait would miss the cancelled case.
  struct ReleaseOnExit {
    ConnectionSlot slot;
    ~ReleaseOnExit() { release(slot); }
  } releaseOnExit{std::move(slot)};
  try {
    co_await conn->join();
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const results::CatchableError& e) {
    SVP_TRACE("Exception in semaphore monitor, ignoring", topics = "zeze2r connmanager",
              ("description", std::string(e.message())));
  }
}

}  // namespace

// The caller must not release the slot as well, since the monitor does so. The future is also put
// in slotMonitorFuts, which close cancels.
orvane::Future<void> ConnManager::trackConnection(const ConnectionSlot& slot, const ConnectionRef& conn) {
  orvane::Future<void> monitor = slotMonitor(slot, conn);
  trackFut(slotMonitorFuts, monitor);
  return monitor;
}

// An outbound muxer is preferred, an inbound one is the fallback, and a null reference means that
// neither exists.
MuxerRef ConnManager::selectMuxer(const PeerId& peerId) const {
  if (MuxerRef m = muxerStore.selectMuxer(peerId, Direction::Out)) return m;
  if (MuxerRef m = muxerStore.selectMuxer(peerId, Direction::In)) return m;
  SVP_TRACE("connection not found", topics = "zeze2r connmanager", ("peerId", shortLog(peerId)));
  return MuxerRef();
}

// Waiters for the same peer share one pending event; a finished one is replaced, as it could not
// signal again.
orvane::Future<void> ConnManager::getReadyEvent(const PeerId& peerId) {
  auto it = readyEvents.find(peerId);
  if (it != readyEvents.end() && !it->second.finished()) return it->second;
  auto ev = orvane::newFuture<void>();
  readyEvents.insert_or_assign(peerId, ev);
  return ev;
}

void ConnManager::notifyPeerReady(const PeerId& peerId) {
  // The peer is remembered as ready even if nobody waits yet, so a later waitForPeerReady returns
  // true at once.
  readyPeers.insert(peerId);
  auto it = readyEvents.find(peerId);
  if (it == readyEvents.end()) return;
  if (!it->second.finished()) orvane::complete(it->second);
  readyEvents.erase(it);
}

// Forgets a pending event without completing or cancelling it, which suits its caller: the last
// waiter, on its way out.
void ConnManager::clearReadyEvent(const PeerId& peerId) {
  auto it = readyEvents.find(peerId);
  if (it != readyEvents.end() && !it->second.finished()) readyEvents.erase(it);
}

void ConnManager::clearPeerReadyState(const PeerId& peerId) {
  readyPeers.erase(peerId);
  auto it = readyEvents.find(peerId);
  if (it == readyEvents.end()) return;
  // Cancelling wakes the waiters, whose final check then yields false instead of leaving them to
  // run into their timeout.
  orvane::cancelSoon(it->second);
  readyEvents.erase(it);
}

int64_t ConnManager::readyWaiterCount(const PeerId& peerId) const {
  auto it = readyWaiters.find(peerId);
  return it == readyWaiters.end() ? 0 : it->second;
}

// Returns true once the peer is ready, and false on timeout, on disconnection or when the manager
// is already closed. A timeout of zero or less waits without a limit.
orvane::Future<bool> ConnManager::waitForPeerReady(PeerId peerId, orvane::Duration timeout) {
  const ConnManagerRef self = shared_from_this();
  if (closed) co_return false;
  if (readyPeers.contains(peerId)) co_return true;
  const orvane::Future<void> ev = getReadyEvent(peerId);
  readyWaiters[peerId] += 1;
  // Counts this waiter out on every exit, including cancellation. With two waiters the first to
  // leave lowers the count from 2 to 1 and keeps the shared event; the second removes the count
  // and the event. It is declared after self, so it is destroyed while the manager is still held.
  struct LeaveOnExit {
    ConnManager& c;
    const PeerId& peerId;
    ~LeaveOnExit() {
      auto it = c.readyWaiters.find(peerId);
      if (it != c.readyWaiters.end() && --it->second > 0) return;
      if (it != c.readyWaiters.end()) c.readyWaiters.erase(it);
      c.clearReadyEvent(peerId);
    }
  } leave{*this, peerId};
  if (timeout > orvane::ZeroDuration) {
    const bool inTime = co_await orvane::withTimeout(orvane::join(ev), timeout);
    if (!inTime) co_return false;
  } else {
    co_await orvane::join(ev);
  }
  // The join only tells that the event ended, so its state decides: a cancelled event means the
  // peer went away.
  co_return ev.finished() && !ev.cancelled() && !ev.failed();
}

}  // namespace zeze2r

namespace zeze2r {

const char* enumName(PeerEventKind k) noexcept {
  switch (k) {
    case PeerEventKind::Left: return "Left";
    case PeerEventKind::Joined: return "Joined";
    case PeerEventKind::Identified: return "Identified";
  }
  return "";
}

const char* enumName(ConnEventKind k) noexcept { return k == ConnEventKind::Connected ? "Connected" : "Disconnected"; }

std::string toString(const PeerEvent& e) {
  std::string out = std::string("(kind: ") + enumName(e.kind);
  if (e.kind != PeerEventKind::Left) out += e.initiator ? ", initiator: true" : ", initiator: false";
  return out + ")";
}

std::string toString(const ConnEvent& e) {
  std::string out = std::string("(kind: ") + enumName(e.kind);
  if (e.kind == ConnEventKind::Connected) out += e.incoming ? ", incoming: true" : ", incoming: false";
  return out + ")";
}

namespace {

// An equal handler is not added twice, so one event calls it once.
template <class H>
void addHandler(std::vector<H>& set, const H& handler) {
  if (std::find(set.begin(), set.end(), handler) == set.end()) set.push_back(handler);
}

// Waits for every handler future, then reports the failed ones in start order.
orvane::Future<void> awaitHandlers(std::vector<orvane::Future<void>> futs) {
  for (const auto& f : futs) co_await orvane::join(f);
  for (const auto& f : futs) {
    if (!f.failed()) continue;
    SVP_DEBUG("A future has failed, enable trace logging for details", topics = "zeze2r connmanager",
              ("error", std::string(f.errorObject()->name())));
    SVP_TRACE("Exception message", topics = "zeze2r connmanager",
              ("description", std::string(f.errorObject()->message())));
  }
}

}  // namespace

void ConnManager::addConnEventHandler(const ConnEventHandler& handler, ConnEventKind kind) {
  addHandler(connEvents[static_cast<size_t>(kind)], handler);
}
void ConnManager::removeConnEventHandler(const ConnEventHandler& handler, ConnEventKind kind) {
  std::erase(connEvents[static_cast<size_t>(kind)], handler);
}
void ConnManager::addPeerEventHandler(const PeerEventHandler& handler, PeerEventKind kind) {
  addHandler(peerEvents[static_cast<size_t>(kind)], handler);
}
void ConnManager::removePeerEventHandler(const PeerEventHandler& handler, PeerEventKind kind) {
  std::erase(peerEvents[static_cast<size_t>(kind)], handler);
}

namespace {

// Starts every handler, waits for all of them and reports the failed ones;
// an error of the trigger itself other than cancellation is logged with
// `warning` (and the event's text when `warnWithEvent`).
template <class Handler, class Event>
orvane::Future<void> runHandlers(std::vector<Handler> handlers, PeerId peerId, Event event, const char* triggering,
                                 std::string eventProperty, const char* warning, bool warnWithEvent) {
  try {
    SVP_TRACE(triggering, topics = "zeze2r connmanager", ("peer", shortLog(peerId)), ("event", eventProperty));
    std::vector<orvane::Future<void>> futs;
    // Every handler is started before the first wait, so a slow one does not delay the start of
    // the others.
    for (const auto& h : handlers) futs.push_back((*h)(peerId, event));
    co_await awaitHandlers(std::move(futs));
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const results::CatchableError& e) {
    if (warnWithEvent)
      SVP_WARN(warning, topics = "zeze2r connmanager", ("description", std::string(e.message())),
               ("peer", shortLog(peerId)), ("event", toString(event)));
    else
      SVP_WARN(warning, topics = "zeze2r connmanager", ("description", std::string(e.message())),
               ("peer", shortLog(peerId)));
  }
}

}  // namespace

// The handler list is copied because a handler may add or remove handlers while the event is
// running, which would disturb iteration over the live list. A change made during an event takes
// effect from the next one.
orvane::Future<void> ConnManager::triggerPeerEvents(PeerId peerId, PeerEvent event) {
  const ConnManagerRef self = shared_from_this();
  SVP_TRACE("About to trigger peer events", topics = "zeze2r connmanager", ("peer", shortLog(peerId)));
  const std::vector<PeerEventHandler> handlers = peerEvents[static_cast<size_t>(event.kind)];  // a snapshot
  if (handlers.empty()) co_return;
  co_await runHandlers(handlers, peerId, event, "triggering peer events", toString(event),
                       "Exception in triggerPeerEvents", false);
}

orvane::Future<void> ConnManager::triggerConnEvent(PeerId peerId, ConnEvent event) {
  const ConnManagerRef self = shared_from_this();
  SVP_TRACE("About to trigger connection events", topics = "zeze2r connmanager", ("peer", shortLog(peerId)));
  const std::vector<ConnEventHandler> handlers = connEvents[static_cast<size_t>(event.kind)];  // a snapshot
  if (handlers.empty()) co_return;
  co_await runHandlers(handlers, peerId, event, "triggering connection events", std::string(enumName(event.kind)),
                       "Exception in triggerConnEvent", true);
}

// Throws for a null, closed, surplus or duplicate muxer before anything is registered. After that
// the order matters: the store and close watcher come first, then the Connected event and the
// ready signal, and Joined only for a peer's first connection.
orvane::Future<void> ConnManager::storeMuxer(MuxerRef muxer) {
  const ConnManagerRef self = shared_from_this();
  if (!muxer) throw LPError("muxer cannot be nil");
  if (!muxer->connection) throw LPError("muxer's connection cannot be nil");
  if (muxer->connection->closed() || muxer->connection->atEof()) throw LPError("Connection closed or EOF");
  const PeerId peerId = muxer->connection->peerId;
  const Direction dir = muxer->connection->dir;
  // Must be read before the muxer is added, since zero is what marks the peer as new.
  const int64_t n = connCount(peerId);
  const bool isNewPeer = n == 0;
  if (n >= maxConnsPerPeer) {
    // With a limit of 2, a third connection is accepted only if expectConnection left an
    // unfinished future for the same peer and direction. Completing that future hands the muxer to
    // whoever is waiting and uses up the expectation.
    auto it = expectedConnectionsOverLimit.find({peerId, dir});
    if (it != expectedConnectionsOverLimit.end() && !it->second.finished()) {
      orvane::complete(it->second, muxer);
    } else {
      SVP_DEBUG("Per peer connections limit reached", topics = "zeze2r connmanager", ("conns", n),
                ("peerId", shortLog(peerId)));
      throw TooManyConnectionsError("Per peer connections limit reached");
    }
  }
  if (!muxerStore.add(muxer)) throw LPError("muxer already stored");
  connManagerMetrics().peers->set(static_cast<double>(muxerStore.countPeers()));
  connManagerMetrics().connectionsOpened->inc(1, {metricLabel(dir)});
  if (isNewPeer && peerStore) peerStore->markPeerConnected(peerId);
  // Watching starts before any event handler is awaited, so a connection that closes during the
  // handlers is still cleaned up.
  trackFut(onCloseFuts, onClose(muxer));
  const orvane::Future<void> connectedEvent =
      triggerConnEvent(peerId, ConnEvent{ConnEventKind::Connected, dir == Direction::In});
  // Waiters are released before the Connected handlers are awaited, so a slow handler does not
  // hold them back.
  notifyPeerReady(peerId);
  co_await connectedEvent;
  // The muxer may have been removed while the handlers ran. Going on would announce Joined for a
  // peer whose departure may already have been reported.
  if (!contains(muxer)) {
    SVP_TRACE("Muxer dropped before peer joined", topics = "zeze2r connmanager", ("muxer", shortLog(muxer)),
              ("peerId", shortLog(peerId)));
    co_return;
  }
  std::optional<orvane::Future<void>> joined;
  if (isNewPeer) {
    joined = triggerPeerEvents(peerId, PeerEvent{PeerEventKind::Joined, dir == Direction::Out});
    trackFut(peerEventFuts, *joined);
  }
  if (watermark) {
    if (isNewPeer) connectedAt[peerId] = orvane::Moment::now();
    // The trim check waits for the Joined event when there is one, so a new peer is not dropped
    // before its arrival has been announced. For a further connection of a known peer joined is
    // empty and there is nothing to wait for.
    if (muxerStore.countPeers() > watermark->highWater) trackFut(peerEventFuts, triggerTrimAfter(joined));
  }
  SVP_TRACE("Stored muxer", topics = "zeze2r connmanager", ("muxer", shortLog(muxer)),
            ("direction", std::string(enumName(dir))), ("peers", muxerStore.countPeers()));
}

orvane::Future<ConnectionRef> ConnManager::getStream(MuxerRef muxer) {
  if (!muxer) co_return ConnectionRef();
  co_return co_await muxer->newStream("", false);
}

// Allows one expectation for each peer and direction; a second request gets a future that has
// already failed, and the first stays in place. storeMuxer completes the future, and its callback
// removes the entry however the future ends.
orvane::Future<MuxerRef> ConnManager::expectConnection(PeerId peerId, Direction dir) {
  auto key = std::make_pair(std::move(peerId), dir);
  auto fut = orvane::newFuture<MuxerRef>();
  if (expectedConnectionsOverLimit.contains(key)) {
    orvane::fail(fut, AlreadyExpectingConnectionError("Already expecting an incoming connection from that peer: " +
                                                      shortLog(key.first)));
    return fut;
  }
  expectedConnectionsOverLimit.emplace(key, fut);
  // A plain future with a callback rather than a body awaiting it: most
  // expectations end cancelled (a hole punch without a direct connection),
  // and a body would raise and catch a CancelledError for each.
  struct Entry final : orvane::RcObject {
    ConnManagerRef manager;  // kept alive while the expectation lasts
    std::pair<PeerId, Direction> key;
    orvane::FutureBase* fut = nullptr;
  };
  auto env = orvane::makeRef<Entry>();
  env->manager = shared_from_this();
  env->key = std::move(key);
  env->fut = fut.get();
  orvane::addCallback(fut.get(), orvane::InternalAsyncCallback{[](orvane::RcObject* e, void*) {
                                                                 auto* entry = static_cast<Entry*>(e);
                                                                 auto& map =
                                                                     entry->manager->expectedConnectionsOverLimit;
                                                                 auto it = map.find(entry->key);
                                                                 // The identity check protects a newer expectation
                                                                 // registered under the same key before this callback
                                                                 // ran: only the entry that still holds this very
                                                                 // future is erased.
                                                                 if (it != map.end() && it->second.get() == entry->fut)
                                                                   map.erase(it);
                                                               },
                                                               env, nullptr});
  return fut;
}

// Runs for the lifetime of one connection. A failed join is only logged, because the cleanup below
// is needed either way.
orvane::Future<void> ConnManager::onClose(MuxerRef muxer) {
  const ConnManagerRef self = shared_from_this();
  try {
    co_await muxer->connection->join();
    SVP_TRACE("Connection closed, cleaning up", topics = "zeze2r connmanager", ("mux", shortLog(muxer)));
  } catch (const results::CatchableError& e) {
    SVP_DEBUG("Unexpected exception in connection manager's cleanup", topics = "zeze2r connmanager",
              ("description", std::string(e.message())), ("mux", shortLog(muxer)));
  }
  const PeerId peerId = muxer->connection->peerId;
  // False when dropPeer or close has already taken the muxer out; those then handle the peer's
  // departure and this task only reports the Disconnected event.
  if (muxerStore.remove(muxer)) {
    connManagerMetrics().connectionsClosed->inc(1, {metricLabel(muxer->connection->dir)});
    // Only the loss of the peer's last muxer counts as a departure. The cancellation guard keeps
    // the cleanup from stopping halfway once the muxer has left the store.
    if (!contains(peerId)) co_await orvane::noCancel(onPeerDisconnected(peerId));
  }
  co_await orvane::noCancel(triggerConnEvent(peerId, ConnEvent{ConnEventKind::Disconnected, false}));
}

// Does nothing if the peer has a connection again. State is cleared before the Left event, so its
// handlers already see the peer as gone.
orvane::Future<void> ConnManager::onPeerDisconnected(PeerId peerId) {
  const ConnManagerRef self = shared_from_this();
  if (contains(peerId)) co_return;
  clearPeerReadyState(peerId);
  connectedAt.erase(peerId);
  if (peerStore) {
    peerStore->markPeerDisconnected(peerId);
    peerStore->cleanup(peerId);
  }
  connManagerMetrics().peers->set(static_cast<double>(muxerStore.countPeers()));
  co_await orvane::noCancel(triggerPeerEvents(peerId, PeerEvent{PeerEventKind::Left, false}));
}

// A peer whose set of protections is present but empty is not protected.
bool ConnManager::isProtected(const PeerId& peerId) const {
  auto it = protectedPeers.find(peerId);
  return it != protectedPeers.end() && !it->second.empty();
}

// Sums the outbound bonus and the static and decaying tags: a bonus of 10 with tags of 5 and -3
// gives 12.
int64_t ConnManager::peerScore(const PeerId& peerId) const {
  int64_t score = muxerStore.selectMuxer(peerId, Direction::Out) ? scoring.outboundBonus : 0;
  if (auto it = staticTags.find(peerId); it != staticTags.end())
    for (const auto& [tag, value] : it->second) {
      // The addition itself happens inside the assertion's condition, so the score depends on that
      // condition being evaluated. The builtin reports overflow instead of letting signed
      // arithmetic overflow.
      SVP_ASSERT(!__builtin_add_overflow(score, value, &score), "peer score overflow");
    }
  if (auto it = decayingTags.find(peerId); it != decayingTags.end())
    for (const auto& [tag, tagValue] : it->second) {
      SVP_ASSERT(!__builtin_add_overflow(score, tagValue.value, &score), "peer score overflow");
    }
  return score;
}

// Starts a trim only if none is running, the peer count is above the high mark and the silence
// period since the last trim has passed. With a high mark of 100, the 101st peer is the first that
// can start one.
void ConnManager::triggerTrim() {
  if (trimFut && !trimFut->finished()) return;
  if (!watermark) return;
  if (muxerStore.countPeers() <= watermark->highWater) return;
  if (lastTrim && orvane::Moment::now() - *lastTrim < watermark->silencePeriod) return;
  trimFut = trimConnections();
}

orvane::Future<void> ConnManager::triggerTrimAfter(std::optional<orvane::Future<void>> after) {
  const ConnManagerRef self = shared_from_this();
  if (after) {
    try {
      co_await orvane::join(*after);
    } catch (const orvane::CancelledError&) {
      co_return;
    }
    if (after->cancelled()) co_return;
  }
  triggerTrim();
}

// Builds the candidate list once, then drops peers from its front until the low mark is reached or
// the list ends. Protected peers and those within the grace period are not candidates, so the
// count may stay above the low mark.
orvane::Future<void> ConnManager::trimConnections() {
  const ConnManagerRef self = shared_from_this();
  const WatermarkPolicy policy = *watermark;
  connManagerMetrics().trimTotal->inc();
  const orvane::Moment now = orvane::Moment::now();
  struct Candidate {
    int64_t score;
    orvane::Moment since;
    PeerId peerId;
  };
  std::vector<Candidate> candidates;
  for (const PeerId& p : muxerStore.getPeers()) {
    auto it = connectedAt.find(p);
    // A peer without a recorded time counts as connected just now, so any positive grace period
    // shields it.
    const orvane::Moment t = it == connectedAt.end() ? now : it->second;
    if (now - t < policy.gracePeriod || isProtected(p)) continue;
    candidates.push_back({peerScore(p), t, p});
  }
  // The lowest score goes first and, among equals, the longest connected. Scores 5, 0 and 0 with
  // ages of 9, 2 and 7 minutes are dropped in the order 7, 2, 9.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    return x.score != y.score ? x.score < y.score : x.since < y.since;
  });
  std::vector<orvane::Future<void>> drops;
  for (const auto& c : candidates) {
    // Relies on dropPeer removing the peer from the store before its first suspension, so the
    // count falls with each call. From 101 peers and a low mark of 80, 21 drops leave 80 and the
    // loop stops.
    if (muxerStore.countPeers() <= policy.lowWater) break;
    drops.push_back(dropPeer(c.peerId));
    connManagerMetrics().prunedPeersTotal->inc();
  }
  try {
    for (const auto& d : drops) co_await orvane::join(d);
  } catch (const orvane::CancelledError&) {
    SVP_TRACE("watermark trim connection was cancelled", topics = "zeze2r connmanager");
  }
  // Set when the trim ends, even a cancelled one, so the silence period runs from the end and not
  // from the start.
  lastTrim = orvane::Moment::now();
}

// Closes the muxer before waiting for its handler. A handler error is only logged, while an error
// from close itself reaches the caller's future.
orvane::Future<void> closeMuxer(MuxerRef muxer) {
  SVP_TRACE("Cleaning up muxer", topics = "zeze2r connmanager", ("m", shortLog(muxer)));
  co_await muxer->close();
  if (muxer->handler) {
    try {
      co_await muxer->handler;
    } catch (const results::CatchableError& e) {
      SVP_TRACE("Exception in close muxer handler", topics = "zeze2r connmanager",
                ("description", std::string(e.message())));
    }
  }
  SVP_TRACE("Cleaned up muxer", topics = "zeze2r connmanager", ("m", shortLog(muxer)));
}

orvane::Future<void> ConnManager::dropPeer(PeerId peerId) {
  const ConnManagerRef self = shared_from_this();
  SVP_TRACE("Dropping peer", topics = "zeze2r connmanager", ("peerId", shortLog(peerId)));
  // Taking the muxers out first makes each onClose find its own already gone, which leaves the
  // peer's departure to be handled once, below.
  const std::vector<MuxerRef> muxers = muxerStore.remove(peerId);
  if (muxers.empty()) {
    SVP_TRACE("Peer dropped", topics = "zeze2r connmanager", ("peerId", shortLog(peerId)), ("connCount", 0));
    co_return;
  }
  for (const auto& m : muxers) trackFut(onCloseFuts, closeMuxer(m));
  bool cancelled = false;
  try {
    std::vector<orvane::Future<void>> closes;
    for (const auto& m : muxers) closes.push_back(m->connection->close());
    for (const auto& c : closes) co_await orvane::join(c);
  } catch (const orvane::CancelledError&) {
    // A flag is needed because C++ does not allow co_await inside a catch handler. The departure
    // is completed first and the cancellation is raised again afterwards.
    cancelled = true;
  }
  co_await orvane::noCancel(onPeerDisconnected(peerId));
  if (cancelled) throw orvane::CancelledError("dropPeer was cancelled");
  SVP_TRACE("Peer dropped", topics = "zeze2r connmanager", ("peerId", shortLog(peerId)),
            ("connCount", static_cast<int64_t>(muxers.size())));
}

orvane::Future<void> ConnManager::drainOnCloseTasks() {
  const ConnManagerRef self = shared_from_this();
  // Iterates over a copy, as the member list can change while this coroutine is suspended.
  const std::vector<orvane::Future<void>> futs = onCloseFuts;
  for (const auto& f : futs) co_await orvane::noCancel(orvane::join(f));
  onCloseFuts.clear();
}

// Shuts down in stages: background loops and event tasks are cancelled, pending expectations and
// ready waits are ended, then peers are closed one after another. The close watchers are drained
// rather than cancelled, so their Disconnected events still run.
orvane::Future<void> ConnManager::close() {
  const ConnManagerRef self = shared_from_this();
  SVP_TRACE("Closing ConnManager", topics = "zeze2r connmanager");
  closed = true;
  if (decayLoopFut) co_await orvane::cancelAndWait(*decayLoopFut);
  if (trimFut) co_await orvane::cancelAndWait(*trimFut);
  for (auto* list : {&peerEventFuts, &slotMonitorFuts}) {
    std::vector<orvane::AnyFuture> all(list->begin(), list->end());
    co_await orvane::cancelAndWait(all);
    list->clear();
  }
  // Cancelling a future runs the callback from expectConnection, which erases from the member map.
  // Moving the entries out first keeps that from invalidating the loop below.
  const auto expected = std::move(expectedConnectionsOverLimit);
  expectedConnectionsOverLimit.clear();
  for (const auto& [key, fut] : expected) co_await orvane::cancelAndWait(fut);
  for (auto& [peer, ev] : readyEvents) orvane::cancelSoon(ev);
  readyEvents.clear();
  const MuxerStore::Map peers = muxerStore.getAll();
  // The store is emptied before the muxers close, so onPeerDisconnected finds the peer gone and
  // the onClose tasks leave the departure to this loop.
  muxerStore.clear();
  for (const auto& [peer, muxers] : peers) {
    if (muxers.empty()) continue;
    std::vector<orvane::Future<void>> closes;
    for (const auto& m : muxers) closes.push_back(closeMuxer(m));
    for (const auto& c : closes) co_await orvane::join(c);
    co_await onPeerDisconnected(peer);
  }
  co_await drainOnCloseTasks();
  SVP_TRACE("Closed ConnManager", topics = "zeze2r connmanager");
}

}  // namespace zeze2r
