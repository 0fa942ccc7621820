// The JSON-RPC HTTP server on loopback, driven by independent clients
// (json-rpc-2.0, ethers, viem, curl) and checked byte for byte where the
// answer is ours to write.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_rpc/clients/httpclient.hpp"
#include "json_rpc/servers/httpserver.hpp"
#include "orvane/http/http_fixture.hpp"
#include "test_router.hpp"

namespace {

using namespace json_rpc;
using nlohmann::json;

// Tests that talk to a server call startServer first, since it sets the url_ that curl() appends
// to its arguments, and end with shutdown. A second startServer would point url_ at the newer
// server.
class RpcHttpServerTest : public httptest::LeakCheck {
 protected:
  RpcHttpServerRef startServer(std::vector<HttpAuthHook> hooks = {}) {
    auto s = newRpcHttpServer({orvane::initTAddress("127.0.0.1", 0)}, jrpctest::testRouter(), std::move(hooks));
    start(s);
    // Port 0 lets the system pick a free port, so the URL is known only once the server is bound.
    // One test appends a path straight to it and so relies on its closing slash.
    url_ = orvane::toString(s->httpServers.at(0)->baseUri);
    return s;
  }
  void shutdown(const RpcHttpServerRef& s) {
    httptest::await(stop(s));
    httptest::await(closeWait(s));
  }
  svptest::CommandResult curl(std::vector<std::string> args) {
    // The -i puts the response head into the output, where statusLine, hasHeader and body look for
    // it; --max-time keeps a server that never answers from hanging the test.
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url_);
    return httptest::runBeside(argv);
  }
  std::string url_;
};

// The head lines of interest and the body of a curl -i answer.
std::string statusLine(const std::string& r) { return r.substr(0, r.find("\r\n")); }
// A reply without a blank line gives "", the same as an empty body, so a test expecting no body
// checks the status line too.
std::string body(const std::string& r) {
  auto p = r.find("\r\n\r\n");
  return p == std::string::npos ? "" : r.substr(p + 4);
}
bool hasHeader(const std::string& r, const std::string& line) {
  // The 2 keeps the line end of the last header, so that header can match as well. Without a blank
  // line, find gives npos, the sum wraps to 1 and the answer is false.
  return r.substr(0, r.find("\r\n\r\n") + 2).find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST_F(RpcHttpServerTest, ExactBytesOverCurl) {
  auto s = startServer();
  auto one = curl({"-d", R"({"jsonrpc":"2.0","method":"eth_chainId","id":1})"});
  EXPECT_EQ(statusLine(one.out), "HTTP/1.1 200 OK");
  EXPECT_TRUE(hasHeader(one.out, "Content-Type: application/json")) << one.out;
  // The length counts the exact text checked below: 17 bytes up to the first comma, 15 for the
  // result and its comma, 7 for the id and the brace.
  EXPECT_TRUE(hasHeader(one.out, "Content-Length: 39")) << one.out;
  EXPECT_TRUE(hasHeader(one.out, "Server: kru-json-rpc")) << one.out;
  // Without Http11Pipeline in the server's flags a connection serves one request.
  EXPECT_TRUE(hasHeader(one.out, "Connection: close")) << one.out;
  EXPECT_EQ(body(one.out), R"({"jsonrpc":"2.0","result":"0x1","id":1})");

  // Without an id this is a notification: it gets a 200 with an empty body, not a JSON null.
  auto note = curl({"-d", R"({"jsonrpc":"2.0","method":"echo","params":[1]})"});
  EXPECT_EQ(statusLine(note.out), "HTTP/1.1 200 OK");
  EXPECT_TRUE(hasHeader(note.out, "Content-Length: 0")) << note.out;
  EXPECT_EQ(body(note.out), "");

  // Method, path and content type are not looked at: a GET without a body
  // is an empty request text.
  auto get = httptest::runBeside({"curl", "-sS", "-i", url_ + "any/path?x=1"});
  // JSON-RPC errors travel in the body only; the HTTP status stays 200 even for text that does not
  // parse.
  EXPECT_EQ(statusLine(get.out), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(get.out), R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"unknown character"},"id":null})");

  auto parse = curl({"-H", "Content-Type: text/plain", "-d", "{]"});
  EXPECT_EQ(body(parse.out), R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"string expected"},"id":null})");
  shutdown(s);
}

TEST_F(RpcHttpServerTest, BodyOverTheLimitNeverReachesHooksOrRouter) {
  int hookCalls = 0;
  auto s = startServer({[&hookCalls](orvane::HttpRequestRef) -> orvane::Future<std::optional<orvane::HttpResponseRef>> {
    ++hookCalls;
    co_return std::nullopt;
  }});
  // The length announced is one byte over 128 MiB while a single byte is sent, so the refusal has
  // to come from the header alone. The empty "Expect:" stops curl from asking for a 100 Continue,
  // whose head would otherwise come first in the output and be what statusLine reads.
  auto big = curl({"-H", "Content-Length: 134217729", "-H", "Expect:", "--data-binary", "x"});
  EXPECT_EQ(statusLine(big.out), "HTTP/1.1 413 Request Entity Too Large") << big.out << big.err;
  EXPECT_EQ(hookCalls, 0);
  shutdown(s);
}

TEST_F(RpcHttpServerTest, HooksAnswerOrFail) {
  // The first hook answers requests carrying "x-deny"; the second fails on
  // "x-break"; otherwise both let the request through.
  std::vector<HttpAuthHook> hooks = {
      [](orvane::HttpRequestRef r) -> orvane::Future<std::optional<orvane::HttpResponseRef>> {
        // An empty optional passes the request on to the next hook and then to the router; a
        // response ends the matter there.
        if (!r->headers.contains("x-deny")) co_return std::nullopt;
        auto answering = orvane::respond(r, vesmar::HttpCode::Http403, "denied");
        orvane::HttpResponseRef resp = co_await answering;
        co_return resp;
      },
      [](orvane::HttpRequestRef r) -> orvane::Future<std::optional<orvane::HttpResponseRef>> {
        // An exception from a hook reaches the client as a 503, as checked below, and not as a
        // JSON-RPC error.
        if (r->headers.contains("x-break")) throw results::ValueError("hook broke");
        co_return std::nullopt;
      }};
  auto s = startServer(std::move(hooks));
  // The same body is sent three times and only the headers differ, so each outcome is the hooks'
  // doing.
  const std::string req = R"({"jsonrpc":"2.0","method":"echo","params":[5],"id":1})";
  EXPECT_EQ(statusLine(curl({"-H", "x-deny: 1", "-d", req}).out), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(statusLine(curl({"-H", "x-break: 1", "-d", req}).out), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(curl({"-d", req}).out), R"({"jsonrpc":"2.0","result":5,"id":1})");
  shutdown(s);
}

TEST_F(RpcHttpServerTest, BindFailures) {
  auto first = newRpcHttpServer({orvane::initTAddress("127.0.0.1", 0)});
  // Creating a server already binds its port, so this address is in use although the server is
  // never started.
  auto taken = first->httpServers.at(0)->address;
  // One of two addresses taken: the other serves and nothing is raised.
  auto mixed = newRpcHttpServer({taken, orvane::initTAddress("127.0.0.1", 0)});
  EXPECT_EQ(mixed->httpServers.size(), 1u);
  try {
    // With no address left to bind, creation throws; the text after the prefix is not compared.
    newRpcHttpServer({taken, taken});
    ADD_FAILURE() << "no error";
  } catch (const RpcBindError& e) {
    EXPECT_EQ(std::string(e.message()).rfind("Unable to create server: ", 0), 0u) << e.message();
  }
  httptest::await(closeWait(mixed));
  httptest::await(closeWait(first));
}

TEST_F(RpcHttpServerTest, StopLetsAnswersInProgressFinishAndCloseWaitFreesThePort) {
  auto s = startServer();
  auto address = s->httpServers.at(0)->address;
  auto client = newRpcHttpClient();
  httptest::await(connect(client, url_));
  RequestParamsTx p;
  // JsonString holds raw JSON text: 300 is sent as a number, while the string needs quotes of its
  // own.
  p.positional = {JsonString{"300"}, JsonString{"\"done\""}};
  auto slow = call(client, "slow", p);
  // Stopping before the connection is accepted would leave no answer in progress to test.
  httptest::loopUntil([&] { return !s->httpServers.at(0)->connections.empty(); });
  httptest::await(stop(s));
  EXPECT_EQ(httptest::await(slow).text, "\"done\"");
  httptest::await(closeWait(s));
  // Binding the same address again proves the port is free, as creation throws if its only address
  // is taken.
  auto again = newRpcHttpServer({address}, jrpctest::testRouter());
  EXPECT_EQ(again->httpServers.size(), 1u);
  httptest::await(closeWait(again));
  httptest::await(client->close());
}

TEST_F(RpcHttpServerTest, IndependentClients) {
  auto s = startServer();
  auto r =
      httptest::runBeside({"node", (svptest::interopDir() / "jsonrpc_clients.mjs").string(), "http", url_}, "", 120);
  // Stops here on a failed script, showing its error output, before the parser meets text that may
  // not be JSON.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json o = json::parse(r.out);
  // Parsed values are compared here, so spacing and key order do not matter; the raw bodies
  // further down are compared as text.
  EXPECT_EQ(o["j_echo"]["ok"], json::parse(R"({"a":[1,"x"]})"));
  EXPECT_EQ(o["j_named"]["ok"], nullptr);  // named parameters: echo answers null
  EXPECT_EQ(o["j_missing"]["err"]["code"], -32601);
  EXPECT_EQ(o["j_missing"]["err"]["message"], "'no_such' is not a registered RPC method");
  EXPECT_EQ(o["j_params"]["err"]["code"], -32602);
  EXPECT_EQ(o["j_params"]["err"]["message"], "`failParams` raised an exception");
  // For a handler that raised, the message names the method and the data holds the exception's own
  // words.
  EXPECT_EQ(o["j_params"]["err"]["data"], "bad \"address\"");
  EXPECT_EQ(o["j_remote"]["err"]["code"], -32000);
  EXPECT_EQ(o["j_remote"]["err"]["data"], "server error");
  EXPECT_EQ(o["j_fail"]["err"]["data"], "it broke");
  EXPECT_EQ(o["j_app"]["err"]["code"], -31000);
  // An application error's data arrives as a JSON object, not as quoted text.
  EXPECT_EQ(o["j_app"]["err"]["data"], json::parse(R"({"k":[1]})"));
  EXPECT_EQ(o["j_batch"]["ok"], json::parse(R"([[101,"first"],[102,"second"]])"));
  EXPECT_EQ(o["e_chainId"]["ok"], "0x1");
  EXPECT_EQ(o["e_echo"]["ok"], "0xabcdef");
  EXPECT_EQ(o["e_missing"]["err"]["code"], -32601);
  EXPECT_EQ(o["e_fail"]["err"]["code"], -32000);
  EXPECT_EQ(o["v_chainId"]["ok"], 1);
  EXPECT_EQ(o["v_echo"]["ok"], json::parse("[1,2,3]"));
  EXPECT_EQ(o["v_missing"]["err"]["code"], -32601);
  EXPECT_EQ(o["v_params"]["err"]["code"], -32602);

  const json& raw = o["raw"];
  // Must be an ASSERT: the indexes 0 to 5 below are valid only with six entries.
  ASSERT_EQ(raw.size(), 6u);
  for (const auto& a : raw) {
    EXPECT_EQ(a["status"], 200);
    EXPECT_EQ(a["type"], "application/json");
  }
  EXPECT_EQ(raw[0]["body"], R"([{"jsonrpc":"2.0","result":"one","id":1},{"jsonrpc":"2.0","result":"three","id":3}])");
  EXPECT_EQ(raw[1]["body"], "");
  EXPECT_EQ(raw[2]["body"], "");
  EXPECT_EQ(raw[3]["body"], R"({"jsonrpc":"2.0","result":"after notifications","id":1})");
  // The id is null because no request could be recognised to take one from; the status is still
  // 200, as the loop above checked.
  EXPECT_EQ(raw[4]["body"], R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})");
  EXPECT_EQ(raw[5]["body"], R"({"jsonrpc":"2.0","result":"still open","id":6})");
  shutdown(s);
}

}  // namespace
