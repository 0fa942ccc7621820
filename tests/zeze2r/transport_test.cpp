// The TCP transport on IPv4 and IPv6 loopback (listeners, accept and dial,
// length-prefixed echoes, ends and stops, the socket stream under it) and
// the in-memory transport.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "stream_fixture.hpp"
#include "zeze2r/stream/orvanestream.hpp"
#include "zeze2r/transports/memorytransport.hpp"
#include "zeze2r/transports/tcptransport.hpp"
#include "zeze2r/wire.hpp"

using namespace p2ptest;

namespace {

MultiAddress ma(std::string_view text) {
  auto r = MultiAddress::init(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? r.value() : MultiAddress{};
}

TcpTransportRef newTcp() { return TcpTransport::create({orvane::ServerFlags::ReuseAddr}, orvane::makeRef<Upgrade>()); }

double networkBytes(const char* dir) { return valueOf(streamMetrics().networkBytes, {dir}); }

class Tcp : public StreamTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string listen() const { return std::string(GetParam()) + "/tcp/0"; }
};

// Reads one message and writes it back, until the stream ends.
Future<void> echo(ConnectionRef conn) {
  for (;;) {
    Bytes msg;
    try {
      msg = co_await readLp(conn, 16 * 1024 * 1024);
    } catch (const LPStreamError&) {
      co_return;
    }
    co_await writeLp(conn, msg);
  }
}

double openOrvane(Direction d) { return valueOf(streamMetrics().openStreams, {"OrvaneStream", metricLabel(d)}); }

TEST_P(Tcp, TwoListenersAcceptAndDialAndEcho) {
  const double openIn = openOrvane(Direction::In), openOut = openOrvane(Direction::Out);
  auto t = newTcp();
  await(t->start({ma(listen()), ma(listen())}));
  ASSERT_EQ(t->addrs.size(), 2u);
  for (const auto& a : t->addrs) EXPECT_NE(portOf(a).value_or(0), 0) << toString(a);
  auto client = newTcp();
  // Connections arriving on both listeners come out of successive accepts.
  auto d0 = client->dial("", t->addrs[0]);
  auto d1 = client->dial("", t->addrs[1]);
  auto out0 = await(d0), out1 = await(d1);
  auto in0 = await(t->accept()), in1 = await(t->accept());
  ASSERT_TRUE(in0 && in1);
  EXPECT_EQ(in0->dir, Direction::In);
  EXPECT_EQ(out0->dir, Direction::Out);
  EXPECT_EQ(in0->objName, "OrvaneStream");
  std::vector<MultiAddress> dialled = {*out0->localAddr, *out1->localAddr};
  std::vector<MultiAddress> seen = {*in0->observedAddr, *in1->observedAddr};
  std::sort(dialled.begin(), dialled.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, dialled);

  // Length-prefixed echoes from 0 bytes to 8 MiB, counted both ways.
  auto echoing = echo(in0);
  const double in = networkBytes("in"), out = networkBytes("out");
  double moved = 0;
  for (size_t n : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{16384}, size_t{65536}, size_t{65537},
                   size_t{1} << 20, size_t{8} << 20}) {
    const Bytes p = payload(n);
    await(writeLp(out0, p));
    EXPECT_EQ(await(readLp(out0, 16 * 1024 * 1024)), p) << n;
    moved += 2.0 * static_cast<double>(lpFrame(p).size());
  }
  EXPECT_EQ(networkBytes("out") - out, moved);
  EXPECT_EQ(networkBytes("in") - in, moved);

  // The peer's close is the end of the stream.
  await(out0->close());
  await(echoing);
  uint8_t b;
  EXPECT_EQ(outcome(in0->readOnce(&b, 1)), "LPStreamEOFError: Stream EOF!");
  await(in1->close());
  await(client->stop());
  await(t->stop());
  EXPECT_TRUE(out1->isClosed);  // closed by its transport's stop
  EXPECT_TRUE(t->servers.empty());
  EXPECT_TRUE(t->clients[0].empty() && t->clients[1].empty());
  EXPECT_EQ(openOrvane(Direction::In), openIn);
  EXPECT_EQ(openOrvane(Direction::Out), openOut);
}

TEST_P(Tcp, StopClosesListenersAndSocketsNotHandedOut) {
  auto t = newTcp();
  await(t->start({ma(listen())}));
  const MultiAddress at = t->addrs[0];
  auto client = newTcp();
  auto first = await(client->dial("", at));
  ASSERT_TRUE(await(t->accept()));
  // Accepted by the system, never handed out by accept.
  auto second = await(client->dial("", at));
  httptest::loopUntil([&] { return t->acceptFuts[0].finished(); }, 10000);
  ASSERT_TRUE(t->acceptFuts[0].completed());
  await(t->stop());
  EXPECT_EQ(outcome(t->accept()), "TransportClosedError: Transport closed, no more connections!");
  // Both client sockets see their end.
  uint8_t b;
  EXPECT_EQ(await(first->readOnce(&b, 1)), 0);
  EXPECT_EQ(await(second->readOnce(&b, 1)), 0);
  auto refused = client->dial("", at);
  EXPECT_TRUE(outcome(refused).starts_with("TcpTransportError: TcpTransport dial error: ")) << outcome(refused);
  await(client->stop());  // never started: closes its dialled sockets
  EXPECT_TRUE(first->isClosed && second->isClosed);
}

TEST_P(Tcp, AnAcceptWaitingWhenStopEmptiesTheListsEndsClosed) {
  auto t = newTcp();
  await(t->start({ma(listen())}));
  auto waiting = t->accept();
  drain();
  await(t->stop());
  EXPECT_EQ(outcome(waiting), "TransportClosedError: Transport closed, no more connections!");
}

INSTANTIATE_TEST_SUITE_P(Loopback, Tcp, ::testing::Values("/ip4/127.0.0.1", "/ip6/::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "IPv4" : "IPv6"); });

class TcpRules : public StreamTest {};

TEST_F(TcpRules, HandlesAndStartErrors) {
  auto t = newTcp();
  struct Case {
    const char* address;
    bool handled;
  };
  for (const Case& c :
       std::vector<Case>{{"/ip4/1.2.3.4/tcp/1", true},
                         {"/ip6/::1/tcp/1", true},
                         {"/dnsaddr/example.com/tcp/1", true},
                         {"/dns4/example.com/tcp/1", true},
                         {"/ip4/1.2.3.4/tcp/1/p2p/16Uiu2HAmMHVzFAK5V2X1CeQy91vsATokZiwPNK16nhTNx1p4En4z", false},
                         {"/ip4/1.2.3.4/udp/1", false},
                         {"/ip4/1.2.3.4/tcp/1/p2p-circuit", false},
                         {"/memorytransport/a", false}})
    EXPECT_EQ(t->handles(ma(c.address)), c.handled) << c.address;
  EXPECT_EQ(outcome(t->start({})), "TransportStartError: no addr was provided.");
  EXPECT_EQ(outcome(t->start({ma("/ip4/127.0.0.1/tcp/0"), ma("/ip4/1.2.3.4/tcp/1/p2p-circuit")})),
            "TransportStartError: unsupported address: /ip4/1.2.3.4/tcp/1/p2p-circuit");
  EXPECT_TRUE(outcome(t->start({ma("/dns4/example.com/tcp/0")}))
                  .starts_with("TransportStartError: cannot use non-wire address: /dns4/example.com/tcp/0, "));
  // A second address that no interface has: nothing stays open.
  auto bad = t->start({ma("/ip4/127.0.0.1/tcp/0"), ma("/ip4/192.0.2.1/tcp/0")});
  EXPECT_TRUE(outcome(bad).starts_with("TcpTransportError: transport error in TcpTransport start:")) << outcome(bad);
  EXPECT_FALSE(t->running);
  EXPECT_TRUE(t->servers.empty());
  EXPECT_EQ(outcome(t->accept()), "TransportClosedError: Transport closed, no more connections!");
  EXPECT_EQ(outcome(t->dial("", ma("/dns4/example.com/tcp/1"))),
            "TcpTransportError: Unsupported address: /dns4/example.com/tcp/1");
}

// The socket stream over a raw loopback pair.
class SocketStream : public StreamTest {};

struct RawPair {
  orvane::StreamTransportRef server;
  OrvaneStreamRef client;
  RawPair() {
    auto srv = orvane::createStreamServer(orvane::initTAddress("127.0.0.1", 0));
    auto a = orvane::accept(srv);
    auto c = await(orvane::connect(orvane::localAddress(srv)));
    server = await(a);
    await(orvane::closeWait(srv));
    client = OrvaneStream::init(c, Direction::Out, orvane::ZeroDuration);
  }
};

TEST_F(SocketStream, ReadsWritesAndEnds) {
  RawPair p;
  const double out = networkBytes("out");
  await(p.client->write({}));  // nothing sent, nothing counted
  EXPECT_EQ(networkBytes("out"), out);
  await(orvane::write(p.server, std::string_view("hello")));
  await(orvane::closeWait(p.server));
  uint8_t buf[100];
  EXPECT_EQ(await(p.client->readOnce(buf, 100)), 5);
  // The end arrives while the next read waits: 0; after it, reads fail.
  EXPECT_EQ(await(p.client->readOnce(buf, 100)), 0);
  EXPECT_TRUE(p.client->atEof());
  EXPECT_EQ(outcome(p.client->readOnce(buf, 100)), "LPStreamEOFError: Stream EOF!");
  await(p.client->close());
  EXPECT_EQ(outcome(p.client->write(bytesOf("x"))), "LPStreamClosedError: Stream Closed!");
  await(p.client->close());  // "Already closed"
}

TEST_F(SocketStream, AResetByThePeerIsTheEndOfTheStream) {
  RawPair p;
  uint8_t buf[16];
  auto r = p.client->readOnce(buf, 16);
  linger l{1, 0};
  ::setsockopt(orvane::toInt(p.server->fd), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  await(orvane::closeWait(p.server));
  const std::string got = outcome(r);
  // A read waiting when the reset arrives ends with 0 or the end error.
  EXPECT_TRUE(got == "ok" || got == "LPStreamEOFError: Stream EOF!") << got;
  if (got == "ok") {
    EXPECT_EQ(r.value(), 0);
  }
  await(p.client->close());
}

TEST_F(SocketStream, AnIdleConnectionIsClosedOnTheTestClock) {
  auto t = newTcp();
  t->connectionsTimeout = orvane::seconds(10);
  orvane::waitFor(t->start({ma("/ip4/127.0.0.1/tcp/0")}));
  auto client = newTcp();
  client->connectionsTimeout = orvane::seconds(10);
  {
    // The clock stands still from before the dial, so both idle monitors
    // arm on it however long the dial and the accept take.
    TestClock clock;
    auto accepted = t->accept();
    auto out = orvane::waitFor(client->dial("", t->addrs[0]));
    auto in = orvane::waitFor(accepted);
    clock.advance(orvane::seconds(10) - orvane::milliseconds(1));
    EXPECT_FALSE(in->isClosed || out->isClosed);
    clock.advance(orvane::milliseconds(1));
    EXPECT_TRUE(in->isClosed && out->isClosed);
  }
  orvane::waitFor(t->stop());
  orvane::waitFor(client->stop());
}

// ---------------------------------------------------------------------------
// The in-memory transport

class Memory : public StreamTest {};

MemoryTransportRef newMemory() { return MemoryTransport::create(orvane::makeRef<Upgrade>(), newRng()); }

TEST_F(Memory, DialAndAcceptPairs) {
  auto t = newMemory();
  await(t->start({ma("/memorytransport/pairs")}));
  auto dialer = newMemory();
  EXPECT_EQ(outcome(dialer->dial("", ma("/memorytransport/pairs"))), "MemoryTransportError: No memory listener found");
  auto accepted = t->accept();
  // A second accept while the first waits.
  EXPECT_EQ(outcome(t->accept()), "MemoryTransportError: Memory address already in use");
  auto out = await(dialer->dial("", ma("/memorytransport/pairs")));
  auto in = await(accepted);
  EXPECT_EQ(in->dir, Direction::In);
  EXPECT_EQ(out->dir, Direction::Out);
  await(writeLp(out, std::string_view("ping")));
  EXPECT_EQ(await(readLp(in, 10)), bytesOf("ping"));
  // One listener, one connection: until the next accept, dials fail.
  EXPECT_EQ(outcome(dialer->dial("", ma("/memorytransport/pairs"))), "MemoryTransportError: No memory listener found");
  // Stopping while an accept waits frees the address.
  auto waiting = t->accept();
  await(t->stop());
  EXPECT_EQ(outcome(waiting), "MemoryTransportAcceptStopped: Listener closed");
  EXPECT_TRUE(in->isClosed && out->isClosed);
  EXPECT_EQ(outcome(t->accept()), "MemoryTransportError: Transport closed, no more connections!");
  await(t->stop());  // not running: nothing
  await(dialer->stop());
}

TEST_F(Memory, ListenAddressesAndRules) {
  auto t = newMemory();
  await(t->start({ma("/memorytransport/*"), ma("/memorytransport/kept")}));
  const std::string first = toString(t->addrs[0]);
  ASSERT_EQ(first.size(), std::string("/memorytransport/").size() + 20) << first;
  for (char c : first.substr(17)) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << first;
  EXPECT_EQ(toString(t->addrs[1]), "/memorytransport/kept");
  await(t->start({ma("/memorytransport/other")}));  // running: keeps the first addresses
  EXPECT_EQ(toString(t->addrs[0]), first);
  // A second transport on the same address.
  auto other = newMemory();
  await(other->start({t->addrs[0]}));
  auto a = t->accept();
  EXPECT_EQ(outcome(other->accept()), "MemoryTransportError: Memory address already in use");
  EXPECT_TRUE(t->handles(ma("/memorytransport/x")));
  EXPECT_FALSE(t->handles(ma("/ip4/1.2.3.4/tcp/1")));
  // No listen address: nothing to accept on.
  auto bare = newMemory();
  await(bare->start({}));
  EXPECT_EQ(outcome(bare->accept()), "TransportClosedError: Transport closed, no more connections!");
  await(orvane::cancelAndWait(a));  // a cancelled accept leaves no listener behind
  EXPECT_EQ(outcome(other->dial("", t->addrs[0])), "MemoryTransportError: No memory listener found");
  await(t->stop());
  await(other->stop());
  await(bare->stop());
}

}  // namespace
