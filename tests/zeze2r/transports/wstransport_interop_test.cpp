// The WebSocket transport against independent peers on loopback: npm `ws`
// (tests/interop/ws_peer.mjs) for the raw cases (binary and text messages
// read back byte for byte, its close, a peer vanishing mid-frame, a peer
// that never finishes its upgrade request, our dial to its server), and the
// protocol's JavaScript node over its WebSocket transport
// (tests/interop/p2p_peer.mjs wsnode) with the whole upgrade — Noise, then
// mplex — each side dialing.

#include <gtest/gtest.h>

#include "../js_peer.hpp"
#include "../mux_fixture.hpp"
#include "../protocols/noise_fixture.hpp"
#include "ws_fixture.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/upgrademngrs/muxedupgrade.hpp"
#include "zeze2r/wire.hpp"

using namespace p2ptest;
using json = nlohmann::json;

namespace {

std::vector<std::string> wsPeer(std::vector<std::string> args) {
  std::vector<std::string> argv = {"node", (svptest::interopDir() / "ws_peer.mjs").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class WsTransportInterop : public WsTransportFixture {
 protected:
  WsTransportInterop() : WsTransportFixture({"SecureConn", "LPChannel"}) {}
  std::string url(const WsTransportRef& t) {
    return "ws://127.0.0.1:" + std::to_string(initTAddressOf(t->addrs[0]).port) + "/";
  }
  static orvane::TransportAddress initTAddressOf(const MultiAddress& a) { return zeze2r::initTAddress(a).value(); }
};

// Writes back the bytes of every read until the end of the stream; the
// number of reads, or the error that ended them.
Future<std::string> echoUntilEnd(ConnectionRef c) {
  Bytes buf(128 * 1024);
  int reads = 0;
  for (;;) {
    int n = 0;
    std::string end;
    try {
      n = co_await c->readOnce(buf.data(), static_cast<int>(buf.size()));
    } catch (const LPStreamError& e) {
      end = e.message();
    }
    if (!end.empty()) {
      co_await c->close();
      co_return std::to_string(reads) + " " + end;
    }
    ++reads;
    co_await c->write(Bytes(buf.begin(), buf.begin() + n));
  }
}

TEST_F(WsTransportInterop, RawCasesAgainstNpmWs) {
  auto srv = make();
  await(srv->start({ma("/ip4/127.0.0.1/tcp/0/ws")}));
  {
    // Binary and text messages come in whole, one read each, and go back
    // as binary; the peer's close is our end of stream.
    auto accepted = srv->accept();
    httptest::Peer peer(wsPeer({"raw", url(srv)}));
    ConnectionRef c = await(accepted);
    EXPECT_EQ(await(echoUntilEnd(c)), "3 Stream EOF!");
    EXPECT_EQ(peer.readLine(), "OK 1000");
  }
  {
    // Half a frame, then the socket drops.
    auto accepted = srv->accept();
    httptest::Peer peer(wsPeer({"vanish", url(srv)}));
    ConnectionRef c = await(accepted);
    Bytes buf(256);
    EXPECT_EQ(outcome(c->readOnce(buf.data(), 256)), "LPStreamEOFError: Stream EOF!");
    EXPECT_EQ(peer.readLine(), "OK");
    await(c->close());
  }
}

TEST_F(WsTransportInterop, APeerThatNeverFinishesItsUpgradeIsDropped) {
  WsTransportSettings s;
  s.headersTimeout = orvane::milliseconds(300);
  s.concurrentAccepts = 1;
  auto srv = make(s);
  await(srv->start({ma("/ip4/127.0.0.1/tcp/0/ws")}));
  httptest::Peer stall(wsPeer({"stall", "127.0.0.1", std::to_string(initTAddressOf(srv->addrs[0]).port)}));
  EXPECT_EQ(stall.readLineLooping(20000), "closed");
  // Its slot was given back: the next client is served.
  auto accepted = srv->accept();
  httptest::Peer peer(wsPeer({"raw", url(srv)}));
  ConnectionRef c = await(accepted);
  EXPECT_EQ(await(echoUntilEnd(c)), "3 Stream EOF!");
  EXPECT_EQ(peer.readLine(), "OK 1000");
}

TEST_F(WsTransportInterop, OurDialToTheNpmWsServer) {
  httptest::Peer server(wsPeer({"server"}));
  const int port = httptest::announcedPort(server, "port ");
  ASSERT_GT(port, 0);
  auto cli = make();
  ConnectionRef c = await(cli->dial("", ma("/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/ws")));
  const Bytes big = payload(200000);
  await(c->write(big));
  Bytes got(big.size());
  await(readExactly(c, got.data(), static_cast<int>(got.size())));
  EXPECT_EQ(got, big);
  await(c->close());
  EXPECT_EQ(server.readLine(), "closed 1000  ext=");
}

// The whole upgrade over the transport, against the JavaScript node.
class WsTransportNode : public WsTransportInterop {
 protected:
  NoiseRef noise = noiseFor(43);
  PeerId ourId = PeerId::init(getPublicKey(noise->localPrivateKey).value()).value();
  MuxedUpgradeRef upgrader = [this] {
    auto up = MuxedUpgrade::create({mplexProvider(orvane::seconds(300), orvane::seconds(300), 200)}, {noise},
                                   MultistreamSelect::create());
    up->ms->addHandler(LPProtocol::create({"/echo/1.0.0"}, [](ConnectionRef conn, std::string) -> Future<void> {
      co_await orvane::raises<>();
      try {
        Bytes buf(64 * 1024);
        for (;;) {
          int n = co_await conn->readOnce(buf.data(), static_cast<int>(buf.size()));
          if (n == 0) break;
          co_await conn->write(Bytes(buf.begin(), buf.begin() + n));
        }
      } catch (const LPStreamError&) {
      }
    }));
    return up;
  }();
  WsTransportRef ws = make({}, upgrader);
};

Future<Bytes> echoTrip(MuxerRef m, Bytes data) {
  co_await orvane::raises<LPStreamError, MuxerError, MultiStreamError, orvane::CancelledError>();
  ConnectionRef s = co_await m->newStream();
  if (!co_await MultistreamSelect::select(s, std::string("/echo/1.0.0"))) co_return Bytes{};
  auto w = s->write(data);
  co_await s->close();
  Bytes got = co_await readToEnd(s);
  co_await w;
  co_return got;
}

TEST_F(WsTransportNode, WeDialTheNodeOverWebSocket) {
  JsPeer js({"wsnode"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  EXPECT_TRUE(endsWith(toString(js.address()), "/ws"));
  ConnectionRef raw = await(ws->dial("", js.address()));
  MuxerRef m =
      await(ws->upgrade(raw, PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value()), 30000);
  EXPECT_EQ(toString(m->connection->peerId), js.hello["peerId"].get<std::string>());
  std::vector<Bytes> sent;
  std::vector<Future<Bytes>> trips;
  for (int i = 0; i < 10; ++i) {
    sent.push_back(payload(i == 0 ? 300000 : 100 + 77 * i));
    trips.push_back(echoTrip(m, sent.back()));
  }
  size_t equal = 0;
  for (size_t i = 0; i < trips.size(); ++i) equal += await(trips[i], 60000) == sent[i];
  EXPECT_EQ(equal, 10u);
  await(m->close());
  await(m->handler);
  bool sawClose = false;
  for (int i = 0; i < 11 && !sawClose; ++i) {
    const json e = js.next();
    if (e["event"] == "connection") {
      EXPECT_EQ(e["status"], "closed");
      sawClose = true;
    }
  }
  EXPECT_TRUE(sawClose) << "the node never reported the connection's end";
}

TEST_F(WsTransportNode, TheNodeDialsUsOverWebSocket) {
  JsPeer js({"wsnode"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  await(ws->start({ma("/ip4/127.0.0.1/tcp/0/ws")}));
  auto accepted = ws->accept();
  js.command({{"dial", toString(ws->addrs[0]) + "/p2p/" + toString(ourId)}, {"streams", 20}, {"size", 50000}});
  ConnectionRef raw = await(accepted, 30000);
  MuxerRef m = await(ws->upgrade(raw, std::nullopt), 30000);
  EXPECT_EQ(toString(m->connection->peerId), js.hello["peerId"].get<std::string>());
  EXPECT_EQ(js.next(), (json{{"event", "streams"}, {"count", 20}, {"equal", 20}, {"remotePeer", toString(ourId)}}));
  await(m->close());
  await(m->handler);
  EXPECT_EQ(js.next(), (json{{"event", "connection"}, {"status", "closed"}}));
}

}  // namespace
