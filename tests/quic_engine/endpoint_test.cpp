// Endpoints of this engine talking to each other over loopback: many
// concurrent echo streams (one of 1 MiB), half-close, reset, stop with open
// connections, and the refusals of stopped or incapable endpoints.

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "quic_engine/datagram_link.hpp"
#include "quic_engine/endpoint.hpp"
#include "quic_engine/errors.hpp"
#include "quic_engine/fixture.hpp"

using namespace quic_engine;
using orvane::Future;
using orvane::TransportAddress;

namespace {

std::shared_ptr<CustomCertificateVerifier> acceptAll() {
  return CustomCertificateVerifier::init([](std::string_view, const CertificateChain& c) { return c.size() == 1; });
}

// Echoes every stream of `conn` back to its end, then half-closes it.
Future<void> echoStream(StreamRef s) {
  try {
    for (;;) {
      auto f = s->read(65536);
      auto chunk = co_await f;
      if (chunk.empty()) break;
      auto w = s->write(chunk);
      co_await w;
    }
    s->closeWrite();
  } catch (const StreamError&) {
  }
}

Future<void> echoConnection(QuicConnectionRef conn, std::vector<Future<void>>* streams) {
  try {
    for (;;) {
      auto f = conn->acceptStream();
      StreamRef s = co_await f;
      streams->push_back(echoStream(s));
    }
  } catch (const ConnectionError&) {
  }
}

template <class T>
T run(Future<T> f, int ms = 20000) {
  httptest::loopUntil([&] { return f.finished(); }, ms);
  EXPECT_TRUE(f.finished());
  return f.value();
}

std::string errorText(const orvane::AnyFuture& f) {
  return f.failed() ? f.errorObject()->message() : std::string("no error");
}

class QuicEndpointTest : public ::testing::Test {
 protected:
  ThrowAwayCert cert;
  int descriptors = (orvane::getThreadDispatcher(), httptest::openDescriptors());
  void TearDown() override {
    httptest::loopUntil([&] { return httptest::openDescriptors() == descriptors; }, 5000);
    EXPECT_EQ(httptest::openDescriptors(), descriptors);  // every socket released
  }
  std::shared_ptr<const TLSConfig> serverTls() {
    return TLSConfig::init(cert.cert(), cert.key(), {std::string(kP2pAlpn)}, nullptr);
  }
  std::shared_ptr<const TLSConfig> clientTls() { return TLSConfig::init({}, {}, {std::string(kP2pAlpn)}, acceptAll()); }
  void stopAll(std::initializer_list<QuicEndpointRef> eps) {
    for (auto& e : eps) run(e->stop());
  }
};

TEST_F(QuicEndpointTest, ConcurrentEchoStreamsHalfCloseAndReset) {
  auto server = QuicEndpoint::create(serverTls(), orvane::initTAddress("127.0.0.1", 0), {true, true});
  auto client = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4);
  auto target = orvane::initTAddress("127.0.0.1", server->localAddress().port);
  auto accepted = server->accept();
  auto conn = run(client->dial(target));
  auto sconn = run(accepted);
  EXPECT_EQ(conn->certChain.size(), 1u);
  std::vector<Future<void>> echoes;
  auto echoing = echoConnection(sconn, &echoes);

  // Eight streams at once, the first with 1 MiB; each half-closes after
  // writing and reads the whole echo back.
  std::vector<StreamRef> streams;
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 8; ++i) {
    size_t n = i == 0 ? 1 << 20 : 4096 + i * 1000;
    std::vector<uint8_t> data(n);
    for (size_t j = 0; j < n; ++j) data[j] = uint8_t((j * 131 + i) >> 3);
    auto s = conn->openStream();
    s->write(data);
    s->closeWrite();
    streams.push_back(s);
    sent.push_back(std::move(data));
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    auto back = readAll(streams[i]);
    EXPECT_EQ(back.size(), sent[i].size()) << i;
    EXPECT_TRUE(back == sent[i]) << i;
    EXPECT_TRUE(streams[i]->readEof());
  }

  // A reset reaches the peer's reader as a reset.
  auto r = conn->openStream();
  r->write(bytesOf("before the reset"));
  httptest::loopUntil([&] { return echoes.size() == 9; }, 10000);
  r->abort();
  auto afterReset = r->read(10);
  httptest::loopUntil([&] { return afterReset.finished(); }, 5000);
  ASSERT_TRUE(afterReset.failed());
  EXPECT_NE(dynamic_cast<StreamResetError*>(afterReset.errorObject()), nullptr);
  httptest::loopUntil([&] { return echoes.size() == 9 && echoes[8].finished(); }, 10000);
  EXPECT_TRUE(echoes.size() == 9 && echoes[8].finished());

  // Stop with the connection open: the peer sees the close, waiting
  // accepts end at once.
  auto waiting = server->accept();
  auto stopping = server->stop();
  httptest::loopUntil([&] { return waiting.finished(); }, 5000);
  EXPECT_EQ(errorText(waiting), "endpoint is stopped");
  run(stopping);
  httptest::loopUntil([&] { return conn->isClosed() && echoing.finished(); }, 10000);
  EXPECT_TRUE(conn->isClosed());
  EXPECT_TRUE(echoing.finished());
  stopAll({server, client});  // a second stop finishes at once
  EXPECT_EQ(errorText(client->dial(target)), "endpoint is stopped");
}

TEST_F(QuicEndpointTest, NoProgressTimeoutClosesAnIdleConnection) {
  QuicEngineConfig cfg;
  cfg.noProgressTimeout = results::some(orvane::seconds(1));
  auto server = QuicEndpoint::create(serverTls(), orvane::initTAddress("127.0.0.1", 0), {true, false});
  auto client = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4, DefaultQuicSocketConfig, cfg);
  auto accepted = server->accept();
  auto conn = run(client->dial(orvane::initTAddress("127.0.0.1", server->localAddress().port)));
  auto sconn = run(accepted);
  auto s = conn->openStream();
  s->write(bytesOf("progress"));
  httptest::loopUntil([&] { return conn->isClosed(); }, 10000);
  ASSERT_TRUE(conn->isClosed());
  try {
    std::rethrow_exception(conn->closeError());
  } catch (const ConnectionError& e) {
    EXPECT_EQ(e.message(), "connection made no progress");
  }
  httptest::loopUntil([&] { return sconn->isClosed(); }, 5000);
  EXPECT_TRUE(sconn->isClosed());  // the peer was told
  stopAll({server, client});
}

TEST_F(QuicEndpointTest, DualStackSocketsSpeakIPv4) {
  // A listener on the IPv6 wildcard sees an IPv4 dialer as IPv4; a dial-only
  // IPv6 endpoint reaches an IPv4 peer through its mapped form.
  auto server = QuicEndpoint::create(serverTls(), orvane::initTAddress("::", 0), {true, false});
  auto client = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv6);
  auto accepted = server->accept();
  auto conn = run(client->dial(orvane::initTAddress("127.0.0.1", server->localAddress().port)));
  auto sconn = run(accepted);
  EXPECT_EQ(sconn->remote.family, orvane::AddressFamily::IPv4);
  EXPECT_EQ(toString(sconn->remote).rfind("127.0.0.1:", 0), 0u);
  auto s = conn->openStream();
  s->write(bytesOf("mapped"));
  s->closeWrite();
  auto in = run(sconn->acceptStream());
  EXPECT_EQ(readAll(in), bytesOf("mapped"));
  stopAll({server, client});
}

// A UDP forwarder standing for a NAT: the client talks to `front`; what it
// sends reaches the server from `up[current]`, so switching `current`
// moves the client, as the server sees it, to another source port. With
// `dropEvery` it loses every n-th datagram from the client.
struct Rebinder {
  int front = -1, up[2] = {-1, -1};
  int current = 0;
  int dropEvery = 0, fromClient = 0;
  sockaddr_in server{}, client{};
  bool haveClient = false;
  static int bound() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return s;
  }
  static uint16_t portOf(int s) {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  explicit Rebinder(uint16_t serverPort) : front(bound()), up{bound(), bound()} {
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(serverPort);
  }
  ~Rebinder() {
    ::close(front);
    ::close(up[0]);
    ::close(up[1]);
  }
  // Dials `server` from `client` through the forwarder: the client's and
  // the server's end, or none when either side failed.
  std::pair<QuicConnectionRef, QuicConnectionRef> connect(QuicEndpoint& server, QuicEndpoint& client) {
    auto accepted = server.accept();
    auto dialing = client.dial(orvane::initTAddress("127.0.0.1", portOf(front)));
    httptest::loopUntil(
        [&] {
          pump();
          return dialing.finished() && accepted.finished();
        },
        20000);
    if (!dialing.completed() || !accepted.completed()) return {};
    return {dialing.value(), accepted.value()};
  }
  void pump() {
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n;
    while ((n = ::recvfrom(front, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl)) > 0) {
      client = from;
      haveClient = true;
      fl = sizeof(from);
      if (dropEvery > 0 && ++fromClient % dropEvery == 0) continue;
      ::sendto(up[current], buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
    }
    for (int u : up) {
      while ((n = ::recv(u, buf, sizeof(buf), 0)) > 0) {
        if (haveClient) ::sendto(front, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
      }
    }
  }
};

TEST_F(QuicEndpointTest, APeerMovingToAnotherSourcePortKeepsItsConnection) {
  auto server = QuicEndpoint::create(serverTls(), orvane::initTAddress("127.0.0.1", 0), {true, false});
  auto client = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4);
  Rebinder nat(server->localAddress().port);
  auto [conn, sconn] = nat.connect(*server, *client);
  ASSERT_TRUE(conn && sconn);
  EXPECT_EQ(sconn->remote.port, Rebinder::portOf(nat.up[0]));
  auto echoOver = [&](std::string text) {
    auto s = conn->openStream();
    s->write(bytesOf(text));
    s->closeWrite();
    auto in = sconn->acceptStream();
    httptest::loopUntil(
        [&] {
          nat.pump();
          return in.finished();
        },
        10000);
    if (!in.completed()) return std::string("no stream");
    std::vector<uint8_t> got;
    for (;;) {
      auto f = in.value()->read(65536);
      httptest::loopUntil(
          [&] {
            nat.pump();
            return f.finished();
          },
          10000);
      if (!f.completed() || f.value().empty()) break;
      got.insert(got.end(), f.value().begin(), f.value().end());
    }
    return std::string(got.begin(), got.end());
  };
  EXPECT_EQ(echoOver("before the move"), "before the move");
  nat.current = 1;
  EXPECT_EQ(echoOver("after the move"), "after the move");
  httptest::loopUntil(
      [&] {
        nat.pump();
        return sconn->remote.port == Rebinder::portOf(nat.up[1]);
      },
      5000);
  EXPECT_EQ(sconn->remote.port, Rebinder::portOf(nat.up[1]));
  EXPECT_FALSE(conn->isClosed());
  EXPECT_FALSE(sconn->isClosed());
  stopAll({server, client});
}

// Lost packets are sent again from the bytes the stream still holds:
// those bytes must stay where they were while later writes are queued and
// earlier ones acknowledged (a buffer that grew or moved its rest down
// resent freed memory or other bytes).
TEST_F(QuicEndpointTest, LostPacketsAreResentWithTheirOwnBytes) {
  auto server = QuicEndpoint::create(serverTls(), orvane::initTAddress("127.0.0.1", 0), {true, false});
  auto client = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4);
  Rebinder lossy(server->localAddress().port);
  auto [conn, sconn] = lossy.connect(*server, *client);
  ASSERT_TRUE(conn && sconn);
  lossy.dropEvery = 5;
  auto s = conn->openStream();
  std::vector<uint8_t> sent;
  std::vector<Future<void>> writes;
  for (int w = 0; w < 400; ++w) {
    std::vector<uint8_t> chunk(size_t(1000 + 997 * w % 15000));
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i * 131 + size_t(w) * 17);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    writes.push_back(s->write(std::move(chunk)));
  }
  // The end goes after the last queued write, while the reader reads.
  bool ended = false;
  auto step = [&] {
    lossy.pump();
    if (!ended && std::all_of(writes.begin(), writes.end(), [](auto& w) { return w.finished(); })) {
      s->closeWrite();
      ended = true;
    }
  };
  auto in = sconn->acceptStream();
  httptest::loopUntil(
      [&] {
        step();
        return in.finished();
      },
      10000);
  ASSERT_TRUE(in.completed());
  std::vector<uint8_t> got;
  for (;;) {
    auto f = in.value()->read(65536);
    httptest::loopUntil(
        [&] {
          step();
          return f.finished();
        },
        20000);
    if (!f.completed() || f.value().empty()) break;
    got.insert(got.end(), f.value().begin(), f.value().end());
  }
  EXPECT_GT(lossy.fromClient, 70);  // datagrams were lost on the way
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  for (auto& w : writes) EXPECT_TRUE(w.completed());
  stopAll({server, client});
}

TEST_F(QuicEndpointTest, AcceptAfterOurCloseRefusesQueuedStreams) {
  auto server = QuicEndpoint::create(serverTls(), orvane::initTAddress("127.0.0.1", 0), {true, false});
  auto client = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4);
  const auto at = orvane::initTAddress("127.0.0.1", server->localAddress().port);
  // A stream the client opened waits in the server's queue; `closer` then
  // ends the connection and the server accepts.
  auto queuedThenClosed = [&](bool serverCloses) {
    auto accepted = server->accept();
    auto conn = run(client->dial(at));
    auto sconn = run(accepted);
    auto s = conn->openStream();
    s->write(bytesOf("queued"));
    httptest::loopUntil([&] { return sconn->hasIncomingStreams(); }, 5000);
    EXPECT_TRUE(sconn->hasIncomingStreams());
    auto waiting = conn->acceptStream();  // the client waits for a stream that never comes
    if (serverCloses) {
      sconn->close();
    } else {
      conn->close();
      httptest::loopUntil([&] { return sconn->isClosed(); }, 5000);
    }
    return std::tuple{conn, sconn, waiting};
  };

  // Our close: the queued stream is not handed out.
  auto [c1, s1, w1] = queuedThenClosed(true);
  EXPECT_TRUE(s1->hasIncomingStreams());
  auto refused = s1->acceptStream();
  ASSERT_TRUE(refused.failed());
  EXPECT_THROW(std::rethrow_exception(refused.error()), ConnectionClosedError);
  EXPECT_EQ(errorText(refused), "connection closed");
  httptest::loopUntil([&] { return c1->isClosed(); }, 5000);
  EXPECT_TRUE(c1->isClosed());

  // The peer's close: the queued stream is still handed out, then the error.
  auto [c2, s2, w2] = queuedThenClosed(false);
  auto first = run(s2->acceptStream());
  EXPECT_EQ(readAll(first), bytesOf("queued"));
  auto after = s2->acceptStream();
  httptest::loopUntil([&] { return after.finished(); }, 5000);
  EXPECT_EQ(errorText(after), "connection closed");
  // A wait pending when this side closes ends with the same error.
  httptest::loopUntil([&] { return w2.finished(); }, 5000);
  EXPECT_EQ(errorText(w2), "connection closed");
  httptest::loopUntil([&] { return w1.finished(); }, 5000);
  EXPECT_TRUE(w1.failed());  // the peer closed on that one
  stopAll({server, client});
}

TEST_F(QuicEndpointTest, Refusals) {
  auto dialOnly = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4);
  EXPECT_EQ(errorText(dialOnly->accept()), "endpoint is not listen-capable");
  EXPECT_EQ(errorText(dialOnly->dial(orvane::initTAddress("127.0.0.1", 9), nullptr)), "certificate verifier is nil");
  auto noVerifier = QuicEndpoint::create(serverTls(), orvane::initTAddress("127.0.0.1", 0), {true, false});
  EXPECT_EQ(errorText(noVerifier->dial(orvane::initTAddress("127.0.0.1", 9))),
            "certificate verifier is required; use dial(address, certVerifier)");
  EXPECT_EQ(errorText(noVerifier->dial(orvane::initTAddress("127.0.0.1", 9), acceptAll())),
            "endpoint is not dial-capable");
  EXPECT_EQ(noVerifier->clientContext().get(), nullptr);

  auto message = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const results::CatchableError& e) {
      return e.message();
    }
    return "created";
  };
  EXPECT_EQ(message([&] {
              QuicEndpoint::create(clientTls(), orvane::initTAddress("127.0.0.1", 0), {true, true});
            }),
            "tlsConfig does not contain a certificate");
  QuicEngineConfig bad;
  bad.idleTimeout = results::some(orvane::Duration(1500000000));
  EXPECT_EQ(
      message([&] { QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4, DefaultQuicSocketConfig, bad); }),
      "idle timeout must use whole units");
  EXPECT_EQ(message([&] { configureReceiveBuffer(-1, DefaultQuicSocketConfig); }).empty(), false);
  EXPECT_THROW(configureReceiveBuffer(-1, DefaultQuicSocketConfig), orvane::TransportOsError);
  stopAll({dialOnly, noVerifier});
}

}  // namespace

// ---- the output path under a full socket, and writers under back-pressure ----

namespace fullsocket {
// Every fourth batch of two or more, the socket takes only the first packet
// (EAGAIN, as a full send buffer does); what it refused is recorded, and so
// is every packet that left.
std::vector<std::vector<uint8_t>> refused;
std::vector<std::vector<uint8_t>> left;
int batches = 0;
std::vector<uint8_t> bytesOfMsg(const mmsghdr& m) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < m.msg_hdr.msg_iovlen; ++i) {
    auto* p = static_cast<const uint8_t*>(m.msg_hdr.msg_iov[i].iov_base);
    b.insert(b.end(), p, p + m.msg_hdr.msg_iov[i].iov_len);
  }
  return b;
}
int send(int fd, mmsghdr* msgs, unsigned count, int flags) {
  unsigned take = count;
  if (count >= 2 && refused.size() < 40 && ++batches % 4 == 0) take = 1;
  int n = loopbackOnlySend(fd, msgs, take, flags);
  for (int i = 0; i < n; ++i) left.push_back(bytesOfMsg(msgs[i]));
  if (n == int(take) && take < count) {
    for (unsigned i = take; i < count; ++i) refused.push_back(bytesOfMsg(msgs[i]));
    errno = EAGAIN;
  }
  return n;
}
}  // namespace fullsocket

TEST_F(QuicEndpointTest, PacketsAFullSocketRefusedLeaveUnchangedLater) {
  auto server = QuicEndpoint::create(serverTls(), orvane::initTAddress("127.0.0.1", 0), {true, true});
  auto client = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4);
  auto target = orvane::initTAddress("127.0.0.1", server->localAddress().port);
  auto accepted = server->accept();
  auto conn = run(client->dial(target));
  auto sconn = run(accepted);
  std::vector<Future<void>> echoes;
  auto echoing = echoConnection(sconn, &echoes);

  setDefaultSendMmsg(fullsocket::send);
  std::vector<uint8_t> data(1 << 20);
  for (size_t j = 0; j < data.size(); ++j) data[j] = uint8_t(j * 13 >> 2);
  auto s = conn->openStream();
  auto w = s->write(data);
  s->closeWrite();
  auto back = readAll(s);
  setDefaultSendMmsg(loopbackOnlySend);
  EXPECT_TRUE(back == data);
  run(w);
  ASSERT_FALSE(fullsocket::refused.empty());  // the scenario happened
  // Each refused packet left later byte for byte: kept and sent again, not
  // dropped for loss recovery to rebuild (a rebuilt one has a new number).
  for (auto& r : fullsocket::refused) {
    EXPECT_NE(std::find(fullsocket::left.begin(), fullsocket::left.end(), r), fullsocket::left.end());
  }
  EXPECT_EQ(client->clientContext()->pendingPackets(), 0u);
  stopAll({client, server});
  httptest::loopUntil([&] { return echoing.finished(); }, 10000);
}

// A writer to a peer that does not read waits once the stream's credit is
// used up, instead of queueing without bound; its write ends once the peer
// reads. Concurrent reads and writes are served in call order.
TEST_F(QuicEndpointTest, WritesWaitForCreditAndTakeTurns) {
  DatagramLink link;
  auto server = QuicEndpoint::create(serverTls(), orvane::initTAddress("127.0.0.1", 0), {true, true});
  auto client = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4);
  link.attach(server);
  link.attach(client);
  auto target = orvane::initTAddress("127.0.0.1", server->localAddress().port);
  auto accepted = server->accept();
  auto conn = link.run(client->dial(target));
  auto sconn = link.run(accepted);

  auto s = conn->openStream();
  // Far more than the stream window the server grants plus what may wait.
  std::vector<uint8_t> big(4 << 20);
  for (size_t j = 0; j < big.size(); ++j) big[j] = uint8_t(j * 7 >> 3);
  auto first = s->write(big);
  auto second = s->write(bytesOf("second"));
  s->closeWrite();  // refuses a write still waiting for its turn, not queued bytes
  auto in = link.run(sconn->acceptStream());
  link.pass(orvane::milliseconds(300));
  EXPECT_FALSE(first.finished());   // no credit: the writer waits
  EXPECT_FALSE(second.finished());  // and the next one waits for its turn

  // Two readers at once: each gets its own chunk, in order, none hangs.
  auto r1 = in->read(1000);
  auto r2 = in->read(1000);
  auto a = link.run(r1), b = link.run(r2);
  ASSERT_EQ(a.size() + b.size(), 2000u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), big.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), big.begin() + long(a.size())));
  auto rest = link.readAll(in);
  EXPECT_EQ(a.size() + b.size() + rest.size(), big.size());
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), big.begin() + long(a.size() + b.size())));
  link.run(first);
  link.runUntil([&] { return second.finished(); });
  EXPECT_EQ(errorText(second), "stream is closed");
  link.run(client->stop());
  link.run(server->stop());
}

// ---- address validation ----

TEST_F(QuicEndpointTest, RetryKeepsSendersThatCannotAnswerOutOfTheSlots) {
  DatagramLink link;
  auto server = QuicEndpoint::create(serverTls(), orvane::initTAddress("127.0.0.1", 0), {true, false});
  server->serverContext()->retryThreshold = 0;  // as under a flood: every Initial needs a token
  link.attach(server);
  auto target = orvane::initTAddress("127.0.0.1", server->localAddress().port);

  // A sender that never receives our Retry leaves no state behind: its
  // datagrams after the first vanish, as the answers of a sender whose
  // source address was forged never come.
  auto spoof = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4);
  link.attach(spoof);
  const uint16_t spoofPort = spoof->localAddress().port;
  int spoofSends = 0;
  link.lose = [&](uint16_t from) { return from == spoofPort && spoofSends++ > 0; };
  auto lost = spoof->dial(target);
  link.runUntil([&] { return server->serverContext()->retriesSent() >= 1; });
  EXPECT_GE(server->serverContext()->retriesSent(), 1u);
  link.pass(orvane::milliseconds(100));
  EXPECT_EQ(server->serverContext()->connectionCount(), 0u);  // no half-open connection
  link.lose = nullptr;
  link.run(spoof->stop());
  EXPECT_TRUE(lost.failed());
  const uint64_t spoofRetries = server->serverContext()->retriesSent();

  // A real peer answers the Retry and gets through.
  auto client = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4);
  link.attach(client);
  auto accepted = server->accept();
  auto conn = link.run(client->dial(target));
  auto sconn = link.run(accepted);
  // Each token-less Initial of the first flight gets a Retry; the client
  // takes the first.
  EXPECT_GT(server->serverContext()->retriesSent(), spoofRetries);
  auto s = conn->openStream();
  s->write(bytesOf("validated"));
  s->closeWrite();
  auto in = link.run(sconn->acceptStream());
  EXPECT_EQ(link.readAll(in), bytesOf("validated"));
  link.run(client->stop());
  link.run(server->stop());
}

// ---- datagrams from peers that do not follow the protocol ----

namespace {

// A 1200-byte version 1 Initial with the given destination id and token
// (the payload is zeros, so no connection could ever come of it).
std::vector<uint8_t> forgedInitial(size_t dcidLen, std::vector<uint8_t> token) {
  std::vector<uint8_t> d{0xC0, 0, 0, 0, 1, uint8_t(dcidLen)};
  for (size_t i = 0; i < dcidLen; ++i) d.push_back(uint8_t(0xA0 + i));
  d.push_back(8);  // source id
  for (int i = 0; i < 8; ++i) d.push_back(uint8_t(0x10 + i));
  d.push_back(uint8_t(token.size()));
  d.insert(d.end(), token.begin(), token.end());
  const size_t len = 1200 - (d.size() + 2);
  d.push_back(uint8_t(0x40 | (len >> 8)));
  d.push_back(uint8_t(len & 0xff));
  d.resize(1200, 0);
  return d;
}

}  // namespace

// An Initial whose destination id is shorter than a client may choose
// (8 bytes) is dropped before any connection exists, whatever token it
// carries; the endpoint goes on serving.
TEST_F(QuicEndpointTest, InitialsWithShortDestinationIdsAreDropped) {
  DatagramLink link;
  auto server = QuicEndpoint::create(serverTls(), orvane::initTAddress("127.0.0.1", 0), {true, false});
  link.attach(server);
  const uint16_t port = server->localAddress().port;
  const auto raw = orvane::initTAddress("127.0.0.1", 40000);
  for (size_t dcidLen : {0u, 1u, 7u}) {
    link.inject(raw, port, forgedInitial(dcidLen, {0x36}));  // a token that is not one of our Retry tokens
    link.inject(raw, port, forgedInitial(dcidLen, {}));
  }
  link.pass(orvane::milliseconds(200));
  EXPECT_EQ(server->serverContext()->connectionCount(), 0u);

  auto client = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4);
  link.attach(client);
  auto accepted = server->accept();
  auto conn = link.run(client->dial(orvane::initTAddress("127.0.0.1", port)));
  auto sconn = link.run(accepted);
  auto s = conn->openStream();
  s->write(bytesOf("still serving"));
  s->closeWrite();
  EXPECT_EQ(link.readAll(link.run(sconn->acceptStream())), bytesOf("still serving"));
  link.run(client->stop());
  link.run(server->stop());
}

// ---- connection credit and stream allowance ----

namespace {

// Reads the request to its end, answers `replyBytes` and half-closes.
Future<void> answerStream(StreamRef s, size_t replyBytes) {
  try {
    for (;;) {
      auto f = s->read(65536);
      auto chunk = co_await f;
      if (chunk.empty()) break;
    }
    auto w = s->write(std::vector<uint8_t>(replyBytes, 7));
    co_await w;
    s->closeWrite();
  } catch (const StreamError&) {
  }
}

Future<void> answerConnection(QuicConnectionRef conn, size_t replyBytes, std::vector<Future<void>>* streams) {
  try {
    for (;;) {
      auto f = conn->acceptStream();
      StreamRef s = co_await f;
      streams->push_back(answerStream(s, replyBytes));
    }
  } catch (const ConnectionError&) {
  }
}

}  // namespace

// Bytes a stream received count against the connection's window until the
// application reads or discards them, also once the stream has closed: a
// reply read, aborted or dropped unread after its stream closed gives its
// credit back, so request after request goes through one connection far
// beyond the window it started with (1 MiB here).
TEST_F(QuicEndpointTest, RepliesConsumedAfterTheirStreamClosedGiveCreditBack) {
  QuicEngineConfig window;
  window.initialMaxData = results::some(uint32_t(1) << 20);
  window.maxConnectionFlowControlWindow = results::some(uint32_t(1) << 20);
  auto server = QuicEndpoint::create(serverTls(), orvane::initTAddress("127.0.0.1", 0), {true, false});
  auto client = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4, DefaultQuicSocketConfig, window);
  auto accepted = server->accept();
  auto conn = run(client->dial(orvane::initTAddress("127.0.0.1", server->localAddress().port)));
  auto sconn = run(accepted);
  constexpr size_t reply = 65536;
  std::vector<Future<void>> answers;
  auto answering = answerConnection(sconn, reply, &answers);
  // 40 replies of each kind: each kind alone is over twice the window.
  int read = 0, aborted = 0, dropped = 0;
  for (int i = 0; i < 120; ++i) {
    auto s = conn->openStream();
    s->write(bytesOf("request"));
    s->closeWrite();
    // The whole reply is in and both ends are finished before we touch it.
    httptest::loopUntil([&] { return s->closedByEngine(); }, 5000);
    ASSERT_TRUE(s->closedByEngine()) << "stream " << i << " never closed";
    if (i % 3 == 0) {
      ASSERT_EQ(readAll(s).size(), reply) << "stream " << i;
      ++read;
    } else if (i % 3 == 1) {
      s->abort();  // the unread reply is dropped
      ++aborted;
    } else {
      ++dropped;  // the last reference goes with the reply unread
    }
  }
  EXPECT_EQ(read + aborted + dropped, 120);
  EXPECT_FALSE(conn->isClosed());
  stopAll({client, server});
  httptest::loopUntil([&] { return answering.finished(); }, 5000);
}

// A peer that opens streams and resets them at once, on a connection whose
// streams nobody accepts, gets no allowance for new ones from the closes:
// what waits to be accepted stays within the 100 streams it may open. The
// allowance comes back as the application takes the closed streams.
TEST_F(QuicEndpointTest, StreamsClosedBeforeAcceptStillCountAgainstThePeersLimit) {
  DatagramLink link;
  auto server = QuicEndpoint::create(serverTls(), orvane::initTAddress("127.0.0.1", 0), {true, false});
  auto client = QuicEndpoint::create(clientTls(), orvane::AddressFamily::IPv4);
  link.attach(server);
  link.attach(client);
  auto accepted = server->accept();
  auto conn = link.run(client->dial(orvane::initTAddress("127.0.0.1", server->localAddress().port)));
  auto sconn = link.run(accepted);
  // Opens and resets streams in rounds until the peer's limit refuses one
  // (or far beyond the limit); the number opened.
  auto openAndReset = [&](int most) {
    int opened = 0;
    bool refused = false;
    while (!refused && opened < most) {
      std::vector<StreamRef> round;
      for (int k = 0; k < 50 && opened + int(round.size()) < most; ++k) {
        try {
          auto s = conn->openStream();
          s->write(bytesOf("x"));
          round.push_back(s);
        } catch (const ConnectionError&) {
          refused = true;
          break;
        }
      }
      link.pass(orvane::milliseconds(10));
      for (auto& s : round) s->abort();
      opened += int(round.size());
      link.pass(orvane::milliseconds(10));
    }
    return opened;
  };
  const int opened = openAndReset(2000);
  EXPECT_EQ(opened, 100);
  for (int queued = 0; queued < 100; ++queued) {
    auto s = link.run(sconn->acceptStream());
    link.runUntil([&] { return s->closedByEngine(); });
    EXPECT_TRUE(s->closedByEngine());
  }
  link.pass(orvane::milliseconds(200));
  EXPECT_FALSE(sconn->hasIncomingStreams());
  // Taking them gave the allowance back.
  link.pass(orvane::milliseconds(200));
  EXPECT_EQ(openAndReset(50), 50);
  EXPECT_FALSE(conn->isClosed());
  link.run(client->stop());
  link.run(server->stop());
}
