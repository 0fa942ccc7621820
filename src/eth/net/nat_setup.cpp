/*
 * Picks the external address and ports the node announces. setupAddress first considers an
 * operator address or a public route or bind address, which go out with the ports as requested,
 * and hands over to setupNat when a gateway has to be asked. setupNat obtains the address before
 * the forwardings and gives the address up if forwarding fails. Both answer with a port list as
 * long as the request, even on failure.
 */
#include "eth/net/nat_setup.hpp"

#include "eth/enr/enr.hpp"
#include "eth/net/port_mapping.hpp"
#include "strelko/log.hpp"

namespace eth::net {

namespace {

std::vector<std::optional<PortSpec>> unchanged(const std::vector<PortSpec>& ports) {
  return std::vector<std::optional<PortSpec>>(ports.begin(), ports.end());
}

}  // namespace

NatSetupResult setupNat(NatStrategy natStrategy, const std::vector<PortSpec>& ports, const std::string& description) {
  // Comes before redirectPorts because a successful lookup sets strategy(), the protocol that
  // makes the forwardings.
  auto ip = getExternalIP(natStrategy, false);
  if (!ip) {
    SVP_WARN("UPnP/NAT-PMP not available", topics = "eth net nat");
    return {std::nullopt, unchanged(ports)};
  }
  auto forwarded = redirectPorts(ports, description);
  if (!forwarded) {
    SVP_WARN("UPnP/NAT-PMP available but port forwarding failed", topics = "eth net nat");
    return {std::nullopt, unchanged(ports)};
  }
  // Under a strategy that forwards nothing the list is shorter than the
  // request: those ports are announced as they are.
  std::vector<std::optional<PortSpec>> out = unchanged(ports);
  // With two ports requested and one forwarded, out[0] is the gateway's answer and out[1] stays as
  // requested.
  for (size_t i = 0; i < out.size() && i < forwarded->size(); ++i) out[i] = (*forwarded)[i];
  return {ip, std::move(out)};
}

NatSetupResult setupAddress(const NatConfig& natConfig, const orvane::IpAddress& bindIp,
                            const std::vector<PortSpec>& ports, const std::string& description) {
  if (natConfig.hasExtIp) {
    if (natConfig.extIp.family == orvane::AddressFamily::IPv4) return {natConfig.extIp, unchanged(ports)};
    SVP_WARN("Ignoring the IPv6 address of --nat:extip, it only applies to IPv4", topics = "eth net nat",
             ("extIp", enr::ipText(natConfig.extIp)));
    // An IPv6 extip does not fall back to route lookup or a gateway: no address is announced.
    return {std::nullopt, unchanged(ports)};
  }
  switch (natConfig.nat) {
    case NatStrategy::Any: {
      auto [ip, status] = getRoutePrefSrc(bindIp);
      switch (status) {
        case PrefSrcStatus::RouteSourcePublic:
        case PrefSrcStatus::BindPublic: return {ip, unchanged(ports)};
        case PrefSrcStatus::RouteSourcePrivate:
        case PrefSrcStatus::BindPrivate: return setupNat(NatStrategy::Any, ports, description);
        // A failed route lookup ends here without asking a gateway; only an address known to be
        // private leads to setupNat.
        case PrefSrcStatus::RouteUnknown: break;
      }
      return {std::nullopt, unchanged(ports)};
    }
    case NatStrategy::None: {
      auto [ip, status] = getRoutePrefSrc(bindIp);
      switch (status) {
        case PrefSrcStatus::RouteSourcePublic:
        case PrefSrcStatus::BindPublic: return {ip, unchanged(ports)};
        // Under None a private address is only logged; no gateway is contacted and no address is
        // announced.
        case PrefSrcStatus::RouteSourcePrivate:
          SVP_ERROR("No public IP address found. Should not use --nat:none option", topics = "eth net nat");
          break;
        case PrefSrcStatus::BindPrivate:
          SVP_ERROR("Bind IP is not a public IP address. Should not use --nat:none option", topics = "eth net nat");
          break;
        case PrefSrcStatus::RouteUnknown: break;
      }
      return {std::nullopt, unchanged(ports)};
    }
    case NatStrategy::Upnp:
    case NatStrategy::Pmp: return setupNat(natConfig.nat, ports, description);
  }
  // Reached only by a value outside the enum, since each named strategy returns above.
  return {std::nullopt, unchanged(ports)};
}

}  // namespace eth::net
