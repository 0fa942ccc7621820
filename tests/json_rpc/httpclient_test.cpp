// Our HTTP JSON-RPC client against a json-rpc-2.0 server and a raw server
// that misbehaves on demand, both in Node on loopback.

#include <gtest/gtest.h>

#include "json_rpc/clients/httpclient.hpp"
#include "peer_fixture.hpp"

namespace {

using namespace json_rpc;

RequestParamsTx params(std::vector<std::string> raw) {
  RequestParamsTx p;
  for (auto& r : raw) p.positional.push_back(JsonString{std::move(r)});
  return p;
}

class RpcHttpClientTest : public jrpctest::NodePeerTest {};

TEST_F(RpcHttpClientTest, CallsAJsonRpc2Server) {
  auto c = newRpcHttpClient(kDefaultMaxMessageSize, [] {
    return std::vector<std::pair<std::string, std::string>>{{"x-auth", "token"}};
  });
  httptest::await(connect(c, http(ports_.rpc)));
  EXPECT_EQ(c->remote, "127.0.0.1:" + std::to_string(ports_.rpc));
  EXPECT_EQ(httptest::await(call(c, "echo", params({R"({"a":[1,"two"]})"}))).text, R"({"a":[1,"two"]})");
  // Three calls at once: ids 2, 3 and 4, each answered on its own request.
  auto a = call(c, "add", params({"1", "2"}));
  auto b = call(c, "slow", params({"100", "\"late\""}));
  auto d = call(c, "add", params({"5", "5"}));
  EXPECT_EQ(httptest::await(b).text, "\"late\"");
  EXPECT_EQ(httptest::await(a).text, "3");
  EXPECT_EQ(httptest::await(d).text, "10");
  EXPECT_EQ(c->lastId, 4);

  auto failed = call(c, "fail");
  EXPECT_EQ(jrpctest::outcome(failed), "RpcServerError: execution reverted");
  auto* e = dynamic_cast<RpcResponseError*>(failed.errorObject());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->origin, RpcOrigin::remote);
  EXPECT_EQ(e->data.text, R"({"reason":"x"})");
  EXPECT_EQ(toJsonError(*e), R"({"code":-32000,"message":"execution reverted","data":{"reason":"x"}})");
  EXPECT_EQ(jrpctest::outcome(call(c, "appFail")), "RpcApplicationError: app says no");
  EXPECT_EQ(jrpctest::outcome(call(c, "nope")), "RpcMethodNotFoundError: Method not found");
  httptest::await(c->close());
  EXPECT_EQ(jrpctest::outcome(call(c, "echo")), "RpcTransportError: Not connected");
  httptest::await(c->close());
}

// Each request takes a connection of its own: beyond the cap, requests
// wait for one to end and are then answered like the others.
TEST_F(RpcHttpClientTest, RequestsBeyondTheCapWaitForASlot) {
  auto c = newRpcHttpClient();
  httptest::await(connect(c, http(ports_.rpc)));
  std::vector<decltype(call(c, "slow", params({})))> calls;
  for (int64_t i = 0; i < kMaxRequestsInFlight + 6; ++i)
    calls.push_back(call(c, "slow", params({"50", "\"" + std::to_string(i) + "\""})));
  EXPECT_EQ(c->requestSlots->availableSlots(), 0);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(httptest::await(calls[i]).text, "\"" + std::to_string(i) + "\"");
  EXPECT_EQ(c->requestSlots->availableSlots(), kMaxRequestsInFlight);
  httptest::await(c->close());
}

// Requests that end otherwise give their slots back all the same: cancelled
// while waiting for one or on the wire, or failing on dropped connections.
// The client then has every slot free and carries a fresh call.
TEST_F(RpcHttpClientTest, SlotsComeBackFromCancelledAndFailedRequests) {
  const int64_t n = kMaxRequestsInFlight + 6;
  auto c = newRpcHttpClient();
  httptest::await(connect(c, http(ports_.rpc)));
  std::vector<decltype(call(c, "slow", params({})))> calls;
  for (int64_t i = 0; i < n; ++i) calls.push_back(call(c, "slow", params({"300", "\"" + std::to_string(i) + "\""})));
  httptest::loopUntil([] { return false; }, 50);  // the first ones on the wire
  // Every other one: half of those on the wire and half of those waiting.
  for (int64_t i = 0; i < n; i += 2) orvane::cancelSoon(calls[static_cast<size_t>(i)]);
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i % 2 == 0) EXPECT_EQ(jrpctest::outcome(calls[i]), "cancelled") << i;
    else EXPECT_EQ(httptest::await(calls[i]).text, "\"" + std::to_string(i) + "\"");
  }
  EXPECT_EQ(c->requestSlots->availableSlots(), kMaxRequestsInFlight);
  EXPECT_EQ(httptest::await(call(c, "add", params({"1", "2"}))).text, "3");
  httptest::await(c->close());

  auto dropped = newRpcHttpClient();
  httptest::await(connect(dropped, http(ports_.raw, "/drop")));
  calls.clear();
  for (int64_t i = 0; i < n; ++i) calls.push_back(call(dropped, "m"));
  EXPECT_EQ(dropped->requestSlots->availableSlots(), 0);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(jrpctest::outcome(calls[i]).rfind("RpcPostError: ", 0), 0u) << i;
  EXPECT_EQ(dropped->requestSlots->availableSlots(), kMaxRequestsInFlight);
  httptest::await(connect(dropped, http(ports_.rpc)));
  EXPECT_EQ(httptest::await(call(dropped, "add", params({"1", "2"}))).text, "3");
  httptest::await(dropped->close());
}

TEST_F(RpcHttpClientTest, MisbehavingServer) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      // Our id as a string is ours; another id is named with its type.
      {"/string-id", "ok"},
      {"/bom", "ok"},
      {"/other-string-id", "InvalidResponse: Expected `id` 1, got \"2\", a string"},
      {"/other-id", "InvalidResponse: Expected `id` 1, got 2"},
      // An error object with a null id (a gateway's refusal, sent before it
      // read the id) is the call's own answer.
      {"/null-id-error", "RpcParseError: Parse error"},
      {"/batch", "InvalidResponse: Received batch but single response was expected"},
      // Refused by its first byte, before the rest is decoded.
      {"/batch-garbage", "InvalidResponse: Received batch but single response was expected"},
      {"/batch-blank", "InvalidResponse: Received batch but single response was expected"},
      {"/503", "ErrorResponse: Service Unavailable"},
      {"/garbage", "MalformedResponse: answered an HTML page"},
  };
  for (const auto& c : cases) {
    auto client = newRpcHttpClient();
    httptest::await(connect(client, http(ports_.raw, c.path)));
    std::string got = jrpctest::outcome(call(client, "m"));
    EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.path << ": " << got;
    httptest::await(client->close());
  }
  // The 503's status is kept.
  auto c503 = newRpcHttpClient();
  httptest::await(connect(c503, http(ports_.raw, "/503")));
  auto f = call(c503, "m");
  jrpctest::outcome(f);
  auto* er = dynamic_cast<ErrorResponse*>(f.errorObject());
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->status, 503);
  httptest::await(c503->close());

  auto dropped = newRpcHttpClient();
  httptest::await(connect(dropped, http(ports_.raw, "/drop")));
  EXPECT_EQ(jrpctest::outcome(call(dropped, "m")).rfind("RpcPostError: ", 0), 0u);
  httptest::await(dropped->close());
}

// A body that is no JSON-RPC answer fails the call saying what the server
// answered, in a user's words: never as the JSON reader's complaint about
// its first byte.
TEST_F(RpcHttpClientTest, BodiesThatAreNoJsonRpcSayWhatTheyAre) {
  struct Case {
    const char* path;
    AnswerShape shape;
    std::string expected;
  };
  const Case cases[] = {
      {"/page", AnswerShape::html, R"(answered an HTML page "502 Bad Gateway")"},
      {"/text", AnswerShape::text, R"(answered a text: "upstream overloaded\x07")"},
      {"/other-json", AnswerShape::foreignJson, R"(answered JSON without "jsonrpc": {\"error\":\"not found\"})"},
      {"/empty", AnswerShape::empty, "answered an empty body"},
      // {"jsonrpc":"2.0","id":1,"result":{"number":"0x1 is 47 bytes.
      {"/cut", AnswerShape::cutJson, "answered JSON cut short at byte 47"},
      // 30 bytes of {"jsonrpc":"2.0","id":1,"result":"0x1234"}.
      {"/short-length", AnswerShape::cutJson, "answered JSON cut short at byte 30"},
  };
  for (const auto& c : cases) {
    auto client = newRpcHttpClient();
    httptest::await(connect(client, http(ports_.raw, c.path)));
    auto f = call(client, "m");
    EXPECT_EQ(jrpctest::outcome(f), "MalformedResponse: " + c.expected) << c.path;
    auto* e = dynamic_cast<MalformedResponse*>(f.errorObject());
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_EQ(e->shape, c.shape) << c.path;
    httptest::await(client->close());
  }
}

// The words of an HTTP error's body come with its status: the message of a
// JSON error, or the text, collapsed, bounded and escaped, and without the
// key the URL holds.
TEST_F(RpcHttpClientTest, AnErrorStatusCarriesTheWordsOfItsBody) {
  struct Case {
    const char* path;
    std::string words;
  };
  const Case cases[] = {
      {"/429/v2/KEY0123456789",
       "Your plan's limit of 10 requests/s is reached for key \xE2\x80\xA6; see https://example.test/plans"},
      // 160 bytes of the text, then the mark of a cut.
      {"/429/text",
       "slow \\x1b[31mdown\\x1b[0m please please please please please please please please please "
       "please please please please please please please please please please please p\xE2\x80\xA6"},
      {"/503", "not json at all"},
  };
  for (const auto& c : cases) {
    auto client = newRpcHttpClient();
    httptest::await(connect(client, http(ports_.raw, c.path)));
    auto f = call(client, "m");
    jrpctest::outcome(f);
    auto* e = dynamic_cast<ErrorResponse*>(f.errorObject());
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_EQ(e->words, c.words) << c.path;
    EXPECT_EQ(e->words.find("KEY0123456789"), std::string::npos);
    httptest::await(client->close());
  }
}

// An answer over the limit is refused as too large, not cut and handed to
// the JSON reader: at once when its length is announced, at the byte after
// the limit when it is chunked. An answer of exactly the limit is read.
TEST_F(RpcHttpClientTest, AnswersOverTheLimitAreRefused) {
  // {"jsonrpc":"2.0","result":"<n letters>","id":1} is 36 + n bytes.
  const std::string over = "InvalidResponse: answer too large (over 1000 bytes)";
  struct Case {
    std::string path, expected;
  };
  const Case cases[] = {
      {"/pad/964", "ok"},
      {"/pad-chunked/964", "ok"},
      {"/pad/965", over + ", 1001 announced"},
      {"/pad-chunked/965", over},
      // Only the head and a few bytes ever arrive: waiting for the rest
      // would stall the call for the server's whole life.
      {"/announce-huge", over + ", 2147483648 announced"},
  };
  for (const auto& c : cases) {
    auto client = newRpcHttpClient(1000);
    httptest::await(connect(client, http(ports_.raw, c.path)));
    auto f = call(client, "m");
    EXPECT_EQ(jrpctest::outcome(f), c.expected) << c.path;
    if (auto* e = dynamic_cast<InvalidResponse*>(f.errorObject())) {
      EXPECT_TRUE(e->payload.empty()) << c.path;
    }
    httptest::await(client->close());
  }
  // A call's own limit, below the client's, is kept the same way.
  for (const auto& c : cases) {
    auto client = newRpcHttpClient();
    httptest::await(connect(client, http(ports_.raw, c.path)));
    EXPECT_EQ(jrpctest::outcome(call(client, "m", {}, 1000)), c.expected) << c.path << " (the call's limit)";
    httptest::await(client->close());
  }
}

// A server that compresses unasked is read inflated; an answer that
// inflates past the limit is refused as too large, and one that does not
// inflate is a failure to answer that says so.
TEST_F(RpcHttpClientTest, CompressedAnswersAreInflatedWithinTheLimit) {
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {"/gzip", "ok"},
      {"/gzip-bomb", "InvalidResponse: answer too large (over 1048576 bytes) once inflated"},
      {"/gzip-corrupt",
       "RpcTransportError: Could not read response, reason: a gzip body that does not inflate: incorrect data check"},
  };
  for (const auto& c : cases) {
    auto client = newRpcHttpClient(1048576);
    httptest::await(connect(client, http(ports_.raw, c.path)));
    auto f = call(client, "m");
    EXPECT_EQ(jrpctest::outcome(f), c.expected) << c.path;
    if (f.completed()) {
      EXPECT_EQ(f.read().text, "\"inflated\"") << c.path;
    }
    httptest::await(client->close());
  }
}

// Answers that never end, read at once, share the loop's answer budget:
// none grows past what is free, each fails saying the budget is held, and
// every byte comes back. Small answers are read meanwhile without waiting.
TEST_F(RpcHttpClientTest, EndlessAnswersShareTheAnswerBudget) {
  constexpr int64_t limit = 4 * 1048576;
  auto budget = orvane::makeRef<orvane::ByteBudget>(limit);
  setAnswerBudget(budget);
  auto endless = newRpcHttpClient();
  httptest::await(connect(endless, http(ports_.raw, "/endless")));
  std::vector<decltype(call(endless, "m"))> calls;
  for (int i = 0; i < 6; ++i) calls.push_back(call(endless, "m"));
  httptest::loopUntil([&] { return budget->available() < limit / 2; }, 20000);
  auto small = newRpcHttpClient();
  httptest::await(connect(small, http(ports_.raw, "/pad/964")));
  EXPECT_EQ(jrpctest::outcome(call(small, "m")), "ok");
  const std::string spent = "InvalidResponse: answer too large (over ";
  const std::string held = " bytes), answers in flight hold the budget of 4194304 bytes";
  for (auto& f : calls) {
    const std::string got = jrpctest::outcome(f);
    EXPECT_EQ(got.rfind(spent, 0), 0u) << got;
    EXPECT_TRUE(got.ends_with(held)) << got;
  }
  EXPECT_EQ(budget->available(), limit);
  EXPECT_EQ(budget->waiting(), 0u);
  setAnswerBudget(nullptr);
  httptest::await(endless->close());
  httptest::await(small->close());
}

TEST(RpcHttpClientConnect, AddressRulings) {
  struct Case {
    const char* url;
    const char* expected;  // the remote, or the error
  };
  const Case cases[] = {
      {"https://node.example:8545/x", "node.example:8545"},
      {"http://node.example", "node.example:80"},
      {"https://node.example", "node.example:443"},
      {"ftp://node.example", "RpcAddressUnresolvableError: Unsupported URL scheme"},
      {"http://node.example:port", "RpcAddressUnresolvableError: Invalid port number"},
      {"http://node.example:65536", "RpcAddressUnresolvableError: Invalid port number"},
      {"http://:80/", "RpcAddressUnresolvableError: Hostname missing from URL"},
  };
  for (const auto& c : cases) {
    auto client = newRpcHttpClient();
    auto f = connect(client, c.url);
    std::string got = jrpctest::outcome(f);
    EXPECT_EQ(got == "ok" ? client->remote : got, c.expected) << c.url;
    httptest::await(client->close());
  }
}

}  // namespace
