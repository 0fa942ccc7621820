// Muxer throughput over one loopback TCP connection (no secure channel
// yet), beside the plain socket stream doing the same transfer:
//   BM_MplexThroughput/1, /16, /200   vs BM_SocketTransfer
//   BM_YamuxThroughput/1, /16, /200
// Each iteration moves 4 MiB from one side to the other, split evenly over
// the given number of concurrent streams, in writes of at most 64 KiB; a
// stream is done when the receiver has read its end and closed in turn.

#include <benchmark/benchmark.h>

#include "metrics/runtime.hpp"
#include "stream_baselines.hpp"
#include "strelko/topics.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/muxers/yamux/yamux.hpp"
#include "zeze2r/stream/orvanestream.hpp"

namespace {

using namespace zeze2r;
using orvane::Future;
using orvane::waitFor;

constexpr size_t kTotal = 4 << 20;
constexpr size_t kWrite = 64 * 1024;

// Reads to the end, then closes: the receiver of every stream.
Future<void> sink(ConnectionRef c) {
  co_await orvane::raises<>();
  try {
    std::vector<uint8_t> buf(kWrite);
    while (co_await c->readOnce(buf.data(), static_cast<int>(buf.size())) != 0) {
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

struct MuxPair {
  MuxerRef out, in;
};

MuxPair muxPair(bool yamux) {
  using namespace orvane;
  auto [c, s] = benchbase::loopbackPair();
  ConnectionRef a = OrvaneStream::init(c, Direction::Out, ZeroDuration);
  ConnectionRef b = OrvaneStream::init(s, Direction::In, ZeroDuration);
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

void throughput(benchmark::State& state, bool yamux) {
  const size_t streams = static_cast<size_t>(state.range(0));
  MuxPair p = muxPair(yamux);
  const auto data = benchbase::randomBytes(kTotal / streams);
  for (auto _ : state) {
    std::vector<Future<void>> sends;
    for (size_t i = 0; i < streams; ++i) sends.push_back(sendOn(p.out, &data, data.size()));
    for (auto& f : sends) waitFor(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size() * streams));
  closePair(p);
}

void BM_MplexThroughput(benchmark::State& state) { throughput(state, false); }
void BM_YamuxThroughput(benchmark::State& state) { throughput(state, true); }
BENCHMARK(BM_MplexThroughput)->Arg(1)->Arg(16)->Arg(200);
BENCHMARK(BM_YamuxThroughput)->Arg(1)->Arg(16)->Arg(200);

Future<void> drainAll(ConnectionRef c, size_t n) {
  std::vector<uint8_t> buf(kWrite);
  size_t got = 0;
  while (got < n) got += static_cast<size_t>(co_await c->readOnce(buf.data(), static_cast<int>(buf.size())));
}

// The same bytes in the same writes on the socket stream itself.
void BM_SocketTransfer(benchmark::State& state) {
  using namespace orvane;
  auto [c, s] = benchbase::loopbackPair();
  auto out = OrvaneStream::init(c, Direction::Out, ZeroDuration);
  auto in = OrvaneStream::init(s, Direction::In, ZeroDuration);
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
BENCHMARK(BM_SocketTransfer);

}  // namespace

int main(int argc, char** argv) {
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::INFO);
  metrics::initMetrics();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
