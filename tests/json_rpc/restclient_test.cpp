// The REST client against a Node server that redirects in every way the
// client must handle, and the fixed texts of its error family.

#include <gtest/gtest.h>

#include "peer_fixture.hpp"
#include "ravelo/client.hpp"
#include "support/support.hpp"

namespace {

using namespace ravelo;

class RestClientTest : public jrpctest::NodePeerTest {
 protected:
  // The final status and body, or "Class: message" of the failure.
  std::string get(const RestClientRef& client, const std::string& path) {
    auto req = createGetRequest(client, std::nullopt, path, "", "application/json");
    auto f = requestWithoutBody(req, std::nullopt);
    std::string o = jrpctest::outcome(f);
    if (o != "ok") return o;
    auto resp = f.read();
    auto body = httptest::await(orvane::getBodyBytes(resp));
    httptest::await(orvane::closeWait(resp));
    return std::to_string(resp->status) + " " + std::string(body.begin(), body.end());
  }
};

TEST_F(RestClientTest, FollowsRedirections) {
  auto made = newRestClient("http://user:secret@127.0.0.1:" + std::to_string(ports_.rest));
  ASSERT_TRUE(made.isOk());
  auto client = made.value();
  const std::string ua = restUserAgent();
  EXPECT_EQ(ua.rfind("ravelo/0.0.3 (", 0), 0u);
  EXPECT_EQ(ua.find("unknown"), std::string::npos) << ua;
  const std::string same = " ua=" + ua + " accept=application/json auth=Basic dXNlcjpzZWNyZXQ=";
  const std::string prefix =
      "RestCommunicationError: Communication failed while sending/receiving request, http error "
      "[RestRedirectionError]: Unable to follow redirect location, ";
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {"/plain", "200 plain /plain"},
      {"/status404", "404 missing"},
      {"/r301", "200 arrived /moved" + same},
      {"/r302abs", "200 arrived /moved?from=302" + same},
      {"/r307", "200 arrived /moved" + same},
      // Credentials never travel to another origin.
      {"/xorigin", "200 arrived /moved ua=" + ua + " accept=application/json auth="},
      {"/noloc", prefix + "Location header is missing"},
      {"/emptyloc", prefix + "Location header has an empty value"},
      {"/loop", prefix + "Maximum number of redirects exceeded"},
      {"/ftp", prefix + "URL scheme not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(client, c.path), c.expected) << c.path;
  httptest::await(closeWait(client));
}

TEST_F(RestClientTest, UnreachableServer) {
  httptest::RefusingPort refusing;
  auto client = newRestClient("http://127.0.0.1:" + std::to_string(refusing.port())).value();
  EXPECT_EQ(get(client, "/")
                .rfind("RestCommunicationError: Communication failed while sending/receiving request, "
                       "http error [HttpConnectionError]: ",
                       0),
            0u);
  httptest::await(closeWait(client));
}

// A key in the server URL's path or query never reaches the log: not in
// the requests sent, the redirections followed nor the errors.
TEST_F(RestClientTest, DebugLinesKeepTheServerUrlsKeyOut) {
  const std::string key = "/s3cr3t/?token=t0k";
  auto client = newRestClient("http://127.0.0.1:" + std::to_string(ports_.rest) + key).value();
  std::string answers;
  const std::string log = svptest::captureFd(STDOUT_FILENO, [&] {
    for (const char* path : {"/plain", "/r307", "/noloc"}) answers += get(client, path) + "\n";
  });
  httptest::await(closeWait(client));
  EXPECT_NE(answers.find("200 plain /s3cr3t/plain?token=t0k\n"), std::string::npos) << answers;
  EXPECT_NE(answers.find("200 arrived /s3cr3t/moved "), std::string::npos) << answers;
  httptest::RefusingPort refusing;
  auto refused = newRestClient("http://127.0.0.1:" + std::to_string(refusing.port()) + key).value();
  const std::string failLog = svptest::captureFd(STDOUT_FILENO, [&] { answers += get(refused, "/eth/v1/x"); });
  httptest::await(closeWait(refused));
  for (const char* line : {"Sending REST request to remote server", "Got REST response headers from remote server",
                           "Got HTTP redirection from remote server", "REST client redirection error"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_NE(failLog.find("REST client communication error"), std::string::npos) << failLog;
  EXPECT_NE(log.find("request=/\xE2\x80\xA6"), std::string::npos) << log;
  for (const std::string& out : {log, failLog}) {
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
    EXPECT_EQ(out.find("t0k"), std::string::npos) << out;
  }
}

TEST(RestPaths, Segments) {
  EXPECT_EQ(segpath("/eth/v1/beacon/light_client/bootstrap/{block_root}", {{"block_root", "0xab"}}),
            "/eth/v1/beacon/light_client/bootstrap/0xab");
  EXPECT_EQ(segpath("/a/{x}/{y}", {{"y", "a b/c?"}, {"x", "~._-Z9"}}), "/a/~._-Z9/a+b%2Fc%3F");
  EXPECT_EQ(encodeSegment(std::string("\xff\x00%", 3)), "%FF%00%25");
}

// A server URL with a path and a query of its own keeps them: the request's
// path goes under the URL's, its query beside the URL's.
TEST(RestPaths, RequestsGoUnderTheServerUrlsPath) {
  struct Case {
    const char* url;
    const char* path;
    const char* query;
    const char* wantPath;
    const char* wantQuery;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1", "/eth/v1/x", "", "/eth/v1/x", ""},
      {"http://127.0.0.1:1/", "/eth/v1/x", "a=1", "/eth/v1/x", "a=1"},
      {"http://127.0.0.1:1/k3y/", "/eth/v1/x", "", "/k3y/eth/v1/x", ""},
      {"http://127.0.0.1:1/a/k3y", "/eth/v1/x", "a=1", "/a/k3y/eth/v1/x", "a=1"},
      {"http://127.0.0.1:1/k3y?token=t", "/eth/v1/x", "", "/k3y/eth/v1/x", "token=t"},
      {"http://127.0.0.1:1/k3y?token=t", "/eth/v1/x", "a=1", "/k3y/eth/v1/x", "token=t&a=1"},
  };
  for (const auto& c : cases) {
    auto client = newRestClient(c.url).value();
    auto req = createGetRequest(client, std::nullopt, c.path, c.query, "application/json");
    EXPECT_EQ(req->address.path, c.wantPath) << c.url;
    EXPECT_EQ(req->address.query, c.wantQuery) << c.url;
    httptest::await(orvane::closeWait(req));
    httptest::await(closeWait(client));
  }
}

TEST(RestErrors, Texts) {
  const RestClientUrlError noHost = newRestClient("http:///path").error();
  EXPECT_EQ(noHost.cause, orvane::HttpAddressErrorType::NoHostname);
  EXPECT_EQ(errorText(noHost), "Unable to resolve remote hostname");
  try {
    RestPlainResponse r;
    r.status = 418;
    r.data = {'a', 'b', 'c'};
    raiseRestResponseError(r);
  } catch (const RestResponseError& e) {
    EXPECT_EQ(e.message(), "Unsuccessful response received, http code [418]: abc");
    EXPECT_EQ(e.contentType, "<missing>");
    EXPECT_EQ(e.responseMessage, "abc");
    EXPECT_EQ(e.status, 418);
    EXPECT_FALSE(e.retryAfter);
  }
  try {
    raiseRestDecodingBytesError("Response too long");
  } catch (const orvane::HttpError& e) {  // the family is caught as HttpError
    EXPECT_EQ(e.message(), "Unable to decode REST response, error [Response too long]");
  }
  try {
    raiseRestEncodingStringError("block_root");
  } catch (const RestEncodingError& e) {
    EXPECT_EQ(e.message(), "Unable to encode object to string, field [block_root]");
    EXPECT_EQ(e.field, "block_root");
  }
}

// A failure status's text: the code, the server's words as a server's
// words are shown (blanks collapsed, bounded, control bytes and quotes
// shown as escapes), and how long it asked to be left alone, read from
// Retry-After as seconds or as an HTTP date measured from the answer's own
// Date.
TEST(RestErrors, StatusWordsAndRetryAfter) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string message;
    std::optional<int64_t> retryAfter;
  };
  const std::string code = "Unsuccessful response received, http code [429]";
  const std::vector<Case> cases = {
      {"", {}, code, std::nullopt},
      {"  rate limited, slow down\r\n",
       {{"Retry-After", "5"}},
       code + ": rate limited, slow down (Retry-After: 5s)",
       5},
      {"x", {{"retry-after", " 120 "}}, code + ": x (Retry-After: 2m)", 120},
      {"x", {{"Retry-After", "0"}}, code + ": x (Retry-After: 0s)", 0},
      // 30 s after the server's Date, whatever our clock says.
      {"x",
       {{"Date", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"Retry-After", "Wed, 21 Oct 2015 07:28:30 GMT"}},
       code + ": x (Retry-After: 30s)",
       30},
      // A date long passed, measured from our clock: nothing left to wait.
      {"x", {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}, code + ": x (Retry-After: 0s)", 0},
      // What is neither form is no wait at all.
      {"x", {{"Retry-After", "-5"}}, code + ": x", std::nullopt},
      {"x", {{"Retry-After", "1.5"}}, code + ": x", std::nullopt},
      {"x", {{"Retry-After", "5"}, {"Retry-After", "6"}}, code + ": x", std::nullopt},
      {"x", {{"Retry-After", "soon"}}, code + ": x", std::nullopt},
      {"\x1b[2J\"quoted\"\x07", {}, code + ": \\x1b[2J\\\"quoted\\\"\\x07", std::nullopt},
      {"two\nlines", {}, code + ": two lines", std::nullopt},
      {std::string(300, 'z'), {}, code + ": " + std::string(160, 'z') + "\xE2\x80\xA6", std::nullopt},
  };
  for (const auto& c : cases) {
    RestPlainResponse r;
    r.status = 429;
    r.data.assign(c.body.begin(), c.body.end());
    for (const auto& [name, value] : c.headers) r.headers.add(name, value);
    try {
      raiseRestResponseError(r);
    } catch (const RestResponseError& e) {
      EXPECT_EQ(e.message(), c.message) << c.body;
      EXPECT_EQ(e.retryAfter ? std::optional<int64_t>(e.retryAfter->count()) : std::nullopt, c.retryAfter) << c.message;
      EXPECT_EQ(e.responseMessage, c.body);
    }
  }
  // A caller that knows the body's form gives the words itself.
  RestPlainResponse json;
  json.status = 429;
  try {
    raiseRestResponseError(json, "Too many requests");
  } catch (const RestResponseError& e) {
    EXPECT_EQ(e.message(), code + ": Too many requests");
  }
}

}  // namespace
