#pragma once
// DnsResolver: the name resolver that asks DNS servers itself over UDP, one
// server of its list at a time; a server that fails moves to the end of the
// list. No cache: every lookup sends fresh queries.
//
// One exchange (`getDnsResponse`) owns its query id, its socket and its
// five-second wait. A datagram counts as the reply only when it comes from
// the queried server's address and port and carries the query's id and
// question; anything else is dropped and the wait goes on, so a host that
// can reach our port cannot answer in the server's place.

#include <string>
#include <vector>

#include "orvane/transports/common.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/nameresolving/dnsmessage.hpp"
#include "zeze2r/nameresolving/nameresolver.hpp"

namespace zeze2r {

inline const orvane::Duration kDnsReplyTimeout = orvane::seconds(5);

class DnsResolver;
using DnsResolverRef = Ref<DnsResolver>;

class DnsResolver : public NameResolver {
 public:
  std::vector<orvane::TransportAddress> nameServers;  // asked first to last
  RngRef rng;                                         // query ids; must be present

  static DnsResolverRef create(std::vector<orvane::TransportAddress> nameServers, RngRef rng);

  Future<std::vector<std::string>> resolveTxt(std::string address) override;
  Future<std::vector<orvane::TransportAddress>> resolveIp(std::string address, orvane::Port port,
                                                          orvane::Domain domain = orvane::Domain::Unspec) override;

 private:
  DnsResolver() = default;
};

// One query to `dnsServer` and its decoded reply: every A, AAAA and TXT
// answer in record order. Raises: ValueError (an illegal name, a reply the
// decoder refuses), streams::IOError "DNS server timeout: ..." (no reply in
// five seconds), the socket layer's TransportError kinds, CancelledError.
Future<std::vector<DnsAnswer>> getDnsResponse(RngRef rng, orvane::TransportAddress dnsServer, std::string address,
                                              DnsRecordKind kind);

}  // namespace zeze2r
