// The JSON-RPC WebSocket server driven by independent clients (json-rpc-2.0
// over ws, ethers, viem), and our WebSocket client against a json-rpc-2.0
// server and a raw server that misbehaves on demand, all on loopback.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <numeric>

#include "json_rpc/clients/websocketclient.hpp"
#include "json_rpc/servers/websocketserver.hpp"
#include "peer_fixture.hpp"
#include "test_router.hpp"

namespace {

using namespace json_rpc;
using nlohmann::json;

RequestParamsTx params(std::vector<std::string> raw) {
  RequestParamsTx p;
  for (auto& r : raw) p.positional.push_back(JsonString{std::move(r)});
  return p;
}

class RpcWebSocketServerTest : public httptest::LeakCheck {
 protected:
  RpcWebSocketServerRef startServer(std::vector<WsAuthHook> hooks = {}) {
    auto s = newRpcWebSocketServer(orvane::initTAddress("127.0.0.1", 0), {.authHooks = std::move(hooks)});
    s->router = jrpctest::testRouter();
    start(s);
    url_ = "ws://" + orvane::toString(s->server->localAddress()) + "/";
    return s;
  }
  std::string url_;
};

TEST_F(RpcWebSocketServerTest, IndependentClients) {
  auto s = startServer();
  auto r = httptest::runBeside({"node", (svptest::interopDir() / "jsonrpc_clients.mjs").string(), "ws", url_}, "", 120);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json o = json::parse(r.out);
  EXPECT_EQ(o["j_echo"]["ok"], json::parse(R"({"a":[1,"x"]})"));
  EXPECT_EQ(o["j_missing"]["err"]["code"], -32601);
  EXPECT_EQ(o["j_params"]["err"]["data"], "bad \"address\"");
  EXPECT_EQ(o["j_remote"]["err"]["data"], "server error");
  EXPECT_EQ(o["j_batch"]["ok"], json::parse(R"([[101,"first"],[102,"second"]])"));
  EXPECT_EQ(o["e_chainId"]["ok"], "0x1");
  EXPECT_EQ(o["e_echo"]["ok"], "0xabcdef");
  EXPECT_EQ(o["e_missing"]["err"]["code"], -32601);
  EXPECT_EQ(o["v_chainId"]["ok"], 1);
  EXPECT_EQ(o["v_echo"]["ok"], json::parse("[1,2,3]"));
  EXPECT_EQ(o["v_params"]["err"]["code"], -32602);

  const json& raw = o["raw"];
  ASSERT_EQ(raw.size(), 6u);
  // Answered in the frame type each request came in.
  EXPECT_EQ(raw[0]["binary"], false);
  EXPECT_EQ(raw[3]["binary"], false);
  EXPECT_EQ(raw[5]["binary"], true);
  EXPECT_EQ(raw[0]["body"], R"([{"jsonrpc":"2.0","result":"one","id":1},{"jsonrpc":"2.0","result":"three","id":3}])");
  EXPECT_EQ(raw[1], nullptr);  // notifications get no message
  EXPECT_EQ(raw[2], nullptr);
  EXPECT_EQ(raw[3]["body"], R"({"jsonrpc":"2.0","result":"after notifications","id":1})");
  EXPECT_EQ(raw[4]["body"],
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Missing `jsonrpc` field"},"id":null})");
  EXPECT_EQ(raw[5]["body"], R"({"jsonrpc":"2.0","result":"still open","id":6})");
  ASSERT_EQ(o["garbage"]["messages"].size(), 1u);
  EXPECT_EQ(
      o["garbage"]["messages"][0]["body"],
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"BidiMessage must be either array or object, got=Bool"},"id":null})");
  EXPECT_EQ(o["garbage"]["code"], 1000);
  stop(s);
  httptest::await(closeWait(s));
  httptest::loopUntil([&] { return s->connections.empty(); });
  EXPECT_TRUE(s->connections.empty());
}

TEST_F(RpcWebSocketServerTest, SessionsKeepTheRouterTheyStartedWith) {
  auto s = startServer();
  auto first = newRpcWebSocketClient();
  httptest::await(connect(first, url_));
  httptest::loopUntil([&] { return s->connections.size() == 1; });
  register_(s->router, "late", [](RequestParamsRx) -> orvane::Future<JsonString> { co_return JsonString{"\"late\""}; });
  EXPECT_EQ(jrpctest::outcome(call(first, "late")), "RpcMethodNotFoundError: 'late' is not a registered RPC method");
  auto second = newRpcWebSocketClient();
  httptest::await(connect(second, url_));
  httptest::loopUntil([&] { return s->connections.size() == 2; });
  EXPECT_EQ(s->connections.size(), 2u);
  EXPECT_EQ(httptest::await(call(second, "late")).text, "\"late\"");
  // Closing one session removes only its object; after the listener is
  // gone the open session still answers.
  httptest::await(first->close());
  httptest::loopUntil([&] { return s->connections.size() == 1; });
  EXPECT_EQ(s->connections.size(), 1u);
  stop(s);
  httptest::await(closeWait(s));
  EXPECT_EQ(httptest::await(call(second, "echo", params({"7"}))).text, "7");
  httptest::await(second->close());
  httptest::loopUntil([&] { return s->connections.empty(); });
}

// At shutdown the sessions go with the server: `drop` ends the open ones
// and the connections whose upgrade never came, which `closeWait` leaves.
TEST_F(RpcWebSocketServerTest, DropEndsSessionsAndConnectionsAwaitingTheirUpgrade) {
  auto s = startServer();
  auto c = newRpcWebSocketClient();
  httptest::await(connect(c, url_));
  httptest::loopUntil([&] { return s->connections.size() == 1; });
  auto silent = httptest::await(orvane::connect(s->server->localAddress()));
  stop(s);
  httptest::await(closeWait(s));
  EXPECT_EQ(httptest::await(call(c, "echo", params({"7"}))).text, "7");
  httptest::await(drop(s));
  EXPECT_TRUE(s->connections.empty());
  httptest::loopUntil([&] { return !c->transport; });
  EXPECT_EQ(jrpctest::outcome(call(c, "echo", params({"8"}))).rfind("RpcTransportError: ", 0), 0u);
  orvane::AsyncStream raw{orvane::newAsyncStreamReader(silent), orvane::newAsyncStreamWriter(silent)};
  EXPECT_TRUE(httptest::await(orvane::read(raw.reader)).empty());  // closed by the server, nothing sent
  httptest::await(vesmar::closeWait(raw));
  httptest::await(c->close());
}

TEST_F(RpcWebSocketServerTest, Hooks) {
  std::vector<WsAuthHook> hooks = {[](vesmar::HttpRequest r) -> orvane::Future<bool> {
    if (r.uri.path == "/broken") throw results::ValueError("no entry");
    co_return r.uri.path != "/denied";
  }};
  auto s = startServer(std::move(hooks));
  const std::string base = "http://" + orvane::toString(s->server->localAddress());
  const std::vector<std::string> upgrade = {
      "-H", "Connection: Upgrade",       "-H", "Upgrade: websocket",
      "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  auto curl = [&](const std::string& path) {
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "5"};
    argv.insert(argv.end(), upgrade.begin(), upgrade.end());
    argv.push_back(base + path);
    return httptest::runBeside(argv);
  };
  auto broken = curl("/broken");
  EXPECT_EQ(broken.out.substr(0, broken.out.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(broken.out.find("\r\n\r\nInternal error, processing JSON-RPC hook: no entry"), std::string::npos)
      << broken.out;
  auto denied = curl("/denied");
  EXPECT_EQ(denied.out, "");  // nothing sent, the connection closed
  stop(s);
  httptest::await(closeWait(s));
}

TEST_F(RpcWebSocketServerTest, MessageOverTheLimitEndsTheSession) {
  auto s = newRpcWebSocketServer(orvane::initTAddress("127.0.0.1", 0), {.maxMessageSize = 1000});
  s->router = jrpctest::testRouter();
  start(s);
  auto c = newRpcWebSocketClient();
  httptest::await(connect(c, "ws://" + orvane::toString(s->server->localAddress()) + "/"));
  EXPECT_EQ(httptest::await(call(c, "echo", params({"\"" + std::string(900, 'a') + "\""}))).text.size(), 902u);
  auto big = call(c, "echo", params({"\"" + std::string(1000, 'a') + "\""}));
  EXPECT_EQ(
      jrpctest::outcome(big).rfind("ServerClosedError: the server closed the connection: 1009 message too big", 0), 0u)
      << "no answer, the session ended";
  httptest::await(c->close());
  httptest::loopUntil([&] { return s->connections.empty(); });
  EXPECT_TRUE(s->connections.empty());
  stop(s);
  httptest::await(closeWait(s));
}

TEST_F(RpcWebSocketServerTest, AddressInUse) {
  auto s = startServer();
  try {
    newRpcWebSocketServer(s->server->localAddress());
    ADD_FAILURE() << "no error";
  } catch (const RpcBindError& e) {
    EXPECT_EQ(e.message().rfind("Unable to create server: ", 0), 0u) << e.message();
  }
  stop(s);
  httptest::await(closeWait(s));
}

class RpcWebSocketClientTest : public jrpctest::NodePeerTest {
 protected:
  std::string ws(int port) const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }
};

TEST_F(RpcWebSocketClientTest, CallsAJsonRpc2Server) {
  auto c = newRpcWebSocketClient();
  EXPECT_EQ(jrpctest::outcome(call(c, "echo")),
            "RpcTransportError: Transport is not initialised (missing a call to connect?)");
  EXPECT_TRUE(c->pendingRequests.empty());
  httptest::await(c->close());  // never connected: nothing happens
  httptest::await(connect(c, "ws://127.0.0.1:" + std::to_string(ports_.ws)));
  EXPECT_EQ(c->remote, "127.0.0.1:" + std::to_string(ports_.ws));
  auto a = call(c, "slow", params({"100", "\"a\""}));
  auto b = call(c, "add", params({"2", "3"}));
  EXPECT_EQ(httptest::await(b).text, "5");
  EXPECT_EQ(httptest::await(a).text, "\"a\"");
  EXPECT_EQ(jrpctest::outcome(call(c, "fail")), "RpcServerError: execution reverted");
  int disconnects = 0;
  c->onDisconnect = [&] { ++disconnects; };
  httptest::await(c->close());
  httptest::await(c->close());
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(c->transport);
}

TEST_F(RpcWebSocketClientTest, HandshakeHeaders) {
  auto plain = newRpcWebSocketClient();
  httptest::await(connect(plain, ws(ports_.rawWs)));
  EXPECT_EQ(httptest::await(call(plain, "origin")).text, "\"http://localhost||\"");
  httptest::await(plain->close());

  auto own = newRpcWebSocketClient([] { return std::vector<std::pair<std::string, std::string>>{{"x-extra", "1"}}; });
  orvane::HttpTable extra;
  extra.add("oRiGiN", "http://mine");
  httptest::await(connect(own, ws(ports_.rawWs), extra, true));
  EXPECT_EQ(httptest::await(call(own, "origin")).text,
            "\"http://mine|1|permessage-deflate; client_max_window_bits=15\"");
  httptest::await(own->close());
}

TEST_F(RpcWebSocketClientTest, AnswersInAnyOrderAndServerRequests) {
  auto c = newRpcWebSocketClient();
  httptest::await(connect(c, ws(ports_.rawWs)));
  auto held = call(c, "hold");
  auto last = call(c, "reverse");
  EXPECT_EQ(httptest::await(last).text, std::to_string(c->lastId));
  EXPECT_EQ(httptest::await(held).text, std::to_string(c->lastId - 1));
  // Without a router the server's own request gets method-not-found.
  auto asked = json::parse(httptest::await(call(c, "serverCall")).text);
  EXPECT_EQ(asked["error"]["code"], -32601);
  EXPECT_EQ(asked["id"], "srv-1");
  httptest::await(c->close());

  RpcRouter mine;
  register_(mine, "whoami", [](RequestParamsRx) -> orvane::Future<JsonString> { co_return JsonString{"\"me\""}; });
  auto withRouter = newRpcWebSocketClient(nullptr, kDefaultMaxMessageSize, mine);
  httptest::await(connect(withRouter, ws(ports_.rawWs)));
  EXPECT_EQ(json::parse(httptest::await(call(withRouter, "serverCall")).text)["result"], "me");
  httptest::await(withRouter->close());
}

// A batch the server sends a client without a router gets method-not-found
// per call up to the batch limit; beyond it one "batch too large" answer,
// before the rest is decoded or run.
TEST_F(RpcWebSocketClientTest, ServerBatchesWithoutARouterAreBounded) {
  struct Case {
    size_t calls;
    std::string expected;  // the client's answer, or its first element
  };
  const Case cases[] = {
      {3, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"'m' is not a registered RPC method"},"id":0})"},
      {kUnroutedBatchCalls,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"'m' is not a registered RPC method"},"id":0})"},
      {kUnroutedBatchCalls + 1, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"batch too large"},"id":null})"},
  };
  auto c = newRpcWebSocketClient();
  httptest::await(connect(c, ws(ports_.rawWs)));
  for (const auto& k : cases) {
    auto got = json::parse(httptest::await(call(c, "serverBatch", params({std::to_string(k.calls)}))).text);
    if (got.is_array()) {
      EXPECT_EQ(got.size(), k.calls);
      got = got[0];
    }
    EXPECT_EQ(got, json::parse(k.expected)) << k.calls;
  }
  httptest::await(c->close());
}

TEST_F(RpcWebSocketClientTest, OnProcessMessageHook) {
  auto c = newRpcWebSocketClient();
  httptest::await(connect(c, ws(ports_.rawWs)));
  // Drops the answer to the held call, refuses a message that says "boom".
  c->onProcessMessage = [held = int64_t(1)](RpcClient&, std::string_view text) -> results::Result<bool, std::string> {
    if (text.find("boom") != std::string_view::npos) return results::err(std::string("refused"));
    return results::ok(text.find("\"id\":" + std::to_string(held) + "}") == std::string_view::npos);
  };
  auto held = call(c, "hold");
  EXPECT_EQ(httptest::await(call(c, "reverse")).text, "2");
  EXPECT_FALSE(held.finished());
  auto boom = call(c, "echo", params({"\"boom\""}));
  EXPECT_EQ(jrpctest::outcome(boom), "RequestDecodeError: refused");
  EXPECT_EQ(jrpctest::outcome(held), "RequestDecodeError: refused");
  httptest::await(c->close());
}

TEST_F(RpcWebSocketClientTest, ConnectionEnds) {
  struct Case {
    const char* method;
    int64_t limit;
    const char* expected;  // what every waiting call fails with
  };
  const Case cases[] = {
      {"closeSoon", kDefaultMaxMessageSize,
       R"(ServerClosedError: the server closed the connection: 1000 normal closure ("bye"))"},
      // The answer's frame announces more than the limit: refused unread.
      {"huge", 1000, "InvalidResponse: answer too large (over 1000 bytes)"},
      {"garbage", kDefaultMaxMessageSize, "RpcTransportError: BidiMessage must be either array or object, got=Bool"},
  };
  for (const auto& c : cases) {
    auto client = newRpcWebSocketClient(nullptr, c.limit);
    int disconnects = 0;
    client->onDisconnect = [&] { ++disconnects; };
    httptest::await(connect(client, ws(ports_.rawWs)));
    auto first = call(client, "hold");
    auto second = call(client, "hold");
    auto trigger = call(client, c.method);
    std::string a = jrpctest::outcome(first), b = jrpctest::outcome(second);
    EXPECT_EQ(a.substr(0, std::string(c.expected).size()), c.expected) << c.method << ": " << a;
    EXPECT_EQ(a, b) << c.method;
    EXPECT_EQ(first.error(), second.error()) << "one error object for every waiting call";
    jrpctest::outcome(trigger);
    httptest::loopUntil([&] { return disconnects > 0; });
    EXPECT_EQ(disconnects, 1) << c.method;
    EXPECT_FALSE(client->transport);
    EXPECT_TRUE(client->pendingRequests.empty());
    EXPECT_EQ(jrpctest::outcome(call(client, "echo")),
              "RpcTransportError: Transport is not initialised (missing a call to connect?)");
    httptest::await(client->close());
    EXPECT_EQ(disconnects, 1);
  }
}

// An error answer whose id is null (a server answers so a request it
// could not read) names none of the requests waiting: it fails none of
// them while several could be its own, and none hangs for it. Once every
// other request that waited when it came has its answer, it is the answer
// of the one left. A request that left unanswered makes it nobody's. The
// connection stays.
TEST_F(RpcWebSocketClientTest, ANullIdErrorIsTheAnswerOfTheOneRequestLeftThatItCanBe) {
  auto c = newRpcWebSocketClient();
  httptest::await(connect(c, ws(ports_.rawWs)));
  auto held = call(c, "hold");
  auto unread = call(c, "nullIdError");
  // Answered after the error came: the server answers in the order it reads.
  EXPECT_EQ(httptest::await(call(c, "echo", params({"7"}))).text, "7");
  EXPECT_FALSE(held.finished());
  EXPECT_FALSE(unread.finished());
  // Answers the held request and itself.
  auto answering = call(c, "reverse");
  EXPECT_EQ(httptest::await(answering).text, std::to_string(c->lastId));
  EXPECT_EQ(httptest::await(held).text, "1");
  EXPECT_EQ(jrpctest::outcome(unread), "RpcParseError: Parse error");
  EXPECT_EQ(httptest::await(call(c, "echo", params({"8"}))).text, "8");

  // The request that could be its own left (its deadline passed): the one
  // left waiting may be its own or not, and gets its own answer.
  auto kept = call(c, "hold");
  auto leaves = call(c, "nullIdError");
  EXPECT_EQ(httptest::await(call(c, "echo", params({"9"}))).text, "9");
  httptest::await(orvane::cancelAndWait(leaves));
  auto last = call(c, "reverse");
  EXPECT_EQ(httptest::await(kept).text, std::to_string(c->lastId - 3));
  EXPECT_EQ(httptest::await(last).text, std::to_string(c->lastId));
  EXPECT_TRUE(c->pendingRequests.empty());
  EXPECT_TRUE(c->transport);
  httptest::await(c->close());
}

// A silent server is pinged; one that answers keeps the connection, one
// that has gone silent (a flow a NAT forgot) loses it as silent as long
// again, and what waited on it fails.
TEST_F(RpcWebSocketClientTest, ASilentServerIsPingedAndLeftWhenItStaysSilent) {
  auto c = newRpcWebSocketClient();
  c->idleTimeout = orvane::milliseconds(150);
  httptest::await(connect(c, ws(ports_.rawWs)));
  auto session = c->transport;
  httptest::await(orvane::sleepAsync(orvane::milliseconds(500)));
  EXPECT_GE(std::stoi(httptest::await(call(c, "pings")).text), 1);
  EXPECT_EQ(c->transport, session) << "a server that answers pings keeps its connection";
  auto waiting = call(c, "silent");
  EXPECT_EQ(jrpctest::outcome(waiting), "RpcTransportError: Connection idle: no answer to a ping");
  httptest::loopUntil([&] { return !c->transport; });
  EXPECT_FALSE(c->transport);
  httptest::await(c->close());
}

// A request after which the server sends nothing at all for the silence
// limit ends the connection and what waits on it; one the server is heard
// after, however late its own answer, ends nothing.
TEST_F(RpcWebSocketClientTest, ARequestLeftInSilenceEndsItsConnection) {
  auto c = newRpcWebSocketClient();
  c->silenceLimit = orvane::milliseconds(300);
  httptest::await(connect(c, ws(ports_.rawWs)));
  auto session = c->transport;
  auto held = call(c, "hold");
  httptest::await(orvane::sleepAsync(orvane::milliseconds(100)));
  EXPECT_EQ(httptest::await(call(c, "echo", params({"1"}))).text, "1");
  httptest::await(orvane::sleepAsync(orvane::milliseconds(500)));
  EXPECT_FALSE(held.finished()) << "a request the server was heard after ended its connection";
  EXPECT_EQ(c->transport, session);
  auto silent = call(c, "silent");
  const std::string text = "RpcTransportError: no answer, nor any other frame, within 300 ms: the connection is silent";
  EXPECT_EQ(jrpctest::outcome(silent), text);
  EXPECT_EQ(jrpctest::outcome(held), text);
  EXPECT_FALSE(c->transport);
  httptest::await(c->close());
}

// A connection ending before its answer (the server's Close 1013) sends a
// read again on a new one, twice at most, when the client can reconnect,
// and only once the pause a server shedding load is given has passed; a
// request that may not repeat is sent once, and so is a read the Close
// refused for what was sent (1007, 1008, 1009: the same refusal would end
// the next connection). The failure names the Close by its code's meaning.
orvane::Future<void> connectAgain(RpcWebSocketClient* c, std::string url) {
  RpcWebSocketClientRef client(c);
  if (auto ending = client->loop; ending && !ending.finished()) co_await orvane::join(ending);
  co_await connect(client, std::move(url));
}

TEST_F(RpcWebSocketClientTest, AReadWhoseConnectionTheServerClosesIsAskedAgain) {
  const std::string closed = "ServerClosedError: the server closed the connection: 1013 try again later";
  const auto refused = [](const std::string& said) {
    return "ServerClosedError: the server closed the connection: " + said + R"( ("closed by the peer"))";
  };
  struct Case {
    const char* key;
    int sheds;
    CallRepeat repeat;
    bool reconnects;
    std::string outcome;
    int asked;  // how many of the key's requests the server closed
    int code = 1013;
  } cases[] = {
      {"once", 1, CallRepeat::mayRepeat, true, "ok", 1},
      {"twice", 2, CallRepeat::mayRepeat, true, "ok", 2},
      {"thrice", 3, CallRepeat::mayRepeat, true, closed, 3},
      {"transaction", 1, CallRepeat::once, true, closed, 1},
      {"no reconnect", 1, CallRepeat::mayRepeat, false, closed, 1},
      {"invalid data", 1, CallRepeat::mayRepeat, true, refused("1007 invalid payload data"), 1, 1007},
      {"policy", 1, CallRepeat::mayRepeat, true, refused("1008 policy violation"), 1, 1008},
      {"too big", 1, CallRepeat::mayRepeat, true, refused("1009 message too big"), 1, 1009},
      {"internal error", 1, CallRepeat::mayRepeat, true, "ok", 1, 1011},
      {"an application's own", 1, CallRepeat::mayRepeat, true, "ok", 1, 4000},
  };
  for (const auto& k : cases) {
    auto c = newRpcWebSocketClient();
    if (k.reconnects) c->reconnect = [raw = c.get(), url = ws(ports_.rawWs)] { return connectAgain(raw, url); };
    httptest::await(connect(c, ws(ports_.rawWs)));
    const auto began = orvane::Moment::now();
    auto asked = call(c, "shed",
                      params({"\"" + std::string(k.key) + "\"", std::to_string(k.sheds), std::to_string(k.code),
                              k.code == 1013 ? "\"Try Again Later\"" : "\"closed by the peer\""}),
                      0, k.repeat);
    EXPECT_EQ(jrpctest::outcome(asked), k.outcome) << k.key;
    // Each time it is sent again after a 1013, half a second later at least.
    if (k.code == 1013 && k.reconnects && k.repeat == CallRepeat::mayRepeat) {
      EXPECT_GE(orvane::milliseconds(orvane::Moment::now() - began), 500 * std::min(k.sheds, 2)) << k.key;
    }
    EXPECT_EQ(c->closedByPeer, k.outcome != "ok") << k.key;
    if (!c->reconnect) httptest::await(connectAgain(c.get(), ws(ports_.rawWs)));
    EXPECT_EQ(httptest::await(call(c, "shed", params({"\"" + std::string(k.key) + "\""}))).text,
              std::to_string(k.asked))
        << k.key;
    c->reconnect = nullptr;
    httptest::await(c->close());
  }
}

// A close for a message too big refused the largest request that waited on
// the connection: that one fails, told so, and a smaller one that waited
// beside it is sent again on a new connection.
TEST_F(RpcWebSocketClientTest, AMessageTooBigFailsTheLargestAndSendsTheOthersAgain) {
  auto c = newRpcWebSocketClient();
  c->reconnect = [raw = c.get(), url = ws(ports_.rawWs)] { return connectAgain(raw, url); };
  httptest::await(connect(c, ws(ports_.rawWs)));
  auto beside = call(c, "holdOnce", params({"\"beside\""}), 0, CallRepeat::mayRepeat);
  auto large = call(c, "shed", params({"\"large\"", "1", "1009", "\"too big\"", "\"" + std::string(2000, 'x') + "\""}),
                    0, CallRepeat::mayRepeat);
  EXPECT_EQ(jrpctest::outcome(large),
            R"(ServerClosedError: the server closed the connection: 1009 message too big ("too big"))");
  EXPECT_EQ(httptest::await(beside).text, "1") << "the request beside it was not sent again";
  EXPECT_EQ(httptest::await(call(c, "shed", params({"\"large\""}))).text, "1") << "the large one was sent again";
  c->reconnect = nullptr;
  httptest::await(c->close());
}

// A connection whose end comes after a newer one was made (two attempts
// that reconnect at once, or a reconnect that does not wait out the old
// end) fails only the requests it carried: those sent on the newer one are
// answered there, and the newer one's state is left alone.
TEST_F(RpcWebSocketClientTest, AnOldConnectionsLateEndLeavesTheNewOnesRequests) {
  auto c = newRpcWebSocketClient();
  int disconnects = 0;
  c->onDisconnect = [&] { ++disconnects; };
  httptest::await(connect(c, ws(ports_.rawWs)));
  auto old = c->transport;
  auto onOld = call(c, "hold");
  // The server closes the old connection with 1013 once the newer one is
  // in use, and holds the TCP close.
  auto closing = call(c, "closeLater", params({"300"}), 0, CallRepeat::once);
  httptest::await(connect(c, ws(ports_.rawWs)));
  auto fresh = c->transport;
  ASSERT_NE(fresh, old);
  auto onNew = call(c, "hold");
  httptest::loopUntil([&] { return disconnects > 0; });
  ASSERT_EQ(disconnects, 1) << "the old connection did not end";
  const std::string closed = "ServerClosedError: the server closed the connection: 1013 try again later";
  EXPECT_EQ(jrpctest::outcome(onOld), closed);
  EXPECT_EQ(jrpctest::outcome(closing), closed);
  EXPECT_FALSE(onNew.finished()) << "the old connection's end failed a request of the new one: "
                                 << jrpctest::outcome(onNew);
  EXPECT_EQ(c->transport, fresh);
  EXPECT_FALSE(c->closedByPeer) << "the new connection was not closed by its server";
  EXPECT_FALSE(c->lastError) << "the new connection has not failed";
  // The server answers what it holds on the new connection, in reverse.
  auto last = call(c, "reverse");
  EXPECT_EQ(httptest::await(last).text, std::to_string(c->lastId));
  EXPECT_EQ(jrpctest::outcome(onNew), "ok");
  EXPECT_TRUE(c->sentOn.empty());
  httptest::await(c->close());
  EXPECT_EQ(disconnects, 2);
}

// The old connection's late end leaves the newer one's silence watch: a
// request the new connection's server never answers, sent before the old
// end, still ends that connection at the silence limit.
TEST_F(RpcWebSocketClientTest, ANewConnectionsSilenceIsFoundAfterAnOldOnesLateEnd) {
  auto c = newRpcWebSocketClient();
  c->silenceLimit = orvane::milliseconds(1500);
  httptest::await(connect(c, ws(ports_.rawWs)));
  auto old = c->transport;
  auto closing = call(c, "closeLater", params({"300"}), 0, CallRepeat::once);
  httptest::await(connect(c, ws(ports_.rawWs)));
  auto unanswered = call(c, "silent");
  httptest::loopUntil([&] { return old->readyState == vesmar::ReadyState::Closed && closing.finished(); });
  EXPECT_FALSE(unanswered.finished());
  EXPECT_EQ(jrpctest::outcome(unanswered),
            "RpcTransportError: no answer, nor any other frame, within 1500 ms: the connection is silent");
  httptest::loopUntil([&] { return !c->transport; });
  EXPECT_FALSE(c->transport);
  httptest::await(c->close());
}

}  // namespace

namespace {

// "hold" answers its parameter once the test fires `release`; `held` counts
// the calls the server has begun to handle.
struct Hold {
  int held = 0;
  orvane::Ref<orvane::AsyncEvent> release = orvane::newAsyncEvent();
};

orvane::Future<JsonString> holdCall(std::shared_ptr<Hold> hold, RequestParamsRx params) {
  ++hold->held;
  auto released = hold->release->wait();
  co_await released;
  co_return jrpctest::firstParam(params);
}

}  // namespace

// At its cap the listener closes the session that has waited on its client
// the longest to let a newcomer in; with every session busy, the newcomer
// is refused with a 503 at once.
TEST_F(RpcWebSocketServerTest, ConnectionCapClosesTheLongestWaitingSession) {
  auto s = newRpcWebSocketServer(orvane::initTAddress("127.0.0.1", 0));
  s->router = jrpctest::testRouter();
  auto hold = std::make_shared<Hold>();
  register_(s->router, "hold", [hold](RequestParamsRx p) { return holdCall(hold, std::move(p)); });
  s->limits.maxConnections = 2;
  start(s);
  url_ = "ws://" + orvane::toString(s->server->localAddress()) + "/";
  auto oldest = newRpcWebSocketClient();
  httptest::await(connect(oldest, url_));
  httptest::loopUntil([&] { return s->connections.size() == 1; });
  auto younger = newRpcWebSocketClient();
  httptest::await(connect(younger, url_));
  httptest::loopUntil([&] { return s->connections.size() == 2; });
  auto newcomer = newRpcWebSocketClient();
  httptest::await(connect(newcomer, url_));
  EXPECT_EQ(httptest::await(call(newcomer, "eth_chainId")).text, "\"0x1\"");
  httptest::loopUntil([&] { return !oldest->transport; });
  EXPECT_FALSE(oldest->transport);
  EXPECT_EQ(httptest::await(call(younger, "eth_chainId")).text, "\"0x1\"");

  auto busy1 = call(younger, "hold", params({"1"}));
  auto busy2 = call(newcomer, "hold", params({"2"}));
  httptest::loopUntil([&] { return hold->held == 2; });
  ASSERT_EQ(hold->held, 2);
  auto refused = newRpcWebSocketClient();
  auto connecting = connect(refused, url_);
  httptest::loopUntil([&] { return connecting.finished(); });
  ASSERT_TRUE(connecting.failed());
  EXPECT_NE(std::string(connecting.errorObject()->what()).find("503"), std::string::npos)
      << connecting.errorObject()->what();
  hold->release->fire();
  EXPECT_EQ(httptest::await(busy1).text, "1");
  EXPECT_EQ(httptest::await(busy2).text, "2");
  for (auto& c : {oldest, younger, newcomer}) httptest::await(c->close());
  stop(s);
  httptest::await(closeWait(s));
  httptest::loopUntil([&] { return s->connections.empty(); });
}

namespace {

// A WebSocket client on a raw socket whose receive buffer is small: it
// upgrades, sends one request and never reads again.
struct NonReadingWsClient {
  int fd = -1;
  NonReadingWsClient(uint16_t port, const std::string& request) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    sendAll(
        "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    httptest::loopUntil([&] {
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, MSG_DONTWAIT) == 1) head += c;
      return head.find("\r\n\r\n") != std::string::npos;
    });
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    // One masked binary frame; a zero key leaves the payload as it is.
    std::string frame = {'\x82', static_cast<char>(0x80 | request.size()), 0, 0, 0, 0};
    sendAll(frame + request);
  }
  ~NonReadingWsClient() { ::close(fd); }
  void sendAll(const std::string& s) const {
    EXPECT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
};

}  // namespace

// A session whose client does not read its answer waits on that client: at
// the cap a newcomer closes the one stalled the longest instead of being
// refused because every session is "being served".
TEST_F(RpcWebSocketServerTest, ConnectionCapClosesASessionWhoseClientStopsReading) {
  auto s = newRpcWebSocketServer(orvane::initTAddress("127.0.0.1", 0));
  s->router = jrpctest::testRouter();
  register_(s->router, "big", [](RequestParamsRx) -> orvane::Future<JsonString> {
    co_return JsonString{"\"" + std::string(8 << 20, 'b') + "\""};
  });
  s->limits.maxConnections = 2;
  start(s);
  url_ = "ws://" + orvane::toString(s->server->localAddress()) + "/";
  const uint16_t port = s->server->localAddress().port;
  // Sessions whose answer waits in the server's queue: the socket is full.
  auto stalled = [&] {
    size_t n = 0;
    for (const auto& c : s->connections) {
      auto* ws = static_cast<RpcWebSocketClient*>(c.get());
      if (ws->transport && !ws->transport->stream.writer->tsource->queue.empty()) ++n;
    }
    return n;
  };
  const std::string big = R"({"jsonrpc":"2.0","method":"big","id":1})";
  auto first = std::make_unique<NonReadingWsClient>(port, big);
  httptest::loopUntil([&] { return stalled() == 1; }, 10000);
  auto second = std::make_unique<NonReadingWsClient>(port, big);
  httptest::loopUntil([&] { return stalled() == 2; }, 10000);
  ASSERT_EQ(stalled(), 2u) << "both answers should be stuck in their sockets";
  // Within the grace a client may still be reading: the newcomer is refused.
  auto early = newRpcWebSocketClient();
  EXPECT_THROW(httptest::await(connect(early, url_)), orvane::CatchableError);
  const auto graceOver = std::chrono::steady_clock::now() +
                         std::chrono::nanoseconds(orvane::nanoseconds(orvane::kWriteStallGrace)) +
                         std::chrono::milliseconds(200);
  httptest::loopUntil([&] { return std::chrono::steady_clock::now() >= graceOver; }, 20000);
  auto newcomer = newRpcWebSocketClient();
  httptest::await(connect(newcomer, url_));
  EXPECT_EQ(httptest::await(call(newcomer, "eth_chainId")).text, "\"0x1\"");
  size_t leaving = 0;
  for (const auto& [id, c] : s->server->connections) leaving += c->leaving ? 1 : 0;
  EXPECT_EQ(leaving, 1u);
  httptest::await(newcomer->close());
  first.reset();
  second.reset();
  stop(s);
  httptest::await(closeWait(s));
  httptest::loopUntil([&] { return s->connections.empty() && s->server->connections.empty(); }, 20000);
  EXPECT_TRUE(s->connections.empty());
}

namespace {

// A notification of exactly `size` bytes carrying `n`.
std::string numberedNote(int n, size_t size) {
  std::string text = R"({"jsonrpc":"2.0","method":"note","params":[)" + std::to_string(n) + R"(,")";
  text += std::string(size - text.size() - 3, 'x');
  return text + "\"]}";
}

}  // namespace

// Notifications leave in order, many to a write. The bytes queued are
// bounded per session and over all sessions: past the first the session is
// closed, past the second the one holding the most (on a tie the one being
// sent to), and what they held is freed at once.
TEST_F(RpcWebSocketServerTest, NotificationsAreBoundedPerSessionAndInTotal) {
  constexpr size_t kText = 1000 - kNotificationOverhead;  // 1000 bytes a notification, as counted
  auto s = newRpcWebSocketServer(orvane::initTAddress("127.0.0.1", 0));
  s->router = jrpctest::testRouter();
  s->notificationLimits = {.perSession = 100 * 1000, .total = 150 * 1000};
  struct Taken {
    RpcCallerRef other;
    int own = -1, others = -1;
  };
  auto taken = std::make_shared<Taken>();
  register_(s->router, "stash", [taken](RequestParamsRx p) -> orvane::Future<JsonString> {
    taken->other = p.caller;
    co_return JsonString{"true"};
  });
  // flood [count, both]: `count` notifications to the caller, each after
  // one to the stashed session when `both` is 1.
  register_(s->router, "flood", [taken](RequestParamsRx p) -> orvane::Future<JsonString> {
    const int count = std::stoi(std::string(p.positional.at(0).param.text()));
    const bool both = p.positional.at(1).param.text() == "1";
    taken->own = taken->others = 0;
    for (int i = 0; i < count; ++i) {
      if (both && taken->other->notify(numberedNote(i, kText))) ++taken->others;
      if (p.caller->notify(numberedNote(i, kText))) ++taken->own;
    }
    co_return JsonString{std::to_string(taken->own)};
  });
  start(s);
  url_ = "ws://" + orvane::toString(s->server->localAddress()) + "/";

  auto a = newRpcWebSocketClient();
  std::vector<int> notes;
  a->onProcessMessage = [&notes](RpcClient&, std::string_view text) -> results::Result<bool, std::string> {
    if (text.find("\"method\":\"note\"") == std::string_view::npos) return results::ok(true);
    notes.push_back(json::parse(text)["params"][0].get<int>());
    return results::ok(false);
  };
  httptest::await(connect(a, url_));
  EXPECT_EQ(httptest::await(call(a, "flood", params({"80", "0"}))).text, "80");
  httptest::loopUntil([&] { return notes.size() == 80; }, 10000);
  std::vector<int> inOrder(80);
  std::iota(inOrder.begin(), inOrder.end(), 0);
  EXPECT_EQ(notes, inOrder);
  httptest::loopUntil([&] { return s->queuedNotificationBytes == 0; }, 10000);

  auto b = newRpcWebSocketClient();
  httptest::await(connect(b, url_));
  EXPECT_EQ(httptest::await(call(b, "stash")).text, "true");
  // Turn about: at 150 kB the stashed session (75 kB, a tie) goes; the
  // caller's own then runs on to its 100 kB.
  auto flooding = call(a, "flood", params({"200", "1"}));
  httptest::loopUntil([&] { return taken->own >= 0 && s->connections.empty(); }, 20000);
  EXPECT_EQ(taken->others, 75);
  EXPECT_EQ(taken->own, 100);
  EXPECT_TRUE(s->connections.empty());
  EXPECT_EQ(s->queuedNotificationBytes, 0u);
  EXPECT_EQ(notes.size(), 80u);
  taken->other.reset();
  stop(s);
  httptest::await(closeWait(s));
}
