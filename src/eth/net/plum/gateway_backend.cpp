/*
 * Runs port mappings on one worker thread that owns the gateway clients. Callers change entries_
 * and the two id queues under m_ and wake the worker, which takes one job at a time, drops the
 * lock for the gateway exchange and the callback, and takes it again to go on. An entry lives from
 * createMapping until the worker erases it, and its last callback is Destroyed. Between jobs the
 * worker renews the held forwardings once per interval.
 */
#include "eth/net/plum/gateway_backend.hpp"

#include <cstdio>

#include "eth/net/port_mapping.hpp"
#include "strelko/log.hpp"

namespace eth::net::plum {

namespace {

constexpr const char* kDescription = "peer-to-peer node";

// The two enums number their members the other way round (TCP is 0 in PlumProtocol and 1 in
// PortProtocol), so a cast would swap the protocols.
PortProtocol portProtocol(PlumProtocol p) { return p == PlumProtocol::TCP ? PortProtocol::TCP : PortProtocol::UDP; }

void setHost(PlumRequest& r, const std::string& host) {
  // Cuts a host longer than 255 characters and always leaves the terminating zero.
  std::snprintf(r.externalHost, sizeof r.externalHost, "%s", host.c_str());
}

bool upnpReady(NatClients& clients, int discoverMs) {
  if (!clients.upnp) clients.upnp = std::make_unique<Miniupnp>();
  Miniupnp& u = *clients.upnp;
  // A control URL from an earlier call is reused, so renewals on the same clients skip discovery.
  if (u.controlURL() != nullptr && u.controlURL()[0] != '\0') return true;
  u.discoverDelay = discoverMs > 0 ? discoverMs : 200;
  if (auto found = u.discover(); !found) {
    SVP_DEBUG("UPnP", topics = "eth net nat", ("msg", results::textOf(found.error())));
    return false;
  }
  return igdStatus(u.selectIGD()).second;
}

}  // namespace

GatewayBackend::GatewayBackend(std::chrono::milliseconds renewInterval) : interval_(renewInterval) {}

// Ends the worker if it still runs, as destroying a joinable std::thread terminates the process;
// when not running, stop just returns -1.
GatewayBackend::~GatewayBackend() { (void)stop(); }

GatewayBackend& gatewayBackend() {
  static GatewayBackend b;
  return b;
}

int GatewayBackend::start(const PlumSettings& settings) {
  std::lock_guard l(m_);
  if (running_) return -1;
  settings_ = settings;
  quit_ = false;
  running_ = true;
  worker_ = std::thread([this] { run(); });
  return 0;
}

int GatewayBackend::stop() {
  {
    // The lock covers only the flag: the worker needs m_ to finish, so joining while holding it
    // would deadlock. running_ stays true until the join is over, which keeps start from replacing
    // a live thread. A callback must not call stop, since the worker would then join itself.
    std::lock_guard l(m_);
    if (!running_) return -1;
    quit_ = true;
  }
  cv_.notify_all();
  worker_.join();
  std::lock_guard l(m_);
  running_ = false;
  return 0;
}

int GatewayBackend::createMapping(const PlumRequest& request, PlumCallback callback) {
  std::lock_guard l(m_);
  if (!running_ || quit_) return -1;
  // Ids start at 1 and go on rising across a stop and restart, so they never look like the
  // negative error codes.
  const int id = ++lastId_;
  entries_[id] = Entry{request, callback, PlumState::Pending};
  creates_.push_back(id);
  cv_.notify_all();
  return id;
}

void GatewayBackend::destroyMapping(int id) {
  std::lock_guard l(m_);
  auto it = entries_.find(id);
  // The Destroying test lets an id enter destroys_ only once; run relies on that when it looks the
  // entry up with at().
  if (it == entries_.end() || it->second.state == PlumState::Destroying) return;
  it->second.state = PlumState::Destroying;
  destroys_.push_back(id);
  cv_.notify_all();
}

PlumState GatewayBackend::state(int id) {
  std::lock_guard l(m_);
  auto it = entries_.find(id);
  return it == entries_.end() ? PlumState::Destroyed : it->second.state;
}

PlumState GatewayBackend::attempt(PlumRequest& r, NatClients& clients) const {
  // Read without the lock: start writes settings_ before the worker exists and refuses to run
  // again until it has been joined.
  const ProtocolFilter f = settings_.filter;
  if (f == ProtocolFilter::UPnP || f == ProtocolFilter::Any) {
    if (upnpReady(clients, settings_.discoverTimeoutMs)) {
      Miniupnp& u = *clients.upnp;
      auto ext = u.externalIPAddress();
      const std::string port = std::to_string(r.externalPort);
      if (ext && addPortMapping(u, port, toUpnpProtocol(portProtocol(r.protocol)), u.lanAddr,
                                std::to_string(r.internalPort), kDescription, 0)) {
        r.mappingProtocol = MappingProtocol::UPnP;
        setHost(r, ext.value());
        return PlumState::Success;
      }
    }
    // Any goes on to NAT-PMP after a UPnP failure, while the UPnP filter stops here. PCP skips the
    // block above altogether.
    if (f == ProtocolFilter::UPnP) return PlumState::Failure;
  }
  if (!clients.npmp) clients.npmp = std::make_unique<NatPmp>();
  NatPmp& n = *clients.npmp;
  if (!n.init()) return PlumState::Failure;
  auto ext = n.externalIPAddress();
  if (!ext) return PlumState::Failure;
  auto granted = n.doMapping(r.externalPort, r.internalPort, portProtocol(r.protocol), kNatPmpLifetime);
  if (!granted) return PlumState::Failure;
  r.mappingProtocol = MappingProtocol::NatPmp;
  // The gateway may grant another port than the one asked for. If 9000 is requested and 9001
  // granted, the request now holds 9001, which renewal and withdrawal then use.
  r.externalPort = granted.value();
  setHost(r, ext.value());
  return PlumState::Success;
}

void GatewayBackend::withdraw(const PlumRequest& r, NatClients& clients) {
  const PortProtocol proto = portProtocol(r.protocol);
  // Follows the protocol that a successful attempt recorded. With Unknown neither branch applies
  // and the gateway is not contacted; for NAT-PMP a lifetime of 0 deletes the mapping.
  if (r.mappingProtocol == MappingProtocol::UPnP && clients.upnp)
    (void)deletePortMapping(*clients.upnp, std::to_string(r.externalPort), toUpnpProtocol(proto));
  else if (r.mappingProtocol == MappingProtocol::NatPmp && clients.npmp)
    (void)clients.npmp->doMapping(r.externalPort, r.internalPort, proto, 0);
}

void GatewayBackend::run() {
  NatClients clients;
  std::unique_lock l(m_);
  auto nextRenewal = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    cv_.wait_until(l, nextRenewal, [&] { return quit_ || !creates_.empty() || !destroys_.empty(); });
    // Withdrawals come first, even when quitting, so a mapping destroyed while its creation is
    // still queued is erased before the gateway is asked for it.
    if (!destroys_.empty()) {
      const int id = destroys_.front();
      destroys_.pop_front();
      Entry e = entries_.at(id);
      // Erased before the callback, so state() already answers Destroyed when the callback runs.
      entries_.erase(id);
      l.unlock();
      withdraw(e.request, clients);
      e.callback(id, PlumState::Destroyed, &e.request);
      l.lock();
      continue;
    }
    if (quit_) break;
    if (!creates_.empty()) {
      const int id = creates_.front();
      creates_.pop_front();
      auto queued = entries_.find(id);
      if (queued == entries_.end()) continue;  // withdrawn before it was asked for
      Entry e = queued->second;
      l.unlock();
      const PlumState s = attempt(e.request, clients);
      l.lock();
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      // Stored before the callback, so whoever it wakes sees the new state and port. A
      // destroyMapping that came in during the exchange keeps its Destroying mark, and its queued
      // withdrawal then uses the protocol and port saved here.
      it->second.request = e.request;
      if (it->second.state != PlumState::Destroying) it->second.state = s;
      l.unlock();
      e.callback(id, s, &e.request);
      l.lock();
      continue;
    }
    if (std::chrono::steady_clock::now() < nextRenewal) continue;
    // Renewal: every held forwarding is asked for again on the port it got.
    std::vector<std::pair<int, Entry>> held;
    for (const auto& [id, e] : entries_)
      if (e.state == PlumState::Success) held.emplace_back(id, e);
    l.unlock();
    for (auto& [id, e] : held) {
      // Works on copies because entries_ may change while the lock is released. A failed renewal
      // leaves the entry's state at Success, so the next round tries it again.
      const PlumState s = attempt(e.request, clients);
      e.callback(id, s, &e.request);
    }
    l.lock();
    for (auto& [id, e] : held) {
      auto it = entries_.find(id);
      if (it != entries_.end() && it->second.state == PlumState::Success) it->second.request = e.request;
    }
    // Counted from the end of the round: with 20 minutes and a round that takes 10 seconds, the
    // next one starts 20 minutes after those 10 seconds.
    nextRenewal = std::chrono::steady_clock::now() + interval_;
  }
  // Stopping: every mapping goes, withdrawn from the gateway where held.
  std::map<int, Entry> all;
  // Emptying the map under the lock makes state() answer Destroyed for every id while the
  // callbacks run without it.
  all.swap(entries_);
  creates_.clear();
  destroys_.clear();
  l.unlock();
  for (auto& [id, e] : all) {
    if (e.state == PlumState::Success || e.state == PlumState::Destroying) withdraw(e.request, clients);
    e.callback(id, PlumState::Destroyed, &e.request);
  }
}

}  // namespace eth::net::plum
