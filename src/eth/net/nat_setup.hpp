#pragma once
// The external address and ports the consensus node announces, chosen from
// the NAT setting: the operator's address, the local route's public source
// address, or a UPnP / NAT-PMP gateway (which then forwards the ports).
// Runs on the main thread at start-up and blocks it for the gateway
// exchanges. Never raises. Log topic "eth net nat".

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eth/net/nat.hpp"

namespace eth::net {

// Entry i of the port list answers entry i of the request; every entry is
// filled.
using NatSetupResult = std::pair<std::optional<orvane::IpAddress>, std::vector<std::optional<PortSpec>>>;

NatSetupResult setupAddress(const NatConfig& natConfig, const orvane::IpAddress& bindIp,
                            const std::vector<PortSpec>& ports, const std::string& description);
// The gateway path: the external address and the forwarded ports.
NatSetupResult setupNat(NatStrategy natStrategy, const std::vector<PortSpec>& ports, const std::string& description);

}  // namespace eth::net
