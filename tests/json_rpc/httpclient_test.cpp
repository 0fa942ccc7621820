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

TEST_F(RpcHttpClientTest, MisbehavingServer) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/string-id", "InvalidResponse: Expected `id` 1, got 1"},
      {"/null-id-error", "InvalidResponse: Expected `id` 1, got null"},
      {"/batch", "InvalidResponse: Received batch but single response was expected"},
      {"/503", "ErrorResponse: Service Unavailable"},
      {"/garbage", "InvalidResponse: msg(1, 1) unknown character"},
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

  // An answer longer than the limit is cut there, so it no longer decodes.
  auto small = newRpcHttpClient(1000);
  httptest::await(connect(small, http(ports_.raw, "/big")));
  auto big = call(small, "m");
  EXPECT_EQ(jrpctest::outcome(big).rfind("InvalidResponse: ", 0), 0u);
  EXPECT_EQ(dynamic_cast<InvalidResponse*>(big.errorObject())->payload.size(), 1000u);
  httptest::await(small->close());

  auto dropped = newRpcHttpClient();
  httptest::await(connect(dropped, http(ports_.raw, "/drop")));
  EXPECT_EQ(jrpctest::outcome(call(dropped, "m")).rfind("RpcPostError: ", 0), 0u);
  httptest::await(dropped->close());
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
