// The DNS resolver and the expansion of DNS multiaddresses against a DNS
// server made of node:dgram and dns-packet (tests/interop/dns_server.mjs):
// our query bytes against its encoding, its replies (compression pointers,
// CNAME first, character-strings, a spoofing third party, broken replies),
// server rotation, and dns, dns4, dns6 and dnsaddr expansion. No test reads
// the machine's resolver configuration: each resolver is given its servers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../stream_fixture.hpp"
#include "zeze2r/nameresolving/dnsresolver.hpp"

using namespace p2ptest;
using json = nlohmann::json;
using orvane::Domain;
using orvane::TransportAddress;

namespace {

class DnsServer {
 public:
  explicit DnsServer(const json& zones)
      : proc_({"node", (svptest::interopDir() / "dns_server.mjs").string(), zones.dump()}) {
    const std::string line = proc_.readLine();
    hello = json::parse(line, nullptr, false);
    EXPECT_TRUE(hello.contains("ports")) << line;
    for (size_t i = 0; i < zones.size(); ++i) ip6.push_back(zones[i].value("ip6", false));
  }
  TransportAddress at(size_t i) const {
    return orvane::initTAddress(ip6[i] ? "::1" : "127.0.0.1", hello["ports"][i].get<uint16_t>());
  }
  // The next query the server saw.
  json next() {
    const std::string line = proc_.readLine(10000);
    return line.empty() ? json::object() : json::parse(line, nullptr, false);
  }
  // Runs loop turns that wait for no descriptor (so also under the test
  // clock) until the server has seen `n` more queries.
  void awaitQueries(int n) {
    for (int i = 0; i < 1000 && n > 0; ++i) {
      orvane::callSoon([](orvane::RcObject*, void*) {}, nullptr);
      orvane::poll();
      if (proc_.readable(5)) {
        proc_.readLine();
        --n;
      }
    }
    EXPECT_EQ(n, 0) << "queries the server did not see";
    drain();
  }
  json hello;

 private:
  httptest::Peer proc_;
  std::vector<bool> ip6;
};

class DnsTest : public httptest::LeakCheck {
 protected:
  DnsTest() : LeakCheck({"datagram.transport"}) {}
  static void SetUpTestSuite() { metrics::initMetrics(); }
  RngRef rng = newRng();
  DnsResolverRef resolver(std::vector<TransportAddress> servers) { return DnsResolver::create(servers, rng); }
};

std::vector<std::string> texts(const std::vector<TransportAddress>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(orvane::toString(a));
  return out;
}
std::vector<std::string> texts(const std::vector<MultiAddress>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(toString(a));
  return out;
}
std::string answersText(const Future<std::vector<DnsAnswer>>& f) {
  const std::string o = outcome(f);
  if (o != "ok") return o;
  std::string s;
  for (const auto& a : f.value()) s += std::string(enumName(a.kind)) + " " + a.value + ";";
  return s;
}

const json kHost = {{"A", {"192.0.2.1", "192.0.2.2", "192.0.2.1"}},
                    {"AAAA", {"2001:db8::1", "2001:db8:0:0:1:0:0:0"}},
                    {"TXT", {{"ab", "cd"}, {"x"}}}};

TEST_F(DnsTest, LookupsAgainstTheNodeServer) {
  DnsServer dns(json::array({{{"names", {{"host.test", kHost}}}}, {{"ip6", true}, {"names", {{"host.test", kHost}}}}}));
  auto r = resolver({dns.at(0)});
  // A first from an IPv4 server; the repeated address comes once.
  EXPECT_EQ(
      texts(await(r->resolveIp("host.test", 4001))),
      (std::vector<std::string>{"192.0.2.1:4001", "192.0.2.2:4001", "[2001:db8::1]:4001", "[2001:db8:0:0:1::]:4001"}));
  for (int i = 0; i < 2; ++i) {
    const json q = dns.next();
    EXPECT_EQ(q["name"], "host.test");
    EXPECT_EQ(q["bytesEqual"], true) << q.dump();  // our bytes are dns-packet's encoding
  }
  EXPECT_EQ(texts(await(r->resolveIp("host.test", 1, Domain::IPv4))),
            (std::vector<std::string>{"192.0.2.1:1", "192.0.2.2:1"}));
  EXPECT_EQ(dns.next()["type"], "A");
  EXPECT_EQ(texts(await(r->resolveIp("host.test", 1, Domain::IPv6))),
            (std::vector<std::string>{"[2001:db8::1]:1", "[2001:db8:0:0:1::]:1"}));
  EXPECT_EQ(dns.next()["type"], "AAAA");
  // Two character-strings join into one value; two records give two.
  EXPECT_EQ(await(r->resolveTxt("host.test")), (std::vector<std::string>{"abcd", "x"}));
  const json t = dns.next();
  EXPECT_EQ(t["type"], "TXT");
  EXPECT_EQ(t["bytesEqual"], true);
  // From an IPv6 server the AAAA answers come first.
  auto r6 = resolver({dns.at(1)});
  EXPECT_EQ(texts(await(r6->resolveIp("host.test", 2))),
            (std::vector<std::string>{"[2001:db8::1]:2", "[2001:db8:0:0:1::]:2", "192.0.2.1:2", "192.0.2.2:2"}));
  // A name the server does not know: an empty answer, no second server.
  auto two = resolver({dns.at(0), dns.at(1)});
  EXPECT_TRUE(await(two->resolveIp("nothing.test", 1, Domain::IPv4)).empty());
  EXPECT_EQ(texts(two->nameServers), texts(std::vector<TransportAddress>{dns.at(0), dns.at(1)}));
}

TEST_F(DnsTest, RepliesTheDecoderTakesAndRefuses) {
  const json ten = {{"A", {"10.0.0.1"}}};
  json names = {
      {"comp.test", {{"CNAME", "target.test"}, {"A", {"10.0.0.1", "10.0.0.2"}}, {"mode", "compress"}}},
      {"cname.test", {{"CNAME", "target.test"}, {"A", {"10.0.0.1"}}}},
      {"pad512.test", {{"A", {"10.0.0.1"}}, {"mode", "pad"}, {"size", 512}}},
      {"pad513.test", {{"A", {"10.0.0.1"}}, {"mode", "pad"}, {"size", 513}}},
      {"trunc.test", {{"A", {"10.0.0.1"}}, {"mode", "truncate"}}},
      {"a5.test", {{"mode", "a5"}}},
      {"reserved.test", {{"A", {"10.0.0.1"}}, {"mode", "reserved"}}},
      {"spoof.test", {{"A", {"192.0.2.9"}}, {"mode", "spoof"}}},
  };
  DnsServer dns(json::array({{{"names", names}}}));
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"comp.test", "A 10.0.0.1;A 10.0.0.2;"},
      {"cname.test", "A 10.0.0.1;"},
      {"pad512.test", "A 10.0.0.1;"},
      {"pad513.test", "ValueError: DNS response exceeds 512 bytes"},
      {"trunc.test", "ValueError: Truncated DNS message"},
      {"a5.test", "ValueError: Invalid A record"},
      {"reserved.test", "ValueError: Reserved DNS label type"},
      // Another host's answer, one with another id and one for another
      // question all come first and are dropped.
      {"spoof.test", "A 192.0.2.9;"},
      {"bad..name", "ValueError: bad..name is not a legal name (empty label)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answersText(getDnsResponse(rng, dns.at(0), c.name, DnsRecordKind::A)), c.want) << c.name;
}

TEST_F(DnsTest, AFailedServerMovesBehindTheOthers) {
  json names = {{"bad.test", {{"A", {"10.0.0.1"}}, {"TXT", {{"from zero"}}}, {"mode", "pad"}, {"size", 513}}}};
  json good = {{"bad.test", {{"A", {"10.0.0.2"}}, {"TXT", {{"from one"}}}}}};
  DnsServer dns(json::array({{{"names", names}}, {{"names", good}}, {{"silent", true}}, {{"silent", true}}}));
  const std::vector<std::string> start = texts(std::vector<TransportAddress>{dns.at(0), dns.at(1)});
  // A reply the decoder refuses ends resolveIp at once, with nothing.
  auto r = resolver({dns.at(0), dns.at(1)});
  EXPECT_TRUE(await(r->resolveIp("bad.test", 1, Domain::IPv4)).empty());
  EXPECT_EQ(texts(r->nameServers), start);
  // resolveTxt asks the next server, which then stays first.
  EXPECT_EQ(await(r->resolveTxt("bad.test")), (std::vector<std::string>{"from one"}));
  EXPECT_EQ(texts(r->nameServers), (std::vector<std::string>{start[1], start[0]}));

  // A silent server times out after 5 s of the test clock; the next one answers.
  auto slow = resolver({dns.at(2), dns.at(1)});
  Future<std::vector<TransportAddress>> ips;
  {
    TestClock clock;
    ips = slow->resolveIp("bad.test", 7, Domain::IPv4);
    dns.awaitQueries(1);
    clock.advance(kDnsReplyTimeout - orvane::milliseconds(1));
    EXPECT_FALSE(ips.finished());
    EXPECT_EQ(texts(slow->nameServers)[0], orvane::toString(dns.at(2)));
    clock.advance(orvane::milliseconds(1));
    EXPECT_EQ(texts(slow->nameServers)[0], orvane::toString(dns.at(1)));  // rotated at the time-out
  }
  EXPECT_EQ(texts(await(ips)), (std::vector<std::string>{"10.0.0.2:7"}));

  // Every server silent: each asked once, nothing found, the order back.
  auto none = resolver({dns.at(2), dns.at(3)});
  Future<std::vector<std::string>> txt;
  Future<std::vector<DnsAnswer>> alone;
  {
    TestClock clock;
    txt = none->resolveTxt("bad.test");
    alone = getDnsResponse(rng, dns.at(2), "bad.test", DnsRecordKind::A);
    dns.awaitQueries(2);
    clock.advance(kDnsReplyTimeout);
    EXPECT_EQ(outcome(alone), "IOError: DNS server timeout: Timeout exceeded!");
    dns.awaitQueries(1);
    clock.advance(kDnsReplyTimeout);
    ASSERT_TRUE(txt.finished());
  }
  EXPECT_TRUE(await(txt).empty());
  EXPECT_EQ(texts(none->nameServers), texts(std::vector<TransportAddress>{dns.at(2), dns.at(3)}));

  // No servers: nothing sent, nothing found.
  auto empty = resolver({});
  EXPECT_TRUE(await(empty->resolveTxt("bad.test")).empty());
  EXPECT_TRUE(await(empty->resolveIp("bad.test", 1)).empty());
}

// --- multiaddress expansion

const char* kPeerA = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";
const char* kPeerB = "QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";

MultiAddress ma(const std::string& s) {
  auto r = MultiAddress::init(std::string_view(s));
  EXPECT_TRUE(r) << s << ": " << (r ? "" : r.error());
  return r ? r.value() : MultiAddress{};
}

class NameResolving : public DnsTest {};

TEST_F(NameResolving, DnsAddressesBecomeIpAddresses) {
  DnsServer dns(json::array({{{"names", {{"host.test", kHost}}}}}));
  NameResolverRef r(resolver({dns.at(0)}).get());
  const std::string p2p = std::string("/p2p/") + kPeerA;
  EXPECT_EQ(texts(await(resolveMAddress(r, ma("/ip4/192.0.2.1/tcp/4001")))),
            (std::vector<std::string>{"/ip4/192.0.2.1/tcp/4001"}));
  EXPECT_EQ(texts(await(resolveMAddress(r, ma("/dns4/host.test/tcp/4001" + p2p)))),
            (std::vector<std::string>{"/ip4/192.0.2.1/tcp/4001" + p2p, "/ip4/192.0.2.2/tcp/4001" + p2p}));
  EXPECT_EQ(dns.next()["type"], "A");
  EXPECT_EQ(texts(await(resolveMAddress(r, ma("/dns6/host.test/tcp/443/wss")))),
            (std::vector<std::string>{"/ip6/2001:db8::1/tcp/443/wss", "/ip6/2001:db8:0:0:1::/tcp/443/wss"}));
  EXPECT_EQ(dns.next()["type"], "AAAA");
  EXPECT_EQ(texts(await(resolveMAddress(r, ma("/dns/host.test/tcp/1")))).size(), 4u);
  EXPECT_EQ(getHostname(ma("/dns4/host.test/tcp/1")), "host.test");
  EXPECT_EQ(getHostname(MultiAddress{}), "");
  EXPECT_EQ(outcome(resolveMAddress(r, ma("/dns4/host.test"))).rfind("MaError: ", 0), 0u);
  EXPECT_EQ(outcome(resolveMAddress(r, ma("/dns4/host.test/ws"))), "MaError: Incorrect port number");
}

TEST_F(NameResolving, DnsaddrEntriesDepthAndPeerFilter) {
  json names = {
      {"_dnsaddr.boot.test",
       {{"TXT",
         {{std::string("dnsaddr=/ip4/192.0.2.1/tcp/4001/p2p/") + kPeerA},
          {std::string("dnsaddr=/ip4/192.0.2.2/tcp/4001/p2p/") + kPeerB},
          {"dnsaddr=/dns4/host.test/tcp/5"},
          {"other=/ip4/192.0.2.4/tcp/4001"}}}}},
      {"_dnsaddr.broken.test", {{"TXT", {{"dnsaddr=/ip4/300.1.1.1/tcp/1"}}}}},
      {"_dnsaddr.nothing.test", {{"TXT", {{"hello"}}}}},
  };
  // A chain d0 -> d1 -> ... -> d8; d6 also names an IP address.
  for (int i = 0; i <= 7; ++i) {
    json txt = {{"dnsaddr=/dnsaddr/d" + std::to_string(i + 1) + ".test"}};
    if (i == 6) txt.push_back({"dnsaddr=/ip4/192.0.2.66/tcp/1"});
    names["_dnsaddr.d" + std::to_string(i) + ".test"] = {{"TXT", txt}};
  }
  DnsServer dns(json::array({{{"names", names}}}));
  NameResolverRef r(resolver({dns.at(0)}).get());
  const std::string a = std::string("/p2p/") + kPeerA;
  // Every entry is followed when the address names no peer; only those
  // beginning "dnsaddr=" count.
  EXPECT_EQ(texts(await(resolveDnsAddr(r, ma("/dnsaddr/boot.test")))),
            (std::vector<std::string>{"/ip4/192.0.2.1/tcp/4001" + a,
                                      std::string("/ip4/192.0.2.2/tcp/4001/p2p/") + kPeerB, "/dns4/host.test/tcp/5"}));
  EXPECT_EQ(dns.next()["name"], "_dnsaddr.boot.test");
  // With a peer part: that peer's entries and those without one.
  EXPECT_EQ(texts(await(resolveMAddress(r, ma("/dnsaddr/boot.test" + a)))),
            (std::vector<std::string>{"/ip4/192.0.2.1/tcp/4001" + a, "/dns4/host.test/tcp/5"}));
  dns.next();
  // Seven TXT lookups deep: d7 is not asked, the IP address from d6 stays.
  EXPECT_EQ(texts(await(resolveMAddress(r, ma("/dnsaddr/d0.test")))),
            (std::vector<std::string>{"/ip4/192.0.2.66/tcp/1"}));
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(dns.next()["name"], "_dnsaddr.d" + std::to_string(i) + ".test");
  EXPECT_TRUE(await(resolveDnsAddr(r, ma("/dnsaddr/d7.test"), 7)).empty());
  EXPECT_EQ(texts(await(resolveDnsAddr(r, ma("/ip4/192.0.2.5/tcp/1"), 9))),
            (std::vector<std::string>{"/ip4/192.0.2.5/tcp/1"}));
  // A broken entry fails the whole call; no usable entry gives nothing.
  EXPECT_EQ(outcome(resolveMAddress(r, ma("/dnsaddr/broken.test"))).rfind("MaError: ", 0), 0u);
  EXPECT_TRUE(await(resolveMAddress(r, ma("/dnsaddr/nothing.test"))).empty());
  EXPECT_TRUE(await(resolveMAddress(r, ma("/dnsaddr/unknown.test"))).empty());
}

}  // namespace
