#include "zeze2r/switch/switch.hpp"

#include <algorithm>
#include <tuple>

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "strelko/values.hpp"
#include "zeze2r/utils/future.hpp"

namespace zeze2r {

using orvane::CancelledError;

namespace {

constexpr const char* kTopic = "zeze2r switch";

auto infoLog(const PeerInfo& pi) {
  PeerInfoLog l = shortLog(pi);
  return std::make_tuple(l.peerId, l.listenAddrs, l.addrs, l.protocols, l.protoVersion, l.agentVersion);
}

std::string messageOf(const std::exception_ptr& e) {
  const results::CatchableError* c = orvane::detail::catchableOf(e);
  return c ? std::string(c->message()) : std::string();
}

}  // namespace

Future<void> Switch::start() {
  co_await orvane::raises<LPError, CancelledError>();
  const SwitchRef self = shared_from_this();
  if (started) {
    SVP_WARN("Switch has already been started", topics = kTopic);
    co_return;
  }
  SVP_DEBUG("starting switch for peer", topics = kTopic, ("peerInfo", infoLog(*peerInfo)));
  stopping = false;

  std::vector<Future<void>> startFuts;
  const HostViewRef host = self;  // outlives the services' starts
  for (const ServiceRef& service : services) startFuts.push_back(service->start(host));
  for (const TransportRef& t : transports) {
    std::vector<MultiAddress> addrs;
    for (const MultiAddress& a : peerInfo->listenAddrs)
      if (t->handles(a)) addrs.push_back(a);
    std::erase_if(peerInfo->listenAddrs,
                  [&](const MultiAddress& a) { return std::find(addrs.begin(), addrs.end(), a) != addrs.end(); });
    startFuts.push_back(t->start(std::move(addrs)));
  }
  co_await orvane::allFutures(startFuts);
  for (const Future<void>& f : startFuts) {
    if (!f.failed()) continue;
    const std::exception_ptr error = f.error();
    co_await stop();
    throw LPError("starting services and transports failed: " + messageOf(error), error);
  }

  for (const TransportRef& t : transports) {
    trackFut(acceptFuts, accept(self, t));
    peerInfo->listenAddrs.insert(peerInfo->listenAddrs.end(), t->addrs.begin(), t->addrs.end());
  }
  co_await update(peerInfo);
  co_await ms->start();
  started = true;
  startAddressPruning(peerStore);
  SVP_DEBUG("Started zeze2r node", topics = kTopic, ("peer", infoLog(*peerInfo)));
}

Future<void> Switch::stop() {
  co_await orvane::raises<CancelledError>();
  const SwitchRef self = shared_from_this();
  SVP_TRACE("Stopping switch", topics = kTopic);
  started = false;
  stopping = true;

  // The accept loops first: they are what starts upgrade monitors.
  std::string acceptFailure;
  try {
    co_await orvane::wait(orvane::allFutures(cancelAll(acceptFuts)), orvane::seconds(1));
  } catch (const CancelledError&) {
    throw;
  } catch (const results::CatchableError& e) {
    acceptFailure = std::string(e.message());
  }
  if (!acceptFailure.empty()) SVP_DEBUG("Cannot cancel accepts", topics = kTopic, ("description", acceptFailure));

  co_await orvane::allFutures(cancelAll(upgradeFuts));
  upgradeFuts.clear();

  co_await orvane::noCancel(orvane::allFutures(rejectedConnCloseFuts));
  rejectedConnCloseFuts.clear();

  const HostViewRef host = self;
  for (const ServiceRef& service : services) co_await service->stop(host);
  co_await ms->stop();
  co_await connManager->close();

  for (const TransportRef& t : transports) {
    std::string failure;
    try {
      co_await t->stop();
    } catch (const CancelledError&) {
      throw;
    } catch (const results::CatchableError& e) {
      failure = std::string(e.message());
    }
    if (!failure.empty()) SVP_WARN("error cleaning up transports", topics = kTopic, ("description", failure));
  }
  close(*peerStore);
  SVP_TRACE("Switch stopped", topics = kTopic);
}

namespace {
size_t unfinished(const std::vector<Future<void>>& futs) {
  return static_cast<size_t>(std::count_if(futs.begin(), futs.end(), [](const Future<void>& f) { return !f.finished(); }));
}
}  // namespace

size_t Switch::upgradesInProgress() const { return unfinished(upgradeFuts); }

size_t Switch::refusedConnectionsClosing() const { return unfinished(rejectedConnCloseFuts); }

void Switch::mount(LPProtocolRef proto, Matcher matcher) {
  if (!proto->handler()) throw LPError("Protocol has to define a handle method or proc");
  if (proto->codec().empty()) throw LPError("Protocol has to define a codec string");
  if (started && !proto->started) throw LPError("Protocol needs to be started when mounting to started Switch");
  ms->addHandler(proto, std::move(matcher));
  peerInfo->protocols.push_back(proto->codec());
  notifyObservers(peerInfo);
}

// ---- incoming connections ----

Future<void> accept(SwitchRef s, TransportRef transport) {
  co_await orvane::raises<>();
  const Ref<orvane::AsyncSemaphore> upgrades = orvane::newAsyncSemaphore(kUpgradeSlotsPerTransport);
  ConnectionRef conn;
  bool failed = false;
  std::string description;
  try {
    while (transport->running) {
      conn = nullptr;
      SVP_DEBUG("About to accept incoming connection", topics = kTopic);
      try {
        conn = co_await transport->accept();
      } catch (const CancelledError&) {
        throw;
      } catch (const results::CatchableError& e) {
        throw LPError("failed to accept connection: " + std::string(e.message()), std::current_exception());
      }
      if (!conn) {
        SVP_DEBUG("Unable to get a connection", topics = kTopic);
        co_await orvane::sleepAsync(kAcceptRetryPause);
        continue;
      }
      const std::optional<ConnectionSlot> slot = s->connManager->tryGetIncomingSlot();
      if (!slot) {
        SVP_DEBUG("Incoming connection limit reached", topics = kTopic, ("conn", conn->shortLog()));
        trackFut(s->rejectedConnCloseFuts, conn->close());
        s->connManager->triggerTrim();
        if (s->rejectedConnCloseFuts.size() > kMaxRefusedClosing) {
          const std::vector<Future<void>> closing = s->rejectedConnCloseFuts;
          co_await orvane::one(closing);
        }
        continue;
      }
      s->connManager->trackConnection(*slot, conn);
      conn->transportDir = Direction::In;
      SVP_DEBUG("Accepted an incoming connection", topics = kTopic, ("conn", conn->shortLog()));
      trackFut(s->upgradeFuts, upgradeMonitor(s, transport, conn, upgrades));
    }
  } catch (const CancelledError&) {
    co_return;
  } catch (const results::CatchableError& e) {
    failed = true;
    description = std::string(e.message());
  }
  if (!failed) co_return;
  SVP_ERROR("Exception in accept loop, exiting", topics = kTopic, ("description", description));
  if (conn) co_await orvane::noCancel(conn->close());
}

Future<void> upgradeMonitor(SwitchRef s, TransportRef transport, ConnectionRef conn,
                            Ref<orvane::AsyncSemaphore> upgrades) {
  co_await orvane::raises<>();
  bool succeeded = false, acquired = false;
  const Future<void> deadline = orvane::sleepAsync(kIncomingUpgradeTimeout);
  try {
    co_await orvane::wait(upgrades->acquire(), orvane::AnyFuture(deadline));
    acquired = true;
    co_await orvane::wait(upgrader(s, transport, conn), orvane::AnyFuture(deadline));
    SVP_TRACE("Connection upgrade succeeded", topics = kTopic);
    succeeded = true;
  } catch (const CancelledError&) {
    SVP_TRACE("Connection upgrade cancelled", topics = kTopic, ("conn", conn->shortLog()));
  } catch (const orvane::AsyncTimeoutError&) {
    SVP_TRACE("Connection upgrade timeout", topics = kTopic, ("conn", conn->shortLog()));
    failedUpgradesIncoming().inc();
  } catch (const UpgradeError& e) {
    SVP_TRACE("Connection upgrade failed", topics = kTopic, ("description", std::string(e.message())),
              ("conn", conn->shortLog()));
    failedUpgradesIncoming().inc();
  } catch (const results::CatchableError& e) {
    SVP_TRACE("Connection upgrade failed", topics = kTopic, ("description", std::string(e.message())),
              ("conn", conn->shortLog()));
  }
  orvane::cancelSoon(deadline);
  if (!succeeded && conn) co_await orvane::noCancel(conn->close());
  if (acquired) {
    try {
      upgrades->release();
    } catch (const results::CatchableError&) {
      results::raiseAssertionDefect("semaphore released without acquire");
    }
  }
}

Future<void> upgrader(SwitchRef s, TransportRef transport, ConnectionRef conn) {
  co_await orvane::raises<UpgradeError, CancelledError>();
  MuxerRef muxer;
  std::exception_ptr failure;
  std::string message;
  try {
    muxer = co_await transport->upgrade(conn, std::nullopt);
    co_await s->connManager->storeMuxer(muxer);
    co_await identify(s->peerStore, muxer, conn->transportDir);
    co_await s->connManager->triggerPeerEvents(muxer->connection->peerId,
                                               PeerEvent{PeerEventKind::Identified, false});
  } catch (const CancelledError&) {
    throw;
  } catch (const results::CatchableError& e) {
    failure = std::current_exception();
    message = std::string(e.message());
  }
  if (!failure) co_return;
  // The refused or half-made muxer goes with its connection.
  if (muxer && !s->connManager->contains(muxer)) co_await orvane::noCancel(muxer->close());
  throw UpgradeError("catchable error upgrader: " + message, failure);
}

}  // namespace zeze2r
