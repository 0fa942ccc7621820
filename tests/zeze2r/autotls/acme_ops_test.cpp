// The ACME protocol operations against the scripted Node server, which
// checks every signature with the account's JWK: registration, order,
// dns-01 challenge, polling, finalization and download, and their refusals.

#include <gtest/gtest.h>

#include "utils/base64.hpp"
#include "zeze2r/autotls/acme/client.hpp"
#include "zeze2r/autotls/acme_fixture.hpp"

namespace zeze2r {
namespace {

using acmetest::failure;
using acmetest::FakeAcme;
using acmetest::settle;
using json_serialization::parseJsonNode;

class AcmeOps : public httptest::LeakCheck {
 protected:
  void TearDown() override {
    for (auto& a : apis_) settle(a->close());
    apis_.clear();
    httptest::LeakCheck::TearDown();
  }
  ACMEApiRef api(const std::string& url) {
    apis_.push_back(ACMEApi::create(orvane::parseUri(url)));
    return apis_.back();
  }
  static std::shared_ptr<RsaPrivateKey> key() {
    static auto k = acmetest::newKey();
    return k;
  }
  // The next signed request the server saw (skipping directory and nonce
  // reads), after checking its signature held and its nonce was fresh.
  JsonNode nextSigned(FakeAcme& srv) {
    for (;;) {
      JsonNode r = srv.next();
      if (r.kind() == json_serialization::JsonNodeKind::Null) return r;
      const std::string path = r.find("path")->getStr();
      if (path.ends_with("/directory") || path.ends_with("/nonce")) continue;
      const JsonNode* jws = r.find("jws");
      EXPECT_TRUE(jws != nullptr && jws->find("verified") != nullptr && jws->find("verified")->getBool()) << r.toText();
      if (jws != nullptr && jws->find("header") != nullptr) {
        EXPECT_TRUE(jws->find("header")->find("nonce")->getStr().starts_with("nonce-")) << r.toText();
      }
      return r;
    }
  }
  std::vector<ACMEApiRef> apis_;
};

TEST_F(AcmeOps, WholeIssuanceAgainstTheScriptedServer) {
  FakeAcme srv;
  auto a = api(srv.base("/acme"));
  auto reg = a->requestRegister(key());
  settle(reg);
  ASSERT_TRUE(reg.completed()) << failure(reg);
  EXPECT_EQ(reg.read().kid, srv.base("/acme/acct/1"));
  auto r = nextSigned(srv);
  EXPECT_EQ(r.find("path")->getStr(), "/acme/new-account");
  EXPECT_EQ(r.find("jws")->find("payload")->getStr(), R"({"termsOfServiceAgreed":true,"contact":[]})");
  EXPECT_NE(r.find("jws")->find("header")->find("jwk"), nullptr);
  EXPECT_EQ(r.find("jws")->find("header")->find("kid"), nullptr);
  const std::string kid = reg.read().kid;

  auto chal = a->requestChallenge({"*.a.example", "a.example"}, key(), kid);
  settle(chal);
  ASSERT_TRUE(chal.completed()) << failure(chal);
  r = nextSigned(srv);
  EXPECT_EQ(r.find("jws")->find("payload")->getStr(),
            R"({"identifiers":[{"type":"dns","value":"*.a.example"},{"type":"dns","value":"a.example"}]})");
  EXPECT_EQ(r.find("jws")->find("header")->find("kid")->getStr(), kid);
  r = nextSigned(srv);  // only the first authorization is read, by POST-as-GET
  EXPECT_EQ(r.find("path")->getStr(), "/acme/authz/1");
  EXPECT_EQ(r.find("jws")->find("payload")->getStr(), "");
  EXPECT_EQ(chal.read().dns01.url, srv.base("/acme/chal/3"));
  EXPECT_EQ(chal.read().dns01.token, "tok-3");
  EXPECT_EQ(chal.read().order, srv.base("/acme/order/1"));
  EXPECT_EQ(chal.read().finalize, srv.base("/acme/finalize/1"));

  const auto chalUrl = orvane::parseUri(chal.read().dns01.url);
  auto done = a->sendChallengeCompleted(chalUrl, key(), kid);
  settle(done);
  ASSERT_TRUE(done.completed()) << failure(done);
  EXPECT_EQ(done.read().url, chal.read().dns01.url);
  EXPECT_EQ(nextSigned(srv).find("jws")->find("payload")->getStr(), "{}");

  // pending, pending (both with Retry-After 0), then vALID.
  auto valid = a->checkChallengeCompleted(chalUrl, key(), kid, 5);
  settle(valid);
  ASSERT_TRUE(valid.completed()) << failure(valid);
  EXPECT_TRUE(valid.read());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nextSigned(srv).find("jws")->find("payload")->getStr(), "");

  // The finalize answer says invalid; the order is polled all the same.
  auto certKey = acmetest::newKey();
  const auto orderUrl = orvane::parseUri(chal.read().order);
  auto fin =
      a->certificateFinalized("*.a.example", orvane::parseUri(chal.read().finalize), certKey, key(), kid, orderUrl, 5);
  settle(fin);
  ASSERT_TRUE(fin.completed()) << failure(fin);
  EXPECT_TRUE(fin.read());
  auto finReq = parseJsonNode(nextSigned(srv).find("jws")->find("payload")->getStr());
  EXPECT_EQ(finReq.members().size(), 1u);
  EXPECT_FALSE(utils::Base64Url::decode(finReq.find("csr")->getStr()).empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nextSigned(srv).find("path")->getStr(), "/acme/order/1");

  auto cert = a->downloadCertificate(orderUrl, key(), kid);
  settle(cert);
  ASSERT_TRUE(cert.completed()) << failure(cert);
  EXPECT_EQ(cert.read().rawCertificate, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  using namespace std::chrono;
  EXPECT_EQ(cert.read().certificateExpiry, sys_days(2030y / January / 2) + hours(3) + minutes(4) + seconds(5));
  EXPECT_EQ(nextSigned(srv).find("path")->getStr(), "/acme/order/1");
  r = nextSigned(srv);
  EXPECT_EQ(r.find("path")->getStr(), "/acme/cert/1");
  EXPECT_EQ(r.find("jws")->find("payload")->getStr(), "");
}

TEST_F(AcmeOps, RefusedOrdersAndChallenges) {
  FakeAcme srv;
  struct Row {
    const char* base;
    const char* error;
  };
  const Row rows[] = {
      {"/emptyauthz", "Authorizations field is empty"},
      {"/processing", "Invalid new order status: processing"},
      {"/nodns", "Could not find supported DNS challenge type (dns-01)"},
      {"/unknown", "No challenges received"},
  };
  for (const auto& row : rows) {
    auto a = api(srv.base(row.base));
    auto c = a->requestChallenge({"a.example"}, key(), "kid-1");
    EXPECT_EQ(failure(c), row.error) << row.base;
  }
  auto a = api(srv.base("/noloc"));
  auto reg = a->requestRegister(key());
  EXPECT_EQ(failure(reg), "acmeRegister: Failed to decode JSON");
}

TEST(AcmeRecords, RetryAfterRows) {
  const std::pair<const char*, int64_t> rows[] = {
      {"5", 5},
      {"0", 0},
      {"", 1},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1},
      {"-3", 1},
      {"1,2", 1},
      {"120", 60},
      {"9223372036854775808", 60},
      {"99999999999999999999999999", 60},
  };
  for (const auto& [text, secs] : rows) {
    orvane::HttpTable t;
    if (*text) t.add("Retry-After", text);
    EXPECT_EQ(retryAfterOf(t), orvane::seconds(secs)) << text;
  }
}

TEST(AcmeRecords, EnumTextsAndDates) {
  EXPECT_EQ(parseEnumText<ACMEChallengeStatus>("vALID"), ACMEChallengeStatus::valid);
  EXPECT_EQ(parseEnumText<ACMEChallengeType>("dns-01"), ACMEChallengeType::dns01);
  EXPECT_EQ(parseEnumText<ACMEOrderStatus>("pro_cESSing"), ACMEOrderStatus::processing);
  try {
    parseEnumText<ACMEOrderStatus>("Valid");
    ADD_FAILURE() << "Valid accepted";
  } catch (const results::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid enum value: Valid");
  }
  using namespace std::chrono;
  EXPECT_EQ(parseAcmeTime("2030-01-02T03:04:05Z"), sys_days(2030y / January / 2) + hours(3) + minutes(4) + seconds(5));
  for (const char* bad : {"2030-01-02T03:04:05.5Z", "2030-01-02T03:04:05+00:00", "2030-13-02T03:04:05Z",
                          "2030-02-30T03:04:05Z", "x030-01-02T03:04:05Z", ""})
    EXPECT_THROW(parseAcmeTime(bad), results::ValueError) << bad;
}

}  // namespace
}  // namespace zeze2r

namespace zeze2r {
namespace {

using acmetest::failure;
using acmetest::FakeAcme;
using acmetest::settle;

class AcmeClient : public httptest::LeakCheck {
 protected:
  static std::shared_ptr<RsaPrivateKey> key() {
    static auto k = acmetest::newKey();
    return k;
  }
  static int count(FakeAcme& srv, const std::string& path) {
    int n = 0;
    while (!srv.idle()) {
      auto r = srv.next();
      if (r.kind() != json_serialization::JsonNodeKind::Null && r.find("path")->getStr() == path) ++n;
    }
    return n;
  }
};

TEST_F(AcmeClient, RegistersOnceThenIssues) {
  FakeAcme srv;
  auto client = ACMEClient::create(ACMEApi::create(orvane::parseUri(srv.base("/acme"))), key());
  auto c1 = client->getChallenge({"*.b.example"});
  settle(c1);
  ASSERT_TRUE(c1.completed()) << failure(c1);
  EXPECT_EQ(client->kid, srv.base("/acme/acct/1"));
  auto cert = client->getCertificate("*.b.example", acmetest::newKey(), c1.read(), 5, 5);
  settle(cert);
  ASSERT_TRUE(cert.completed()) << failure(cert);
  EXPECT_TRUE(cert.read().rawCertificate.starts_with("-----BEGIN CERTIFICATE-----\n"));
  auto c2 = client->getChallenge({"*.b.example"});
  settle(c2);
  ASSERT_TRUE(c2.completed()) << failure(c2);
  EXPECT_EQ(count(srv, "/acme/new-account"), 1);
  settle(client->close());
}

TEST_F(AcmeClient, UnfinishedPollsFailWithTheirMessages) {
  FakeAcme srv;
  auto client = ACMEClient::create(ACMEApi::create(orvane::parseUri(srv.base("/acme"))), key());
  auto c = client->getChallenge({"*.c.example"});
  settle(c);
  ASSERT_TRUE(c.completed()) << failure(c);
  // The first check answers pending: with no retries left, nothing is finalized.
  auto cert = client->getCertificate("*.c.example", key(), c.read(), 0, 5);
  EXPECT_EQ(failure(cert), "Failed to signal ACME server about challenge completion");
  EXPECT_EQ(count(srv, "/acme/finalize/1"), 0);
  // The challenge is valid by now; the order is still processing after one poll.
  auto again = client->getCertificate("*.c.example", key(), c.read(), 5, 0);
  EXPECT_EQ(failure(again), "Failed to finalize certificate for domain *.c.example");
  settle(client->close());
}

}  // namespace
}  // namespace zeze2r
