#pragma once
// NAT traversal for the consensus node: the --p2p-nat setting, the public
// address test, the verdict on the local route's source address, and the
// external address a UPnP Internet Gateway Device or a NAT-PMP gateway
// reports. Gateway exchanges block the calling thread (start-up, exit and
// the renewal thread only; never a request path).
//
// Thread safety: `strategy` is one atomic byte shared by every thread; the
// UPnP and NAT-PMP clients are per thread. Log topic "eth net nat".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "eth/net/utils.hpp"
#include "orvane/transports/ipnet.hpp"
#include "results/results.hpp"

namespace eth::net {

enum class NatStrategy : uint8_t { Any = 0, Upnp = 1, Pmp = 2, None = 3 };
const char* enumName(NatStrategy s) noexcept;

struct NatConfig {
  bool hasExtIp = false;
  orvane::IpAddress extIp{};           // when hasExtIp
  NatStrategy nat = NatStrategy::Any;  // when !hasExtIp
};

enum class PortProtocol : uint8_t { UDP = 0, TCP = 1 };
const char* enumName(PortProtocol p) noexcept;

struct PortSpec {
  orvane::Port port = 0;
  PortProtocol protocol = PortProtocol::UDP;
  friend bool operator==(const PortSpec&, const PortSpec&) = default;
};

enum class PrefSrcStatus : uint8_t {
  RouteUnknown = 0,        // unspecified bind address, the route lookup failed
  RouteSourcePublic = 1,   // unspecified bind address, public route source
  RouteSourcePrivate = 2,  // unspecified bind address, route source not public
  BindPublic = 3,          // specified and public bind address
  BindPrivate = 4,         // specified bind address, not public
};

// The protocol that made the gateway's forwardings: none until
// getExternalIP obtained an address over UPnP or NAT-PMP; never reset.
NatStrategy strategy() noexcept;

// "any", "upnp", "pmp", "none" in any letter case, or "extip:" (lower case)
// and an IPv4 or IPv6 address. Raises results::ValueError with
// "Not a valid NAT option: <text>" or "Not a valid IP address: <rest>".
NatConfig parseCmdArg(std::string_view value);

// Global, unicast and not site-local: what "public" means here.
bool isGlobalUnicast(const orvane::IpAddress& address);
using orvane::isGlobalUnicast;

// The public address the node can announce without a gateway, if any, and
// why. Never raises; a failed route lookup is logged.
std::pair<std::optional<orvane::IpAddress>, PrefSrcStatus> getRoutePrefSrc(const orvane::IpAddress& bindIp);

// Asks a UPnP gateway (any, upnp) and then a NAT-PMP gateway (any, pmp) for
// the external address, on this thread's clients; sets `strategy` on
// success. Never raises: failures are logged and give none.
std::optional<orvane::IpAddress> getExternalIP(NatStrategy natStrategy, bool quiet = false);

// Drops this thread's gateway clients (their sockets close); the next
// getExternalIP on this thread makes new ones.
void releaseNatClients();

// Where gateways are looked for. The product leaves every field empty: SSDP
// discovery finds UPnP devices, NAT-PMP goes to the default gateway, and the
// route source comes from the kernel. Tests point them at loopback fakes.
// Set it before any NAT call and leave it unchanged while a renewal thread
// runs.
struct GatewayDiscovery {
  std::string upnpRootDescUrl;                                                  // the IGD's root description, no SSDP
  std::optional<std::array<uint8_t, 4>> natPmpGateway;                          // a forced NAT-PMP gateway address
  std::function<results::Result<orvane::IpAddress, RouteError>()> routeSource;  // for getRouteIpv4
};
void setGatewayDiscovery(GatewayDiscovery discovery);
const GatewayDiscovery& gatewayDiscovery();

// ---- Gateway clients (one thread each; neither can be copied) ----

// Why a gateway exchange failed: which side failed and its code. The text is
// the gateway library's own text for the code.
enum class NatErrorKind : uint8_t {
  upnp,      // the UPnP library's code (a transport failure or the gateway's UPnP error), in `code`
  natPmp,    // the NAT-PMP library's code, in `code`
  os,        // a system call failed while waiting for the gateway; `code` is errno
  badLease,  // a mapping entry's lease is not a decimal number (the gateway's fault)
};
std::string_view enumName(NatErrorKind k) noexcept;

struct NatError {
  NatErrorKind kind;
  int code = 0;
  bool operator==(const NatError&) const = default;
};
// "ConnectionRefused"-style library texts, "UPnP error <code>" or
// "NAT-PMP error <code>" for a code the library has no text for, strerror's
// text, "upnp: cannot parsse lease duration".
void appendText(std::string& out, const NatError& e);

struct MiniupnpState;  // the library's device list, URLs and IGD data

class Miniupnp {
 public:
  Miniupnp();
  ~Miniupnp();
  Miniupnp(const Miniupnp&) = delete;
  Miniupnp& operator=(const Miniupnp&) = delete;

  int discoverDelay = 0;  // milliseconds
  std::string multicastIF;
  std::string miniSsdpdSocket;
  int localPort = 0;
  int ipv6 = 0;
  uint8_t ttl = 2;
  int error = 0;
  std::string lanAddr;
  std::string wanAddr;

  // The number of devices found.
  results::Result<int, NatError> discover();
  // The gateway's status code in this system's numbering: 1 connected IGD,
  // 2 connected with a reserved address, 3 not connected, 4 not an IGD,
  // anything else none found.
  int selectIGD();
  results::Result<std::string, NatError> externalIPAddress();

  // Used by the port mapping calls.
  const char* controlURL() const;
  const char* serviceType() const;

 private:
  std::unique_ptr<MiniupnpState> s_;
};

// The status text of selectIGD's code, and whether UPnP goes on with it.
std::pair<std::string_view, bool> igdStatus(int code) noexcept;

struct NatPmpState;  // the library's natpmp_t

class NatPmp {
 public:
  NatPmp();
  ~NatPmp();
  NatPmp(const NatPmp&) = delete;
  NatPmp& operator=(const NatPmp&) = delete;

  results::Result<bool, NatError> init();
  // The dotted-quad public address.
  results::Result<std::string, NatError> externalIPAddress();
  // Sends a mapping request and waits for the answer: the mapped public
  // port. Lifetime 0 deletes.
  results::Result<uint16_t, NatError> doMapping(uint16_t eport, uint16_t iport, PortProtocol protocol,
                                                uint32_t lifetime);

 private:
  std::unique_ptr<NatPmpState> s_;
};

// One thread's pair of clients, made on first need.
struct NatClients {
  std::unique_ptr<Miniupnp> upnp;
  std::unique_ptr<NatPmp> npmp;
};
// This thread's clients.
NatClients& threadNatClients();
// getExternalIP on the given clients.
std::optional<orvane::IpAddress> getExternalIPWith(NatClients& clients, NatStrategy natStrategy, bool quiet);

// Cuts a string filled by a C library at its first zero byte.
void trimString(std::string& s);

}  // namespace eth::net
