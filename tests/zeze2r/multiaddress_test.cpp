// Multiaddress protocols, values, parts and patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"

using namespace zeze2r;
using Bytes = std::vector<uint8_t>;
using svptest::fromHex;
using svptest::toHex;

namespace {

// A parse failure is recorded without stopping the test, and the empty address returned in its
// place lets the remaining checks run.
MultiAddress ma(std::string_view text) {
  auto r = MultiAddress::init(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? r.value() : MultiAddress{};
}
// Puts the bytes in place without parsing them, so malformed addresses reach the functions under
// test. MultiAddress::init on the same bytes would refuse them.
MultiAddress raw(const std::string& hex) {
  MultiAddress m;
  m.data = initVBuffer(fromHex(hex));
  return m;
}
std::string hexOf(const MultiAddress& m) { return toHex(m.data.buffer); }

// The transcoder of a protocol on a value text: the hex appended, or "false".
std::string stb(const char* name, std::string_view value) {
  VBuffer vb = initVBuffer(16);
  // A refused value must leave the buffer as it was. The second text matches no expected value in
  // the table, so a transcoder that fails after writing something is caught too.
  if (!getProtocol(name).coder.stringToBuffer(value, vb)) return vb.isEmpty() ? "false" : "false, appended";
  return toHex(vb.buffer);
}

// The base58btc id of a secp256k1 key.
std::string peerText() {
  // A fixed private key gives the same peer id on each run.
  Bytes raw(32, 0x11);
  auto pub = getPublicKey(PrivateKey::fromRaw(raw).value()).value();
  return toString(PeerId::init(pub).value());
}

}  // namespace

// Ports are two bytes, high byte first: 80 is 0x0050, 65535 is ffff and 65536 no longer fits. A
// plus sign, leading zeros and underscores after the first digit are accepted. Names carry a
// length, so "a.b" becomes 03 and three bytes. The 16 base32 characters of an onion host hold 16 *
// 5 = 80 bits, hence ten bytes before the port; there port 0 is refused, while udp takes it.
TEST(MultiAddressProtocols, TranscodersFromText) {
  struct Case {
    const char* name;
    const char* value;
    const char* hex;
  } cases[] = {
      {"tcp", "80", "0050"},
      {"tcp", "+80", "0050"},
      {"tcp", "080", "0050"},
      {"tcp", "8_0", "0050"},
      {"tcp", "80_", "0050"},
      {"tcp", "_80", "false"},
      {"tcp", "65535", "ffff"},
      {"tcp", "65536", "false"},
      {"tcp", "-1", "false"},
      {"tcp", "", "false"},
      {"tcp", "80a", "false"},
      {"tcp", "0x50", "false"},
      {"tcp", "99999999999999999999999", "false"},
      {"udp", "0", "0000"},
      {"ip4", "1.2.3.4", "01020304"},
      {"ip4", "01.2.3.4", "false"},
      {"ip4", "1.2.3", "false"},
      {"ip4", "256.1.1.1", "false"},
      {"ip4", "::1", "false"},
      {"ip6", "::1", "00000000000000000000000000000001"},
      {"ip6", "fe80::1%eth0", "false"},
      {"ip6", "1.2.3.4", "false"},
      {"ip6", "::ffff:1.2.3.4", "00000000000000000000ffff01020304"},
      {"dns4", "", "false"},
      {"dns4", "a.b", "03612e62"},
      {"unix", "/a/b", "042f612f62"},
      {"onion", "aaimaq4ygg2iegci:80",
       "0010c0439831b4821848"
       "0050"},
      {"onion", "AAIMAQ4YGG2IEGCI:80",
       "0010c0439831b4821848"
       "0050"},
      {"onion", "aaimaq4ygg2iegc:80", "false"},
      {"onion", "aaimaq4ygg2iegcia:80", "false"},
      {"onion", "aaimaq4ygg2iegci:0", "false"},
      {"onion", "aaimaq4ygg2iegci:65536", "false"},
      {"onion", "aaimaq4ygg2iegc1:80", "false"},
      {"onion", "aaimaq4ygg2iegci", "false"},
      {"onion", "aaimaq4ygg2iegci:80:1", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(stb(c.name, c.value), c.hex) << c.name << "/" << c.value;
}

TEST(MultiAddressProtocols, Lookup) {
  // A failed lookup is no error: it yields an entry of KindNone, which callers have to test for.
  // Names are case-sensitive, and a codec such as sha2-256 that exists but is no address protocol
  // is also not found.
  EXPECT_EQ(getProtocol("IP4").kind, MAKind::KindNone);
  EXPECT_EQ(getProtocol("").kind, MAKind::KindNone);
  EXPECT_EQ(getProtocol("sha2-256").kind, MAKind::KindNone);
  EXPECT_EQ(getProtocol("memorytransport").kind, MAKind::KindPath);
  EXPECT_EQ(getProtocol("memorytransport").mcodec, mc::memorytransport);
  EXPECT_EQ(addressProtocols().size(), 30u);
  // Compares addresses, not contents: the lookup has to return the table's own entry, and the name
  // printed for a code has to lead back to that entry.
  for (const auto& p : addressProtocols()) EXPECT_EQ(&getProtocol(toString(p.mcodec)), &p) << p.mcodec.code;
}

TEST(MultiAddress, TextAndBytes) {
  const std::string kPeer = peerText();
  std::string p2p = "/p2p/" + kPeer;
  // In the first row 04 is the ip4 code with four value bytes, and 06 the tcp code with two. A
  // path protocol takes the rest of the text, so "/unix/a/tcp/1" is one part whose value is the 8
  // bytes of "/a/tcp/1", not a unix part followed by tcp.
  struct Case {
    std::string text;
    std::string hex;   // empty: not checked
    std::string back;  // the printed text; empty: the input
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/80", "0401020304060050", ""},
      {"/ip4/1.2.3.4/tcp/80/", "0401020304060050", "/ip4/1.2.3.4/tcp/80"},
      {"//", "", ""},
      {"/unix/tmp/x.sock", "90030b2f746d702f782e736f636b", ""},
      {"/memorytransport/a/b",
       "890604"
       "2f612f62",
       ""},
      {"/ip4/1.2.3.4/tcp/80/unix/a/tcp/1",
       "0401020304060050"
       "900308"
       "2f612f7463702f31",
       ""},
      {"/ip4/1.2.3.4/tcp/80/p2p-circuit", "0401020304060050a202", ""},
      {"/ip6/1:0:2:3:4:5:6:7/tcp/080", "", "/ip6/1::2:3:4:5:6:7/tcp/80"},
      {"/ip6/2001:db8:0:0:1:0:0:1/udp/1/quic-v1", "", "/ip6/2001:db8::1:0:0:1/udp/1/quic-v1"},
      {"/ip6/::ffff:1.2.3.4/tcp/+80", "", "/ip6/::ffff:102:304/tcp/80"},
      {"/ip6/::/tcp/1", "", ""},
      {"/dns4/example.com/tcp/443/wss", "", ""},
      {"/ip4/1.2.3.4/tcp/1" + p2p, "", ""},
      {"/onion3/vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd:1234", "", ""},
      {"/onion/AAIMAQ4YGG2IEGCI:80", "", "/onion/aaimaq4ygg2iegci:80"},
      {"/dns4/unix/unix/x", "", ""},  // the path starts at its own part
  };
  for (const auto& c : cases) {
    MultiAddress m = ma(c.text);
    if (!c.hex.empty()) {
      EXPECT_EQ(hexOf(m), c.hex) << c.text;
    }
    // An empty "back" stands for the input itself, except for "//", which parses to an empty
    // address and prints as nothing.
    EXPECT_EQ(toString(m), c.back.empty() ? (c.text == "//" ? "" : c.text) : c.back) << c.text;
    // The read position must still be at the start after printing, or a later reader of the same
    // address would miss its first parts.
    EXPECT_EQ(m.data.offset, 0);
    EXPECT_TRUE(validate(m)) << c.text;
    // The empty address is left out of the round trip because its text is "", which init refuses.
    if (!m.isEmpty()) {
      EXPECT_EQ(MultiAddress::init(std::string_view(toString(m))).value(), m) << c.text;
    }
  }
  // The ipfs and p2p parts of one peer: different codes, the same value.
  MultiAddress viaIpfs = ma(std::string("/ipfs/") + kPeer), viaP2p = ma(p2p);
  EXPECT_EQ(hexOf(viaIpfs).substr(0, 2), "e3");
  EXPECT_EQ(hexOf(viaP2p).substr(0, 4), "a503");
  // Both codes take two bytes as varints, so dropping four hex digits leaves the length and the
  // peer id.
  EXPECT_EQ(hexOf(viaIpfs).substr(4), hexOf(viaP2p).substr(4));
  EXPECT_EQ(toString(viaIpfs), std::string("/ipfs/") + kPeer);
}

// The message tells which stage failed: no leading slash, an unknown name, a missing value, or a
// value its transcoder refused. The last kind quotes the part without its leading slash. An empty
// name in the middle, as in "//tcp", is an unsupported protocol, although a single trailing slash
// is accepted.
TEST(MultiAddress, TextErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "multiaddress: Address must not be empty!"},
      {"/", "multiaddress: Address must not be empty!"},
      {"ip4/1.2.3.4", "multiaddress: Invalid MultiAddress, must start with `/`"},
      {"/ip4/1.2.3.4/tcp", "multiaddress: Missing protocol 'tcp' argument"},
      {"/ip4/1.2.3.4//tcp/80", "multiaddress: Unsupported protocol ''"},
      {"/ip4/1.2.3.999", "multiaddress: Error encoding `ip4/1.2.3.999`"},
      {"/foo", "multiaddress: Unsupported protocol 'foo'"},
      {"/sha2-256/00", "multiaddress: Unsupported protocol 'sha2-256'"},
      {"/unix", "multiaddress: Missing protocol 'unix' argument"},
      {"/tcp/65536", "multiaddress: Error encoding `tcp/65536`"},
      {"/p2p/QmNope", "multiaddress: Error encoding `p2p/QmNope`"},
      {"/p2p/bafzaajaiaejcb", "multiaddress: Error encoding `p2p/bafzaajaiaejcb`"},
  };
  for (const auto& c : cases) {
    auto r = MultiAddress::init(std::string_view(c.text));
    // Stops the test here, since a successful result has no error to compare below.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// 0401 is an ip4 part with one of its four bytes, 80 a varint whose continuation byte is absent,
// and 07 a code outside the protocol table.
TEST(MultiAddress, BinaryErrors) {
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"0401", "multiaddress: Decoding protocol error"},
      {"80", "multiaddress: Malformed binary address!"},
      {"07", "multiaddress: Unsupported protocol '7'"},
      {"3600", "multiaddress: Decoding protocol error"},        // an empty dns4 name
      {"3603612f62", "multiaddress: Decoding protocol error"},  // a '/' in a host name
      {"a50302ff01", "multiaddress: Decoding protocol error"},  // not a multihash
  };
  for (const auto& c : cases) {
    MultiAddress m = raw(c.hex);
    // Printing does not throw on a malformed address: it returns the error text in place of the
    // address, so the output alone does not prove that an address is valid.
    EXPECT_EQ(toString(m), c.text) << c.hex;
    EXPECT_FALSE(validate(m)) << c.hex;
    // Building from bytes folds the different causes into one message. An empty input has a
    // message of its own, checked after the loop.
    EXPECT_EQ(MultiAddress::init(std::span<const uint8_t>(fromHex(c.hex))).error(),
              "multiaddress: Incorrect MultiAddress!");
  }
  EXPECT_TRUE(validate(raw("9003042f612f62")));  // unix takes '/'
  EXPECT_EQ(MultiAddress::init(std::span<const uint8_t>()).error(), "multiaddress: Address must not be empty!");
}

TEST(MultiAddress, Parts) {
  MultiAddress m = ma("/ip4/1.2.3.4/tcp/80/p2p-circuit");
  EXPECT_EQ(len(m).value(), 3);
  auto codes = protocols(m).value();
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes[2], mc::p2pCircuit);
  // The three parts have indexes 0 to 2, so index 3 runs off the end of the bytes and is reported
  // as a malformed address.
  EXPECT_EQ(getPart(m, 3).error(), "multiaddress: Malformed binary address!");
  EXPECT_EQ(getPart(m, -1).error(), "multiaddress: negative index gived to getPart");
  EXPECT_EQ(toString(getPart(m, int64_t{1}).value()), "/tcp/80");
  EXPECT_EQ(toString(partFromEnd(m, 1).value()), "/p2p-circuit");
  EXPECT_EQ(toString(slice(m, 1, 1).value()), "/tcp/80/p2p-circuit");
  EXPECT_TRUE(slice(ma("/tcp/1"), 1, 1).value().isEmpty());
  // Slices by their bounds, faults in the order taking one part at a time
  // shows them: a negative start, a part that fails its check, a part past
  // the end.
  MultiAddress badPeer = raw("060050a50302ff01");  // /tcp/80, then a /p2p whose value is no multihash
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "/tcp/" + std::to_string(i);
  const MultiAddress many = ma(twenty);
  struct SliceCase {
    const MultiAddress* m;
    // The slice starts at part a and ends with part len - b, both included. With the three parts
    // of m, (0, 2) gives parts 0 and 1, and (1, 2) part 1 alone. A start beyond the end bound, as
    // in (5, 0), is empty and not an error, while b = 0 asks for one part too many and fails. With
    // twenty parts, (17, 2) ends at 18.
    int64_t a, b;
    const char* want;  // text, or the error text
  } slices[] = {
      {&m, 0, 1, "/ip4/1.2.3.4/tcp/80/p2p-circuit"},
      {&m, 0, 2, "/ip4/1.2.3.4/tcp/80"},
      {&m, 1, 2, "/tcp/80"},
      {&m, 2, 2, ""},
      {&m, 5, 0, ""},
      {&m, -1, 1, "multiaddress: negative index gived to getPart"},
      {&m, 0, 0, "multiaddress: Malformed binary address!"},
      {&m, 3, 0, "multiaddress: Malformed binary address!"},
      {&badPeer, 0, 2, "/tcp/80"},
      {&badPeer, 0, 1, "multiaddress: Incorrect MultiAddress!"},
      {&badPeer, 0, 0, "multiaddress: Incorrect MultiAddress!"},
      {&badPeer, 1, 0, "multiaddress: Incorrect MultiAddress!"},
      {&many, 17, 2, "/tcp/17/tcp/18"},
      {&many, 0, 20, "/tcp/0"},
      {&many, 19, 1, "/tcp/19"},
  };
  for (const auto& c : slices) {
    auto r = slice(*c.m, c.a, c.b);
    EXPECT_EQ(r ? (r.value().isEmpty() ? std::string() : toString(r.value())) : r.error(), c.want)
        << c.a << ", " << c.b;
  }
  EXPECT_EQ(toString(partOf(m, mc::tcp).value()), "/tcp/80");
  // Three functions report an absent codec in three wordings, so code that compares error texts
  // has to know which one it called.
  EXPECT_EQ(partOf(m, mc::udp).error(), "multiaddress: Codec is not present in address");
  EXPECT_EQ(getPart(m, mc::udp).error(), "no such codec in multiaddress");
  EXPECT_EQ(getProtocolArgument(m, mc::udp).error(), "Multiaddress codec has not been found");
  EXPECT_EQ(toHex(getProtocolArgument(m, mc::tcp).value()), "0050");
  EXPECT_TRUE(contains(m, mc::p2pCircuit).value());
  EXPECT_FALSE(contains(m, mc::ws).value());
  // These three functions return their errors without the "multiaddress: " prefix that getPart,
  // slice and protoCode use.
  EXPECT_EQ(protocols(raw("040102")).error(), "Decoding protocol error");
  EXPECT_EQ(len(raw("0409")).error(), "Decoding protocol error");
  EXPECT_EQ(contains(raw("07"), mc::tcp).error(), "Unsupported protocol '7'");
  EXPECT_EQ(contains(raw("80"), mc::tcp).error(), "Malformed binary address!");
  // getPart by index accepts an empty length-prefixed value; iteration does not.
  MultiAddress emptyDns = raw("3600");
  EXPECT_EQ(hexOf(getPart(emptyDns, int64_t{0}).value()), "3600");
  EXPECT_EQ(len(emptyDns).error(), "Decoding protocol error");

  MultiAddress six = ma("/ip6/::1/tcp/1");
  std::array<uint8_t, 2> two{7, 7};
  // When the value does not fit, the result is still its full length, 16, and the buffer keeps its
  // old content. A caller has to compare the result with its buffer size before using the bytes.
  EXPECT_EQ(protoArgument(six, two).value(), 16);
  EXPECT_EQ(two[0], 7);
  std::array<uint8_t, 16> sixteen{};
  EXPECT_EQ(protoArgument(six, sixteen).value(), 16);
  EXPECT_EQ(sixteen[15], 1);
  EXPECT_EQ(protoCode(six).value(), mc::ip6);
  EXPECT_EQ(protoCode(raw("80")).error(), "multiaddress: Malformed binary address!");
  // The length prefix is stripped, leaving the two name bytes. A marker such as /ws gives an empty
  // value, not an error.
  EXPECT_EQ(protoAddress(ma("/dns4/ab")).value(), Bytes({'a', 'b'}));
  EXPECT_TRUE(protoAddress(ma("/ws")).value().empty());
}

TEST(MultiAddress, JoinOrderBuild) {
  MultiAddress a = ma("/ip4/1.2.3.4/tcp/80"), b = ma("/ip6/::1/tcp/80"), q = ma("/quic-v1");
  EXPECT_EQ(toString(concat(ma("/ip4/1.2.3.4/udp/1"), q).value()), "/ip4/1.2.3.4/udp/1/quic-v1");
  EXPECT_EQ(toString(a & q), "/ip4/1.2.3.4/tcp/80/quic-v1");
  MultiAddress bad = raw("0401");
  EXPECT_EQ(concat(a, bad).error(), "multiaddress: Incorrect MultiAddress!");
  // The operators check the joined address as concat does, but throw instead of returning an
  // error.
  EXPECT_THROW((void)(a & bad), MaError);
  MultiAddress c = a;
  EXPECT_FALSE(append(c, bad));
  // The two bytes of the bad address stay in place after the failure, so a caller who needs the
  // old address has to copy it first.
  EXPECT_EQ(c.data.length(), a.data.length() + 2);  // keeps the bytes
  MultiAddress d = a;
  EXPECT_THROW(d &= bad, MaError);
  EXPECT_THROW((void)tryGet(MultiAddress::init(std::string_view("/foo"))), LPError);

  EXPECT_EQ(cmp(a, b), -1);
  EXPECT_EQ(cmp(b, a), 1);
  EXPECT_EQ(cmp(a, ma("/ip4/1.2.3.4/tcp/80")), 0);
  EXPECT_EQ(cmp(a, ma("/ip4/1.2.3.5/tcp/80")), -1);
  // Equal addresses must hash alike, or hashed containers would not find them.
  EXPECT_EQ(std::hash<MultiAddress>()(a), std::hash<MultiAddress>()(ma("/ip4/1.2.3.4/tcp/80")));

  std::vector<MultiAddress> seven(7, a);
  // Five addresses are printed in full and the rest counted: 7 - 5 = 2.
  EXPECT_EQ(shortLog(seven),
            "/ip4/1.2.3.4/tcp/80,/ip4/1.2.3.4/tcp/80,/ip4/1.2.3.4/tcp/80,/ip4/1.2.3.4/tcp/80,"
            "/ip4/1.2.3.4/tcp/80,...(+2 more)");
  EXPECT_EQ(shortLog(std::span<const MultiAddress>()), "");

  // The integer form keeps the low 16 bits, 70000 - 65536 = 4464, whereas the text form refuses a
  // port over 65535.
  EXPECT_EQ(toString(MultiAddress::init(mc::tcp, int64_t{70000}).value()), "/tcp/4464");
  EXPECT_EQ(MultiAddress::init(mc::ip4, int64_t{1}).error(), "multiaddress: Incorrect protocol for integer value");
  EXPECT_EQ(MultiAddress::init(MultiCodec::codec("sha2-256"), Bytes{}).error(), "multiaddress: Protocol not found");
  // The check on a raw value depends on the protocol's kind: an exact length for fixed ones, at
  // least one byte for length-prefixed ones, and nothing at all for markers.
  EXPECT_EQ(MultiAddress::init(mc::ip4, Bytes{1, 2, 3}).error(), "multiaddress: Incorrect fixed protocol value length");
  EXPECT_EQ(MultiAddress::init(mc::dns4, Bytes{}).error(), "multiaddress: Value must not be empty array");
  EXPECT_EQ(MultiAddress::init(mc::ws, Bytes{1}).error(), "multiaddress: Value must be empty for markers");
  // Raw values are not checked by the transcoder.
  EXPECT_EQ(hexOf(MultiAddress::init(mc::dns4, Bytes{'a', '/', 'b'}).value()), "3603612f62");
}

TEST(MultiAddress, Patterns) {
  namespace p = patterns;
  struct Case {
    const MaPattern* pattern;
    const char* text;
    // A full match uses up the whole address; a partial one may leave parts over at the end. That
    // is why TCP matches ".../tcp/1/ws" only partially. Neither kind skips parts at the front.
    bool full;
    bool partial;
  } cases[] = {
      {&p::TCP, "/dns4/x/tcp/1", true, true},
      {&p::TCP, "/dns4/x/tcp/1/ws", false, true},
      {&p::WebSockets, "/dns4/x/tcp/1/ws", true, true},
      {&p::WebSockets, "/ip4/1.2.3.4/tcp/1/tls/ws", true, true},
      {&p::WebSockets, "/ip4/1.2.3.4/tcp/1/wss", true, true},
      {&p::WSS, "/ip4/1.2.3.4/tcp/1/ws", false, false},
      {&p::QUIC_V1_IP, "/ip4/1.2.3.4/udp/1/quic-v1", true, true},
      {&p::QUIC_V1_IP, "/ip4/1.2.3.4/udp/1/quic", false, false},
      {&p::QUIC_V1, "/dns6/x/udp/1/quic-v1", true, true},
      {&p::QUIC_V1_IP, "/dns6/x/udp/1/quic-v1", false, false},
      {&p::DNS, "/dnsaddr/x/p2p-circuit", false, true},
      {&p::TCP_IP, "/ip6/::1/tcp/1", true, true},
      {&p::Memory, "/memorytransport/x", true, true},
      {&p::CircuitRelay, "/p2p-circuit", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match(*c.pattern, ma(c.text)), c.full) << c.text;
    EXPECT_EQ(matchPartial(*c.pattern, ma(c.text)), c.partial) << c.text;
  }
  for (const MaPattern* pat : {&p::IP4, &p::IP6, &p::IP, &p::DNS, &p::DNS_OR_IP, &p::TCP_IP, &p::TCP, &p::QUIC_V1_IP,
                               &p::QUIC_V1, &p::WSS, &p::WebSockets, &p::Memory, &p::P2PPattern, &p::CircuitRelay}) {
    // An empty address matches none of these patterns, not even partially.
    EXPECT_FALSE(match(*pat, MultiAddress{}));
    EXPECT_FALSE(matchPartial(*pat, MultiAddress{}));
  }
  // Works on the codes alone: dns4 and tcp are consumed, and ws is handed back as the remainder
  // with the flag still true.
  auto r = matchPart(p::TCP, std::vector<MultiCodec>{mc::dns4, mc::tcp, mc::ws});
  EXPECT_TRUE(r.flag);
  ASSERT_EQ(r.rem.size(), 1u);
  EXPECT_EQ(r.rem[0], mc::ws);
  // An address that cannot be decoded is simply no match, with no error to handle.
  EXPECT_FALSE(match(p::TCP, raw("0401")));
}
