// Two QUIC transports of this process over loopback UDP: listen on
// "/ip4/127.0.0.1/udp/0/quic-v1", dial with and without the expected peer
// id, the remote peer id taken from the certificate, concurrent echo
// streams through multistream-select (one of 1 MiB), a wrong expected peer
// id, and stop with sessions open.

#include <gtest/gtest.h>

#include "dialer_fixture.hpp"
#include "quic_engine/fixture.hpp"  // the loopback-only send guard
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
  Node() {
    ms->addHandler(LPProtocol::create({kEcho}, &echoHandler));
    transport = QuicTransport::create(UpgradeRef(new Upgrade(ms, {})), key, newRng());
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

}  // namespace
