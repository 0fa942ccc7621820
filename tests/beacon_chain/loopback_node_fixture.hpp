#pragma once
// Tests of whole consensus nodes (discovery, dials, listeners): every
// datagram and every connection stays on loopback, the switch's and the
// discovery service's trackers are balanced at the end, and ports are
// drawn below the kernel's ephemeral range.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "eth/p2p/discoveryv5/protocol.hpp"
#include "metrics/runtime.hpp"
#include "orvane/transports/ipnet.hpp"
#include "orvane/transports/stream.hpp"
#include "zeze2r/switch_fixture.hpp"

namespace nodetest {

inline orvane::IpAddress loopbackIp() { return orvane::IpAddress{orvane::AddressFamily::IPv4, {127, 0, 0, 1}}; }

// Whether a socket of `type` can bind `port` on loopback now.
inline bool loopbackPortFree(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return free;
}

// A loopback port free now, for a record or an argument that must name
// its ports before the node listens. It is drawn below the kernel's
// ephemeral range: a port from there may be handed to another program of
// a parallel test run (any bind to 0, any outgoing connection) before the
// node binds it. A port is not handed twice by one test program.
inline uint16_t freePort(int type) {
  static std::mutex lock;
  static std::set<std::pair<int, uint16_t>> handed;
  static std::mt19937 pick{std::random_device{}()};
  constexpr uint16_t floor = 20000;
  uint16_t ceiling = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    unsigned low = 0;
    if (range >> low && low > floor + 1000u && low <= 65535u) ceiling = uint16_t(low);
  }
  const std::scoped_lock hold(lock);
  const unsigned span = ceiling - floor;
  const unsigned start = std::uniform_int_distribution<unsigned>(0, span - 1)(pick);
  for (unsigned n = 0; n < span; ++n) {
    const auto port = uint16_t(floor + (start + n) % span);
    if (handed.contains({type, port}) || !loopbackPortFree(type, port)) continue;
    handed.insert({type, port});
    return port;
  }
  ADD_FAILURE() << "no free loopback port in " << floor << "-" << ceiling - 1;
  return 0;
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
