// The automatic TLS service end to end on loopback: the builder's option, a
// switch with TCP and a secure WebSocket listener, the registration broker on
// the public peer-id authentication package publishing the TXT record on its
// own DNS server, and an ACME server that validates that record itself and
// signs the CSR with a test CA; a Node TLS client trusting only that CA then
// reaches the listener. Renewal runs on the test clock. Also the loop's
// rules without a network: no running TCP transport, failing cycles.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "json_serialization/node.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "utils/iptext.hpp"
#include "zeze2r/autotls/service.hpp"
#include "zeze2r/autotls/utils.hpp"
#include "zeze2r/nameresolving/dnsresolver.hpp"
#include "zeze2r/stream_fixture.hpp"
#include "zeze2r/switch_fixture.hpp"
#include "zeze2r/transports/tcptransport.hpp"
#include "zeze2r/transports/wstransport.hpp"

namespace zeze2r {
namespace {

using json_serialization::JsonNode;
using json_serialization::parseJsonNode;
using p2ptest::pumpUntil;

orvane::IpAddress loopback() {
  orvane::IpAddress a;
  EXPECT_TRUE(utils::parseIpv4Text("127.0.0.1", std::span<uint8_t, 4>(a.bytes.data(), 4)).isOk());
  return a;
}

int64_t realNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AutoTlsService : public httptest::LeakCheck {
 protected:
  AutoTlsService() : LeakCheck(p2ptest::switchTrackerNames()) {}
  static void SetUpTestSuite() { metrics::initMetrics(); }
  void SetUp() override {
    dir_ = "/tmp/autotls61b_svc_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    httptest::LeakCheck::SetUp();
  }
  // The test CA and the broker's self-signed certificate.
  void makeCertificates() {
    auto ca =
        svptest::runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ + "/ca.key",
                             "-out", dir_ + "/ca.pem", "-days", "400", "-subj", "/CN=autotls test CA", "-addext",
                             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    ASSERT_EQ(ca.exitCode, 0) << ca.err;
    auto broker =
        svptest::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", dir_ + "/key.pem", "-out", dir_ + "/cert.pem", "-days", "2", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(broker.exitCode, 0) << broker.err;
  }
  void TearDown() override {
    httptest::LeakCheck::TearDown();
    std::filesystem::remove_all(dir_);
  }
  // A config that issues nothing by itself (no resolver, no broker).
  static AutotlsConfig offlineConfig() {
    AutotlsConfig c;
    c.acmeServerURL = orvane::parseUri("http://127.0.0.1:9/");
    c.ipAddress = loopback();
    c.brokerURL = "127.0.0.1:9";
    c.dnsServerURL = "autotls.test";
    return c;
  }
  std::string dir_;
};

// The broker (with its DNS server) and the ACME issuer; `chain` is the
// issuer's download mode.
struct Peers {
  std::unique_ptr<httptest::Peer> broker, acme;
  AutotlsConfig cfg;
  // The broker's certificate is self-signed; what proves the broker is the
  // peer-id handshake.
  orvane::HttpSessionSettings http;
  // What the issuer did, skipping its request lines.
  JsonNode nextEvent() {
    for (;;) {
      std::string line = acme->readLine(30000);
      if (line.empty()) return JsonNode();
      JsonNode e = parseJsonNode(line);
      if (e.find("event")->getStr() != "request") return e;
    }
  }
};

Peers startPeers(const std::string& dir, const std::string& chain = "chain") {
  Peers p;
  p.broker = std::make_unique<httptest::Peer>(
      std::vector<std::string>{"node", (svptest::interopDir() / "peeridauth_broker.mjs").string(), "127.0.0.1", "--tls",
                               dir + "/cert.pem", dir + "/key.pem", "--dns", "autotls.test"});
  const JsonNode first = parseJsonNode(p.broker->readLine());
  const int64_t dnsPort = first.find("dnsPort")->getInt();
  p.acme = std::make_unique<httptest::Peer>(
      std::vector<std::string>{"node", (svptest::interopDir() / "acme_issuer.mjs").string(), dir + "/ca.pem",
                               dir + "/ca.key", std::to_string(dnsPort), "90", chain});
  const int64_t acmePort = parseJsonNode(p.acme->readLine()).find("port")->getInt();
  p.cfg.acmeServerURL = orvane::parseUri("http://127.0.0.1:" + std::to_string(acmePort));
  p.cfg.nameResolver = DnsResolver::create({orvane::initTAddress("127.0.0.1", orvane::Port(dnsPort))}, newRng());
  p.cfg.ipAddress = loopback();
  p.cfg.brokerURL = "127.0.0.1:" + std::to_string(first.find("port")->getInt());
  p.cfg.dnsServerURL = "autotls.test";
  p.cfg.issueRetries = 1;
  p.cfg.dnsRetries = 0;
  p.http.flags =
      orvane::HttpClientFlags{orvane::HttpClientFlag::NoVerifyHost, orvane::HttpClientFlag::NoVerifyServerName};
  return p;
}

TEST_F(AutoTlsService, IssuesThroughBrokerServesOverWssAndRenews) {
  makeCertificates();
  Peers peers = startPeers(dir_);
  p2ptest::TestClock clock;
  const int64_t wallStart = realNowNs();
  const orvane::Moment monoStart = orvane::Moment::now();
  AutotlsConfig cfg = peers.cfg;
  cfg.renewCheckTime = orvane::days(1);
  cfg.renewBufferTime = orvane::days(30);

  auto b = p2ptest::nodeBuilder(41, 10, "autotls-test/1.0",
                                {p2ptest::ma("/ip4/127.0.0.1/tcp/0"), p2ptest::ma("/ip4/127.0.0.1/tcp/0/wss")});
  b->withTransport([](const TransportConfig& c) -> TransportRef {
    WsTransportSettings s;
    s.rng = c.rng;
    s.autotls = c.autotls;
    return TransportRef(WsTransport::create(c.upgr, std::move(s)).get());
  });
  // No announced addresses: while the switch waits for the wss listener
  // its peer has no listen addresses, and the broker gets the TCP
  // transport's bound one.
  withAutotls(*b, cfg, peers.http);
  SwitchRef sw = b->build();
  // The switch stops however the test ends.
  struct Stop {
    SwitchRef sw;
    orvane::Future<void> started;
    bool stopped = false;
    ~Stop() {
      if (stopped) return;
      if (started && !started.finished()) {
        orvane::cancelSoon(started);
        pumpUntil([&] { return started.finished(); });
      }
      auto stopped = sw->stop();
      pumpUntil([&] { return stopped.finished(); }, 60000);
    }
  } stop{sw, {}, false};
  ASSERT_FALSE(sw->services().empty());
  auto svc = std::dynamic_pointer_cast<AutotlsService>(sw->services().front());
  ASSERT_NE(svc, nullptr);
  svc->wallNow = [wallStart, monoStart] { return wallStart + (orvane::Moment::now() - monoStart).value; };

  // The wss listener's start waits for the first certificate.
  auto started = stop.started = sw->start();
  pumpUntil([&] { return started.finished(); }, 120000);
  ASSERT_TRUE(started.completed()) << (started.failed() ? started.errorObject()->what() : "pending");
  ASSERT_NE(svc->cert, nullptr);
  const std::string label = encodePeerId(sw->peerInfo()->peerId);
  const std::string wildcard = "*." + label + ".autotls.test";

  // The broker got the TCP listener's bound address.
  JsonNode handshake;
  for (std::string line; (line = peers.broker->readLine(5000)) != "";) {
    handshake = parseJsonNode(line);
    if (handshake.find("kind")->getStr() == "handshake") break;
  }
  ASSERT_EQ(handshake.find("kind")->getStr(), "handshake");
  std::string tcpAddr;
  for (const auto& t : sw->transports())
    if (dynamic_cast<TcpTransport*>(t.get()) != nullptr) tcpAddr = toString(t->addrs.at(0));
  const JsonNode body = parseJsonNode(handshake.find("body")->getStr());
  ASSERT_EQ(body.find("addresses")->elems().size(), 1u) << body.toText();
  EXPECT_EQ(body.find("addresses")->elems()[0].getStr(), tcpAddr);

  JsonNode validated = peers.nextEvent();
  EXPECT_EQ(validated.find("event")->getStr(), "validated");
  EXPECT_EQ(validated.find("name")->getStr(), wildcard);
  EXPECT_TRUE(validated.find("ok")->getBool()) << validated.toText();
  JsonNode issued = peers.nextEvent();
  EXPECT_EQ(issued.find("event")->getStr(), "issued");
  EXPECT_EQ(unixNanos(parseAcmeTime(issued.find("notAfter")->getStr())), svc->cert->expiry);

  // A TLS client trusting only the test CA accepts the listener for a name
  // under the wildcard and gets the WebSocket upgrade.
  WsTransport* ws = nullptr;
  for (const auto& t : sw->transports())
    if (auto* w = dynamic_cast<WsTransport*>(t.get())) ws = w;
  ASSERT_NE(ws, nullptr);
  ASSERT_EQ(ws->addrs.size(), 1u);
  EXPECT_TRUE(toString(ws->addrs[0]).ends_with("/wss")) << toString(ws->addrs[0]);
  const std::string wsPort = toString(ws->addrs[0]).substr(std::string("/ip4/127.0.0.1/tcp/").size());
  auto probe = [&](const std::string& name) {
    // The probe runs on its own thread while this one serves it.
    std::string text;
    std::atomic<bool> done{false};
    std::thread th([&] {
      text = svptest::runNode("wss_probe.mjs", {wsPort.substr(0, wsPort.find('/')), dir_ + "/ca.pem", name}).out;
      done = true;
    });
    pumpUntil([&] { return done.load(); }, 60000);
    th.join();
    return parseJsonNode(text);
  };
  JsonNode ok = probe("127-0-0-1." + label + ".autotls.test");
  EXPECT_TRUE(ok.find("authorized")->getBool()) << ok.toText();
  EXPECT_EQ(ok.find("san")->getStr(), "DNS:" + wildcard);
  EXPECT_EQ(ok.find("status")->getStr(), "HTTP/1.1 101 Switching Protocols");
  JsonNode other = probe("127-0-0-1.other.autotls.test");  // not under the wildcard
  EXPECT_EQ(other.find("error")->getStr(), "ERR_TLS_CERT_ALTNAME_INVALID") << other.toText();

  // 90 days of validity, renewal once at most 60 days are left (day 30 is
  // the boundary, within the seconds the issuance took): nothing on day 29,
  // the cycle of day 31 renews.
  const AutotlsCertRef first = svc->cert;
  while (!peers.acme->readLine(200).empty()) {
  }  // what the first issuance still printed
  clock.advance(orvane::days(29));
  pumpUntil([] { return false; }, 2000);  // time for a renewal to begin, if one were due
  EXPECT_EQ(svc->cert, first);
  EXPECT_EQ(peers.acme->readLine(200), "") << "the ACME server was asked with 61 days left";
  auto waiter = svc->getCertWhenReady();
  pumpUntil([&] { return waiter.finished(); });
  EXPECT_EQ(waiter.read(), first);
  clock.advance(orvane::days(2));
  pumpUntil([&] { return svc->cert != first; }, 120000);
  ASSERT_NE(svc->cert, first);
  EXPECT_EQ(peers.nextEvent().find("ok")->getBool(), true);
  EXPECT_EQ(peers.nextEvent().find("event")->getStr(), "issued");
  auto renewed = svc->getCertWhenReady();
  pumpUntil([&] { return renewed.finished(); });
  EXPECT_EQ(renewed.read(), svc->cert);
  EXPECT_GT(svc->cert->expiry, first->expiry);

  auto stopped = sw->stop();
  stop.stopped = true;
  pumpUntil([&] { return stopped.finished(); }, 60000);
  EXPECT_TRUE(stopped.completed());
  EXPECT_FALSE(svc->managerFut.has_value());
  EXPECT_NE(svc->cert, nullptr);  // stop keeps the certificate
}

TEST_F(AutoTlsService, MislabelledDownloadInstallsNothing) {
  makeCertificates();
  Peers peers = startPeers(dir_, "mislabelled");
  RngRef rng = newRng();
  auto svc = AutotlsService::create(peers.cfg, rng, peers.http);
  svc->peerInfo = PeerInfo::create(PrivateKey::random(PKScheme::Secp256k1, rng.get()).value());
  svc->peerInfo->announcedAddrs = {p2ptest::ma("/ip4/127.0.0.1/tcp/4001")};
  auto f = svc->issueCertificate();
  pumpUntil([&] { return f.finished(); }, 120000);
  ASSERT_TRUE(f.failed());
  EXPECT_STREQ(f.errorObject()->what(), "Could not parse downloaded certificates: Could not find any certificates");
  EXPECT_EQ(peers.nextEvent().find("ok")->getBool(), true);
  EXPECT_EQ(peers.nextEvent().find("event")->getStr(), "issued");  // the server did its part
  EXPECT_EQ(svc->cert, nullptr);
  EXPECT_FALSE(svc->certReady->isSet());
  EXPECT_FALSE(svc->acmeClient->kid.empty());  // the account stays for the next attempt
  EXPECT_TRUE(svc->broker->bearer.has_value());
  auto stopped = svc->stop(nullptr);
  pumpUntil([&] { return stopped.finished(); });
}

TEST_F(AutoTlsService, StartWithoutRunningTcpTransportRunsNoLoop) {
  p2ptest::TestClock clock;
  auto b = p2ptest::nodeBuilder(42, 10, "autotls-test/1.0");
  withAutotls(*b, offlineConfig());
  SwitchRef sw = b->build();
  auto svc = std::dynamic_pointer_cast<AutotlsService>(sw->services().front());
  ASSERT_NE(svc, nullptr);
  // The TCP transport is never started; start waits for it a moment.
  orvane::Future<void> started;
  const std::string out = svptest::captureFd(STDOUT_FILENO, [&] {
    started = svc->start(sw);
    EXPECT_TRUE(svc->running->isSet());
    clock.advance(kAutotlsTcpWaitTime);
    pumpUntil([&] { return started.finished(); });
  });
  EXPECT_TRUE(started.completed());
  EXPECT_NE(out.find("Could not find a running TcpTransport in switch"), std::string::npos) << out;
  EXPECT_FALSE(svc->managerFut.has_value());
  auto waiter = svc->getCertWhenReady();
  pumpUntil([] { return false; }, 50);
  EXPECT_FALSE(waiter.finished());
  orvane::cancelSoon(waiter);
  pumpUntil([&] { return waiter.finished(); });
  auto stopped = svc->stop(sw);
  pumpUntil([&] { return stopped.finished(); });
  EXPECT_TRUE(stopped.completed());
}

TEST_F(AutoTlsService, FailingCyclesEndTheLoopWithoutCertificate) {
  p2ptest::TestClock clock;
  RngRef rng = newRng();
  struct Row {
    int retries;
    size_t attemptLines;
  };
  for (const Row row : {Row{0, 0}, Row{3, 3}}) {
    AutotlsConfig c = offlineConfig();  // no name resolver: every attempt fails before any request
    c.issueRetries = row.retries;
    c.issueRetryTime = orvane::seconds(7);
    auto svc = AutotlsService::create(c, rng);
    svc->peerInfo = PeerInfo::create(PrivateKey::random(PKScheme::Secp256k1, rng.get()).value());
    orvane::Future<void> loop;
    const orvane::Moment t0 = orvane::Moment::now();
    const std::string out = svptest::captureFd(STDOUT_FILENO, [&] {
      loop = svc->manageCert();
      for (int i = 0; i < row.retries; ++i) clock.advance(c.issueRetryTime);
      pumpUntil([&] { return loop.finished(); });
    });
    EXPECT_TRUE(loop.completed()) << row.retries;
    EXPECT_EQ(orvane::Moment::now() - t0, c.issueRetryTime * row.retries);
    size_t withErr = 0;
    for (size_t at = 0; (at = out.find("Cannot issue new certificate: nameResolver not set", at)) != std::string::npos;
         ++at)
      ++withErr;
    EXPECT_EQ(withErr, row.attemptLines) << out;
    EXPECT_NE(out.find("Could not issue certificate"), std::string::npos) << out;
    EXPECT_EQ(svc->cert, nullptr);
    EXPECT_FALSE(svc->certReady->isSet());
    auto stopped = svc->stop(nullptr);
    pumpUntil([&] { return stopped.finished(); });
  }
}

TEST_F(AutoTlsService, FailedRenewalKeepsTheCertificateAndPacesTheLoop) {
  p2ptest::TestClock clock;
  RngRef rng = newRng();
  struct Row {
    int retries;  // of 7 s each, against a 10 s period
    const char* logged;
    const char* notLogged;
  };
  for (const Row row : {Row{2, "Missed heartbeat", "Missed multiple heartbeats"},
                        Row{4, "Missed multiple heartbeats", "Missed heartbeat "}}) {
    AutotlsConfig c = offlineConfig();  // every attempt fails: no name resolver
    c.issueRetries = row.retries;
    c.issueRetryTime = orvane::seconds(7);
    c.renewCheckTime = orvane::seconds(10);
    auto svc = AutotlsService::create(c, rng);
    svc->peerInfo = PeerInfo::create(PrivateKey::random(PKScheme::Secp256k1, rng.get()).value());
    auto expired = std::make_shared<AutotlsCert>();
    expired->expiry = svc->wallNow();
    svc->cert = expired;
    orvane::Future<void> loop;
    const std::string out = svptest::captureFd(STDOUT_FILENO, [&] {
      loop = svc->manageCert();
      svc->managerFut = loop;
      for (int i = 0; i < row.retries; ++i) clock.advance(c.issueRetryTime);
      pumpUntil([] { return false; }, 20);
    });
    EXPECT_FALSE(loop.finished()) << row.retries;  // the loop goes on
    EXPECT_EQ(svc->cert, expired);
    EXPECT_NE(out.find(row.logged), std::string::npos) << out;
    EXPECT_EQ(out.find(row.notLogged), std::string::npos) << out;
    // The next cycle comes one full period after the late one ended.
    const std::string early = svptest::captureFd(STDOUT_FILENO, [&] {
      clock.advance(c.renewCheckTime - orvane::Nanosecond);
      pumpUntil([] { return false; }, 20);
    });
    EXPECT_EQ(early.find("Issuing certificate"), std::string::npos) << early;
    const std::string due = svptest::captureFd(STDOUT_FILENO, [&] {
      clock.advance(orvane::Nanosecond);
      pumpUntil([] { return false; }, 20);
    });
    EXPECT_NE(due.find("Issuing certificate"), std::string::npos) << due;
    // Stopping cancels the loop, which ends normally.
    auto stopped = svc->stop(nullptr);
    pumpUntil([&] { return stopped.finished(); });
    EXPECT_TRUE(loop.completed());
    EXPECT_FALSE(svc->managerFut.has_value());
  }
}

TEST_F(AutoTlsService, WssListenerGivesUpWhenTheServiceDoesNotRun) {
  p2ptest::TestClock clock;
  auto svc = AutotlsService::create(offlineConfig(), newRng());  // never started
  WsTransportSettings settings;
  settings.rng = newRng();
  settings.autotls = svc;
  WsTransportRef ws = WsTransport::create(nullptr, std::move(settings));
  orvane::Future<void> started;
  const std::string out = svptest::captureFd(STDOUT_FILENO, [&] {
    started = ws->start({p2ptest::ma("/ip4/127.0.0.1/tcp/0/wss")});
    clock.advance(WsTransport::DefaultAutotlsWaitTimeout);
    pumpUntil([&] { return started.finished(); });
  });
  EXPECT_TRUE(started.completed());
  EXPECT_NE(out.find("Unable to upgrade, autotls not running"), std::string::npos) << out;
  EXPECT_FALSE(ws->running);
  EXPECT_TRUE(ws->httpservers.empty());  // nothing listens
  auto stopped = svc->stop(nullptr);
  pumpUntil([&] { return stopped.finished(); });
}

TEST_F(AutoTlsService, IssuanceNeedsAStartedService) {
  auto svc = AutotlsService::create(offlineConfig(), newRng());
  auto f = svc->issueCertificate();
  pumpUntil([&] { return f.finished(); });
  ASSERT_TRUE(f.failed());
  EXPECT_STREQ(f.errorObject()->what(), "Cannot issue new certificate: peerInfo not set");
  auto stopped = svc->stop(nullptr);
  pumpUntil([&] { return stopped.finished(); });
}

TEST_F(AutoTlsService, SetupKeepsAConfiguredAddress) {
  // 127.0.0.1 is no public address: a lookup would have failed the setup.
  auto svc = AutotlsService::create(offlineConfig(), newRng());
  EXPECT_NO_THROW(svc->setup(nullptr));
  ASSERT_TRUE(svc->config.ipAddress.has_value());
  EXPECT_EQ(dashedIpAddress(*svc->config.ipAddress), "127-0-0-1");
  auto stopped = svc->stop(nullptr);
  pumpUntil([&] { return stopped.finished(); });
}

TEST(AutoTlsExpiry, HeldInTheNanosecondRange) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  EXPECT_EQ(unixNanos(std::chrono::sys_seconds{}), 0);
  EXPECT_EQ(unixNanos(parseAcmeTime("2030-01-02T03:04:05Z")), 1893553445LL * 1'000'000'000);
  EXPECT_EQ(unixNanos(parseAcmeTime("2262-04-11T23:47:16Z")), 9223372036LL * 1'000'000'000);
  EXPECT_EQ(unixNanos(parseAcmeTime("2262-04-11T23:47:17Z")), INT64_MAX);  // one second past the range
  EXPECT_EQ(unixNanos(parseAcmeTime("9999-12-31T23:59:59Z")), INT64_MAX);
  EXPECT_EQ(unixNanos(parseAcmeTime("1000-01-01T00:00:00Z")), INT64_MIN);
}

}  // namespace
}  // namespace zeze2r
