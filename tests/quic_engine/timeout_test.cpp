// The engine's one-shot tick timer on the test clock, the endpoint's
// connection manager, and the status labels the close log lines carry.

#include <gtest/gtest.h>

#include <iostream>

#include "orvane/loop.hpp"
#include "quic_engine/connectionmanager.hpp"
#include "quic_engine/endpoint.hpp"
#include "quic_engine/fixture.hpp"
#include "quic_engine/timeout.hpp"

using namespace quic_engine;
using orvane::milliseconds;
using orvane::Moment;

namespace {

struct TestClock {
  TestClock() { orvane::detail::setTestClockForTesting(true); }
  ~TestClock() { orvane::detail::setTestClockForTesting(false); }
  void advance(orvane::Duration d) { orvane::detail::advanceTestClockForTesting(d); }
};

TEST(QuicTimeout, TheEarliestDeadlineWinsUntilItFiresOrStops) {
  TestClock clock;
  std::vector<Moment> fired;
  TimeoutRef t(new Timeout([&] { fired.push_back(Moment::now()); }));
  const Moment start = Moment::now();
  t->set(milliseconds(100));
  t->set(milliseconds(300));  // later: the armed 100 ms stays
  EXPECT_EQ(*t->deadline(), start + milliseconds(100));
  t->set(milliseconds(50));  // earlier: re-armed
  EXPECT_EQ(*t->deadline(), start + milliseconds(50));
  clock.advance(milliseconds(49));
  EXPECT_TRUE(fired.empty());
  clock.advance(milliseconds(100));
  ASSERT_EQ(fired.size(), 1u);  // once, at 50 ms, not again at 100
  EXPECT_EQ(fired[0], start + milliseconds(50));
  EXPECT_FALSE(t->armed());

  // After expiry any moment arms it again; after stop nothing fires.
  t->set(milliseconds(500));
  EXPECT_EQ(*t->deadline(), start + milliseconds(149 + 500));
  t->stop();
  t->stop();  // idle: nothing
  EXPECT_FALSE(t->deadline());
  clock.advance(milliseconds(1000));
  EXPECT_EQ(fired.size(), 1u);
  t->set(milliseconds(10));
  clock.advance(milliseconds(10));
  EXPECT_EQ(fired.size(), 2u);
}

TEST(QuicConnectionManager, RemovalTakesTheLastIntoTheSlotAndStopClosesEveryone) {
  ConnectionManagerRef m(new ConnectionManager());
  QuicConnectionRef a(new QuicConnection()), b(new QuicConnection()), c(new QuicConnection());
  m->addConnection(a);
  m->addConnection(b);
  m->addConnection(c);
  m->removeConnection(a.get());
  ASSERT_EQ(m->connections.size(), 2u);
  EXPECT_EQ(m->connections[0], c);  // the former third in the first slot
  EXPECT_EQ(m->connections[1], b);
  m->removeConnection(a.get());  // absent: nothing
  EXPECT_EQ(m->connections.size(), 2u);

  EXPECT_FALSE(m->closed.finished());
  m->stop();
  EXPECT_TRUE(m->closed.finished());
  EXPECT_TRUE(m->connections.empty());
  EXPECT_TRUE(b->closedLocal || b->isClosed());
  m->stop();            // a second stop returns at once
  m->addConnection(a);  // a stopped manager still takes connections
  EXPECT_EQ(m->connections.size(), 1u);
  m->connections.clear();  // `a` never ends: let go of it by hand
}

// Real connections: one that ended is dropped from the manager by its own
// closed future, and the close lines carry the status labels.
TEST(QuicConnectionManager, EndedConnectionsLeaveAndCloseLinesCarryTheirStatus) {
  ThrowAwayCert cert;
  auto serverTls = TLSConfig::init(cert.cert(), cert.key(), {std::string(kP2pAlpn)}, nullptr);
  auto clientTls = TLSConfig::init(
      {}, {}, {std::string(kP2pAlpn)},
      CustomCertificateVerifier::init([](std::string_view, const CertificateChain& ch) { return ch.size() == 1; }));
  auto refusing =
      TLSConfig::init({}, {}, {std::string(kP2pAlpn)},
                      CustomCertificateVerifier::init([](std::string_view, const CertificateChain&) { return false; }));
  auto server = QuicEndpoint::create(serverTls, orvane::initTAddress("127.0.0.1", 0), {true, false});
  auto client = QuicEndpoint::create(clientTls, orvane::AddressFamily::IPv4);
  auto doubter = QuicEndpoint::create(refusing, orvane::AddressFamily::IPv4);
  auto target = orvane::initTAddress("127.0.0.1", server->localAddress().port);

  testing::internal::CaptureStdout();
  auto accepted = server->accept();
  auto dialed = client->dial(target);
  httptest::loopUntil([&] { return dialed.finished() && accepted.finished(); }, 20000);
  ASSERT_TRUE(dialed.completed() && accepted.completed());
  auto conn = dialed.value();
  auto sconn = accepted.value();
  EXPECT_EQ(conn->status(), ConnConnected);
  EXPECT_EQ(client->liveConnections(), 1u);
  conn->close();
  httptest::loopUntil([&] { return client->liveConnections() == 0; }, 5000);
  EXPECT_EQ(client->liveConnections(), 0u);  // its closed future completed
  httptest::loopUntil([&] { return sconn->isClosed(); }, 5000);
  EXPECT_EQ(server->liveConnections(), 0u);

  auto refused = doubter->dial(target);
  httptest::loopUntil([&] { return refused.finished(); }, 20000);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.errorObject()->message(), "could not connect to server. Handshake failed");
  EXPECT_EQ(doubter->liveConnections(), 0u);
  for (auto& e : {server, client, doubter}) {
    auto f = e->stop();
    httptest::loopUntil([&] { return f.finished(); }, 5000);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  auto has = [&](std::string_view message, std::string_view props) {
    for (size_t at = out.find(message); at != std::string::npos; at = out.find(message, at + 1)) {
      auto eol = out.find('\n', at);
      if (out.substr(at, eol - at).find(props) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("Client connection established", "topics=\"lsquic\""));
  EXPECT_TRUE(has("Server connection established", "topics=\"lsquic\""));
  EXPECT_TRUE(has("Client handshake completed", "status=LSQ_HSK_OK"));
  EXPECT_TRUE(has("Client handshake completed", "status=LSQ_HSK_FAIL"));
  EXPECT_TRUE(has("Client connection closed", "status=LSCONN_ST_CLOSED statelessReset=false"));
  EXPECT_TRUE(has("Client connection closed", "status=LSCONN_ST_HSK_FAILURE"));
  EXPECT_TRUE(has("Server connection closed", "status=LSCONN_ST_CLOSED"));
  if (HasFailure()) std::cout << out;
}

}  // namespace
