// Stream transports and servers on loopback against independent peers
// (python3 sockets, socat).

#include "orvane/transports/stream.hpp"
#include "fixture.hpp"
#include "orvane/transports/ipnet.hpp"

using namespace orvane;
using nettest::await;
using nettest::Peer;
using nettest::py;

namespace {

// Runs stream transports and servers on loopback against Python and socat peers, covering data
// transfer, end of stream, reset, closing with work pending, dual-stack addresses, Unix sockets
// and failed connects. Client tests start a peer script, and connectTo reads the port it prints
// and connects; server tests create the server on port 0 and give the chosen port to the peer.
// Operations return futures that progress only while the loop runs, so several can be left pending
// on purpose before one await. The tests close what they open, because the fixture checks for
// leaks afterwards.
class StreamTransportTest : public nettest::NetTest {};

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Echoes one connection, then exits.
const char* kEchoServer = R"(
import socket
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
print(s.getsockname()[1])
c, _ = s.accept()
while True:
    d = c.recv(65536)
    if not d: break
    c.sendall(d)
c.close()
)";

// Sends argv[1] then closes (or resets with argv[2] == 'rst').
const char* kSendServer = R"(
import socket, struct, sys, time
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
print(s.getsockname()[1])
c, _ = s.accept()
c.sendall(sys.argv[1].encode())
if len(sys.argv) > 2 and sys.argv[2] == 'rst':
    time.sleep(0.2)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
c.close()
time.sleep(0.5)
)";

// The peer prints its port after listen, so the connect cannot come too early.
StreamTransportRef connectTo(Peer& p) {
  std::string port = p.readLine();
  EXPECT_FALSE(port.empty());
  return await(connect(initTAddress("127.0.0.1", Port(std::stoi(port)))));
}

TEST_F(StreamTransportTest, EchoThroughPythonPeer) {
  Peer p(py(kEchoServer));
  auto t = connectTo(p);
  std::vector<uint8_t> big(300000);
  // The multiplier is odd, so the values repeat only every 256 bytes, and most lost or misplaced
  // pieces would show in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  // The write is left pending while the echo is read. Awaiting it first could stall, with the peer
  // blocked on sending back data that nobody takes.
  auto w = write(t, big.data(), int(big.size()));
  std::vector<uint8_t> got(big.size());
  await(readExactly(t, got.data(), int(got.size())));
  EXPECT_EQ(await(w), int(big.size()));
  EXPECT_EQ(got, big);
  await(write(t, std::string_view("line one\r\nline two\r\n")));
  // Both lines were sent in one write. What readLine takes in beyond the first line must still be
  // there for readUntil.
  EXPECT_EQ(await(readLine(t)), "line one");
  std::vector<uint8_t> buf(64);
  // readLine drops the separator, while readUntil stores it and counts it.
  int n = await(readUntil(t, buf.data(), 64, bytesOf("\r\n")));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), "line two\r\n");
  // A second read while one waits is refused and leaves the first alone.
  auto first = readOnce(t, buf.data(), 10);
  auto second = readOnce(t, buf.data() + 10, 10);
  ASSERT_TRUE(second.failed());
  EXPECT_EQ(second.errorObject()->message(), "Read operation already pending!");
  await(write(t, std::string_view("xy")));
  EXPECT_EQ(await(first), 2);
  // Shutting down the sending side makes the peer's recv return empty, so it leaves its loop and
  // closes, and the reads below reach the end.
  await(shutdownWait(t));
  EXPECT_EQ(await(readOnce(t, buf.data(), 10)), 0);
  // The end of the stream is lasting: a further read gives 0 again instead of failing or waiting.
  EXPECT_EQ(await(readOnce(t, buf.data(), 10)), 0);
  auto afterEof = write(t, std::string_view("z"));
  ASSERT_TRUE(afterEof.failed());
  EXPECT_EQ(afterEof.errorObject()->message(), "Transport connection is already dropped!");
  await(closeWait(t));
  await(closeWait(t));
}

TEST_F(StreamTransportTest, ExactReadOnShortDataKeepsWhatArrived) {
  Peer p(py(kSendServer, {"abcdef"}));
  auto t = connectTo(p);
  std::vector<uint8_t> buf(10, 0);
  // The peer sends 6 bytes and closes, so a request for 10 can never be met.
  auto f = readExactly(t, buf.data(), 10);
  orvane::pollFor(wait(f, seconds(10)));
  ASSERT_TRUE(f.failed());
  EXPECT_STREQ(f.errorObject()->name(), "TransportIncompleteError");
  EXPECT_EQ(f.errorObject()->message(), "Data incomplete!");
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 6), "abcdef");
  // The failed read consumed the six bytes it stored, so nothing is left to deliver.
  EXPECT_EQ(await(read(t)).size(), 0u);
  // A read of zero bytes succeeds even at the end of the stream, and needs no buffer.
  await(readExactly(t, nullptr, 0));
  await(closeWait(t));
  auto after = read(t);
  ASSERT_TRUE(after.failed());
  EXPECT_EQ(after.errorObject()->message(), "Transport is already closed!");
}

TEST_F(StreamTransportTest, PeerResetEndsReadsAndWrites) {
  Peer p(py(kSendServer, {"hello", "rst"}));
  auto t = connectTo(p);
  // The peer waits 0.2 seconds before it resets, which gives this read time to take the data; a
  // reset can discard bytes not yet read.
  EXPECT_EQ(await(read(t, 5)), bytesOf("hello"));
  // After the reset the stream reads as ended and writes report the drop.
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(await(readOnce(t, buf.data(), 16)), 0);
  std::vector<uint8_t> chunk(1 << 16, 1);
  int last = -1;
  // Writes may still be accepted until the drop is noticed, so the loop tries up to 50 and stops
  // at the first that reports 0. Starting last at -1 makes the loop run and keeps it from passing
  // without a write.
  for (int i = 0; i < 50 && last != 0; ++i) last = await(write(t, chunk));
  EXPECT_EQ(last, 0);
  EXPECT_TRUE(t->state.has(TransportState::WriteEof));
  // The write that meets the drop completes with 0; those after it fail at once, because WriteEof
  // is set by then.
  auto again = write(t, chunk);
  ASSERT_TRUE(again.failed());
  EXPECT_STREQ(again.errorObject()->name(), "TransportUseEofError");
  EXPECT_EQ(again.errorObject()->message(), "Transport connection is already dropped!");
  await(closeWait(t));
}

TEST_F(StreamTransportTest, ClosingFailsQueuedWritesAndPendingRead) {
  // A peer that never reads: writes queue up.
  Peer p(
      py("import socket,time\ns=socket.socket();s.bind(('127.0.0.1',0));s.listen(1)\n"
         "print(s.getsockname()[1])\nc,_=s.accept()\ntime.sleep(5)\n"));
  auto t = connectTo(p);
  // Eight writes of 1 MiB are meant to exceed what the socket buffers hold while the peer sleeps,
  // so the later ones stay queued.
  std::vector<uint8_t> chunk(1 << 20, 2);
  std::vector<Future<int>> writes;
  for (int i = 0; i < 8; ++i) writes.push_back(write(t, chunk));
  // The rest of the test depends on this: if the last write had already finished, close would have
  // nothing to fail.
  ASSERT_FALSE(writes.back().finished());
  uint8_t b[4];
  auto r = readOnce(t, b, 4);
  // Cancelling a queued write leaves the others queued in order.
  ASSERT_TRUE(tryCancel(writes[6]));
  close(t);
  orvane::pollFor(wait(join(t), seconds(10)));
  // The first writes may have gone into the socket buffers and succeeded, so success or the closed
  // error are both accepted. Only the cancelled write and the last one have a fixed outcome.
  for (int i = 0; i < 8; ++i) {
    auto& w = writes[size_t(i)];
    ASSERT_TRUE(w.finished());
    if (i == 6) {
      EXPECT_TRUE(w.cancelled());
    } else if (w.failed()) {
      EXPECT_EQ(w.errorObject()->message(), "Transport is already closed!");
    }
  }
  EXPECT_TRUE(writes.back().failed());
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.errorObject()->message(), "Attempt to read data from closed stream");
}

TEST_F(StreamTransportTest, ServerAcceptsFromSocatAndReportsPortChosen) {
  auto srv = createStreamServer(initTAddress("127.0.0.1", 0), {.flags = {ServerFlags::ReuseAddr}});
  Port port = localAddress(srv).port;
  ASSERT_NE(port, 0);
  // The accept is started before the client exists, and its future is awaited only once socat is
  // running.
  auto a = accept(srv);
  // A second manual accept while one waits is refused; the first still completes.
  auto second = accept(srv);
  ASSERT_TRUE(second.failed());
  EXPECT_EQ(second.errorObject()->message(), "Accept operation already pending!");
  Peer c({"socat", "-", "TCP:127.0.0.1:" + std::to_string(port)});
  c.writeInput("ping\n");
  auto t = await(a);
  EXPECT_EQ(await(readLine(t, 0, "\n")), "ping");
  await(write(t, std::string_view("pong\n")));
  EXPECT_EQ(c.readLine(), "pong");
  c.closeInput();
  // Closing socat's input ends its sending side, which the transport sees as the end of the
  // stream.
  EXPECT_EQ(await(read(t)).size(), 0u);
  await(closeWait(t));
  // closeWait with a pending accept: the accept fails first.
  auto pending = accept(srv);
  await(closeWait(srv));
  ASSERT_TRUE(pending.failed());
  EXPECT_EQ(pending.errorObject()->message(), "Server is already closed!");
  auto late = accept(srv);
  ASSERT_TRUE(late.failed());
  EXPECT_STREQ(late.errorObject()->name(), "TransportUseClosedError");
}

TEST_F(StreamTransportTest, DualStackServerReportsIPv4Peers) {
  const char* client =
      "import socket,sys\nc=socket.create_connection((sys.argv[1],int(sys.argv[2])))\n"
      "c.sendall(b'x');c.recv(1)\n";
  for (auto mode : {DualStackType::Auto, DualStackType::Disabled}) {
    auto srv = createStreamServer(initTAddress("::", 0), {.backlog = 16, .bufferSize = 4096, .dualstack = mode});
    // Auto on "::" must turn on IPv4 mapping, and Disabled must leave it off.
    EXPECT_EQ(srv->flags.has(ServerFlags::V4Mapped), mode == DualStackType::Auto);
    std::string port = std::to_string(localAddress(srv).port);
    auto a = accept(srv);
    // With dual stack disabled an IPv4 client could not reach the server, so that round connects
    // through ::1.
    Peer c(py(client, {mode == DualStackType::Auto ? "127.0.0.1" : "::1", port}));
    auto t = await(a);
    auto remote = remoteAddress(t);
    if (mode == DualStackType::Auto) {
      EXPECT_EQ(remote.family, AddressFamily::IPv4);
      // The peer's port is picked by the system, so only the ten characters of the host and colon
      // are compared; the IPv6 form needs six.
      EXPECT_EQ(toString(remote).substr(0, 10), "127.0.0.1:");
    } else {
      EXPECT_EQ(toString(remote).substr(0, 6), "[::1]:");
    }
    EXPECT_EQ(localAddress(t).port, localAddress(srv).port);
    uint8_t b;
    // The client sends one byte and then blocks in recv until this transport closes, so it is
    // still connected while the addresses are checked.
    await(readExactly(t, &b, 1));
    await(closeWait(t));
    await(closeWait(srv));
  }
}

TEST_F(StreamTransportTest, ConnectFromIPv6WildcardMapsPeerToIPv4) {
  auto srv = createStreamServer(initTAddress("127.0.0.1", 0));
  auto a = accept(srv);
  // The local address "::" makes this an IPv6 socket, which can reach an IPv4 server only through
  // a mapped address such as ::ffff:127.0.0.1.
  auto mapped = toIPv6Mapped(localAddress(srv));
  auto t = await(connect(mapped, 4096, initTAddress("::", 0)));
  EXPECT_TRUE(t->flags.has(TransportFlags::V4Mapped));
  // The remote address is given back in IPv4 form, so it equals the server's own address and not
  // the mapped one passed to connect.
  EXPECT_EQ(remoteAddress(t), localAddress(srv));
  auto peer = await(a);
  await(closeWait(peer));
  await(closeWait(t));
  await(closeWait(srv));
}

TEST_F(StreamTransportTest, AutomaticServerAndUnixSockets) {
  // The process id in the path keeps test processes running at the same time from sharing a socket
  // file.
  std::string path = "/tmp/svp-h-net-" + std::to_string(::getpid()) + ".sock";
  // A stale socket file is removed before binding.
  {
    auto stale = createStreamServer(TransportAddress::unixPath(path));
    close(stale);
  }
  // close does not wait, so the loop is run briefly to let the closing proceed before the path is
  // bound again.
  orvane::pollFor(sleepAsync(milliseconds(1)));
  int served = 0;
  auto srv = createStreamServer(TransportAddress::unixPath(path),
                                {.cbproc = [&served](StreamServerRef, StreamTransportRef t) -> Future<void> {
                                  // Catching the error lets a failed line or write still reach the
                                  // count and the close below; otherwise the transport would be
                                  // left open.
                                  try {
                                    auto line = co_await readLine(t, 0, "\n");
                                    co_await write(t, line + "!\n");
                                  } catch (const CatchableError&) {
                                  }
                                  // The count rises only after the write has ended, so once the
                                  // test sees 1 the reply has been handed to the socket.
                                  ++served;
                                  co_await closeWait(t);
                                }});
  EXPECT_EQ(toString(localAddress(srv)), path);
  start(srv);
  close(srv);  // a running server is not closed
  EXPECT_EQ(srv->status, ServerStatus::Running);
  Peer c({"socat", "-", "UNIX-CONNECT:" + path});
  c.writeInput("hi\n");
  ASSERT_TRUE(orvanetest::pollUntil([&] { return served == 1; }));
  EXPECT_EQ(c.readLine(), "hi!");
  // The server has to be stopped first, since closing has no effect while it is running.
  stop(srv);
  await(closeWait(srv));
  ::unlink(path.c_str());
}

TEST_F(StreamTransportTest, ConnectFailures) {
  // A default-constructed address names no endpoint, so the connect must fail with an OS error
  // instead of waiting.
  auto none = connect(TransportAddress());
  orvane::pollFor(none);
  ASSERT_TRUE(none.failed());
  EXPECT_STREQ(none.errorObject()->name(), "TransportOsError");
  // A closed port: connection refused.
  auto srv = createStreamServer(initTAddress("127.0.0.1", 0));
  auto addr = localAddress(srv);
  await(closeWait(srv));
  // The address belonged to a server that has just been closed, so nothing listens there and
  // loopback refuses at once.
  auto refused = connect(addr);
  orvane::pollFor(wait(refused, seconds(10)));
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.errorObject()->message(), transportOsErrorMessage(OSErrorCode(ECONNREFUSED)));
}

}  // namespace
