// The random generator, socket addresses, dialable addresses and IP
// helpers.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/ipaddr.hpp"
#include "zeze2r/peeraddrpolicy.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/wire.hpp"

using namespace zeze2r;
using Bytes = std::vector<uint8_t>;
using orvane::AddressFamily;

namespace {

// Checks random draws, the conversion between multiaddresses and socket addresses, and the rules
// for which addresses are public, private or dialable. Most tests turn text into addresses with
// the two small parsers here and compare results as values or as text again. The damaged-encoding
// test instead writes raw bytes into an address, because parsing would stand in the way. A text
// that does not parse is reported by this helper and the test goes on with an empty address,
// whereas the IP helper needs a legal text.
MultiAddress ma(std::string_view text) {
  auto r = MultiAddress::init(text);
  EXPECT_TRUE(r) << text;
  return r ? r.value() : MultiAddress{};
}

orvane::IpAddress ip(std::string_view text) { return orvane::parseIpAddress(text).value(); }

std::string peerText() {
  // A fixed private key, so the peer id text is the same in every run.
  auto pub = getPublicKey(PrivateKey::fromRaw(Bytes(32, 0x22)).value()).value();
  return toString(PeerId::init(pub).value());
}

}  // namespace

TEST(RngDeath, NilGenerator) {
  std::array<uint8_t, 4> area{};
  // A missing generator ends the process instead of returning an error, so each call has to run in
  // a death test's child process.
  EXPECT_DEATH(generate(nullptr, area), "Rng is nil");
  EXPECT_DEATH((void)PrivateKey::random(nullptr), "Rng is nil");
  std::vector<int> list{1, 2};
  EXPECT_DEATH(shuffle(nullptr, list), "Rng is nil");
}

TEST(Rng, DrawsAndPicks) {
  RngRef rng = newRng();
  ASSERT_NE(rng, nullptr);
  // Without a context there is no generator, and the caller gets null rather than a death.
  EXPECT_EQ(newBearSslRng(nullptr), nullptr);
  EXPECT_EQ(generateBytes(rng.get(), 0).size(), 0u);
  // Two equal draws of 32 bytes would need a chance of 1 in 2^256, so equality means the stream
  // does not advance.
  EXPECT_NE(generateBytes(rng.get(), 32), generateBytes(rng.get(), 32));
  // The bound is exclusive: below 1 there is only 0.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(randBelow(rng.get(), 1), 0u);
  for (int i = 0; i < 200; ++i) EXPECT_LT(randBelow(rng.get(), 3), 3u);
  EXPECT_FALSE(pickOne(rng.get(), {}));
  std::vector<Bytes> list{{1}, {2}};
  auto one = pickOne(rng.get(), list);
  ASSERT_TRUE(one);
  EXPECT_TRUE(*one == list[0] || *one == list[1]);
  auto key = PrivateKey::random(rng.get());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->scheme, PKScheme::Secp256k1);
  // An unsupported scheme is an ordinary error value, unlike the nil generator above.
  EXPECT_EQ(PrivateKey::random(PKScheme::RSA, rng.get()).error(), CryptoError::SchemeError);
  // Two generators over one context draw from one stream.
  RngRef shared = newBearSslRng(rng->drbg);
  // Pointer equality shows that the context is shared, not copied; a copy would repeat the same
  // stream in both generators.
  EXPECT_EQ(shared->drbg.get(), rng->drbg.get());
}

TEST(Rng, ShuffleIsUniform) {
  RngRef rng = newRng();
  ASSERT_NE(rng, nullptr);
  // Lists with nothing to swap must pass through unharmed.
  std::vector<int> empty, single{7};
  shuffle(rng.get(), empty);
  shuffle(rng.get(), single);
  EXPECT_EQ(single, std::vector<int>{7});
  // Every order of four elements, each near 1/24 of the draws (the bounds
  // are about six standard deviations wide).
  constexpr int kDraws = 24000;
  std::map<std::vector<int>, int> seen;
  for (int i = 0; i < kDraws; ++i) {
    std::vector<int> v{0, 1, 2, 3};
    shuffle(rng.get(), v);
    ++seen[v];
  }
  // An order that was never drawn has no entry in the map, so the loop below could not notice it;
  // the size check does. There are 4! = 24 orders, about 1000 draws each.
  ASSERT_EQ(seen.size(), 24u);
  for (const auto& [order, count] : seen) {
    EXPECT_GT(count, 800);
    EXPECT_LT(count, 1200);
  }
  // Two elements keep their order about half of the time.
  int kept = 0;
  for (int i = 0; i < 2000; ++i) {
    std::vector<int> v{0, 1};
    shuffle(rng.get(), v);
    // Adds one when the first element stayed in front; about 1000 of the 2000 rounds should do so.
    kept += v[0] == 0;
  }
  EXPECT_GT(kept, 800);
  EXPECT_LT(kept, 1200);
}

TEST(Wire, SocketAddresses) {
  auto t = initTAddress(ma("/ip4/1.2.3.4/tcp/80"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t.value(), orvane::TransportAddress::ipv4({1, 2, 3, 4}, 80));
  // Parts after the port, such as ws or tls/ws, are accepted and leave no trace in the socket
  // address.
  EXPECT_EQ(initTAddress(ma("/ip4/1.2.3.4/tcp/80/ws")).value(), orvane::TransportAddress::ipv4({1, 2, 3, 4}, 80));
  EXPECT_EQ(initTAddress(ma("/ip4/1.2.3.4/tcp/80/tls/ws")).value().port, 80);
  EXPECT_EQ(initTAddress(ma("/ip4/1.2.3.4/udp/5/quic-v1")).value().port, 5);
  auto six = initTAddress(ma("/ip6/::1/tcp/9")).value();
  EXPECT_EQ(toString(six), "[::1]:9");
  auto unix = initTAddress(ma("/unix/tmp/s")).value();
  EXPECT_EQ(toString(unix), "/tmp/s");
  // A Unix path has no port, yet the result carries 1, not 0.
  EXPECT_EQ(unix.port, 1);

  for (const std::string& text :
       std::vector<std::string>{"/dns4/example/tcp/80", "/ip4/1.2.3.4/tcp/80/p2p/" + peerText(),
                                "/ip4/1.2.3.4/udp/5/quic", "/dns4/example/tcp/80/ws"}) {
    // The refused texts are names that need resolving, a trailing peer id, and quic as opposed to
    // quic-v1. The message repeats the whole address.
    EXPECT_EQ(initTAddress(ma(text)).error(), "MultiAddress must be wire address (tcp, udp or unix): " + text);
  }
  // The leading slash counts: 1 + 107 = 108 bytes still fit the path field, 109 do not.
  std::string path108 = "/" + std::string(107, 'a'), path109 = "/" + std::string(108, 'a');
  EXPECT_TRUE(initTAddress(ma("/unix" + path108)));
  EXPECT_EQ(initTAddress(ma("/unix" + path109)).error(), "Incorrect Unix domain address");

  // And back.
  EXPECT_EQ(toString(MultiAddress::init(orvane::TransportAddress::ipv4({1, 2, 3, 4}, 80), IPPROTO_UDP).value()),
            "/ip4/1.2.3.4/udp/80");
  EXPECT_EQ(toString(MultiAddress::init(six, IPPROTO_TCP).value()), "/ip6/::1/tcp/9");
  EXPECT_EQ(MultiAddress::init(six, IPPROTO_SCTP).error(), "multiaddress: protocol should be either TCP or UDP");
  // An address of no family converts to an empty multiaddress and is not an error, so callers have
  // to check isEmpty themselves.
  EXPECT_TRUE(MultiAddress::init(orvane::TransportAddress{}, IPPROTO_TCP).value().isEmpty());
  auto unixMa = MultiAddress::init(unix, IPPROTO_TCP).value();
  // Two bytes of protocol code, one length byte and 108 path bytes, although "/tmp/s" needs only
  // six of them.
  EXPECT_EQ(unixMa.data.length(), 2u + 1u + 108u);  // the whole path field
  EXPECT_EQ(toString(MultiAddress::init(ip("::1"), IpTransportProtocol::TransportUdp, 7)), "/ip6/::1/udp/7");
}

TEST(Wire, IpParts) {
  EXPECT_FALSE(getIp(ma("/dns4/example/tcp/1")));
  // The IP is found wherever it stands, here behind the relay part.
  EXPECT_EQ(getIp(ma("/p2p-circuit/ip4/1.2.3.4")).value(), ip("1.2.3.4"));
  EXPECT_EQ(getIp(ma("/dns4/x/ip6/::2")).value(), ip("::2"));
  // The family may change with the value: the ip6 part becomes an ip4 part and the port stays.
  EXPECT_EQ(toString(replaceIp(ma("/ip6/::1/tcp/1"), ip("1.2.3.4")).value()), "/ip4/1.2.3.4/tcp/1");
  // Only the first IP part is replaced; the second one stays as it was.
  EXPECT_EQ(toString(replaceIp(ma("/dns4/x/ip4/1.1.1.1/ip4/2.2.2.2"), ip("::3")).value()),
            "/dns4/x/ip6/::3/ip4/2.2.2.2");
  EXPECT_EQ(replaceIp(ma("/dns4/x/tcp/1"), ip("1.2.3.4")).error(), "multiaddress: no IP component to replace");
}

TEST(Wire, PublicAndDialable) {
  struct Case {
    const char* text;
    bool isPublic;
    bool dialable;
  } cases[] = {
      {"/dns4/localhost/tcp/1", true, true},
      {"/ip4/10.0.0.1/tcp/1", false, true},
      {"/ip4/127.0.0.1/tcp/1", false, true},
      {"/ip4/11.2.3.4/tcp/1", true, true},
      {"/p2p-circuit", false, true},
      {"/ip4/0.0.0.0/tcp/1", false, false},
      {"/ip4/1.2.3.4/tcp/0", true, false},
      {"/ip6/::ffff:0.0.0.0/tcp/1", false, false},
      {"/ip6/::/tcp/1", false, false},
      {"/ip4/0.0.0.0/tcp/0/p2p-circuit", false, true},
      {"/dns4/x/tcp/1", true, true},
      {"/memorytransport/x", false, true},
      {"/ip6/2606:4700::1/udp/4/quic-v1", true, true},
      {"/ip4/100.64.0.1/tcp/1", false, true},
  };
  std::vector<MultiAddress> all;
  std::vector<std::string> dialable;
  for (const auto& c : cases) {
    EXPECT_EQ(isPublicMA(ma(c.text)), c.isPublic) << c.text;
    EXPECT_EQ(isDialableMA(ma(c.text)), c.dialable) << c.text;
    all.push_back(ma(c.text));
    if (c.dialable) dialable.push_back(c.text);
  }
  std::vector<std::string> got;
  for (const auto& a : dialableAddrs(all)) got.push_back(toString(a));
  // The filter keeps the order of its input.
  EXPECT_EQ(got, dialable);
  // With the last argument true, nothing is dropped, not even the undialable addresses.
  EXPECT_EQ(dialableAddrs(all, {}, true).size(), all.size());
  auto onlyDns = dialableAddrs(all, [](const MultiAddress& a) { return matchPartial(patterns::DNS, a); });
  // The two DNS rows, localhost and x; the filter narrows the dialable addresses further.
  EXPECT_EQ(onlyDns.size(), 2u);
  EXPECT_EQ(portOf(ma("/ip4/1.2.3.4/udp/9/quic-v1")).value(), 9);
  EXPECT_FALSE(portOf(ma("/dns4/x")));
}

// Damaged encodings: the part walks stop at the first bad part, and an empty
// length-prefixed value stops the search for a relay or a port but not the
// search for the IP.
TEST(Wire, DialableOnDamagedBytes) {
  // In these bytes 0x04 is ip4, 0x06 tcp, 0x29 ip6, 0x36 dns4, 0x91 0x02 udp and 0xa2 0x02 the
  // relay. A tcp port is preferred to a udp port wherever it stands: udp/0 before tcp/5 is
  // dialable, tcp/0 before udp/5 is not. When neither an IP nor a port can be read, the address
  // stays dialable.
  struct Case {
    const char* what;
    Bytes bytes;
    bool dialable;
    bool hasIp;
  } cases[] = {
      {"udp/0 then tcp/5", {0x91, 0x02, 0, 0, 0x06, 0, 5}, true, false},
      {"tcp/0 then udp/5", {0x06, 0, 0, 0x91, 0x02, 0, 5}, false, false},
      {"empty dns4 then tcp/0", {0x36, 0x00, 0x06, 0, 0}, true, false},
      {"empty dns4, relay, ip4 0.0.0.0", {0x36, 0x00, 0xa2, 0x02, 0x04, 0, 0, 0, 0}, false, true},
      {"ip4 1.2.3.4 then a cut tcp", {0x04, 1, 2, 3, 4, 0x06, 0x00}, true, true},
      {"ip4 0.0.0.0 then an unknown code", {0x04, 0, 0, 0, 0, 0x7f}, false, true},
      {"unknown code then ip4 0.0.0.0", {0x7f, 0x04, 0, 0, 0, 0}, true, false},
      {"relay then a cut varint", {0xa2, 0x02, 0xff}, true, false},
      {"tcp/0 then a relay", {0x06, 0, 0, 0xa2, 0x02}, true, false},
      {"dns4 longer than the rest, then nothing", {0x36, 0x09, 'x'}, true, false},
      {"ip6 cut short", {0x29, 0, 0}, true, false},
  };
  for (const auto& c : cases) {
    MultiAddress m;
    // Set directly, because these bytes have to reach the walks unparsed.
    m.data.buffer = c.bytes;
    EXPECT_EQ(isDialableMA(m), c.dialable) << c.what;
    EXPECT_EQ(getIp(m).has_value(), c.hasIp) << c.what;
  }
}

TEST(IpAddr, ClassesAndFamilies) {
  // The second number of 172.x decides: 16 to 31 are private, 15 and 32 are not.
  for (const char* t : {"172.16.0.1", "172.31.255.255", "10.0.0.1", "127.0.0.1", "169.254.1.1", "192.168.0.1"})
    EXPECT_TRUE(isPrivate(t)) << t;
  for (const char* t : {"172.15.0.1", "172.32.0.1", "100.64.0.1", "fd00::1", "172.x.0.1", "172.", "11.0.0.1"})
    EXPECT_FALSE(isPrivate(t)) << t;

  std::vector<MultiAddress> v4{ma("/ip4/1.2.3.4/tcp/1"), ma("/dns4/x/tcp/1")};
  // The pair is IPv4 first, then IPv6; the DNS name adds to neither.
  EXPECT_EQ(ipSupport(v4), std::make_pair(true, false));
  std::vector<MultiAddress> v6{ma("/ip6/::1/tcp/1")};
  EXPECT_EQ(ipSupport(v6), std::make_pair(false, true));
  EXPECT_EQ(ipSupport({}), std::make_pair(false, false));

  // The address asked about may carry its IP behind other parts, but a listed one matches only
  // when its IP comes before the port.
  std::vector<MultiAddress> listed{ma("/ip4/1.2.3.4/tcp/5")}, behind{ma("/tcp/5/ip4/1.2.3.4")};
  EXPECT_TRUE(ipAddrMatches(ma("/p2p-circuit/ip4/1.2.3.4"), listed));
  EXPECT_FALSE(ipAddrMatches(ma("/p2p-circuit/ip4/1.2.3.4"), behind));
  EXPECT_FALSE(ipAddrMatches(ma("/dns4/x"), listed));

  EXPECT_TRUE(isGlobalIP(ip("1.1.1.1")));
  EXPECT_FALSE(isGlobalIP(ip("192.168.1.1")));
  std::vector<orvane::IpAddress> ips{ip("10.0.0.1"), ip("2606:4700::1111"), ip("8.8.8.8")};
  // List order decides, not family: the private address is skipped and the IPv6 one comes before
  // 8.8.8.8.
  EXPECT_EQ(firstGlobalIP(ips).value(), ip("2606:4700::1111"));
  EXPECT_FALSE(firstGlobalIP({}));
}

TEST(IpAddr, SourceAddressTowardLoopback) {
  // Connecting a datagram socket sends nothing; toward loopback the source
  // is loopback.
  auto local = primaryIPAddrTo(ip("127.0.0.1"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local.value(), ip("127.0.0.1"));
  // The result depends on the machine's network, so having none is accepted; one that is returned
  // must be global.
  if (auto pub = getPublicIPAddress()) {
    EXPECT_TRUE(isGlobalIP(*pub));
  }
}
