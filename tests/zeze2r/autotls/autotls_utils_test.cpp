// The names and values of an issuance: peer label (checked against the
// JavaScript implementation), address names, the RFC 7638 thumbprint, the
// key's PEM text and the DNS check over a scripted resolver.

#include <gtest/gtest.h>

#include "orvane/transports/common.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "utils/base64.hpp"
#include "utils/iptext.hpp"
#include "zeze2r/autotls/utils.hpp"
#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/crypto/rng.hpp"

namespace zeze2r {
namespace {

orvane::IpAddress ip(const std::string& text) {
  orvane::IpAddress a;
  if (text.find(':') != std::string::npos) {
    a.family = orvane::AddressFamily::IPv6;
    EXPECT_TRUE(utils::parseIpv6Text(text, std::span<uint8_t, 16>(a.bytes.data(), 16)).isOk()) << text;
  } else {
    EXPECT_TRUE(utils::parseIpv4Text(text, std::span<uint8_t, 4>(a.bytes.data(), 4)).isOk()) << text;
  }
  return a;
}

TEST(AutoTlsUtils, PeerLabelMatchesTheJsImplementation) {
  auto rng = newRng();
  for (int i = 0; i < 2; ++i) {
    auto key = PrivateKey::random(PKScheme::Secp256k1, rng.get()).value();
    const PeerId id = PeerId::init(getPublicKey(key).value()).value();
    const std::string label = encodePeerId(id);
    EXPECT_EQ(label, encodePeerId(id));
    EXPECT_TRUE(label.starts_with("k"));
    EXPECT_EQ(label.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    auto r = svptest::runNode("peer_label_oracle.mjs", {toString(id)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(label + "\n", r.out);
  }
  EXPECT_THROW(encodePeerId(PeerId{{0x12, 0x20, 0x01}}), AutoTLSError);
}

TEST(AutoTlsUtils, DashedAddressRows) {
  const std::pair<const char*, const char*> rows[] = {
      {"203.0.113.7", "203-0-113-7"},
      {"2001:db8::1", "2001-db8--1"},
      {"::1", "0--1"},
      {"fe80::", "fe80--0"},
      {"2001:db8:0:1:1:1:1:1", "2001-db8--1-1-1-1-1"},
      {"::", "0--0"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(dashedIpAddress(ip(in)), out) << in;
}

TEST(AutoTlsUtils, Rfc7638Thumbprint) {
  const auto n = utils::Base64Url::decode(
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
      "BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_"
      "FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-"
      "bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw");
  const auto e = utils::Base64Url::decode("AQAB");
  EXPECT_EQ(jwkThumbprint(n, e), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(AutoTlsUtils, PrivateKeyPemLines) {
  const std::string p100 = privateKeyPem(std::vector<uint8_t>(100, 7));
  const std::string body100 = p100.substr(28, p100.size() - 28 - 26);
  EXPECT_TRUE(p100.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(p100.ends_with("\n-----END PRIVATE KEY-----\n"));
  ASSERT_EQ(body100.size(), 76u + 1 + 60 + 1) << p100;
  EXPECT_EQ(body100[76], '\n');
  EXPECT_EQ(body100.substr(76 + 1 + 58), "==\n");
  const std::string p114 = privateKeyPem(std::vector<uint8_t>(114, 7));
  EXPECT_EQ(p114.size(), 28u + 2 * 77 + 26) << p114;
}

// A resolver answering from tables, counting its queries.
class ScriptedResolver : public NameResolver {
 public:
  std::vector<std::string> txt;
  std::vector<orvane::TransportAddress> ips;
  bool failIp = false;
  int txtQueries = 0, ipQueries = 0;
  std::string askedTxt, askedIp;
  Future<std::vector<std::string>> resolveTxt(std::string address) override {
    ++txtQueries;
    askedTxt = address;
    auto f = orvane::newFuture<std::vector<std::string>>();
    orvane::complete(f, txt);
    return f;
  }
  Future<std::vector<orvane::TransportAddress>> resolveIp(std::string address, orvane::Port, orvane::Domain) override {
    ++ipQueries;
    askedIp = address;
    auto f = orvane::newFuture<std::vector<orvane::TransportAddress>>();
    if (failIp) {
      orvane::fail(f, std::make_exception_ptr(orvane::TransportAddressError("no such name")));
    } else {
      orvane::complete(f, ips);
    }
    return f;
  }
};

TEST(AutoTlsUtils, DnsCheckRows) {
  struct Row {
    std::vector<std::string> txt;
    bool withIp;
    bool failIp;
    int retries;
    bool want;
  };
  const Row rows[] = {
      {{"ka"}, true, false, 0, true},   {{"other", "ka"}, true, false, 2, false},  // only the first string counts
      {{"ka"}, false, false, 1, false},                                            // the address name must resolve
      {{}, true, false, 0, false},      {{"ka"}, true, true, 1, false},  // a failing query fails the attempt only
  };
  for (const auto& r : rows) {
    orvane::Ref<ScriptedResolver> res = orvane::makeRef<ScriptedResolver>();
    res->txt = r.txt;
    if (r.withIp) res->ips.push_back(orvane::TransportAddress{});
    res->failIp = r.failIp;
    auto f = checkDNSRecords(ip("2001:db8::1"), "k51x.libp2p.example", "ka", r.retries, orvane::milliseconds(0), res);
    httptest::loopUntil([&] { return f.finished(); });
    ASSERT_TRUE(f.completed());
    EXPECT_EQ(f.read(), r.want) << r.txt.size() << r.withIp;
    EXPECT_EQ(res->txtQueries, r.want ? 1 : r.retries + 1);
    EXPECT_EQ(res->askedTxt, "_acme-challenge.k51x.libp2p.example");
    if (res->ipQueries > 0) {
      EXPECT_EQ(res->askedIp, "2001-db8--1.k51x.libp2p.example");
    }
  }
}

}  // namespace
}  // namespace zeze2r
