#pragma once
// IP questions of the reachability services: private IPv4 texts, the IP
// families of a list of addresses, and the host's own outgoing address.

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "orvane/transports/common.hpp"
#include "zeze2r/multiaddress.hpp"

namespace zeze2r {

// 10/8, 172.16/12, 192.168/16, 127/8 and 169.254/16 by their text.
bool isPrivate(std::string_view ip);
// Addresses a dial-back server must not reach for a remote peer unless
// private addresses are allowed: the private IPv4 ranges above and 0/8
// (which reaches the host itself), and IPv6 loopback, unspecified,
// unique-local (fc00::/7), link-local (fe80::/10) and IPv4-mapped forms of
// those. `text` is the plain form of an /ip4 or /ip6 part; one that does not
// parse counts as private.
bool isPrivateDialTarget(std::string_view text, bool ipv6);
// (IPv4, IPv6): the families of the addresses' first parts.
std::pair<bool, bool> ipSupport(std::span<const MultiAddress> addresses);
// The lookup's IP part equals the first part of one of the addresses.
bool ipAddrMatches(const MultiAddress& lookup, std::span<const MultiAddress> addresses);

// The local address the system would send from toward `probe`; nothing is
// sent.
std::optional<orvane::IpAddress> primaryIPAddrTo(const orvane::IpAddress& probe);
bool isGlobalIP(const orvane::IpAddress& ip);
std::optional<orvane::IpAddress> firstGlobalIP(std::span<const orvane::IpAddress> ips);
// The local IPv4 address when it is globally routable, else the IPv6 one.
std::optional<orvane::IpAddress> getPublicIPAddress();

}  // namespace zeze2r
