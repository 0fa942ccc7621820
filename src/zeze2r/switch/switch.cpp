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
  if (started_) {
    SVP_WARN("Switch has already been started", topics = kTopic);
    co_return;
  }
  SVP_DEBUG("starting switch for peer", topics = kTopic, ("peerInfo", infoLog(*peerInfo_)));
  stopping_ = false;

  std::vector<Future<void>> startFuts;
  const HostViewRef host = self;  // outlives the services' starts
  for (const ServiceRef& service : services_) startFuts.push_back(service->start(host));
  for (const TransportRef& t : transports_) {
    std::vector<MultiAddress> addrs;
    for (const MultiAddress& a : peerInfo_->listenAddrs)
      if (t->handles(a)) addrs.push_back(a);
    std::erase_if(peerInfo_->listenAddrs,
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

  for (const TransportRef& t : transports_) {
    trackFut(acceptFuts_, accept(self, t));
    peerInfo_->listenAddrs.insert(peerInfo_->listenAddrs.end(), t->addrs.begin(), t->addrs.end());
  }
  co_await update(peerInfo_);
  co_await ms_->start();
  started_ = true;
  startAddressPruning(peerStore_);
  SVP_DEBUG("Started zeze2r node", topics = kTopic, ("peer", infoLog(*peerInfo_)));
}

Future<void> Switch::stop() {
  co_await orvane::raises<CancelledError>();
  const SwitchRef self = shared_from_this();
  SVP_TRACE("Stopping switch", topics = kTopic);
  started_ = false;
  stopping_ = true;

  // The accept loops first: they are what starts upgrade monitors.
  std::string acceptFailure;
  try {
    co_await orvane::wait(orvane::allFutures(cancelAll(acceptFuts_)), orvane::seconds(1));
  } catch (const CancelledError&) {
    throw;
  } catch (const results::CatchableError& e) {
    acceptFailure = std::string(e.message());
  }
  if (!acceptFailure.empty()) SVP_DEBUG("Cannot cancel accepts", topics = kTopic, ("description", acceptFailure));

  co_await orvane::allFutures(cancelAll(upgradeFuts_));
  upgradeFuts_.clear();

  co_await orvane::noCancel(orvane::allFutures(rejectedConnCloseFuts_));
  rejectedConnCloseFuts_.clear();

  const HostViewRef host = self;
  for (const ServiceRef& service : services_) co_await service->stop(host);
  co_await ms_->stop();
  co_await connManager_->close();

  for (const TransportRef& t : transports_) {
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
  close(*peerStore_);
  SVP_TRACE("Switch stopped", topics = kTopic);
}

namespace {
size_t unfinished(const std::vector<Future<void>>& futs) {
  return static_cast<size_t>(
      std::count_if(futs.begin(), futs.end(), [](const Future<void>& f) { return !f.finished(); }));
}
}  // namespace

size_t Switch::upgradesInProgress() const { return unfinished(upgradeFuts_); }

size_t Switch::refusedConnectionsClosing() const { return unfinished(rejectedConnCloseFuts_); }

Switch::Switch(SwitchParts parts)
    : peerInfo_(std::move(parts.peerInfo)),
      connManager_(std::move(parts.connManager)),
      transports_(std::move(parts.transports)),
      muxedUpgrade_(std::move(parts.muxedUpgrade)),
      ms_(std::move(parts.ms)),
      dialer_(std::move(parts.dialer)),
      peerStore_(std::move(parts.peerStore)),
      nameResolver_(std::move(parts.nameResolver)),
      rng_(std::move(parts.rng)) {}

SwitchRef Switch::create(SwitchParts parts) { return SwitchRef(new Switch(std::move(parts))); }

results::Opt<LPProtocolRef> Switch::lookupProtocol(const std::string& codec) const {
  return ms_->lookupProtocol(codec);
}

void Switch::addAddressMapper(AddressMapper mapper) { peerInfo_->addressMappers.push_back(std::move(mapper)); }

void Switch::removeAddressMapper(const AddressMapper& mapper) { std::erase(peerInfo_->addressMappers, mapper); }

Future<void> Switch::updateAddresses() { return update(peerInfo_); }

void Switch::addTransport(TransportRef t) {
  transports_.push_back(t);
  dialer_->addTransport(std::move(t));
}

Future<void> Switch::connect(PeerId peerId, std::vector<MultiAddress> addrs, bool forceDial, bool reuseConnection,
                             Direction dir) {
  return dialer_->connect(std::move(peerId), std::move(addrs), forceDial, reuseConnection, dir);
}

Future<ConnectionRef> Switch::dial(PeerId peerId, std::vector<std::string> protos) {
  return dialer_->dial(std::move(peerId), std::move(protos));
}

Future<ConnectionRef> Switch::dial(PeerId peerId, std::vector<MultiAddress> addrs, std::vector<std::string> protos,
                                   bool forceDial) {
  return dialer_->dial(std::move(peerId), std::move(addrs), std::move(protos), forceDial);
}

Future<std::optional<MultiAddress>> Switch::tryDial(PeerId peerId, std::vector<MultiAddress> addrs) {
  return dialer_->tryDial(std::move(peerId), std::move(addrs));
}

Future<MuxerRef> Switch::dialAndUpgrade(PeerId peerId, std::vector<MultiAddress> addrs, Direction dir) {
  const orvane::Moment deadline = orvane::Moment::now() + dialer_->dialTimeout;
  return dialer_->dialAndUpgrade(std::move(peerId), std::move(addrs), dir, deadline);
}

Future<ConnectionRef> Switch::negotiateStream(ConnectionRef stream, std::vector<std::string> protos) {
  return dialer_->negotiateStream(std::move(stream), std::move(protos));
}

Future<void> Switch::disconnect(PeerId peerId) { return connManager_->dropPeer(std::move(peerId)); }

void Switch::addConnEventHandler(const ConnEventHandler& h, ConnEventKind kind) {
  connManager_->addConnEventHandler(h, kind);
}

void Switch::removeConnEventHandler(const ConnEventHandler& h, ConnEventKind kind) {
  connManager_->removeConnEventHandler(h, kind);
}

void Switch::addPeerEventHandler(const PeerEventHandler& h, PeerEventKind kind) {
  connManager_->addPeerEventHandler(h, kind);
}

void Switch::removePeerEventHandler(const PeerEventHandler& h, PeerEventKind kind) {
  connManager_->removePeerEventHandler(h, kind);
}

bool Switch::isConnected(const PeerId& peerId) const { return connManager_->contains(peerId); }

std::vector<PeerId> Switch::connectedPeers() const { return connManager_->connectedPeers(); }

std::vector<PeerId> Switch::connectedPeers(Direction dir) const { return connManager_->connectedPeers(dir); }

MuxerRef Switch::selectMuxer(const PeerId& peerId, Direction dir) const {
  return connManager_->selectMuxer(peerId, dir);
}

MuxerRef Switch::selectMuxer(const PeerId& peerId) const { return connManager_->selectMuxer(peerId); }

std::vector<MuxerRef> Switch::connectionsOf(const PeerId& peerId) const {
  const MuxerStore::Map& all = connManager_->muxerStore.muxed;
  auto it = all.find(peerId);
  return it == all.end() ? std::vector<MuxerRef>{} : it->second;
}

Future<MuxerRef> Switch::expectConnection(PeerId peerId, Direction dir) {
  return connManager_->expectConnection(std::move(peerId), dir);
}

std::optional<int64_t> Switch::incomingSlotsLeft() const {
  const auto& sema = connManager_->semaphore(Direction::In);
  if (!sema) return std::nullopt;
  return static_cast<int64_t>(sema->availableSlots());
}

void Switch::mount(LPProtocolRef proto, Matcher matcher) {
  if (!proto->handler()) throw LPError("Protocol has to define a handle method or proc");
  if (proto->codec().empty()) throw LPError("Protocol has to define a codec string");
  if (started_ && !proto->started) throw LPError("Protocol needs to be started when mounting to started Switch");
  ms_->addHandler(proto, std::move(matcher));
  peerInfo_->protocols.push_back(proto->codec());
  notifyObservers(peerInfo_);
}

// ---- incoming connections ----

Future<void> Switch::accept(SwitchRef s, TransportRef transport) {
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
      const std::optional<ConnectionSlot> slot = s->connManager_->tryGetIncomingSlot();
      if (!slot) {
        SVP_DEBUG("Incoming connection limit reached", topics = kTopic, ("conn", conn->shortLog()));
        trackFut(s->rejectedConnCloseFuts_, conn->close());
        s->connManager_->triggerTrim();
        if (s->rejectedConnCloseFuts_.size() > kMaxRefusedClosing) {
          const std::vector<Future<void>> closing = s->rejectedConnCloseFuts_;
          co_await orvane::one(closing);
        }
        continue;
      }
      s->connManager_->trackConnection(*slot, conn);
      conn->transportDir = Direction::In;
      SVP_DEBUG("Accepted an incoming connection", topics = kTopic, ("conn", conn->shortLog()));
      trackFut(s->upgradeFuts_, upgradeMonitor(s, transport, conn, upgrades));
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

Future<void> Switch::upgradeMonitor(SwitchRef s, TransportRef transport, ConnectionRef conn,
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

Future<void> Switch::upgrader(SwitchRef s, TransportRef transport, ConnectionRef conn) {
  co_await orvane::raises<UpgradeError, CancelledError>();
  MuxerRef muxer;
  std::exception_ptr failure;
  std::string message;
  try {
    muxer = co_await transport->upgrade(conn, std::nullopt);
    co_await s->connManager_->storeMuxer(muxer);
    co_await identify(s->peerStore_, muxer, conn->transportDir);
    co_await s->connManager_->triggerPeerEvents(muxer->connection->peerId, PeerEvent{PeerEventKind::Identified, false});
  } catch (const CancelledError&) {
    throw;
  } catch (const results::CatchableError& e) {
    failure = std::current_exception();
    message = std::string(e.message());
  }
  if (!failure) co_return;
  // The refused or half-made muxer goes with its connection.
  if (muxer && !s->connManager_->contains(muxer)) co_await orvane::noCancel(muxer->close());
  throw UpgradeError("catchable error upgrader: " + message, failure);
}

}  // namespace zeze2r
