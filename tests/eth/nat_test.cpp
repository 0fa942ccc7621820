// The --p2p-nat setting, the public-address test and the external address
// the node announces, against loopback gateways (tests/interop/
// nat_gateways.mjs: a UPnP IGD over HTTP and a NAT-PMP gateway on UDP 5351
// of a 127.x address of this process's own, so tests run side by side). No test reaches the default
// gateway or SSDP: gateway discovery always points at loopback.

#include <cerrno>

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "eth/net/nat.hpp"
#include "eth/net/nat_setup.hpp"
#include "eth/net/port_mapping.hpp"
#include "results/errors.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"

using namespace eth::net;
using orvane::IpAddress;
using J = nlohmann::json;

namespace {

IpAddress ip(const char* text) { return orvane::parseIpAddress(text).value(); }

// A NAT-PMP gateway address no other test process uses at the same time:
// 127.64.0.0/10 holds every process id (at most 22 bits) once.
std::array<uint8_t, 4> ownGatewayAddress() {
  const unsigned pid = static_cast<unsigned>(::getpid());
  return {127, static_cast<uint8_t>(64 + ((pid >> 16) & 0x3F)), static_cast<uint8_t>(pid >> 8),
          static_cast<uint8_t>(pid)};
}
std::string text(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// Gateways nowhere: a closed loopback port for UPnP, a silent-refusing
// loopback address for NAT-PMP, and the route source the test names.
GatewayDiscovery nowhere(std::function<results::Result<IpAddress, RouteError>()> route = {}) {
  GatewayDiscovery g;
  g.upnpRootDescUrl = "http://127.0.0.1:1/rootDesc.xml";
  g.natPmpGateway = ownGatewayAddress();
  g.routeSource = std::move(route);
  return g;
}

std::function<results::Result<IpAddress, RouteError>()> routeOf(const char* source) {
  std::string s = source;
  return [s]() -> results::Result<IpAddress, RouteError> {
    if (s.empty()) return results::err(RouteError::noRoute);
    return results::ok(ip(s.c_str()));
  };
}

const std::vector<PortSpec> kPorts = {{9000, PortProtocol::UDP}, {9001, PortProtocol::TCP}};

std::vector<std::optional<PortSpec>> asRequested(const std::vector<PortSpec>& p) { return {p.begin(), p.end()}; }

class NatFixture : public httptest::LeakCheck {
 protected:
  void TearDown() override {
    stopNatThread();
    releaseNatClients();
    // Still loopback: the exit procedure may run again at process exit.
    setGatewayDiscovery(nowhere());
    httptest::LeakCheck::TearDown();
  }
};

// The gateways of one test and the requests they saw.
class Gateways {
 public:
  explicit Gateways(nlohmann::json opts)
      : peer_({"node", (svptest::interopDir() / "nat_gateways.mjs").string(), opts.dump()}) {
    const std::string line = peer_.readLine();
    ready_ = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(ready_.is_object() && ready_.value("ready", false)) << line;
  }
  GatewayDiscovery discovery() const {
    GatewayDiscovery g = nowhere();
    if (ready_.contains("upnp")) g.upnpRootDescUrl = ready_["upnp"];
    return g;
  }
  // The next request of the given kind (others are kept in `seen`).
  nlohmann::json next(const std::string& event) {
    for (;;) {
      const std::string line = peer_.readLine(20000);
      if (line.empty()) return {};
      auto j = nlohmann::json::parse(line, nullptr, false);
      seen.push_back(j);
      if (j.value("event", "") == event) return j;
    }
  }
  // Every request reported so far, without waiting.
  void drain() {
    while (peer_.readable(200)) seen.push_back(nlohmann::json::parse(peer_.readLine(1000), nullptr, false));
  }
  size_t count(const std::string& event) const {
    size_t n = 0;
    for (const auto& j : seen) n += j.value("event", "") == event;
    return n;
  }
  std::vector<nlohmann::json> seen;

 private:
  httptest::Peer peer_;
  nlohmann::json ready_;
};

// ---- Setting and classification ----

TEST(NatConfig, ParseCmdArgTable) {
  struct Case {
    const char* text;
    bool ok;
    NatStrategy nat;
    const char* extIp;  // for extip
    const char* error;
  };
  const Case cases[] = {
      {"any", true, NatStrategy::Any, nullptr, nullptr},
      {"ANY", true, NatStrategy::Any, nullptr, nullptr},
      {"Upnp", true, NatStrategy::Upnp, nullptr, nullptr},
      {"pmp", true, NatStrategy::Pmp, nullptr, nullptr},
      {"NONE", true, NatStrategy::None, nullptr, nullptr},
      {"extip:203.0.113.7", true, NatStrategy::Any, "203.0.113.7", nullptr},
      {"extip:2001:db8::1", true, NatStrategy::Any, "2001:db8::1", nullptr},
      {"EXTIP:203.0.113.7", false, {}, nullptr, "Not a valid NAT option: EXTIP:203.0.113.7"},
      {"extip:", false, {}, nullptr, "Not a valid IP address: "},
      {"extip:1.2.3", false, {}, nullptr, "Not a valid IP address: 1.2.3"},
      {"stun", false, {}, nullptr, "Not a valid NAT option: stun"},
      {"", false, {}, nullptr, "Not a valid NAT option: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.ok) {
      try {
        (void)parseCmdArg(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const results::ValueError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    const NatConfig n = parseCmdArg(c.text);
    EXPECT_EQ(n.hasExtIp, c.extIp != nullptr);
    if (c.extIp) {
      EXPECT_EQ(n.extIp, ip(c.extIp));
    } else {
      EXPECT_EQ(n.nat, c.nat);
    }
  }
}

TEST(NatConfig, GlobalUnicastTable) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},          {"1.1.1.1", true},         {"0.0.0.0", false},      {"127.0.0.1", false},
      {"10.0.0.5", false},        {"172.16.3.4", false},     {"192.168.1.20", false}, {"224.0.0.1", false},
      {"239.255.255.250", false}, {"2606:4700::1111", true}, {"::1", false},          {"ff02::1", false},
      {"fe80::1", false},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(isGlobalUnicast(ip(t)), want) << t;
}

TEST(NatConfig, RoutePrefSrcVerdicts) {
  struct Case {
    const char* bind;
    const char* route;  // "" = the lookup fails
    PrefSrcStatus status;
    const char* found;
  };
  const Case cases[] = {
      {"0.0.0.0", "93.184.216.34", PrefSrcStatus::RouteSourcePublic, "93.184.216.34"},
      {"0.0.0.0", "192.168.1.20", PrefSrcStatus::RouteSourcePrivate, nullptr},
      {"0.0.0.0", "", PrefSrcStatus::RouteUnknown, nullptr},
      {"::", "93.184.216.34", PrefSrcStatus::RouteSourcePublic, "93.184.216.34"},
      {"93.184.216.34", "", PrefSrcStatus::BindPublic, "93.184.216.34"},
      {"10.0.0.5", "93.184.216.34", PrefSrcStatus::BindPrivate, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " via " + c.route);
    setGatewayDiscovery(nowhere(routeOf(c.route)));
    auto [found, status] = getRoutePrefSrc(ip(c.bind));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(found.has_value(), c.found != nullptr);
    if (c.found && found) {
      EXPECT_EQ(*found, ip(c.found));
    }
  }
  setGatewayDiscovery(nowhere());
}

TEST(PortMapping, LeaseDurationText) {
  EXPECT_EQ(parseLeaseDuration("0").value(), 0u);
  EXPECT_EQ(parseLeaseDuration("3600").value(), 3600u);
  EXPECT_EQ(parseLeaseDuration("18446744073709551615").value(), UINT64_MAX);
  for (const char* bad : {"", "abc", "-1", "12 ", "18446744073709551616"})
    EXPECT_EQ(parseLeaseDuration(bad).error(), NatError{NatErrorKind::badLease}) << bad;
}

// The texts the NAT log lines carry for each kind of gateway failure: the
// libraries' own texts. A code a library does not know still has a text (its
// generic one, or "UPnP error <code>" where it has none).
TEST(PortMapping, GatewayErrorTexts) {
  const struct {
    NatError e;
    const char* text;
  } cases[] = {
      {{NatErrorKind::upnp, 718}, "ConflictInMappingEntry"},
      {{NatErrorKind::natPmp, -1}, "invalid arguments"},
      {{NatErrorKind::os, ECONNREFUSED}, "Connection refused"},
      {{NatErrorKind::badLease}, "upnp: cannot parsse lease duration"},
  };
  for (const auto& c : cases) EXPECT_EQ(results::textOf(c.e), c.text) << enumName(c.e.kind);
  for (NatErrorKind k : {NatErrorKind::upnp, NatErrorKind::natPmp})
    EXPECT_FALSE(results::textOf(NatError{k, -12345}).empty()) << enumName(k);
  EXPECT_EQ(errorText(RouteError::noRoute), "No best ipv4 route found");
  EXPECT_EQ(errorText(RouteError::notAnAddressFamily), "Invalid IP address");
}

// ---- External address without a gateway ----

using ExternalAddressRows = NatFixture;

TEST_F(ExternalAddressRows, ChoicesThatContactNoGateway) {
  struct Case {
    const char* nat;
    const char* bind;
    const char* route;
    const char* want;  // nullptr: no address
  };
  const Case cases[] = {
      {"extip:203.0.113.7", "10.0.0.5", "", "203.0.113.7"},
      {"extip:2001:db8::1", "0.0.0.0", "93.184.216.34", nullptr},
      {"any", "0.0.0.0", "93.184.216.34", "93.184.216.34"},
      {"any", "93.184.216.34", "", "93.184.216.34"},
      {"any", "0.0.0.0", "", nullptr},
      {"none", "0.0.0.0", "93.184.216.34", "93.184.216.34"},
      {"none", "0.0.0.0", "192.168.1.20", nullptr},
      {"none", "10.0.0.5", "93.184.216.34", nullptr},
      {"none", "0.0.0.0", "", nullptr},
  };
  // Any gateway contact would be recorded by these gateways.
  Gateways gw(J{{"upnp", nlohmann::json::object()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nat) + " bind " + c.bind + " route " + c.route);
    GatewayDiscovery g = gw.discovery();
    g.routeSource = routeOf(c.route);
    setGatewayDiscovery(g);
    auto [addr, ports] = setupAddress(parseCmdArg(c.nat), ip(c.bind), kPorts, "test");
    EXPECT_EQ(addr.has_value(), c.want != nullptr);
    if (c.want && addr) {
      EXPECT_EQ(*addr, ip(c.want));
    }
    EXPECT_EQ(ports, asRequested(kPorts));
  }
  gw.drain();
  EXPECT_TRUE(gw.seen.empty()) << gw.seen.front().dump();
  EXPECT_TRUE(portMappings().empty());
}

TEST_F(ExternalAddressRows, NoGatewayAnsweringGivesNoAddressAndUnchangedPorts) {
  for (const char* nat : {"upnp", "pmp", "any"}) {
    SCOPED_TRACE(nat);
    setGatewayDiscovery(nowhere(routeOf("192.168.1.20")));
    auto [addr, ports] = setupAddress(parseCmdArg(nat), ip("0.0.0.0"), kPorts, "test");
    EXPECT_FALSE(addr.has_value());
    EXPECT_EQ(ports, asRequested(kPorts));
  }
  EXPECT_EQ(strategy(), NatStrategy::None);
}

// ---- Gateways ----

using NatGateway = NatFixture;

TEST_F(NatGateway, UpnpReportsTheExternalAddressAndNatPmpIsNotTried) {
  const auto host = ownGatewayAddress();
  Gateways gw(J{{"upnp", {{"external", "198.51.100.4"}}}, {"natpmp", {{"host", text(host)}}}});
  setGatewayDiscovery(gw.discovery());
  auto got = getExternalIP(NatStrategy::Upnp);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ip("198.51.100.4"));
  EXPECT_EQ(strategy(), NatStrategy::Upnp);
  // Under "any" UPnP answers first as well.
  EXPECT_EQ(getExternalIP(NatStrategy::Any).value_or(IpAddress{}), ip("198.51.100.4"));
  gw.drain();
  EXPECT_EQ(gw.count("upnp-address"), 2u);
  EXPECT_EQ(gw.count("pmp-address"), 0u);
}

TEST_F(NatGateway, AnyFallsBackToNatPmpWhenNoUpnpDeviceAnswers) {
  const auto host = ownGatewayAddress();
  Gateways gw(J{{"natpmp", {{"host", text(host)}, {"external", "198.51.100.9"}}}});
  setGatewayDiscovery(gw.discovery());  // UPnP at a closed port
  EXPECT_FALSE(getExternalIP(NatStrategy::Upnp).has_value());
  gw.drain();
  EXPECT_EQ(gw.count("pmp-address"), 0u);  // upnp alone does not fall back
  auto got = getExternalIP(NatStrategy::Any);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ip("198.51.100.9"));
  EXPECT_EQ(strategy(), NatStrategy::Pmp);
  // Repeated look-ups keep one socket: the descriptor check at the end
  // sees none left once the clients are released.
  EXPECT_TRUE(getExternalIP(NatStrategy::Pmp).has_value());
  gw.drain();
  EXPECT_EQ(gw.count("pmp-address"), 2u);
}

TEST_F(NatGateway, AnAddressTextThatDoesNotParseStopsTheSearch) {
  const auto host = ownGatewayAddress();
  Gateways gw(J{{"upnp", {{"external", "not-an-address"}}}, {"natpmp", {{"host", text(host)}}}});
  setGatewayDiscovery(gw.discovery());
  EXPECT_FALSE(getExternalIP(NatStrategy::Any).has_value());
  gw.drain();
  EXPECT_EQ(gw.count("upnp-address"), 1u);
  EXPECT_EQ(gw.count("pmp-address"), 0u);
}

// ---- Forwarding through setupAddress, and the exit procedure ----

using PortMappingGateways = NatFixture;

TEST_F(PortMappingGateways, UpnpForwardsChecksAndDeletesAtExit) {
  Gateways gw(J{{"upnp", {{"external", "198.51.100.4"}}}});
  setGatewayDiscovery(gw.discovery());
  auto [addr, ports] = setupAddress(parseCmdArg("upnp"), ip("0.0.0.0"), kPorts, "Sorvel beacon node vtest");
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(*addr, ip("198.51.100.4"));
  EXPECT_EQ(ports, asRequested(kPorts));
  for (const PortSpec& p : kPorts) {
    auto add = gw.next("upnp-add");
    EXPECT_EQ(add["ext"], std::to_string(p.port));
    EXPECT_EQ(add["internalPort"], std::to_string(p.port));
    EXPECT_EQ(add["proto"], enumName(p.protocol));
    EXPECT_EQ(add["client"], "127.0.0.1");
    EXPECT_EQ(add["desc"], "Sorvel beacon node vtest");
    EXPECT_EQ(add["lease"], "0");
    EXPECT_EQ(gw.next("upnp-check")["failed"], false);
  }
  ASSERT_EQ(portMappings().size(), 2u);
  EXPECT_EQ(portMappings()[1].first, kPorts[1]);
  EXPECT_EQ(portMappings()[1].second, kPorts[1]);
  EXPECT_TRUE(natThreadRunning());

  // A second request for a recorded port forwards nothing; one for a new
  // port is recorded too, and one renewal thread goes on.
  EXPECT_FALSE(redirectPorts({kPorts[1]}, "again").has_value());
  const PortSpec extra{9002, PortProtocol::UDP};
  ASSERT_TRUE(redirectPorts({extra}, "again").has_value());
  EXPECT_EQ(portMappings().size(), 3u);
  EXPECT_TRUE(natThreadRunning());

  stopNatThread();
  EXPECT_FALSE(natThreadRunning());
  EXPECT_TRUE(portMappings().empty());
  for (const PortSpec& p : {kPorts[0], kPorts[1], extra}) {
    auto del = gw.next("upnp-delete");
    EXPECT_EQ(del["ext"], std::to_string(p.port));
    EXPECT_EQ(del["proto"], enumName(p.protocol));
    EXPECT_EQ(del["failed"], false);
  }
  gw.drain();
  EXPECT_EQ(gw.count("upnp-add"), 3u);  // the refused request added nothing
}

TEST_F(PortMappingGateways, NatPmpRecordsTheGrantedPortAndDeletesIt) {
  const auto host = ownGatewayAddress();
  Gateways gw(J{{"natpmp", {{"host", text(host)}, {"grant", {{"9000/udp", 40000}}}}}});
  setGatewayDiscovery(gw.discovery());
  setRenewalTiming({std::chrono::milliseconds(50), std::chrono::milliseconds(5)});
  auto [addr, ports] = setupAddress(parseCmdArg("pmp"), ip("0.0.0.0"), kPorts, "test");
  ASSERT_TRUE(addr.has_value());
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], (PortSpec{40000, PortProtocol::UDP}));
  EXPECT_EQ(ports[1], kPorts[1]);
  auto map = gw.next("pmp-map");
  EXPECT_EQ(map["proto"], "udp");
  EXPECT_EQ(map["private"], 9000);
  EXPECT_EQ(map["suggested"], 9000);
  EXPECT_EQ(map["lifetime"], 3600);
  ASSERT_EQ(portMappings().size(), 2u);
  EXPECT_EQ(portMappings()[0].first, kPorts[0]);
  EXPECT_EQ(portMappings()[0].second, (PortSpec{40000, PortProtocol::UDP}));
  // A renewal keeps that forwarding: the node's port, the granted port.
  EXPECT_EQ(gw.next("pmp-map")["private"], 9001);
  auto renewal = gw.next("pmp-map");
  EXPECT_EQ(renewal["private"], 9000);
  EXPECT_EQ(renewal["suggested"], 40000);
  EXPECT_EQ(renewal["public"], 40000);

  stopNatThread();
  setRenewalTiming({});
  auto del = gw.next("pmp-delete");
  EXPECT_EQ(del["private"], 9000);
  EXPECT_EQ(del["suggested"], 40000);
  EXPECT_EQ(del["lifetime"], 0);
  EXPECT_EQ(gw.next("pmp-delete")["private"], 9001);
  EXPECT_TRUE(portMappings().empty());
}

TEST_F(PortMappingGateways, AFailedPortUndoesThePassAndNothingIsRecorded) {
  const std::vector<PortSpec> three = {{9000, PortProtocol::UDP}, {9001, PortProtocol::TCP}, {9002, PortProtocol::UDP}};
  struct Case {
    nlohmann::json upnp;
    const char* what;
  };
  const Case cases[] = {
      {{{"failAdd", {9001}}}, "the gateway refuses the second port"},
      {{{"failCheck", {9001}}}, "the check of the second port fails"},
      {{{"lease", "soon"}}, "the check's lease text is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gateways gw(J{{"upnp", c.upnp}});
    setGatewayDiscovery(gw.discovery());
    auto [addr, ports] = setupAddress(parseCmdArg("upnp"), ip("0.0.0.0"), three, "test");
    EXPECT_FALSE(addr.has_value());
    EXPECT_EQ(ports, asRequested(three));
    EXPECT_TRUE(portMappings().empty());
    EXPECT_FALSE(natThreadRunning());
    gw.drain();
    // Every forwarding the gateway accepted was deleted again; the third
    // port was never asked for.
    size_t accepted = 0;
    for (const auto& j : gw.seen) accepted += j.value("event", "") == "upnp-add" && !j.value("failed", false);
    EXPECT_EQ(gw.count("upnp-delete"), accepted);
    for (const auto& j : gw.seen) {
      EXPECT_NE(j.value("ext", ""), "9002");
      if (j.value("event", "") == "upnp-delete") {
        EXPECT_EQ(j["failed"], false);
      }
    }
  }
}

TEST_F(PortMappingGateways, ExitWithoutAGatewayDeletesNothing) {
  {
    Gateways gw(J{{"upnp", nlohmann::json::object()}});
    setGatewayDiscovery(gw.discovery());
    auto [addr, ports] = setupAddress(parseCmdArg("upnp"), ip("0.0.0.0"), kPorts, "test");
    ASSERT_TRUE(addr.has_value());
  }
  // The gateway is gone at exit: nothing is deleted and the table is kept.
  setGatewayDiscovery(nowhere());
  stopNatThread();
  EXPECT_FALSE(natThreadRunning());
  EXPECT_EQ(portMappings().size(), 2u);
}

}  // namespace
