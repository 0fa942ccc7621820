// The ACME API's transport half against a scripted Node server on loopback:
// the directory and its cache, fresh nonces, protected headers, the POST
// and GET exchanges and problem documents.

#include <gtest/gtest.h>

#include "utils/base64.hpp"
#include "zeze2r/autotls/acme_fixture.hpp"

namespace zeze2r {
namespace {

using acmetest::failure;
using acmetest::FakeAcme;
using acmetest::settle;
using json_serialization::parseJsonNode;

// Runs ACMEApi calls on the test loop and checks them from both ends. A call returns a future,
// which settle() or failure() drives to its end, and the result or error is then read from it. On
// the server side, FakeAcme logs requests one per line, and next() takes them off in the order
// they arrived. Because that log is a queue, a test must take the earlier requests before next()
// or idle() can say anything about a later one.
std::string decodeText(const std::string& b64url) {
  auto bytes = utils::Base64Url::decode(b64url);
  return std::string(bytes.begin(), bytes.end());
}

// Rethrows the stored cause so that its message can be read through std::exception. Neither the
// error object nor its parent is checked for null, so the future must already have failed with an
// error that has a parent.
std::string parentMessage(const orvane::FutureBase& f) {
  try {
    std::rethrow_exception(f.errorObject()->parent());
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Keeps the clients a test opens, so that they can be closed before the base class does its own
// teardown.
class AcmeApi : public httptest::LeakCheck {
 protected:
  // The order matters: the closes need the loop to finish, then the references go, and the base
  // teardown runs last, when this fixture holds no client any more.
  void TearDown() override {
    for (auto& a : apis_) settle(a->close());
    apis_.clear();
    httptest::LeakCheck::TearDown();
  }
  // The reference is kept in apis_ as well as returned, so a test may drop its copy and the client
  // still gets closed.
  ACMEApiRef api(const std::string& url) {
    apis_.push_back(ACMEApi::create(orvane::parseUri(url)));
    return apis_.back();
  }
  // Generated on first use and then shared by the tests of this process, since making an RSA key
  // is slow.
  static std::shared_ptr<RsaPrivateKey> key() {
    static auto k = acmetest::newKey();
    return k;
  }
  std::vector<ACMEApiRef> apis_;
};

TEST_F(AcmeApi, DirectoryPathsAndCache) {
  FakeAcme srv;
  for (const auto& [base, path] : std::vector<std::pair<std::string, std::string>>{
           {"", "/directory"}, {"/acme", "/acme/directory"}, {"/acme/", "/acme/directory"}}) {
    // A new client per row, as a cached directory from the row before would hide the path under
    // test.
    auto a = api(srv.base(base));
    auto d1 = a->getDirectory();
    settle(d1);
    ASSERT_TRUE(d1.completed()) << failure(d1);
    auto d2 = a->getDirectory();
    settle(d2);
    EXPECT_EQ(d2.read().newAccount, d1.read().newAccount);
    // Takes the one expected GET off the log. Only after that does idle() prove that the second
    // getDirectory was answered from the cache.
    auto logged = srv.next();
    EXPECT_EQ(logged.find("method")->getStr(), "GET");
    EXPECT_EQ(logged.find("path")->getStr(), path);
    EXPECT_TRUE(srv.idle()) << "second getDirectory went to the server";
    // The part of the path before "directory": "/acme/directory" has 15 characters, less 9 leaves
    // "/acme/", so newNonce must end in "/acme/nonce".
    const std::string prefix = path.substr(0, path.size() - std::string("directory").size());
    EXPECT_EQ(d1.read().newNonce, srv.base(prefix + "nonce"));
    EXPECT_EQ(d1.read().newOrder, srv.base(prefix + "new-order"));
  }
}

TEST_F(AcmeApi, DecodeFailuresOfDirectoryAndNonce) {
  FakeAcme srv;
  auto a = api(srv.base("/nodir"));
  auto d = a->getDirectory();
  // The outer message names the step that failed, and the parent holds the precise reason.
  EXPECT_EQ(failure(d), "getDirectory: Failed to decode JSON");
  EXPECT_EQ(parentMessage(*d.get()), "key not found: .newAccount");
  // A failed decode must leave the cache empty, or later calls would be served a directory that
  // was never read.
  EXPECT_FALSE(a->directory.has_value());

  auto b = api(srv.base("/nononce"));
  auto n = b->requestNonce();
  EXPECT_EQ(failure(n), "requestNonce: Failed to decode JSON");
  EXPECT_EQ(parentMessage(*n.get()), "key Replay-Nonce not present in headers");
}

TEST_F(AcmeApi, SignedRequestsTakeAFreshNonceAndKeepHeaderOrder) {
  FakeAcme srv;
  auto a = api(srv.base("/acme"));
  const orvane::Uri target = orvane::parseUri(srv.base("/acme/new-order"));
  JsonNode payload = parseJsonNode(R"({"identifiers":[{"type":"dns","value":"*.x.example"}]})");

  // With false the key is named by the account's kid, with true by an embedded public jwk. The
  // last argument is that kid.
  auto signedKid = a->createSignedAcmeRequest(target, payload, key(), false, std::string("https://ca/acct/7"));
  settle(signedKid);
  ASSERT_TRUE(signedKid.completed()) << failure(signedKid);
  // Signing on a new client makes two requests of its own, the directory first because it tells
  // where nonces are fetched.
  EXPECT_EQ(srv.next().find("path")->getStr(), "/acme/directory");
  EXPECT_EQ(srv.next().find("path")->getStr(), "/acme/nonce");
  auto jws = parseJsonNode(signedKid.read());
  auto header = parseJsonNode(decodeText(jws.find("protected")->getStr()));
  std::vector<std::string> names;
  for (const auto& m : header.members()) names.push_back(m.first);
  // Comparing the list of names pins the member order, which lookups by name would not notice.
  EXPECT_EQ(names, (std::vector<std::string>{"alg", "typ", "nonce", "url", "kind", "kid"}));
  EXPECT_EQ(header.find("alg")->getStr(), "RS256");
  EXPECT_EQ(header.find("typ")->getStr(), "JWT");
  EXPECT_TRUE(header.find("nonce")->getStr().starts_with("nonce-")) << header.toText();
  EXPECT_EQ(header.find("url")->getStr(), srv.base("/acme/new-order"));
  EXPECT_EQ(header.find("kind")->getStr(), "ACMEKidRequest");
  EXPECT_EQ(header.find("kid")->getStr(), "https://ca/acct/7");

  // The POST carries the JWS as it stands; the nonce its answer carries is not used.
  auto posted = a->post(target, signedKid.read());
  settle(posted);
  ASSERT_TRUE(posted.completed()) << failure(posted);
  // The very next log entry is the POST, so post() sends the text without fetching a directory or
  // nonce first.
  auto logged = srv.next();
  EXPECT_EQ(logged.find("method")->getStr(), "POST");
  EXPECT_EQ(logged.find("contentType")->getStr(), "application/jose+json");
  EXPECT_EQ(logged.find("body")->getStr(), signedKid.read());
  EXPECT_EQ(posted.read().headers.getString("location"), srv.base("/acme/order/1"));

  auto signedJwk = a->createSignedAcmeRequest(target, payload, key(), true, std::string("ignored"));
  settle(signedJwk);
  ASSERT_TRUE(signedJwk.completed()) << failure(signedJwk);
  // The directory is cached by now, so the second signing logs a nonce request alone.
  auto nonceGet = srv.next();
  EXPECT_EQ(nonceGet.find("path")->getStr(), "/acme/nonce");
  EXPECT_EQ(nonceGet.find("method")->getStr(), "GET");
  // The log has the member for a GET too, with JSON null as its value, so the kind is compared and
  // not the pointer.
  EXPECT_EQ(nonceGet.find("contentType")->kind(), json_serialization::JsonNodeKind::Null);
  auto h2 = parseJsonNode(decodeText(parseJsonNode(signedJwk.read()).find("protected")->getStr()));
  EXPECT_EQ(h2.find("kind")->getStr(), "ACMEJwkRequest");
  EXPECT_EQ(h2.find("kid"), nullptr);
  ASSERT_NE(h2.find("jwk"), nullptr);
  EXPECT_EQ(h2.find("jwk")->members()[0].first, "kty");
  EXPECT_EQ(h2.find("jwk")->find("kty")->getStr(), "RSA");
  // The modulus of a 3072-bit key takes 384 bytes, and the encoding must carry no leading zero
  // byte.
  const auto n = utils::Base64Url::decode(h2.find("jwk")->find("n")->getStr());
  ASSERT_EQ(n.size(), 384u);
  EXPECT_NE(n[0], 0);
  // Compares with the last 384 bytes of the key's own buffer, which may be longer: with nlen 385
  // the first byte is skipped.
  EXPECT_TRUE(std::equal(n.begin(), n.end(), key()->pubk.n + (key()->pubk.nlen - 384)));
  EXPECT_EQ(h2.find("jwk")->find("e")->getStr(), "AQAB");
  EXPECT_NE(h2.find("nonce")->getStr(), header.find("nonce")->getStr());
}

// Without a jwk and without a kid the header cannot be built. The call fails before it asks for a
// directory or a nonce, so no nonce is spent.
TEST_F(AcmeApi, KidNotSetSendsNothing) {
  FakeAcme srv;
  auto a = api(srv.base());
  auto f = a->createSignedAcmeRequest(orvane::parseUri(srv.base("/x")), JsonNode::newObject(), key(), false);
  EXPECT_EQ(failure(f), "kid not set");
  EXPECT_TRUE(srv.idle());
}

TEST_F(AcmeApi, ProblemDocumentsAndBodies) {
  FakeAcme srv;
  auto a = api(srv.base());
  struct Row {
    const char* path;
    const char* error;  // "" for success
    const char* body;
  };
  // An ACME error type makes the call fail, and a missing detail leaves the message ending after
  // "detail: ". The type about:blank is no failure, and its body is handed on as it is.
  const Row rows[] = {
      {"/problem", "API request failed. type: urn:ietf:params:acme:error:badNonce detail: x", ""},
      {"/problem-nodetail", "API request failed. type: urn:ietf:params:acme:error:unauthorized detail: ", ""},
      {"/empty500", "", "{}"},
      {"/blank-type", "", R"({"type":"about:blank","detail":"y"})"},
      {"/array", "", "[1,2]"},
      {"/notjson", "Unexpected error occurred while getting body bytes", ""},
      {"/break", "Unexpected error occurred while getting body bytes", ""},
  };
  for (const auto& r : rows) {
    // Both verbs must treat an answer alike, so each row is run as a GET and as a POST.
    for (bool isPost : {false, true}) {
      auto uri = orvane::parseUri(srv.base(r.path));
      auto f = isPost ? a->post(uri, "{}") : a->get(uri);
      // failure() also drives the future to its end, which the completed() and failed() checks
      // below rely on.
      EXPECT_EQ(failure(f), r.error) << r.path;
      if (*r.error == 0 && f.completed()) {
        EXPECT_EQ(f.read().body.toText(), r.body) << r.path;
      }
      if (f.failed()) {
        // The server was reached in these rows, so the error must not be the network kind, even
        // where the body could not be read.
        EXPECT_EQ(dynamic_cast<ACMENetworkError*>(f.errorObject()), nullptr) << r.path;
      }
      // Takes this request off the log, so that entries do not pile up over the rows.
      srv.next();
    }
  }
}

TEST_F(AcmeApi, RefusedConnectionIsANetworkError) {
  // No fake server is started: the test counts on nothing listening on port 1 of loopback.
  auto a = api("http://127.0.0.1:1/acme");
  auto d = a->getDirectory();
  EXPECT_EQ(failure(d), "getDirectory: Failed to connect to ACME server");
  EXPECT_NE(dynamic_cast<ACMENetworkError*>(d.errorObject()), nullptr);
  // The parent is held as an exception pointer, so its type is found by rethrowing it. The
  // catch-all keeps another type from escaping, and the check below then fails with that parent's
  // message.
  bool parentIsHttpError = false;
  try {
    std::rethrow_exception(d.errorObject()->parent());
  } catch (const orvane::HttpError&) {
    parentIsHttpError = true;
  } catch (...) {
  }
  EXPECT_TRUE(parentIsHttpError) << parentMessage(*d.get());
}

}  // namespace
}  // namespace zeze2r
