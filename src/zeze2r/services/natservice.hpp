#pragma once
// The switch service through which a node behind a NAT makes itself
// reachable. Each part is switched on by its own part of the configuration:
// port mapping (a gateway forwarding, or a fixed external IP, written into
// the advertised addresses through an address mapper), reachability (an
// AutoNAT v1 or v2 service) and hole punching (the hole-punching service
// with its own AutoNAT v1 and auto-relay services). Every reachability
// service built here reports to `observers`.
//
// Mapping passes run whenever the peer info recomputes its addresses; they
// are not serialised, the last to end decides `mappedPorts` and
// `externalIp`. A pass that finds the mapper gone (the service stopped)
// stops there and changes nothing.
//
// Loop thread only. Log topic "zeze2r natservice".

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orvane/time.hpp"
#include "zeze2r/protocols/connectivity/autonatv2/service.hpp"
#include "zeze2r/services/autorelayservice.hpp"
#include "zeze2r/services/nat/portmapper.hpp"
#include "zeze2r/switch/host_view.hpp"
#include "zeze2r/switch/reachabilityobservers.hpp"

namespace zeze2r {

enum class PortMappingMode : uint8_t { ExplicitIp = 0, Upnp = 1, NatPmp = 2, Auto = 3 };
const char* enumName(PortMappingMode m) noexcept;

struct PortMappingConfig {
  PortMappingMode mode = PortMappingMode::Auto;
  orvane::IpAddress explicitIp;       // ExplicitIp only
  orvane::Duration discoveryTimeout;  // the gateway modes only
  orvane::Duration mappingTimeout;    // the gateway modes only
};

struct ReachabilityConfig {
  AutonatVersion version = AutonatVersion::V1;
  std::optional<orvane::Duration> scheduleInterval;                  // V1 only
  std::optional<autonatv2::AutonatV2ServiceConfig> v2ServiceConfig;  // V2 only
};

struct HolePunchingConfig {
  int64_t maxNumRelays = 2;
  OnReservation onReservation;
  std::optional<orvane::Duration> scheduleInterval;
};

struct NATConfig {
  std::optional<PortMappingConfig> portMapping;
  std::optional<ReachabilityConfig> reachability;
  std::optional<HolePunchingConfig> holePunching;
};

// Starting records for the configuration: 10 s to find the gateway and 10 s
// per mapping request.
inline constexpr orvane::Duration DefaultNatDiscoveryTimeout{10LL * 1'000'000'000};
inline constexpr orvane::Duration DefaultNatMappingTimeout{10LL * 1'000'000'000};
PortMappingConfig upnpConfig(orvane::Duration discoveryTimeout = DefaultNatDiscoveryTimeout,
                             orvane::Duration mappingTimeout = DefaultNatMappingTimeout);
PortMappingConfig natPmpConfig(orvane::Duration discoveryTimeout = DefaultNatDiscoveryTimeout,
                               orvane::Duration mappingTimeout = DefaultNatMappingTimeout);
PortMappingConfig explicitIpConfig(orvane::IpAddress ip);
HolePunchingConfig holePunchingConfig(int64_t maxNumRelays = 2, OnReservation onReservation = {});
NATConfig natConfig(std::optional<PortMappingConfig> portMapping = std::nullopt,
                    std::optional<ReachabilityConfig> reachability = std::nullopt,
                    std::optional<HolePunchingConfig> holePunching = std::nullopt);

// Replaces a mapper by the builder's choice for a mode; none leaves port
// mapping inactive.
using PortMapperFactory = std::function<std::optional<PortMapperRef>(PortMappingMode)>;

// The private test of port mapping: site-local, unique-local, link-local or
// shared (100.64/10) IP socket addresses.
bool isPrivateMA(const MultiAddress& ma);

// The listen addresses of explicitIp's family with their IP replaced by it,
// each once; addresses without an IP part are dropped.
std::vector<MultiAddress> explicitIpMapped(const std::vector<MultiAddress>& listenAddrs,
                                           const orvane::IpAddress& explicitIp);

class NATService : public Service, public std::enable_shared_from_this<NATService> {
 public:
  // One forwarding made by the last pass; withdrawn by its granted port.
  struct MappedKey {
    orvane::Port internalPort = 0;
    MapProto proto = MapProto::mpTcp;
    orvane::Port externalPort = 0;
  };
  struct ListenPort {
    orvane::Port port = 0;
    MapProto proto = MapProto::mpTcp;
    MultiAddress listenAddr;
  };
  struct MappedEntry {
    MappedKey key;
    orvane::IpAddress externalIp;
    std::optional<MultiAddress> announced;
  };

  NATConfig config;
  RngRef rng;
  AddressMapper addressMapper;
  PortMapperFactory portMapperFactory;
  PortMapperRef mapper;
  std::vector<MappedKey> mappedPorts;
  std::optional<orvane::IpAddress> externalIp;
  ServiceRef reachability;
  ReachabilityObserversRef observers = ReachabilityObservers::create();
  // Passed to the hole-punching service (tests on one host set it).
  bool allowNonPublicCandidates = false;

  static std::shared_ptr<NATService> create(NATConfig config, RngRef rng, PortMapperFactory factory = {});

  // Raises: ServiceSetupError.
  void setup(const HostViewRef& sw) override;
  orvane::Future<void> start(const HostViewRef& sw) override;
  orvane::Future<void> stop(const HostViewRef& sw) override;

  // One mapping pass: the addresses to advertise, empty when there is
  // nothing to map or no mapper. Raises: CancelledError.
  orvane::Future<std::vector<MultiAddress>> setupMappings(std::vector<MultiAddress> listenAddrs);

 private:
  NATService() = default;
  void setupAutonatV2(const HostViewRef& sw, const ReachabilityConfig& r);
  void startPortMapping(const HostViewRef& sw);
  orvane::Future<void> stopPortMapping(HostViewRef sw);
  std::optional<PortMapperRef> buildPortMapper(PortMappingMode mode);
  orvane::Future<std::optional<MappedEntry>> mapOnePort(PortMapperRef m, ListenPort port);
  orvane::Future<void> unmapStale(PortMapperRef m, std::vector<MappedKey> keep);
  orvane::Future<void> unmapAll(PortMapperRef m);
};
using NATServiceRef = std::shared_ptr<NATService>;

// The pure steps of a pass.
std::optional<MapProto> transportProto(const MultiAddress& ma);
std::optional<NATService::ListenPort> extractListenPort(const MultiAddress& ma);
std::vector<NATService::ListenPort> findMappableListenPorts(const std::vector<MultiAddress>& listenAddrs);
std::optional<MultiAddress> replaceTransportPort(const MultiAddress& ma, orvane::Port port);
std::optional<MultiAddress> buildAnnouncedAddr(const MultiAddress& listenAddr, const orvane::IpAddress& externalIp,
                                               orvane::Port externalPort);

}  // namespace zeze2r
