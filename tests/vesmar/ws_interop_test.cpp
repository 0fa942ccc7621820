// Our server against real clients and our client against real servers:
// npm `ws` (Node) and Debian's python3-websockets, with and without
// permessage-deflate, on loopback.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>

#include "support/support.hpp"
#include "vesmar/ws_extensions.hpp"
#include "ws_fixture.hpp"

namespace {

using namespace vesmar;
using namespace wstest;

// Twice the largest payload of the client scenario, 8388608 bytes, so the limit does not get in
// the way of the echo.
constexpr int kMaxMessage = 16 * 1024 * 1024;

std::string nodePeer() { return (svptest::interopDir() / "ws_peer.mjs").string(); }
std::string pythonPeer() { return (svptest::interopDir() / "ws_peer.py").string(); }

// --- our echo server

struct EchoLog {
  std::vector<std::string> ends;  // how each session ended
};

// Runs one session from handshake to end and logs how it ended. The parameters are taken by value
// because a coroutine outlives the call that started it, and references could dangle after the
// first suspension. A failed handshake leaves through the exception and adds no entry.
Future<void> serveEcho(WSServerRef server, HttpRequest request, std::shared_ptr<EchoLog> log) {
  WSSessionRef ws = co_await handleRequest(server, std::move(request));
  std::string end;
  for (;;) {
    std::vector<uint8_t> msg;
    try {
      msg = co_await recvMsg(ws, kMaxMessage);
    } catch (const results::CatchableError& e) {
      // The error's name is put in front, which gives the "WSClosedError: ..." strings that the
      // tests compare. Catching it here also lets the callback finish normally.
      end = std::string(e.name()) + ": " + e.what();
      break;
    }
    // Read before the reply is sent, so it still describes the message just received.
    const bool binary = ws->binary;
    std::string asText(msg.begin(), msg.end());
    // A text message can order the server to close. In "close:4002:server" the second colon is at
    // index 10, so the code is the four characters from index 6 and the reason is "server". Binary
    // payloads are random and are therefore never taken as a command.
    if (!binary && asText.rfind("close:", 0) == 0) {
      auto second = asText.find(':', 6);
      co_await close(ws, static_cast<StatusCodes>(std::stoi(asText.substr(6, second - 6))), asText.substr(second + 1));
      end = "closed by us";
      break;
    }
    co_await send(ws, std::move(msg), binary ? Opcode::Binary : Opcode::Text);
  }
  log->ends.push_back(end);
}

struct EchoServer {
  WSServerRef ws = orvane::makeRef<WSServer>();
  HttpServerRef http;
  std::shared_ptr<EchoLog> log = std::make_shared<EchoLog>();
  bool secure = false;
  explicit EchoServer(bool deflate, const HttpServer::TlsSettings* tls = nullptr) {
    ws->rng = testRng();
    if (deflate) ws->factories = {deflateFactory()};
    // The callback captures these copies and not the EchoServer itself, so a session that is still
    // running keeps the server settings and the log alive.
    auto server = ws;
    auto l = log;
    HttpAsyncCallback cb = [server, l](HttpRequest r) { return serveEcho(server, std::move(r), l); };
    auto at = orvane::initTAddress("127.0.0.1", 0);
    secure = tls != nullptr;
    http = secure ? HttpServer::create(at, *tls, cb, {}, HttpHeadersTimeout())
                  : HttpServer::create(at, cb, {}, HttpHeadersTimeout());
    http->start();
  }
  ~EchoServer() {
    http->stop();
    // Waits for the close, so the server's sockets are gone before the fixture's teardown runs.
    await(http->closeWait());
  }
  std::string url() const {
    // The certificate is made out to "localhost", so the TLS address has to use that name and not
    // the number.
    return secure ? "wss://localhost:" + std::to_string(http->localAddress().port) + "/echo"
                  : "ws://127.0.0.1:" + std::to_string(http->localAddress().port) + "/echo";
  }
};

// --- our client scenario

std::vector<uint8_t> payloadOf(size_t n, bool binary, std::mt19937& rng) {
  // Both kinds are exactly n bytes long. Text has to be valid UTF-8, so it is built from a
  // two-byte character, with an "x" filling up odd sizes: 125 is 62 pairs plus one "x".
  if (binary) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }
  std::string s;
  for (size_t i = 0; i < n / 2; ++i) s += "\xc3\xa9";
  if (n % 2) s += "x";
  return bytes(s);
}

Future<std::string> clientScenario(std::string url, bool deflate, bool serverCloses,
                                   orvane::TrustAnchorStoreRef anchors = nullptr) {
  // Failures are returned as "FAIL ..." strings for the caller to compare, because the ASSERT
  // macros contain a plain return, which a coroutine may not have.
  ConnectSettings settings;
  settings.trustAnchors = anchors;
  settings.rng = testRng();
  if (deflate) settings.factories = {deflateFactory()};
  // Shared with the callback, which may be held by the session beyond this coroutine's own
  // variables.
  auto closeSeen = std::make_shared<std::string>();
  settings.onClose = [closeSeen](StatusCodes code, const std::string& reason) {
    *closeSeen = std::to_string(code) + " " + reason;
    return CloseResult{code, reason};  // echo the peer's code
  };
  auto pongSeen = std::make_shared<std::string>();
  settings.onPong = [pongSeen](std::span<const uint8_t> d) { pongSeen->assign(d.begin(), d.end()); };
  WSSessionRef ws = co_await connect(orvane::parseUri(url), settings);
  // With deflate there must be exactly one agreed extension; without it, one is a failure.
  if (deflate != (ws->extensions.size() == 1)) co_return "FAIL extensions " + std::to_string(ws->extensions.size());
  // A fixed seed gives the same payloads in each run.
  std::mt19937 rng(7);
  // The sizes sit on both sides of the frame format's length encodings: up to 125 fits the first
  // length field, 126 to 65535 takes two extra bytes, and 65536 and above takes eight.
  for (size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 1048576u, 8388608u}) {
    for (bool binary : {true, false}) {
      auto payload = payloadOf(n, binary, rng);
      co_await send(ws, payload, binary ? Opcode::Binary : Opcode::Text);
      auto got = co_await recvMsg(ws, kMaxMessage);
      if (got != payload || ws->binary != binary)
        co_return "FAIL size " + std::to_string(n) + (binary ? " binary" : " text");
    }
  }
  ws->frameSize = 4;  // "fragmented" in three frames
  co_await send(ws, std::string("fragmented"), Opcode::Text);
  ws->frameSize = 1048576;
  if (text(co_await recvMsg(ws, kMaxMessage)) != "fragmented") co_return "FAIL fragmented";
  // The pong travels on the same ordered stream ahead of the next echo, so the recvMsg for "after
  // ping" has passed it to onPong by the time it returns.
  co_await send(ws, bytes("hi there"), Opcode::Ping);
  co_await send(ws, std::string("after ping"), Opcode::Text);
  if (text(co_await recvMsg(ws, kMaxMessage)) != "after ping") co_return "FAIL after ping";
  if (*pongSeen != "hi there") co_return "FAIL pong '" + *pongSeen + "'";
  if (serverCloses) {
    // The echo server's close command. The next receive has to throw WSClosedError; another
    // exception would leave the coroutine and show up as a failed future.
    co_await send(ws, std::string("close:4002:server"), Opcode::Text);
    bool closed = false;
    try {
      co_await recvMsg(ws, kMaxMessage);
    } catch (const WSClosedError&) {
      closed = true;
    }
    if (!closed || ws->readyState != ReadyState::Closed) co_return "FAIL not closed";
    co_return "OK peer closed " + *closeSeen;
  }
  co_await close(ws, 4000, "client done");
  if (ws->readyState != ReadyState::Closed) co_return "FAIL state";
  co_return std::string("OK");
}

class WsInterop : public WsTest {
 protected:
  // Our client against a peer server started with `argv`.
  void ourClient(std::vector<std::string> argv, bool deflate, bool serverCloses, const std::string& peerEnd) {
    // The peer announces its port as "port N" once it is ready, and the URL is built from what
    // follows those five characters. Connecting has to wait for that line.
    httptest::Peer peer(argv);
    std::string line = peer.readLine(30000);
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    std::string url = "ws://127.0.0.1:" + line.substr(5) + "/";
    auto result = clientScenario(url, deflate, serverCloses);
    // Bounded at four minutes, so a hanging peer turns into a test failure instead of a stuck run.
    loopUntil([&] { return result.finished(); }, 240000);
    ASSERT_TRUE(result.finished());
    ASSERT_TRUE(result.completed()) << errorText(result);
    EXPECT_EQ(result.value(), serverCloses ? "OK peer closed 4002 server" : "OK");
    // Skips other output until the line about the close. An empty string ends the loop as well,
    // and the comparison below then fails.
    std::string closed = peer.readLine(30000);
    while (closed.rfind("closed", 0) != 0 && !closed.empty()) closed = peer.readLine(30000);
    EXPECT_EQ(closed.substr(0, peerEnd.size()), peerEnd) << closed;
    // Checks both directions: the extension must be named when deflate was asked for and must be
    // absent otherwise.
    EXPECT_EQ(closed.find("permessage-deflate") != std::string::npos, deflate) << closed;
  }
  // A peer client against our server.
  void ourServer(std::vector<std::string> argv, bool deflate, const std::string& expected) {
    EchoServer server(deflate);
    argv.push_back(server.url());
    if (deflate) argv.push_back("deflate");
    // The expected output also selects the mode: 4002 is the code used when the server closes, so
    // its presence makes the peer send the close command.
    bool serverCloses = expected.find("4002") != std::string::npos;
    if (serverCloses) argv.push_back("server-closes");
    auto r = httptest::runBeside(argv, "", 240);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out << r.err;
    EXPECT_EQ(r.out.find("permessage-deflate") != std::string::npos, deflate) << r.out;
    // The peer can exit before the session coroutine has written its log entry, so the loop has to
    // run on until there is one.
    loopUntil([&] { return !server.log->ends.empty(); }, 10000);
    ASSERT_EQ(server.log->ends.size(), 1u);
    // The peers close with 4000 "client done"; the session's end names it.
    EXPECT_EQ(server.log->ends[0],
              serverCloses ? "closed by us" : "WSClosedError: WebSocket is closed by the peer: 4000 client done");
  }
};

// Between them, the four tests against our server cover deflate on and off with either side
// closing: Node closes itself without deflate, Python with it. The four tests of our client below
// are split the same way.
TEST_F(WsInterop, NodeClientAgainstOurServer) { ourServer({"node", nodePeer(), "client"}, false, "OK 1000"); }
TEST_F(WsInterop, NodeClientAgainstOurServerDeflate) {
  ourServer({"node", nodePeer(), "client"}, true, "OK 4002 server");
}
TEST_F(WsInterop, PythonClientAgainstOurServer) {
  ourServer({"/usr/bin/python3", pythonPeer(), "client"}, false, "OK 4002 server");
}
TEST_F(WsInterop, PythonClientAgainstOurServerDeflate) {
  ourServer({"/usr/bin/python3", pythonPeer(), "client"}, true, "OK 1000");
}

TEST_F(WsInterop, OurClientAgainstNodeServer) {
  ourClient({"node", nodePeer(), "server"}, false, false, "closed 4000 client done");
}
TEST_F(WsInterop, OurClientAgainstNodeServerDeflate) {
  ourClient({"node", nodePeer(), "server", "deflate"}, true, true, "closed 4002 server");
}
TEST_F(WsInterop, OurClientAgainstPythonServer) {
  // The -u switch turns off Python's output buffering; otherwise the port line could sit in the
  // buffer of the pipe while the test waits for it.
  ourClient({"/usr/bin/python3", "-u", pythonPeer(), "server"}, false, true, "closed 4002 server");
}
TEST_F(WsInterop, OurClientAgainstPythonServerDeflate) {
  ourClient({"/usr/bin/python3", "-u", pythonPeer(), "server", "deflate"}, true, false, "closed 4000 client done");
}

TEST_F(WsInterop, PeerVanishingMidMessage) {
  EchoServer server(false);
  auto r = httptest::runBeside({"node", nodePeer(), "vanish", server.url()}, "", 60);
  EXPECT_EQ(r.out.substr(0, 2), "OK") << r.out << r.err;
  loopUntil([&] { return !server.log->ends.empty(); }, 10000);
  ASSERT_EQ(server.log->ends.size(), 1u);
  // The end of the stream, or a reset when the peer's socket went away
  // with data unread: either way the session failed and was closed.
  const std::string& end = server.log->ends[0];
  // The first text has no code or reason, unlike that of a regular close, because no close frame
  // arrived.
  EXPECT_TRUE(end == "WSClosedError: WebSocket is closed!" || end.rfind("AsyncStreamReadError", 0) == 0) << end;
}

// A self-signed certificate for "localhost" and its key, made once.
struct Material {
  std::filesystem::path dir;
  std::string certPem, keyPem;
  Material() {
    // The process id keeps test programs running at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("svp-ws-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    auto r1 = svptest::runCommand(
        {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key}, "", 60);
    // Needs the key file from the first command. The subjectAltName is required because current
    // TLS clients match the host name against it and not against the CN.
    auto r2 = svptest::runCommand({"openssl", "req", "-x509", "-key", key, "-out", cert, "-days", "2", "-subj",
                                   "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
                                  "", 60);
    EXPECT_EQ(r1.exitCode + r2.exitCode, 0) << r1.err << r2.err;
    certPem = svptest::readTextFile(cert);
    keyPem = svptest::readTextFile(key);
  }
  ~Material() { std::filesystem::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }
};

Material& material() {
  // Built on first use and destroyed at program exit, so the files last for all TLS tests and are
  // then removed with their directory.
  static Material m;
  return m;
}

class WsTls : public WsInterop {
 protected:
  void SetUp() override {
    material();  // made before the descriptor count
    WsInterop::SetUp();
  }
  HttpServer::TlsSettings tls() {
    HttpServer::TlsSettings t;
    t.privateKey = orvane::initTLSPrivateKey(material().keyPem);
    t.certificate = orvane::initTLSCertificate(material().certPem);
    return t;
  }
};

TEST_F(WsTls, OurClientAgainstOurServer) {
  auto t = tls();
  EchoServer server(true, &t);
  // The certificate is self-signed, so it serves as its own trust anchor.
  auto result = clientScenario(server.url(), true, false, orvane::newTrustAnchorStore(material().certPem));
  loopUntil([&] { return result.finished(); }, 240000);
  ASSERT_TRUE(result.completed()) << errorText(result);
  EXPECT_EQ(result.value(), "OK");
  loopUntil([&] { return !server.log->ends.empty(); }, 10000);
  ASSERT_EQ(server.log->ends.size(), 1u);
  EXPECT_EQ(server.log->ends[0], "WSClosedError: WebSocket is closed by the peer: 4000 client done");
}

TEST_F(WsTls, PythonClientAgainstOurServer) {
  auto t = tls();
  EchoServer server(false, &t);
  // Python reads the certificate from disk, which is why Material keeps the files and not just
  // their text.
  auto r = httptest::runBeside(
      {"/usr/bin/python3", pythonPeer(), "client", server.url(), "cafile=" + material().path("cert.pem")}, "", 240);
  EXPECT_EQ(r.out.substr(0, 7), "OK 1000") << r.out << r.err;
}

TEST_F(WsTls, UntrustedCertificateFailsTheConnect) {
  auto t = tls();
  EchoServer server(false, &t);
  // No trust anchors are set here, so the self-signed certificate has nothing to vouch for it and
  // the connect has to fail.
  ConnectSettings s;
  s.rng = testRng();
  auto f = connect(orvane::parseUri(server.url()), s);
  settle(f, 60000);
  EXPECT_TRUE(f.failed());
  // Checks the type of the error, so the test does not depend on the wording of the TLS message.
  EXPECT_NE(dynamic_cast<orvane::AsyncStreamError*>(f.errorObject()), nullptr) << errorName(f) << " " << errorText(f);
}

}  // namespace
