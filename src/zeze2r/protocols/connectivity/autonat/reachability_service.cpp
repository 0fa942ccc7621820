/*
 * Turns peers' answers about reachability into a verdict, and the verdict into the addresses the
 * host advertises. Setup builds the callbacks, start registers them and launches the periodic
 * loop, and stop undoes both and waits for running asks to end. Asks come from the loop, one peer
 * after another, or from peers that join. Each recorded answer may notify observers and makes the
 * host recompute its addresses, which calls back into the mapper here.
 */
#include "zeze2r/protocols/connectivity/autonat/reachability_service.hpp"

#include <algorithm>

#include "orvane/heartbeat.hpp"
#include "strelko/log.hpp"
#include "zeze2r/utils/future.hpp"
#include "zeze2r/utils/heartbeat_log.hpp"
#include "zeze2r/wire.hpp"

namespace zeze2r {

using orvane::CancelledError;

namespace {

bool isV1(const ReachabilityService& s) { return s.verdict.version == AutonatVersion::V1; }

}  // namespace

void ReachabilityService::setup(const HostViewRef& sw) {
  if (isV1(*this)) SVP_INFO("Setting up AutonatService", topics = "zeze2r autonatservice");
  else SVP_TRACE("Setting up AutonatV2Service", topics = "zeze2r autonatv2 service");
  // The service stores the callbacks made below, so a strong reference to itself inside them would
  // form a cycle and keep it alive for good.
  std::weak_ptr<ReachabilityService> weakSelf = shared_from_this();
  std::weak_ptr<HostView> weakSw = sw;
  addressMapper = makeAddressMapper([weakSelf, weakSw](std::vector<MultiAddress> listenAddrs) {
    auto self = weakSelf.lock();
    auto s = weakSw.lock();
    // With the service or the host gone, the addresses pass through unchanged in a future that is
    // already complete.
    if (!self || !s) {
      auto f = orvane::newFuture<std::vector<MultiAddress>>();
      orvane::complete(f, std::move(listenAddrs));
      return f;
    }
    return self->mapAddresses(s->peerStore(), std::move(listenAddrs));
  });
  if (options.askNewConnectedPeers) {
    newConnectedPeerHandler = makePeerEventHandler([weakSelf, weakSw](const PeerId& peer, const PeerEvent&) {
      auto self = weakSelf.lock();
      auto s = weakSw.lock();
      // The ask is tracked, not awaited: the handler returns a completed future, so a slow answer
      // does not hold up the handling of the join event.
      if (self && s) trackFut(self->joinAsks, self->askPeer(s, peer));
      auto f = orvane::newFuture<void>();
      orvane::complete(f);
      return f;
    });
  }
}

Future<void> ReachabilityService::start(const HostViewRef& swRef) {
  co_await orvane::raises<CancelledError>();
  const HostViewRef sw = swRef;  // the caller's reference may not outlive the first wait
  // Holds the service alive across the waits below, even if the caller drops its last reference.
  auto self = shared_from_this();
  if (isV1(*this)) SVP_TRACE("Running AutonatService", topics = "zeze2r autonatservice");
  else SVP_TRACE("Running AutonatV2Service", topics = "zeze2r autonatv2 service");
  if (newConnectedPeerHandler) sw->addPeerEventHandler(newConnectedPeerHandler, PeerEventKind::Joined);
  if (options.enableAddressMapper) {
    sw->addAddressMapper(addressMapper);
    // Runs the freshly added mapper at once, so a Reachable verdict kept from an earlier run takes
    // effect before the first new answer.
    co_await sw->updateAddresses();
  }
  // A loop that is already held is left alone, so a repeated start does not run two.
  if (options.scheduleInterval && !scheduleHandle) scheduleHandle = schedule(sw, *options.scheduleInterval);
}

Future<void> ReachabilityService::stop(const HostViewRef& swRef) {
  co_await orvane::raises<CancelledError>();
  const HostViewRef sw = swRef;
  auto self = shared_from_this();
  if (isV1(*this)) SVP_INFO("Stopping AutonatService", topics = "zeze2r autonatservice");
  else SVP_TRACE("Stopping AutonatV2Service", topics = "zeze2r autonatv2 service");
  std::vector<orvane::AnyFuture> running;
  if (scheduleHandle) {
    running.push_back(scheduleHandle);
    // Cleared before the wait so that a later start can launch a new loop.
    scheduleHandle = {};
  }
  for (auto& a : joinAsks)
    if (!a.finished()) running.push_back(a);
  joinAsks.clear();
  // The handler is removed before the wait below, so that peers joining meanwhile do not start
  // asks that this stop would miss.
  if (newConnectedPeerHandler) sw->removePeerEventHandler(newConnectedPeerHandler, PeerEventKind::Joined);
  if (options.enableAddressMapper) sw->removeAddressMapper(addressMapper);
  if (!running.empty()) co_await orvane::cancelAndWait(running);
  // With the mapper gone, this recomputes the advertised addresses without its rewriting.
  co_await sw->updateAddresses();
}

Future<void> ReachabilityService::schedule(HostViewRef sw, orvane::Duration interval) {
  std::weak_ptr<ReachabilityService> weakSelf = shared_from_this();
  const bool v1 = isV1(*this);
  // The log topic is a template argument, so each version needs its own instantiation, chosen once
  // here.
  const orvane::MissedHeartbeatLog log =
      v1 ? logMissedHeartbeat<"zeze2r autonatservice"> : logMissedHeartbeat<"zeze2r autonatv2 service">;
  const char* name = v1 ? "Scheduling AutonatService run" : "Scheduling AutonatV2Service run";
  return orvane::heartbeat(
      name, interval,
      [weakSelf, sw]() -> Future<void> {
        // Locked on each beat, so the loop alone does not keep the service alive. Once the service
        // is gone, a beat does nothing.
        auto self = weakSelf.lock();
        if (!self) {
          auto f = orvane::newFuture<void>();
          orvane::complete(f);
          return f;
        }
        return self->askConnectedPeers(sw);
      },
      log);
}

bool ReachabilityService::skipAsk(const HostViewRef& sw, const PeerId& peerId) {
  if (sw->selectMuxer(peerId, Direction::In)) return true;
  // One free slot is already too few: with 1 left the peer is skipped, with 2 it is asked. No
  // value from the host means the check does not apply.
  if (const auto slotsLeft = sw->incomingSlotsLeft(); slotsLeft && *slotsLeft <= 1) {
    const int64_t slots = *slotsLeft;
    if (isV1(*this))
      SVP_DEBUG("No incoming slots available, not asking peer", topics = "zeze2r autonatservice",
                ("incomingSlotsAvailable", slots), ("peerId", toString(peerId)));
    else
      SVP_DEBUG("Not enough incoming slots available, not asking peer", topics = "zeze2r autonatv2 service",
                ("incomingSlotsAvailable", slots), ("peerId", toString(peerId)));
    return true;
  }
  return false;
}

Future<void> ReachabilityService::askConnectedPeers(HostViewRef sw) {
  co_await orvane::raises<CancelledError>();
  auto self = shared_from_this();
  if (isV1(*this)) SVP_TRACE("Asking peers for reachability", topics = "zeze2r autonatservice");
  else SVP_TRACE("Asking peers for reachability", topics = "zeze2r autonatv2 service");
  // A snapshot of the peers, shuffled so that successive passes do not favour the same ones. Peers
  // that join during the pass are not added to it.
  std::vector<PeerId> peers = sw->connectedPeers(Direction::Out);
  shuffle(rng.get(), peers);
  int64_t answers = 0;
  for (const PeerId& peer : peers) {
    if (answers >= options.numPeersToAsk) break;
    // Checked again before each peer, because the slots may fill up while an earlier ask is
    // awaited. The whole pass ends, since the shortage concerns every remaining peer.
    if (const auto slotsLeft = sw->incomingSlotsLeft(); slotsLeft && *slotsLeft <= 1) {
      const int64_t slots = *slotsLeft;
      if (isV1(*this))
        SVP_DEBUG("No incoming slots available, not asking peers", topics = "zeze2r autonatservice",
                  ("incomingSlotsAvailable", slots));
      else
        SVP_DEBUG("No incoming slots available, not asking peers", topics = "zeze2r autonatv2 service",
                  ("incomingSlotsAvailable", slots));
      break;
    }
    NetworkReachability ans = co_await askPeer(sw, peer);
    // Unknown does not use up the quota. With a quota of 5 and ten peers whose first three give
    // Unknown, eight are asked if the other answers are definite.
    if (ans != NetworkReachability::Unknown) ++answers;
  }
}

Future<void> ReachabilityService::record(HostViewRef sw, NetworkReachability ans,
                                         std::optional<MultiAddress> dialBackAddr) {
  co_await orvane::raises<CancelledError>();
  auto self = shared_from_this();
  // Observers hear only of answers for which handleAnswer returns true, while the address update
  // below follows every answer.
  if (handleAnswer(ans))
    co_await reachabilityObservers->notify(verdict.networkReachability, verdict.confidence, dialBackAddr);
  co_await sw->updateAddresses();
}

Future<std::vector<MultiAddress>> ReachabilityService::mapAddresses(PeerStoreRef peerStore,
                                                                    std::vector<MultiAddress> listenAddrs) {
  co_await orvane::raises<CancelledError>();
  // Until the verdict is Reachable, the listen addresses are returned as they came.
  if (verdict.networkReachability != NetworkReachability::Reachable) co_return listenAddrs;
  std::vector<MultiAddress> mapped;
  mapped.reserve(listenAddrs.size());
  for (const MultiAddress& ma : listenAddrs) {
    // Public addresses need no guess, and without a peer store or its identify part there are no
    // observations to guess from. Either way the address keeps its place in the list.
    if (isPublicMA(ma) || !peerStore || !peerStore->identify) {
      mapped.push_back(ma);
    } else {
      mapped.push_back(peerStore->identify->observedAddrManager->guessDialableAddr(ma));
    }
  }
  co_return mapped;
}

}  // namespace zeze2r
