// The engine contexts against ngtcp2's own example client and server
// (HTTP/3 over GnuTLS, ALPN "h3") with a throw-away certificate: handshakes
// both ways, stream bytes, close, version negotiation, and what a server
// does with datagrams that are not QUIC.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvane/transports/datagram.hpp"
#include "quic_engine/context.hpp"
#include "quic_engine/errors.hpp"
#include "quic_engine/fixture.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"

using namespace quic_engine;
using orvane::DatagramTransportRef;
using orvane::TransportAddress;

namespace {

namespace fs = std::filesystem;

uint16_t freeUdpPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(s);
  return ntohs(a.sin_port);
}

// One context on its own loopback socket.
struct Side {
  QuicContextRef ctx;
  DatagramTransportRef udp;
  Side(bool server, std::shared_ptr<const TLSConfig> tls) {
    ctx = QuicContextRef(new QuicContext(server, std::move(tls), DefaultQuicEngineConfig));
    QuicContextRef c = ctx;
    udp = orvane::newDatagramTransport(
        [c](DatagramTransportRef t, TransportAddress from) -> orvane::Future<void> {
          try {
            auto data = orvane::peekMessage(t);
            c->packetIn(data, orvane::localAddress(t), from);
            c->processWhenReady();
          } catch (const orvane::TransportError&) {
          }
          co_return;
        },
        orvane::initTAddress("127.0.0.1", 0));
    ctx->fd = orvane::toInt(udp->fd);
  }
  ~Side() { finish(); }
  TransportAddress local() const { return orvane::localAddress(udp); }
  void finish() {
    if (!ctx) return;
    ctx->stop();
    httptest::loopUntil([] { return false; }, 20);
    auto closing = orvane::closeWait(udp);
    httptest::loopUntil([&] { return closing.finished(); }, 5000);
    ctx = nullptr;
    udp = nullptr;
  }
};

std::shared_ptr<CustomCertificateVerifier> recordingVerifier(int& calls, size_t& chainLen) {
  return CustomCertificateVerifier::init([&calls, &chainLen](std::string_view, const CertificateChain& c) {
    ++calls;
    chainLen = c.size();
    return true;
  });
}

class QuicOracleTest : public ::testing::Test {
 protected:
  ThrowAwayCert cert;
};

TEST_F(QuicOracleTest, ClientAgainstNgtcp2Server) {
  uint16_t port = freeUdpPort();
  httptest::Peer server({"gtlsserver", "-q", "-d", (cert.dir / "htdocs").string(), "127.0.0.1", std::to_string(port),
                         (cert.dir / "key.pem").string(), (cert.dir / "cert.pem").string()});
  ASSERT_TRUE(server.started());
  int calls = 0;
  size_t chainLen = 0;
  auto tls = TLSConfig::init({}, {}, {"h3"}, recordingVerifier(calls, chainLen));
  Side client(false, tls);
  // The server may still be starting: the Initial is sent again until it answers.
  auto conn = client.ctx->dial(client.local(), orvane::initTAddress("127.0.0.1", port), nullptr);
  httptest::loopUntil([&] { return conn->connectedFut.finished(); }, 20000);
  ASSERT_TRUE(conn->connectedFut.completed());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(chainLen, 1u);
  EXPECT_EQ(conn->certChain.size(), 1u);

  // GET /hello.txt: a HEADERS frame whose QPACK block uses the static table
  // and literals only.
  auto s = conn->openStream();
  std::string block = std::string("\x00\x00\xd1\xd7\x51\x0a/hello.txt\x50\x09localhost", 27);
  std::string frame = std::string("\x01", 1) + char(block.size()) + block;
  s->write(bytesOf(frame));
  s->closeWrite();
  auto resp = readAll(s);
  if (conn->closeError()) {
    try {
      std::rethrow_exception(conn->closeError());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  ASSERT_FALSE(resp.empty());
  EXPECT_EQ(resp[0], 0x01);  // HEADERS first
  std::string text(resp.begin(), resp.end());
  EXPECT_NE(text.find("hello over quic\n"), std::string::npos);

  conn->close();
  EXPECT_TRUE(conn->isClosed());
  EXPECT_EQ(client.ctx->connectionCount(), 0u);
  client.finish();
}

TEST_F(QuicOracleTest, RefusedServerCertificateFailsTheDial) {
  uint16_t port = freeUdpPort();
  httptest::Peer server({"gtlsserver", "-q", "127.0.0.1", std::to_string(port), (cert.dir / "key.pem").string(),
                         (cert.dir / "cert.pem").string()});
  auto tls = TLSConfig::init(
      {}, {}, {"h3"}, CustomCertificateVerifier::init([](std::string_view, const CertificateChain&) { return false; }));
  Side client(false, tls);
  auto conn = client.ctx->dial(client.local(), orvane::initTAddress("127.0.0.1", port), nullptr);
  httptest::loopUntil([&] { return conn->connectedFut.finished(); }, 20000);
  ASSERT_TRUE(conn->connectedFut.failed());
  EXPECT_TRUE(conn->isClosed());
  client.finish();
}

// With address validation forced on: ngtcp2's client checks our Retry's
// integrity tag and the retry_scid transport parameter.
TEST_F(QuicOracleTest, ServerAgainstNgtcp2Client) {
  auto tls = TLSConfig::init(cert.cert(), cert.key(), {"h3"}, nullptr);
  Side server(true, tls);
  server.ctx->retryThreshold = 0;
  auto port = server.local().port;
  auto dl = cert.dir / "download";
  fs::create_directories(dl);
  httptest::Peer client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download=" + dl.string(), "127.0.0.1",
                         std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/hello.txt"});
  auto acc = server.ctx->accept();
  httptest::loopUntil([&] { return acc.finished(); }, 20000);
  ASSERT_TRUE(acc.completed());
  auto conn = acc.value();
  EXPECT_TRUE(conn->certChain.empty());  // no client certificate asked
  auto sf = conn->acceptStream();
  httptest::loopUntil([&] { return sf.finished(); }, 20000);
  ASSERT_TRUE(sf.completed());
  auto s = sf.value();
  auto req = readAll(s);
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req[0], 0x01);  // the request's HEADERS frame
  // :status 200, then the body in one DATA frame.
  s->write(bytesOf(std::string("\x01\x03\x00\x00\xd9\x00\x06served", 13)));
  s->closeWrite();
  int code = -2;
  httptest::loopUntil(
      [&] {
        int c = client.wait(1);
        if (c != -1) code = c;
        return code != -2;
      },
      20000);
  EXPECT_EQ(code, 0);
  // The client ends with HTTP/3's no-error code.
  httptest::loopUntil([&] { return conn->isClosed(); }, 5000);
  ASSERT_TRUE(conn->closeError());
  try {
    std::rethrow_exception(conn->closeError());
  } catch (const ConnectionClosedError& e) {
    EXPECT_EQ(e.message(), "connection closed by peer with application error 256");
  }
  std::ifstream in(dl / "hello.txt");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "served");
  EXPECT_EQ(server.ctx->retriesSent(), 1u);
  server.finish();
}

TEST_F(QuicOracleTest, ServerAnswersAnotherVersionAndDropsGarbage) {
  auto tls = TLSConfig::init(cert.cert(), cert.key(), {"h3"}, nullptr);
  Side server(true, tls);
  auto port = server.local().port;
  // Garbage, truncated and oversized datagrams first.
  int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage to;
  socklen_t tl;
  orvane::toSAddr(server.local(), to, tl);
  std::vector<std::vector<uint8_t>> junk = {
      {0x00},
      {0xc0, 0x00, 0x00},
      std::vector<uint8_t>(1300, 0xff),
      std::vector<uint8_t>(65000, 0xc3),
      svptest::fromHex("c000000001088394c8f03e5157"),
      svptest::fromHex("4101020304050607080910"),
      svptest::fromHex("c0ff00001d04a1b2c3d40000")};  // another version, but too short to be answered
  for (auto& j : junk) ::sendto(raw, j.data(), j.size(), 0, reinterpret_cast<sockaddr*>(&to), tl);
  ::close(raw);
  // A client that starts with a reserved version; its debug output lists
  // the versions our Version Negotiation packet offers.
  httptest::Peer client({"sh", "-c",
                         "exec gtlsclient --no-http-dump --version=0x1a2a3a4a 127.0.0.1 " + std::to_string(port) +
                             " https://127.0.0.1:" + std::to_string(port) + "/ 2>&1"});
  std::vector<std::string> offered;
  bool refused = false;
  for (int i = 0; i < 400 && !refused; ++i) {
    std::string line = client.readLineLooping(10000);
    if (line.empty()) break;
    auto at = line.find("VN v=");
    if (at != std::string::npos) offered.push_back(line.substr(at + 5));
    refused = line.find("ERR_RECV_VERSION_NEGOTIATION") != std::string::npos;
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(offered, std::vector<std::string>{"0x00000001"});
  EXPECT_EQ(server.ctx->connectionCount(), 0u);  // neither the junk nor the other version made one
  server.finish();
}

}  // namespace
