// The renewal thread against a loopback UPnP gateway (tests/interop/
// nat_gateways.mjs), on a shortened interval: it renews the forwardings it
// was handed, stops on the stop message, and the forwardings are deleted
// after it has ended. Runs in the ThreadSanitizer tree too.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "eth/net/nat_setup.hpp"
#include "eth/net/plum/gateway_backend.hpp"
#include "eth/net/port_mapping.hpp"
#include "orvane/orvane.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"

using namespace eth::net;

namespace {

TEST(PortMappingRenewal, ThreadRenewsOnItsIntervalAndStopsBeforeTheDeletions) {
  httptest::Peer peer(
      {"node", (svptest::interopDir() / "nat_gateways.mjs").string(), R"({"upnp": {"external": "198.51.100.4"}})"});
  auto ready = nlohmann::json::parse(peer.readLine(), nullptr, false);
  ASSERT_TRUE(ready.is_object() && ready.contains("upnp"));
  GatewayDiscovery g;
  g.upnpRootDescUrl = ready["upnp"];
  g.natPmpGateway = std::array<uint8_t, 4>{127, 53, 255, 255};
  setGatewayDiscovery(g);
  setRenewalTiming({std::chrono::milliseconds(50), std::chrono::milliseconds(5)});

  const std::vector<PortSpec> ports = {{9000, PortProtocol::UDP}};
  auto [addr, mapped] = setupAddress(parseCmdArg("upnp"), orvane::IpAddress{}, ports, "renewal");
  ASSERT_TRUE(addr.has_value());
  ASSERT_TRUE(natThreadRunning());

  // The first pass, then at least one renewal made by the thread (waiting
  // on the gateway's reports, not on time).
  std::vector<std::string> events;
  int adds = 0;
  while (adds < 3) {
    const std::string line = peer.readLine(20000);
    ASSERT_FALSE(line.empty()) << "no renewal reached the gateway";
    auto j = nlohmann::json::parse(line, nullptr, false);
    events.push_back(j.value("event", ""));
    if (events.back() == "upnp-add") {
      ++adds;
      EXPECT_EQ(j["ext"], "9000");
      EXPECT_EQ(j["desc"], "renewal");
    }
  }

  stopNatThread();
  EXPECT_FALSE(natThreadRunning());
  EXPECT_TRUE(portMappings().empty());
  // After the deletion no renewal comes any more.
  for (;;) {
    const std::string line = peer.readLine(20000);
    ASSERT_FALSE(line.empty()) << "no deletion reached the gateway";
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.value("event", "") == "upnp-delete") {
      EXPECT_EQ(j["ext"], "9000");
      EXPECT_EQ(j["failed"], false);
      break;
    }
  }
  EXPECT_FALSE(peer.readable(300));
  releaseNatClients();
  g.upnpRootDescUrl = "http://127.0.0.1:1/rootDesc.xml";
  setGatewayDiscovery(g);
}

// The gateway backend of the port-mapping front: a mapping made on its
// thread, renewed there, and withdrawn when destroyed; the front's start
// and stop bracket the thread.
TEST(GatewayBackendRenewal, MapsRenewsAndWithdrawsOverUpnp) {
  httptest::Peer peer(
      {"node", (svptest::interopDir() / "nat_gateways.mjs").string(), R"({"upnp": {"external": "198.51.100.4"}})"});
  auto ready = nlohmann::json::parse(peer.readLine(), nullptr, false);
  ASSERT_TRUE(ready.is_object() && ready.contains("upnp"));
  GatewayDiscovery g;
  g.upnpRootDescUrl = ready["upnp"];
  g.natPmpGateway = std::array<uint8_t, 4>{127, 53, 255, 255};
  setGatewayDiscovery(g);
  namespace plum = eth::net::plum;
  {
    plum::GatewayBackend backend(std::chrono::milliseconds(50));
    plum::setMappingBackend(&backend);
    ASSERT_TRUE(plum::init(plum::PlumSettings{1000, 5000, 0, plum::ProtocolFilter::UPnP}).isOk());
    auto made = plum::createMapping(plum::PlumProtocol::TCP, 4001, 4001, orvane::seconds(20), nullptr);
    while (!made.finished()) orvane::poll();
    auto r = made.read();
    ASSERT_TRUE(r.isOk()) << results::textOf(r.error());
    EXPECT_EQ(r.value().mapping.externalHost, "198.51.100.4");
    EXPECT_EQ(r.value().mapping.mappingProtocol, plum::MappingProtocol::UPnP);
    EXPECT_TRUE(plum::hasMapping(r.value().id));
    int adds = 0;
    while (adds < 2) {
      const std::string line = peer.readLine(20000);
      ASSERT_FALSE(line.empty()) << "no renewal reached the gateway";
      if (nlohmann::json::parse(line, nullptr, false).value("event", "") == "upnp-add") ++adds;
    }
    EXPECT_TRUE(plum::destroyMapping(r.value().id));
    for (;;) {
      const std::string line = peer.readLine(20000);
      ASSERT_FALSE(line.empty()) << "no withdrawal reached the gateway";
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.value("event", "") == "upnp-delete") {
        EXPECT_EQ(j["ext"], "4001");
        break;
      }
    }
    EXPECT_TRUE(plum::cleanup().isOk());
    EXPECT_FALSE(plum::hasMapping(r.value().id));
    plum::setMappingBackend(nullptr);
  }
  g.upnpRootDescUrl = "http://127.0.0.1:1/rootDesc.xml";
  setGatewayDiscovery(g);
}

}  // namespace
