// TLS streams against openssl s_server / s_client and Python's ssl module,
// with keys and certificates made by openssl on the fly.

#include <filesystem>
#include <stdexcept>

#include "fixture.hpp"
#include "orvane/streams/tlsstream.hpp"
#include "support/support.hpp"

using namespace orvane;
using nettest::await;
using nettest::Peer;

namespace {

namespace fs = std::filesystem;

// A self-signed certificate for "localhost" and its key, made once.
struct Material {
  fs::path dir;
  std::string certPem, keyPem, ecKeyPem;
  Material() {
    dir = fs::temp_directory_path() / ("svp-h-net-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string(), ec = (dir / "ec.pem").string();
    auto r1 = svptest::runCommand(
        {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key}, "", 60);
    auto r2 = svptest::runCommand({"openssl", "req", "-x509", "-key", key, "-out", cert, "-days", "2", "-subj",
                                   "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
                                  "", 60);
    auto r3 = svptest::runCommand(
        {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec}, "", 60);
    EXPECT_EQ(r1.exitCode + r2.exitCode + r3.exitCode, 0) << r1.err << r2.err << r3.err;
    certPem = svptest::readTextFile(cert);
    keyPem = svptest::readTextFile(key);
    ecKeyPem = svptest::readTextFile(ec);
  }
  ~Material() { fs::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }
};

Material& material() {
  static Material m;
  return m;
}

class TlsTest : public nettest::NetTest {
 protected:
  void SetUp() override {
    material();  // made before the descriptor count
    nettest::NetTest::SetUp();
  }
};

template <class T>
std::string errorOf(const Future<T>& f) {
  orvane::pollFor(wait(f, seconds(20)));
  if (!f.failed()) return "<no error>";
  return std::string(f.errorObject()->name()) + ": " + f.errorObject()->message();
}

// An `openssl s_server -www` on a free port (TLS 1.2 only).
struct SServer {
  Peer peer;
  Port port = 0;
  SServer()
      : peer({"openssl", "s_server", "-tls1_2", "-www", "-accept", "0", "-naccept", "1", "-cert",
              material().path("cert.pem"), "-key", material().path("key.pem")}) {
    for (int i = 0; i < 20 && port == 0; ++i) {
      auto line = peer.readLine();
      if (line.rfind("ACCEPT", 0) == 0) port = Port(std::stoi(line.substr(line.rfind(':') + 1)));
    }
  }
};

struct Client {
  StreamTransportRef t;
  AsyncStreamReaderRef r;
  AsyncStreamWriterRef w;
  TLSAsyncStreamRef tls;
  Client(Port port, TrustAnchorStoreRef anchors, EnumSet<TLSFlags> flags = {}) {
    t = await(connect(initTAddress("127.0.0.1", port)));
    r = newAsyncStreamReader(t);
    w = newAsyncStreamWriter(t);
    tls = newTLSClientAsyncStream(r, w, "localhost", 16384, TLSVersion::TLS12, TLSVersion::TLS12, flags, anchors);
  }
  void closeAll() {
    await(closeWait(tls->reader));
    await(closeWait(tls->writer));
    await(closeWait(r));
    await(closeWait(w));
    await(closeWait(t));
  }
};

TEST_F(TlsTest, ClientVerifiesLocalServerThroughTestAnchor) {
  SServer srv;
  ASSERT_NE(srv.port, 0);
  Client c(srv.port, newTrustAnchorStore(material().certPem));
  await(handshake(c.tls), seconds(20));
  EXPECT_TRUE(c.tls->handshaked);
  await(write(c.tls->writer, std::string("GET / HTTP/1.0\r\n\r\n")));
  auto page = await(read(c.tls->reader), seconds(20));  // ends with the server's close notification
  std::string text(page.begin(), page.end());
  EXPECT_EQ(text.substr(0, 12), "HTTP/1.0 200");
  EXPECT_NE(text.find("Cipher"), std::string::npos) << text;
  EXPECT_EQ(c.tls->reader->state, AsyncStreamState::Finished);
  c.closeAll();
}

TEST_F(TlsTest, ClientRejectsUnknownIssuerWithX509Text) {
  SServer srv;
  ASSERT_NE(srv.port, 0);
  Client c(srv.port, nullptr);
  EXPECT_EQ(errorOf(handshake(c.tls)),
            "TLSStreamProtocolError: (X509NotTrusted) Chain could not be linked to a trust anchor (code: 62)");
  auto* e = dynamic_cast<TLSStreamProtocolError*>(c.tls->reader->error ? [&] {
    try {
      std::rethrow_exception(c.tls->reader->error);
    } catch (TLSStreamProtocolError& x) {
      return &x;
    }
  }() : nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->errCode, 62);
  EXPECT_EQ(c.tls->reader->state, AsyncStreamState::Error);
  c.closeAll();
}

TEST_F(TlsTest, NoVerifyHostAcceptsSelfSignedButNotWrongName) {
  {
    SServer srv;
    ASSERT_NE(srv.port, 0);
    Client c(srv.port, nullptr, {TLSFlags::NoVerifyHost});
    await(handshake(c.tls), seconds(20));
    c.closeAll();
  }
  {
    SServer srv;
    ASSERT_NE(srv.port, 0);
    auto t = await(connect(initTAddress("127.0.0.1", srv.port)));
    auto r = newAsyncStreamReader(t);
    auto w = newAsyncStreamWriter(t);
    auto tls = newTLSClientAsyncStream(r, w, "other.example", 16384, TLSVersion::TLS12, TLSVersion::TLS12,
                                       {TLSFlags::NoVerifyHost});
    EXPECT_EQ(errorOf(handshake(tls)),
              "TLSStreamProtocolError: (X509BadServerName) Expected server name was not found in the chain (code: 56)");
    for (auto x : {AsyncStreamReaderRef(tls->reader), r}) await(closeWait(x));
    for (auto x : {AsyncStreamWriterRef(tls->writer), w}) await(closeWait(x));
    await(closeWait(t));
  }
}

TEST_F(TlsTest, TruncatedResponseIsAnError) {
  // Python's SSLSocket.close() drops the connection without a close notification.
  const char* script = R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
print(s.getsockname()[1])
c, _ = s.accept()
t = ctx.wrap_socket(c, server_side=True)
t.recv(100)
t.sendall(b'partial body')
t.close()
)";
  Peer p(nettest::py(script, {material().path("cert.pem"), material().path("key.pem")}));
  Port port = Port(std::stoi(p.readLine()));
  Client c(port, newTrustAnchorStore(material().certPem));
  await(write(c.tls->writer, std::string("req")), seconds(20));
  auto all = read(c.tls->reader);
  EXPECT_EQ(errorOf(all),
            "TLSStreamProtocolError: (SslIoError) I/O error or premature close on underlying transport stream (code: "
            "31)");
  c.closeAll();
}

TEST_F(TlsTest, ServerServesOpensslClientAndSendsCloseNotify) {
  auto key = initTLSPrivateKey(material().keyPem);
  auto cert = initTLSCertificate(material().certPem);
  auto srv = createStreamServer(initTAddress("127.0.0.1", 0));
  auto a = accept(srv);
  Peer cl({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(localAddress(srv).port), "-quiet",
           "-verify_return_error", "-CAfile", material().path("cert.pem"), "-servername", "localhost"});
  cl.writeInput("hello server\n");
  auto t = await(a);
  auto r = newAsyncStreamReader(t);
  auto w = newAsyncStreamWriter(t);
  auto tls = newTLSServerAsyncStream(r, w, key, cert, {.bufferSize = 33178});
  await(handshake(tls), seconds(20));
  EXPECT_EQ(await(readLine(tls->reader, 0, "\n"), seconds(20)), "hello server");
  await(write(tls->writer, std::string("hello client\n")));
  await(closeWait(tls->writer));  // sends the close notification
  EXPECT_EQ(cl.readLine(), "hello client");
  EXPECT_EQ(cl.wait(), 0);  // s_client saw a clean end
  await(closeWait(tls->reader));
  for (auto x : {r}) await(closeWait(x));
  await(closeWait(w));
  await(closeWait(t));
  await(closeWait(srv));
}

TEST_F(TlsTest, OwnClientAndServerOverLoopback) {
  auto key = initTLSPrivateKey(material().keyPem);
  auto cert = initTLSCertificate(material().certPem);
  nettest::TransportPair p;
  auto sr = newAsyncStreamReader(p.server);
  auto sw = newAsyncStreamWriter(p.server);
  auto cr = newAsyncStreamReader(p.client);
  auto cw = newAsyncStreamWriter(p.client);
  auto server = newTLSServerAsyncStream(sr, sw, key, cert, {.bufferSize = 1024});
  auto client = newTLSClientAsyncStream(cr, cw, "localhost", 1024, TLSVersion::TLS12, TLSVersion::TLS12, {},
                                        newTrustAnchorStore(material().certPem));
  EXPECT_EQ(client->sbuffer.size(), size_t(BR_SSL_BUFSIZE_BIDI));
  std::vector<uint8_t> big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31);
  auto hs = handshake(server);
  auto wr = write(client->writer, big);
  std::vector<uint8_t> got(big.size());
  await(readExactly(server->reader, got.data(), int(got.size())), seconds(30));
  await(wr);
  await(hs);
  EXPECT_EQ(got, big);
  await(write(client->writer, std::vector<uint8_t>{}));  // an empty write sends nothing
  // Client closes: its close notification ends the server's data cleanly.
  await(closeWait(client->writer));
  uint8_t b[4];
  EXPECT_EQ(await(readOnce(server->reader, b, 4)), 0);
  EXPECT_EQ(server->reader->state, AsyncStreamState::Finished);
  for (auto x : {AsyncStreamReaderRef(client->reader), AsyncStreamReaderRef(server->reader), sr, cr})
    await(closeWait(x));
  for (auto x : {AsyncStreamWriterRef(server->writer), sw, cw}) await(closeWait(x));
}

TEST_F(TlsTest, PeerClosingDuringHandshakeEndsWithWriteEof) {
  nettest::TransportPair p;
  auto r = newAsyncStreamReader(p.client);
  auto w = newAsyncStreamWriter(p.client);
  auto tls = newTLSClientAsyncStream(r, w, "localhost");
  auto hs = handshake(tls);  // the client hello leaves at once
  await(shutdownWait(p.server));
  EXPECT_EQ(errorOf(hs), "AsyncStreamWriteEOFError: Stream finished or remote side dropped connection");
  for (auto x : {AsyncStreamReaderRef(tls->reader), r}) await(closeWait(x));
  for (auto x : {AsyncStreamWriterRef(tls->writer), w}) await(closeWait(x));
}

// A plain-HTTP server answers the client hello with a 400 page: the
// handshake ends on its first byte, which starts no TLS record, with an
// error of its own type, found under the wrappings the clients add. A
// handshake's other failures, and the words alone, are not it.
TEST_F(TlsTest, APlainServersAnswerToTheHandshakeIsNotTls) {
  nettest::TransportPair p;
  auto r = newAsyncStreamReader(p.client);
  auto w = newAsyncStreamWriter(p.client);
  auto tls = newTLSClientAsyncStream(r, w, "localhost");
  auto hs = handshake(tls);
  await(write(p.server, std::string_view("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")));
  EXPECT_EQ(errorOf(hs), "TLSServerNotTlsError: " + std::string(kServerNotTls) + ": its first bytes are no TLS record");
  const std::exception_ptr notTls = tls->reader->error;
  EXPECT_TRUE(serverAnsweredWithoutTls(notTls));
  for (auto x : {AsyncStreamReaderRef(tls->reader), r}) await(closeWait(x));
  for (auto x : {AsyncStreamWriterRef(tls->writer), w}) await(closeWait(x));

  const auto wrapped = [](const std::exception_ptr& in, int times) {
    std::exception_ptr out = in;
    for (int i = 0; i < times; ++i) out = std::make_exception_ptr(results::CatchableError("wrapped", out));
    return out;
  };
  const std::exception_ptr otherHandshake = std::make_exception_ptr(newTLSStreamProtocolError(62));
  const std::exception_ptr wordsAlone =
      std::make_exception_ptr(results::CatchableError("Could not connect: " + std::string(kServerNotTls)));
  const struct {
    const char* what;
    std::exception_ptr failure;
    bool notTls;
  } cases[] = {
      {"a connection's error over the handshake's", wrapped(notTls, 1), true},
      {"a call's, over the connection's, over the handshake's", wrapped(notTls, 3), true},
      {"an untrusted chain", wrapped(otherHandshake, 2), false},
      {"the words in a message", wrapped(wordsAlone, 1), false},
      {"no error", nullptr, false},
      {"not a catchable error", std::make_exception_ptr(std::runtime_error(std::string(kServerNotTls))), false},
  };
  for (const auto& c : cases) EXPECT_EQ(serverAnsweredWithoutTls(c.failure), c.notTls) << c.what;
}

TEST_F(TlsTest, ConstructionErrors) {
  nettest::TransportPair p;
  auto r = newAsyncStreamReader(p.client);
  auto w = newAsyncStreamWriter(p.client);
  try {
    newTLSClientAsyncStream(r, w, "");
    ADD_FAILURE();
  } catch (const TLSStreamInitError& e) {
    EXPECT_EQ(e.message(), "serverName must not be empty string");
  }
  try {
    newTLSClientAsyncStream(r, w, std::string(300, 'a'));
    ADD_FAILURE();
  } catch (const TLSStreamInitError& e) {
    EXPECT_EQ(e.message(), "Could not initialize TLS layer");
  }
  auto ok = newTLSClientAsyncStream(r, w, "", 0, TLSVersion::TLS12, TLSVersion::TLS12, {TLSFlags::NoVerifyServerName});
  await(closeWait(ok->reader));
  await(closeWait(ok->writer));
  try {
    newTLSServerAsyncStream(r, w, nullptr, initTLSCertificate(material().certPem));
    ADD_FAILURE();
  } catch (const TLSStreamProtocolError& e) {
    EXPECT_EQ(e.message(), "Incorrect private key");
  }
  await(closeWait(r));
  await(closeWait(w));
}

TEST(TlsKeys, PemKeysAndCertificates) {
  auto& m = material();
  auto rsa = initTLSPrivateKey(m.keyPem);
  EXPECT_EQ(rsa->kind, TLSKeyType::RSA);
  EXPECT_EQ(rsa->rsakey.n_bitlen, 2048u);
  auto ec = initTLSPrivateKey(m.ecKeyPem);
  EXPECT_EQ(ec->kind, TLSKeyType::EC);
  EXPECT_EQ(ec->eckey.curve, BR_EC_secp256r1);
  EXPECT_EQ(ec->eckey.xlen, 32u);
  auto both = m.certPem + m.certPem + m.keyPem;
  auto elems = pemDecode(both);
  ASSERT_EQ(elems.size(), 3u);
  EXPECT_EQ(elems[0].name, "CERTIFICATE");
  EXPECT_EQ(elems[2].name, "PRIVATE KEY");
  EXPECT_EQ(initTLSCertificate(both)->certs.size(), 2u);
  EXPECT_EQ(initTLSPrivateKey(both)->kind, TLSKeyType::RSA);
  auto err = [](auto f) {
    try {
      f();
    } catch (const TLSStreamProtocolError& e) {
      return e.message();
    }
    return std::string("<none>");
  };
  EXPECT_EQ(err([] { pemDecode(""); }), "Empty PEM message");
  EXPECT_EQ(err([&] { pemDecode(m.certPem.substr(0, m.certPem.size() / 2)); }), "Invalid PEM encoding");
  EXPECT_EQ(err([&] { initTLSCertificate(m.keyPem); }), "Could not find any certificates");
  EXPECT_EQ(err([] { initTLSPrivateKeyDer(std::vector<uint8_t>{}); }), "Incorrect private key");
  auto der = pemDecode(m.keyPem)[0].data;
  der.resize(der.size() / 2);
  EXPECT_EQ(err([&] { initTLSPrivateKeyDer(der); }), "(X509TruncatedError) Truncated certificate (code: 34)");
  auto rsaLabel = svptest::runCommand({"openssl", "pkey", "-traditional", "-in", m.path("key.pem")}, "", 30);
  if (rsaLabel.out.find("RSA PRIVATE KEY") != std::string::npos) {
    EXPECT_EQ(err([&] { initTLSPrivateKey(rsaLabel.out); }), "Could not find private key");
  }
  EXPECT_GT(TAs_NUM, 100u);
}

TEST(TlsKeys, ErrorTexts) {
  EXPECT_EQ(sslErrorMsg(0), "(NoError) No error");
  EXPECT_EQ(sslErrorMsg(62), "(X509NotTrusted) Chain could not be linked to a trust anchor");
  EXPECT_EQ(sslErrorMsg(296), "(RecvFatalAlert) Fatal alert (40) received from the peer");
  EXPECT_EQ(sslErrorMsg(552), "(SendFatalAlert) Fatal alert (40) sent to the peer");
  EXPECT_EQ(sslErrorMsg(512), "(RecvFatalAlert) Fatal alert (256) received from the peer");
  EXPECT_EQ(sslErrorMsg(11), "(11) Unknown error");
  EXPECT_EQ(sslErrorMsg(256), "(256) Unknown error");
  auto e = newTLSStreamProtocolError(54);
  EXPECT_EQ(e.errCode, 54);
  EXPECT_EQ(e.message(), "(X509Expired) Certificate is expired or not yet valid (code: 54)");
}

}  // namespace
