/*
 * Replaces the DNS name in a multiaddress with the addresses a resolver finds for it.
 * resolveMAddress picks the route by the address's protocol: a dnsaddr goes to resolveDnsAddr,
 * which reads TXT entries and calls itself on each, while other DNS names go to resolveOneAddress,
 * which looks up IPs and rebuilds the address around each. Errors from multiaddress calls become
 * exceptions through orMaError, so one bad part ends the whole resolution.
 */
#include "zeze2r/nameresolving/nameresolver.hpp"

#include <netinet/in.h>

#include <algorithm>

#include "strelko/log.hpp"

namespace zeze2r {

namespace {

template <class T>
T orMaError(MaResult<T> r) {
  if (!r) throw maErr(std::move(r).error());
  // Lets the same helper serve results without a value, such as that of append.
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

constexpr MaPattern kDnsAddr = patCodec(mc::dnsaddr);

// Lookups go through the resolver's class; a missing resolver is a defect.
const NameResolverRef& dispatch(const NameResolverRef& self) {
  if (!self) results::raiseDefect("NilAccessDefect", "cannot dispatch; dispatcher is nil");
  return self;
}

void addUnique(std::vector<MultiAddress>& set, const MultiAddress& ma) {
  if (std::find(set.begin(), set.end(), ma) == set.end()) set.push_back(ma);
}

}  // namespace

// Not pure virtual: a resolver that lacks an override compiles, and the call raises a defect.
Future<std::vector<std::string>> NameResolver::resolveTxt(std::string) {
  results::raiseAssertionDefect("[NameResolver.resolveTxt] abstract method not implemented!");
}

Future<std::vector<orvane::TransportAddress>> NameResolver::resolveIp(std::string, orvane::Port, orvane::Domain) {
  results::raiseAssertionDefect("[NameResolver.resolveIp] abstract method not implemented!");
}

const char* domainName(orvane::Domain d) noexcept {
  switch (d) {
    case orvane::Domain::Unspec: return "AF_UNSPEC";
    case orvane::Domain::IPv4: return "AF_INET";
    case orvane::Domain::IPv6: return "AF_INET6";
    case orvane::Domain::Unix: return "AF_UNIX";
  }
  return "AF_UNSPEC";
}

// "/dns4/host" has its slashes at 0 and 5, so the text from 6 on is returned. An address without a
// first part, or a part without a value, gives "".
std::string getHostname(const MultiAddress& ma) {
  auto first = getPart(ma, 0);
  if (!first) return "";
  // "/dns4/<host>": everything after the second slash.
  const std::string text = toString(first.value());
  const size_t a = text.find('/');
  const size_t b = a == std::string::npos ? a : text.find('/', a + 1);
  return b == std::string::npos ? "" : text.substr(b + 1);
}

// For /dns4/<host>/tcp/80 and two IPs found, the result is two addresses of the form
// /ip4/<ip>/tcp/80. No IPs give an empty list.
Future<std::vector<MultiAddress>> resolveOneAddress(NameResolverRef self, MultiAddress ma, orvane::Domain domain,
                                                    std::string prefix) {
  co_await orvane::raises<orvane::CancelledError, MaError, orvane::TransportAddressError>();
  // The port has to be in the second part; an address without one throws here.
  MultiAddress portPart = orMaError(getPart(ma, 1));
  uint8_t buf[2] = {0, 0};
  if (orMaError(protoArgument(portPart, buf)) == 0) throw maErr("Incorrect port number");
  // The port is stored high byte first: 1F 90 is 8080.
  const orvane::Port port = static_cast<orvane::Port>((buf[0] << 8) | buf[1]);
  std::vector<orvane::TransportAddress> ips =
      co_await dispatch(self)->resolveIp(prefix + getHostname(ma), port, domain);
  const int64_t parts = orMaError(len(ma));
  std::vector<MultiAddress> out;
  for (const auto& ip : ips) {
    // init builds an IP part and a TCP part. Only the IP is kept, because the loop appends the
    // original's own transport and port.
    MultiAddress rebuilt = orMaError(getPart(orMaError(MultiAddress::init(ip, IPPROTO_TCP)), 0));
    for (int64_t i = 0; i < parts; ++i) {
      MultiAddress part = orMaError(getPart(ma, i));
      if (match(patterns::DNS, part)) continue;
      orMaError(append(rebuilt, part));
    }
    out.push_back(std::move(rebuilt));
  }
  co_return out;
}

Future<std::vector<MultiAddress>> resolveDnsAddr(NameResolverRef self, MultiAddress ma, int depth) {
  co_await orvane::raises<orvane::CancelledError, MaError, orvane::TransportAddressError>();
  // The end of the recursion: an address that is not a dnsaddr is returned as it is, even if it
  // still holds a DNS name.
  if (!matchPartial(kDnsAddr, ma)) co_return std::vector<MultiAddress>{ma};
  SVP_TRACE("Resolving dnsaddr", topics = "zeze2r nameresolver", ("ma", toString(ma)));
  // Each level adds one, so depth 6 still sends a query and depth 7 returns nothing. This ends
  // entries that refer to each other in a circle.
  if (depth > 6) {
    SVP_INFO("Stopping DNSADDR recursion, probably malicious", topics = "zeze2r nameresolver", ("ma", toString(ma)));
    co_return std::vector<MultiAddress>{};
  }
  std::vector<std::string> txt = co_await dispatch(self)->resolveTxt("_dnsaddr." + getHostname(ma));
  SVP_TRACE("txt entries", topics = "zeze2r nameresolver", ("txt", txt));
  std::optional<MultiAddress> peerPart;
  if (orMaError(contains(ma, mc::p2p))) peerPart = orMaError(getPart(ma, mc::p2p));
  std::vector<MultiAddress> out;
  for (const std::string& entry : txt) {
    // rfind from position 0 is a prefix test; other TXT records of the name are skipped, and 8
    // below is the prefix's length.
    if (entry.rfind("dnsaddr=", 0) != 0) continue;
    MultiAddress parsed = orMaError(MultiAddress::init(std::string_view(entry).substr(8)));
    // An entry is dropped only if both addresses name a peer and the two differ; an entry without
    // a peer is kept.
    if (orMaError(contains(parsed, mc::p2p)) && peerPart && orMaError(getPart(parsed, mc::p2p)) != *peerPart) continue;
    std::vector<MultiAddress> found = co_await resolveDnsAddr(self, parsed, depth + 1);
    out.insert(out.end(), found.begin(), found.end());
  }
  if (out.empty()) SVP_DEBUG("Failed to resolve a DNSADDR", topics = "zeze2r nameresolver", ("ma", toString(ma)));
  co_return out;
}

Future<std::vector<MultiAddress>> resolveMAddress(NameResolverRef self, MultiAddress address) {
  co_await orvane::raises<orvane::CancelledError, MaError, orvane::TransportAddressError>();
  std::vector<MultiAddress> set;
  if (!matchPartial(patterns::DNS, address)) {
    set.push_back(address);
    co_return set;
  }
  const MultiCodec code = orMaError(protoCode(address));
  std::vector<MultiAddress> found;
  if (code == mc::dnsaddr) found = co_await resolveDnsAddr(self, address);
  else {
    const orvane::Domain domain = code == mc::dns4   ? orvane::Domain::IPv4
                                  : code == mc::dns6 ? orvane::Domain::IPv6
                                                     : orvane::Domain::Unspec;
    found = co_await resolveOneAddress(self, address, domain);
  }
  // Several TXT entries can lead to the same address, so repeats are removed here, keeping the
  // first.
  for (const auto& ma : found) addUnique(set, ma);
  co_return set;
}

}  // namespace zeze2r
