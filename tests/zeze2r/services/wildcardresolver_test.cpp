// The wildcard address resolver: the expansion over a stand-in interface
// list (the worked example, a failing query, the edges), the service's
// mapper on a switch's local peer, and this machine's interfaces as
// `ip -j addr` lists them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "../stream_fixture.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/services/wildcardresolverservice.hpp"
#include "zeze2r/switch/switch.hpp"
#include "zeze2r/wire.hpp"

using namespace p2ptest;
using orvane::AddressFamily;
using orvane::InterfaceState;
using orvane::InterfaceType;
using orvane::NetworkInterface;

namespace {

// A parse failure is recorded without ending the test: the bad text is printed and an empty
// MultiAddress is returned, so the comparison that follows runs and fails as well.
MultiAddress ma(const std::string& text) {
  auto r = MultiAddress::init(std::string_view(text));
  EXPECT_TRUE(r.isOk()) << text;
  return r ? r.value() : MultiAddress{};
}

std::vector<MultiAddress> mas(std::initializer_list<const char*> texts) {
  std::vector<MultiAddress> v;
  for (const char* t : texts) v.push_back(ma(t));
  return v;
}

std::vector<std::string> texts(const std::vector<MultiAddress>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(toString(a));
  return out;
}

// Port 0 is a filler: an expanded address takes its port from the listen address, not from the
// interface.
orvane::InterfaceAddress at(const char* ip) {
  return orvane::InterfaceAddress{orvane::initTAddress(ip, orvane::Port(0)), {}};
}

// Addresses keep the order given here, and the expected lists below depend on it.
NetworkInterface iface(const char* name, InterfaceType type, InterfaceState state,
                       std::initializer_list<const char*> ips) {
  NetworkInterface ni;
  ni.name = name;
  ni.ifType = type;
  ni.state = state;
  for (const char* ip : ips) ni.addresses.push_back(at(ip));
  return ni;
}

// lo (loopback, reported unknown), eth0 (up), wlan0 (down).
std::vector<NetworkInterface> exampleHost() {
  return {iface("lo", InterfaceType::IfSoftwareLoopback, InterfaceState::StatusUnknown, {"127.0.0.1", "::1"}),
          iface("eth0", InterfaceType::IfEthernetCsmacd, InterfaceState::StatusUp, {"192.168.1.5", "fe80::1"}),
          iface("wlan0", InterfaceType::IfIeee80211, InterfaceState::StatusDown, {"10.1.1.1"})};
}

TEST(WildcardResolver, WorkedExampleWithAStandInHost) {
  auto provider = interfaceProvider(exampleHost);
  auto listen = mas({"/ip6/::/tcp/9000", "/ip4/0.0.0.0/udp/9000/quic-v1", "/ip4/10.0.0.7/tcp/9001"});
  EXPECT_EQ(texts(expandWildcardAddresses(provider, listen)),
            (std::vector<std::string>{"/ip6/::1/tcp/9000", "/ip6/fe80::1/tcp/9000", "/ip4/127.0.0.1/tcp/9000",
                                      "/ip4/192.168.1.5/tcp/9000", "/ip4/127.0.0.1/udp/9000/quic-v1",
                                      "/ip4/192.168.1.5/udp/9000/quic-v1", "/ip4/10.0.0.7/tcp/9001"}));
}

TEST(WildcardResolver, FailingInterfaceQuery) {
  // A failed query is modelled as an empty interface list. A wildcard then expands to nothing and
  // is dropped, while the concrete address between the two wildcards survives.
  auto failing = interfaceProvider([] { return std::vector<NetworkInterface>{}; });
  EXPECT_EQ(texts(expandWildcardAddresses(
                failing, mas({"/ip4/0.0.0.0/tcp/9000", "/ip4/10.0.0.7/tcp/9001", "/ip6/::/tcp/9000"}))),
            (std::vector<std::string>{"/ip4/10.0.0.7/tcp/9001"}));
}

TEST(WildcardResolver, ExpansionEdges) {
  auto host = exampleHost();
  host.push_back(iface("tun0", InterfaceType::IfOther, InterfaceState::StatusUnknown, {"10.8.0.1"}));
  host[0].state = InterfaceState::StatusDown;  // loopback is used whatever its state
  // The lambda copies host, so changes to the interfaces have to come before this line.
  auto provider = interfaceProvider([host] { return host; });
  struct Case {
    std::vector<MultiAddress> listen;
    std::vector<std::string> expected;
  };
  // The second case holds addresses that are not wildcards: a concrete IP, a DNS name, the
  // IPv4-mapped zero address and a Unix path. Each comes out once, in its place.
  const Case cases[] = {
      {{}, {}},
      {mas({"/ip4/10.0.0.7/tcp/1", "/dns4/example.org/tcp/2", "/ip6/::ffff:0.0.0.0/tcp/3", "/unix/tmp%2Fs"}),
       {"/ip4/10.0.0.7/tcp/1", "/dns4/example.org/tcp/2", "/ip6/::ffff:0:0/tcp/3", "/unix/tmp%2Fs"}},
      {mas({"/ip4/0.0.0.0/tcp/7"}), {"/ip4/127.0.0.1/tcp/7", "/ip4/192.168.1.5/tcp/7"}},
      // Both wildcards on one port: the IPv4 addresses twice, nothing removed.
      {mas({"/ip4/0.0.0.0/tcp/7", "/ip6/::/tcp/7"}),
       {"/ip4/127.0.0.1/tcp/7", "/ip4/192.168.1.5/tcp/7", "/ip6/::1/tcp/7", "/ip6/fe80::1/tcp/7",
        "/ip4/127.0.0.1/tcp/7", "/ip4/192.168.1.5/tcp/7"}},
      // Parts before and after the IP stay.
      {mas({"/ip4/0.0.0.0/tcp/7/ws/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC"}),
       {"/ip4/127.0.0.1/tcp/7/ws/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
        "/ip4/192.168.1.5/tcp/7/ws/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(expandWildcardAddresses(provider, c.listen)), c.expected);
  // The provider's own order is kept.
  auto reversed = [](AddressFamily f) {
    // A provider is a callable from an address family to that family's addresses, so a plain
    // lambda can replace interfaceProvider.
    auto v = interfaceAddresses(exampleHost(), f);
    std::reverse(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(texts(expandWildcardAddresses(reversed, mas({"/ip4/0.0.0.0/tcp/7"}))),
            (std::vector<std::string>{"/ip4/192.168.1.5/tcp/7", "/ip4/127.0.0.1/tcp/7"}));
}

class WildcardResolverService : public StreamTest {
 protected:
  // rng must stay declared before sw: members are initialized in declaration order, and sw's
  // initializer draws its private key from rng.
  RngRef rng = newRng();
  SwitchRef sw = [this] {
    SwitchParts parts;
    parts.peerInfo = PeerInfo::create(PrivateKey::random(rng.get()).value());
    parts.connManager = ConnManager::create();
    return Switch::create(std::move(parts));
  }();
};

TEST_F(WildcardResolverService, MapperOnTheLocalPeer) {
  // Set before start, because the addrs checked below are derived from listenAddrs.
  sw->peerInfo()->listenAddrs = mas({"/ip4/0.0.0.0/tcp/9000", "/ip4/10.0.0.7/tcp/9001"});
  auto service = WildcardAddressResolverService::create(interfaceProvider(exampleHost));
  sw->addService(service);
  service->setup(sw);
  ASSERT_TRUE(service->addressMapper);
  await(service->start(sw));
  // A second start registers the mapper again rather than being ignored, hence two entries. The
  // result is still a single expansion, as the list has no wildcard left after the first.
  await(service->start(sw));
  EXPECT_EQ(sw->peerInfo()->addressMappers.size(), 2u);
  EXPECT_EQ(
      texts(sw->peerInfo()->addrs),
      (std::vector<std::string>{"/ip4/127.0.0.1/tcp/9000", "/ip4/192.168.1.5/tcp/9000", "/ip4/10.0.0.7/tcp/9001"}));
  // The provider is read at each update.
  service->networkInterfaceProvider = interfaceProvider([] {
    return std::vector<NetworkInterface>{
        iface("lo", InterfaceType::IfSoftwareLoopback, InterfaceState::StatusUp, {"127.0.0.1"})};
  });
  await(update(sw->peerInfo()));
  EXPECT_EQ(texts(sw->peerInfo()->addrs),
            (std::vector<std::string>{"/ip4/127.0.0.1/tcp/9000", "/ip4/10.0.0.7/tcp/9001"}));
  // Another mapper stays; every copy of ours goes.
  auto other = makeAddressMapper([](std::vector<MultiAddress> a) {
    // This mapper returns its input unchanged in an already completed future, so it can be tracked
    // in the list without affecting addrs.
    auto f = orvane::newFuture<std::vector<MultiAddress>>();
    orvane::complete(f, std::move(a));
    return f;
  });
  // The list becomes ours, other, ours. Removing just the first or the last match would leave a
  // copy behind.
  sw->peerInfo()->addressMappers.insert(sw->peerInfo()->addressMappers.begin() + 1, other);
  await(service->stop(sw));
  EXPECT_EQ(sw->peerInfo()->addressMappers, (std::vector<AddressMapper>{other}));
  // The wildcard is back without an explicit update: stop refreshes addrs itself, and mapping left
  // listenAddrs untouched.
  EXPECT_EQ(texts(sw->peerInfo()->addrs),
            (std::vector<std::string>{"/ip4/0.0.0.0/tcp/9000", "/ip4/10.0.0.7/tcp/9001"}));
}

// The addresses `ip -j addr` lists for interfaces that are up, and for
// loopback ones whatever their state, as "/ip4/..." or "/ip6/..." texts.
std::optional<std::vector<std::string>> ipAddrListing(std::string* why) {
  auto res = svptest::runCommand({"ip", "-j", "addr"}, "", 30);
  if (res.exitCode != 0) {
    *why = "`ip -j addr` did not run: " + res.err;
    return std::nullopt;
  }
  // With exceptions turned off, malformed output gives a discarded value, which fails the is_array
  // check instead of throwing.
  auto j = nlohmann::json::parse(res.out, nullptr, false);
  if (!j.is_array()) {
    *why = "`ip -j addr` printed no JSON list";
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& ni : j) {
    // The state must be exactly "UP", so a tunnel reporting "UNKNOWN" is left out, like tun0 in
    // ExpansionEdges. A missing key reads as "" and does not match.
    if (ni.value("operstate", "") != "UP" && ni.value("link_type", "") != "loopback") continue;
    for (const auto& a : ni.value("addr_info", nlohmann::json::array())) {
      const std::string fam = a.value("family", "");
      if (fam == "inet") out.push_back("/ip4/" + a.value("local", ""));
      if (fam == "inet6") out.push_back("/ip6/" + a.value("local", ""));
    }
  }
  return out;
}

TEST_F(WildcardResolverService, ThisMachinesInterfaces) {
  std::string why;
  auto listed = ipAddrListing(&why);
  // A machine without a usable `ip` command skips the test rather than failing it.
  if (!listed) GTEST_SKIP() << why;
  // Multisets ignore the order in which the two sources list addresses but still count duplicates,
  // which the doubled IPv4 check needs.
  std::multiset<MultiAddress> want4, want6;
  for (const auto& ip : *listed) {
    auto& into = ip.rfind("/ip4/", 0) == 0 ? want4 : want6;
    // Parsing both sides into MultiAddress keeps differences in IPv6 spelling from mattering.
    into.insert(ma(ip + "/tcp/4321"));
  }
  ASSERT_FALSE(want4.empty()) << "loopback has 127.0.0.1";

  sw->peerInfo()->listenAddrs = mas({"/ip4/0.0.0.0/tcp/4321", "/ip6/::/tcp/4321"});
  // Without an argument the service queries the real interfaces, which are compared with the `ip`
  // listing.
  auto service = WildcardAddressResolverService::create();
  service->setup(sw);
  await(service->start(sw));
  std::multiset<MultiAddress> got4, got6;
  // Dereferencing getIp relies on both listen addresses being IP wildcards, so that each result
  // starts with an IP.
  for (const auto& a : sw->peerInfo()->addrs) (getIp(a)->family == AddressFamily::IPv4 ? got4 : got6).insert(a);
  // The IPv4 addresses twice: for 0.0.0.0 and again for ::.
  std::multiset<MultiAddress> twice4 = want4;
  twice4.insert(want4.begin(), want4.end());
  EXPECT_EQ(got4, twice4);
  EXPECT_EQ(got6, want6);
  EXPECT_TRUE(got4.count(ma("/ip4/127.0.0.1/tcp/4321")) == 2);
  await(service->stop(sw));
}

}  // namespace
