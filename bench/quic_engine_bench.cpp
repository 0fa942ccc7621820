// The QUIC engine layer's hot paths:
//   BM_PacketsOut/64     one batch of 64 datagrams through the output path
//                        (message headers built per packet, one sendmmsg)
//   BM_RawSendmmsg/64    the same 64 datagrams handed to sendmmsg directly
//   BM_QuicTransfer/1MiB one stream carrying 1 MiB between two endpoints on
//                        loopback, until the receiver has read it all
//   BM_QuicHandshake     dial and accept with both certificates checked
//                        (secp256k1 identities), connection closed
// beside the TCP stack's BM_NoiseMplexTransfer/1MiB and BM_TcpNoiseHandshake
// (tcp_stack_baselines.hpp), registered in this binary.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "orvane/orvane.hpp"
#include "quic_engine/endpoint.hpp"
#include "quic_engine/io.hpp"
#include "tcp_stack_baselines.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/transports/tls/certificate.hpp"
#include "zeze2r/transports/tls/certificatechecks.hpp"

namespace {

using namespace quic_engine;

// Owns a receiving and a sending UDP socket on loopback. After construction, `to` holds the
// address at which rx can be reached.
struct UdpPair {
  int rx = -1, tx = -1;
  sockaddr_in to{};
  UdpPair() {
    rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // The bind used port 0, so the kernel chose the port. getsockname writes it back into `to`,
    // which then serves as the destination.
    socklen_t l = sizeof(to);
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &l);
    // Asks for 64 MiB of receive buffer so that a whole batch can queue before it is drained; the
    // kernel may grant less.
    int big = 64 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  }
  ~UdpPair() {
    ::close(rx);
    ::close(tx);
  }
  void drain() const {
    mmsghdr m[64];
    // The received bytes are never looked at, so the buffers can be static and overwritten by each
    // call, which keeps 96000 bytes off the stack.
    static uint8_t bufs[64][1500];
    iovec iov[64];
    for (int i = 0; i < 64; ++i) {
      iov[i] = {bufs[i], sizeof(bufs[i])};
      std::memset(&m[i], 0, sizeof(m[i]));
      m[i].msg_hdr.msg_iov = &iov[i];
      m[i].msg_hdr.msg_iovlen = 1;
    }
    // Repeats until recvmmsg returns an error, which for an empty queue is EAGAIN, so nothing is
    // left over for the next batch.
    while (::recvmmsg(rx, m, 64, MSG_DONTWAIT, nullptr) > 0) {
    }
  }
};

void BM_PacketsOut(benchmark::State& state) {
  UdpPair p;
  std::vector<uint8_t> payload(1200, 0x5a);
  iovec iov{payload.data(), payload.size()};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Every entry points at the same payload and addresses, so the cost measured is that of the
  // output path and not of touching different data.
  std::vector<OutSpec> specs(size_t(state.range(0)),
                             OutSpec{&iov, 1, reinterpret_cast<sockaddr*>(&local), reinterpret_cast<sockaddr*>(&p.to)});
  for (auto _ : state) {
    int n = sendPacketsOut(p.tx, specs.data(), unsigned(specs.size()));
    benchmark::DoNotOptimize(n);
    // Draining happens with the clock stopped: receiving is not part of the figure, yet the queue
    // must be emptied between batches.
    state.PauseTiming();
    p.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PacketsOut)->Arg(64);

void BM_RawSendmmsg(benchmark::State& state) {
  UdpPair p;
  std::vector<uint8_t> payload(1200, 0x5a);
  iovec iov{payload.data(), payload.size()};
  std::vector<mmsghdr> hdrs(size_t(state.range(0)));
  // Headers are filled once before the loop, so the timed part is the system call alone.
  for (auto& h : hdrs) {
    std::memset(&h, 0, sizeof(h));
    h.msg_hdr.msg_name = &p.to;
    h.msg_hdr.msg_namelen = sizeof(p.to);
    h.msg_hdr.msg_iov = &iov;
    h.msg_hdr.msg_iovlen = 1;
  }
  for (auto _ : state) {
    int n = ::sendmmsg(p.tx, hdrs.data(), unsigned(hdrs.size()), 0);
    benchmark::DoNotOptimize(n);
    state.PauseTiming();
    p.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawSendmmsg)->Arg(64);

// Polls the event loop on the calling thread until the future finishes, then returns its value.
// Everything else pending on the loop advances too, which lets one thread play both endpoints.
template <class T>
T runLoop(orvane::Future<T> f) {
  while (!f.finished()) orvane::poll();
  return f.value();
}

// Each call draws a new random identity, so the two endpoints of a Pair have different ones.
std::shared_ptr<const TLSConfig> identityTls() {
  auto rng = zeze2r::newRng();
  zeze2r::KeyPair kp;
  kp.seckey = zeze2r::PrivateKey::random(zeze2r::PKScheme::Secp256k1, rng.get()).value();
  kp.pubkey = zeze2r::getPublicKey(kp.seckey).value();
  auto cert = zeze2r::generateX509(kp, zeze2r::kDefaultValidFrom, zeze2r::kDefaultValidTo, zeze2r::EncodingFormat::PEM);
  return TLSConfig::init(cert.certificate, cert.privateKey, {std::string(kP2pAlpn)},
                         CustomCertificateVerifier::init(zeze2r::certificateVerifier));
}

struct Pair {
  QuicEndpointRef server, client;
  orvane::TransportAddress target;
  Pair() {
    server = QuicEndpoint::create(identityTls(), orvane::initTAddress("127.0.0.1", 0), {true, false});
    client = QuicEndpoint::create(identityTls(), orvane::AddressFamily::IPv4);
    // The server was created with port 0, so the real port can be read only once it exists.
    target = orvane::initTAddress("127.0.0.1", server->localAddress().port);
  }
  // Both stops are run to completion here, while the endpoints are still referenced.
  ~Pair() {
    runLoop(server->stop());
    runLoop(client->stop());
  }
};

void BM_QuicTransfer(benchmark::State& state) {
  Pair p;
  // accept is started before dial because running the dial also drives the server side. The
  // connection is set up once, outside the timed loop.
  auto accepted = p.server->accept();
  auto conn = runLoop(p.client->dial(p.target));
  auto sconn = runLoop(accepted);
  std::vector<uint8_t> data(size_t(state.range(0)), 0x42);
  for (auto _ : state) {
    auto s = conn->openStream();
    s->write(data);
    // Ending the write side is what finally gives the reader an empty chunk; without it the read
    // loop below would not end. The runLoop calls that follow also move the written data along.
    s->closeWrite();
    auto in = runLoop(sconn->acceptStream());
    size_t got = 0;
    for (;;) {
      // A read may return less than the 1 MiB asked for, so the sizes are summed and compared with
      // the full length afterwards.
      auto chunk = runLoop(in->read(1 << 20));
      if (chunk.empty()) break;
      got += chunk.size();
    }
    if (got != data.size()) state.SkipWithError("short transfer");
    in->closeWrite();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// Wall time is used because waiting in the event loop would not show up as CPU time.
BENCHMARK(BM_QuicTransfer)->Arg(1 << 20)->Name("BM_QuicTransfer/1MiB")->UseRealTime()->Unit(benchmark::kMillisecond);

// The endpoints and their certificates are reused, so an iteration times a new connection between
// existing identities and the call that closes it.
void BM_QuicHandshake(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    auto accepted = p.server->accept();
    auto conn = runLoop(p.client->dial(p.target));
    auto sconn = runLoop(accepted);
    conn->close();
    benchmark::DoNotOptimize(sconn);
  }
}
BENCHMARK(BM_QuicHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
