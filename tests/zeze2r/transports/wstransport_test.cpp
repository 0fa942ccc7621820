// The WebSocket transport against itself on loopback: the stream's message
// semantics, listen addresses with and without TLS, dial failures, the
// bounded handshakes and queue of the accept dispatcher, silent clients,
// accept outside a running transport, and servers that close under it.

#include <gtest/gtest.h>

#include "ws_fixture.hpp"
#include "zeze2r/wire.hpp"

using namespace p2ptest;

namespace {

class WsTransportTest : public WsTransportFixture {};

TEST_F(WsTransportTest, StreamCarriesMessagesBothWays) {
  auto srv = make();
  auto cli = make();
  await(srv->start({ma("/ip4/127.0.0.1/tcp/0/ws")}));
  const std::string listen = toString(srv->addrs[0]);
  EXPECT_EQ(listen.rfind("/ip4/127.0.0.1/tcp/", 0), 0u);
  EXPECT_TRUE(endsWith(listen, "/ws"));
  EXPECT_NE(listen, "/ip4/127.0.0.1/tcp/0/ws");
  auto accepted = srv->accept();
  ConnectionRef out = await(cli->dial("", srv->addrs[0]));
  ConnectionRef in = await(accepted);
  EXPECT_EQ(out->objName, "WsStream");
  EXPECT_EQ(out->dir, Direction::Out);
  EXPECT_EQ(in->dir, Direction::In);
  EXPECT_EQ(out->timeout, orvane::seconds(600));
  EXPECT_EQ(toString(*out->observedAddr), listen);  // the server's address, as we reached it
  EXPECT_EQ(toString(*in->observedAddr), toString(*out->localAddr));
  EXPECT_EQ(cli->connections[1].size(), 1u);
  EXPECT_EQ(srv->connections[0].size(), 1u);

  // One read never crosses a message boundary; a long message takes several.
  await(out->write(bytesOf("abc")));
  await(out->write(bytesOf("0123456789")));
  EXPECT_EQ(readSome(in, 2), "ab");
  EXPECT_EQ(readSome(in, 100), "c");
  EXPECT_EQ(readSome(in, 4), "0123");
  EXPECT_EQ(readSome(in, 100), "456789");
  // An empty message reads as 0 while the session stays open.
  await(out->write({}));
  EXPECT_EQ(readSome(in, 10), "");
  await(in->write(bytesOf("back")));
  EXPECT_EQ(readSome(out, 10), "back");

  // Our close reaches the reading peer as the end of the stream.
  Bytes buf(8);
  auto end = in->readOnce(buf.data(), 8);
  await(out->close());
  EXPECT_EQ(outcome(end), "LPStreamEOFError: Stream EOF!");
  await(in->close());
  httptest::loopUntil([&] { return cli->connections[1].empty() && srv->connections[0].empty(); }, 10000);
  EXPECT_TRUE(cli->connections[1].empty());
  EXPECT_TRUE(srv->connections[0].empty());
  // Writing on the closed stream fails as the end of the stream.
  EXPECT_EQ(outcome(out->write(bytesOf("late"))).rfind("LPStream", 0), 0u);
}

TEST_F(WsTransportTest, ListenAddressesTlsAndHandles) {
  auto srv = make(withTls());
  await(srv->start({ma("/ip4/127.0.0.1/tcp/0/ws"), ma("/ip4/127.0.0.1/tcp/0/wss"), ma("/ip4/127.0.0.1/tcp/0/tls/ws")}));
  ASSERT_EQ(srv->addrs.size(), 3u);
  EXPECT_TRUE(endsWith(toString(srv->addrs[0]), "/ws"));
  EXPECT_TRUE(endsWith(toString(srv->addrs[1]), "/wss"));
  EXPECT_TRUE(endsWith(toString(srv->addrs[2]), "/tls/ws"));
  EXPECT_TRUE(srv->httpservers[1]->secure);
  EXPECT_FALSE(srv->httpservers[0]->secure);
  auto cli = make(withTls());
  for (size_t i = 1; i < 3; ++i) {
    auto accepted = srv->accept();
    ConnectionRef out = await(cli->dial("localhost", srv->addrs[i]));
    ConnectionRef in = await(accepted);
    EXPECT_TRUE(endsWith(toString(*out->observedAddr), "/wss")) << i;
    EXPECT_TRUE(endsWith(toString(*in->observedAddr), "/wss")) << i;
    await(out->write(bytesOf("over tls")));
    EXPECT_EQ(readSome(in, 100), "over tls");
    closeBoth(out, in);
  }
  // A secure address without key and certificate is served plainly.
  auto plain = make();
  await(plain->start({ma("/ip4/127.0.0.1/tcp/0/wss")}));
  EXPECT_TRUE(endsWith(toString(plain->addrs[0]), "/ws"));
  EXPECT_FALSE(plain->httpservers[0]->secure);
  // A second start changes nothing.
  const auto before = plain->addrs;
  await(plain->start({ma("/ip4/127.0.0.1/tcp/0/ws")}));
  EXPECT_EQ(plain->addrs, before);

  struct Case {
    const char* addr;
    bool handled;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/1/ws", true},
      {"/ip6/::1/tcp/1/wss", true},
      {"/dns4/example.org/tcp/443/wss", true},
      {"/ip4/1.2.3.4/tcp/1/tls/ws", true},
      {"/ip4/1.2.3.4/tcp/1", false},
      {"/ip4/1.2.3.4/udp/1/ws", false},
      {"/ip4/1.2.3.4/tcp/1/ws/p2p-circuit", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plain->handles(ma(c.addr)), c.handled) << c.addr;
  auto refused = make();
  EXPECT_EQ(outcome(refused->start({ma("/ip4/127.0.0.1/tcp/0")})),
            "TransportStartError: unsupported address: /ip4/127.0.0.1/tcp/0");
  EXPECT_EQ(outcome(refused->start({ma("/dns4/localhost/tcp/0/ws")}))
                .rfind("TransportStartError: cannot use non-wire address: /dns4/localhost/tcp/0/ws, ", 0),
            0u);
}

TEST_F(WsTransportTest, DialFailuresAreDialErrors) {
  // An HTTP server that answers every request with 404.
  auto http = vesmar::HttpServer::create(
      orvane::initTAddress("127.0.0.1", 0),
      [](vesmar::HttpRequest r) -> Future<void> {
        return vesmar::sendError(r.stream.writer, vesmar::HttpCode::Http404, vesmar::HttpVersion11);
      },
      {}, orvane::seconds(10));
  http->start();
  auto cli = make();
  const std::string port = std::to_string(http->localAddress().port);
  const std::string notWs = outcome(cli->dial("", ma("/ip4/127.0.0.1/tcp/" + port + "/ws")));
  EXPECT_EQ(notWs.rfind("TransportDialError: error in WsTransport dial: Server did not reply with a websocket "
                        "upgrade: Header code: 404 Header reason: Not Found Address: 127.0.0.1:" +
                            port,
                        0),
            0u)
      << notWs;
  http->stop();
  await(http->closeWait());
  EXPECT_EQ(outcome(cli->dial("", ma("/ip4/127.0.0.1/tcp/" + port + "/ws")))
                .rfind("TransportDialError: error in WsTransport dial: ", 0),
            0u);
  EXPECT_EQ(outcome(cli->dial("", ma("/dns4/localhost/tcp/1/ws")))
                .rfind("TransportDialError: error in WsTransport dial: MultiAddress must be wire address", 0),
            0u);
  EXPECT_TRUE(cli->connections[1].empty());
}

TEST_F(WsTransportTest, HandshakesAreBoundedAndQueued) {
  WsTransportSettings s;
  s.concurrentAccepts = 1;
  auto srv = make(s);
  auto cli = make();
  await(srv->start({ma("/ip4/127.0.0.1/tcp/0/ws")}));
  // The first connection waits in the queue; the second finishes its
  // handshake and holds the only slot while it waits for room; the third
  // is not taken from the listener until `accept` makes room.
  ConnectionRef c1 = await(cli->dial("", srv->addrs[0]));
  ConnectionRef c2 = await(cli->dial("", srv->addrs[0]));
  auto d3 = cli->dial("", srv->addrs[0]);
  httptest::loopUntil([] { return false; }, 300);
  EXPECT_FALSE(d3.finished());
  ConnectionRef a1 = await(srv->accept());
  ConnectionRef c3 = await(d3);
  ConnectionRef a2 = await(srv->accept());
  ConnectionRef a3 = await(srv->accept());
  const std::vector<std::pair<ConnectionRef, ConnectionRef>> pairs = {{c1, a1}, {c2, a2}, {c3, a3}};
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Accepted in the order dialled.
    EXPECT_EQ(toString(*pairs[i].first->localAddr), toString(*pairs[i].second->observedAddr)) << i;
  }
  for (auto& [c, a] : pairs) closeBoth(c, a);
}

TEST_F(WsTransportTest, ASilentClientIsDroppedAndItsSlotFreed) {
  WsTransportSettings s;
  s.concurrentAccepts = 1;
  s.headersTimeout = orvane::milliseconds(200);
  auto srv = make(s);
  auto cli = make();
  await(srv->start({ma("/ip4/127.0.0.1/tcp/0/ws")}));
  auto ta = initTAddress(srv->addrs[0]).value();
  auto silent = await(orvane::connect(ta));
  uint8_t b[16];
  auto read = orvane::readOnce(silent, b, sizeof b);
  httptest::loopUntil([&] { return read.finished(); }, 10000);
  EXPECT_TRUE(read.finished());  // dropped: the end of the stream, or an answer before it
  await(orvane::closeWait(silent));
  // The slot is free again.
  auto accepted = srv->accept();
  ConnectionRef out = await(cli->dial("", srv->addrs[0]));
  ConnectionRef in = await(accepted);
  closeBoth(out, in);
}

TEST_F(WsTransportTest, AcceptOutsideARunningTransport) {
  auto t = make();
  {
    TestClock clock;
    auto early = t->accept();
    drain();
    clock.advance(orvane::seconds(9) - orvane::milliseconds(1));
    EXPECT_FALSE(early.finished());
    clock.advance(orvane::milliseconds(1));
    EXPECT_EQ(outcome(early), "TransportClosedError: Transport closed, no more connections!");
  }
  await(t->start({ma("/ip4/127.0.0.1/tcp/0/ws")}));
  auto waiting = t->accept();
  drain();
  await(t->stop());
  EXPECT_EQ(outcome(waiting), "TransportClosedError: Transport closed, no more connections!");
  EXPECT_TRUE(t->httpservers.empty());
  {
    TestClock clock;
    auto late = t->accept();
    drain();
    clock.advance(orvane::seconds(9));
    EXPECT_EQ(outcome(late), "TransportClosedError: Transport closed, no more connections!");
  }
  await(t->stop());  // a second stop finds nothing left
  auto never = make();
  await(never->stop());
}

TEST_F(WsTransportTest, ADispatcherWithoutServersSignalsClosedAtOnce) {
  auto t = make();
  t->acceptResults = orvane::newAsyncQueue<ConnectionRef>(1);
  t->running = true;
  auto waiting = t->accept();
  drain();
  auto loop = wsAcceptDispatcher(t);
  EXPECT_EQ(outcome(waiting), "TransportClosedError: Transport closed, no more connections!");
  EXPECT_TRUE(loop.completed());
  // With the queue full, a second marker is dropped.
  t->notifyAcceptClosed();
  t->notifyAcceptClosed();
  EXPECT_EQ(t->acceptResults->len(), 1u);
}

TEST_F(WsTransportTest, ACancelledAcceptCountsAsAFailedOne) {
  WsTransportSettings s;
  s.concurrentAccepts = 1;
  auto srv = make(s);
  auto cli = make();
  await(srv->start({ma("/ip4/127.0.0.1/tcp/0/ws")}));
  drain();
  // The listener's pending accept ends cancelled: the dispatcher gives its
  // slot back, pauses and accepts from that server again, rather than
  // taking the same finished entry over and over.
  auto& pending = srv->httpservers[0]->server->pendingAccept;
  ASSERT_TRUE(pending && !pending.finished());
  orvane::cancelSoon(pending);
  httptest::loopUntil([] { return false; }, 300);
  auto accepted = srv->accept();
  ConnectionRef out = await(cli->dial("", srv->addrs[0]));
  ConnectionRef in = await(accepted);
  closeBoth(out, in);
}

TEST_F(WsTransportTest, ClosedServersAreDroppedUntilNoneIsLeft) {
  auto srv = make();
  auto cli = make();
  await(srv->start({ma("/ip4/127.0.0.1/tcp/0/ws"), ma("/ip4/127.0.0.1/tcp/0/ws")}));
  srv->httpservers[0]->stop();
  await(srv->httpservers[0]->closeWait());
  auto accepted = srv->accept();
  ConnectionRef out = await(cli->dial("", srv->addrs[1]));
  ConnectionRef in = await(accepted);
  EXPECT_TRUE(srv->running);
  closeBoth(out, in);
  auto waiting = srv->accept();
  srv->httpservers[1]->stop();
  await(srv->httpservers[1]->closeWait());
  EXPECT_EQ(outcome(waiting), "TransportClosedError: Transport closed, no more connections!");
  EXPECT_FALSE(srv->running);
}

}  // namespace
