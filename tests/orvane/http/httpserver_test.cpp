// The HTTP server against real clients on loopback: curl and ncat (the wrk
// load run lives in bench/http_wrk.sh).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "http_fixture.hpp"
#include "orvane/http/httpserver.hpp"

using namespace orvane;
using httptest::LeakCheck;

namespace {

int gTimeoutsSeen = 0;
int gProtocolErrorsSeen = 0;
// "/wait" holds its answer until the test completes this gate.
Future<void> gGate;
int gWaiting = 0;

Future<HttpResponseRef> handler(RequestFence fence) {
  if (fence.isErr()) {
    if (fence.error().kind == HttpServerError::TimeoutError) ++gTimeoutsSeen;
    if (fence.error().kind == HttpServerError::ProtocolError) ++gProtocolErrorsSeen;
    co_return defaultResponse(fence.error().exc);
  }
  HttpRequestRef request = fence.value();
  const std::string path = request->uri.path;
  if (path == "/hello") {
    std::string text = "hello";
    auto answer = respond(request, HttpCode::Http200, text);
    co_return co_await answer;
  }
  if (path == "/query") {
    std::string text = request->query.getString("y") + "|" + request->query.getString("x");
    auto answer = respond(request, HttpCode::Http200, text);
    co_return co_await answer;
  }
  if (path == "/echo") {
    std::exception_ptr failure;
    std::vector<uint8_t> body;
    try {
      body = co_await getBody(request);
    } catch (const HttpError&) {
      failure = std::current_exception();
    }
    if (failure) co_return defaultResponse(failure);
    std::string text(body.begin(), body.end());
    HttpTable extra;
    extra.add("Content-Type", "application/octet-stream");
    auto answer = respond(request, HttpCode::Http200, std::move(text), std::move(extra));
    co_return co_await answer;
  }
  if (path == "/chunked" || path == "/plain") {
    auto resp = getResponse(request);
    co_await prepare(resp, path == "/chunked" ? HttpResponseStreamType::Chunked : HttpResponseStreamType::Plain);
    std::string first = "abc", second = "def";
    co_await send(resp, first);
    co_await send(resp, second);
    co_await finish(resp);
    co_return resp;
  }
  if (path == "/wait") {
    ++gWaiting;
    co_await gGate;
    auto answer = respond(request, HttpCode::Http200, "waited");
    co_return co_await answer;
  }
  if (path == "/hold") {
    std::vector<uint8_t> body = co_await getBody(request);
    ++gWaiting;
    co_await gGate;
    auto answer = respond(request, HttpCode::Http200, "held " + std::to_string(body.size()));
    co_return co_await answer;
  }
  if (path == "/big") {
    // More than a client that does not read lets through its socket.
    auto answer = respond(request, HttpCode::Http200, std::string(8 << 20, 'b'));
    co_return co_await answer;
  }
  if (path == "/fail") {
    // Breaks the handler's contract (it may fail only by cancellation), as a
    // write to a vanished client does when a handler lets it escape.
    throw HttpWriteError("the client went away");
  }
  co_return defaultResponse();
}

struct Server {
  HttpServerRef server;
  std::string base;
  explicit Server(EnumSet<HttpServerFlags> flags, Duration headersTimeout = seconds(10), int64_t maxHeadersSize = 8192,
                  int64_t maxBody = 1 << 20) {
    HttpServerSettings settings;
    settings.serverFlags = flags;
    settings.serverIdent = "svp-test";
    settings.headersTimeout = headersTimeout;
    settings.maxHeadersSize = maxHeadersSize;
    settings.maxRequestBodySize = maxBody;
    auto r = newHttpServer(initTAddress("127.0.0.1", 0), handler, settings);
    EXPECT_TRUE(r.isOk());
    server = r.value();
    base = "http://" + toString(server->address);
    start(server);
  }
  struct WithSettings {};
  Server(WithSettings, const HttpServerSettings& settings) {
    auto r = newHttpServer(initTAddress("127.0.0.1", 0), handler, settings);
    EXPECT_TRUE(r.isOk());
    server = r.value();
    base = "http://" + toString(server->address);
    start(server);
  }
  ~Server() { httptest::await(closeWait(server)); }
};

using Exchange = svptest::CommandResult;

Exchange curl(std::vector<std::string> args, const std::string& input = "") {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return httptest::runBeside(argv, input);
}

// The request is sent without half-closing: a writer over a transport whose
// peer ended its sending side reports end of stream, so a half-closed
// client gets no answer.
Exchange ncat(int port, const std::string& input) {
  std::vector<std::string> argv{"ncat", "-w", "10", "--no-shutdown"};
  argv.push_back("127.0.0.1");
  argv.push_back(std::to_string(port));
  return httptest::runBeside(argv, input, 20);
}

class HttpServerTest : public LeakCheck {};

}  // namespace

TEST_F(HttpServerTest, CurlKeepAliveAndBodies) {
  Server s({HttpServerFlags::Http11Pipeline});
  auto two = curl({"-v", s.base + "/hello", s.base + "/hello"});
  EXPECT_EQ(two.out, "hellohello");
  EXPECT_NE(two.err.find("Re-using existing connection"), std::string::npos) << two.err;

  auto chunked = curl({"-i", s.base + "/chunked"});
  EXPECT_NE(chunked.out.find("Transfer-Encoding: chunked"), std::string::npos) << chunked.out;
  EXPECT_EQ(chunked.out.substr(chunked.out.size() - 6), "abcdef");

  auto plain = curl({"-i", s.base + "/plain"});
  EXPECT_NE(plain.out.find("Connection: close"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.substr(plain.out.size() - 6), "abcdef");

  std::string payload(70000, 'x');
  payload[12345] = 'y';
  auto fixed = curl({"--data-binary", "@-", s.base + "/echo"}, payload);
  EXPECT_TRUE(fixed.out == payload) << fixed.out.size();
  auto streamed = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@-", s.base + "/echo"}, payload);
  EXPECT_TRUE(streamed.out == payload) << streamed.out.size();

  auto query = curl({s.base + "/query?x=1&&=z&y=a+b%21"});
  EXPECT_EQ(query.out, "a b!|1");

  auto missing = curl({"-i", s.base + "/nothing-here"});
  EXPECT_EQ(missing.out.substr(0, missing.out.find("\r\n")), "HTTP/1.1 404 Not Found");
}

TEST_F(HttpServerTest, OneRequestPerConnectionWithoutPipelining) {
  Server s({});
  auto r = curl({"-i", "-v", s.base + "/hello", s.base + "/hello"});
  EXPECT_NE(r.out.find("Connection: close"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Re-using existing connection"), std::string::npos);
  // Two requests back to back on one socket: one answer, then the close.
  auto raw =
      ncat(s.server->address.port, "GET /hello HTTP/1.1\r\nHost: a\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(raw.exitCode, 0);
  size_t first = raw.out.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(raw.out.find("HTTP/1.1", first + 1), std::string::npos) << raw.out;
}

TEST_F(HttpServerTest, RawHeadsGetTheirErrorAnswers) {
  Server s({HttpServerFlags::Http11Pipeline}, milliseconds(400), 1024, 100);
  gTimeoutsSeen = 0;
  gProtocolErrorsSeen = 0;
  struct Case {
    const char* name;
    std::string head;
    const char* statusLine;
  };
  const std::string longHead = "GET / HTTP/1.1\r\nX-Long: " + std::string(1100, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"malformed", "GET  / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bare LF", "GET / HTTP/1.1\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"two types", "POST /echo HTTP/1.1\r\nContent-Type: a/b\r\nContent-Type: a/b\r\nContent-Length: 1\r\n\r\na",
       "HTTP/1.1 400 Bad Request"},
      {"length and chunked", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked not last", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked twice", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"ftp target", "GET ftp://h/x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"trace body", "TRACE / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 Bad Request"},
      {"over the body limit", "POST /echo HTTP/1.1\r\nContent-Length: 101\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"2^63", "POST /echo HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"bad content type", "POST /echo HTTP/1.1\r\nContent-Type: nonsense\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 415 Unsupported Media Type"},
      {"head too large", longHead, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"chunked body too large",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" + std::string(128, 'z') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ncat(s.server->address.port, c.head);
    // The server closed the connection: ncat ended on its own.
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    if (c.statusLine == nullptr) {
      EXPECT_EQ(r.out.find("200 OK"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")), c.statusLine) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find("\r\nconnection: close\r\n"), std::string::npos) << c.name;
    EXPECT_NE(r.out.find("\r\ncontent-length: 0\r\n"), std::string::npos) << c.name;
  }
  // Nothing sent within the head time limit: 408, then the close.
  auto idle = ncat(s.server->address.port, "");
  EXPECT_EQ(idle.out.substr(0, idle.out.find("\r\n")), "HTTP/1.1 408 Request Timeout");
  EXPECT_NE(idle.out.find("\r\nconnection: close\r\n"), std::string::npos);
  EXPECT_EQ(gTimeoutsSeen, 1);
  EXPECT_GE(gProtocolErrorsSeen, 10);
}

TEST_F(HttpServerTest, UnreadBodyIsNeverTakenForTheNextRequest) {
  Server s({HttpServerFlags::Http11Pipeline});
  const std::string hidden = "GET /query?x=smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string lengthHead = "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n";
  // /hello answers without reading the body: one answer, then the close.
  auto unread = ncat(s.server->address.port, "POST /hello HTTP/1.1\r\nHost: a\r\n" + lengthHead + hidden);
  EXPECT_EQ(unread.exitCode, 0) << unread.err;
  EXPECT_NE(unread.out.find("hello"), std::string::npos) << unread.out;
  EXPECT_EQ(unread.out.find("smuggled"), std::string::npos) << unread.out;
  auto chunked = ncat(s.server->address.port,
                      "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n"
                      "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(chunked.exitCode, 0) << chunked.err;
  EXPECT_EQ(chunked.out.find("HTTP/1.1", 1), std::string::npos) << chunked.out;
  // A body the handler read keeps the connection for the next request.
  auto read = ncat(s.server->address.port,
                   "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
                   "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read.out.find("abc"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("hello"), std::string::npos) << read.out;
}

// A HEAD answer carries the length its body would have and no body: a byte
// of it would open the next answer on a kept connection.
TEST_F(HttpServerTest, HeadAnswerHasNoBody) {
  Server s({HttpServerFlags::Http11Pipeline});
  auto raw = ncat(s.server->address.port,
                  "HEAD /hello HTTP/1.1\r\nHost: a\r\n\r\n"
                  "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.exitCode, 0) << raw.err;
  ASSERT_EQ(raw.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw.out;
  const size_t headEnd = raw.out.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << raw.out;
  EXPECT_NE(raw.out.substr(0, headEnd).find("Content-Length: 5"), std::string::npos) << raw.out;
  EXPECT_EQ(raw.out.find("HTTP/1.1 200 OK\r\n", headEnd), headEnd + 4) << raw.out;
  EXPECT_EQ(raw.out.substr(raw.out.size() - 5), "hello") << raw.out;
}

TEST_F(HttpServerTest, FailingHandlerClosesTheConnection) {
  Server s({HttpServerFlags::Http11Pipeline});
  auto raw =
      ncat(s.server->address.port, "GET /fail HTTP/1.1\r\nHost: a\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  // Closed at once: ncat ends on its own, with no answer to either request.
  EXPECT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, "");
  httptest::loopUntil([&] { return s.server->connections.empty(); }, 10000);
  EXPECT_TRUE(s.server->connections.empty());
  EXPECT_EQ(curl({s.base + "/hello"}).out, "hello");
}

TEST_F(HttpServerTest, CloseWithAnIdleClientConnected) {
  auto* s = new Server({HttpServerFlags::Http11Pipeline}, seconds(30));
  std::atomic<bool> finished{false};
  svptest::CommandResult result;
  int port = s->server->address.port;
  std::thread t([&] {
    result = svptest::runCommand({"ncat", "-w", "10", "--no-shutdown", "127.0.0.1", std::to_string(port)}, "", 20);
    finished = true;
  });
  httptest::loopUntil([&] { return !s->server->connections.empty(); }, 10000);
  EXPECT_EQ(s->server->connections.size(), 1u);
  delete s;  // closeWait: stop, drop the connection, close the listener
  httptest::loopUntil([&] { return finished.load(); }, 20000);
  t.join();
  EXPECT_EQ(result.out, "");
}

// A Content-Length that is not one plain decimal leaves the end of the body
// unknown: 400, then the close, and what follows (here a second request
// that would otherwise be smuggled in) is never served.
TEST_F(HttpServerTest, ContentLengthMustBeOnePlainDecimal) {
  Server s({HttpServerFlags::Http11Pipeline});
  const std::string hidden = "GET /query?x=smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string lengths[] = {"abc", "1e3",  "18446744073709551616",  "-1", "+5", "0x10",
                                 "",    "5, 5", "5\r\nContent-Length: 6"};
  for (const auto& length : lengths) {
    auto r = ncat(s.server->address.port,
                  "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + length + "\r\n\r\n" + hidden);
    EXPECT_EQ(r.exitCode, 0) << length << ": " << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")), "HTTP/1.1 400 Bad Request") << length << ": " << r.out;
    EXPECT_NE(r.out.find("\r\nconnection: close\r\n"), std::string::npos) << length;
    EXPECT_EQ(r.out.find("HTTP/1.1", 1), std::string::npos) << length << ": " << r.out;
  }
  // A plain length frames the body, and the next request is served.
  auto good = ncat(s.server->address.port,
                   "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 00003\r\n\r\nabc"
                   "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(good.out.find("abc"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("hello"), std::string::npos) << good.out;
}

// A body that stops coming holds its handler no longer than a head could:
// 408, then the close.
TEST_F(HttpServerTest, StalledBodyEndsWith408) {
  Server s({HttpServerFlags::Http11Pipeline}, milliseconds(400));
  const std::string heads[] = {
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc",
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
  };
  for (const auto& head : heads) {
    auto r = ncat(s.server->address.port, head);
    EXPECT_EQ(r.exitCode, 0) << head << ": " << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")), "HTTP/1.1 408 Request Timeout") << head << ": " << r.out;
    EXPECT_NE(r.out.find("\r\nconnection: close\r\n"), std::string::npos) << head;
  }
}

namespace {

// A loopback TCP client on a chosen local port, driven by hand.
struct RawClient {
  int fd = -1;
  // `receiveBuffer` > 0: the socket's receive buffer (SO_RCVBUF), set
  // before connecting so that the window it offers stays that small.
  explicit RawClient(uint16_t serverPort, uint16_t localPort = 0, int receiveBuffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(localPort);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << std::strerror(errno);
    a.sin_port = htons(serverPort);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << std::strerror(errno);
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  uint16_t localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void send(const std::string& s) const { EXPECT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Closes with a reset (no FIN, no TIME_WAIT: the port is free at once).
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
    fd = -1;
  }
  // Everything until the server closes, while the loop runs.
  std::string readToEnd() const {
    std::string out;
    bool ended = false;
    httptest::loopUntil([&] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
          out.append(buf, size_t(n));
          continue;
        }
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return ended;
      }
    });
    EXPECT_TRUE(ended);
    return out;
  }
};

// A loopback port below Linux's ephemeral range that nothing holds now; 0
// when none is found.
uint16_t freePortBelowEphemeralRange() {
  for (uint16_t p = uint16_t(20000 + ::getpid() % 8000), n = 0; n < 4000;
       ++n, p = uint16_t(p + 1 < 32000 ? p + 1 : 20000)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (ok) return p;
  }
  return 0;
}

}  // namespace

// A body of announced length that arrives in pieces is read to its length
// and no further: the request sent behind it in the same piece is the next
// one. A connection that ends before the body is whole gets no answer.
TEST_F(HttpServerTest, BodyOfKnownLengthStopsAtItsLength) {
  Server s({HttpServerFlags::Http11Pipeline});
  {
    RawClient c(s.server->address.port);
    c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nabc");
    httptest::await(sleepAsync(milliseconds(100)));
    c.send("defGET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string out = c.readToEnd();
    const size_t second = out.find("HTTP/1.1 200 OK", 1);
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\nabcdef"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 5), "hello") << out;
  }
  {
    RawClient c(s.server->address.port);
    c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
    ::shutdown(c.fd, SHUT_WR);
    EXPECT_EQ(c.readToEnd(), "");
  }
}

// A client port reused after a reset makes a connection with the same
// addresses as an old one still being served; each keeps its own entry, and
// the end of the old one neither removes nor leaks the new one.
TEST_F(HttpServerTest, ReconnectFromTheSamePortAfterAReset) {
  Server s({HttpServerFlags::Http11Pipeline});
  gGate = newFuture<void>();
  gWaiting = 0;
  // A port below the ephemeral range: no other connection of the machine
  // takes it between the reset and the reconnection.
  const uint16_t port = freePortBelowEphemeralRange();
  ASSERT_NE(port, 0);
  auto old = std::make_unique<RawClient>(s.server->address.port, port);
  old->send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
  httptest::loopUntil([] { return gWaiting == 1; }, 10000);
  ASSERT_EQ(gWaiting, 1);
  old->reset();
  RawClient again(s.server->address.port, port);
  httptest::loopUntil([&] { return s.server->connections.size() == 2; }, 10000);
  EXPECT_EQ(s.server->connections.size(), 2u);
  complete(gGate);
  httptest::loopUntil([&] { return s.server->connections.size() == 1; }, 10000);
  EXPECT_EQ(s.server->connections.size(), 1u);
  again.send("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(again.readToEnd().find("hello"), std::string::npos);
  httptest::loopUntil([&] { return s.server->connections.empty(); }, 10000);
  EXPECT_TRUE(s.server->connections.empty());
}

namespace {

HttpServerSettings limitedSettings() {
  HttpServerSettings settings;
  settings.serverFlags = {HttpServerFlags::Http11Pipeline};
  settings.serverIdent = "svp-test";
  settings.maxRequestBodySize = 1 << 20;
  return settings;
}

// Sends `bytes` one at a time, `intervalMs` apart, while collecting what
// the server sends; ends when the server closes (or everything was sent and
// nothing more came for a second).
std::string trickle(RawClient& c, const std::string& bytes, int intervalMs) {
  std::string out;
  size_t next = 0;
  auto lastSend = std::chrono::steady_clock::now() - std::chrono::hours(1);
  auto quietSince = std::chrono::steady_clock::now();
  bool closed = false;
  httptest::loopUntil(
      [&] {
        auto now = std::chrono::steady_clock::now();
        if (next < bytes.size() && now - lastSend >= std::chrono::milliseconds(intervalMs)) {
          if (::send(c.fd, bytes.data() + next, 1, MSG_NOSIGNAL) != 1) return true;
          ++next;
          lastSend = now;
          quietSince = now;
        }
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
          if (n > 0) {
            out.append(buf, size_t(n));
            quietSince = now;
            continue;
          }
          closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        return closed || (next == bytes.size() && now - quietSince > std::chrono::seconds(1));
      },
      60000);
  return out;
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

}  // namespace

// A request that keeps coming, a byte at a time and never stalling long
// enough for the per-read limits, still ends at the request deadline:
// 408, then the close, whether the head or the body is trickled.
TEST_F(HttpServerTest, RequestDeadlineEndsATrickle) {
  auto settings = limitedSettings();
  settings.requestTimeout = milliseconds(600);
  Server s(Server::WithSettings{}, settings);
  struct Case {
    std::string sentAtOnce, trickled;
  };
  const Case cases[] = {
      {"", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 40\r\n\r\n", std::string(40, 'x')},
  };
  for (const auto& c : cases) {
    RawClient client(s.server->address.port);
    if (!c.sentAtOnce.empty()) client.send(c.sentAtOnce);
    std::string answer = trickle(client, c.trickled, 100);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 408 Request Timeout") << c.sentAtOnce << c.trickled << ": " << answer;
    EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos) << answer;
  }
  // A request that arrives in time is served as before.
  EXPECT_EQ(curl({s.base + "/hello"}).out, "hello");
}

// At the cap a new connection closes the one that has waited on its client
// the longest; when every connection is being served, the new one gets a
// 503 at once instead of waiting in the backlog.
TEST_F(HttpServerTest, ConnectionCapMakesRoomOrRefuses) {
  auto settings = limitedSettings();
  settings.maxConnections = 2;
  Server s(Server::WithSettings{}, settings);
  const uint16_t port = s.server->address.port;
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  {
    RawClient oldest(port);
    httptest::loopUntil([&] { return s.server->connections.size() == 1; }, 10000);
    RawClient younger(port);
    httptest::loopUntil([&] { return s.server->connections.size() == 2; }, 10000);
    RawClient newcomer(port);
    newcomer.send(hello);
    EXPECT_NE(newcomer.readToEnd().find("hello"), std::string::npos);
    EXPECT_EQ(oldest.readToEnd(), "");  // closed without a word
    younger.send(hello);
    EXPECT_NE(younger.readToEnd().find("hello"), std::string::npos);
  }
  httptest::loopUntil([&] { return s.server->connections.empty(); }, 10000);

  gGate = newFuture<void>();
  gWaiting = 0;
  RawClient a(port), b(port);
  a.send("GET /wait HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  b.send("GET /wait HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  httptest::loopUntil([] { return gWaiting == 2; }, 10000);
  ASSERT_EQ(gWaiting, 2);
  RawClient refused(port);
  refused.send(hello);
  std::string answer = refused.readToEnd();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 503 Service Unavailable") << answer;
  EXPECT_NE(answer.find("Too many connections"), std::string::npos) << answer;
  complete(gGate);
  EXPECT_NE(a.readToEnd().find("waited"), std::string::npos);
  EXPECT_NE(b.readToEnd().find("waited"), std::string::npos);
}

// A client that never reads its answer leaves its connection waiting on it:
// at the cap a newcomer closes the one whose answer stalled the longest,
// instead of being refused because every connection is "being served".
TEST_F(HttpServerTest, ConnectionCapClosesAConnectionWhoseClientStopsReading) {
  auto settings = limitedSettings();
  settings.maxConnections = 2;
  Server s(Server::WithSettings{}, settings);
  const uint16_t port = s.server->address.port;
  // Answers whose bytes wait in the server's queue: the socket is full.
  auto stalled = [&] {
    size_t n = 0;
    for (const auto& [id, holder] : s.server->connections)
      if (holder->transp && !holder->transp->queue.empty()) ++n;
    return n;
  };
  RawClient first(port, 0, 4096);
  first.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  httptest::loopUntil([&] { return stalled() == 1; }, 10000);
  RawClient second(port, 0, 4096);
  second.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  httptest::loopUntil([&] { return s.server->connections.size() == 2 && stalled() == 2; }, 10000);
  ASSERT_EQ(stalled(), 2u) << "both answers should be stuck in their sockets";
  // A client may take a while to read a piece: within the grace it still
  // holds its connection, and the newcomer is refused.
  RawClient early(port);
  early.send("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(early.readToEnd()), "HTTP/1.1 503 Service Unavailable");
  const auto graceOver = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanoseconds(kWriteStallGrace)) +
                         std::chrono::milliseconds(200);
  httptest::loopUntil([&] { return std::chrono::steady_clock::now() >= graceOver; }, 20000);
  RawClient newcomer(port);
  newcomer.send("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const std::string answer = newcomer.readToEnd();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer.substr(0, 200);
  EXPECT_NE(answer.find("hello"), std::string::npos);
  // The first one stalled first: it made the room; the second still holds.
  EXPECT_LT(first.readToEnd().size(), size_t(8 << 20));
  httptest::loopUntil([&] { return s.server->connections.size() == 1; }, 10000);
  EXPECT_EQ(s.server->connections.size(), 1u);
}

// Large bodies share the request budget: one that cannot get its share in
// time is answered 503, one larger than the whole budget 413, one that
// can wait for a share is served once it is free, and small requests are
// never held back by large ones.
TEST_F(HttpServerTest, RequestBudgetHoldsLargeBodiesBack) {
  auto settings = limitedSettings();
  settings.requestTimeout = seconds(1);
  auto budget = makeRef<ByteBudget>(100 * 1024);
  settings.requestBudget = budget;
  Server s(Server::WithSettings{}, settings);
  const uint16_t port = s.server->address.port;
  auto post = [](const std::string& path, size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  const size_t large = 150000;  // its share beyond the uncounted part: 84,464 bytes
  gGate = newFuture<void>();
  gWaiting = 0;
  RawClient holder(port);
  holder.send(post("/hold", large) + std::string(large, 'h'));
  httptest::loopUntil([] { return gWaiting == 1; }, 10000);
  ASSERT_EQ(gWaiting, 1);
  EXPECT_EQ(budget->available(), 100 * 1024 - int64_t(large - kUncountedRequestBytes));

  RawClient small(port);
  small.send(post("/echo", 1000) + std::string(1000, 's'));
  EXPECT_EQ(statusLine(small.readToEnd()), "HTTP/1.1 200 OK");

  RawClient late(port);
  late.send(post("/echo", large));
  EXPECT_EQ(statusLine(late.readToEnd()), "HTTP/1.1 503 Service Unavailable");

  RawClient tooLarge(port);
  tooLarge.send(post("/echo", 200000));
  EXPECT_EQ(statusLine(tooLarge.readToEnd()), "HTTP/1.1 413 Request Entity Too Large");

  RawClient queued(port);
  queued.send(post("/echo", large));
  httptest::loopUntil([&] { return budget->waiting() == 1; }, 10000);
  ASSERT_EQ(budget->waiting(), 1u);
  complete(gGate);
  EXPECT_NE(holder.readToEnd().find("held 150000"), std::string::npos);
  queued.send(std::string(large, 'q'));
  std::string echoed = queued.readToEnd();
  EXPECT_EQ(statusLine(echoed), "HTTP/1.1 200 OK");
  EXPECT_NE(echoed.find(std::string(large, 'q')), std::string::npos);
  EXPECT_EQ(budget->available(), 100 * 1024);
}
