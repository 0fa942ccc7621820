/*
 * Keeps reservations on up to maxNumRelays connected relays and puts the resulting circuit
 * addresses ahead of the listen addresses. setup has to run before start, because it creates the
 * address mapper and the peer event handlers. The main loop, innerRun, starts one reserveAndUpdate
 * task per chosen relay, then sleeps until a task ends or peerAvailable fires. An ended task moves
 * its peer from relayPeers to backingOff, where it stays until the backoff passes. The tasks fill
 * relayAddresses, the mapper reads it, and stop empties all three maps.
 */
#include "zeze2r/services/autorelayservice.hpp"

#include <algorithm>

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "strelko/log.hpp"
#include "zeze2r/switch/peerstore.hpp"

namespace zeze2r {

using orvane::CancelledError;

namespace {

constexpr orvane::Duration kReserveTimeout = orvane::Duration(5LL * 1'000'000'000);
constexpr orvane::Duration kBackoff = orvane::Duration(5LL * 1'000'000'000);
constexpr int64_t kRenewAhead = 30;  // seconds
// Must stay above kRenewAhead so that the renewal sleep is positive: the shortest accepted
// lifetime, 61 seconds, gives a sleep of 31.
constexpr int64_t kMinTtl = 60;      // seconds
// The longest renewal sleep: a relay announcing an expiry centuries away
// must not overflow the nanosecond count.
constexpr int64_t kMaxSleepSeconds = 100LL * 365 * 24 * 3600;

}  // namespace

// Keeps the order of the reservation's addresses. One address that does not parse rejects the
// whole list with MaError, so no partial list is returned.
std::vector<MultiAddress> relayedAddrsOf(const std::vector<MultiAddress>& reservationAddrs) {
  std::vector<MultiAddress> out;
  for (const MultiAddress& a : reservationAddrs) {
    auto parsed = MultiAddress::init(std::string_view(toString(a) + "/p2p-circuit"));
    if (!parsed) throw MaError("invalid relayed address: " + toString(a));
    out.push_back(std::move(parsed).value());
  }
  return out;
}

AutoRelayServiceRef AutoRelayService::create(int64_t maxNumRelays, relay::RelayClientRef client,
                                             OnReservation onReservation, RngRef rng) {
  // The object needs a shared owner from the start, because setup and the tasks call
  // weak_from_this and shared_from_this.
  AutoRelayServiceRef s(new AutoRelayService());
  s->maxNumRelays = maxNumRelays;
  s->client = std::move(client);
  s->onReservation = std::move(onReservation);
  s->rng = std::move(rng);
  s->peerAvailable = orvane::newAsyncEvent();
  return s;
}

std::vector<MultiAddress> AutoRelayService::allRelayedAddrs() const {
  std::vector<MultiAddress> all;
  for (const auto& [pid, addrs] : relayAddresses) all.insert(all.end(), addrs.begin(), addrs.end());
  return all;
}

void AutoRelayService::setup(const HostViewRef& sw) {
  // The mapper and handlers hold only a weak reference, so registering them with the switch does
  // not keep the service alive.
  std::weak_ptr<AutoRelayService> weak = weak_from_this();
  addressMapper =
      makeAddressMapper([weak](std::vector<MultiAddress> listenAddrs) -> orvane::Future<std::vector<MultiAddress>> {
        co_await orvane::raises<CancelledError>();
        auto self = weak.lock();
        // With the service gone or no relay reserved, the listen addresses pass through unchanged.
        if (!self || self->relayAddresses.empty()) co_return listenAddrs;
        std::vector<MultiAddress> out = self->allRelayedAddrs();
        out.insert(out.end(), listenAddrs.begin(), listenAddrs.end());
        co_return out;
      });
  // Reservations dial through the switch the client is set up on: attach it
  // here when the builder has not.
  if (client && client->sw.expired()) {
    try {
      client->setup(sw);
      sw->mount(LPProtocolRef(client.get()));
    } catch (const LPError& e) {
      throw ServiceSetupError("AutoRelayService failed to mount the relay client: " + e.message(),
                              std::current_exception());
    }
  }
  identifiedHandler = std::make_shared<const PeerEventHandlerFn>(
      [weak](const PeerId& peerId, const PeerEvent&) -> orvane::Future<void> {
        SVP_TRACE("Peer Identified", topics = "zeze2r autorelay", ("peerId", shortLog(peerId)));
        // Wakes the main loop only while a relay slot is free, as it could not use the new peer
        // otherwise.
        if (auto self = weak.lock())
          if (static_cast<int64_t>(self->relayPeers.size()) < self->maxNumRelays) self->peerAvailable->fire();
        auto done = orvane::newFuture<void>();
        orvane::complete(done);
        return done;
      });
  leftHandler = std::make_shared<const PeerEventHandlerFn>(
      [weak](const PeerId& peerId, const PeerEvent&) -> orvane::Future<void> {
        SVP_TRACE("Peer Left", topics = "zeze2r autorelay", ("peerId", shortLog(peerId)));
        if (auto self = weak.lock()) {
          auto it = self->relayPeers.find(peerId);
          // Only requests the cancellation. The entry stays in relayPeers until collectEnded finds
          // the task finished, so a peer that left also goes through the backoff.
          if (it != self->relayPeers.end()) orvane::cancelSoon(it->second);
        }
        auto done = orvane::newFuture<void>();
        orvane::complete(done);
        return done;
      });
  sw->addPeerEventHandler(identifiedHandler, PeerEventKind::Identified);
  sw->addPeerEventHandler(leftHandler, PeerEventKind::Left);
}

orvane::Future<void> AutoRelayService::start(const HostViewRef& swRef) {
  co_await orvane::raises<CancelledError>();
  const HostViewRef sw = swRef;  // the caller's reference may not outlive the first wait
  auto self = shared_from_this();
  if (running) co_return;
  // Set before the first wait, so a second start arriving during the address update returns early.
  running = true;
  sw->addAddressMapper(addressMapper);
  co_await sw->updateAddresses();
  // stop may have run during the update, in which case the loop must not be started.
  if (running) runner = innerRun(sw);
}

orvane::Future<void> AutoRelayService::stop(const HostViewRef& swRef) {
  co_await orvane::raises<CancelledError>();
  const HostViewRef sw = swRef;
  auto self = shared_from_this();
  if (!running) co_return;
  // Cleared before the tasks are cancelled, so that none of them begins another round or reports a
  // reservation.
  running = false;
  std::vector<orvane::AnyFuture> tasks;
  if (runner) tasks.emplace_back(runner);
  for (auto& [pid, f] : backingOff) tasks.emplace_back(f);
  for (auto& [pid, f] : relayPeers) tasks.emplace_back(f);
  // The futures were copied into a list first, because ending tasks may change the maps. The maps
  // are cleared only after every task in the list has ended, and noCancel keeps a cancelled stop
  // from leaving this half done.
  co_await orvane::noCancel(orvane::cancelAndWait(tasks));
  backingOff.clear();
  relayPeers.clear();
  relayAddresses.clear();
  // The mapper goes first, so the update that follows computes addresses without it.
  sw->removeAddressMapper(addressMapper);
  co_await sw->updateAddresses();
}

// Treats every finished reservation task alike, whether it returned, failed or was cancelled: the
// relay is dropped and backed off.
void AutoRelayService::collectEnded() {
  // Works from a copy of the keys, since the loop erases entries and the callback might change the
  // map. That is also why each key is looked up again.
  std::vector<PeerId> keys;
  for (const auto& [pid, f] : relayPeers) keys.push_back(pid);
  for (const PeerId& key : keys) {
    auto it = relayPeers.find(key);
    if (it == relayPeers.end() || !it->second.finished()) continue;
    relayPeers.erase(it);
    relayAddresses.erase(key);
    // Runs after the erase, so the reported list no longer contains this relay.
    if (running && onReservation) onReservation(allRelayedAddrs());
    backingOff[key] = manageBackedOff(key);
  }
}

orvane::Future<void> AutoRelayService::innerRun(HostViewRef sw) {
  co_await orvane::raises<CancelledError>();
  auto self = shared_from_this();
  while (running) {
    collectEnded();
    // Cleared before the scan, so that a peer identified from here on still wakes the wait below.
    // Clearing it after the scan could lose that signal.
    peerAvailable->clear();
    std::vector<PeerId> candidates;
    auto& protos = sw->peerStore()->book<ProtoBook>();
    for (const PeerId& p : sw->connectedPeers(Direction::Out)) {
      const auto list = protos[p];
      if (std::find(list.begin(), list.end(), std::string(RelayHopCodec)) == list.end()) continue;
      if (relayPeers.contains(p) || backingOff.contains(p)) continue;
      candidates.push_back(p);
    }
    // With more candidates than free slots, the random order decides which relays are tried.
    shuffle(rng.get(), candidates);
    for (const PeerId& c : candidates) {
      // The count includes reservations started in this loop. With a limit of 2, one active relay
      // and three candidates, only one more is started.
      if (static_cast<int64_t>(relayPeers.size()) >= maxNumRelays) break;
      relayPeers[c] = reserveAndUpdate(c, sw);
    }
    orvane::Future<void> available = peerAvailable->wait();
    std::vector<orvane::AnyFuture> waits{orvane::AnyFuture(available)};
    // Reservation tasks are waited on so that an ended one gets collected promptly. Backoff tasks
    // are not needed here, as they fire peerAvailable themselves.
    for (auto& [pid, f] : relayPeers) waits.emplace_back(f);
    std::exception_ptr cancelled;
    try {
      (void)co_await orvane::race(waits);
    } catch (const CancelledError&) {
      cancelled = std::current_exception();
    }
    // A pass woken by a reservation task leaves this wait pending; it is cancelled so that waiters
    // do not pile up from pass to pass.
    if (!available.finished()) co_await orvane::noCancel(orvane::cancelAndWait(available));
    if (cancelled) std::rethrow_exception(cancelled);
  }
}

orvane::Future<void> AutoRelayService::reserveAndUpdate(PeerId relayPid, HostViewRef sw) {
  co_await orvane::raises<CancelledError, orvane::AsyncTimeoutError, relay::RelayClientError, DialFailedError,
                          MaError>();
  auto self = shared_from_this();
  while (running) {
    // A timeout or a refused reservation throws out of the task, which ends it and sends the relay
    // to backoff.
    relay::Rsvp rsvp = co_await orvane::wait(client->reserve(relayPid, {}), kReserveTimeout);
    std::vector<MultiAddress> relayed = relayedAddrsOf(rsvp.addrs);
    const int64_t nowSeconds = utcNow() / 1'000'000'000;
    const int64_t ttl = static_cast<int64_t>(rsvp.expire) - nowSeconds;
    // A lifetime too short to renew comfortably ends the task: 60 seconds is refused, 61 is
    // accepted.
    if (rsvp.expire < static_cast<uint64_t>(std::max<int64_t>(nowSeconds, 0)) || ttl <= kMinTtl) co_return;
    auto known = relayAddresses.find(relayPid);
    // A renewal that returns the same addresses neither republishes them nor calls the callback
    // again.
    if (known == relayAddresses.end() || known->second != relayed) {
      relayAddresses[relayPid] = relayed;
      co_await sw->updateAddresses();
      SVP_DEBUG("Updated relay addresses", topics = "zeze2r autorelay", ("relayPid", shortLog(relayPid)),
                ("relayedAddr", shortLog(relayed)));
      // Checked again because stop may have run while the addresses were being updated.
      if (running && onReservation) onReservation(allRelayedAddrs());
    }
    // Renews shortly before expiry: a lifetime of 3600 seconds sleeps for 3570.
    co_await orvane::sleepAsync(orvane::seconds(std::min(ttl - kRenewAhead, kMaxSleepSeconds)));
  }
}

orvane::Future<void> AutoRelayService::manageBackedOff(PeerId pid) {
  co_await orvane::raises<CancelledError>();
  auto self = shared_from_this();
  co_await orvane::sleepAsync(kBackoff);
  // Erased before the event fires, so the scan it triggers can consider this peer again. If stop
  // cancels the sleep, this line is not reached and stop clears the map itself.
  backingOff.erase(pid);
  peerAvailable->fire();
}

}  // namespace zeze2r
