// The peer-id HTTP authentication client against a service built on the
// public JavaScript implementation (tests/interop/peeridauth_broker.mjs).

#include <gtest/gtest.h>

#include "json_serialization/node.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/peeridauth/client.hpp"

namespace zeze2r {
namespace {

using json_serialization::JsonNode;
using json_serialization::parseJsonNode;

// Runs the peer-id client over plain HTTP against a Node service and compares the client's future
// with the JSON line the service prints for a request. JsService owns the process and hands out
// its lines one at a time, so a test must read them in the order of the requests. The fixture
// gives a test a fresh key and client, and TearDown turns the loop until the client has closed
// before it is released.
class JsService {
 public:
  // signHost is the host name the service signs for, while url() still connects to 127.0.0.1.
  // Passing another name therefore gives a working connection with a signature that does not
  // match.
  explicit JsService(const std::string& signHost = "127.0.0.1")
      : peer_({"node", (svptest::interopDir() / "peeridauth_broker.mjs").string(), signHost}) {
    port = parseJsonNode(peer_.readLine()).find("port")->getInt();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1/_acme-challenge"; }
  JsonNode next() { return parseJsonNode(peer_.readLine()); }
  int64_t port = 0;

 private:
  httptest::Peer peer_;
};

class PeerIdAuthInterop : public httptest::LeakCheck {
 protected:
  void SetUp() override {
    httptest::LeakCheck::SetUp();
    rng_ = newRng();
    info_ = PeerInfo::create(PrivateKey::random(PKScheme::Secp256k1, rng_.get()).value());
    client_ = PeerIDAuthClient::create(rng_);
  }
  void TearDown() override {
    auto f = client_->close();
    httptest::loopUntil([&] { return f.finished(); });
    client_.reset();
    httptest::LeakCheck::TearDown();
  }
  // The ASSERT leaves only this helper, not the calling test, so callers check completed() or
  // failed() themselves.
  template <class T>
  void settle(const orvane::Future<T>& f) {
    httptest::loopUntil([&] { return f.finished(); }, 60000);
    ASSERT_TRUE(f.finished());
  }
  RngRef rng_;
  PeerInfoRef info_;
  PeerIDAuthClientRef client_;
};

TEST_F(PeerIdAuthInterop, HandshakeThenBearer) {
  JsService svc;
  JsonNode payload = parseJsonNode(R"({"value":"abc","addresses":["/ip4/127.0.0.1/tcp/1"]})");
  auto first = client_->send(orvane::parseUri(svc.url()), info_, payload, std::nullopt);
  settle(first);
  ASSERT_TRUE(first.completed()) << first.errorObject()->what();
  const auto& [token, resp] = first.read();
  EXPECT_EQ(resp.status, 200);
  EXPECT_FALSE(token.token.empty());
  // The service states no expiry, which must arrive as an empty optional and not as some default
  // time.
  EXPECT_FALSE(token.expires.has_value());
  const std::string me = toString(info_->peerId);
  // One send makes two requests, so two lines are read: the 401 and then the signed handshake.
  EXPECT_EQ(svc.next().find("status")->getInt(), 401);  // the challenge
  auto hs = svc.next();
  EXPECT_EQ(hs.find("kind")->getStr(), "handshake");
  EXPECT_TRUE(hs.find("clientVerified")->getBool()) << hs.toText();
  EXPECT_EQ(hs.find("peer")->getStr(), me);
  // The payload travels with the handshake request itself, not in a third request.
  EXPECT_EQ(hs.find("body")->getStr(), payload.toText());
  EXPECT_EQ(hs.find("contentType")->getStr(), "application/json");

  // With a token passed in, the challenge is skipped: the next line is already the bearer request,
  // and the same token comes back.
  auto second = client_->send(orvane::parseUri(svc.url()), info_, payload, token);
  settle(second);
  ASSERT_TRUE(second.completed()) << second.errorObject()->what();
  EXPECT_EQ(second.read().second.status, 200);
  EXPECT_EQ(second.read().first.token, token.token);
  auto br = svc.next();
  EXPECT_EQ(br.find("kind")->getStr(), "bearer");
  EXPECT_EQ(br.find("peer")->getStr(), me);
}

TEST_F(PeerIdAuthInterop, SignatureOverAnotherHostIsRefused) {
  JsService svc("other.example");
  auto f = client_->send(orvane::parseUri(svc.url()), info_, JsonNode::newObject(), std::nullopt);
  settle(f);
  ASSERT_TRUE(f.failed());
  EXPECT_STREQ(f.errorObject()->what(), "Failed to validate server's signature");
  // Skips the line of the first, unauthenticated request.
  svc.next();
  // The payload had been delivered and answered before the check.
  auto hs = svc.next();
  EXPECT_EQ(hs.find("status")->getInt(), 200);
}

TEST_F(PeerIdAuthInterop, RefusedConnectionFailsTheStart) {
  // Port 1 on loopback is expected to have no listener, so the connection itself fails and no
  // service is needed.
  auto f = client_->send(orvane::parseUri("http://127.0.0.1:1/v1"), info_, JsonNode::newObject(), std::nullopt);
  settle(f);
  ASSERT_TRUE(f.failed());
  EXPECT_STREQ(f.errorObject()->what(), "Failed to start PeerID Auth");
}

}  // namespace
}  // namespace zeze2r
