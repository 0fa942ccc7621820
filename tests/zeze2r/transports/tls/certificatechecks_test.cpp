// The TLS configuration and the transport's certificate checks, with the
// TRACE lines that say why a peer was refused.
#include <gtest/gtest.h>

#include "quic_engine/tls/tlsconfig.hpp"
#include "tls_fixture.hpp"
#include "zeze2r/transports/tls/certificatechecks.hpp"

using namespace zeze2r;
using namespace quic_engine;
using namespace tlstest;

namespace {

std::vector<std::string> distinctNames(size_t count, size_t length) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string name(length, 'n');
    name[0] = static_cast<char>('a' + i % 26);
    name[1] = static_cast<char>('a' + i / 26 % 26);
    out.push_back(name);
  }
  return out;
}

Bytes der(const KeyPair& kp, Time from = kDefaultValidFrom, Time to = kDefaultValidTo) {
  return generateX509(kp, from, to, EncodingFormat::DER).certificate;
}

}  // namespace

TEST(TlsConfig, Construction) {
  const Bytes cert = bytesOf("-----BEGIN CERTIFICATE-----"), key = bytesOf("-----BEGIN PRIVATE KEY-----");
  std::vector<std::string> fits = distinctNames(255, 255);  // 65535 wire bytes with the last one
  fits.push_back(std::string(254, 'z'));
  const std::vector<std::string> eightLongest = distinctNames(8, 31);
  struct Case {
    const char* name;
    Bytes cert, key;
    std::vector<std::string> alpn;
    const char* error;  // null: made
  } cases[] = {
      {"nothing", {}, {}, {}, nullptr},
      {"the peer protocol", cert, key, {"libp2p"}, nullptr},
      {"eight names of 31 bytes", {}, {}, eightLongest, nullptr},
      {"certificate without key", cert, {}, {}, "key is required in TLSConfig"},
      {"key without certificate", {}, key, {}, "certificate is required in TLSConfig"},
      {"empty name", {}, {}, {"libp2p", ""}, "ALPN protocol names must contain 1 to 255 bytes"},
      {"256-byte name", {}, {}, {std::string(256, 'a')}, "ALPN protocol names must contain 1 to 255 bytes"},
      {"repeated name", {}, {}, {"a", "b", "a"}, "ALPN protocol names must be unique"},
      {"repeat before an empty name", {}, {}, {"a", "a", ""}, "ALPN protocol names must be unique"},
      {"65,536 wire bytes", {}, {}, distinctNames(256, 255), "ALPN protocol list is too long"},
      // Lists the TLS library cannot negotiate, though the wire form allows
      // them.
      {"65,535 wire bytes", {}, {}, fits, "ALPN protocol lists of more than 8 names are not supported"},
      {"nine names", {}, {}, distinctNames(9, 2), "ALPN protocol lists of more than 8 names are not supported"},
      {"a 32-byte name",
       {},
       {},
       {"libp2p", std::string(32, 'a')},
       "ALPN protocol names of more than 31 bytes are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto config = TLSConfig::init(c.cert, c.key, c.alpn, nullptr);
      EXPECT_EQ(c.error, nullptr);
      std::string wire;
      for (const auto& n : c.alpn) wire += static_cast<char>(n.size()) + n;
      EXPECT_EQ(config->alpnWire, wire);
      EXPECT_EQ(config->certificate, c.cert);
    } catch (const QuicConfigError& e) {
      ASSERT_NE(c.error, nullptr) << e.message();
      EXPECT_EQ(e.message(), c.error);
    }
  }
  EXPECT_EQ(TLSConfig::init({}, {}, {"libp2p"}, nullptr)->alpnWire, std::string("\x06libp2p", 7));
}

TEST(CertificateChecks, ExactlyOneCertificateThatParses) {
  const Bytes a = der(identity(1)), b = der(identity(2));
  std::optional<P2pCertificate> got;
  EXPECT_NE(traceLines([&] { got = parseCertificate({}); }).find("expected one certificate in the chain"),
            std::string::npos);
  EXPECT_FALSE(got);
  const std::string two = traceLines([&] { got = parseCertificate({a, b}); });
  EXPECT_FALSE(got);
  EXPECT_NE(two.find("CertificateVerifier: expected one certificate in the chain"), std::string::npos) << two;
  EXPECT_NE(two.find("cert_count=2"), std::string::npos) << two;
  EXPECT_NE(two.find("topics=\"zeze2r quictransport\""), std::string::npos) << two;
  const std::string bad = traceLines([&] { got = parseCertificate({bytesOf("garbage")}); });
  EXPECT_FALSE(got);
  EXPECT_NE(bad.find("CertificateVerifier: failed to parse certificate"), std::string::npos) << bad;
  EXPECT_NE(bad.find("Failed to parse certificate: -32"), std::string::npos) << bad;
  EXPECT_EQ(traceLines([&] { got = parseCertificate({a}); }), "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->extension.publicKey, getBytes(identity(1).pubkey).value());
}

TEST(CertificateChecks, AnyIdentityOrTheExpectedOne) {
  const KeyPair alice = identity(10), bob = identity(11);
  const PeerId aliceId = peerIdOf(alice);
  Bytes ed25519{0x08, 0x01, 0x12, 0x20};
  ed25519.resize(36, 0x22);
  const Bytes aliceKey = getBytes(alice.pubkey).value();
  const Bytes otherSig = sign(alice.seckey, bytesOf("something else")).value().data;
  struct Case {
    const char* name;
    CertificateChain chain;
    bool anyIdentity;
    bool isAlice;
  } cases[] = {
      {"alice", {der(alice)}, true, true},
      {"bob", {der(bob)}, true, false},
      {"alice, expired", {der(alice, kDefaultValidFrom, Time{946684800, 0})}, false, false},
      {"alice, not yet valid", {der(alice, Time{32503680000, 0}, kDefaultValidTo)}, false, false},
      {"alice's key, a signature over other bytes", {toolkitCertificate(aliceKey, otherSig).der}, false, false},
      {"an Ed25519 identity", {toolkitCertificate(ed25519, otherSig).der}, false, false},
      {"two certificates", {der(alice), der(alice)}, false, false},
      {"no certificate", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool any = false, forAlice = false, viaVerifier = false, viaClosure = false;
    const std::string anyLog = traceLines([&] {
      any = verifyCertificates(c.chain);
      viaClosure = certificateVerifier("ignored.example", c.chain);
    });
    const std::string aliceLog = traceLines([&] {
      forAlice = verifyCertificatesForPeer(c.chain, aliceId);
      viaVerifier = PeerIdCertificateVerifier(aliceId).verify("ignored.example", c.chain);
    });
    EXPECT_EQ(any, c.anyIdentity);
    EXPECT_EQ(viaClosure, c.anyIdentity);
    EXPECT_EQ(forAlice, c.isAlice);
    EXPECT_EQ(viaVerifier, c.isAlice);
    const bool parses = c.chain.size() == 1;
    EXPECT_EQ(count(anyLog, "CertificateVerifier: certificate verification failed"), parses && !c.anyIdentity ? 2u : 0u)
        << anyLog;
    EXPECT_EQ(count(aliceLog, "CertificateVerifier: certificate did not match expected peer id"),
              parses && !c.isAlice ? 2u : 0u)
        << aliceLog;
    if (parses && !c.isAlice) {
      EXPECT_NE(aliceLog.find("expectedPeerId=" + shortLog(aliceId)), std::string::npos) << aliceLog;
    }
    if (!parses) {
      EXPECT_EQ(count(aliceLog, "expected one certificate in the chain"), 2u) << aliceLog;
    }
  }
}

TEST(CertificateChecks, CustomVerifier) {
  std::string seenName;
  size_t seenCount = 0;
  auto v = CustomCertificateVerifier::init([&](std::string_view name, const CertificateChain& chain) {
    seenName = name;
    seenCount = chain.size();
    return chain.size() == 2;
  });
  EXPECT_TRUE(v->verify("peer.example", {Bytes{1}, Bytes{2}}));
  EXPECT_EQ(seenName, "peer.example");
  EXPECT_EQ(seenCount, 2u);
  EXPECT_FALSE(v->verify("", {}));
  CustomCertificateVerifier unset(nullptr);
  try {
    unset.verify("", {});
    ADD_FAILURE();
  } catch (const results::CatchableError& e) {
    EXPECT_EQ(e.message(), "custom cert verifier was not setup");
  }
}

TEST(CertificateChecks, ChainsAsTheTlsLibraryHandsThemOut) {
  EXPECT_TRUE(getCertChain(nullptr, 3).empty());
  Bytes a{1, 2}, b{3}, c{4, 5, 6};
  gnutls_datum_t chain[] = {{a.data(), 2}, {b.data(), 1}, {c.data(), 3}};
  EXPECT_EQ(getCertChain(chain, 3), (CertificateChain{a, b, c}));
  EXPECT_TRUE(getCertChain(chain, 0).empty());
  gnutls_datum_t withEmpty[] = {{a.data(), 2}, {nullptr, 0}, {c.data(), 3}};
  EXPECT_EQ(getCertChain(withEmpty, 3), (CertificateChain{a, c}));
}
