// WebSocket round trips on loopback, one event loop for both ends: our
// client to our server (masking on) beside the same bytes over the plain
// stream transport, large messages with and without permessage-deflate,
// and UTF-8 validation of ASCII-heavy text.

#include <benchmark/benchmark.h>

#include <random>

#include "orvane/orvane.hpp"
#include "stream_baselines.hpp"
#include "strelko/topics.hpp"
#include "vesmar/ws_extensions.hpp"
#include "vesmar/ws_handshake.hpp"
#include "vesmar/ws_session.hpp"

using namespace orvane;
using namespace vesmar;

namespace {

// Passed to recvMsg on both ends; the largest message sent here, 1 MiB, is far below it.
constexpr int kLimit = 32 * 1024 * 1024;

// Runs once per HTTP request: upgrades it to a WebSocket session, then echoes until receiving
// fails, which ends the loop quietly. The parameters are taken by value so they live in the
// coroutine across its suspensions.
Future<void> echoSession(WSServerRef server, HttpRequest request) {
  WSSessionRef ws = co_await handleRequest(server, std::move(request));
  for (;;) {
    std::vector<uint8_t> msg;
    try {
      msg = co_await recvMsg(ws, kLimit);
    } catch (const results::CatchableError&) {
      break;
    }
    // The reply takes its opcode from the message just received, so text returns as text. This
    // send is outside the try, so its failure surfaces through the coroutine's future.
    co_await send(ws, std::move(msg), ws->binary ? Opcode::Binary : Opcode::Text);
  }
}

struct WsRig {
  WSServerRef server = makeRef<WSServer>();
  HttpServerRef http;
  WSSessionRef client;
  explicit WsRig(bool deflate) {
    server->rng = bearSslRng(newHmacDrbg());
    if (deflate) server->factories = {deflateFactory()};
    // The handler captures its own reference to the server, not this rig.
    auto s = server;
    http = HttpServer::create(
        initTAddress("127.0.0.1", 0), [s](HttpRequest r) { return echoSession(s, std::move(r)); }, {},
        HttpHeadersTimeout());
    http->start();
    ConnectSettings cs;
    cs.rng = bearSslRng(newHmacDrbg());
    // Compression needs both ends to agree, so the client gets the factory under the same flag as
    // the server.
    if (deflate) cs.factories = {deflateFactory()};
    client = waitFor(connect(parseUri("ws://127.0.0.1:" + std::to_string(http->localAddress().port) + "/"), cs));
  }
  // The client closes first, while the server is still running to answer it. The final polls let
  // leftover callbacks run before the next benchmark, capped at 100 turns so teardown can't hang.
  ~WsRig() {
    waitFor(close(client));
    http->stop();
    waitFor(http->closeWait());
    for (int i = 0; i < 100 && getThreadDispatcher().callbacks.size() > 1; ++i) poll();
  }
};

// The fixed seed makes the random bytes the same on every run; they barely compress, while the
// repeating JSON compresses well.
std::vector<uint8_t> payload(size_t n, bool compressible) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(1);
  for (size_t i = 0; i < n; ++i)
    v[i] = compressible ? static_cast<uint8_t>("{\"jsonrpc\":\"2.0\",\"result\":\"0x1234\"},"[i % 37])
                        : static_cast<uint8_t>(rng());
  return v;
}

void roundTrips(benchmark::State& state, bool deflate, bool compressible) {
  const size_t n = static_cast<size_t>(state.range(0));
  WsRig rig(deflate);
  auto msg = payload(n, compressible);
  for (auto _ : state) {
    // Waiting for the echo also drives the send and the server, all on one loop.
    auto sent = send(rig.client, msg, Opcode::Binary);
    auto got = waitFor(recvMsg(rig.client, kLimit));
    waitFor(sent);
    if (got.size() != n) state.SkipWithError("echo size differs");
  }
  // Each iteration moves the payload out and back, so a 1 MiB message counts as 2 MiB.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 2);
}

void BM_WsRoundTrip(benchmark::State& state) { roundTrips(state, false, false); }
BENCHMARK(BM_WsRoundTrip)->Arg(1024)->Arg(1048576);

void BM_WsRoundTripDeflate(benchmark::State& state) { roundTrips(state, true, true); }
BENCHMARK(BM_WsRoundTripDeflate)->Arg(1048576);

// The baseline, BM_StreamRoundTrip: the same bytes each way over the stream
// transport (stream_baselines.hpp).

void BM_Utf8Validate(benchmark::State& state) {
  // Whole entries are appended, so the two-byte é is never split and the text stays valid to its
  // end.
  std::string text;
  while (text.size() < (1u << 20)) text += "{\"name\":\"caf\xc3\xa9\",\"value\":\"0x00112233445566778899\"} ";
  for (auto _ : state) benchmark::DoNotOptimize(validateUTF8(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Utf8Validate);

}  // namespace

// Written out instead of using BENCHMARK_MAIN so the log level is set before any benchmark runs.
int main(int argc, char** argv) {
  // The proxy's default level: the session's trace lines are filtered out.
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::INFO);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
