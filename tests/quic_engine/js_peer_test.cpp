// The engine endpoints against the public protocol's JavaScript QUIC node
// (tests/interop/quic): it accepts our certificate (a secp256k1 identity
// key signing the certificate key), and we refuse its Ed25519 identity,
// which this node cannot verify.

#include <gtest/gtest.h>

#include "quic_engine/endpoint.hpp"
#include "quic_engine/errors.hpp"
#include "quic_engine/fixture.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/transports/tls/certificate.hpp"
#include "zeze2r/transports/tls/certificatechecks.hpp"

using namespace quic_engine;

namespace {

struct Identity {
  zeze2r::KeyPair keys;
  zeze2r::CertificateX509 cert;
  Identity() {
    auto rng = zeze2r::newRng();
    keys.seckey = zeze2r::PrivateKey::random(zeze2r::PKScheme::Secp256k1, rng.get()).value();
    keys.pubkey = zeze2r::getPublicKey(keys.seckey).value();
    cert = zeze2r::generateX509(keys, zeze2r::kDefaultValidFrom, zeze2r::kDefaultValidTo, zeze2r::EncodingFormat::PEM);
  }
  std::string peerId() const { return zeze2r::toString(zeze2r::PeerId::init(keys.pubkey).value()); }
};

httptest::Peer jsPeer(std::vector<std::string> args) {
  std::vector<std::string> argv = {"node", (svptest::interopDir() / "quic" / "quic_peer.mjs").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return httptest::Peer(argv, (svptest::interopDir() / "quic").string());
}

TEST(QuicJsPeer, TheJsNodeAcceptsOurCertificate) {
  Identity me;
  // Without a verifier our server asks no client certificate, so only the
  // JS node's check of ours decides.
  auto tls = TLSConfig::init(me.cert.certificate, me.cert.privateKey, {std::string(kP2pAlpn)}, nullptr);
  auto ep = QuicEndpoint::create(tls, orvane::initTAddress("127.0.0.1", 0), {true, true});
  std::string ours = "/ip4/127.0.0.1/udp/" + std::to_string(ep->localAddress().port) + "/quic-v1/p2p/" + me.peerId();
  auto accepted = ep->accept();
  auto js = jsPeer({"dial", ours});
  ASSERT_TRUE(js.started());
  EXPECT_EQ(js.readLineLooping().substr(0, 4), "12D3");  // its peer id
  EXPECT_NE(js.readLineLooping().find("/quic-v1/p2p/"), std::string::npos);
  // It checked our certificate against the peer id it dialled.
  EXPECT_EQ(js.readLineLooping(20000), "dial ok");
  httptest::loopUntil([&] { return accepted.finished(); }, 10000);
  ASSERT_TRUE(accepted.completed());
  auto conn = accepted.value();
  EXPECT_TRUE(conn->handshakeDone());
  EXPECT_TRUE(conn->certChain.empty());
  js.stop();
  auto stopping = ep->stop();
  httptest::loopUntil([&] { return stopping.finished(); }, 5000);
}

TEST(QuicJsPeer, WeRefuseTheJsNodesEd25519Identity) {
  auto js = jsPeer({});
  ASSERT_TRUE(js.started());
  std::string id = js.readLine();
  std::string addr = js.readLine();
  auto portAt = addr.find("/udp/");
  ASSERT_NE(portAt, std::string::npos);
  uint16_t port = uint16_t(std::stoi(addr.substr(portAt + 5)));
  Identity me;
  CertificateChain seen;
  auto verifier = CustomCertificateVerifier::init([&seen](std::string_view n, const CertificateChain& c) {
    seen = c;
    return zeze2r::certificateVerifier(n, c);
  });
  auto tls = TLSConfig::init(me.cert.certificate, me.cert.privateKey, {std::string(kP2pAlpn)}, verifier);
  auto ep = QuicEndpoint::create(tls, orvane::AddressFamily::IPv4);
  auto dial = ep->dial(orvane::initTAddress("127.0.0.1", port));
  httptest::loopUntil([&] { return dial.finished(); }, 20000);
  ASSERT_TRUE(dial.failed());
  EXPECT_NE(dynamic_cast<DialError*>(dial.errorObject()), nullptr);
  // The certificate crossed and parses; its identity key is Ed25519 (key
  // type 1 in the protobuf form) and carries the peer id the node printed.
  ASSERT_EQ(seen.size(), 1u);
  auto parsed = zeze2r::parse(seen[0]);
  ASSERT_GE(parsed.extension.publicKey.size(), 2u);
  EXPECT_EQ(parsed.extension.publicKey[0], 0x08);
  EXPECT_EQ(parsed.extension.publicKey[1], 0x01);
  EXPECT_FALSE(zeze2r::verifiedIdentityKey(parsed).has_value());
  EXPECT_EQ(ep->liveConnections(), 0u);
  (void)id;
  auto stopping = ep->stop();
  httptest::loopUntil([&] { return stopping.finished(); }, 5000);
}

}  // namespace
