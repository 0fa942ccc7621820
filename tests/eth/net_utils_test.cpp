// The host's preferred IPv4 source address, checked against iproute2's
// answer for the same route, and the address predicates beside it.
#include <gtest/gtest.h>

#include "eth/net/utils.hpp"
#include "eth/p2p/discoveryv5/protocol.hpp"
#include "orvane/transports/ipnet.hpp"
#include "support/support.hpp"

using namespace eth;

TEST(NetUtils, PreferredIpv4SourceIsTheKernelsRouteSource) {
  const svptest::CommandResult ip = svptest::runCommand({"ip", "-4", "route", "get", "1.1.1.1"}, "", 30);
  // Only these two codes skip the test. Another non-zero code goes on to the branch below, where
  // getRouteIpv4 has to fail as well.
  if (ip.exitCode == -1 || ip.exitCode == 127) GTEST_SKIP() << "iproute2's ip is not installed";
  auto got = net::getRouteIpv4();
  const size_t at = ip.out.find(" src ");
  if (ip.exitCode != 0 || at == std::string::npos) {
    // No route towards the address, or none with a preferred source.
    ASSERT_TRUE(got.isErr());
    EXPECT_TRUE(got.error() == net::RouteError::notAnAddressFamily || got.error() == net::RouteError::noRoute)
        << net::errorText(got.error());
    return;
  }
  // The marker " src " is five characters long, so at + 5 is the first character of the address.
  // The next line cuts at the space or newline after it; with neither, find_first_of gives npos
  // and the rest of the output is kept.
  std::string src = ip.out.substr(at + 5);
  src = src.substr(0, src.find_first_of(" \n"));
  ASSERT_TRUE(got.isOk()) << net::errorText(got.error()) << " (ip says " << src << ")";
  EXPECT_EQ(enr::ipText(*got), src);
}

TEST(NetUtils, UnspecifiedAddressesAndBindAddressText) {
  struct Case {
    orvane::TransportAddress a;
    bool unspecified;
  } cases[] = {
      {orvane::TransportAddress::ipv4({0, 0, 0, 0}, 9000), true},
      {orvane::TransportAddress::ipv6({}, 0), true},
      {orvane::TransportAddress::ipv4({127, 0, 0, 1}, 0), false},
      {orvane::TransportAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0), false},
      {orvane::TransportAddress{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(orvane::isUnspecified(c.a), c.unspecified) << orvane::toString(c.a);
  EXPECT_EQ(discv5::toString(discv5::OptAddress{std::nullopt, 9000}), "*:9000");
  EXPECT_EQ(discv5::toString(discv5::OptAddress{enr::ipv4({192, 168, 1, 2}), 9000}), "192.168.1.2:9000");
}
