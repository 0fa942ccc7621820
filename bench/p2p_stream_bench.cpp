// Peer streams, each beside the baseline that does its unavoidable work
// (stream_baselines.hpp), in the same run:
//   BM_LpRoundTrip/1024, /65536     vs BM_StreamRoundTrip/1024, /65536
//       (writeLp/readLp echo over the socket stream on loopback)
//   BM_MultistreamSelect            vs BM_BridgeRoundTrip/32
//       (header and one proposal, both roles, on one bridged pair; the
//       baseline: a 32-byte message each way on such a pair, echoed by a
//       body on the other end)
//   BM_TcpDialAccept                vs BM_StreamConnectAccept
//   BM_BufferStreamPushRead/65536   vs BM_Memcpy/65536

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include "metrics/runtime.hpp"
#include "p2p_baselines.hpp"
#include "stream_baselines.hpp"
#include "strelko/topics.hpp"
#include "zeze2r/stream/bridgestream.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/stream/orvanestream.hpp"
#include "zeze2r/transports/tcptransport.hpp"

namespace {

using namespace zeze2r;
using orvane::Future;
using orvane::waitFor;

Future<void> lpEcho(ConnectionRef conn) {
  for (;;) {
    std::vector<uint8_t> msg;
    try {
      msg = co_await readLp(conn, 1 << 20);
    } catch (const LPStreamError&) {
      co_return;
    }
    co_await writeLp(conn, msg);
  }
}

void BM_LpRoundTrip(benchmark::State& state) {
  using namespace orvane;
  const size_t n = static_cast<size_t>(state.range(0));
  auto [c, s] = benchbase::loopbackPair();
  auto client = OrvaneStream::init(c, Direction::Out, ZeroDuration);
  auto server = OrvaneStream::init(s, Direction::In, ZeroDuration);
  auto echo = lpEcho(server);
  auto msg = benchbase::randomBytes(n);
  for (auto _ : state) {
    auto w = writeLp(client, msg);
    auto got = waitFor(readLp(client, 1 << 20));
    waitFor(w);
    if (got.size() != n) state.SkipWithError("echo size differs");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 2);
  waitFor(client->close());
  pollFor(echo);
  waitFor(server->close());
}
BENCHMARK(BM_LpRoundTrip)->Arg(1024)->Arg(65536);

// The same pair, a body on the other end echoing each message, as the
// responder of BM_MultistreamSelect answers on that end.
Future<void> bridgeEcho(BridgeStreamRef s, size_t n) {
  std::vector<uint8_t> buf(n);
  for (;;) {
    try {
      co_await readExactly(s, buf.data(), static_cast<int64_t>(n));
      co_await s->write(buf);
    } catch (const LPStreamError&) {
      co_return;
    }
  }
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  auto [a, b] = bridgedConnections();
  const size_t n = static_cast<size_t>(state.range(0));
  auto echo = bridgeEcho(a, n);
  auto msg = benchbase::randomBytes(n);
  std::vector<uint8_t> buf(n);
  for (auto _ : state) {
    auto w = b->write(msg);
    waitFor(readExactly(b, buf.data(), static_cast<int64_t>(n)));
    waitFor(w);
  }
  waitFor(b->close());
  orvane::pollFor(echo);
}
BENCHMARK(BM_BridgeRoundTrip)->Arg(32);

void BM_BufferStreamPushRead(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto s = BufferStream::create();
  auto src = benchbase::randomBytes(n);
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    // The pusher hands over a chunk of its own (here a copy of the source).
    waitFor(s->pushData(src));
    auto got = waitFor(s->readOnce(dst.data(), static_cast<int>(n)));
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  waitFor(s->close());
}
BENCHMARK(BM_BufferStreamPushRead)->Arg(65536);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
