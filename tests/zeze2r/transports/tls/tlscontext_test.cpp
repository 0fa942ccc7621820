// The TLS 1.3 context: our client and server set-ups over a socket pair,
// both sides driven in this thread. What each side checks, the alerts a
// refusal sends, ALPN by the server's order, and the QUIC hook.
#include <gtest/gtest.h>

#include "orvane/http/http_fixture.hpp"
#include "quic_engine/tls/tlscontext.hpp"
#include "tls_fixture.hpp"
#include "zeze2r/transports/tls/certificatechecks.hpp"

using namespace zeze2r;
using namespace quic_engine;
using namespace tlstest;

namespace {

// TLS alert numbers. The tests compare them with the alert the other side received, which shows
// that a refusal reached the peer and did not just end in a local error code.
constexpr int kBadCertificate = 42;
constexpr int kInternalError = 80;
constexpr int kNoApplicationProtocol = 120;
constexpr int kCertificateRequired = 116;

// A verifier that records what it was shown and answers `accept`.
struct Recorder {
  // One entry per call, in call order, so the size also tells how often the verifier was
  // consulted.
  std::vector<CertificateChain> seen;
  std::vector<std::string> names;
  // The closure holds a bare `this`, so the Recorder must outlive every handshake made with the
  // verifier it hands out.
  std::shared_ptr<CustomCertificateVerifier> verifier(bool accept) {
    return CustomCertificateVerifier::init([this, accept](std::string_view name, const CertificateChain& chain) {
      names.emplace_back(name);
      seen.push_back(chain);
      return accept;
    });
  }
};

// Wraps the transport's own check, a plain function, in the same type the recording verifiers use,
// so either can go into a configuration.
std::shared_ptr<CertificateVerifier> transportVerifier() {
  return CustomCertificateVerifier::init(certificateVerifier);
}

std::shared_ptr<TlsContext> context(TlsRole role, const Credentials& creds, std::vector<std::string> alpn,
                                    std::shared_ptr<CertificateVerifier> verifier) {
  return setupSSLContext(role, TLSConfig::init(creds.certificate, creds.key, alpn, std::move(verifier)));
}

// A null connVerifier leaves the decision to the context's own verifier. Both sessions end with
// this call and only the PairResult survives, so a test that must inspect a session afterwards
// calls handshakePair itself.
PairResult run(const std::shared_ptr<TlsContext>& client, const std::shared_ptr<TlsContext>& server,
               std::shared_ptr<CertificateVerifier> connVerifier = nullptr) {
  auto c = client->newSession(std::move(connVerifier));
  auto s = server->newSession();
  return handshakePair(c->session(), s->session());
}

class TlsContextTest : public httptest::LeakCheck {};

}  // namespace

TEST_F(TlsContextTest, BothSidesCheckTheOtherAndSeeItsChain) {
  const Credentials alice = credentialsOf(identity(1)), bob = credentialsOf(identity(2));
  Recorder atClient, atServer;
  auto client = context(TlsRole::Client, alice, {std::string(kP2pAlpn)}, atClient.verifier(true));
  auto server = context(TlsRole::Server, bob, {std::string(kP2pAlpn)}, atServer.verifier(true));
  const PairResult r = run(client, server);
  EXPECT_EQ(r.client.rc, 0);
  EXPECT_EQ(r.server.rc, 0);
  EXPECT_TRUE(r.exchanged);
  EXPECT_EQ(r.client.alpn, "libp2p");
  EXPECT_EQ(r.server.alpn, "libp2p");
  ASSERT_EQ(atClient.seen.size(), 1u);
  ASSERT_EQ(atServer.seen.size(), 1u);
  // The verifier gets the peer's chain as DER, here exactly one certificate, while the credentials
  // hold PEM; hence the conversion before comparing.
  EXPECT_EQ(atClient.seen[0], (CertificateChain{pemToDer(bob.certificate)}));
  EXPECT_EQ(atServer.seen[0], (CertificateChain{pemToDer(alice.certificate)}));
  // No server name is set on this path, so the verifier is called with an empty one.
  EXPECT_EQ(atClient.names[0], "");

  // The transport's own verifier on both sides accepts both.
  const PairResult t = run(context(TlsRole::Client, alice, {"libp2p"}, transportVerifier()),
                           context(TlsRole::Server, bob, {"libp2p"}, transportVerifier()));
  EXPECT_TRUE(t.exchanged);
}

TEST_F(TlsContextTest, AlpnByTheServersOrder) {
  const Credentials alice = credentialsOf(identity(1)), bob = credentialsOf(identity(2));
  using Names = std::vector<std::string>;
  // The two cases with "a" and "b" settle whose order counts: both sides know both names in
  // opposite order, and the result is the server's first, "a" and then "b". With a single common
  // name either rule would give the same answer.
  struct Case {
    Names server, client;
    std::string chosen;  // empty: none
    bool fails;
  } cases[] = {
      {{"libp2p"}, {"x", "libp2p"}, "libp2p", false},
      {{"a", "b"}, {"b", "a"}, "a", false},
      {{"b", "a"}, {"a", "b"}, "b", false},
      {{"libp2p"}, {"x"}, "", true},
      // A client that offers nothing gets no protocol: the server picks
      // only from an offer.
      {{"libp2p"}, {}, "", false},
  };
  for (const auto& c : cases) {
    // Reads the first server name directly, so each case needs at least one; only the client's
    // list may be empty.
    SCOPED_TRACE(c.server[0] + " / " + (c.client.empty() ? "-" : c.client[0]));
    const PairResult r = run(context(TlsRole::Client, alice, c.client, transportVerifier()),
                             context(TlsRole::Server, bob, c.server, transportVerifier()));
    if (c.fails) {
      // The server detects the mismatch and the client learns of it by alert, so each side is
      // checked for its own half of the failure.
      EXPECT_EQ(r.server.rc, GNUTLS_E_NO_APPLICATION_PROTOCOL);
      EXPECT_EQ(r.client.alertReceived, kNoApplicationProtocol);
      continue;
    }
    EXPECT_TRUE(r.exchanged);
    EXPECT_EQ(r.client.alpn, c.chosen);
    EXPECT_EQ(r.server.alpn, c.chosen);
  }
}

TEST_F(TlsContextTest, AServerWithAVerifierDemandsAClientCertificate) {
  const Credentials bob = credentialsOf(identity(2));
  Recorder atServer;
  // The client has empty credentials and so no certificate to show. In TLS 1.3 a client can finish
  // its own handshake before the server judges its certificate, so the check is on the alert it
  // receives and not on its return code.
  const PairResult r = run(context(TlsRole::Client, {}, {"libp2p"}, transportVerifier()),
                           context(TlsRole::Server, bob, {"libp2p"}, atServer.verifier(true)));
  EXPECT_EQ(r.server.rc, GNUTLS_E_CERTIFICATE_REQUIRED);
  EXPECT_EQ(r.client.alertReceived, kCertificateRequired);
  // The refusal comes before the verifier: with no chain there is nothing to show it.
  EXPECT_TRUE(atServer.seen.empty());

  // Without a verifier the server asks for nothing, so even a client with a
  // certificate shows none.
  auto server = context(TlsRole::Server, bob, {"libp2p"}, nullptr);
  // The sessions are made here and not through run, because the server's must still exist after
  // the handshake to be asked for its peer's certificates.
  auto c = context(TlsRole::Client, credentialsOf(identity(1)), {"libp2p"}, transportVerifier())->newSession();
  auto s = server->newSession();
  const PairResult open = handshakePair(c->session(), s->session());
  EXPECT_TRUE(open.exchanged);
  unsigned shown = 0;
  EXPECT_EQ(gnutls_certificate_get_peers(s->session(), &shown), nullptr);
}

TEST_F(TlsContextTest, RefusedServerCertificates) {
  const KeyPair alice = identity(1), bob = identity(2);
  const PeerId aliceId = peerIdOf(alice);
  Bytes ed25519{0x08, 0x01, 0x12, 0x20};
  // Keeps the four leading bytes and fills the other 32 with 0x22, for 36 in all.
  ed25519.resize(36, 0x22);
  // A genuine signature by alice's key, but over unrelated text, so the extension carries a
  // well-formed signature that does not fit its certificate.
  const Bytes otherSig = sign(alice.seckey, bytesOf("something else")).value().data;
  const ToolkitCert wrongSig = toolkitCertificate(getBytes(alice.pubkey).value(), otherSig);
  const ToolkitCert edIdentity = toolkitCertificate(ed25519, otherSig);
  // Each server certificate is tried twice, once per flag. "bob" is the row where they differ: his
  // certificate is valid, so the general check accepts it, but a dial expecting alice must not.
  // The expired and not yet valid rows use alice's own identity, so only the dates can cause the
  // refusal.
  struct Case {
    const char* name;
    Credentials server;
    bool anyIdentity;  // the configuration's verifier accepts
    bool isAlice;      // a dial that expects alice accepts
  } cases[] = {
      {"alice", credentialsOf(alice), true, true},
      {"bob", credentialsOf(bob), true, false},
      {"expired", credentialsOf(alice, kDefaultValidFrom, Time{946684800, 0}), false, false},
      {"not yet valid", credentialsOf(alice, Time{32503680000, 0}, kDefaultValidTo), false, false},
      {"wrong extension signature", {wrongSig.pem, wrongSig.keyPem}, false, false},
      {"an Ed25519 identity", {edIdentity.pem, edIdentity.keyPem}, false, false},
  };
  const Credentials client = credentialsOf(identity(3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server has no verifier, so a failed handshake can only come from the client's check.
    auto server = context(TlsRole::Server, c.server, {"libp2p"}, nullptr);
    auto anyClient = context(TlsRole::Client, client, {"libp2p"}, transportVerifier());
    for (bool expectAlice : {false, true}) {
      SCOPED_TRACE(expectAlice ? "expecting alice" : "any identity");
      PairResult r;
      const std::string log = traceLines([&] {
        // The peer id verifier is given per connection and takes the place of the context's, so
        // one client context serves both passes.
        r = run(anyClient, server, expectAlice ? std::make_shared<PeerIdCertificateVerifier>(aliceId) : nullptr);
      });
      const bool accepted = expectAlice ? c.isAlice : c.anyIdentity;
      if (accepted) {
        EXPECT_TRUE(r.exchanged);
        continue;
      }
      EXPECT_EQ(r.client.rc, GNUTLS_E_CERTIFICATE_ERROR);
      EXPECT_EQ(r.server.alertReceived, kBadCertificate);
      const std::string line = expectAlice ? "CertificateVerifier: certificate did not match expected peer id"
                                           : "CertificateVerifier: certificate verification failed";
      // Exactly one line: a refusal must be logged, and not repeated. The text also tells which of
      // the two verifiers refused.
      EXPECT_EQ(count(log, line), 1u) << log;
      if (expectAlice) {
        EXPECT_NE(log.find("expectedPeerId=" + shortLog(aliceId)), std::string::npos) << log;
      }
    }
  }
}

TEST_F(TlsContextTest, AVerifierThatRaisesRefusesThePeer) {
  // 110 characters, long enough to be shortened in the log: the first 32 and the last 32 remain,
  // joined by "...". The middle run of "m" disappears entirely.
  const std::string message = std::string(40, 'a') + std::string(30, 'm') + std::string(40, 'z');
  auto raising = CustomCertificateVerifier::init(
      [&](std::string_view, const CertificateChain&) -> bool { throw results::ValueError(message); });
  PairResult r;
  const std::string log = traceLines([&] {
    r = run(context(TlsRole::Client, credentialsOf(identity(1)), {"libp2p"}, raising),
            context(TlsRole::Server, credentialsOf(identity(2)), {"libp2p"}, nullptr));
  });
  EXPECT_EQ(r.client.rc, GNUTLS_E_CERTIFICATE_ERROR);
  EXPECT_EQ(r.server.alertReceived, kBadCertificate);
  EXPECT_EQ(count(log, "Certificate verifier callback raised an exception"), 1u) << log;
  EXPECT_NE(log.find("WRN "), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(32, 'a') + "..." + std::string(32, 'z')), std::string::npos) << log;
  // A run of 33 would mean the cut came later than 32 characters.
  EXPECT_EQ(log.find(std::string(33, 'a')), std::string::npos) << log;

  // A custom verifier without its closure raises too.
  const std::string unset = traceLines([&] {
    // Constructed directly and not through init, to get a verifier that holds no closure.
    r = run(context(TlsRole::Client, credentialsOf(identity(1)), {"libp2p"},
                    std::make_shared<CustomCertificateVerifier>(nullptr)),
            context(TlsRole::Server, credentialsOf(identity(2)), {"libp2p"}, nullptr));
  });
  EXPECT_EQ(r.client.rc, GNUTLS_E_CERTIFICATE_ERROR);
  EXPECT_EQ(r.server.alertReceived, kBadCertificate);
  EXPECT_NE(unset.find("custom cert verifier was not setup"), std::string::npos) << unset;
}

TEST_F(TlsContextTest, TheConnectionsVerifierDecides) {
  const Credentials alice = credentialsOf(identity(1)), bob = credentialsOf(identity(2));
  Recorder refuseAll;
  auto server = context(TlsRole::Server, bob, {"libp2p"}, nullptr);
  auto client = context(TlsRole::Client, alice, {"libp2p"}, refuseAll.verifier(false));
  EXPECT_EQ(run(client, server).client.rc, GNUTLS_E_CERTIFICATE_ERROR);
  Recorder acceptAll;
  // The same client context that just refused bob now accepts him, because the connection brings
  // its own verifier.
  EXPECT_TRUE(run(client, server, acceptAll.verifier(true)).exchanged);
  // Still one after two handshakes: the context's verifier was not consulted in the second.
  EXPECT_EQ(refuseAll.seen.size(), 1u);
  EXPECT_EQ(acceptAll.seen.size(), 1u);
  // The opposite direction: this context would accept bob, yet the connection's verifier expects
  // alice and refuses him. A connection's verifier can thus both loosen and tighten the decision.
  auto trusting = context(TlsRole::Client, alice, {"libp2p"}, transportVerifier());
  PairResult expectingAlice;
  const std::string log = traceLines([&] {
    expectingAlice = run(trusting, server, std::make_shared<PeerIdCertificateVerifier>(peerIdOf(identity(1))));
  });
  EXPECT_EQ(expectingAlice.client.rc, GNUTLS_E_CERTIFICATE_ERROR);
  EXPECT_EQ(count(log, "certificate did not match expected peer id"), 1u) << log;

  // A client with no verifier at all refuses every server, with
  // internal_error.
  const PairResult none = run(context(TlsRole::Client, alice, {"libp2p"}, nullptr), server);
  // A different error and alert from a refused certificate, so a missing verifier can be told
  // apart from a verifier that said no.
  EXPECT_EQ(none.client.rc, GNUTLS_E_INTERNAL_ERROR);
  EXPECT_EQ(none.server.alertReceived, kInternalError);
}

namespace {
// Globals, since the hook is a plain function with no argument for test state. The test counts
// entries from empty, so another test using this hook would upset it.
std::vector<gnutls_session_t> gHookSessions;
std::vector<QuicConnRef> gHookRefs;
int recordingHook(gnutls_session_t session) {
  gHookSessions.push_back(session);
  // Copies the reference during the hook, which proves that the session pointer is already set
  // when the hook runs.
  gHookRefs.push_back(*static_cast<const QuicConnRef*>(gnutls_session_get_ptr(session)));
  return 0;
}
void* fakeGetConn(QuicConnRef* ref) { return ref->userData; }
}  // namespace

TEST_F(TlsContextTest, TheQuicHookTakesEverySession) {
  auto ctx = setupSSLContext(TlsRole::Client, TLSConfig::init({}, {}, {"libp2p"}, transportVerifier()), recordingHook);
  int marker = 0;
  auto a = ctx->newSession(nullptr, QuicConnRef{fakeGetConn, &marker});
  auto b = ctx->newSession();
  // An assertion that stops the test, because the lines below index both entries.
  ASSERT_EQ(gHookSessions.size(), 2u);
  EXPECT_EQ(gHookSessions[0], a->session());
  EXPECT_EQ(gHookSessions[1], b->session());
  EXPECT_EQ(gHookRefs[0].getConn, fakeGetConn);
  EXPECT_EQ(gHookRefs[0].userData, &marker);
  // Read again after set-up: the pointer stored in the session must still lead to a usable
  // reference, not just during the hook.
  auto* ref = static_cast<QuicConnRef*>(gnutls_session_get_ptr(a->session()));
  EXPECT_EQ(ref->getConn(ref), &marker);
  // A session made without a reference still has one to read, with a null getConn.
  EXPECT_EQ(gHookRefs[1].getConn, nullptr);
  // A session keeps its context alive.
  std::weak_ptr<TlsContext> weak = ctx;
  // From here only the two sessions hold the context; it goes when the second of them is released.
  ctx.reset();
  EXPECT_FALSE(weak.expired());
  a.reset();
  b.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(TlsContextDeathTest, SetUpFailuresNameTheConfigurationFault) {
  const Credentials alice = credentialsOf(identity(1)), bob = credentialsOf(identity(2));
  // The result is dropped because the call is not expected to return: a bad configuration ends the
  // process, and the message is matched on its error output.
  auto setUp = [](const Bytes& cert, const Bytes& key) {
    setupSSLContext(TlsRole::Server, TLSConfig::init(cert, key, {"libp2p"}, nullptr));
  };
  // Both halves are valid alone but belong to different identities, so this fails at pairing them.
  // The next two break the key and then the certificate, each beside a good counterpart, so the
  // message must name the right one.
  EXPECT_DEATH(setUp(alice.certificate, bob.key), "cant use private key with certificate");
  EXPECT_DEATH(setUp(alice.certificate, bytesOf("no key")),
               "could not convert certificate to pkey: could not parse private key");
  EXPECT_DEATH(setUp(bytesOf("no certificate"), alice.key),
               "could not convert certificate to x509: could not parse x509 certificate");
}
