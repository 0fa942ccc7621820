#include "zeze2r/services/hpservice.hpp"

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/connectivity/dcutr/server.hpp"
#include "zeze2r/protocols/connectivity/relay/rconn.hpp"
#include "zeze2r/switch/dial.hpp"
#include "zeze2r/switch/peerstore.hpp"
#include "zeze2r/utils/future.hpp"
#include "zeze2r/wire.hpp"

namespace zeze2r {

using orvane::CancelledError;

namespace {

// A dial over exactly `address`; the failure's text, empty on success.
orvane::Future<std::string> tryConnect(HostViewRef sw, PeerId peerId, MultiAddress address) {
  co_await orvane::raises<CancelledError>();
  std::string failure;
  try {
    std::vector<MultiAddress> only(1, address);
    co_await sw->connect(peerId, std::move(only), true, false, Direction::Out);
  } catch (const DialFailedError& e) {
    failure = e.message().empty() ? "dial failed" : e.message();
  }
  co_return failure;
}

orvane::Future<bool> tryStartingDirectConn(HostViewRef sw, PeerId peerId) {
  co_await orvane::raises<CancelledError>();
  co_await orvane::sleepAsync(orvane::milliseconds(500));
  const std::vector<MultiAddress> known = sw->peerStore()->book<AddressBook>()[peerId];
  for (const MultiAddress& address : known) {
    auto relayed = contains(address, mc::p2pCircuit);
    if (relayed && relayed.value()) continue;
    if (!isPublicMA(address)) continue;
    SVP_DEBUG("Trying to create direct connection", topics = "zeze2r hpservice", ("peerId", shortLog(peerId)),
              ("address", toString(address)));
    const std::string failure = co_await tryConnect(sw, peerId, address);
    if (failure.empty()) {
      SVP_DEBUG("Direct connection created.", topics = "zeze2r hpservice");
      co_return true;
    }
    SVP_DEBUG("Failed to create direct connection.", topics = "zeze2r hpservice", ("description", failure));
  }
  co_return false;
}

orvane::Future<void> closeRelayConn(ConnectionRef relayedConn) {
  co_await orvane::raises<CancelledError>();
  co_await orvane::sleepAsync(orvane::seconds(2));
  co_await relayedConn->close();
}

}  // namespace

HPServiceRef HPService::create(autonat::AutonatServiceRef autonatService, AutoRelayServiceRef autoRelayService) {
  HPServiceRef s(new HPService());
  s->autonatService = std::move(autonatService);
  s->autoRelayService = std::move(autoRelayService);
  return s;
}

void HPService::setup(const HostViewRef& sw) {
  autonatService->setup(sw);
  autoRelayService->setup(sw);
  try {
    sw->mount(dcutr::Dcutr::create(sw, orvane::seconds(15), 8, allowNonPublicCandidates));
  } catch (const LPError& e) {
    throw ServiceSetupError("HPService Failed to mount Dcutr. Reason: " + e.message(), std::current_exception());
  }
  std::weak_ptr<HPService> weak = weak_from_this();
  std::weak_ptr<HostView> weakSw = sw;
  newConnectedPeerHandler = std::make_shared<const PeerEventHandlerFn>(
      [weak, weakSw](const PeerId& peerId, const PeerEvent&) -> orvane::Future<void> {
        auto self = weak.lock();
        auto s = weakSw.lock();
        if (self && s) trackFut(self->runs, self->handleJoined(s, peerId));
        auto done = orvane::newFuture<void>();
        orvane::complete(done);
        return done;
      });
  sw->addPeerEventHandler(newConnectedPeerHandler, PeerEventKind::Joined);
  onNewStatusHandler = makeReachabilityHandler([weak, weakSw](NetworkReachability r, std::optional<double>,
                                                              std::optional<MultiAddress>) -> orvane::Future<void> {
    co_await orvane::raises<CancelledError>();
    auto self = weak.lock();
    auto s = weakSw.lock();
    if (!self || !s) co_return;
    if (r == NetworkReachability::NotReachable && !self->autoRelayService->running)
      co_await self->autoRelayService->start(s);
    else if (r == NetworkReachability::Reachable && self->autoRelayService->running)
      co_await self->autoRelayService->stop(s);
    for (const auto& t : s->transports()) t->networkReachability = r;
  });
  autonatService->reachabilityObservers->add(onNewStatusHandler);
}

orvane::Future<void> HPService::start(const HostViewRef& sw) {
  co_await orvane::raises<CancelledError>();
  auto self = shared_from_this();
  co_await autonatService->start(sw);
}

orvane::Future<void> HPService::stop(const HostViewRef& swRef) {
  co_await orvane::raises<CancelledError>();
  const HostViewRef sw = swRef;  // the caller's reference may not outlive the first wait
  auto self = shared_from_this();
  co_await autonatService->stop(sw);
  if (autoRelayService->running) co_await autoRelayService->stop(sw);
  if (newConnectedPeerHandler) sw->removePeerEventHandler(newConnectedPeerHandler, PeerEventKind::Joined);
  std::vector<orvane::AnyFuture> pending;
  for (auto& r : runs)
    if (!r.finished()) pending.emplace_back(r);
  runs.clear();
  co_await orvane::noCancel(orvane::cancelAndWait(pending));
}

orvane::Future<void> HPService::handleJoined(HostViewRef sw, PeerId peerId) {
  co_await orvane::raises<CancelledError>();
  auto self = shared_from_this();
  try {
    const std::vector<MuxerRef> muxers = sw->connectionsOf(peerId);
    if (muxers.empty()) throw LPError("no stored connection for " + shortLog(peerId));
    std::vector<ConnectionRef> incomingRelays;
    for (const auto& m : muxers) {
      if (!relay::isRelayed(m->connection)) co_return;  // a direct connection exists
      if (m->connection->transportDir == Direction::In) incomingRelays.push_back(m->connection);
    }
    if (incomingRelays.empty()) co_return;
    ConnectionRef relayedConn = incomingRelays.front();
    if (co_await tryStartingDirectConn(sw, peerId)) {
      co_await closeRelayConn(relayedConn);
      co_return;
    }
    dcutr::DcutrClient client;
    client.allowNonPublicCandidates = allowNonPublicCandidates;
    co_await client.startSync(sw, peerId, dcutr::ourAnnouncedAddrs(*sw));
    co_await closeRelayConn(relayedConn);
  } catch (const CancelledError&) {
    throw;
  } catch (const results::CatchableError& e) {
    SVP_DEBUG("Hole punching failed during dcutr", topics = "zeze2r hpservice", ("description", e.message()));
  }
}

}  // namespace zeze2r
