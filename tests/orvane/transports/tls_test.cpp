// TLS streams against openssl s_server / s_client and Python's ssl module,
// with keys and certificates made by openssl on the fly.

#include <stdexcept>

#include "fixture.hpp"
#include "orvane/streams/tlshostanchors.hpp"
#include "orvane/streams/tlsstream.hpp"
#include "support/support.hpp"
#include "tls_material.hpp"

using namespace orvane;
using nettest::await;
using nettest::Peer;
using tlstest::material;

namespace {

class TlsTest : public nettest::NetTest {
 protected:
  void SetUp() override {
    material();  // made before the descriptor count
    nettest::NetTest::SetUp();
  }
};

// Drives the event loop until the future ends or 20 seconds pass, then reads the stored error
// instead of letting it throw, so a test can compare type and text in one string. Any future that
// has not failed gives "<no error>", which matches no expected text.
template <class T>
std::string errorOf(const Future<T>& f) {
  orvane::pollFor(wait(f, seconds(20)));
  if (!f.failed()) return "<no error>";
  return std::string(f.errorObject()->name()) + ": " + f.errorObject()->message();
}

// An `openssl s_server -www` on a free port (TLS 1.2 only), serving the
// self-signed certificate, or another of `material()` and its key (and
// the chain after it).
struct SServer {
  Peer peer;
  Port port = 0;
  explicit SServer(const std::string& cert = "cert.pem", const std::string& key = "key.pem",
                   const std::string& chain = "")
      : peer(command(cert, key, chain)) {
    for (int i = 0; i < 20 && port == 0; ++i) {
      auto line = peer.readLine();
      if (line.rfind("ACCEPT", 0) == 0) port = Port(std::stoi(line.substr(line.rfind(':') + 1)));
    }
  }
  // Port 0 lets the system choose a free one, and -naccept 1 makes the server leave after a single
  // connection. A server therefore serves one Client, and a test that connects again needs a new
  // SServer.
  static std::vector<std::string> command(const std::string& cert, const std::string& key, const std::string& chain) {
    std::vector<std::string> argv{"openssl",  "s_server",
                                  "-tls1_2",  "-www",
                                  "-accept",  "0",
                                  "-naccept", "1",
                                  "-cert",    material().path(cert.c_str()),
                                  "-key",     material().path(key.c_str())};
    if (!chain.empty()) argv.insert(argv.end(), {"-cert_chain", material().path(chain.c_str())});
    return argv;
  }
};

struct Client {
  StreamTransportRef t;
  AsyncStreamReaderRef r;
  AsyncStreamWriterRef w;
  TLSAsyncStreamRef tls;
  Client(Port port, TrustAnchorStoreRef anchors, EnumSet<TLSFlags> flags = {},
         const std::string& serverName = "localhost") {
    t = await(connect(initTAddress("127.0.0.1", port)));
    r = newAsyncStreamReader(t);
    w = newAsyncStreamWriter(t);
    // TLS 1.2 is both the lowest and the highest version offered, the same as the -tls1_2 that
    // SServer passes. Null anchors mean the set in use when the stream is made.
    tls = newTLSClientAsyncStream(r, w, serverName, 16384, TLSVersion::TLS12, TLSVersion::TLS12, flags, anchors);
  }
  // Closes from the top layer down, because closing the TLS writer may still send a close
  // notification through the plain writer and the transport below it.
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
  // The self-signed certificate is its own anchor here, so the chain links without a CA.
  Client c(srv.port, newTrustAnchorStore(material().certPem));
  await(handshake(c.tls), seconds(20));
  EXPECT_TRUE(c.tls->handshaked);
  // An HTTP/1.0 request without keep-alive: the server closes after the page, and that is what
  // lets the read below, which runs to the end of the data, complete.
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
  // With no anchors given, the set in use applies, and it does not hold the certificate the test
  // made for itself.
  Client c(srv.port, nullptr);
  EXPECT_EQ(errorOf(handshake(c.tls)),
            "TLSCertificateError: (X509NotTrusted) Chain could not be linked to a trust anchor (code: 62)");
  // The reader keeps its failure as an exception_ptr, which gives no access to the object inside,
  // so it is rethrown and caught by reference to reach errCode. The null test comes first because
  // rethrowing an empty exception_ptr is undefined.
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

// NoVerifyHost drops the demand for a trusted chain, yet the name is still compared: the same
// untrusted certificate passes for "localhost" and is refused with code 56, not 62, for
// "other.example".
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
              "TLSCertificateError: (X509BadServerName) Expected server name was not found in the chain (code: 56)");
    // The TLS streams close before the plain ones they run on. Naming the base reference type
    // gives both elements of the braced list one type, without which the loop would not compile.
    for (auto x : {AsyncStreamReaderRef(tls->reader), r}) await(closeWait(x));
    for (auto x : {AsyncStreamWriterRef(tls->writer), w}) await(closeWait(x));
    await(closeWait(t));
  }
}

// The certificate refusal a failed handshake of `c` stored, or null.
const TLSCertificateError* refusalOf(const Client& c) { return certificateRefusal(c.tls->reader->error); }

// BearSSL matches a host against a certificate's DNS names (or its common
// name) only: an IP address host is matched here against its iPAddress
// names, and a DNS name written as the address, and is sent as no server
// name. A certificate for other names than the host asked says which.
TEST_F(TlsTest, AnIpAddressHostIsMatchedAgainstTheCertificatesAddresses) {
  // In the order certificateHostNames gives them: DNS names first, then addresses. The comparison
  // below is of whole vectors, so the order counts.
  const std::vector<std::string> nodeNames{"node.example", "127.0.0.1", "::1"};
  const struct {
    const char* host;
    const char* cert;
    const char* key;
    bool trusted;
    std::vector<std::string> names;  // of a refusal
  } cases[] = {
      {"127.0.0.1", "node.pem", "node.key", true, {}},
      {"::1", "node.pem", "node.key", true, {}},
      {"node.example", "node.pem", "node.key", true, {}},
      {"10.1.2.3", "node.pem", "node.key", false, nodeNames},
      {"other.example", "node.pem", "node.key", false, nodeNames},
      {"127.0.0.1", "cert.pem", "key.pem", false, {"localhost"}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.host) + " against " + t.cert);
    SServer srv(t.cert, t.key);
    ASSERT_NE(srv.port, 0);
    Client c(srv.port, newTrustAnchorStore(material().caPem + material().certPem), {}, t.host);
    if (t.trusted) {
      await(handshake(c.tls), seconds(20));
      // The certificates seen during the handshake are needed only to explain a refusal; after a
      // success the first one must have been released.
      EXPECT_TRUE(c.tls->seen.first.empty()) << "the chain is kept past the handshake";
    } else {
      EXPECT_EQ(errorOf(handshake(c.tls)),
                "TLSCertificateError: (X509BadServerName) Expected server name was not found in the chain (code: 56)");
      const TLSCertificateError* refusal = refusalOf(c);
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(refusal->serverName, t.host);
      ASSERT_TRUE(refusal->facts);
      EXPECT_EQ(certificateHostNames(*refusal->facts), t.names);
    }
    c.closeAll();
  }
}

// A chain no anchor links: the refusal says what the server sent (for the
// words that name the fix) and which anchors it was checked against.
TEST_F(TlsTest, ARefusedChainSaysWhatTheServerSent) {
  // Attributes appear in the order the certificate holds them, which is the order of the -subj
  // option that made it.
  const std::string caName = "CN=Test Root CA, O=Sorvel Tests";
  const struct {
    const char* what;
    const char* cert;
    const char* key;
    const char* chain;
    const char* host;
    // The number of certificates the server sent. It tells the first two cases apart: in the first
    // the top one is the CA, which issued itself, and in the second it is the node's, issued by
    // that CA, so topIssuer is the same text in both.
    size_t length;
    std::string subject, topIssuer;
    bool selfIssued;
  } cases[] = {
      {"a CA's certificate and the CA's after it", "node.pem", "node.key", "ca.pem", "node.example", 2,
       "CN=node.example, O=Sorvel Tests", caName, false},
      {"a CA's certificate alone", "node.pem", "node.key", "", "node.example", 1, "CN=node.example, O=Sorvel Tests",
       caName, false},
      {"a self-signed certificate", "cert.pem", "key.pem", "", "localhost", 1, "CN=localhost", "CN=localhost", true},
  };
  // Taken before any connection, to compare with what each refusal reports. The clients below pass
  // null anchors and so are checked against this set.
  const TrustAnchorSetRef inUse = trustAnchorsInUse();
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    SServer srv(t.cert, t.key, t.chain);
    ASSERT_NE(srv.port, 0);
    Client c(srv.port, nullptr, {}, t.host);
    EXPECT_EQ(errorOf(handshake(c.tls)),
              "TLSCertificateError: (X509NotTrusted) Chain could not be linked to a trust anchor (code: 62)");
    const TLSCertificateError* refusal = refusalOf(c);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->errCode, 62);
    EXPECT_EQ(refusal->chainLength, t.length);
    // Both are read through below, so a missing one must end the test here.
    ASSERT_TRUE(refusal->facts && refusal->top);
    EXPECT_EQ(refusal->facts->subject, t.subject);
    EXPECT_EQ(refusal->facts->selfIssued, t.selfIssued);
    EXPECT_EQ(refusal->top->issuer, t.topIssuer);
    EXPECT_EQ(refusal->anchorsOrigin, inUse->origin);
    EXPECT_EQ(refusal->anchorsCount, inUse->anchors.size());
    c.closeAll();
  }
}

// A stream checks its server against the anchors in use when it was made:
// the host's, once the start made them so, and no others.
TEST_F(TlsTest, StreamsCheckServersAgainstTheAnchorsInUse) {
  const TrustAnchorSetRef before = trustAnchorsInUse();
  // The anchors in use are shared by the whole process. Restoring them in a destructor also covers
  // an ASSERT that returns early; otherwise later tests would run against the one test CA.
  struct Restore {
    TrustAnchorSetRef set;
    ~Restore() { useTrustAnchors(set); }
  } restore{before};
  TrustAnchorPlaces places;
  places.files = {material().path("ca.pem")};
  places.fileFromVariable = true;
  const HostTrustAnchors host = readHostTrustAnchors(places);
  // One file holding one certificate gives one anchor. This also shows that no default bundle or
  // directory was added to the places.
  ASSERT_EQ(host.set->anchors.size(), 1u);
  useTrustAnchors(host.set);
  {
    SServer srv("node.pem", "node.key");
    ASSERT_NE(srv.port, 0);
    // Null anchors again, so the node's certificate can pass only through the CA that
    // useTrustAnchors has just put in use.
    Client c(srv.port, nullptr, {}, "node.example");
    await(handshake(c.tls), seconds(20));
    c.closeAll();
  }
  {
    // Only those: a server they do not link is refused, naming them.
    SServer srv;
    ASSERT_NE(srv.port, 0);
    Client c(srv.port, nullptr);
    EXPECT_EQ(errorOf(handshake(c.tls)),
              "TLSCertificateError: (X509NotTrusted) Chain could not be linked to a trust anchor (code: 62)");
    ASSERT_NE(refusalOf(c), nullptr);
    EXPECT_EQ(refusalOf(c)->anchorsOrigin, material().path("ca.pem"));
    EXPECT_EQ(refusalOf(c)->anchorsCount, 1u);
    c.closeAll();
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
  // The script prints its port as its first line, after listen, so a connection made once the line
  // is read finds the socket ready.
  Peer p(nettest::py(script, {material().path("cert.pem"), material().path("key.pem")}));
  Port port = Port(std::stoi(p.readLine()));
  Client c(port, newTrustAnchorStore(material().certPem));
  // No handshake call comes first: the write brings the handshake about and completes after it.
  // The script's recv waits for these bytes before it answers and closes.
  await(write(c.tls->writer, std::string("req")), seconds(20));
  // The 12 bytes of "partial body" do arrive, but the read must fail rather than return them:
  // without a close notification, the end of the connection cannot be told from a cut.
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
  // Started before the client process exists and awaited only after it, so the accept is already
  // pending when s_client connects.
  auto a = accept(srv);
  // The self-signed certificate serves as the CA file, and -verify_return_error makes s_client
  // give up on a verification failure instead of going on, so its exit code also covers the
  // certificate.
  Peer cl({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(localAddress(srv).port), "-quiet",
           "-verify_return_error", "-CAfile", material().path("cert.pem"), "-servername", "localhost"});
  // Written before the handshake has begun: the text waits in the process's standard input until
  // s_client has a session to send it through.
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
  // The 1024 asked for on both sides is too small for BearSSL's full-size records in both
  // directions. The check on sbuffer below shows that the client's buffer is raised to
  // BR_SSL_BUFSIZE_BIDI.
  auto server = newTLSServerAsyncStream(sr, sw, key, cert, {.bufferSize = 1024});
  auto client = newTLSClientAsyncStream(cr, cw, "localhost", 1024, TLSVersion::TLS12, TLSVersion::TLS12, {},
                                        newTrustAnchorStore(material().certPem));
  EXPECT_EQ(client->sbuffer.size(), size_t(BR_SSL_BUFSIZE_BIDI));
  std::vector<uint8_t> big(300000);
  // A pattern that varies from byte to byte, so lost or reordered data shows up in the comparison:
  // index 9 gives 279, kept as 23 in a byte.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31);
  // Both ends run on this one event loop, so neither may be awaited before the other has started.
  // The client has no handshake call; its write starts its half.
  auto hs = handshake(server);
  auto wr = write(client->writer, big);
  std::vector<uint8_t> got(big.size());
  // The read comes before awaiting the write, since 300000 bytes are far more than the TLS buffer
  // holds and the write may not finish until the server has drained them.
  await(readExactly(server->reader, got.data(), int(got.size())), seconds(30));
  await(wr);
  await(hs);
  EXPECT_EQ(got, big);
  await(write(client->writer, std::vector<uint8_t>{}));  // an empty write sends nothing
  // Client closes: its close notification ends the server's data cleanly.
  await(closeWait(client->writer));
  uint8_t b[4];
  // Zero bytes is how the end of the data reads. The state checked next tells a proper end,
  // Finished, from a failure.
  EXPECT_EQ(await(readOnce(server->reader, b, 4)), 0);
  EXPECT_EQ(server->reader->state, AsyncStreamState::Finished);
  // The client's writer is missing from these lists because it was closed above to send the
  // notification.
  for (auto x : {AsyncStreamReaderRef(client->reader), AsyncStreamReaderRef(server->reader), sr, cr})
    await(closeWait(x));
  for (auto x : {AsyncStreamWriterRef(server->writer), sw, cw}) await(closeWait(x));
}

TEST_F(TlsTest, PeerClosingDuringHandshakeEndsWithWriteEof) {
  nettest::TransportPair p;
  auto r = newAsyncStreamReader(p.client);
  auto w = newAsyncStreamWriter(p.client);
  auto tls = newTLSClientAsyncStream(r, w, "localhost");
  // Not awaited here: the server side never answers, so the handshake can end only through the
  // shutdown that follows.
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
  // The first byte is 'H', 0x48, while TLS record types run from 0x14 to 0x18, so one byte is
  // enough to tell that no TLS server is answering.
  await(write(p.server, std::string_view("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")));
  EXPECT_EQ(errorOf(hs), "TLSServerNotTlsError: " + std::string(kServerNotTls) + ": its first bytes are no TLS record");
  // Keeps the real error object, so that the cases below test the type the handshake produced and
  // not a copy built by the test. It outlives the streams closed next.
  const std::exception_ptr notTls = tls->reader->error;
  EXPECT_TRUE(serverAnsweredWithoutTls(notTls));
  for (auto x : {AsyncStreamReaderRef(tls->reader), r}) await(closeWait(x));
  for (auto x : {AsyncStreamWriterRef(tls->writer), w}) await(closeWait(x));

  // Puts the error under the given number of CatchableError layers, each holding the previous one
  // as its cause: 3 gives wrapped(wrapped(wrapped(error))). With 0 the error would come back as it
  // is.
  const auto wrapped = [](const std::exception_ptr& in, int times) {
    std::exception_ptr out = in;
    for (int i = 0; i < times; ++i) out = std::make_exception_ptr(results::CatchableError("wrapped", out));
    return out;
  };
  const std::exception_ptr otherHandshake = std::make_exception_ptr(newTLSStreamProtocolError(62));
  const std::exception_ptr wordsAlone =
      std::make_exception_ptr(results::CatchableError("Could not connect: " + std::string(kServerNotTls)));
  // The answer must follow the type of an error in the chain, however deep, and not its text. The
  // two cases that carry the words of kServerNotTls under another type must therefore give false,
  // and so must a null pointer.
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

// Each refused construction throws at once, and ADD_FAILURE marks a call that returned instead.
// The same two plain streams serve every attempt, so a failed one must leave them usable.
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
    // BearSSL keeps the server name in a 256-byte field with its ending zero, so 300 characters
    // cannot fit.
    newTLSClientAsyncStream(r, w, std::string(300, 'a'));
    ADD_FAILURE();
  } catch (const TLSStreamInitError& e) {
    EXPECT_EQ(e.message(), "Could not initialize TLS layer");
  }
  // The empty name refused above is accepted once NoVerifyServerName says there is none to check.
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
  // Two certificates and then a key in one text. Each loader must pick out its own kind: the
  // certificate loader takes two and passes over the key, and the key loader finds the key behind
  // them.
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
  // Half of the text has a BEGIN line but no END line, which is a different error from the empty
  // text above.
  EXPECT_EQ(err([&] { pemDecode(m.certPem.substr(0, m.certPem.size() / 2)); }), "Invalid PEM encoding");
  EXPECT_EQ(err([&] { initTLSCertificate(m.keyPem); }), "Could not find any certificates");
  EXPECT_EQ(err([] { initTLSPrivateKeyDer(std::vector<uint8_t>{}); }), "Incorrect private key");
  // Valid PEM contents cut in the middle: the decoder starts on a key and runs out of bytes, so
  // its own code 34 is reported, whereas the empty input above gives the general "Incorrect
  // private key".
  auto der = pemDecode(m.keyPem)[0].data;
  der.resize(der.size() / 2);
  EXPECT_EQ(err([&] { initTLSPrivateKeyDer(der); }), "(X509TruncatedError) Truncated certificate (code: 34)");
  auto rsaLabel = svptest::runCommand({"openssl", "pkey", "-traditional", "-in", m.path("key.pem")}, "", 30);
  // The older "RSA PRIVATE KEY" label is not one the key loader accepts, even though the key is
  // the same. The check runs only if the installed openssl wrote that label.
  if (rsaLabel.out.find("RSA PRIVATE KEY") != std::string::npos) {
    EXPECT_EQ(err([&] { initTLSPrivateKey(rsaLabel.out); }), "Could not find private key");
  }
  EXPECT_GT(TAs_NUM, 100u);
}

TEST(TlsKeys, ErrorTexts) {
  EXPECT_EQ(sslErrorMsg(0), "(NoError) No error");
  EXPECT_EQ(sslErrorMsg(62), "(X509NotTrusted) Chain could not be linked to a trust anchor");
  // Alert codes are offsets: 296 is 256 + 40, an alert received, and 552 is 512 + 40, one sent. At
  // the edges, 512 still reads as received alert 256, and 256 alone, with no alert number added,
  // is unknown.
  EXPECT_EQ(sslErrorMsg(296), "(RecvFatalAlert) Fatal alert (40) received from the peer");
  EXPECT_EQ(sslErrorMsg(552), "(SendFatalAlert) Fatal alert (40) sent to the peer");
  EXPECT_EQ(sslErrorMsg(512), "(RecvFatalAlert) Fatal alert (256) received from the peer");
  // A code without a text of its own is shown by its number, so the message still identifies it.
  EXPECT_EQ(sslErrorMsg(11), "(11) Unknown error");
  EXPECT_EQ(sslErrorMsg(256), "(256) Unknown error");
  // The error's message is the text for its code with "(code: 54)" added, the form the handshake
  // tests above compare with.
  auto e = newTLSStreamProtocolError(54);
  EXPECT_EQ(e.errCode, 54);
  EXPECT_EQ(e.message(), "(X509Expired) Certificate is expired or not yet valid (code: 54)");
}

}  // namespace
