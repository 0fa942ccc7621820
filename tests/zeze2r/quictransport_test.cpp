// Two QUIC transports of this process over loopback UDP: listen on
// "/ip4/127.0.0.1/udp/0/quic-v1", dial with and without the expected peer
// id, the remote peer id taken from the certificate, concurrent echo
// streams through multistream-select (one of 1 MiB), a wrong expected peer
// id, and stop with sessions open.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dialer_fixture.hpp"
#include "quic_engine/fixture.hpp"  // the loopback-only send guard
#include "switch_fixture.hpp"
#include "zeze2r/transports/quictransport.hpp"
#include "zeze2r/upgrademngrs/upgrade.hpp"

using namespace p2ptest;
using namespace zeze2r;

namespace {

PrivateKey secpKey() {
  auto rng = newRng();
  return PrivateKey::random(PKScheme::Secp256k1, rng.get()).value();
}

PeerId idOfKey(const PrivateKey& k) { return PeerId::init(getPublicKey(k).value()).value(); }

struct Node {
  PrivateKey key = secpKey();
  MultistreamSelectRef ms = MultistreamSelect::create();
  QuicTransportRef transport;
  std::vector<MuxerRef> muxers;
  explicit Node(ConnManagerRef connManager = nullptr) {
    ms->addHandler(LPProtocol::create({kEcho}, &echoHandler));
    transport = QuicTransport::create(UpgradeRef(new QuicUpgrade(ms, connManager)), key, newRng());
  }
};

// Accepts and upgrades every incoming connection until the transport stops.
Future<void> acceptLoop(QuicTransportRef t, std::vector<MuxerRef>* muxers) {
  try {
    for (;;) {
      auto a = t->accept();
      ConnectionRef c = co_await a;
      auto u = t->upgrade(c, std::nullopt);
      MuxerRef m = co_await u;
      muxers->push_back(m);
    }
  } catch (const results::CatchableError&) {
  }
}

Future<std::vector<uint8_t>> echoOnce(MuxerRef m, std::vector<uint8_t> data) {
  auto ns = m->newStream();
  ConnectionRef s = co_await ns;
  auto sel = MultistreamSelect::select(s, std::string(kEcho));
  bool ok = co_await sel;
  if (!ok) throw LPError("echo not selected");
  auto w = s->write(data);
  co_await w;
  std::vector<uint8_t> back(data.size());
  auto r = readExactly(s, back.data(), int64_t(back.size()));
  co_await r;
  auto c = s->close();
  co_await c;
  co_return back;
}

TEST(QuicTransportTest, ListenDialUpgradeAndEcho) {
  metrics::initMetrics();
  Node server, client;
  auto listen = MultiAddress::init("/ip4/127.0.0.1/udp/0/quic-v1").get();
  EXPECT_TRUE(server.transport->handles(listen));
  EXPECT_FALSE(server.transport->handles(MultiAddress::init("/ip4/127.0.0.1/tcp/1").get()));
  await(server.transport->start({listen}));
  ASSERT_EQ(server.transport->addrs.size(), 1u);
  auto bound = server.transport->addrs[0];
  EXPECT_NE(toString(bound).find("/udp/"), std::string::npos);
  EXPECT_EQ(toString(bound).find("/udp/0/"), std::string::npos);  // the port the system chose
  auto loop = acceptLoop(server.transport, &server.muxers);

  // With the expected peer id, and without: both learn the same identity.
  auto c1 = await(client.transport->dial("", bound, idOfKey(server.key)));
  auto m1 = await(client.transport->upgrade(c1, idOfKey(server.key)));
  auto c2 = await(client.transport->dial("", bound, std::nullopt));
  auto m2 = await(client.transport->upgrade(c2, std::nullopt));
  EXPECT_EQ(c2->peerId, idOfKey(server.key));  // from the server's certificate
  httptest::loopUntil([&] { return server.muxers.size() == 2; }, 10000);
  ASSERT_EQ(server.muxers.size(), 2u);
  EXPECT_EQ(server.muxers[0]->connection->peerId, idOfKey(client.key));  // from the client's certificate

  std::vector<Future<std::vector<uint8_t>>> echoes;
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> d(i == 0 ? (1 << 20) : 3000 + i);
    for (size_t j = 0; j < d.size(); ++j) d[j] = uint8_t(j * 7 + i);
    sent.push_back(d);
    echoes.push_back(echoOnce(i % 2 ? m1 : m2, d));
  }
  for (size_t i = 0; i < echoes.size(); ++i) EXPECT_TRUE(await(echoes[i]) == sent[i]) << i;

  // Another identity than the one expected is refused in the handshake.
  auto wrong = client.transport->dial("", bound, idOfKey(secpKey()));
  httptest::loopUntil([&] { return wrong.finished(); }, 20000);
  ASSERT_TRUE(wrong.failed());
  EXPECT_NE(dynamic_cast<QuicTransportDialError*>(wrong.errorObject()), nullptr);
  EXPECT_EQ(wrong.errorObject()->message().rfind("error in quic dial:", 0), 0u);

  // Stop with the sessions open.
  await(server.transport->stop());
  httptest::loopUntil([&] { return loop.finished(); }, 10000);
  EXPECT_TRUE(loop.finished());
  EXPECT_EQ(server.transport->liveSessions(), 0u);
  await(m1->close());
  await(m2->close());
  await(client.transport->stop());
  EXPECT_EQ(client.transport->liveSessions(), 0u);
  auto late = client.transport->accept();
  EXPECT_EQ(late.failed() ? late.errorObject()->message() : "", "Quic transport stopped");
}

// The builder hook hands the switch's protocol table and connection
// manager to the transport's QuicUpgrade, and the inactivity timeouts to
// its sessions.
TEST(QuicTransportTest, BuilderHookMakesAQuicUpgradeWithTheConnectionManager) {
  auto b = nodeBuilder(11, 10, "quic-test/1.0", {});
  b->withQuicTransport(orvane::seconds(300), orvane::seconds(300));
  SwitchRef sw = b->build();
  ASSERT_EQ(sw->transports().size(), 2u);
  auto* quic = dynamic_cast<QuicTransport*>(sw->transports()[1].get());
  ASSERT_NE(quic, nullptr);
  auto* up = dynamic_cast<QuicUpgrade*>(quic->upgrader.get());
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->ms, sw->multistream());
  EXPECT_EQ(up->connManager, sw->connManager());
  EXPECT_TRUE(up->secureManagers.empty());
  EXPECT_FALSE(quic->running);
}

// With a connection manager, a peer's stream is served only once the
// manager reports the peer ready; one reported not ready has its stream
// closed unhandled.
TEST(QuicTransportTest, PeerStreamsWaitForTheReadyPeer) {
  metrics::initMetrics();
  auto connManager = ConnManager::create();
  Node server(connManager), client;
  await(server.transport->start({MultiAddress::init("/ip4/127.0.0.1/udp/0/quic-v1").get()}));
  auto loop = acceptLoop(server.transport, &server.muxers);
  auto c = await(client.transport->dial("", server.transport->addrs[0], idOfKey(server.key)));
  auto m = await(client.transport->upgrade(c, idOfKey(server.key)));
  httptest::loopUntil([&] { return server.muxers.size() == 1; }, 10000);
  ASSERT_EQ(server.muxers.size(), 1u);

  auto served = echoOnce(m, bytesOf("after ready"));
  httptest::loopUntil([&] { return connManager->readyWaiters[idOfKey(client.key)] == 1; }, 10000);
  EXPECT_FALSE(served.finished());  // nothing negotiated before the peer is ready
  connManager->notifyPeerReady(idOfKey(client.key));
  EXPECT_EQ(await(served), bytesOf("after ready"));

  // A manager that reports the peer not ready (here: closed, which answers
  // at once instead of after the 5 seconds) leaves the stream unhandled.
  connManager->clearPeerReadyState(idOfKey(client.key));
  connManager->closed = true;
  auto unserved = echoOnce(m, bytesOf("never"));
  httptest::loopUntil([&] { return unserved.finished(); }, 10000);
  ASSERT_TRUE(unserved.failed());  // closed before the protocol was chosen
  EXPECT_TRUE(connManager->readyWaiters.empty() || connManager->readyWaiters.begin()->second == 0);

  // The failed exchange left its stream open; closing the session closes
  // it too, instead of leaving it to its 5-minute idle timer.
  auto session = dynamic_cast<QuicMuxer*>(m.get())->session;
  EXPECT_EQ(session->openStreams(), 1u);
  await(m->close());
  EXPECT_EQ(session->openStreams(), 0u);
  await(client.transport->stop());
  await(server.transport->stop());
  httptest::loopUntil([&] { return loop.finished(); }, 10000);
}

// A dial in the inbound direction is a hole punch: 64 random bytes from the
// listening socket to the target at pauses of 10 to 200 ms until it is
// cancelled; without a single listener of the target's family it fails.
TEST(QuicTransportTest, HolePunchSendsRandomDatagramsFromTheListenerUntilCancelled) {
  Node node, idle;
  await(node.transport->start({MultiAddress::init("/ip4/127.0.0.1/udp/0/quic-v1").get()}));
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  socklen_t len = sizeof(at);
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&at), &len);
  auto target = MultiAddress::init("/ip4/127.0.0.1/udp/" + std::to_string(ntohs(at.sin_port)) + "/quic-v1").get();

  auto punching = node.transport->dial("", target, std::nullopt, Direction::In);
  std::vector<std::vector<uint8_t>> got;
  uint16_t fromPort = 0;
  httptest::loopUntil(
      [&] {
        uint8_t buf[256];
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = ::recvfrom(rx, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 0) {
          got.emplace_back(buf, buf + n);
          fromPort = ntohs(from.sin_port);
        }
        return got.size() >= 3;
      },
      10000);
  ASSERT_EQ(got.size(), 3u);
  for (auto& d : got) EXPECT_EQ(d.size(), 64u);
  EXPECT_NE(got[0], got[1]);                                                 // fresh random bytes each time
  EXPECT_EQ(fromPort, node.transport->listeners()[0]->localAddress().port);  // from the listening socket
  EXPECT_FALSE(punching.finished());                                         // it never yields a connection
  orvane::cancelSoon(punching);
  httptest::loopUntil([&] { return punching.finished(); }, 5000);
  EXPECT_TRUE(punching.cancelled());
  ::close(rx);

  auto none = idle.transport->dial("", target, std::nullopt, Direction::In);
  httptest::loopUntil([&] { return none.finished(); }, 5000);
  ASSERT_TRUE(none.failed());
  EXPECT_EQ(none.errorObject()->message(), "error in QUIC hole punch: no unique listener for address family");
  await(node.transport->stop());
}

}  // namespace
