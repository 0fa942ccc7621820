/*
 * Finds the address this host can be reached at, and asks a gateway to open ports. The address
 * comes from the bind address or the preferred route when that is public, or from a gateway
 * queried over UPnP or NAT-PMP. Both gateway clients keep their library state between calls and
 * need their steps in order: discover, selectIGD, then a query for UPnP; init, then a request for
 * NAT-PMP. getExternalIPWith drives them, and a success records in shared state which protocol
 * answered. Failures travel as NatError values, while a bad command-line option throws.
 */
#include "eth/net/nat.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

// natpmp.h declares strnatpmperr only when this macro is set, so it has to precede the include.
#define ENABLE_STRNATPMPERR 1
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>

#include "eth/net/utils.hpp"
#include "orvane/transports/ipnet.hpp"
#include "results/errors.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "utils/asciitext.hpp"

namespace eth::net {

namespace {

// Relaxed ordering is enough here because the value stands alone: no other data is published
// through it.
std::atomic<uint8_t> gStrategy{static_cast<uint8_t>(NatStrategy::None)};
// Replacements for live discovery. An empty routeSource, upnpRootDescUrl or natPmpGateway leaves
// the normal look-up in place for that step.
GatewayDiscovery gDiscovery;

void setStrategy(NatStrategy s) noexcept { gStrategy.store(static_cast<uint8_t>(s), std::memory_order_relaxed); }

bool isUnspecifiedIp(const orvane::IpAddress& a) {
  // Only the bytes that belong to the family count; an IPv4 address is judged by its first four.
  const size_t n = a.family == orvane::AddressFamily::IPv4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (a.bytes[i] != 0) return false;
  return true;
}

// The gateway's address text as an address; "parseIpAddress() exception"
// when it is not one.
std::optional<orvane::IpAddress> parseGatewayAddress(const std::string& text) {
  auto r = orvane::parseIpAddress(text);
  if (!r) {
    SVP_ERROR("parseIpAddress() exception", topics = "eth net nat", ("err", utils::ipTextErrorText(r.error())));
    return std::nullopt;
  }
  return r.value();
}

}  // namespace

const char* enumName(NatStrategy s) noexcept {
  switch (s) {
    case NatStrategy::Any: return "any";
    case NatStrategy::Upnp: return "upnp";
    case NatStrategy::Pmp: return "pmp";
    case NatStrategy::None: return "none";
  }
  return "none";
}

const char* enumName(PortProtocol p) noexcept { return p == PortProtocol::TCP ? "TCP" : "UDP"; }

// The protocol that last yielded an external address, not the one configured. It is None until a
// query succeeds, and a later failure does not reset it.
NatStrategy strategy() noexcept { return static_cast<NatStrategy>(gStrategy.load(std::memory_order_relaxed)); }

void setGatewayDiscovery(GatewayDiscovery discovery) { gDiscovery = std::move(discovery); }
const GatewayDiscovery& gatewayDiscovery() { return gDiscovery; }

void trimString(std::string& s) {
  const size_t z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
}

// The four keywords match in any letter case, but the "extip:" prefix is tested on the original
// text and must be lower case. Anything else raises ValueError.
NatConfig parseCmdArg(std::string_view value) {
  const std::string lower = utils::toLowerAscii(value);
  NatConfig c;
  // Returned untouched, so this option relies on the default that NatConfig gives to nat.
  if (lower == "any") return c;
  // The comma operator performs the assignment first and then yields c as the returned value.
  if (lower == "upnp") return c.nat = NatStrategy::Upnp, c;
  if (lower == "pmp") return c.nat = NatStrategy::Pmp, c;
  if (lower == "none") return c.nat = NatStrategy::None, c;
  if (value.starts_with("extip:")) {
    const std::string_view rest = value.substr(6);
    auto ip = orvane::parseIpAddress(rest);
    if (!ip) throw results::ValueError("Not a valid IP address: " + std::string(rest));
    c.hasExtIp = true;
    c.extIp = ip.value();
    return c;
  }
  throw results::ValueError("Not a valid NAT option: " + std::string(value));
}

bool isGlobalUnicast(const orvane::IpAddress& a) { return orvane::isGlobalUnicast(orvane::initTAddress(a, 0)); }

// An address comes back only with the statuses RouteSourcePublic and BindPublic; the other three
// come with nullopt. A wildcard bind address names no interface, so the route decides instead, and
// an IPv6 wildcard takes the same path to the IPv4 route look-up.
std::pair<std::optional<orvane::IpAddress>, PrefSrcStatus> getRoutePrefSrc(const orvane::IpAddress& bindIp) {
  if (isUnspecifiedIp(bindIp)) {
    auto route = gDiscovery.routeSource ? gDiscovery.routeSource() : getRouteIpv4();
    if (!route) {
      const std::string error(errorText(route.error()));
      SVP_ERROR("No routable IP address found, check your network connection", topics = "eth net nat",
                ("error", error));
      return {std::nullopt, PrefSrcStatus::RouteUnknown};
    }
    if (isGlobalUnicast(route.value())) return {route.value(), PrefSrcStatus::RouteSourcePublic};
    return {std::nullopt, PrefSrcStatus::RouteSourcePrivate};
  }
  if (isGlobalUnicast(bindIp)) return {bindIp, PrefSrcStatus::BindPublic};
  return {std::nullopt, PrefSrcStatus::BindPrivate};
}

// ---- UPnP ----

struct MiniupnpState {
  UPNPDev* devList = nullptr;
  UPNPUrls urls{};
  IGDdatas data{};
  // True while urls holds strings allocated by the library, which FreeUPNPUrls must release.
  bool haveUrls = false;

  void freeUrls() {
    if (haveUrls) FreeUPNPUrls(&urls);
    haveUrls = false;
    // Clearing the pointers makes controlURL() return "" rather than point at released memory, and
    // lets this be called repeatedly.
    urls = UPNPUrls{};
  }
};

std::string_view enumName(NatErrorKind k) noexcept {
  switch (k) {
    case NatErrorKind::upnp: return "upnp";
    case NatErrorKind::natPmp: return "natPmp";
    case NatErrorKind::os: return "os";
    case NatErrorKind::badLease: return "badLease";
  }
  return "?";
}

namespace {
// A library's text for its code, or the library's name and the code where it
// has none.
void appendLibraryText(std::string& out, const char* text, const char* library, int code) {
  // With a null text, library "UPnP" and code 7 the result is "UPnP error 7".
  if (text != nullptr) {
    out += text;
    return;
  }
  out += library;
  out += " error ";
  results::appendText(out, code);
}
}  // namespace

void appendText(std::string& out, const NatError& e) {
  switch (e.kind) {
    case NatErrorKind::upnp: appendLibraryText(out, strupnperror(e.code), "UPnP", e.code); return;
    case NatErrorKind::natPmp: appendLibraryText(out, strnatpmperr(e.code), "NAT-PMP", e.code); return;
    case NatErrorKind::os: out += std::strerror(e.code); return;
    case NatErrorKind::badLease: out += "upnp: cannot parsse lease duration"; return;
  }
}

Miniupnp::Miniupnp() : s_(std::make_unique<MiniupnpState>()) {}

Miniupnp::~Miniupnp() {
  s_->freeUrls();
  if (s_->devList) freeUPNPDevlist(s_->devList);
}

// Returns the number of devices found. The previous list is released first, so an object owns one
// list at most however often this is called.
results::Result<int, NatError> Miniupnp::discover() {
  if (s_->devList) freeUPNPDevlist(s_->devList);
  s_->devList = nullptr;
  error = 0;
  // A configured root description stands for the one device SSDP would find.
  if (!gDiscovery.upnpRootDescUrl.empty()) return results::ok(1);
  // Empty settings are passed as null, which leaves the choice of interface and daemon socket to
  // the library.
  s_->devList = upnpDiscover(discoverDelay, multicastIF.empty() ? nullptr : multicastIF.c_str(),
                             miniSsdpdSocket.empty() ? nullptr : miniSsdpdSocket.c_str(), localPort, ipv6, ttl, &error);
  int n = 0;
  for (UPNPDev* d = s_->devList; d != nullptr; d = d->pNext) ++n;
  if (error != 0) return results::err(NatError{NatErrorKind::upnp, error});
  return results::ok(n);
}

// Call after discover(), whose device list it reads unless a root description URL is configured.
// It fills the URLs and service data that externalIPAddress() uses, and returns a code to be read
// with igdStatus().
int Miniupnp::selectIGD() {
  char lan[40] = {};
  char wan[40] = {};
  s_->freeUrls();
  s_->data = IGDdatas{};
  int code = 0;
  if (!gDiscovery.upnpRootDescUrl.empty()) {
    code = UPNP_GetIGDFromUrl(gDiscovery.upnpRootDescUrl.c_str(), &s_->urls, &s_->data, lan, sizeof lan);
    s_->haveUrls = code == 1;
  } else {
#if MINIUPNPC_API_VERSION >= 18
    code = UPNP_GetValidIGD(s_->devList, &s_->urls, &s_->data, lan, sizeof lan, wan, sizeof wan);
#else
    // Before API 18 there is no WAN address and no "reserved address"
    // verdict: 1 connected IGD, 2 IGD not connected, 3 not an IGD.
    code = UPNP_GetValidIGD(s_->devList, &s_->urls, &s_->data, lan, sizeof lan);
    // Shifts the older verdicts onto the newer numbering that igdStatus() expects: 2 (not
    // connected) becomes 3, and 3 (not an IGD) becomes 4. Codes 0 and 1 mean the same in both.
    if (code == 2 || code == 3) ++code;
#endif
    s_->haveUrls = code != 0;
  }
  // The buffers are copied whole and then cut at the NUL. wan stays zeroed where the library call
  // does not fill it, which gives an empty wanAddr.
  lanAddr.assign(lan, sizeof lan);
  wanAddr.assign(wan, sizeof wan);
  trimString(lanAddr);
  trimString(wanAddr);
  return code;
}

results::Result<std::string, NatError> Miniupnp::externalIPAddress() {
  char buf[40] = {};
  const int r = UPNP_GetExternalIPAddress(controlURL(), serviceType(), buf);
  if (r != 0) return results::err(NatError{NatErrorKind::upnp, r});
  std::string s(buf, sizeof buf);
  trimString(s);
  return results::ok(std::move(s));
}

// The pointer belongs to the URL set and is valid until the next selectIGD() or the destruction of
// this object.
const char* Miniupnp::controlURL() const { return s_->urls.controlURL ? s_->urls.controlURL : ""; }
const char* Miniupnp::serviceType() const { return s_->data.first.servicetype; }

// The flag says whether to go on and ask for the address; codes outside 1 to 4 stop the attempt.
std::pair<std::string_view, bool> igdStatus(int code) noexcept {
  switch (code) {
    case 1: return {"Internet Gateway Device found.", true};
    case 2:
      return {"Internet Gateway Device found and is connected, but with a reserved or non-routable IP. Trying anyway.",
              true};
    case 3: return {"Internet Gateway Device found but it's not connected. Trying anyway.", true};
    case 4: return {"Some device found, but it's not recognised as an Internet Gateway Device. Trying anyway.", true};
    default: return {"Internet Gateway Device not found. Giving up.", false};
  }
}

// ---- NAT-PMP ----

struct NatPmpState {
  natpmp_t cstruct{};
  // Set only after initnatpmp succeeds, so close() never hands the library a socket it did not
  // open.
  bool open = false;
  void close() {
    if (open) closenatpmp(&cstruct);
    open = false;
  }
};

NatPmp::NatPmp() : s_(std::make_unique<NatPmpState>()) {}
NatPmp::~NatPmp() { s_->close(); }

namespace {

NatError natpmpError(int code) { return NatError{NatErrorKind::natPmp, code}; }

// Waits for the answer to the pending request, resending on the library's
// schedule. poll rather than select: the socket's number may be past
// FD_SETSIZE in a process with many descriptors.
results::Result<natpmpresp_t, NatError> getNatPmpResponse(natpmp_t& c) {
  for (;;) {
    timeval tv{};
    const int t = getnatpmprequesttimeout(&c, &tv);
    if (t != 0) return results::err(natpmpError(t));
    pollfd p{c.s, POLLIN, 0};
    // Microseconds round up to whole milliseconds: 250,001 becomes 251. Rounding down would wake
    // poll just before the deadline and loop again for nothing.
    const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    // A deadline already past gives a negative time, which poll would take as an endless wait, so
    // it is clamped to 0.
    if (::poll(&p, 1, static_cast<int>(ms < 0 ? 0 : ms)) == -1) {
      // A signal only restarts the loop; the timeout is computed afresh, so the wait is not
      // prolonged.
      if (errno == EINTR) continue;
      return results::err(NatError{NatErrorKind::os, errno});
    }
    natpmpresp_t resp{};
    // Reached on a poll timeout as well: this call does the resending, and returns NATPMP_TRYAGAIN
    // until an answer arrives or the library gives up.
    const int r = readnatpmpresponseorretry(&c, &resp);
    if (r >= 0) return results::ok(resp);
    if (r != NATPMP_TRYAGAIN) return results::err(natpmpError(r));
  }
}

}  // namespace

results::Result<bool, NatError> NatPmp::init() {
  // A new gateway look-up each time; the socket of the last one is closed
  // first so that repeated calls keep one descriptor.
  s_->close();
  s_->cstruct = natpmp_t{};
  int r;
  if (gDiscovery.natPmpGateway) {
    in_addr_t gw;
    // The four bytes are copied in the order they are stored, since in_addr_t holds an address in
    // network byte order.
    std::memcpy(&gw, gDiscovery.natPmpGateway->data(), 4);
    r = initnatpmp(&s_->cstruct, 1, gw);
  } else {
    r = initnatpmp(&s_->cstruct, 0, 0);
  }
  if (r != 0) return results::err(natpmpError(r));
  s_->open = true;
  return results::ok(true);
}

results::Result<std::string, NatError> NatPmp::externalIPAddress() {
  // Without a successful init() there is no socket to send on.
  if (!s_->open) return results::err(natpmpError(NATPMP_ERR_INVALIDARGS));
  const int r = sendpublicaddressrequest(&s_->cstruct);
  if (r < 0) return results::err(natpmpError(r));
  auto resp = getNatPmpResponse(s_->cstruct);
  SVP_TRY(resp);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &resp.value().pnu.publicaddress.addr, text, sizeof text);
  return results::ok(std::string(text));
}

// Returns the public port the gateway granted, which may differ from the requested eport, so
// callers should use the result.
results::Result<uint16_t, NatError> NatPmp::doMapping(uint16_t eport, uint16_t iport, PortProtocol protocol,
                                                      uint32_t lifetime) {
  if (!s_->open) return results::err(natpmpError(NATPMP_ERR_INVALIDARGS));
  const int proto = protocol == PortProtocol::TCP ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
  // The library takes the private port before the public one, the reverse of this method's
  // parameters.
  const int r = sendnewportmappingrequest(&s_->cstruct, proto, iport, eport, lifetime);
  if (r < 0) return results::err(natpmpError(r));
  auto resp = getNatPmpResponse(s_->cstruct);
  SVP_TRY(resp);
  return results::ok(resp.value().pnu.newportmapping.mappedpublicport);
}

// ---- External address ----

NatClients& threadNatClients() {
  // One set per thread, so the clients' library state is not shared and needs no lock.
  thread_local NatClients clients;
  return clients;
}

// Affects the calling thread alone; the next query there creates new clients.
void releaseNatClients() {
  NatClients& c = threadNatClients();
  c.upnp.reset();
  c.npmp.reset();
}

namespace {

// Sets giveUp only when a gateway answered with text that is not an address; other failures leave
// the caller free to try NAT-PMP.
std::optional<orvane::IpAddress> tryUpnp(NatClients& clients, bool quiet, bool& giveUp) {
  if (!clients.upnp) clients.upnp = std::make_unique<Miniupnp>();
  Miniupnp& u = *clients.upnp;
  u.discoverDelay = 200;
  auto found = u.discover();
  if (!found) {
    SVP_DEBUG("UPnP", topics = "eth net nat", ("msg", results::textOf(found.error())));
    return std::nullopt;
  }
  // An empty device list is not an error from discover(); it ends here, as a code that igdStatus()
  // rejects.
  const auto [text, goOn] = igdStatus(u.selectIGD());
  if (!quiet) SVP_DEBUG("UPnP", topics = "eth net nat", ("msg", text));
  if (!goOn) return std::nullopt;
  auto ext = u.externalIPAddress();
  if (!ext) {
    SVP_DEBUG("UPnP", topics = "eth net nat", ("msg", results::textOf(ext.error())));
    return std::nullopt;
  }
  auto ip = parseGatewayAddress(ext.value());
  if (!ip) {
    giveUp = true;
    return std::nullopt;
  }
  // Recorded only once the address has parsed, so strategy() never names a protocol that gave no
  // usable answer.
  setStrategy(NatStrategy::Upnp);
  return ip;
}

std::optional<orvane::IpAddress> tryNatPmp(NatClients& clients) {
  if (!clients.npmp) clients.npmp = std::make_unique<NatPmp>();
  NatPmp& n = *clients.npmp;
  // Run on every query, so a changed default gateway is picked up although the client object is
  // reused.
  if (auto r = n.init(); !r) {
    SVP_DEBUG("NAT-PMP", topics = "eth net nat", ("msg", results::textOf(r.error())));
    return std::nullopt;
  }
  auto ext = n.externalIPAddress();
  if (!ext) {
    SVP_DEBUG("NAT-PMP", topics = "eth net nat", ("msg", results::textOf(ext.error())));
    return std::nullopt;
  }
  auto ip = parseGatewayAddress(ext.value());
  if (!ip) return std::nullopt;
  setStrategy(NatStrategy::Pmp);
  return ip;
}

}  // namespace

// Any tries UPnP first and falls back to NAT-PMP, unless giveUp ended the search. None returns
// nullopt without contacting a gateway.
std::optional<orvane::IpAddress> getExternalIPWith(NatClients& clients, NatStrategy natStrategy, bool quiet) {
  if (natStrategy == NatStrategy::Any || natStrategy == NatStrategy::Upnp) {
    bool giveUp = false;
    if (auto ip = tryUpnp(clients, quiet, giveUp)) return ip;
    if (giveUp) return std::nullopt;
  }
  if (natStrategy == NatStrategy::Any || natStrategy == NatStrategy::Pmp) return tryNatPmp(clients);
  return std::nullopt;
}

std::optional<orvane::IpAddress> getExternalIP(NatStrategy natStrategy, bool quiet) {
  return getExternalIPWith(threadNatClients(), natStrategy, quiet);
}

}  // namespace eth::net
