#pragma once
// NameResolver: the base of the peer-to-peer stack's name resolvers (TXT
// strings of a name, IP addresses of a host) and, on top of the two
// lookups, the expansion of dns, dns4, dns6 and dnsaddr multiaddresses
// into addresses a transport can dial. A name that does not resolve is no
// error: the lookups and the expansions answer an empty list.

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/transports/common.hpp"
#include "zeze2r/multiaddress.hpp"

namespace zeze2r {

using orvane::Future;
using orvane::Ref;

class NameResolver : public orvane::RcObject {
 public:
  // Raises: CancelledError only.
  virtual Future<std::vector<std::string>> resolveTxt(std::string address);
  // Each address carries `port`. Raises: CancelledError,
  // TransportAddressError.
  virtual Future<std::vector<orvane::TransportAddress>> resolveIp(std::string address, orvane::Port port,
                                                                  orvane::Domain domain = orvane::Domain::Unspec);
};
using NameResolverRef = Ref<NameResolver>;

// "AF_UNSPEC", "AF_INET" or "AF_INET6".
const char* domainName(orvane::Domain d) noexcept;

// The value of the first part in text form (the host of /dns4/<host>/...),
// "" when there is none.
std::string getHostname(const MultiAddress& ma);

// One /ip4 or /ip6 address per resolved IP, in that order, in place of the
// dns part of `ma` (which must begin with dns, dns4 or dns6 and have a port
// part second). Raises: CancelledError, MaError, TransportAddressError.
Future<std::vector<MultiAddress>> resolveOneAddress(NameResolverRef self, MultiAddress ma, orvane::Domain domain,
                                                    std::string prefix = "");
// The addresses a dnsaddr address stands for, following "dnsaddr=" TXT
// entries at most seven lookups deep and keeping only entries for the
// address's own peer. Raises: CancelledError, MaError,
// TransportAddressError.
Future<std::vector<MultiAddress>> resolveDnsAddr(NameResolverRef self, MultiAddress ma, int depth = 0);
// `address` itself when it is no DNS address, else its expansion, without
// duplicates. Raises: CancelledError, MaError, TransportAddressError.
Future<std::vector<MultiAddress>> resolveMAddress(NameResolverRef self, MultiAddress address);

}  // namespace zeze2r
