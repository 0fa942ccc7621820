/*
 * Keeps a count per IP address under a common limit and asks the routing table for the host's
 * source address. inc and dec must be paired by the caller, one dec for each inc that returned
 * true.
 */
#include "eth/net/utils.hpp"

#include "orvane/transports/ipnet.hpp"
#include "orvane/transports/osnet.hpp"
#include "strelko/log.hpp"
#include "utils/key_hash.hpp"

namespace eth::net {

size_t IpAddressHash::operator()(const orvane::IpAddress& a) const noexcept {
  // One family byte, then the address, zero-padded. The family byte separates an IPv4 address from
  // an IPv6 one with the same leading bytes.
  std::array<uint8_t, 17> k{};
  k[0] = static_cast<uint8_t>(a.family);
  const size_t n = a.family == orvane::AddressFamily::IPv4 ? 4 : 16;
  std::copy(a.bytes.begin(), a.bytes.begin() + n, k.begin() + 1);
  return static_cast<size_t>(utils::hashOf(k));
}

bool inc(IpLimits& l, const orvane::IpAddress& ip) {
  auto it = l.ips.find(ip);
  const uint32_t v = it == l.ips.end() ? 0 : it->second;
  // Refusal adds no entry. With limit 2 the third inc fails, and with limit 0 the first does.
  if (v >= l.limit) return false;
  l.ips[ip] = v + 1;
  return true;
}

void dec(IpLimits& l, const orvane::IpAddress& ip) {
  auto it = l.ips.find(ip);
  if (it == l.ips.end()) return;
  // Erasing at 1 keeps zero counts out of the map.
  if (it->second <= 1) l.ips.erase(it);
  else --it->second;
}

std::string_view errorText(RouteError e) noexcept {
  switch (e) {
    case RouteError::noRoute: return "No best ipv4 route found";
    case RouteError::notAnAddressFamily: return "Invalid IP address";
  }
  return "Unknown";
}

results::Result<orvane::IpAddress, RouteError> getRouteIpv4() {
  const orvane::Route route = orvane::getBestRoute(orvane::TransportAddress::ipv4({1, 1, 1, 1}, 0));
  // An unspecified source address means that no route was found.
  if (orvane::isUnspecified(route.source)) return results::err(RouteError::noRoute);
  if (route.source.family != orvane::AddressFamily::IPv4 && route.source.family != orvane::AddressFamily::IPv6) {
    SVP_ERROR("Address conversion error", ("exception", "ValueError"), ("msg", "IpAddress supports only IPv4/IPv6!"));
    return results::err(RouteError::notAnAddressFamily);
  }
  return results::ok(orvane::toIpAddress(route.source));
}

}  // namespace eth::net
