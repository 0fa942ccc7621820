#pragma once
// Multiaddresses and socket addresses: which addresses name a directly
// reachable socket (wire addresses) and the socket address they name, IP
// parts, and whether an address is public or dialable.

#include <cstdint>
#include <optional>

#include "orvane/transports/common.hpp"
#include "zeze2r/multiaddress.hpp"

namespace zeze2r {

// tcp, tcp with ws, wss or tls/ws, unix, udp and quic-v1 over an IP host.
extern const MaPattern WireAddressPattern;

// The socket address of a wire address.
MaResult<orvane::TransportAddress> initTAddress(const MultiAddress& ma);
// A DNS name counts as public unresolved; otherwise a globally routable IP.
bool isPublicMA(const MultiAddress& ma);
bool isCircuitRelayMA(const MultiAddress& ma);
// The port of the first tcp, else udp, part.
std::optional<uint16_t> portOf(const MultiAddress& ma);
// Relayed addresses, and any other without port 0 or an unspecified IP.
bool isDialableMA(const MultiAddress& ma);

// The address of the first ip4 or ip6 part, wherever it stands.
std::optional<orvane::IpAddress> getIp(const MultiAddress& ma);
// A copy whose first ip4 or ip6 part is replaced by `ip`.
MaResult<MultiAddress> replaceIp(const MultiAddress& ma, const orvane::IpAddress& ip);

}  // namespace zeze2r
