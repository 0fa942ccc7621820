// The peer certificate and the TLS 1.3 context against independent
// implementations: @peculiar/x509, pkijs and @noble/curves under node read
// our certificates and make their own; openssl reads ours and its signing
// requests; openssl s_server and s_client meet our client and server set-ups
// on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvane/http/http_fixture.hpp"
#include "quic_engine/tls/tlscontext.hpp"
#include "tls_fixture.hpp"
#include "zeze2r/transports/tls/certificatechecks.hpp"

using namespace zeze2r;
using namespace quic_engine;
using namespace tlstest;
using svptest::fromHex;
using svptest::toHex;

namespace {

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/svp_tls_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const Bytes& bytes) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

 private:
  std::string path_;
};

// The transport's check, recording what it was shown.
struct Seen {
  std::vector<CertificateChain> chains;
  std::vector<std::string> names;
  std::shared_ptr<CertificateVerifier> verifier() {
    return CustomCertificateVerifier::init([this](std::string_view name, const CertificateChain& chain) {
      names.emplace_back(name);
      chains.push_back(chain);
      return certificateVerifier(name, chain);
    });
  }
};

// Lines of a peer's output up to and including the first that holds
// `marker` (or all it wrote before it exited).
std::string outputUntil(httptest::Peer& peer, const std::string& marker) {
  std::string all;
  for (int i = 0; i < 400; ++i) {
    const std::string line = peer.readLine(20000);
    all += line + "\n";
    if (line.find(marker) != std::string::npos) break;
  }
  return all;
}

std::vector<std::string> shell(const std::string& command) { return {"sh", "-c", command}; }

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// A loopback listener on port 0.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int accept() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// Ends a connection our side set up: close_notify when the handshake went
// through, then half a close, and the socket once the peer has closed too,
// so that an alert is read before any reset.
void finish(gnutls_session_t s, int fd, const SideResult& r) {
  if (r.rc == 0) gnutls_bye(s, GNUTLS_SHUT_WR);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

class TlsInterop : public httptest::LeakCheck {};

}  // namespace

TEST_F(TlsInterop, OurCertificatesInTheX509Packages) {
  std::vector<KeyPair> ids = {identity(1), identity(2), identity(3)};
  std::vector<P2pCertificate> ours;
  std::string input;
  for (const auto& kp : ids) {
    const Bytes der = generateX509(kp, kDefaultValidFrom, kDefaultValidTo, EncodingFormat::DER).certificate;
    ours.push_back(parse(der));
    input += toHex(der) + "\n";
  }
  auto res = svptest::runNode("tls_certs.mjs", {"read"}, input);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  const auto rows = lines(res.out);
  ASSERT_EQ(rows.size(), ids.size()) << res.out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto w = words(rows[i]);
    ASSERT_EQ(w.size(), 8u) << rows[i];
    EXPECT_EQ(w[0], toString(peerIdOf(ids[i])));
    EXPECT_EQ(w[1], "157813200000");
    EXPECT_EQ(w[2], "67090165200000");
    EXPECT_EQ(w[3], "1") << "self-signature";
    EXPECT_EQ(w[4], "1") << "identity signature";
    EXPECT_EQ(w[5], "0") << "not critical";
    EXPECT_EQ(w[6], toHex(getBytes(ids[i].pubkey).value()));
    EXPECT_EQ(w[7], toHex(ours[i].pubKeyDer));
  }
}

TEST_F(TlsInterop, CertificatesTheX509PackagesMake) {
  auto res = svptest::runNode("tls_certs.mjs", {"make", "9"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  const auto rows = lines(res.out);
  ASSERT_EQ(rows.size(), 9u) << res.out;
  std::map<std::string, int> kinds;
  for (const auto& row : rows) {
    const auto w = words(row);
    ASSERT_EQ(w.size(), 4u) << row;
    SCOPED_TRACE(w[0]);
    ++kinds[w[0]];
    const P2pCertificate cert = parse(fromHex(w[3]));
    EXPECT_EQ(cert.extension.publicKey, fromHex(w[1]));
    EXPECT_EQ(cert.validFrom, (Time{946684800, 0}));  // UTCTime before 2050
    EXPECT_EQ(cert.validTo, (Time{4102444800, 0}));   // GeneralizedTime from 2050
    auto key = verifiedIdentityKey(cert);
    bool accepted = false;
    const std::string log = traceLines([&] { accepted = verifyCertificates({fromHex(w[3])}); });
    if (w[0] == "secp256k1") {
      ASSERT_TRUE(key);
      EXPECT_EQ(getBytes(*key).value(), fromHex(w[1]));
      EXPECT_EQ(toString(peerId(cert)), w[2]);
      EXPECT_TRUE(accepted);
      EXPECT_TRUE(verifyCertificatesForPeer({fromHex(w[3])}, PeerId::init(std::string_view(w[2])).value()));
    } else {
      // Identity keys are secp256k1 only; a signature over other bytes
      // proves nothing.
      EXPECT_FALSE(key);
      EXPECT_FALSE(accepted);
      EXPECT_NE(log.find("CertificateVerifier: certificate verification failed"), std::string::npos) << log;
    }
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"secp256k1", 3}, {"ed25519", 3}, {"badsig", 3}}));
}

TEST_F(TlsInterop, OpensslReadsOurCertificatesAndRequests) {
  TempDir dir;
  const KeyPair kp = identity(7);
  const std::string certPath =
      dir.write("cert.der", generateX509(kp, kDefaultValidFrom, kDefaultValidTo, EncodingFormat::DER).certificate);
  auto text = svptest::runCommand({"openssl", "x509", "-inform", "DER", "-noout", "-text", "-in", certPath});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  const std::string id = toString(peerIdOf(kp));
  for (const std::string& want :
       {std::string("Version: 3 (0x2)"), std::string("Signature Algorithm: ecdsa-with-SHA256"), "Issuer: CN = " + id,
        "Subject: CN = " + id, std::string("Not Before: Jan  1 13:00:00 1975 GMT"),
        std::string("Not After : Jan  1 13:00:00 4096 GMT"), std::string("Public Key Algorithm: id-ecPublicKey"),
        std::string("NIST CURVE: P-256"), std::string("1.3.6.1.4.1.53594.1.1: \n")})
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
  EXPECT_EQ(text.out.find("critical"), std::string::npos) << text.out;

  auto key = cert_generate_key().value();
  const std::string reqPath = dir.write("req.der", cert_signing_req("a.b,IP:1.2.3.4.example.", key).value());
  cert_free_key(key);
  auto req = svptest::runCommand({"openssl", "req", "-inform", "DER", "-noout", "-text", "-verify", "-in", reqPath});
  ASSERT_EQ(req.exitCode, 0) << req.err;
  EXPECT_NE((req.out + req.err).find("verify OK"), std::string::npos) << req.err;
  EXPECT_NE(req.out.find("X509v3 Subject Alternative Name: \n"), std::string::npos) << req.out;
  EXPECT_NE(req.out.find(" DNS:a.b,IP:1.2.3.4.example.\n"), std::string::npos) << req.out;
  EXPECT_EQ(count(req.out, "DNS:"), 1u) << req.out;
  EXPECT_EQ(req.out.find("IP Address"), std::string::npos) << req.out;
}

TEST_F(TlsInterop, OurClientAgainstOpensslServer) {
  TempDir dir;
  const KeyPair alice = identity(1), bob = identity(2);
  const Credentials ours = credentialsOf(alice), theirs = credentialsOf(bob);
  const std::string cert = dir.write("bob.pem", theirs.certificate), key = dir.write("bob.key", theirs.key);
  const std::string other = dir.write("alice.pem", ours.certificate);
  auto server = [&](const std::string& extra) {
    return std::make_unique<httptest::Peer>(
        shell("exec openssl s_server -accept 127.0.0.1:0 -naccept 1 -tls1_3 "
              "-cert " +
              cert + " -key " + key + " -alpn a,libp2p " + extra + " 2>&1"));
  };
  auto client = [&](std::shared_ptr<CertificateVerifier> verifier) {
    return setupSSLContext(TlsRole::Client, TLSConfig::init(ours.certificate, ours.key, {"libp2p", "a"}, verifier));
  };

  {  // The server's order picks "a"; it demands our certificate and gets it.
    auto peer = server("-Verify 1");
    const int port = httptest::announcedPort(*peer, "ACCEPT 127.0.0.1:");
    ASSERT_GT(port, 0);
    Seen seen;
    auto session = client(seen.verifier())->newSession();
    const int fd = connectTo(port);
    const SideResult r = handshakeOn(session->session(), fd);
    EXPECT_EQ(r.rc, 0) << gnutls_strerror(r.rc);
    EXPECT_EQ(r.alpn, "a");
    ASSERT_EQ(seen.chains.size(), 1u);
    EXPECT_EQ(seen.chains[0], (CertificateChain{pemToDer(theirs.certificate)}));
    finish(session->session(), fd, r);
    const std::string out = outputUntil(*peer, "CONNECTION CLOSED");
    EXPECT_NE(out.find("ALPN protocols selected: a"), std::string::npos) << out;
    EXPECT_NE(out.find("subject=CN = " + toString(peerIdOf(alice))), std::string::npos) << out;
  }
  {  // A dial that expects alice reaches bob.
    auto peer = server("");
    const int port = httptest::announcedPort(*peer, "ACCEPT 127.0.0.1:");
    auto session = client(CustomCertificateVerifier::init(certificateVerifier))
                       ->newSession(std::make_shared<PeerIdCertificateVerifier>(peerIdOf(alice)));
    const int fd = connectTo(port);
    SideResult r;
    const std::string log = traceLines([&] { r = handshakeOn(session->session(), fd); });
    EXPECT_EQ(r.rc, GNUTLS_E_CERTIFICATE_ERROR);
    EXPECT_NE(log.find("certificate did not match expected peer id"), std::string::npos) << log;
    finish(session->session(), fd, r);
    const std::string out = outputUntil(*peer, "CONNECTION CLOSED");
    EXPECT_NE(out.find("SSL alert number 42"), std::string::npos) << out;
  }
  {  // A chain of two certificates.
    auto peer = server("-cert_chain " + other);
    const int port = httptest::announcedPort(*peer, "ACCEPT 127.0.0.1:");
    Seen seen;
    auto session = client(seen.verifier())->newSession();
    const int fd = connectTo(port);
    SideResult r;
    const std::string log = traceLines([&] { r = handshakeOn(session->session(), fd); });
    EXPECT_EQ(r.rc, GNUTLS_E_CERTIFICATE_ERROR);
    ASSERT_EQ(seen.chains.size(), 1u);
    EXPECT_EQ(seen.chains[0], (CertificateChain{pemToDer(theirs.certificate), pemToDer(ours.certificate)}));
    EXPECT_NE(log.find("CertificateVerifier: expected one certificate in the chain"), std::string::npos) << log;
    EXPECT_NE(log.find("cert_count=2"), std::string::npos) << log;
    finish(session->session(), fd, r);
    EXPECT_NE(outputUntil(*peer, "CONNECTION CLOSED").find("SSL alert number 42"), std::string::npos);
  }
  {  // A server that speaks TLS 1.2 at most.
    auto peer =
        std::make_unique<httptest::Peer>(shell("exec openssl s_server -accept 127.0.0.1:0 -naccept 1 "
                                               "-tls1_2 -cert " +
                                               cert + " -key " + key + " 2>&1"));
    const int port = httptest::announcedPort(*peer, "ACCEPT 127.0.0.1:");
    auto session = client(CustomCertificateVerifier::init(certificateVerifier))->newSession();
    const int fd = connectTo(port);
    const SideResult r = handshakeOn(session->session(), fd);
    EXPECT_EQ(r.rc, GNUTLS_E_FATAL_ALERT_RECEIVED);
    EXPECT_EQ(r.alertReceived, GNUTLS_A_PROTOCOL_VERSION);
    finish(session->session(), fd, r);
  }
}

TEST_F(TlsInterop, OpensslClientAgainstOurServer) {
  TempDir dir;
  const KeyPair alice = identity(1), bob = identity(2);
  const Credentials ours = credentialsOf(bob), theirs = credentialsOf(alice);
  const Credentials expired = credentialsOf(alice, kDefaultValidFrom, Time{946684800, 0});
  const std::string cert = dir.write("alice.pem", theirs.certificate), key = dir.write("alice.key", theirs.key);
  const std::string other = dir.write("bob.pem", ours.certificate);
  const std::string old = dir.write("old.pem", expired.certificate), oldKey = dir.write("old.key", expired.key);
  Seen seen;
  auto server =
      setupSSLContext(TlsRole::Server, TLSConfig::init(ours.certificate, ours.key, {"libp2p"}, seen.verifier()));

  struct Case {
    const char* name;
    std::string args;
    int rc;              // our server's handshake
    const char* shows;   // in s_client's output
    const char* logged;  // at TRACE, or ""
  } cases[] = {
      {"offering x, then the protocol", "-cert " + cert + " -key " + key + " -alpn x,libp2p -servername peer.example",
       0, "ALPN protocol: libp2p", ""},
      {"no client certificate", "-alpn libp2p", GNUTLS_E_CERTIFICATE_REQUIRED, "SSL alert number 116", ""},
      {"a chain of two", "-cert " + cert + " -key " + key + " -cert_chain " + other + " -alpn libp2p",
       GNUTLS_E_CERTIFICATE_ERROR, "SSL alert number 42", "expected one certificate in the chain"},
      {"an expired certificate", "-cert " + old + " -key " + oldKey + " -alpn libp2p", GNUTLS_E_CERTIFICATE_ERROR,
       "SSL alert number 42", "CertificateVerifier: certificate verification failed"},
      {"only another protocol", "-cert " + cert + " -key " + key + " -alpn x", GNUTLS_E_NO_APPLICATION_PROTOCOL,
       "SSL alert number 120", ""},
  };
  Listener listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = seen.chains.size();
    httptest::Peer peer(shell("openssl s_client -connect 127.0.0.1:" + std::to_string(listener.port) + " -tls1_3 " +
                              c.args + " 2>&1; echo \"s_client exited $?\""));
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    auto session = server->newSession();
    SideResult r;
    const std::string log = traceLines([&] { r = handshakeOn(session->session(), fd); });
    EXPECT_EQ(r.rc, c.rc) << gnutls_strerror(r.rc);
    if (*c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    finish(session->session(), fd, r);
    const std::string out = outputUntil(peer, "s_client exited");
    EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    if (c.rc == 0) {
      EXPECT_EQ(r.alpn, "libp2p");
      ASSERT_EQ(seen.chains.size(), before + 1);
      EXPECT_EQ(seen.chains.back(), (CertificateChain{pemToDer(theirs.certificate)}));
      EXPECT_EQ(seen.names.back(), "peer.example");
    }
  }

  // A client of TLS 1.2 at most finds no cipher suite of its versions.
  httptest::Peer peer(shell("openssl s_client -connect 127.0.0.1:" + std::to_string(listener.port) + " -tls1_2 -cert " +
                            cert + " -key " + key + " 2>&1; echo \"s_client exited $?\""));
  const int fd = listener.accept();
  ASSERT_GE(fd, 0);
  auto session = server->newSession();
  const SideResult r = handshakeOn(session->session(), fd);
  EXPECT_EQ(r.rc, GNUTLS_E_NO_CIPHER_SUITES) << gnutls_strerror(r.rc);
  finish(session->session(), fd, r);
  const std::string out = outputUntil(peer, "s_client exited");
  EXPECT_NE(out.find("SSL alert number 40"), std::string::npos) << out;
}
