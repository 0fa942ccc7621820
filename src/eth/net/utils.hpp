#pragma once
// Per-IP counting for the discovery routing table, and the host's preferred
// IPv4 source address.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orvane/transports/common.hpp"
#include "results/results.hpp"

namespace eth::net {

struct IpAddressHash {
  size_t operator()(const orvane::IpAddress& a) const noexcept;
};

// How many nodes share one IP address; an address at `limit` is refused.
// An IPv4 address and its IPv4-mapped IPv6 form are different keys.
struct IpLimits {
  uint32_t limit = 0;
  std::unordered_map<orvane::IpAddress, uint32_t, IpAddressHash> ips;
};

// Counts `ip` and returns true, or returns false when it is at the limit.
bool inc(IpLimits& l, const orvane::IpAddress& ip);
// Uncounts `ip` (nothing when it was not counted).
void dec(IpLimits& l, const orvane::IpAddress& ip);

// Why the host's route source is unknown.
enum class RouteError : uint8_t {
  noRoute,             // "No best ipv4 route found"
  notAnAddressFamily,  // "Invalid IP address": the source is neither IPv4 nor IPv6
};
std::string_view errorText(RouteError e) noexcept;
inline void appendText(std::string& out, RouteError e) { out += errorText(e); }

// The local source address of the kernel's best route towards 1.1.1.1 (the
// routing table is consulted; nothing is sent). Blocks the calling thread
// for one netlink request.
results::Result<orvane::IpAddress, RouteError> getRouteIpv4();

}  // namespace eth::net
