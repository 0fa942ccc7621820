// The registration broker client against a Node broker over HTTPS on
// loopback, built on the public JavaScript peer-id authentication package.

#include <gtest/gtest.h>

#include "json_serialization/node.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "zeze2r/autotls/broker.hpp"
#include "zeze2r/peerid.hpp"

namespace zeze2r {
namespace {

using json_serialization::JsonNode;
using json_serialization::parseJsonNode;

// Runs the AutoTLS broker client over HTTPS against a Node process and checks both ends: the text
// or token the client is left with, and the JSON lines the process prints. SetUp makes the
// certificate, key and peer identity. startBroker then launches the process, takes the port from
// its first line and creates the client, so it must come before broker_ or port_ is used. Output
// lines are read in order, so a test has to consume those of one call before it judges the next.
class AutoTlsBroker : public httptest::LeakCheck {
 protected:
  void SetUp() override {
    // The base runs first here and last in TearDown, so what the fixture creates is made and
    // released between the two.
    httptest::LeakCheck::SetUp();
    // The process id keeps test processes that run at once apart. Tests within one process share
    // the path, which TearDown clears.
    dir_ = "/tmp/autotls61_broker_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    // -nodes leaves the key without a passphrase, so the broker can load it unattended.
    auto r =
        svptest::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", dir_ + "/key.pem", "-out", dir_ + "/cert.pem", "-days", "2", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    // A failure here skips the test body but not TearDown, which therefore has to cope with a null
    // broker_.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    rng_ = newRng();
    info_ = PeerInfo::create(PrivateKey::random(PKScheme::Secp256k1, rng_.get()).value());
  }
  void TearDown() override {
    if (broker_) {
      auto f = broker_->close();
      // close() finishes only while the loop turns, so the client is let go after that and before
      // the base's check.
      httptest::loopUntil([&] { return f.finished(); });
      broker_.reset();
    }
    std::filesystem::remove_all(dir_);
    httptest::LeakCheck::TearDown();
  }
  std::unique_ptr<httptest::Peer> startBroker(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"node",
                                     (svptest::interopDir() / "peeridauth_broker.mjs").string(),
                                     "127.0.0.1",
                                     "--tls",
                                     dir_ + "/cert.pem",
                                     dir_ + "/key.pem"};
    // Extra options go last because the script's fixed arguments are positional.
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<httptest::Peer>(argv);
    // Consumes the port announcement, so the next line a test reads belongs to a request.
    port_ = parseJsonNode(p->readLine()).find("port")->getInt();
    // The self-signed test certificate is not checked; the broker's identity
    // is what the peer-id handshake proves.
    orvane::HttpSessionSettings settings;
    settings.flags =
        orvane::HttpClientFlags{orvane::HttpClientFlag::NoVerifyHost, orvane::HttpClientFlag::NoVerifyServerName};
    broker_ = AutotlsBroker::create("127.0.0.1:" + std::to_string(port_), rng_, settings);
    return p;
  }
  // Turns the outcome into text: an empty string for success, the error message for a failure,
  // "<pending>" when the wait ran out.
  std::string run(orvane::Future<void> f) {
    httptest::loopUntil([&] { return f.finished(); }, 60000);
    if (!f.finished()) return "<pending>";
    return f.failed() ? f.errorObject()->what() : "";
  }
  std::vector<MultiAddress> addrs() const {
    return {MultiAddress::init("/ip4/127.0.0.1/tcp/4001").value(), MultiAddress::init("/ip6/::1/tcp/4001").value()};
  }
  std::string dir_;
  int64_t port_ = 0;
  RngRef rng_;
  PeerInfoRef info_;
  AutotlsBrokerRef broker_;
};

TEST_F(AutoTlsBroker, RejectedTokenIsDroppedThenTokenReused) {
  auto svc = startBroker({"--reject-once"});
  const std::string where = "127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(run(broker_->sendChallenge("kauth", addrs(), info_)),
            "Failed to authenticate with AutoTLS broker " + where + " (status 403): denied");
  // A refused token left here would make the next call start with it instead of the GET expected
  // below.
  EXPECT_FALSE(broker_->bearer.has_value());
  EXPECT_EQ(parseJsonNode(svc->readLine()).find("method")->getStr(), "GET");
  EXPECT_EQ(parseJsonNode(svc->readLine()).find("status")->getInt(), 403);

  // A full handshake again, starting with the unauthenticated GET.
  EXPECT_EQ(run(broker_->sendChallenge("kauth", addrs(), info_)), "");
  // Fatal, because the expiry is written through bearer further down.
  ASSERT_TRUE(broker_->bearer.has_value());
  auto get = parseJsonNode(svc->readLine());
  EXPECT_EQ(get.find("method")->getStr(), "GET");
  EXPECT_EQ(get.find("path")->getStr(), "/v1/_acme-challenge");
  auto hs = parseJsonNode(svc->readLine());
  EXPECT_EQ(hs.find("kind")->getStr(), "handshake");
  EXPECT_EQ(hs.find("peer")->getStr(), toString(info_->peerId));
  // Compared as raw text, so key order, address order and the absence of spaces all count.
  EXPECT_EQ(hs.find("body")->getStr(),
            R"({"value":"kauth","addresses":["/ip4/127.0.0.1/tcp/4001","/ip6/::1/tcp/4001"]})");

  // The token alone, one POST.
  EXPECT_EQ(run(broker_->sendChallenge("kauth2", addrs(), info_)), "");
  // The bearer line comes straight after the handshake line, which shows that no GET went before
  // it.
  auto br = parseJsonNode(svc->readLine());
  EXPECT_EQ(br.find("kind")->getStr(), "bearer");
  EXPECT_EQ(br.find("method")->getStr(), "POST");
  EXPECT_EQ(br.find("peer")->getStr(), toString(info_->peerId));

  // A token whose expiry is now is dropped before the call.
  const SysTime now = std::chrono::system_clock::now();
  broker_->peerIdAuthClient->now = [now] { return now; };
  // Expiry equal to the frozen clock is the boundary: it already counts as expired.
  broker_->bearer->expires = now;
  EXPECT_EQ(run(broker_->sendChallenge("kauth3", addrs(), info_)), "");
  EXPECT_EQ(parseJsonNode(svc->readLine()).find("method")->getStr(), "GET");
}

TEST_F(AutoTlsBroker, NoAddressesSendsNothing) {
  auto svc = startBroker();
  // A planted token that comes through unchanged shows that the missing addresses end the call
  // without touching the stored token.
  broker_->bearer = BearerToken{"kept", std::nullopt};
  EXPECT_EQ(run(broker_->sendChallenge("kauth", {}, info_)), "Unable to authenticate with broker: no addresses");
  EXPECT_EQ(broker_->bearer->token, "kept");
  EXPECT_FALSE(svc->readable(200));
}

}  // namespace
}  // namespace zeze2r
