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
