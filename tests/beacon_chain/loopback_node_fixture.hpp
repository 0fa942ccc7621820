#pragma once
// Tests of whole consensus nodes (discovery, dials, listeners): every
// datagram and every connection stays on loopback, the switch's and the
// discovery service's trackers are balanced at the end, and ports are
// drawn from the kernel.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eth/p2p/discoveryv5/protocol.hpp"
#include "metrics/runtime.hpp"
#include "orvane/transports/ipnet.hpp"
#include "orvane/transports/stream.hpp"
#include "zeze2r/switch_fixture.hpp"

namespace nodetest {

inline orvane::IpAddress loopbackIp() { return orvane::IpAddress{orvane::AddressFamily::IPv4, {127, 0, 0, 1}}; }

// A port the kernel just handed out on loopback, for a record that must
// name its ports before the node listens.
inline uint16_t freePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class LoopbackNodeTest : public httptest::LeakCheck {
 protected:
  LoopbackNodeTest() : LeakCheck(withDiscovery()) {}
  static std::vector<std::string> withDiscovery() {
    auto t = p2ptest::switchTrackerNames();
    t.push_back(eth::discv5::protocolTracker);
    return t;
  }
  static void SetUpTestSuite() {
    metrics::initMetrics();
    eth::discv5::initDiscoveryMetrics();
    (void)orvane::getThreadDispatcher();
  }
  void SetUp() override {
    LeakCheck::SetUp();
    eth::discv5::setSendGuard([](const eth::discv5::Address& a) {
      const bool loop = a.ip.family == orvane::AddressFamily::IPv4 && a.ip.bytes[0] == 127;
      if (!loop) ADD_FAILURE() << "datagram to a non-loopback address " << eth::discv5::toString(a);
      return loop;
    });
    orvane::detail::setConnectGuardForTesting([](const orvane::TransportAddress& a) {
      const bool loop = a.family == orvane::AddressFamily::Unix || orvane::isLoopback(a);
      if (!loop) ADD_FAILURE() << "connection to a non-loopback address";
      return loop;
    });
  }
  void TearDown() override {
    LeakCheck::TearDown();
    eth::discv5::setSendGuard({});
    orvane::detail::setConnectGuardForTesting(nullptr);
  }
};

}  // namespace nodetest
