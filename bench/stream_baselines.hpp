#pragma once
// Baselines shared by the benchmark binaries that compare with them, so
// that each ratio is taken in one binary and one run:
//   BM_StreamRoundTrip/N      N bytes each way over the runtime's stream
//                             transport on loopback, echoed by a body on
//                             the same loop (reader and writer streams)
//   BM_StreamConnectAccept    one loopback connect and accept, both closed
//   BM_Memcpy/N               copying N bytes
// A binary that includes this header registers them once.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "orvane/orvane.hpp"
#include "orvane/streams/asyncstream.hpp"
#include "orvane/transports/stream.hpp"

namespace benchbase {

inline std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(1);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(rng());
  return v;
}

// Closes the pair, then its transport.
inline void closePair(const orvane::AsyncStream& s, const orvane::StreamTransportRef& t) {
  orvane::waitFor(orvane::closeWait(s.reader));
  orvane::waitFor(orvane::closeWait(s.writer));
  orvane::waitFor(orvane::closeWait(t));
}

inline orvane::Future<void> streamEcho(orvane::AsyncStream s, int n) {
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  for (;;) {
    try {
      co_await orvane::readExactly(s.reader, buf.data(), n);
      co_await orvane::write(s.writer, buf);
    } catch (const results::CatchableError&) {
      co_return;
    }
  }
}

// A connected loopback pair (client, server side).
inline std::pair<orvane::StreamTransportRef, orvane::StreamTransportRef> loopbackPair() {
  using namespace orvane;
  auto srv = createStreamServer(initTAddress("127.0.0.1", 0));
  auto a = accept(srv);
  auto c = waitFor(connect(localAddress(srv)));
  auto s = waitFor(a);
  waitFor(closeWait(srv));
  return {c, s};
}

inline void BM_StreamRoundTrip(benchmark::State& state) {
  using namespace orvane;
  const int n = static_cast<int>(state.range(0));
  auto [c, s] = loopbackPair();
  AsyncStream client{newAsyncStreamReader(c), newAsyncStreamWriter(c)};
  AsyncStream server{newAsyncStreamReader(s), newAsyncStreamWriter(s)};
  auto echo = streamEcho(server, n);
  auto msg = randomBytes(static_cast<size_t>(n));
  std::vector<uint8_t> in(static_cast<size_t>(n));
  for (auto _ : state) {
    auto w = write(client.writer, msg);
    waitFor(readExactly(client.reader, in.data(), n));
    waitFor(w);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * 2);
  closePair(client, c);
  pollFor(echo);
  closePair(server, s);
}
BENCHMARK(BM_StreamRoundTrip)->Arg(1024)->Arg(65536);

inline void BM_StreamConnectAccept(benchmark::State& state) {
  using namespace orvane;
  auto srv = createStreamServer(initTAddress("127.0.0.1", 0), {.flags = {ServerFlags::ReuseAddr}});
  const TransportAddress at = localAddress(srv);
  for (auto _ : state) {
    auto a = accept(srv);
    auto c = waitFor(connect(at));
    auto s = waitFor(a);
    waitFor(closeWait(c));
    waitFor(closeWait(s));
  }
  waitFor(closeWait(srv));
}
BENCHMARK(BM_StreamConnectAccept);

inline void BM_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto src = randomBytes(n);
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Memcpy)->Arg(65536);

}  // namespace benchbase
