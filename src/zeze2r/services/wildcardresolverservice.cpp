#include "zeze2r/services/wildcardresolverservice.hpp"

#include <algorithm>

#include "strelko/log.hpp"
#include "zeze2r/wire.hpp"

namespace zeze2r {

using orvane::AddressFamily;
using orvane::Future;

bool isLoopbackOrUp(const orvane::NetworkInterface& ni) {
  return ni.ifType == orvane::InterfaceType::IfSoftwareLoopback || ni.state == orvane::InterfaceState::StatusUp;
}

bool isWildcardIp(const orvane::IpAddress& ip) {
  const size_t n = ip.family == AddressFamily::IPv4 ? 4 : 16;
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + static_cast<std::ptrdiff_t>(n),
                     [](uint8_t b) { return b == 0; });
}

std::vector<orvane::InterfaceAddress> interfaceAddresses(std::span<const orvane::NetworkInterface> interfaces,
                                                         AddressFamily family) {
  std::vector<orvane::InterfaceAddress> out;
  for (const auto& ni : interfaces) {
    if (!isLoopbackOrUp(ni)) continue;
    for (const auto& a : ni.addresses)
      if (a.host.family == family) out.push_back(a);
  }
  return out;
}

NetworkInterfaceProvider interfaceProvider(std::function<std::vector<orvane::NetworkInterface>()> source) {
  return [source = std::move(source)](AddressFamily family) { return interfaceAddresses(source(), family); };
}

std::vector<orvane::InterfaceAddress> getAddresses(AddressFamily family) {
  return interfaceAddresses(orvane::getInterfaces(), family);
}

std::vector<MultiAddress> expandWildcardAddresses(const NetworkInterfaceProvider& provider,
                                                  std::span<const MultiAddress> listenAddrs) {
  std::vector<MultiAddress> out;
  for (const MultiAddress& ma : listenAddrs) {
    const auto ip = getIp(ma);
    if (!ip || !isWildcardIp(*ip)) {
      out.push_back(ma);
      continue;
    }
    const std::vector<AddressFamily> families =
        ip->family == AddressFamily::IPv4 ? std::vector<AddressFamily>{AddressFamily::IPv4}
                                          : std::vector<AddressFamily>{AddressFamily::IPv6, AddressFamily::IPv4};
    for (AddressFamily family : families) {
      if (!provider) break;
      for (const auto& a : provider(family)) {
        // toIpAddress refuses (as a defect) a host of another family.
        auto replaced = replaceIp(ma, orvane::toIpAddress(a.host));
        if (replaced) out.push_back(std::move(replaced).value());
      }
    }
  }
  return out;
}

std::shared_ptr<WildcardAddressResolverService> WildcardAddressResolverService::create(
    NetworkInterfaceProvider provider) {
  std::shared_ptr<WildcardAddressResolverService> s(new WildcardAddressResolverService());
  s->networkInterfaceProvider = std::move(provider);
  return s;
}

void WildcardAddressResolverService::setup(const HostViewRef&) {
  SVP_DEBUG("Setting up WildcardAddressResolverService", topics = "zeze2r wildcardresolverservice");
  // A weak reference: the PeerInfo may outlive the service; a mapper whose
  // service is gone has no interfaces to offer.
  std::weak_ptr<WildcardAddressResolverService> self = weak_from_this();
  addressMapper = makeAddressMapper([self](std::vector<MultiAddress> listenAddrs) {
    auto service = self.lock();
    auto f = orvane::newFuture<std::vector<MultiAddress>>();
    orvane::complete(f, expandWildcardAddresses(service ? service->networkInterfaceProvider : nullptr, listenAddrs));
    return f;
  });
}

Future<void> WildcardAddressResolverService::start(const HostViewRef& sw) {
  SVP_TRACE("Running WildcardAddressResolverService", topics = "zeze2r wildcardresolverservice");
  sw->addAddressMapper(addressMapper);
  return sw->updateAddresses();
}

Future<void> WildcardAddressResolverService::stop(const HostViewRef& sw) {
  SVP_DEBUG("Stopping WildcardAddressResolverService", topics = "zeze2r wildcardresolverservice");
  sw->removeAddressMapper(addressMapper);
  return sw->updateAddresses();
}

}  // namespace zeze2r
