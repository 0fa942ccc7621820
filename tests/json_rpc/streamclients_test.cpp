// The socket and pipe clients: newline-framed requests over a socket pair
// whose other end the test drives, the pending table through cancellation,
// late answers and the end of the stream.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "json_rpc/clients/pipesclient.hpp"
#include "json_rpc/clients/socketclient.hpp"
#include "orvane/fds.hpp"
#include "peer_fixture.hpp"

namespace {

using namespace json_rpc;

orvane::StreamTransportRef wrap(int fd) {
  EXPECT_TRUE(orvane::register2(orvane::AsyncFD(fd)));
  return orvane::newStreamSocketTransport(orvane::AsyncFD(fd), 4096);
}

struct Pair {
  orvane::StreamTransportRef ours, peer;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ours = wrap(fds[0]);
    peer = wrap(fds[1]);
  }
};

std::string peerLine(const orvane::StreamTransportRef& t) { return httptest::await(orvane::readLine(t, 0, "\n")); }
void peerSend(const orvane::StreamTransportRef& t, const std::string& line) {
  httptest::await(orvane::write(t, line + "\n"));
}

TEST(StreamClients, NotConnected) {
  auto s = newRpcSocketClient();
  EXPECT_EQ(jrpctest::outcome(call(s, "m")),
            "RpcTransportError: Transport is not initialised (missing a call to connect?)");
  EXPECT_TRUE(s->pendingRequests.empty());
  httptest::await(s->close());  // no loop: nothing happens
  auto p = newRpcPipesClient();
  EXPECT_EQ(jrpctest::outcome(call(p, "m")),
            "RpcTransportError: Transport is not initialised (missing a call to connect?)");
  httptest::await(p->close());
}

TEST(StreamClients, PipesRoundTripCancellationAndEnd) {
  Pair pair;
  auto c = newRpcPipesClient();
  int disconnects = 0;
  c->onDisconnect = [&] { ++disconnects; };
  connect(c, pair.ours, pair.ours);

  RequestParamsTx params;
  params.positional.push_back(JsonString{"[1,\"a\"]"});
  auto echo = call(c, "echo", params);
  EXPECT_EQ(peerLine(pair.peer), R"({"jsonrpc":"2.0","method":"echo","params":[[1,"a"]],"id":1})");
  peerSend(pair.peer, R"({"jsonrpc":"2.0","result":[1,"a"],"id":1})");
  EXPECT_EQ(httptest::await(echo).text, R"([1,"a"])");

  // A cancelled call leaves no entry; its late answer completes nothing.
  auto cancelled = call(c, "slow");
  EXPECT_EQ(peerLine(pair.peer), R"({"jsonrpc":"2.0","method":"slow","id":2})");
  orvane::cancelSoon(cancelled);
  EXPECT_EQ(jrpctest::outcome(cancelled), "cancelled");
  EXPECT_TRUE(c->pendingRequests.empty());
  peerSend(pair.peer, R"({"jsonrpc":"2.0","result":"late","id":2})");

  // The peer asks us something: no router, so method-not-found.
  peerSend(pair.peer, R"({"jsonrpc":"2.0","method":"whoami","id":"p1"})");
  EXPECT_EQ(
      peerLine(pair.peer),
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"'whoami' is not a registered RPC method"},"id":"p1"})");

  // The stream ends with two calls waiting: both fail with one error.
  auto w1 = call(c, "a");
  auto w2 = call(c, "b");
  peerLine(pair.peer);
  peerLine(pair.peer);
  httptest::await(orvane::closeWait(pair.peer));
  EXPECT_EQ(jrpctest::outcome(w1), "RpcTransportError: Connection closed");
  EXPECT_EQ(w1.error(), w2.error());
  httptest::loopUntil([&] { return disconnects == 1; });
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(c->lastError);  // a clean end leaves no error behind
  EXPECT_EQ(jrpctest::outcome(call(c, "m")),
            "RpcTransportError: Transport is not initialised (missing a call to connect?)");
  httptest::await(c->close());
  httptest::await(c->close());
  EXPECT_EQ(disconnects, 1);
}

TEST(StreamClients, SocketClientClosedByCaller) {
  // accept() style: the server is not started with a callback.
  auto server = orvane::createStreamServer(orvane::initTAddress("127.0.0.1", 0));
  auto c = newRpcSocketClient();
  auto accepting = orvane::accept(server);
  httptest::await(connect(c, server->local));
  auto peer = httptest::await(accepting);
  auto waiting = call(c, "m");
  EXPECT_EQ(peerLine(peer), R"({"jsonrpc":"2.0","method":"m","id":1})");
  httptest::await(c->close());
  EXPECT_EQ(jrpctest::outcome(waiting).rfind("RpcTransportError: ", 0), 0u);
  EXPECT_TRUE(c->lastError);
  EXPECT_FALSE(c->transport);
  httptest::await(orvane::closeWait(peer));
  httptest::await(orvane::closeWait(server));
}

}  // namespace
