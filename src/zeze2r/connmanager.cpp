/*
 * Limits connections with semaphore slots, finds a peer's muxer and lets callers wait until a peer
 * is ready. A slot is taken before a connection exists; trackConnection then ties it to the
 * connection, and a monitor coroutine gives it back once the connection ends. Readiness is kept as
 * a set of ready peers plus one shared future per awaited peer, which notifyPeerReady completes
 * and clearPeerReadyState cancels.
 */
#include "zeze2r/connmanager.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/transports/transport.hpp"

namespace zeze2r {

ConnectionLimits ConnectionLimits::maxTotal(int64_t maxConnections) {
  SVP_ASSERT(maxConnections > 0, "maxConnections must be > 0");
  return ConnectionLimits{maxConnections, -1, -1};
}

ConnManagerRef ConnManager::create(int64_t maxConnsPerPeer, std::optional<ConnectionLimits> limits,
                                   std::optional<WatermarkPolicy> watermark, PeerScoring scoring) {
  auto c = std::make_shared<ConnManager>();
  // Separate limits apply only when both are positive. Otherwise a total gives one semaphore used
  // in both directions: maxTotal(100) with 60 inbound connections leaves 40 slots for outbound.
  // With neither, the default is a shared 50, unless a watermark policy is set; then no semaphore
  // exists and slots are unlimited.
  if (limits && limits->maxIn > 0 && limits->maxOut > 0) {
    c->inSema = orvane::newAsyncSemaphore(limits->maxIn);
    c->outSema = orvane::newAsyncSemaphore(limits->maxOut);
    c->maxConnectionsIn = limits->maxIn;
    c->maxConnectionsOut = limits->maxOut;
  } else if (limits && limits->maxConnections > 0) {
    c->inSema = c->outSema = orvane::newAsyncSemaphore(limits->maxConnections);
    c->maxConnectionsIn = c->maxConnectionsOut = limits->maxConnections;
  } else if (!watermark) {
    c->inSema = c->outSema = orvane::newAsyncSemaphore(50);
    c->maxConnectionsIn = c->maxConnectionsOut = 50;
  } else {
    c->maxConnectionsIn = c->maxConnectionsOut = kUnlimitedSlots;
  }
  c->maxConnsPerPeer = maxConnsPerPeer > 0 ? maxConnsPerPeer : 2;
  c->watermark = watermark;
  c->scoring = scoring;
  return c;
}

int64_t ConnManager::availableSlots(Direction dir) const {
  const auto& sema = semaphore(dir);
  return sema ? static_cast<int64_t>(sema->availableSlots()) : kUnlimitedSlots;
}

std::optional<ConnectionSlot> ConnManager::tryGetIncomingSlot() {
  if (inSema && !inSema->tryAcquire()) return std::nullopt;
  return ConnectionSlot{shared_from_this(), Direction::In};
}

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

void release(const ConnectionSlot& slot) {
  const auto& sema = slot.connManager->semaphore(slot.direction);
  // No semaphore means unlimited slots, so there is nothing to give back.
  if (!sema) return;
  try {
    sema->release();
  } catch (const orvane::AsyncSemaphoreError&) {
    results::raiseAssertionDefect("semaphore released without acquire");
  }
}

namespace {

orvane::Future<void> slotMonitor(ConnectionSlot slot, ConnectionRef conn) {
  // The destructor returns the slot however the coroutine ends: normal close, failed join or
  // cancellation.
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

void ConnManager::trackConnection(const ConnectionSlot& slot, const ConnectionRef& conn) {
  trackFut(slotMonitorFuts, slotMonitor(slot, conn));
}

MuxerRef ConnManager::selectMuxer(const PeerId& peerId) const {
  // An outbound connection is preferred; an inbound one serves when there is none.
  if (MuxerRef m = muxerStore.selectMuxer(peerId, Direction::Out)) return m;
  if (MuxerRef m = muxerStore.selectMuxer(peerId, Direction::In)) return m;
  SVP_TRACE("connection not found", topics = "zeze2r connmanager", ("peerId", shortLog(peerId)));
  return MuxerRef();
}

orvane::Future<void> ConnManager::getReadyEvent(const PeerId& peerId) {
  auto it = readyEvents.find(peerId);
  // Waiters for the same peer share one pending future; a finished one is replaced.
  if (it != readyEvents.end() && !it->second.finished()) return it->second;
  auto ev = orvane::newFuture<void>();
  readyEvents.insert_or_assign(peerId, ev);
  return ev;
}

void ConnManager::notifyPeerReady(const PeerId& peerId) {
  // Recorded even when nobody waits, so a later waitForPeerReady returns true at once.
  readyPeers.insert(peerId);
  auto it = readyEvents.find(peerId);
  if (it == readyEvents.end()) return;
  if (!it->second.finished()) orvane::complete(it->second);
  readyEvents.erase(it);
}

void ConnManager::clearReadyEvent(const PeerId& peerId) {
  auto it = readyEvents.find(peerId);
  if (it != readyEvents.end() && !it->second.finished()) readyEvents.erase(it);
}

void ConnManager::clearPeerReadyState(const PeerId& peerId) {
  readyPeers.erase(peerId);
  auto it = readyEvents.find(peerId);
  if (it == readyEvents.end()) return;
  // The waiters hold copies of the future, so they still see the cancellation after the entry is
  // gone, and return false.
  orvane::cancelSoon(it->second);
  readyEvents.erase(it);
}

orvane::Future<bool> ConnManager::waitForPeerReady(PeerId peerId, orvane::Duration timeout) {
  const ConnManagerRef self = shared_from_this();
  if (closed) co_return false;
  if (readyPeers.contains(peerId)) co_return true;
  const orvane::Future<void> ev = getReadyEvent(peerId);
  // The count decides who removes the pending event. With two waiters, the first to time out
  // lowers it from 2 to 1 and leaves the event for the other; the second brings it to 0 and clears
  // both entries.
  readyWaiters[peerId] += 1;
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
  // A zero or negative timeout waits without a limit.
  if (timeout > orvane::ZeroDuration) {
    const bool inTime = co_await orvane::withTimeout(orvane::join(ev), timeout);
    if (!inTime) co_return false;
  } else {
    co_await orvane::join(ev);
  }
  co_return ev.finished() && !ev.cancelled() && !ev.failed();
}

}  // namespace zeze2r
