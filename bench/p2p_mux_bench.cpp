// Muxer throughput over one loopback TCP connection secured with Noise,
// beside one Noise connection doing the same transfer, and over the bare
// TCP connection beside the socket stream itself:
//   BM_MplexThroughput/1, /16, /200      vs BM_NoiseTcpTransfer
//   BM_YamuxThroughput/1, /16, /200
//   BM_MplexTcpThroughput/1, /16, /200   vs BM_SocketTransfer
//   BM_YamuxTcpThroughput/1, /16, /200
// Each iteration moves 4 MiB from one side to the other, split evenly over
// the given number of concurrent streams, in writes of at most 64 KiB; a
// stream is done when the receiver has read its end and closed in turn.
// Both ends of the loopback pair set TCP_NODELAY, as the node's transport.
//   BM_MplexBusyLatency, BM_YamuxBusyLatency (over Noise)
//       one 64-byte echo on its own stream while 16 other streams keep
//       the connection busy with 64 KiB writes
//   BM_MuxSharedWrite_Mplex/8   vs BM_MuxCopyWrite_Mplex/8
//   BM_MuxSharedWrite_Yamux/8   vs BM_MuxCopyWrite_Yamux/8
//       one 1 KiB frame to each of 8 channels of one muxer, as a broadcast
//       hands it to every peer's stream: the buffer they share, or a
//       vector copy of it per channel; the connection under the muxer
//       takes every write at once and keeps nothing

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include "metrics/runtime.hpp"
#include "stream_baselines.hpp"
#include "strelko/topics.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/muxers/yamux/yamux.hpp"
#include "zeze2r/secure/noise.hpp"
#include "zeze2r/stream/bufferstream.hpp"
#include "zeze2r/stream/orvanestream.hpp"

namespace {

using namespace zeze2r;
using orvane::Future;
using orvane::waitFor;

constexpr size_t kTotal = 4 << 20;
constexpr size_t kWrite = 64 * 1024;

// Reads to the end, then closes: the receiver of every stream. A stream
// whose first byte is kEchoMark echoes instead (the latency probe).
constexpr uint8_t kEchoMark = 0x01;
Future<void> sink(ConnectionRef c) {
  co_await orvane::raises<>();
  try {
    std::vector<uint8_t> buf(kWrite);
    bool echo = false, first = true;
    for (;;) {
      const int n = co_await c->readOnce(buf.data(), static_cast<int>(buf.size()));
      if (n == 0) break;
      if (first) echo = buf[0] == kEchoMark;
      first = false;
      if (echo) co_await c->write(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
    }
  } catch (const LPStreamError&) {
  }
  co_await c->close();
}

Future<void> sendOn(MuxerRef m, const std::vector<uint8_t>* data, size_t n) {
  co_await orvane::raises<LPStreamError, MuxerError, orvane::CancelledError>();
  ConnectionRef s = co_await m->newStream();
  for (size_t off = 0; off < n; off += kWrite) {
    const size_t k = std::min(kWrite, n - off);
    co_await s->write(std::vector<uint8_t>(data->begin() + off, data->begin() + off + k));
  }
  co_await s->close();
  uint8_t b = 0;
  try {
    (void)co_await s->readOnce(&b, 1);
  } catch (const LPStreamEOFError&) {
  }
}

PeerId idOf(const NoiseRef& n) { return PeerId::init(getPublicKey(n->localPrivateKey).value()).value(); }

// The loopback pair as connections (dialled end, accepted end), secured
// with Noise when asked.
std::pair<ConnectionRef, ConnectionRef> connectionPair(bool secure) {
  using namespace orvane;
  auto [c, s] = benchbase::loopbackPair(true);
  ConnectionRef a = OrvaneStream::init(c, Direction::Out, ZeroDuration);
  ConnectionRef b = OrvaneStream::init(s, Direction::In, ZeroDuration);
  if (!secure) return {a, b};
  RngRef rng = newRng();
  NoiseRef na = Noise::create(rng, PrivateKey::random(rng.get()).value());
  NoiseRef nb = Noise::create(rng, PrivateKey::random(rng.get()).value());
  auto fa = na->secure(a, idOf(nb));
  auto fb = nb->secure(b, std::nullopt);
  return {waitFor(fa), waitFor(fb)};
}

struct MuxPair {
  MuxerRef out, in;
};

MuxPair muxPair(bool yamux, bool secure) {
  using namespace orvane;
  auto [a, b] = connectionPair(secure);
  MuxPair p;
  if (yamux) {
    p.out = Yamux::create(a, true);
    p.in = Yamux::create(b, false);
  } else {
    p.out = Mplex::create(a, ZeroDuration, ZeroDuration, 1000);
    p.in = Mplex::create(b, ZeroDuration, ZeroDuration, 1000);
  }
  p.out->streamHandler = sink;
  p.in->streamHandler = sink;
  p.out->handler = p.out->handle();
  p.in->handler = p.in->handle();
  return p;
}

void closePair(MuxPair& p) {
  waitFor(p.out->close());
  waitFor(p.in->close());
  orvane::pollFor(p.out->handler);
  orvane::pollFor(p.in->handler);
}

void throughput(benchmark::State& state, bool yamux, bool secure) {
  const size_t streams = static_cast<size_t>(state.range(0));
  MuxPair p = muxPair(yamux, secure);
  auto data = benchbase::randomBytes(kTotal / streams);
  data[0] = 0;  // never the echo mark
  for (auto _ : state) {
    std::vector<Future<void>> sends;
    for (size_t i = 0; i < streams; ++i) sends.push_back(sendOn(p.out, &data, data.size()));
    for (auto& f : sends) waitFor(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size() * streams));
  closePair(p);
}

void BM_MplexThroughput(benchmark::State& state) { throughput(state, false, true); }
void BM_YamuxThroughput(benchmark::State& state) { throughput(state, true, true); }
void BM_MplexTcpThroughput(benchmark::State& state) { throughput(state, false, false); }
void BM_YamuxTcpThroughput(benchmark::State& state) { throughput(state, true, false); }
BENCHMARK(BM_MplexThroughput)->Arg(1)->Arg(16)->Arg(200)->UseRealTime();
BENCHMARK(BM_YamuxThroughput)->Arg(1)->Arg(16)->Arg(200)->UseRealTime();
BENCHMARK(BM_MplexTcpThroughput)->Arg(1)->Arg(16)->Arg(200)->UseRealTime();
BENCHMARK(BM_YamuxTcpThroughput)->Arg(1)->Arg(16)->Arg(200)->UseRealTime();

// Keeps one stream busy with 64 KiB writes until `*stop`.
Future<void> keepBusy(MuxerRef m, const std::vector<uint8_t>* chunk, const bool* stop) {
  co_await orvane::raises<LPStreamError, MuxerError, orvane::CancelledError>();
  ConnectionRef s = co_await m->newStream();
  while (!*stop) co_await s->write(*chunk);
  co_await s->close();
}

void busyLatency(benchmark::State& state, bool yamux) {
  MuxPair p = muxPair(yamux, true);
  auto chunk = benchbase::randomBytes(kWrite);
  chunk[0] = 0;
  bool stop = false;
  std::vector<Future<void>> busy;
  for (int i = 0; i < 16; ++i) busy.push_back(keepBusy(p.out, &chunk, &stop));
  ConnectionRef probe = waitFor(p.out->newStream());
  std::vector<uint8_t> msg = benchbase::randomBytes(64), back(64);
  msg[0] = kEchoMark;
  for (auto _ : state) {
    auto w = probe->write(msg);
    waitFor(readExactly(probe, back.data(), 64));
    waitFor(w);
  }
  stop = true;
  for (auto& f : busy) waitFor(f);
  waitFor(probe->close());
  closePair(p);
}
void BM_MplexBusyLatency(benchmark::State& state) { busyLatency(state, false); }
void BM_YamuxBusyLatency(benchmark::State& state) { busyLatency(state, true); }
BENCHMARK(BM_MplexBusyLatency)->UseRealTime();
BENCHMARK(BM_YamuxBusyLatency)->UseRealTime();

Future<void> drainAll(ConnectionRef c, size_t n) {
  std::vector<uint8_t> buf(kWrite);
  size_t got = 0;
  while (got < n) got += static_cast<size_t>(co_await c->readOnce(buf.data(), static_cast<int>(buf.size())));
}

// The same bytes in the same writes on one connection: the socket stream
// itself, or one Noise connection over it.
void transfer(benchmark::State& state, bool secure) {
  auto [out, in] = connectionPair(secure);
  const auto data = benchbase::randomBytes(kTotal);
  for (auto _ : state) {
    auto reading = drainAll(in, kTotal);
    for (size_t off = 0; off < kTotal; off += kWrite)
      waitFor(out->write(std::vector<uint8_t>(data.begin() + off, data.begin() + off + kWrite)));
    waitFor(reading);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  waitFor(out->close());
  waitFor(in->close());
}
void BM_SocketTransfer(benchmark::State& state) { transfer(state, false); }
void BM_NoiseTcpTransfer(benchmark::State& state) { transfer(state, true); }
BENCHMARK(BM_SocketTransfer)->UseRealTime();
BENCHMARK(BM_NoiseTcpTransfer)->UseRealTime();

// The connection under a muxer whose peer is never slow: writes end at
// once and the bytes are only counted.
class SinkConnection : public BufferStream {
 public:
  static Ref<SinkConnection> create() {
    Ref<SinkConnection> s(new SinkConnection());
    s->dir = Direction::Out;
    s->initStream();
    return s;
  }
  Future<void> write(std::vector<uint8_t> msg) override {
    bytes += static_cast<int64_t>(msg.size());
    auto f = orvane::newFuture<void>();
    orvane::complete(f);
    return f;
  }
  int64_t bytes = 0;
};

void fanOut(benchmark::State& state, bool yamux, bool shared) {
  const size_t channels = static_cast<size_t>(state.range(0));
  auto sinkConn = SinkConnection::create();
  MuxerRef m;
  if (yamux) m = Yamux::create(sinkConn, true);
  else m = Mplex::create(sinkConn, orvane::ZeroDuration, orvane::ZeroDuration, 1000);
  std::vector<ConnectionRef> chans;
  for (size_t i = 0; i < channels; ++i) chans.push_back(waitFor(m->newStream()));
  const SharedBuffer frame = std::make_shared<const std::vector<uint8_t>>(benchbase::randomBytes(1024));
  std::vector<Future<void>> writes(channels);
  for (auto _ : state) {
    for (size_t i = 0; i < channels; ++i)
      writes[i] = shared ? chans[i]->writeShared(frame) : chans[i]->write(std::vector<uint8_t>(*frame));
    for (auto& w : writes) waitFor(w);
    // The credit a reading peer grants back as it goes.
    if (yamux)
      for (auto& c : chans) {
        auto* y = static_cast<YamuxChannel*>(c.get());
        y->grantSendCredit(static_cast<uint32_t>(YamuxDefaultWindowSize - y->sendCredit()));
      }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame->size() * channels));
  for (auto& c : chans) waitFor(c->close());
  waitFor(m->close());
}
void BM_MuxSharedWrite_Mplex(benchmark::State& state) { fanOut(state, false, true); }
void BM_MuxCopyWrite_Mplex(benchmark::State& state) { fanOut(state, false, false); }
void BM_MuxSharedWrite_Yamux(benchmark::State& state) { fanOut(state, true, true); }
void BM_MuxCopyWrite_Yamux(benchmark::State& state) { fanOut(state, true, false); }
BENCHMARK(BM_MuxSharedWrite_Mplex)->Arg(8);
BENCHMARK(BM_MuxCopyWrite_Mplex)->Arg(8);
BENCHMARK(BM_MuxSharedWrite_Yamux)->Arg(8);
BENCHMARK(BM_MuxCopyWrite_Yamux)->Arg(8);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
