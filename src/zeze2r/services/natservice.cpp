#include "zeze2r/services/natservice.hpp"

#include <algorithm>

#include "eth/net/plum/gateway_backend.hpp"
#include "orvane/transports/ipnet.hpp"
#include "results/errors.hpp"
#include "strelko/log.hpp"
#include "zeze2r/multicodec.hpp"
#include "zeze2r/protocols/connectivity/autonat/service.hpp"
#include "zeze2r/protocols/connectivity/relay/rtransport.hpp"
#include "zeze2r/services/hpservice.hpp"
#include "zeze2r/services/nat/plum_mapper.hpp"
#include "zeze2r/wire.hpp"

namespace zeze2r {

namespace {

constexpr const char* kTopic = "zeze2r natservice";

ReachabilityServiceOptions v1Options(std::optional<orvane::Duration> scheduleInterval) {
  ReachabilityServiceOptions o;
  o.scheduleInterval = scheduleInterval;
  o.askNewConnectedPeers = true;
  o.numPeersToAsk = 5;
  o.maxQueueSize = 10;
  o.minConfidence = 0.3;
  o.enableAddressMapper = true;
  return o;
}

bool isGatewayMode(PortMappingMode m) { return m != PortMappingMode::ExplicitIp; }

bool containsKey(const std::vector<NATService::MappedKey>& keys, orvane::Port port, MapProto proto) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const NATService::MappedKey& k) { return k.internalPort == port && k.proto == proto; });
}

}  // namespace

const char* enumName(PortMappingMode m) noexcept {
  switch (m) {
    case PortMappingMode::ExplicitIp: return "ExplicitIp";
    case PortMappingMode::Upnp: return "Upnp";
    case PortMappingMode::NatPmp: return "NatPmp";
    case PortMappingMode::Auto: return "Auto";
  }
  return "?";
}

PortMappingConfig upnpConfig(orvane::Duration discoveryTimeout, orvane::Duration mappingTimeout) {
  return PortMappingConfig{PortMappingMode::Upnp, {}, discoveryTimeout, mappingTimeout};
}
PortMappingConfig natPmpConfig(orvane::Duration discoveryTimeout, orvane::Duration mappingTimeout) {
  return PortMappingConfig{PortMappingMode::NatPmp, {}, discoveryTimeout, mappingTimeout};
}
PortMappingConfig explicitIpConfig(orvane::IpAddress ip) {
  return PortMappingConfig{PortMappingMode::ExplicitIp, ip, {}, {}};
}
HolePunchingConfig holePunchingConfig(int64_t maxNumRelays, OnReservation onReservation) {
  return HolePunchingConfig{maxNumRelays, std::move(onReservation), std::nullopt};
}
NATConfig natConfig(std::optional<PortMappingConfig> portMapping, std::optional<ReachabilityConfig> reachability,
                    std::optional<HolePunchingConfig> holePunching) {
  return NATConfig{std::move(portMapping), std::move(reachability), std::move(holePunching)};
}

bool isPrivateMA(const MultiAddress& ma) {
  auto ta = initTAddress(ma);
  if (!ta) return false;
  const orvane::TransportAddress& a = ta.value();
  return orvane::isSiteLocal(a) || orvane::isUniqueLocal(a) || orvane::isLinkLocal(a) ||
         orvane::isSharedAddressSpace(a);
}

std::vector<MultiAddress> explicitIpMapped(const std::vector<MultiAddress>& listenAddrs,
                                           const orvane::IpAddress& explicitIp) {
  std::vector<MultiAddress> out;
  for (const MultiAddress& ma : listenAddrs) {
    auto ip = getIp(ma);
    if (!ip || ip->family != explicitIp.family) continue;
    auto replaced = replaceIp(ma, explicitIp);
    if (!replaced) continue;
    if (std::find(out.begin(), out.end(), replaced.value()) == out.end()) out.push_back(std::move(replaced).value());
  }
  return out;
}

std::optional<MapProto> transportProto(const MultiAddress& ma) {
  if (auto has = contains(ma, mc::tcp); has && has.value()) return MapProto::mpTcp;
  if (auto has = contains(ma, mc::udp); has && has.value()) return MapProto::mpUdp;
  return std::nullopt;
}

std::optional<NATService::ListenPort> extractListenPort(const MultiAddress& ma) {
  auto ta = initTAddress(ma);
  if (!ta || ta.value().family != orvane::AddressFamily::IPv4) return std::nullopt;
  auto proto = transportProto(ma);
  if (!proto) return std::nullopt;
  return NATService::ListenPort{ta.value().port, *proto, ma};
}

std::vector<NATService::ListenPort> findMappableListenPorts(const std::vector<MultiAddress>& listenAddrs) {
  std::vector<NATService::ListenPort> out;
  for (const MultiAddress& ma : listenAddrs) {
    if (!isPrivateMA(ma)) continue;
    if (auto lp = extractListenPort(ma)) out.push_back(std::move(*lp));
  }
  return out;
}

std::optional<MultiAddress> replaceTransportPort(const MultiAddress& ma, orvane::Port port) {
  auto n = len(ma);
  if (!n) return std::nullopt;
  MultiAddress out;
  for (int64_t i = 0; i < n.value(); ++i) {
    auto part = getPart(ma, i);
    if (!part) return std::nullopt;
    auto code = protoCode(part.value());
    if (!code) return std::nullopt;
    if (code.value() == mc::tcp || code.value() == mc::udp) {
      auto rebuilt = MultiAddress::init(code.value(), static_cast<int64_t>(port));
      if (!rebuilt || !append(out, rebuilt.value())) return std::nullopt;
    } else if (!append(out, part.value())) {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<MultiAddress> buildAnnouncedAddr(const MultiAddress& listenAddr, const orvane::IpAddress& externalIp,
                                               orvane::Port externalPort) {
  if (externalIp.family != orvane::AddressFamily::IPv4) return std::nullopt;
  auto replaced = replaceIp(listenAddr, externalIp);
  if (!replaced) return std::nullopt;
  auto ta = initTAddress(replaced.value());
  if (!ta || ta.value().port == externalPort) return std::move(replaced).value();
  return replaceTransportPort(replaced.value(), externalPort);
}

NATServiceRef NATService::create(NATConfig config, RngRef rng, PortMapperFactory factory) {
  NATServiceRef s(new NATService());
  s->config = std::move(config);
  s->rng = std::move(rng);
  s->portMapperFactory = std::move(factory);
  return s;
}

void NATService::setup(const HostViewRef& sw) {
  SVP_DEBUG("Setting up NATService", topics = kTopic, ("portMapping", config.portMapping.has_value()),
            ("reachability", config.reachability.has_value()), ("holePunching", config.holePunching.has_value()));
  if (config.portMapping && isGatewayMode(config.portMapping->mode)) {
    if (config.portMapping->discoveryTimeout <= orvane::Duration(0))
      throw ServiceSetupError("NATService: discoveryTimeout must be > 0; use natConfig/upnpConfig/natPmpConfig");
    if (config.portMapping->mappingTimeout <= orvane::Duration(0))
      throw ServiceSetupError("NATService: mappingTimeout must be > 0; use natConfig/upnpConfig/natPmpConfig");
  }
  if (config.holePunching && config.reachability)
    throw ServiceSetupError(
        "NATService: holePunching and reachability are mutually exclusive; holePunching already runs AutoNAT v1.");
  if (config.holePunching) {
    const HolePunchingConfig& hp = *config.holePunching;
    if (hp.maxNumRelays < 1)
      throw ServiceSetupError("NATService: holePunching maxNumRelays must be >= 1; use holePunchingConfig");
    auto autonatService = autonat::AutonatService::create(std::make_shared<autonat::AutonatClient>(), rng,
                                                          v1Options(hp.scheduleInterval));
    auto relayClient = relay::RelayClient::create();
    // Circuits opened to this node through its relays reach the switch
    // through a relay transport of this client.
    sw->addTransport(TransportRef(relay::RelayTransport::create(relayClient, sw->muxedUpgrade()).get()));
    auto autoRelay = AutoRelayService::create(hp.maxNumRelays, relayClient, hp.onReservation, rng);
    auto hpService = HPService::create(autonatService, autoRelay);
    hpService->allowNonPublicCandidates = allowNonPublicCandidates;
    autonatService->reachabilityObservers = observers;
    hpService->setup(sw);
    reachability = hpService;
    return;
  }
  if (!config.reachability) return;
  if (config.reachability->version == AutonatVersion::V2) {
    setupAutonatV2(sw, *config.reachability);
    return;
  }
  auto autonatService = autonat::AutonatService::create(std::make_shared<autonat::AutonatClient>(), rng,
                                                        v1Options(config.reachability->scheduleInterval));
  autonatService->reachabilityObservers = observers;
  autonatService->setup(sw);
  reachability = autonatService;
}

void NATService::setupAutonatV2(const HostViewRef& sw, const ReachabilityConfig& r) {
  const autonatv2::AutonatV2ServiceConfig settings = r.v2ServiceConfig.value_or(autonatv2::AutonatV2ServiceConfig{});
  auto client = autonatv2::AutonatV2Client::create(sw, rng, orvane::seconds(5));
  auto service = autonatv2::AutonatV2Service::create(settings, client, rng);
  try {
    sw->mount(LPProtocolRef(client.get()));
  } catch (const LPError& e) {
    throw ServiceSetupError("NATService failed to mount AutonatV2Client: " + std::string(e.message()));
  }
  service->reachabilityObservers = observers;
  service->setup(sw);
  reachability = service;
}

orvane::Future<void> NATService::start(const HostViewRef& sw) {
  SVP_TRACE("Starting NATService", topics = kTopic);
  NATServiceRef self = shared_from_this();
  HostViewRef s = sw;
  self->startPortMapping(s);
  if (self->reachability) {
    orvane::Future<void> started = self->reachability->start(s);
    co_await started;
  }
}

orvane::Future<void> NATService::stop(const HostViewRef& sw) {
  SVP_TRACE("Stopping NATService", topics = kTopic);
  NATServiceRef self = shared_from_this();
  HostViewRef s = sw;
  orvane::Future<void> mappingStopped = self->stopPortMapping(s);
  co_await mappingStopped;
  if (self->reachability) {
    orvane::Future<void> stopped = self->reachability->stop(s);
    co_await stopped;
  }
}

// ---- port mapping ----

void NATService::startPortMapping(const HostViewRef& sw) {
  if (config.portMapping) {
    const PortMappingConfig& pm = *config.portMapping;
    if (pm.mode == PortMappingMode::ExplicitIp) {
      const orvane::IpAddress ip = pm.explicitIp;
      addressMapper = makeAddressMapper([ip](std::vector<MultiAddress> addrs) -> Future<std::vector<MultiAddress>> {
        co_return explicitIpMapped(addrs, ip);
      });
    } else {
      std::optional<PortMapperRef> built = buildPortMapper(pm.mode);
      if (!built || !*built) {
        SVP_WARN("Could not build port mapper; port mapping inactive", topics = kTopic, ("mode", enumName(pm.mode)));
        return;
      }
      mapper = *built;
      std::weak_ptr<NATService> weakSelf = shared_from_this();
      addressMapper =
          makeAddressMapper([weakSelf](std::vector<MultiAddress> addrs) -> Future<std::vector<MultiAddress>> {
            NATServiceRef self = weakSelf.lock();
            if (!self) co_return addrs;
            orvane::Future<std::vector<MultiAddress>> pass = self->setupMappings(addrs);
            std::vector<MultiAddress> r = co_await pass;
            co_return r.empty() ? addrs : r;
          });
    }
  }
  if (!addressMapper) return;
  sw->addAddressMapper(addressMapper);
}

std::optional<PortMapperRef> NATService::buildPortMapper(PortMappingMode mode) {
  if (portMapperFactory) return portMapperFactory(mode);
  if (!config.portMapping) results::raiseAssertionDefect("portMapping accessed without an active port-mapping config");
  const PortMappingConfig& pm = *config.portMapping;
  const ProtocolFilter filter = mode == PortMappingMode::Upnp     ? ProtocolFilter::UPnP
                                : mode == PortMappingMode::NatPmp ? ProtocolFilter::PCP
                                                                  : ProtocolFilter::Any;
  // The front refuses every request until a gateway mode asks for the
  // gateway clients.
  if (&eth::net::plum::mappingBackend() == &eth::net::plum::refusingBackend())
    eth::net::plum::setMappingBackend(&eth::net::plum::gatewayBackend());
  auto acquired = acquirePlum(filter, pm.discoveryTimeout, pm.mappingTimeout);
  if (!acquired) {
    SVP_ERROR("Failed to construct libplum port mapper", topics = kTopic, ("mode", enumName(mode)),
              ("err", toString(acquired.error())));
    return std::nullopt;
  }
  return std::make_shared<PlumMapper>(filter, pm.mappingTimeout);
}

orvane::Future<std::vector<MultiAddress>> NATService::setupMappings(std::vector<MultiAddress> listenAddrs) {
  NATServiceRef self = shared_from_this();
  const PortMapperRef m = self->mapper;
  if (!m) {
    SVP_DEBUG("No port mapper available; skipping NAT port mapping", topics = kTopic);
    co_return std::vector<MultiAddress>{};
  }
  const std::vector<ListenPort> ports = findMappableListenPorts(listenAddrs);
  if (ports.empty()) {
    SVP_DEBUG("No private listen addresses to map; releasing any prior mappings", topics = kTopic);
    orvane::Future<void> released = self->unmapAll(m);
    co_await released;
    co_return std::vector<MultiAddress>{};
  }
  std::vector<MultiAddress> announced;
  for (const MultiAddress& ma : listenAddrs)
    if (!isPrivateMA(ma)) announced.push_back(ma);
  std::vector<MappedKey> nextMapped;
  std::optional<orvane::IpAddress> passIp;
  for (const ListenPort& port : ports) {
    orvane::Future<std::optional<MappedEntry>> one = self->mapOnePort(m, port);
    std::optional<MappedEntry> entry = co_await one;
    // Stopped meanwhile: what this pass mapped went with the mapper.
    if (self->mapper != m) co_return std::vector<MultiAddress>{};
    if (!entry) continue;
    passIp = entry->externalIp;
    if (!containsKey(nextMapped, entry->key.internalPort, entry->key.proto)) nextMapped.push_back(entry->key);
    if (entry->announced && std::find(announced.begin(), announced.end(), *entry->announced) == announced.end())
      announced.push_back(*entry->announced);
  }
  self->externalIp = passIp;
  orvane::Future<void> staleGone = self->unmapStale(m, nextMapped);
  co_await staleGone;
  if (self->mapper != m) co_return std::vector<MultiAddress>{};
  self->mappedPorts = std::move(nextMapped);
  co_return announced;
}

orvane::Future<std::optional<NATService::MappedEntry>> NATService::mapOnePort(PortMapperRef m, ListenPort port) {
  orvane::Future<results::Result<MappedPort, PortMapError>> asked = m->map(port.port, port.port, port.proto);
  auto r = co_await asked;
  if (!r) {
    SVP_WARN("NAT port mapping failed", topics = kTopic, ("port", port.port), ("proto", enumName(port.proto)),
             ("err", toString(r.error())));
    co_return std::nullopt;
  }
  const MappedPort& granted = r.value();
  co_return MappedEntry{MappedKey{port.port, port.proto, granted.externalPort}, granted.externalIp,
                        buildAnnouncedAddr(port.listenAddr, granted.externalIp, granted.externalPort)};
}

orvane::Future<void> NATService::unmapStale(PortMapperRef m, std::vector<MappedKey> keep) {
  NATServiceRef self = shared_from_this();
  const std::vector<MappedKey> current = self->mappedPorts;
  for (const MappedKey& k : current) {
    // A kept key granted another external port this time leaves its old
    // forwarding behind: withdraw that one.
    const bool kept = std::any_of(keep.begin(), keep.end(), [&](const MappedKey& x) {
      return x.internalPort == k.internalPort && x.proto == k.proto && x.externalPort == k.externalPort;
    });
    if (kept) continue;
    orvane::Future<results::Result<void, PortMapError>> gone = m->unmap(k.externalPort, k.proto);
    auto r = co_await gone;
    if (!r)
      SVP_WARN("Failed to unmap stale port", topics = kTopic, ("port", k.internalPort), ("proto", enumName(k.proto)),
               ("err", toString(r.error())));
  }
}

orvane::Future<void> NATService::unmapAll(PortMapperRef m) {
  NATServiceRef self = shared_from_this();
  orvane::Future<void> all = self->unmapStale(m, {});
  co_await all;
  if (self->mapper == m) self->mappedPorts.clear();
}

orvane::Future<void> NATService::stopPortMapping(HostViewRef sw) {
  NATServiceRef self = shared_from_this();
  if (!self->config.portMapping) co_return;
  if (self->addressMapper) {
    sw->removeAddressMapper(self->addressMapper);
    self->addressMapper = nullptr;
  }
  if (!isGatewayMode(self->config.portMapping->mode)) co_return;
  if (const PortMapperRef m = self->mapper) {
    // Cleared first, so that a pass still running stops at its next step.
    self->mapper = nullptr;
    orvane::Future<void> released = self->unmapStale(m, {});
    co_await released;
    self->mappedPorts.clear();
    orvane::Future<void> closed = m->close();
    co_await orvane::noCancel(closed);
  }
  self->externalIp = std::nullopt;
}

}  // namespace zeze2r
