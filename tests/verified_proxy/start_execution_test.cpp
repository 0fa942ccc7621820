// The execution servers' start against a recording Node server: a start
// that fails, for one list of servers or by a cancellation, leaves nothing
// of the others connected or checking (the descriptors and trackers are
// as before it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "exec_peer_fixture.hpp"
#include "orvane/http/http_fixture.hpp"
#include "orvane/streams/tlshostanchors.hpp"
#include "strelko/url.hpp"
#include "support/support.hpp"
#include "verified_proxy/backends/json_rpc_backend.hpp"
#include "verified_proxy/start_execution.hpp"

namespace verified_proxy {
namespace {

using httptest::await;

// A self-signed certificate for node.example and 127.0.0.1, and its key,
// made by openssl once.
struct NodeCertificate {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("svp-start-tls-" + std::to_string(::getpid()));
  NodeCertificate() {
    std::filesystem::create_directories(dir);
    auto r = svptest::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-keyout", key(), "-out", cert(), "-days", "2", "-subj",
                                  "/CN=svp test node", "-addext", "subjectAltName=DNS:node.example,IP:127.0.0.1"},
                                 "", 60);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  ~NodeCertificate() { std::filesystem::remove_all(dir); }
  std::string key() const { return (dir / "key.pem").string(); }
  std::string cert() const { return (dir / "cert.pem").string(); }
};

const NodeCertificate& nodeCertificate() {
  static const NodeCertificate made;
  return made;
}

class StartExecution : public httptest::LeakCheck {
 protected:
  void SetUp() override {
    nodeCertificate();  // made before the descriptor count
    httptest::LeakCheck::SetUp();
    port_ = exec_peer::start(peer_, nodeCertificate().key(), nodeCertificate().cert(), &tlsPort_);
    ASSERT_NE(port_, 0);
    ASSERT_NE(tlsPort_, 0);
  }
  void TearDown() override {
    peer_.reset();
    httptest::LeakCheck::TearDown();
  }
  std::string url(const std::string& scheme, const std::string& mode, const std::string& host = "127.0.0.1") const {
    const bool tls = scheme == "https" || scheme == "wss";
    return scheme + "://" + host + ":" + std::to_string(tls ? tlsPort_ : port_) + mode;
  }
  // An engine of chain 1, the server's, whose calls take `deadlineMs` at
  // most.
  static EngineRef engine(uint64_t deadlineMs) {
    RpcVerificationEngineConf conf;
    conf.chainId = UInt256(1);
    conf.backendTimeoutMs = deadlineMs;
    return newEngine(conf);
  }
  // Whether the descriptors open are `before`'s count again within a
  // second: the start's connections closed while the server still keeps
  // its end open.
  static bool descriptorsBackTo(int before) {
    httptest::loopUntil([before] { return httptest::openDescriptors() == before; }, 1000);
    return httptest::openDescriptors() == before;
  }
  // The server's next line that begins with `prefix`, or "".
  std::string lineStarting(const std::string& prefix) {
    for (std::string line = peer_->readLineLooping(10000); !line.empty(); line = peer_->readLineLooping(10000))
      if (line.rfind(prefix, 0) == 0) return line;
    return {};
  }
  std::unique_ptr<httptest::Peer> peer_;
  int port_ = 0;
  int tlsPort_ = 0;
};

// The archive list's WebSocket server serves the chain and stays connected
// while the regular list's only server answers a web page: the start ends
// with the regular list's error, and the archive server's connection is
// closed with it.
TEST_F(StartExecution, AListThatCannotStartStopsTheOthersServers) {
  const std::string page = url("http", "/html");
  const int before = httptest::openDescriptors();
  auto starting = startExecutionGroups(
      engine(5000), ExecutionGroups{{}, {url("ws", "/ok")}, {page}, executionCapabilitiesFor(true, false)});
  std::string error;
  try {
    await(starting, 20000);
  } catch (const ProxyError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Couldn't connect to any execution API backend: no server is a JSON-RPC server (" +
                       strelko::redactedUrl(page) + " is not a JSON-RPC server (it answers an HTML page))");
  EXPECT_TRUE(descriptorsBackTo(before)) << "the archive server's connection is still open";
}

// The anchors in use for a scope: the node's certificate alone, as a host
// whose SSL_CERT_FILE names it; the ones before, after.
struct NodeAnchorsInUse {
  orvane::TrustAnchorSetRef before = orvane::trustAnchorsInUse();
  NodeAnchorsInUse() {
    orvane::TrustAnchorPlaces places;
    places.files = {nodeCertificate().cert()};
    places.fileFromVariable = true;
    orvane::useTrustAnchors(orvane::readHostTrustAnchors(places).set);
  }
  ~NodeAnchorsInUse() { orvane::useTrustAnchors(before); }
};

// A lone list whose every server cannot be used until the user fixes
// something (a certificate not trusted, an engine API port that wants a
// JWT): the start ends naming the fix, as for a server of another kind.
// The servers' words (the certificate's names, the body of a 401) are the
// server's own.
TEST_F(StartExecution, ALoneServerThatNeedsAFixEndsTheStartNamingIt) {
  const std::string builtin = orvane::trustAnchorsInUse()->origin;
  const size_t builtinCount = orvane::trustAnchorsInUse()->anchors.size();
  const std::string jwt =
      " wants a JWT: this looks like the engine API port; give the node's JSON-RPC port, 8545 by default";
  const struct {
    const char* what;
    std::string url;
    bool nodeAnchor;
    std::string why, said;
  } cases[] = {
      {"a self-signed certificate", url("https", "/ok"), false, "no server's certificate is trusted",
       " is not trusted: its certificate (CN=svp test node) is self-signed, and none of the " +
           std::to_string(builtinCount) + " trust anchors in use (" + builtin +
           ") is it: point SSL_CERT_FILE at a PEM file of that certificate (or SSL_CERT_DIR at a directory holding "
           "it)"},
      {"a certificate for other names", url("https", "/ok", "localhost"), true, "no server's certificate is trusted",
       " is not trusted: its certificate is for node.example, 127.0.0.1, not localhost: give the URL with a name it "
       "holds"},
      {"an engine API port", url("http", "/401"), false, "every server wants authorization (HTTP 401)", jwt},
      {"an engine API port over WebSocket, through TLS", url("wss", "/401"), true,
       "every server wants authorization (HTTP 401)", jwt},
      {"a provider that refuses its key", url("http", "/401key"), false, "every server wants authorization (HTTP 401)",
       " refuses the proxy without authorization (HTTP 401: Must be authenticated!): check the key or credentials in "
       "the URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<NodeAnchorsInUse> anchors;
    if (c.nodeAnchor) anchors.emplace();
    const int before = httptest::openDescriptors();
    std::string error;
    try {
      await(startExecutionBackends(engine(5000), {c.url}, kAllExecutionCapabilities), 20000);
    } catch (const ProxyError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "Couldn't connect to any execution API backend: " + c.why + " (" + strelko::redactedUrl(c.url) +
                         c.said + ")");
    EXPECT_TRUE(descriptorsBackTo(before));
  }
}

// Beside a server that serves: the start goes on. A server whose
// certificate is not trusted is set aside, in its words, until its next
// check; an engine API port is out of reach, as any server that refuses
// the check.
TEST_F(StartExecution, BesideAGoodServerTheStartGoesOn) {
  const NodeAnchorsInUse anchors;
  for (const auto& [bad, state] : {std::pair{url("https", "/ok", "localhost"), ServerState::Untrusted},
                                   std::pair{url("http", "/401"), ServerState::Unreachable}}) {
    SCOPED_TRACE(bad);
    auto e = engine(5000);
    auto clients = await(startExecutionBackends(e, {url("https", "/ok"), bad}, kAllExecutionCapabilities), 20000);
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(e->server(0).chainCheck->state, ServerState::Serving) << e->server(0).chainCheck->reason;
    EXPECT_EQ(e->server(1).chainCheck->state, state) << e->server(1).chainCheck->reason;
    EXPECT_EQ(e->whyNotAsked(0, nullptr), "");
    EXPECT_NE(e->whyNotAsked(1, nullptr), "");
    for (const auto& client : clients) await(stop(client), 10000);
  }
}

// A start cancelled while a WebSocket server it connected to has not
// answered its chain check (the proxy told to stop as it starts): the
// check ends and the connection is closed.
TEST_F(StartExecution, ACancelledStartStopsWhatItConnected) {
  const int before = httptest::openDescriptors();
  auto starting =
      startExecutionGroups(engine(30000), ExecutionGroups{{}, {}, {url("ws", "/hang")}, kAllExecutionCapabilities});
  EXPECT_NE(lineStarting("req "), "") << "the chain check was not asked";
  EXPECT_FALSE(starting.finished());
  await(orvane::cancelAndWait(starting), 10000);
  EXPECT_TRUE(starting.cancelled());
  EXPECT_TRUE(descriptorsBackTo(before)) << "the server's connection is still open";
}

// A client stopped while its chain check waits on a server that never
// answers, over HTTP and WebSocket: the stop ends the check (the caller
// waiting for it learns it did not end) and the connection, so that
// nothing outlives the client; the closed connection is no finding of the
// server's (as a WebSocket it once read as one that does not say its
// chain, set aside).
TEST_F(StartExecution, AStopEndsTheChainCheckInFlight) {
  for (const char* scheme : {"http", "ws"}) {
    SCOPED_TRACE(scheme);
    const int before = httptest::openDescriptors();
    auto made = init(url(scheme, "/hang"));
    ASSERT_TRUE(made);
    auto client = made.value();
    client->expectedChainId = UInt256(1);
    ASSERT_TRUE(await(start(client), 10000));
    auto checking = checkChain(client);
    EXPECT_NE(lineStarting("req "), "") << "the chain check was not asked";
    EXPECT_FALSE(checking.finished());
    await(stop(client), 10000);
    EXPECT_TRUE(client->checking.cancelled()) << "the check outlived the stop";
    EXPECT_EQ(client->chainCheck->state, ServerState::Unchecked) << client->chainCheck->reason;
    ASSERT_TRUE(checking.finished()) << "its caller still waits";
    EXPECT_FALSE(checking.value()) << "a check cut by the stop passed";
    EXPECT_TRUE(descriptorsBackTo(before)) << "the server's connection is still open";
  }
}

// Servers that never answer their chain check, beside one that serves the
// chain or alone: the start takes no longer than a call's deadline, and
// each hung server comes out of it as after any call cut at the deadline:
// out of reach, timed at the deadline, paid once (its check's own timeout
// right after costs it nothing more).
TEST_F(StartExecution, AHungServerIsPaidOnceAtTheDeadline) {
  struct Case {
    const char* name;
    std::vector<std::string> modes;
  };
  for (const Case& c : {Case{"beside a good one", {"/ok", "/hang"}}, Case{"alone", {"/hang", "/hang"}}}) {
    SCOPED_TRACE(c.name);
    auto e = engine(300);
    std::vector<std::string> urls;
    for (const auto& mode : c.modes) urls.push_back(url("http", mode));
    std::vector<JsonRpcClientRef> clients;
    // Both the step, cut at the deadline, and the check, cut by the same
    // bound a moment later, find each hung server unreachable: said once.
    const std::string log = svptest::captureFd(STDOUT_FILENO, [&] {
      clients = await(startExecutionBackends(e, urls, kAllExecutionCapabilities), 10000);
      httptest::loopUntil(
          [&] {
            for (const auto& client : clients)
              if (client->checking && !client->checking.finished()) return false;
            return true;
          },
          5000);
      httptest::loopUntil([] { return false; }, 100);
    });
    ASSERT_EQ(clients.size(), urls.size());
    size_t said = 0;
    for (size_t at = log.find("Execution server unreachable"); at != std::string::npos;
         at = log.find("Execution server unreachable", at + 1))
      ++said;
    EXPECT_EQ(said, static_cast<size_t>(std::count(c.modes.begin(), c.modes.end(), "/hang"))) << log;
    const int64_t once = e->availabilityScoreFunc(0, ScoreDirection::Penalty2);
    for (size_t i = 0; i < urls.size(); ++i) {
      SCOPED_TRACE(urls[i]);
      const auto idx = static_cast<int64_t>(i);
      const bool hung = c.modes[i] == "/hang";
      EXPECT_EQ(e->server(idx).score.availability, hung ? once : 0);
      EXPECT_EQ(e->whyNotAsked(idx, nullptr).empty(), !hung) << e->whyNotAsked(idx, nullptr);
      EXPECT_TRUE(e->latencyFor(idx, BackendCapability::ChainId).has_value());
    }
    for (const auto& client : clients) await(stop(client), 10000);
  }
}

// A WebSocket server slow to take the upgrade and then to answer: the start
// goes on at the deadline with the server out of reach, its check running
// on; the check's answer, come after the start went on, makes it used
// again.
TEST_F(StartExecution, AServerCheckedAfterTheStartWentOnIsUsedAgain) {
  auto e = engine(500);
  auto clients = await(startExecutionBackends(e, {url("ws", "/lateupgrade")}, kAllExecutionCapabilities), 10000);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_NE(e->whyNotAsked(0, nullptr), "") << "in reach as the start went on";
  EXPECT_EQ(e->server(0).chainCheck->state, ServerState::Unchecked);
  httptest::loopUntil([&] { return e->server(0).chainCheck->state != ServerState::Unchecked; }, 3000);
  EXPECT_EQ(e->server(0).chainCheck->state, ServerState::Serving);
  EXPECT_EQ(e->whyNotAsked(0, nullptr), "");
  await(stop(clients[0]), 10000);
}

}  // namespace
}  // namespace verified_proxy
