// Transport addresses: text form, numeric parsing and classification, with
// glibc and Python's ipaddress as oracles where they agree with our rules.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <random>
#include <sstream>

#include "orvane/transports/common.hpp"
#include "orvane/transports/ipnet.hpp"
#include "peer.hpp"
#include "results/try_value.hpp"
#include "support/support.hpp"

using namespace orvane;

namespace {

TransportAddress v6(const char* text, Port port = 0) { return initTAddress(text, port); }

TEST(TransportAddress, TextForms) {
  EXPECT_EQ(toString(TransportAddress()), "None");
  TransportAddress un;
  // Setting only the family gives a UNIX address without a path. Its text is "/", while a default
  // address with no family prints "None".
  un.family = AddressFamily::Unix;
  EXPECT_EQ(toString(un), "/");
  EXPECT_EQ(toString(TransportAddress::unixPath("/tmp/x.sock")), "/tmp/x.sock");
  struct Case {
    const char* in;
    Port port;
    const char* text;
  };
  for (auto c : std::vector<Case>{{"192.168.1.2", 80, "192.168.1.2:80"},
                                  {"2001:db8:0:0:1:0:0:1", 443, "[2001:db8::1:0:0:1]:443"},
                                  {"1:0:2:3:4:5:6:7", 1, "[1::2:3:4:5:6:7]:1"},
                                  {"::", 0, "[::]:0"},
                                  {"::1", 8545, "[::1]:8545"},
                                  {"::ffff:10.0.0.1", 5, "[::ffff:a00:1]:5"},
                                  {"FE80::AB", 9, "[fe80::ab]:9"}})
    EXPECT_EQ(toString(initTAddress(c.in, c.port)), c.text) << c.in;
}

TEST(TransportAddress, ParseErrors) {
  EXPECT_EQ(initTAddress("::1", 0).family, AddressFamily::IPv6);
  for (const char* bad : {"localhost", "010.0.0.1", "1.2.3", "256.1.1.1", "1.2.3.4.5", "1::2::3", ":1",
                          "1:", "12345::", "1.2.3.4 ", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7"}) {
    try {
      initTAddress(bad, 0);
      ADD_FAILURE() << bad;
    } catch (const TransportAddressError& e) {
      EXPECT_FALSE(e.message().empty());
      // A text that cannot be parsed involves no system call, so the error carries code 0 next to
      // its message.
      EXPECT_EQ(toInt(e.code), 0);
    }
  }
  try {
    initTAddress("", 0);
    ADD_FAILURE();
  } catch (const TransportAddressError& e) {
    EXPECT_EQ(e.message(), "IP Address string is empty");
  }
  try {
    initTAddress("256.1.1.1", 0);
    ADD_FAILURE();
  } catch (const TransportAddressError& e) {
    EXPECT_EQ(e.message(), "Invalid IP Address. Value is out of range");
  }
}

// Each refusal of the IP text parser, with its kind and the message users see.
TEST(TransportAddress, ParseErrorKinds) {
  using enum utils::IpTextError;
  // The kind depends on where parsing stops. Nine groups are refused as TooManyGroups, while seven
  // groups without a "::" are only found short at the end and give WrongGroupCount. Likewise
  // "1.2.3." lacks an octet after its last dot, but "1.2.3" simply has too few.
  const std::pair<const char*, utils::IpTextError> cases[] = {
      {"", Empty},
      {"1.2.3.4.5", TooManyOctets},
      {"256.1.1.1", OctetOutOfRange},
      {"localhost", OctetMissing},
      {"1.2.3.", OctetMissing},
      {"010.0.0.1", OctetLeadingZero},
      {"1.2.3.4 ", BadIpv4Character},
      {"1.2.3", TooFewOctets},
      {":1", LeadingColon},
      {"12345::", GroupTooLong},
      {"g::1", BadIpv6Character},
      {"1:2:3:4:5:6:7:8:9", TooManyGroups},
      {"1::2::3", DoubleGap},
      {"1:", TrailingColon},
      {"1:2:3:4:5:6:7", WrongGroupCount},
      {"::1.2.3", TooFewOctets},  // a dotted tail is refused as IPv4 text
  };
  for (const auto& [text, kind] : cases) {
    auto r = parseIpAddress(text);
    // Stops the test here on an unexpected success, since error() on the next line has a meaning
    // only for a failed result.
    ASSERT_TRUE(r.isErr()) << text;
    EXPECT_EQ(r.error(), kind) << text;
  }
  EXPECT_EQ(utils::ipTextErrorText(OctetOutOfRange), "Invalid IP Address. Value is out of range");
  EXPECT_EQ(utils::ipTextErrorText(DoubleGap), "Invalid IPv6 Address. More than one '::'");
}

// glibc's inet_ntop writes dotted tails and never compresses a single zero
// group; it agrees with our form on every other address.
TEST(TransportAddress, TextAndParseAgreeWithGlibc) {
  // The fixed seed makes each run test the same addresses, so a failure can be repeated.
  std::mt19937 rng(7);
  int compared = 0;
  for (int iter = 0; iter < 5000; ++iter) {
    std::array<uint8_t, 16> b{};
    for (int g = 0; g < 8; ++g) {
      // About a third of the groups are full 16-bit values, a third are zero and a third are below
      // 0x20. Uniform values would almost never give the zero runs that the "::" rule needs.
      uint16_t v = (rng() % 3 == 0) ? uint16_t(rng()) : (rng() % 2 ? 0 : uint16_t(rng() % 0x20));
      // Groups are stored high byte first, the network order that inet_ntop expects.
      b[2 * g] = uint8_t(v >> 8);
      b[2 * g + 1] = uint8_t(v);
    }
    char buf[64];
    ASSERT_TRUE(inet_ntop(AF_INET6, b.data(), buf, sizeof buf));
    std::string ours = toString(TransportAddress::ipv6(b, 1));
    // Drops the leading "[" and the trailing "]:1", four characters in all. For "[::1]:1" the size
    // is 7, and substr(1, 3) leaves "::1". The port must stay a single digit for this to hold.
    std::string inner = ours.substr(1, ours.size() - 4);
    // Parse round trip always holds.
    EXPECT_EQ(initTAddress(inner, 1).addressV6(), b) << inner;
    bool dotted = std::string(buf).find('.') != std::string::npos;
    // Finds the length of the longest run of zero groups. With groups 2 to 4 zero, g = 2 runs j up
    // to 5, so the length is 3 and the scan goes on at 5.
    int longest = 0;
    for (int g = 0; g < 8;) {
      int j = g;
      while (j < 8 && b[2 * j] == 0 && b[2 * j + 1] == 0) ++j;
      longest = std::max(longest, j - g);
      // On a non-zero group j has not moved, so g must step by one or the loop would never end.
      g = j == g ? g + 1 : j;
    }
    // These are the two forms where glibc's text differs by rule. The round trip above has already
    // been checked for them.
    if (dotted || longest == 1) continue;
    EXPECT_EQ(inner, buf);
    ++compared;
  }
  // Guards against a loop that skips nearly all addresses and so passes without having compared
  // anything.
  EXPECT_GT(compared, 1000);
  // Acceptance and bytes agree with inet_pton on a table of texts.
  for (const char* t : {"1.2.3.4",
                        "0.0.0.0",
                        "255.255.255.255",
                        "01.2.3.4",
                        "1.2.3",
                        "1.2.3.4.",
                        "1..2.3",
                        "a.b.c.d",
                        "::",
                        "::1",
                        "1::",
                        "1:2:3:4:5:6:7:8",
                        "1:2:3:4:5:6:7::",
                        "::2:3:4:5:6:7:8",
                        "::ffff:1.2.3.4",
                        "1::2::3",
                        "12345::1",
                        "g::1",
                        "::1:",
                        ":::",
                        "1:2:3:4:5:6:1.2.3.4",
                        "1:2:3:4:5:6:7:1.2.3.4",
                        "ABCD::EF01",
                        "fe80::1%eth0",
                        "1.2.3.256",
                        "1:2:3:4:5:6:7:8:9"}) {
    // A colon decides the family, because inet_pton has to be told which one to expect. Texts such
    // as "a.b.c.d" go to the IPv4 side.
    bool six = std::string(t).find(':') != std::string::npos;
    // Sixteen bytes hold either family. For IPv4 inet_pton fills only the first four, which is why
    // the comparison below uses that length.
    uint8_t ob[16];
    bool okOracle = inet_pton(six ? AF_INET6 : AF_INET, t, ob) == 1;
    auto r = parseIpAddress(t);
    EXPECT_EQ(r.isOk(), okOracle) << t;
    if (r.isOk() && okOracle) {
      EXPECT_EQ(std::memcmp(r.value().bytes.data(), ob, six ? 16 : 4), 0) << t;
    }
  }
}

TEST(TransportAddress, SocketAddressConversions) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  TransportAddress unnamed;
  unnamed.family = AddressFamily::Unix;
  toSAddr(unnamed, ss, len);
  // Two bytes are the family field alone: an address without a path adds nothing to the length.
  EXPECT_EQ(len, 2u);
  TransportAddress back;
  fromSAddr(&ss, len, back);
  EXPECT_EQ(back.family, AddressFamily::Unix);
  EXPECT_EQ(back.port, 0);
  auto named = TransportAddress::unixPath("/tmp/sock");
  // Clears what the previous conversion left, so that the result depends on this call alone.
  ss = {};
  toSAddr(named, ss, len);
  // "/tmp/sock" has 9 characters. The other 3 bytes are the two-byte family field and the closing
  // NUL.
  EXPECT_EQ(len, socklen_t(9 + 3));
  fromSAddr(&ss, len, back);
  EXPECT_EQ(back, named);
  // A path read back from a socket address gets port 1, while the unnamed address above got 0.
  EXPECT_EQ(back.port, 1);
  auto other = named;
  other.port = 7;
  EXPECT_EQ(other, named);  // ports of UNIX addresses do not count
  // AF_INET with the IPv6 length leaves the output untouched.
  ss = {};
  ss.ss_family = AF_INET;
  TransportAddress keep = initTAddress("9.9.9.9", 9);
  // 28 is the size of sockaddr_in6, while AF_INET goes with the 16 bytes of sockaddr_in. Starting
  // from a filled address makes an unwanted write visible.
  fromSAddr(&ss, 28, keep);
  EXPECT_EQ(toString(keep), "9.9.9.9:9");
  for (const char* t : {"10.1.2.3", "fe80::1234"}) {
    auto a = initTAddress(t, 30303);
    ss = {};
    toSAddr(a, ss, len);
    fromSAddr(&ss, len, back);
    EXPECT_EQ(back, a);
  }
}

TEST(TransportAddress, ResolveLocalhostDeduplicates) {
  auto list = resolveTAddress("localhost", 80, Domain::IPv4);
  // Exactly one entry is required, so an address that the resolver reports more than once must
  // appear a single time. ASSERT protects the access to list[0].
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(toString(list[0]), "127.0.0.1:80");
  // The top-level domain "invalid" is reserved and never resolves, so the lookup fails without
  // depending on a real host name.
  EXPECT_THROW(resolveTAddress("no-such-host.invalid", 80, Domain::IPv4), TransportAddressError);
}

TEST(TransportAddress, Classification) {
  struct Case {
    const char* a;
    bool global;
  };
  for (auto c : std::vector<Case>{{"192.0.0.9", false},
                                  {"100.64.0.1", false},
                                  {"198.19.255.255", false},
                                  {"255.255.255.255", false},
                                  {"2001:4:112:1::1", false},
                                  {"2001:db8::1", false},
                                  {"fe80::1", false},
                                  {"8.8.8.8", true},
                                  {"224.0.0.1", true},
                                  {"2001:1::1", true},
                                  {"2001:4:112::1", true},
                                  {"fec0::1", true},
                                  {"0.1.2.3", false},
                                  {"10.0.0.1", false},
                                  {"::", false},
                                  {"::1", false},
                                  {"::ffff:8.8.8.8", false},
                                  {"64:ff9b:1::1", false},
                                  {"100::1", false},
                                  {"2001:20::1", true},
                                  {"2001:3::1", true},
                                  {"fc00::1", false},
                                  {"2606:4700::1111", true}})
    EXPECT_EQ(isGlobal(initTAddress(c.a, 0)), c.global) << c.a;
  EXPECT_TRUE(isLoopback(v6("127.5.0.1")));
  EXPECT_TRUE(isLoopback(v6("::1")));
  EXPECT_FALSE(isLoopback(v6("::2")));
  EXPECT_TRUE(isSiteLocal(v6("172.31.0.1")));
  EXPECT_FALSE(isSiteLocal(v6("172.32.0.1")));
  EXPECT_TRUE(isSiteLocal(v6("fec0::1")));
  EXPECT_TRUE(isDocumentation(v6("203.0.113.9")));
  EXPECT_FALSE(isGlobal(TransportAddress::unixPath("/x")));
  // A mapped address gives up its last four bytes as IPv4 and keeps its port. An IPv6 address that
  // is not mapped, such as ::1, yields family None instead of an error.
  EXPECT_EQ(toString(toIPv4(v6("::ffff:10.0.0.1", 30303))), "10.0.0.1:30303");
  EXPECT_EQ(toIPv4(v6("::1")).family, AddressFamily::None);
  // toIpAddress drops the port, so the address rebuilt with port 9 must equal one parsed with port
  // 9 directly.
  for (const char* t : {"10.1.2.3", "fe80::1234"})
    EXPECT_EQ(initTAddress(toIpAddress(initTAddress(t, 0)), 9), initTAddress(t, 9));
  // The public test: global, unicast and not site-local.
  struct Unicast {
    const char* a;
    bool global;
  };
  for (auto c : std::vector<Unicast>{{"8.8.8.8", true},
                                     {"0.0.0.0", false},
                                     {"224.0.0.1", false},
                                     {"239.255.255.250", false},
                                     {"10.0.0.5", false},
                                     {"2606:4700::1111", true},
                                     {"ff02::1", false},
                                     {"fec0::1", false},
                                     {"::", false},
                                     {"fe80::1", false}})
    EXPECT_EQ(isGlobalUnicast(initTAddress(c.a, 0)), c.global) << c.a;
  EXPECT_FALSE(isGlobalUnicast(TransportAddress::unixPath("/x")));
}

// Python's ipaddress as the oracle for the rules it shares with ours.
TEST(TransportAddress, ClassificationAgreesWithPython) {
  std::vector<std::string> addrs = {
      "8.8.8.8",         "10.1.1.1",          "127.0.0.1",       "169.254.1.1",  "172.16.5.4",   "192.168.0.1",
      "100.64.0.1",      "198.18.0.1",        "203.0.113.7",     "240.0.0.1",    "1.1.1.1",      "::1",
      "2001:db8::5",     "fe80::1",           "fc00::7",         "2606:4700::1", "64:ff9b:1::5", "100::9",
      "169.254.255.255", "169.255.0.1",       "100.127.255.255", "100.128.0.1",  "100.63.0.1",   "224.0.0.1",
      "239.1.2.3",       "223.255.255.255",   "ff02::1",         "fd12::1",      "fbff::1",      "febf::1",
      "fec0::1",         "::ffff:169.254.1.1"};
  // Loopback, global, link-local, multicast, unique-local (fc00::/7) and the
  // shared address space (100.64.0.0/10).
  std::string script =
      "import ipaddress,sys\nfor a in sys.argv[1:]:\n x=ipaddress.ip_address(a)\n"
      " ul=x.version==6 and x in ipaddress.ip_network('fc00::/7')\n"
      " sh=x.version==4 and x in ipaddress.ip_network('100.64.0.0/10')\n"
      " print(int(x.is_loopback), int(x.is_global), int(x.is_link_local), int(x.is_multicast),"
      " int(ul), int(sh))\n";
  // With -c, Python puts the arguments after the script into sys.argv[1:], so the addresses are
  // simply appended. It prints one line of six numbers for each, in the same order.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), addrs.begin(), addrs.end());
  auto r = svptest::runCommand(argv, "", 30);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream in(r.out);
  for (const auto& a : addrs) {
    int loop = -1, glob = -1, link = -1, multi = -1, ul = -1, shared = -1;
    in >> loop >> glob >> link >> multi >> ul >> shared;
    // Stops at the first incomplete line, because the comparisons below would otherwise use
    // numbers that were never read.
    ASSERT_TRUE(in) << "the oracle printed too little";
    auto ta = initTAddress(a, 0);
    EXPECT_EQ(isLoopback(ta), loop == 1) << a;
    EXPECT_EQ(isGlobal(ta), glob == 1) << a;
    EXPECT_EQ(isLinkLocal(ta), link == 1) << a;
    EXPECT_EQ(isMulticast(ta), multi == 1) << a;
    EXPECT_EQ(isUniqueLocal(ta), ul == 1) << a;
    EXPECT_EQ(isSharedAddressSpace(ta), shared == 1) << a;
  }
}

TEST(TransportAddress, OsErrorTextAndTryValue) {
  // The message is the number in brackets followed by the system's text, which is empty for code
  // 0.
  EXPECT_EQ(TransportOsError(OSErrorCode(0)).message(), "(0) ");
  EXPECT_EQ(TransportOsError(OSErrorCode(2)).message(), "(2) No such file or directory");
  // Only the prefix is checked, since the wording for an unknown number is left to the C library.
  EXPECT_EQ(TransportOsError(OSErrorCode(-3)).message().substr(0, 5), "(-3) ");
  // tryValue turns a failed result into an exception that carries the same code, here 9.
  OSResult r = results::err(OSErrorCode(9));
  try {
    results::tryValue(r);
    ADD_FAILURE();
  } catch (const TransportOsError& e) {
    EXPECT_EQ(toInt(e.code), 9);
    EXPECT_EQ(e.message(), "(9) Bad file descriptor");
  }
}

TEST(IpNet, Masks) {
  EXPECT_EQ(initIpMask(AddressFamily::IPv4, 24).mask4, 0xFFFFFF00u);
  EXPECT_EQ(initIpMask(AddressFamily::IPv4, 0).mask4, 0u);
  // A prefix longer than the 32 bits of IPv4 is cut to a full mask. It neither fails nor shifts
  // out of range.
  EXPECT_EQ(initIpMask(AddressFamily::IPv4, 40).mask4, 0xFFFFFFFFu);
  // 72 bits are 64 + 8: the first word is full and the second has only its top 8 bits set. With 64
  // bits the second word must stay zero, which is the case where a shift by the whole word width
  // has to be avoided.
  auto m = initIpMask(AddressFamily::IPv6, 72);
  EXPECT_EQ(m.mask6[0], ~uint64_t(0));
  EXPECT_EQ(m.mask6[1], 0xFF00000000000000ull);
  EXPECT_EQ(initIpMask(AddressFamily::IPv6, 64).mask6[1], 0u);
}

}  // namespace
