#pragma once
// Address classification (loopback, private, documentation, global), the
// IPv4-mapped form, and IP networks (address plus mask).

#include <cstdint>

#include "orvane/transports/common.hpp"

namespace orvane {

bool isLoopback(const TransportAddress& a);
bool isSiteLocal(const TransportAddress& a);
bool isDocumentation(const TransportAddress& a);
bool isV4Mapped(const TransportAddress& a);
bool isGlobal(const TransportAddress& a);
// IPv4 169.254.0.0/16, IPv6 fe80::/10.
bool isLinkLocal(const TransportAddress& a);
// IPv6 fc00::/7.
bool isUniqueLocal(const TransportAddress& a);
// IPv4 100.64.0.0/10, the carrier-grade NAT range.
bool isSharedAddressSpace(const TransportAddress& a);
// IPv4 224.0.0.0/4, IPv6 ff00::/8.
bool isMulticast(const TransportAddress& a);
// Global (`isGlobal`), not multicast, not 0.0.0.0 and not site-local: an
// address others can reach this host on.
bool isGlobalUnicast(const TransportAddress& a);
// 0.0.0.0, ::, or a Unix address with an empty path.
bool isUnspecified(const TransportAddress& a);
// IPv4 unchanged; ::ffff:a.b.c.d to a.b.c.d (same port); else None.
TransportAddress toIPv4(const TransportAddress& a);
// a.b.c.d to ::ffff:a.b.c.d (same port); other families unchanged.
TransportAddress toIPv6Mapped(const TransportAddress& a);

struct IpMask {
  AddressFamily family = AddressFamily::None;
  uint32_t mask4 = 0;
  uint64_t mask6[2] = {0, 0};
};
IpMask initIpMask(AddressFamily family, int prefix);

struct IpNet {
  TransportAddress host;
  IpMask mask;
};

}  // namespace orvane
