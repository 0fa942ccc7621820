// The HTTP client against real servers on loopback: Python's http.server, a
// node peer (chunked and close-delimited bodies, broken heads), openssl
// s_server over TLS, and our own server for redirects and the pool.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "http_fixture.hpp"
#include "orvane/http/httpclient.hpp"
#include "orvane/http/httpserver.hpp"
#include "orvane/streams/boundstream.hpp"
#include "orvane/streams/tlsstream.hpp"

using namespace orvane;
using httptest::LeakCheck;

namespace {

struct Fetched {
  int64_t status = 0;
  HttpTable headers;
  std::string body;
  std::string error;
  std::exception_ptr sendFailure;  // what send raised, when it did
  int redirects = 0;
};

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One exchange, following redirections with `redirect` when asked to.
Future<Fetched> fetch(HttpSessionRef session, std::string url, HttpMethod meth,
                      std::vector<std::pair<std::string, std::string>> headers, std::string body, bool follow,
                      EnumSet<HttpClientRequestFlag> flags = {}) {
  Fetched out;
  auto made = newHttpClientRequest(
      session, url, {.meth = meth, .flags = flags, .headers = std::move(headers), .body = bytesOf(body)});
  if (made.isErr()) {
    out.error = std::string(enumText(made.error()));
    co_return out;
  }
  HttpClientRequestRef request = made.value();
  for (;;) {
    HttpClientResponseRef response;
    try {
      response = co_await send(request);
    } catch (const HttpError& e) {
      out.error = e.message();
      out.sendFailure = std::current_exception();
    }
    if (!response) {
      co_await closeWait(request);
      co_return out;
    }
    out.status = response->status;
    out.headers = response->headers;
    std::string location = response->headers.getString("location");
    if (follow && out.status >= 300 && out.status < 400 && !location.empty()) {
      try {
        co_await consumeBody(response);
      } catch (const HttpError& e) {
        out.error = e.message();
      }
      auto next = redirect(request, location);
      co_await closeWait(response);
      co_await closeWait(request);
      if (next.isErr()) {
        out.error = toString(next.error());
        co_return out;
      }
      request = next.value();
      ++out.redirects;
      continue;
    }
    try {
      auto data = co_await getBodyBytes(response);
      out.body.assign(data.begin(), data.end());
    } catch (const HttpError& e) {
      out.error = e.message();
    }
    co_await closeWait(response);
    co_await closeWait(request);
    co_return out;
  }
}

Fetched get(const HttpSessionRef& session, const std::string& url, bool follow = false,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  return httptest::await(fetch(session, url, HttpMethod::MethodGet, std::move(headers), "", follow));
}

// Our own server for redirects and pooling.
Future<HttpResponseRef> redirectHandler(RequestFence fence) {
  if (fence.isErr()) co_return defaultResponse(fence.error().exc);
  HttpRequestRef request = fence.value();
  const std::string path = request->uri.path;
  std::string text;
  HttpTable extra;
  HttpCode code = HttpCode::Http200;
  if (path.rfind("/r/", 0) == 0) {
    int n = std::stoi(path.substr(3));
    if (n > 0) {
      code = HttpCode::Http302;
      extra.add("Location", "/r/" + std::to_string(n - 1));
    } else {
      text = "done";
    }
  } else if (path == "/away") {
    code = HttpCode::Http302;
    extra.add("Location", request->query.getString("to"));
  } else if (path == "/auth") {
    text = request->headers.getString("authorization", "none");
  } else if (path == "/echo") {
    std::vector<uint8_t> body;
    std::exception_ptr failure;
    try {
      body = co_await getBody(request);
    } catch (const HttpError&) {
      failure = std::current_exception();
    }
    if (failure) co_return defaultResponse(failure);
    text.assign(body.begin(), body.end());
  } else {
    co_return defaultResponse();
  }
  auto answer = respond(request, code, std::move(text), std::move(extra));
  co_return co_await answer;
}

struct OurServer {
  HttpServerRef server;
  std::string base;
  OurServer() {
    HttpServerSettings settings;
    settings.serverFlags = {HttpServerFlags::Http11Pipeline};
    server = newHttpServer(initTAddress("127.0.0.1", 0), redirectHandler, settings).value();
    base = "http://127.0.0.1:" + std::to_string(server->address.port);
    start(server);
  }
  ~OurServer() { httptest::await(closeWait(server)); }
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/svp-http-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
  }
};

class HttpClientTest : public LeakCheck {};

// node_peer.mjs, with the ports of its three servers.
struct NodePeers {
  httptest::Peer node{{"node", std::string(SVP_SOURCE_DIR) + "/tests/orvane/http/node_peer.mjs"}};
  int httpPort = 0, rawPort = 0, keepPort = 0;
  NodePeers() {
    std::string line = node.readLine();
    if (line.rfind("ports ", 0) != 0) return;
    std::istringstream ports(line.substr(6));
    ports >> httpPort >> rawPort >> keepPort;
  }
  std::string keep() const { return "http://127.0.0.1:" + std::to_string(keepPort); }
};

// The first `n` bytes of a body, then the exchange is closed.
std::string firstBytes(const HttpSessionRef& session, const std::string& url, uint64_t n) {
  auto request = newHttpClientRequest(session, url).value();
  auto response = httptest::await(send(request));
  auto data = httptest::await(getBodyBytes(response, n));
  httptest::await(closeWait(response));
  httptest::await(closeWait(request));
  return std::string(data.begin(), data.end());
}

}  // namespace

TEST_F(HttpClientTest, PythonHttpServer) {
  TempDir dir;
  std::string content(50000, 'p');
  content += "end";
  dir.write("file.txt", content);
  httptest::Peer py(
      {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.path.string()});
  const int port = httptest::announcedPort(py, " port ");
  ASSERT_NE(port, 0);
  auto session = newHttpSession();
  auto r = get(session, "http://127.0.0.1:" + std::to_string(port) + "/file.txt");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == content) << r.body.size();
  auto missing = get(session, "http://127.0.0.1:" + std::to_string(port) + "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(session->connectionsCount, 0);
  httptest::await(closeWait(session));
}

TEST_F(HttpClientTest, NodePeerBodiesAndBrokenHeads) {
  NodePeers peers;
  ASSERT_NE(peers.keepPort, 0);
  const std::string h = "http://127.0.0.1:" + std::to_string(peers.httpPort);
  const std::string raw = "http://127.0.0.1:" + std::to_string(peers.rawPort);
  const std::string big(100000, 'z');

  auto session = newHttpSession({.headersTimeout = milliseconds(500)});
  auto chunked = get(session, h + "/chunked");
  EXPECT_EQ(chunked.error, "");
  EXPECT_TRUE(chunked.body == "hello " + big + " world") << chunked.body.size();
  EXPECT_EQ(chunked.headers.getString("transfer-encoding"), "chunked");

  auto closeDelimited = get(session, raw + "/close");
  EXPECT_EQ(closeDelimited.error, "");
  EXPECT_TRUE(closeDelimited.body == "until the end " + big) << closeDelimited.body.size();

  EXPECT_EQ(get(session, raw + "/two-lengths").error, "Invalid headers received, too many `Content-Length`");
  EXPECT_EQ(get(session, raw + "/bad-te").error, "Invalid headers received, too many `Transfer-Encoding`");
  EXPECT_EQ(get(session, raw + "/garbage").error, "Invalid headers received");
  EXPECT_EQ(get(session, raw + "/silent").error, "Reading response headers timed out");

  // A chunked body sent with `send` ends with its last chunk.
  std::string payload(30000, 'c');
  auto echoed = httptest::await(
      fetch(session, h + "/echo", HttpMethod::MethodPost, {{"Transfer-Encoding", "chunked"}}, payload, false));
  EXPECT_EQ(echoed.error, "");
  EXPECT_TRUE(echoed.body == payload) << echoed.body.size();
  EXPECT_EQ(echoed.headers.getString("x-saw-te"), "chunked");

  auto seen = get(session, h + "/headers");
  EXPECT_NE(seen.body.find("kru-orvane/4.4.0 ("), std::string::npos) << seen.body;
#if defined(__x86_64__) && defined(__linux__)
  EXPECT_NE(seen.body.find("(amd64/linux)"), std::string::npos) << seen.body;
#endif

  httptest::RefusingPort closedPort;
  auto refused = get(session, "http://127.0.0.1:" + std::to_string(closedPort.port()) + "/");
  EXPECT_EQ(refused.error.rfind("Could not connect to remote host: ", 0), 0u) << refused.error;
  EXPECT_EQ(get(session, "ftp://h/").error, "Unsupported URL scheme");
  httptest::await(closeWait(session));
}

// A TCP socket on loopback of `family` bound to `port` (0: any), listening
// (a connection to it is made, never accepted) or not (refused).
struct LoopbackSocket {
  int fd = -1;
  int port = 0;
  LoopbackSocket(int family, int port, bool listening) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      const int only = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    if (listening) ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    this->port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~LoopbackSocket() { ::close(fd); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
};

// localhost is both loopback addresses, ::1 first, whatever the hosts file
// says: a server on ::1 alone is reached, and when neither answers, the
// failure names each address with what it met.
TEST_F(HttpClientTest, LocalhostTriesEachLoopbackAddress) {
  auto session = newHttpSession();
  LoopbackSocket v6(AF_INET6, 0, true);
  ASSERT_NE(v6.port, 0) << "no IPv6 loopback here";
  for (const std::string host : {"localhost", "LocalHost.", "rpc.localhost"}) {
    SCOPED_TRACE(host);
    auto address = getHttpAddress("http://" + host + ":" + std::to_string(v6.port) + "/").get();
    auto resolved = resolve(session, address);
    ASSERT_TRUE(resolved.isOk());
    ASSERT_GE(resolved.value().size(), 2u);
    EXPECT_EQ(toString(resolved.value()[0]), "[::1]:" + std::to_string(v6.port));
    EXPECT_EQ(toString(resolved.value()[1]), "127.0.0.1:" + std::to_string(v6.port));
  }
  auto address = getHttpAddress("http://localhost:" + std::to_string(v6.port) + "/").get();
  auto made = httptest::await(connect(session, address));
  EXPECT_EQ(toString(made->peer), "[::1]:" + std::to_string(v6.port));
  httptest::await(closeWait(made));

  // One port bound, not listening, on both addresses: the IPv4 one may be
  // in use already (another test's connection), so another is tried.
  std::optional<LoopbackSocket> refused6;
  std::optional<LoopbackSocket> refused4;
  for (int tries = 0; tries < 64; ++tries) {
    refused4.reset();
    refused6.emplace(AF_INET6, 0, false);
    if (refused6->port == 0) continue;
    refused4.emplace(AF_INET, refused6->port, false);
    if (refused4->port != 0) break;
  }
  ASSERT_TRUE(refused4 && refused4->port != 0) << "no port free on both loopback addresses";
  const std::string p = std::to_string(refused6->port);
  auto failing = connect(session, getHttpAddress("http://localhost:" + p + "/").get());
  httptest::loopUntil([&] { return failing.finished(); }, 10000);
  std::string error;
  try {
    failing.read();
  } catch (const HttpConnectionError& e) {
    error = e.message();
  }
  EXPECT_EQ(error, "Could not connect to remote host: [::1]:" + p + ": (111) Connection refused; 127.0.0.1:" + p +
                       ": (111) Connection refused");
  httptest::await(closeWait(session));
}

// An address whose host drops the packets (a listener whose one place is
// taken) holds the next address back only a moment: the connection is
// made to the next one while the first still waits.
TEST_F(HttpClientTest, AnAddressThatHangsDoesNotHoldTheNext) {
  LoopbackSocket dark(AF_INET, 0, false);
  ASSERT_EQ(::listen(dark.fd, 0), 0);
  LoopbackSocket filler(AF_INET, 0, false);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<uint16_t>(dark.port));
  ASSERT_EQ(::connect(filler.fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  LoopbackSocket good(AF_INET, 0, true);
  auto session = newHttpSession();
  auto address = getHttpAddress("http://127.0.0.1:" + std::to_string(good.port) + "/").get();
  address.addresses = {initTAddress("127.0.0.1", static_cast<Port>(dark.port)),
                       initTAddress("127.0.0.1", static_cast<Port>(good.port))};
  auto made = httptest::await(connect(session, address), 5000);
  EXPECT_EQ(toString(made->peer), "127.0.0.1:" + std::to_string(good.port));
  httptest::await(closeWait(made));
  httptest::await(closeWait(session));
}

TEST_F(HttpClientTest, OpensslServerOverTls) {
  TempDir dir;
  auto gen = svptest::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-keyout", (dir.path / "key.pem").string(), "-out",
                                  (dir.path / "cert.pem").string(), "-days", "1", "-subj", "/CN=localhost"});
  ASSERT_EQ(gen.exitCode, 0) << gen.err;
  dir.write("page.txt", "secret page over tls");
  httptest::Peer server(
      {"openssl", "s_server", "-accept", "127.0.0.1:0", "-WWW", "-cert", "cert.pem", "-key", "key.pem"},
      dir.path.string());
  const int port = httptest::announcedPort(server, "ACCEPT 127.0.0.1:");
  ASSERT_NE(port, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/page.txt";

  auto trusting = newHttpSession({.flags = {HttpClientFlag::NoVerifyHost, HttpClientFlag::NoVerifyServerName}});
  auto r = get(trusting, url);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secret page over tls");
  httptest::await(closeWait(trusting));

  // Certificates are verified by default: a self-signed one is refused,
  // by a server that did answer TLS.
  auto strict = newHttpSession();
  auto refused = get(strict, url);
  EXPECT_EQ(refused.error.rfind("Could not connect to remote host: ", 0), 0u) << refused.error;
  EXPECT_EQ(refused.error.find(kServerNotTls), std::string::npos) << refused.error;
  EXPECT_FALSE(serverAnsweredWithoutTls(refused.sendFailure)) << refused.error;
  EXPECT_EQ(refused.body, "");
  httptest::await(closeWait(strict));
}

// A TLS URL of a plain-HTTP server (node's, which answers the handshake's
// first bytes with an HTTP 400): the handshake fails on the server's first
// byte, which starts no TLS record, and says that the server did not
// answer TLS, in words and by the error's type. Of a name that gives two
// addresses, one refused, the one that answered is the failure's cause.
TEST_F(HttpClientTest, APlainServerOnATlsUrlDidNotAnswerTls) {
  NodePeers peers;
  ASSERT_NE(peers.httpPort, 0);
  auto session = newHttpSession();
  auto r = get(session, "https://127.0.0.1:" + std::to_string(peers.httpPort) + "/");
  EXPECT_EQ(r.error,
            "Could not connect to remote host: " + std::string(kServerNotTls) + ": its first bytes are no TLS record");
  EXPECT_TRUE(serverAnsweredWithoutTls(r.sendFailure));
  EXPECT_EQ(r.status, 0);
  // node listens on 127.0.0.1 alone: ::1's port, held bound, refuses, and
  // is tried first.
  if (const LoopbackSocket refused6(AF_INET6, peers.httpPort, false); refused6.port != 0) {
    auto both = get(session, "https://localhost:" + std::to_string(peers.httpPort) + "/");
    EXPECT_NE(both.error.find("Connection refused"), std::string::npos) << both.error;
    EXPECT_TRUE(serverAnsweredWithoutTls(both.sendFailure)) << both.error;
  }
  httptest::await(closeWait(session));
}

TEST_F(HttpClientTest, RedirectsUpToTheLimit) {
  OurServer s;
  auto session = newHttpSession();
  auto five = get(session, s.base + "/r/5", true);
  EXPECT_EQ(five.error, "");
  EXPECT_EQ(five.body, "done");
  EXPECT_EQ(five.redirects, 5);
  auto ten = get(session, s.base + "/r/10", true);
  EXPECT_EQ(ten.body, "done");
  auto eleven = get(session, s.base + "/r/11", true);
  EXPECT_EQ(eleven.error, "Maximum number of redirects exceeded");
  EXPECT_EQ(eleven.redirects, 10);
  httptest::await(closeWait(session));

  auto none = newHttpSession({.maxRedirections = 0});
  EXPECT_EQ(get(none, s.base + "/r/1", true).error, "Maximum number of redirects exceeded");
  httptest::await(closeWait(none));
}

TEST_F(HttpClientTest, CredentialsStayWithTheirOrigin) {
  OurServer a, b;
  auto session = newHttpSession();
  const std::string withCreds = "http://user:pw@127.0.0.1:" + std::to_string(a.server->address.port);
  EXPECT_EQ(get(session, withCreds + "/auth").body, "Basic dXNlcjpwdw==");
  EXPECT_EQ(get(session, withCreds + "/away?to=/auth", true).body, "Basic dXNlcjpwdw==");
  // Another origin (another port) gets neither the header nor the URL's credentials.
  EXPECT_EQ(get(session, withCreds + "/away?to=" + b.base + "/auth", true).body, "none");
  EXPECT_EQ(get(session, a.base + "/away?to=" + b.base + "/auth", true, {{"Authorization", "Bearer t"}}).body, "none");
  EXPECT_EQ(get(session, a.base + "/away?to=/auth", true, {{"Authorization", "Bearer t"}}).body, "Bearer t");
  httptest::await(closeWait(session));
}

TEST_F(HttpClientTest, PoolReusesKeepAliveConnections) {
  OurServer s;
  auto session = newHttpSession({.flags = {HttpClientFlag::Http11Pipeline}});
  EXPECT_TRUE(static_cast<bool>(session->watcherFut));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(session, s.base + "/r/0").body, "done");
  EXPECT_EQ(session->counter, 1u);
  EXPECT_EQ(session->connectionsCount, 1);
  auto dedicated =
      newHttpClientRequest(session, s.base + "/r/0", {.flags = {HttpClientRequestFlag::DedicatedConnection}}).value();
  auto resp = httptest::await(send(dedicated));
  EXPECT_EQ(httptest::await(getBodyBytes(resp)).size(), 4u);
  httptest::await(closeWait(resp));
  httptest::await(closeWait(dedicated));
  EXPECT_EQ(session->counter, 2u);
  httptest::await(closeWait(session));

  auto plain = newHttpSession();
  EXPECT_TRUE(plain->flags.has(HttpClientFlag::NewConnectionAlways));
  EXPECT_FALSE(static_cast<bool>(plain->watcherFut));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get(plain, s.base + "/r/0").body, "done");
  EXPECT_EQ(plain->counter, 2u);
  EXPECT_EQ(plain->connectionsCount, 0);
  httptest::await(closeWait(plain));
}

// Every answer of the keep-alive peer names its connection ("n3": the third).
// A connection goes back to the pool only when its answer ended exactly
// where the next one must begin.
TEST_F(HttpClientTest, PoolKeepsOnlyConnectionsWhoseAnswerEndedExactly) {
  NodePeers peers;
  ASSERT_NE(peers.keepPort, 0);
  auto session = newHttpSession({.flags = {HttpClientFlag::Http11Pipeline}});
  EXPECT_EQ(get(session, peers.keep() + "/n").body, "n1");
  EXPECT_EQ(get(session, peers.keep() + "/n").body, "n1");
  int connection = 1;
  struct Case {
    const char* path;
    const char* body;
  };
  // An answer to nothing behind the answer; a body longer than announced.
  for (const Case& c : {Case{"/extra", "first"}, Case{"/longer", "ok"}}) {
    auto r = get(session, peers.keep() + c.path);
    EXPECT_EQ(r.error, "") << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(get(session, peers.keep() + "/n").body, "n" + std::to_string(++connection)) << c.path;
  }
  // A body read only in part leaves the rest on its connection.
  EXPECT_EQ(firstBytes(session, peers.keep() + "/ten", 4), "0123");
  EXPECT_EQ(get(session, peers.keep() + "/n").body, "n" + std::to_string(++connection));
  // Read whole, to its exact end: the connection is kept.
  EXPECT_EQ(firstBytes(session, peers.keep() + "/ten", 10), "0123456789");
  EXPECT_EQ(get(session, peers.keep() + "/n").body, "n" + std::to_string(connection));
  httptest::await(closeWait(session));
}

// Without a limit from its caller the client still buffers no more than
// kDefaultMaxResponseBodySize: a longer body fails.
TEST_F(HttpClientTest, BodyOverTheDefaultCapFails) {
  static_assert(kDefaultMaxResponseBodySize == 128 * 1024 * 1024);
  NodePeers peers;
  ASSERT_NE(peers.keepPort, 0);
  auto session = newHttpSession({.flags = {HttpClientFlag::Http11Pipeline}});
  auto r =
      httptest::await(fetch(session, peers.keep() + "/over-default-cap", HttpMethod::MethodGet, {}, "", false), 120000);
  EXPECT_EQ(r.error, "Could not read response, reason: Response body exceeds the limit");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(get(session, peers.keep() + "/n").body, "n2");
  httptest::await(closeWait(session));
}

// A Content-Length that is not one plain decimal fails the answer, and the
// connection with its unframed bytes is closed.
TEST_F(HttpClientTest, BrokenFramingFailsTheAnswerAndItsConnection) {
  NodePeers peers;
  ASSERT_NE(peers.keepPort, 0);
  auto session = newHttpSession({.flags = {HttpClientFlag::Http11Pipeline}});
  const std::string invalid = "Invalid headers received, invalid `Content-Length`";
  struct Case {
    const char* value;  // URL-encoded; '|' starts a second field
    std::string error;
  };
  const Case cases[] = {
      {"abc", invalid},
      {"1e3", invalid},
      {"18446744073709551616", invalid},
      {"-1", invalid},
      {"%2B4", invalid},
      {"", invalid},
      {"4,%204", invalid},
      {"4%7C5", "Invalid headers received, too many `Content-Length`"},
  };
  // Each failed answer costs its connection; the next request opens another.
  int connection = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(get(session, peers.keep() + "/length/" + c.value).error, c.error) << c.value;
    EXPECT_EQ(get(session, peers.keep() + "/n").body, "n" + std::to_string(++connection)) << c.value;
  }
  // A chunk-size line without a digit is malformed, not the end of the body.
  auto chunked = get(session, peers.keep() + "/chunk-empty-size");
  EXPECT_EQ(chunked.error, "Could not read response, reason: Incorrect chunk size encoding");
  EXPECT_EQ(get(session, peers.keep() + "/n").body, "n" + std::to_string(++connection));
  httptest::await(closeWait(session));
}

// The server drops a kept connection: one that was reset while idle is not
// reused, and a request that meets the server's close is sent once more on
// a new connection.
TEST_F(HttpClientTest, ClosedPooledConnectionsAreNotUsedForRequests) {
  NodePeers peers;
  ASSERT_NE(peers.keepPort, 0);
  auto session = newHttpSession({.flags = {HttpClientFlag::Http11Pipeline}});
  EXPECT_EQ(get(session, peers.keep() + "/then-reset").body, "r1");
  // The server's reset has reached the pooled connection's socket.
  auto resetArrived = [&] {
    for (const auto& [key, pool] : session->connections) {
      for (const auto& c : pool) {
        if (!c->transp || c->transp->fd == AsyncFD::Invalid) continue;
        pollfd p{toInt(c->transp->fd), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) return true;
      }
    }
    return false;
  };
  httptest::loopUntil(resetArrived, 10000);
  ASSERT_TRUE(resetArrived());
  EXPECT_EQ(get(session, peers.keep() + "/n").body, "n2");

  // The second connection is kept; the server closes it when the next
  // request arrives.
  EXPECT_EQ(get(session, peers.keep() + "/drop-next").body, "d2");
  auto retried = get(session, peers.keep() + "/n");
  EXPECT_EQ(retried.error, "");
  EXPECT_EQ(retried.body, "n3");
  EXPECT_EQ(session->counter, 3u);
  httptest::await(closeWait(session));
}

// Bodies node's zlib compressed are read inflated, sized, chunked or with
// gzip as a transfer coding; a keep-alive connection whose compressed body
// was read whole is reused. A body that does not inflate, or whose coding
// the client does not decode, fails its read saying so; a coding the
// client does not know fails the head, naming it.
TEST_F(HttpClientTest, CompressedBodiesAreInflated) {
  NodePeers peers;
  ASSERT_NE(peers.keepPort, 0);
  const std::string plain = "gzip " + std::string(50000, 'j') + " end";
  const std::string h = "http://127.0.0.1:" + std::to_string(peers.httpPort);
  const std::string raw = "http://127.0.0.1:" + std::to_string(peers.rawPort);
  auto session = newHttpSession({.flags = {HttpClientFlag::Http11Pipeline}});
  const std::string failed = "Could not read response, reason: ";
  const std::string noInflate = failed + "a gzip body that does not inflate: ";
  struct Case {
    std::string url, body, error;
  };
  const Case cases[] = {
      {peers.keep() + "/gz/sized", plain, ""},
      {peers.keep() + "/gz/x-gzip", plain, ""},
      {peers.keep() + "/gz/deflate", plain, ""},
      {peers.keep() + "/gz/raw-deflate", plain, ""},
      {peers.keep() + "/gz/te", plain, ""},
      {h + "/gz/chunked", plain, ""},
      {peers.keep() + "/gz/empty", "", ""},
      {raw + "/gz/cut", "", noInflate + "the body ends inside its compressed stream"},
      {peers.keep() + "/gz/corrupt", "", noInflate + "incorrect data check"},
      {peers.keep() + "/gz/not-gzip", "", noInflate + "incorrect header check, nor raw deflate: invalid block type"},
      {peers.keep() + "/gz/br", "",
       failed + "a body coded br, which this client does not decode (gzip or deflate alone)"},
      {peers.keep() + "/gz/twice", "",
       failed + "a body coded gzip, gzip, which this client does not decode (gzip or deflate alone)"},
      {peers.keep() + "/gz/zstd", "", "Invalid `Content-Encoding` in headers: zstd"},
  };
  for (const auto& c : cases) {
    auto r = get(session, c.url);
    EXPECT_EQ(r.error, c.error) << c.url;
    EXPECT_TRUE(r.body == c.body) << c.url << ": " << r.body.size() << " bytes";
  }
  // The first /gz/sized connection served every answer read whole; each
  // failed one cost its own.
  EXPECT_EQ(get(session, peers.keep() + "/n").body, "n6");
  httptest::await(closeWait(session));
}

// Sixteen megabytes of zeros in a few kilobytes: a body held to a
// megabyte is refused at the byte after it, inflated, and the framing
// layer below took no more of the stream than that megabyte needed; a
// body discarded is not inflated at all.
TEST_F(HttpClientTest, ACompressedBodyIsHeldToTheCapInflated) {
  NodePeers peers;
  ASSERT_NE(peers.keepPort, 0);
  auto session = newHttpSession();
  auto request = newHttpClientRequest(session, peers.keep() + "/gz/bomb").value();
  auto response = httptest::await(send(request));
  const uint64_t compressed = response->contentLength;
  EXPECT_GT(compressed, 10000u);
  auto body = httptest::await(getBodyBytesWithin(response, uint64_t(1) << 20));
  EXPECT_FALSE(body.has_value());
  httptest::await(closeWait(response));
  httptest::await(closeWait(request));

  request = newHttpClientRequest(session, peers.keep() + "/gz/bomb").value();
  response = httptest::await(send(request));
  auto reader = getBodyReader(response);
  std::vector<uint8_t> piece(65536);
  uint64_t inflated = 0;
  while (inflated <= (uint64_t(1) << 20)) {
    const int k = httptest::await(readOnce(reader, piece.data(), 65536));
    ASSERT_GT(k, 0) << "the body ended after " << inflated << " bytes";
    inflated += static_cast<uint64_t>(k);
  }
  const auto* framing = dynamic_cast<const BoundedStreamReader*>(reader->streams.back().get());
  ASSERT_NE(framing, nullptr);
  EXPECT_LT(framing->offset, compressed / 4);
  httptest::await(closeWait(reader));
  httptest::await(closeWait(response));
  httptest::await(closeWait(request));

  // A body discarded unread is not inflated: its bytes are counted as
  // they came.
  request = newHttpClientRequest(session, peers.keep() + "/gz/bomb").value();
  response = httptest::await(send(request));
  EXPECT_EQ(httptest::await(consumeBody(response)), compressed);
  httptest::await(closeWait(response));
  httptest::await(closeWait(request));
  httptest::await(closeWait(session));
}

// A server on this machine is asked for no coding; one elsewhere, by the
// address the connection was opened to, for gzip (here a provider says
// the loopback connection it opened reached a documentation address).
TEST_F(HttpClientTest, OnlyServersElsewhereAreAskedForGzip) {
  NodePeers peers;
  ASSERT_NE(peers.httpPort, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(peers.httpPort) + "/headers";
  auto local = newHttpSession();
  auto seen = get(local, url);
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.body.find("accept-encoding"), std::string::npos) << seen.body;
  httptest::await(closeWait(local));

  auto elsewhere = newHttpSession({.provider = [](HttpClientRequestRef request) -> Future<HttpClientConnectionRef> {
    auto connecting = reuseOrConnect(request->session, request->address, request->flags);
    HttpClientConnectionRef conn = co_await connecting;
    conn->peer = initTAddress("203.0.113.7", 443);
    co_return conn;
  }});
  seen = get(elsewhere, url);
  EXPECT_EQ(seen.error, "");
  EXPECT_NE(seen.body.find("\"accept-encoding\":\"gzip\""), std::string::npos) << seen.body;
  // A caller's own choice stands.
  seen = get(elsewhere, url, false, {{"Accept-Encoding", "identity"}});
  EXPECT_NE(seen.body.find("\"accept-encoding\":\"identity\""), std::string::npos) << seen.body;
  httptest::await(closeWait(elsewhere));
}

// A request that the server read whole before it closed the kept
// connection without answering may have been acted on: a POST is not sent
// again (a transaction would go twice), one marked Idempotent is, as a GET
// is. The server counts the requests it read.
TEST_F(HttpClientTest, ARequestReadWholeGoesAgainOnlyWhenItMayRepeat) {
  NodePeers peers;
  ASSERT_NE(peers.keepPort, 0);
  struct Case {
    HttpMethod meth;
    EnumSet<HttpClientRequestFlag> flags;
    bool again;
  };
  const Case cases[] = {
      {HttpMethod::MethodPost, {}, false},
      {HttpMethod::MethodPost, {HttpClientRequestFlag::Idempotent}, true},
      {HttpMethod::MethodGet, {}, true},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(run);
    auto session = newHttpSession({.flags = {HttpClientFlag::Http11Pipeline}});
    EXPECT_EQ(get(session, peers.keep() + "/drop-next").error, "");
    const std::string path = "/n?" + std::to_string(++run);
    auto r = httptest::await(
        fetch(session, peers.keep() + path, c.meth, {}, c.meth == HttpMethod::MethodPost ? "{}" : "", false, c.flags));
    if (c.again) {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.body.rfind("n", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.error.rfind("Could not read response headers: ", 0), 0u) << r.error;
    }
    EXPECT_EQ(get(session, peers.keep() + "/seen" + path).body, c.again ? "2" : "1");
    httptest::await(closeWait(session));
  }
}
