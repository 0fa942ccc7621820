#pragma once
// A switch service that advertises wildcard listen addresses (0.0.0.0,
// ::) as the host's interface addresses: while it runs, its address mapper
// on the local PeerInfo replaces each wildcard address by one address per
// interface address of the family (an IPv6 wildcard takes IPv6 addresses,
// then IPv4 ones), keeping the transport, port and further parts. Nothing
// is cached, sorted or de-duplicated: each address update asks the
// interface provider again, once per family of each wildcard address.

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "orvane/transports/osnet.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/switch/host_view.hpp"

namespace zeze2r {

// The host's interface addresses of one family; raises nothing.
using NetworkInterfaceProvider = std::function<std::vector<orvane::InterfaceAddress>(orvane::AddressFamily)>;

// Loopback interfaces whatever their state; any other only while up.
bool isLoopbackOrUp(const orvane::NetworkInterface& ni);
// 0.0.0.0 or :: (not the IPv4-mapped ::ffff:0.0.0.0).
bool isWildcardIp(const orvane::IpAddress& ip);
// The addresses of the kept interfaces, interface by interface, of the family.
std::vector<orvane::InterfaceAddress> interfaceAddresses(std::span<const orvane::NetworkInterface> interfaces,
                                                         orvane::AddressFamily family);
// A provider over an interface list source (the kernel's in the default
// provider; a stand-in in tests). A source that fails answers no interface.
NetworkInterfaceProvider interfaceProvider(std::function<std::vector<orvane::NetworkInterface>()> source);
// The default provider: the kernel's interfaces (orvane::getInterfaces).
std::vector<orvane::InterfaceAddress> getAddresses(orvane::AddressFamily family);

// Each listen address in order: one without an IP part, or whose IP is no
// wildcard, unchanged; a wildcard one replaced by its expansions (none when
// the provider has nothing). A host of another family than IPv4 or IPv6 is
// a defect of the provider.
std::vector<MultiAddress> expandWildcardAddresses(const NetworkInterfaceProvider& provider,
                                                  std::span<const MultiAddress> listenAddrs);

class WildcardAddressResolverService final : public Service,
                                             public std::enable_shared_from_this<WildcardAddressResolverService> {
 public:
  // Read afresh on every run of the mapper.
  NetworkInterfaceProvider networkInterfaceProvider;
  // Installed by setup; refers to the service without owning it.
  AddressMapper addressMapper;

  static std::shared_ptr<WildcardAddressResolverService> create(NetworkInterfaceProvider provider = getAddresses);

  void setup(const HostViewRef& sw) override;
  // Appends the mapper to the switch's PeerInfo and updates its addresses.
  orvane::Future<void> start(const HostViewRef& sw) override;
  // Removes every copy of the mapper and updates the addresses.
  orvane::Future<void> stop(const HostViewRef& sw) override;

 private:
  WildcardAddressResolverService() = default;
};

}  // namespace zeze2r
