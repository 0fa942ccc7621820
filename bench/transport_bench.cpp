// Loopback throughput: stream transports on the loop against plain
// non-blocking sockets on one thread, and TLS 1.2 bulk transfer through our
// own client and server streams.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "orvane/orvane.hpp"
#include "orvane/streams/tlsstream.hpp"
#include "orvane/transports/stream.hpp"

using namespace orvane;

namespace {

// Returns the connecting end first and the accepted end second. Port 0 lets the system pick a free
// port, which localAddress then reports. The accept is started before the connect is waited on, so
// one thread can drive both. The listening server is closed before returning, leaving just the
// connected pair for the caller to close.
std::pair<StreamTransportRef, StreamTransportRef> transportPair() {
  auto srv = createStreamServer(initTAddress("127.0.0.1", 0));
  auto a = accept(srv);
  auto c = waitFor(connect(localAddress(srv)));
  auto s = waitFor(a);
  waitFor(closeWait(srv));
  return {c, s};
}

void BM_LoopbackStream(benchmark::State& state) {
  int n = int(state.range(0));
  auto [c, s] = transportPair();
  std::vector<uint8_t> out(static_cast<size_t>(n), 7), in(static_cast<size_t>(n));
  for (auto _ : state) {
    // The write is started but not waited on until the read is done: both ends share this thread,
    // and a message larger than the socket buffers can't finish sending until the other end drains
    // it.
    auto w = write(c, out.data(), n);
    auto r = readExactly(s, in.data(), n);
    waitFor(r);
    waitFor(w);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
  waitFor(closeWait(c));
  waitFor(closeWait(s));
}
BENCHMARK(BM_LoopbackStream)->Arg(65536);

// The limit for BM_LoopbackStream: the same work done the same way, on one
// thread over non-blocking loopback sockets: each message is sent while the
// other end reads it, waiting in poll() only when neither side can move.
void BM_LoopbackRawSockets(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // The bind asked for port 0, so getsockname overwrites sa with the port actually assigned, and
  // the connect below reuses it.
  socklen_t len = sizeof sa;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(ls, 1);
  // This socket stays blocking through connect, which completes against the listen backlog before
  // accept4 runs, so one thread is enough. It becomes non-blocking afterwards.
  int cs = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(cs, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int ss = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK);
  ::close(ls);
  ::fcntl(cs, F_SETFL, ::fcntl(cs, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> out(n, 7), in(n);
  for (auto _ : state) {
    size_t sent = 0, got = 0;
    // Counting received bytes is enough to end the message, since n bytes can't arrive before n
    // were sent.
    while (got < n) {
      bool moved = false;
      if (sent < n) {
        ssize_t k = ::send(cs, out.data() + sent, n - sent, MSG_NOSIGNAL);
        if (k > 0) sent += size_t(k), moved = true;
        else if (errno != EAGAIN) return state.SkipWithError("send failed");
      }
      ssize_t k = ::recv(ss, in.data() + got, n - got, 0);
      if (k > 0) got += size_t(k), moved = true;
      else if (k == 0 || errno != EAGAIN) return state.SkipWithError("recv failed");
      if (!moved) {
        // Once everything is sent, cs asks for no events. With sent at 65536 and got at 40000,
        // asking for POLLOUT would wake poll at once on a writable socket and spin instead of
        // waiting for input.
        pollfd fds[2] = {{ss, POLLIN, 0}, {cs, short(sent < n ? POLLOUT : 0), 0}};
        ::poll(fds, 2, -1);
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  ::close(ss);
  ::close(cs);
}
BENCHMARK(BM_LoopbackRawSockets)->Arg(65536);

// A file that can't be opened yields an empty string, not an error.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void BM_TlsBulk(benchmark::State& state) {
  int n = int(state.range(0));
  // The process id keeps simultaneous runs from overwriting each other's key and certificate.
  std::string dir = "/tmp/svp-transport-bench-" + std::to_string(::getpid());
  std::string cmd = "mkdir -p " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir +
                    "/key.pem -out " + dir + "/cert.pem -days 1 -subj /CN=localhost >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("openssl failed");
    return;
  }
  auto certPem = readFile(dir + "/cert.pem");
  auto key = initTLSPrivateKey(readFile(dir + "/key.pem"));
  auto cert = initTLSCertificate(certPem);
  auto [c, s] = transportPair();
  auto cr = newAsyncStreamReader(c);
  auto cw = newAsyncStreamWriter(c);
  auto sr = newAsyncStreamReader(s);
  auto sw = newAsyncStreamWriter(s);
  auto server = newTLSServerAsyncStream(sr, sw, key, cert, {.bufferSize = 65536});
  // The self-signed certificate doubles as the client's trust anchor, and its CN matches the name
  // given here. Passing TLS12 for both versions pins the protocol.
  auto client = newTLSClientAsyncStream(cr, cw, "localhost", 65536, TLSVersion::TLS12, TLSVersion::TLS12, {},
                                        newTrustAnchorStore(certPem));
  // The server's handshake must already be under way when the client's is waited on, because each
  // needs the other's messages to finish.
  auto hs = handshake(server);
  waitFor(handshake(client));
  waitFor(hs);
  std::vector<uint8_t> out(static_cast<size_t>(n), 7), in(static_cast<size_t>(n));
  for (auto _ : state) {
    auto w = write(AsyncStreamWriterRef(client->writer), out.data(), n);
    waitFor(readExactly(AsyncStreamReaderRef(server->reader), in.data(), n));
    waitFor(w);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
  // Each list closes the TLS ends ahead of the plain streams they are layered on, and the
  // transports go last.
  for (auto r : {AsyncStreamReaderRef(client->reader), AsyncStreamReaderRef(server->reader), cr, sr})
    waitFor(closeWait(r));
  for (auto w : {AsyncStreamWriterRef(client->writer), AsyncStreamWriterRef(server->writer), cw, sw})
    waitFor(closeWait(w));
  waitFor(closeWait(c));
  waitFor(closeWait(s));
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_TlsBulk)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
