/*
 * Classifies IP addresses as private or global, compares them with multiaddresses, and finds the
 * host's own public address. The private checks work on text, the global check on binary
 * addresses. The public address comes from asking the routing table which source address it would
 * use towards each probe, then keeping the first global answer.
 */
#include "zeze2r/ipaddr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "orvane/transports/ipnet.hpp"
#include "strelko/log.hpp"
#include "utils/iptext.hpp"

namespace zeze2r {

namespace {
using orvane::AddressFamily;

std::string ipText(const orvane::IpAddress& ip) {
  std::string out;
  if (ip.family == AddressFamily::IPv4) utils::appendIpv4Text(out, std::span<const uint8_t, 4>(ip.bytes.data(), 4));
  else utils::appendIpv6Text(out, ip.bytes);
  return out;
}

// Destinations asked of the routing table only: public DNS resolvers.
const orvane::IpAddress kRouteProbes[] = {
    {AddressFamily::IPv4, {1, 1, 1, 1}},
    {AddressFamily::IPv6, {0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11}},
};
}  // namespace

bool isPrivate(std::string_view ip) {
  if (ip.starts_with("10.") || ip.starts_with("192.168.") || ip.starts_with("127.") || ip.starts_with("169.254."))
    return true;
  if (!ip.starts_with("172.")) return false;
  std::string_view rest = ip.substr(4);
  rest = rest.substr(0, rest.find('.'));
  int second = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), second);
  if (ec != std::errc() || end != rest.data() + rest.size()) return false;
  return second >= 16 && second <= 31;
}

bool isPrivateDialTarget(std::string_view text, bool ipv6) {
  // Dialing adds the 0.x.x.x range to the private ones.
  if (!ipv6) return isPrivate(text) || text.starts_with("0.");
  in6_addr raw{};
  // Text that is not a valid IPv6 address counts as private.
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &raw) != 1) return true;
  std::array<uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), raw.s6_addr, bytes.size());
  const auto a = orvane::TransportAddress::ipv6(bytes, 0);
  if (orvane::isLoopback(a) || orvane::isUnspecified(a) || orvane::isUniqueLocal(a) || orvane::isLinkLocal(a))
    return true;
  if (orvane::isV4Mapped(a)) return isPrivateDialTarget(ipText(orvane::toIpAddress(orvane::toIPv4(a))), false);
  return false;
}

std::pair<bool, bool> ipSupport(std::span<const MultiAddress> addresses) {
  std::pair<bool, bool> out{false, false};
  for (const auto& a : addresses) {
    // Only the leading component decides, so an address that starts with something other than an
    // IP sets neither flag.
    auto first = getPart(a, int64_t{0});
    if (!first) continue;
    if (match(patterns::IP4, first.value())) out.first = true;
    else if (match(patterns::IP6, first.value())) out.second = true;
  }
  return out;
}

bool ipAddrMatches(const MultiAddress& lookup, std::span<const MultiAddress> addresses) {
  // The lookup address may carry its IP in any position, with IPv4 tried first, while a listed
  // address matches only by its first component.
  auto ip = getPart(lookup, mc::ip4);
  if (!ip) ip = getPart(lookup, mc::ip6);
  if (!ip) return false;
  for (const auto& a : addresses) {
    auto first = getPart(a, int64_t{0});
    if (first && first.value() == ip.value()) return true;
  }
  return false;
}

std::optional<orvane::IpAddress> primaryIPAddrTo(const orvane::IpAddress& probe) {
  // Connecting a datagram socket sends no packet, so the port serves only to complete the address.
  const auto dest = orvane::initTAddress(probe, 80);
  sockaddr_storage ss{};
  socklen_t len = 0;
  orvane::toSAddr(dest, ss, len);
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto fail = [&](int code) -> std::optional<orvane::IpAddress> {
    SVP_DEBUG("Unable to get primary ip address", ("probe", toString(dest)), ("description", std::strerror(code)));
    return std::nullopt;
  };
  if (fd < 0) return fail(errno);
  // Connecting a datagram socket only picks the route and source address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // close may change errno, so the code is saved before it.
    const int code = errno;
    ::close(fd);
    return fail(code);
  }
  sockaddr_storage local{};
  socklen_t localLen = sizeof(local);
  // After connect, the socket's local address is the source address the kernel chose for this
  // route.
  const int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
  const int code = errno;
  ::close(fd);
  if (rc != 0) return fail(code);
  orvane::TransportAddress ta;
  orvane::fromSAddr(&local, localLen, ta);
  if (ta.family != AddressFamily::IPv4 && ta.family != AddressFamily::IPv6) return fail(EAFNOSUPPORT);
  return orvane::toIpAddress(ta);
}

bool isGlobalIP(const orvane::IpAddress& ip) { return orvane::isGlobal(orvane::initTAddress(ip, 0)); }

std::optional<orvane::IpAddress> firstGlobalIP(std::span<const orvane::IpAddress> ips) {
  for (const auto& ip : ips)
    if (isGlobalIP(ip)) return ip;
  return std::nullopt;
}

std::optional<orvane::IpAddress> getPublicIPAddress() {
  std::vector<orvane::IpAddress> found;
  for (const auto& probe : kRouteProbes) {
    if (auto ip = primaryIPAddrTo(probe)) {
      SVP_DEBUG("Primary IP address", ("ip", ipText(*ip)), ("global", isGlobalIP(*ip)));
      found.push_back(*ip);
    }
  }
  // IPv4 is probed first, so a global IPv4 address wins over an IPv6 one. A host with only private
  // source addresses, as behind NAT, gets nullopt.
  return firstGlobalIP(found);
}

}  // namespace zeze2r
